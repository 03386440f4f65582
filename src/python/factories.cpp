#include "bindings.hpp"

namespace orvandel::python {

void bind_factories(py::module_&) {}

}  // namespace orvandel::python
