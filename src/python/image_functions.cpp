#include "bindings.hpp"

namespace orvandel::python {

void bind_image_functions(py::module_&) {}

}  // namespace orvandel::python
