#include "bindings.hpp"

namespace orvandel::python {

void bind_op_functions(py::module_&) {}

}  // namespace orvandel::python
