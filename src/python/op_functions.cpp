// The edge-detection operations, registered in the table's order. Each returns
// a new Tensor; the caller's tensor is only read.

#include <stdexcept>

#include "bindings.hpp"
#include "ops/ops.hpp"

namespace orvandel::python {

namespace {

image_t gaussian_blur(const image_t& image, int times) {
    // Refused before anything is printed: zero passes would silently hand back
    // an unblurred copy.
    if (times < 1) throw std::runtime_error("gaussian_blur: times must be >= 1");
    return ops::gaussian_blur(image, times);
}

// The operation itself takes any thresholds; from Python they must make sense.
// Plain comparisons, so NaN passes both checks.
image_t hysterisis_checked(const image_t& image, float low, float high) {
    if (low < 0.0f || high < 0.0f) throw std::runtime_error("hysterisis: thresholds must be >= 0");
    if (low > high) throw std::runtime_error("hysterisis: low must be <= high");
    return ops::hysterisis(image, low, high);
}

}  // namespace

void bind_op_functions(py::module_& m) {
    m.def("gaussian_blur", &gaussian_blur, py::arg("image"), py::arg("times") = 1);
    m.def("sobel_operator", &ops::sobel_operator, py::arg("image"));
    m.def("non_max_suppression", &ops::non_max_suppression, py::arg("image"));
    m.def("double_threshold", &ops::double_threshold, py::arg("image"), py::arg("low"), py::arg("high"));
    m.def("hysterisis", &hysterisis_checked, py::arg("image"), py::arg("low"), py::arg("high"));
}

}  // namespace orvandel::python
