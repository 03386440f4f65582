// The edge-detection operations, registered in the table's order.

#include <stdexcept>

#include "bindings.hpp"
#include "ops/ops.hpp"

namespace orvandel::python {

namespace {

// The operation itself takes any thresholds; from Python they must make sense.
// Plain comparisons, so NaN passes both checks.
tensor_f hysterisis_checked(const tensor_f& image, float low, float high) {
    if (low < 0.0f || high < 0.0f) throw std::runtime_error("hysterisis: thresholds must be >= 0");
    if (low > high) throw std::runtime_error("hysterisis: low must be <= high");
    return ops::hysterisis(image, low, high);
}

}  // namespace

void bind_op_functions(py::module_& m) {
    // Thinning, classification and edge tracking.
    m.def("non_max_suppression", &ops::non_max_suppression, py::arg("image"));
    m.def("double_threshold", &ops::double_threshold, py::arg("image"), py::arg("low"), py::arg("high"));
    m.def("hysterisis", &hysterisis_checked, py::arg("image"), py::arg("low"), py::arg("high"));
}

}  // namespace orvandel::python
