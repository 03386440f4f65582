// Entry point of orvandel._detector. Importing _orvandel first registers the
// Tensor class in pybind11's per-interpreter registry, so the functions here
// accept and return _orvandel.Tensor objects rather than a look-alike class.
// Both modules link the one core library, so a result made here and freed by
// _orvandel's code goes back to the same cache of recycled blocks.

#include "detector.hpp"

PYBIND11_MODULE(_detector, m, pybind11::multiple_interpreters::not_supported()) {
    using namespace orvandel::detector;
    py::module_::import("orvandel._orvandel");
    m.doc() = "The one-call edge detector, NumPy arrays and image files for orvandel tensors";
    bind_numpy(m);
    bind_image_files(m);
    bind_edges(m);
    bind_exact_edges(m);
    bind_edge_file(m);
}
