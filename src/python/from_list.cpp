#include "from_list.hpp"

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvandel::python {

namespace {

// Exact lists and tuples are read in place: for them the sequence protocol
// runs no Python code, so reading their storage directly is the same thing,
// only without a call and a reference count per item. Everything else (list
// subclasses included, which may override __getitem__) goes through the
// protocol, and whatever it raises reaches the caller unchanged.

Py_ssize_t length_of(py::handle seq) {
    const Py_ssize_t n = PySequence_Size(seq.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

py::object item_of(py::handle seq, Py_ssize_t i) {
    PyObject* s = seq.ptr();
    if (PyList_CheckExact(s) && i < PyList_GET_SIZE(s))
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(s, i));
    if (PyTuple_CheckExact(s) && i < PyTuple_GET_SIZE(s))
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(s, i));
    PyObject* item = PySequence_GetItem(s, i);
    if (item == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

bool is_sequence(py::handle o) { return PySequence_Check(o.ptr()) != 0; }

int checked_extent(Py_ssize_t n, const char* what) {
    if (n > INT_MAX)
        throw std::runtime_error(std::string("from_list: ") + what + " " + std::to_string(n) +
                                 " is more than a tensor extent can hold (2147483647)");
    return static_cast<int>(n);
}

// Converts items 0 .. count-1 of `row` into `out` with pybind11's float cast.
// An exact float needs no cast: its value is the double the cast would read.
// The item count is checked again on every step, since converting an item can
// run Python code (__float__, __index__) that shrinks the very list being read.
void convert_row(py::handle row, float* out, Py_ssize_t count) {
    PyObject* r = row.ptr();
    const bool list = PyList_CheckExact(r);
    const bool tuple = PyTuple_CheckExact(r);
    for (Py_ssize_t c = 0; c < count; ++c) {
        PyObject* item = nullptr;
        if (list && c < PyList_GET_SIZE(r))
            item = PyList_GET_ITEM(r, c);
        else if (tuple && c < PyTuple_GET_SIZE(r))
            item = PyTuple_GET_ITEM(r, c);
        if (item != nullptr && PyFloat_CheckExact(item)) {
            out[c] = static_cast<float>(PyFloat_AS_DOUBLE(item));
            continue;
        }
        // Held by a reference of our own while the cast may run Python code.
        const py::object held = item != nullptr ? py::reinterpret_borrow<py::object>(item) : item_of(row, c);
        out[c] = held.cast<float>();
    }
}

}  // namespace

image_t from_list(const py::object& data) {
    if (!is_sequence(data)) throw std::runtime_error("from_list: expected a sequence");
    if (length_of(data) == 0) throw std::runtime_error("from_list: empty list");
    const py::object first = item_of(data, 0);
    return is_sequence(first) ? from_list_2d(data) : from_list_1d(data);
}

image_t from_list_1d(py::handle seq) {
    const int n = checked_extent(length_of(seq), "length");
    // Every element is written below, or the tensor is discarded.
    image_t t(tensor::uninitialized, n);
    convert_row(seq, t.data, n);
    return t;
}

image_t from_list_2d(py::handle seq) {
    const Py_ssize_t row_count = length_of(seq);
    if (row_count == 0) throw std::runtime_error("from_list: empty 2D list");
    const int rows = checked_extent(row_count, "row count");

    const py::object first = item_of(seq, 0);
    if (!is_sequence(first)) throw std::runtime_error("from_list: expected list of lists");
    const Py_ssize_t col_count = length_of(first);
    if (col_count == 0) throw std::runtime_error("from_list: empty row in 2D list");
    const int cols = checked_extent(col_count, "row length");
    if (static_cast<std::int64_t>(rows) * cols > INT_MAX)
        throw std::runtime_error("from_list: " + std::to_string(rows) + " rows of " + std::to_string(cols) +
                                 " elements are more than a tensor can hold (2147483647)");

    for (int r = 0; r < rows; ++r) {
        const py::object row = item_of(seq, r);
        if (!is_sequence(row)) throw std::runtime_error("from_list: expected list of lists");
        if (length_of(row) != col_count) throw std::runtime_error("from_list: all rows must have same length");
    }

    image_t t(tensor::uninitialized, rows, cols);
    for (int r = 0; r < rows; ++r) {
        const py::object row = item_of(seq, r);
        convert_row(row, t.data + static_cast<std::int64_t>(r) * cols, cols);
    }
    return t;
}

}  // namespace orvandel::python
