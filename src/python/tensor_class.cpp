// The Python class Tensor: three constructors tried in order, the read-only
// properties rank, length and dims, element access and the text form.
// No instance dictionary; subclassable.

#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "bindings.hpp"
#include "element_access.hpp"
#include "tensor/text_form.hpp"

namespace orvandel::python {

namespace {

image_t from_rank_and_dims(int rank, const std::vector<int>& dims) {
    if (rank < 0) throw std::runtime_error("Tensor(rank, dims): rank must be >= 0");
    if (rank == 0) throw std::runtime_error("Incorrect type: only ints in explicit Tensor(int ... dims)");
    if (static_cast<int>(dims.size()) != rank)
        throw std::runtime_error("Tensor(rank, dims): len(dims) must equal rank");
    for (int d : dims)
        if (d <= 0) throw std::runtime_error("Tensor(rank, dims): dims must be > 0");
    return image_t(rank, dims.data());
}

image_t from_extents(const py::args& args) {
    std::vector<int> dims;
    dims.reserve(args.size());
    for (const py::handle item : args) {
        // Exactly Python ints (bool included): objects that only offer
        // __index__ are refused here even though the int cast would take them.
        if (!PyLong_Check(item.ptr())) throw std::runtime_error("Tensor(*dims): all dims must be int");
        const int d = item.cast<int>();
        if (d <= 0) throw std::runtime_error("Tensor(*dims): dims must be > 0");
        dims.push_back(d);
    }
    return image_t(static_cast<int>(dims.size()), dims.data());
}

std::vector<int> dims_of(const image_t& t) {
    if (t.rank <= 0) return {};
    return std::vector<int>(t.dims, t.dims + t.rank);
}

}  // namespace

void bind_tensor_class(py::module_& m) {
    py::class_<image_t>(m, "Tensor")
        .def(py::init<>())
        .def(py::init(&from_rank_and_dims), py::arg("rank"), py::arg("dims"))
        .def(py::init(&from_extents))
        .def_property_readonly("rank", &image_t::get_rank)
        .def_property_readonly("length", &image_t::length)
        .def_property_readonly("dims", &dims_of)
        .def("get", &get_element)
        .def("set", &set_element)
        .def("__repr__", &image_t::repr);
}

}  // namespace orvandel::python
