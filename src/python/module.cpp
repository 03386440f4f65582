// Entry point of _orvandel. PYBIND11_MODULE gives the multi-phase definition,
// the 3.14-only version check and the per-interpreter module cache; the module
// refuses sub-interpreters and declares no free-threading support.

#include "bindings.hpp"

PYBIND11_MODULE(_orvandel, m, pybind11::multiple_interpreters::not_supported()) {
    using namespace orvandel::python;
    m.doc() = "Halvarin Python bindings";
    bind_factories(m);
    bind_tensor_class(m);
    bind_image_functions(m);
    bind_op_functions(m);
}
