// The edge-detection operations, registered in the table's order. Each returns
// a new Tensor; the caller's tensor is only read.

#include <stdexcept>

#include "bindings.hpp"
#include "ops/ops.hpp"

namespace orvandel::python {

namespace {

tensor_f gaussian_blur(const tensor_f& image, int times) {
    // Refused before anything is printed: zero passes would silently hand back
    // an unblurred copy.
    if (times < 1) throw std::runtime_error("gaussian_blur: times must be >= 1");
    return ops::gaussian_blur(image, times);
}

}  // namespace

void bind_op_functions(py::module_& m) {
    m.def("gaussian_blur", &gaussian_blur, py::arg("image"), py::arg("times") = 1);
    m.def("sobel_operator", &ops::sobel_operator, py::arg("image"));
    // non_max_suppression, double_threshold and hysterisis follow here, in that order.
}

}  // namespace orvandel::python
