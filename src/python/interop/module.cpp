// Entry point of orvandel._interop. Importing _orvandel first registers the
// Tensor class in pybind11's per-interpreter registry, so the functions here
// accept and return _orvandel.Tensor objects rather than a look-alike class,
// and offers _orvandel's tensor storage, which this module then uses for its
// own tensors: its results are freed by _orvandel's code, and one cache of
// recycled blocks must serve both for those blocks to be used again.

#include "interop.hpp"

PYBIND11_MODULE(_interop, m, pybind11::multiple_interpreters::not_supported()) {
    using namespace orvandel::interop;
    py::module_::import("orvandel._orvandel");
    if (void* shared = py::get_shared_data("orvandel.tensor_storage"))
        tensor::detail::use_storage(*static_cast<const tensor::detail::storage_entry_points*>(shared));
    m.doc() = "NumPy arrays and image files for orvandel tensors";
    bind_numpy(m);
    bind_image_files(m);
    bind_edges(m);
}
