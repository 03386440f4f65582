// Entry point of _orvandel. PYBIND11_MODULE gives the multi-phase definition,
// the 3.14-only version check and the per-interpreter module cache; the module
// refuses sub-interpreters and declares no free-threading support. It also
// offers its tensor storage to the package's other native module (see
// use_storage), through pybind11's data shared between extensions.

#include "bindings.hpp"

PYBIND11_MODULE(_orvandel, m, pybind11::multiple_interpreters::not_supported()) {
    using namespace orvandel::python;
    m.doc() = "Halvarin Python bindings";
    pybind11::set_shared_data("orvandel.tensor_storage",
                              const_cast<tensor::detail::storage_entry_points*>(&tensor::detail::own_storage()));
    bind_factories(m);
    bind_tensor_class(m);
    bind_image_functions(m);
    bind_op_functions(m);
}
