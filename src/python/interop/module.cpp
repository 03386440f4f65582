// Entry point of orvandel._interop. Importing _orvandel first registers the
// Tensor class in pybind11's per-interpreter registry, so the functions here
// accept and return _orvandel.Tensor objects rather than a look-alike class.

#include "interop.hpp"

PYBIND11_MODULE(_interop, m, pybind11::multiple_interpreters::not_supported()) {
    using namespace orvandel::interop;
    py::module_::import("orvandel._orvandel");
    m.doc() = "NumPy arrays and image files for orvandel tensors";
    bind_numpy(m);
    bind_image_files(m);
    bind_edges(m);
}
