/*
 * Reads or writes one tensor element named by a tuple of Python ints. Both directions check the
 * indices first, then turn them into a row-major offset into the tensor's data. Rank 0 is handled
 * apart, since it has no axis to index and its single element is data[0]. A failed check throws
 * before the tensor is changed.
 */
#include "element_access.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace orvandel::python {

namespace {

// Row-major offset of already validated indices, last axis fastest.
int offset_of(const image_t& t, const std::vector<int>& index) {
    // Needs rank 1 or more. With dims [2, 3, 4] and index [1, 2, 3], the offset starts at 3,
    // becomes 3 + 2 * 4 = 11, then 11 + 1 * 12 = 23, the last element.
    int offset = index[static_cast<std::size_t>(t.rank - 1)];
    int stride = 1;
    for (int k = t.rank - 2; k >= 0; --k) {
        stride *= t.dims[k + 1];
        offset += index[static_cast<std::size_t>(k)] * stride;
    }
    return offset;
}

}  // namespace

std::vector<int> parse_indices(const image_t& t, const py::tuple& indices) {
    const std::size_t n = indices.size();
    // A negative rank becomes a huge unsigned number here, so it matches no tuple and is refused.
    if (n != static_cast<std::size_t>(t.rank))
        throw std::runtime_error("Expected exactly " + std::to_string(t.rank) + " indices, got " + std::to_string(n));
    std::vector<int> index;
    index.reserve(n);
    for (std::size_t a = 0; a < n; ++a) {
        const py::handle item = indices[a];
        // Python ints only (bool included); an object that merely offers
        // __index__ is not an index here.
        if (!PyLong_Check(item.ptr())) throw std::runtime_error("All indices must be int");
        // An int too large for C++ int fails in this cast, before the range tests.
        const int idx = item.cast<int>();
        if (idx < 0) throw std::runtime_error("Index must be >= 0");
        const int dim = t.dims[a];
        if (idx >= dim)
            throw std::runtime_error("Index out of bounds at axis " + std::to_string(a) +
                                     ": idx=" + std::to_string(idx) + ", dim=" + std::to_string(dim));
        index.push_back(idx);
    }
    return index;
}

double get_element(const image_t& t, const py::args& args) {
    if (t.rank == 0) {
        if (args.size() != 0) throw std::runtime_error("Scalar tensor: use get() with no indices");
        return t.data[0];
    }
    const std::vector<int> index = parse_indices(t, args);
    return t.data[offset_of(t, index)];
}

void set_element(image_t& t, const py::args& args) {
    if (t.rank == 0) {
        if (args.size() != 1) throw std::runtime_error("Scalar tensor: use set(value)");
        t.data[0] = args[0].cast<float>();
        return;
    }
    const std::size_t m = args.size();
    if (m != static_cast<std::size_t>(t.rank) + 1)
        throw std::runtime_error("Expected " + std::to_string(t.rank) + " indices + value, got " + std::to_string(m));
    // The trailing value is cut off so that parse_indices sees exactly one item per axis.
    const py::tuple head = args[py::slice(0, t.rank, 1)];
    const int offset = offset_of(t, parse_indices(t, head));
    // The value is converted last, so a call with a bad index and a bad value
    // reports the index.
    const float value = args[m - 1].cast<float>();
    t.data[offset] = value;
}

}  // namespace orvandel::python
