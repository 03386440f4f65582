// canny_fused: the whole edge chain in one call that lets other Python
// threads run meanwhile. Everything that can be refused is checked first,
// with the interpreter lock held; the computation itself runs without it.

#include <stdexcept>

#include "interop.hpp"
#include "ops/ops.hpp"

namespace orvandel::interop {

namespace {

tensor_f canny_fused(const tensor_f& image, float low, float high, int blur, int threads) {
    if (blur < 1) throw std::runtime_error("gaussian_blur: times must be >= 1");
    if (threads < 0) throw py::value_error("canny_fused: threads must be >= 0 (0 means one per core)");
    // In the chain the blur and Sobel fail before hysterisis looks at its
    // thresholds: the same error wins here.
    ops::check_canny_extents(image, blur);
    // Plain comparisons, as hysterisis makes them: NaN passes both.
    if (low < 0.0f || high < 0.0f) throw std::runtime_error("hysterisis: thresholds must be >= 0");
    if (low > high) throw std::runtime_error("hysterisis: low must be <= high");
    // `image` stays alive through the call's own reference to it; another
    // thread may still write its elements meanwhile, which changes values
    // read but never what memory is read.
    const py::gil_scoped_release unlocked;
    return ops::canny(image, blur, low, high, threads);
}

}  // namespace

void bind_edges(py::module_& m) {
    m.def("canny_fused", &canny_fused, py::arg("image"), py::arg("low"), py::arg("high"), py::arg("blur") = 1,
          py::arg("threads") = 0,
          "Edges of `image` exactly as hysterisis(non_max_suppression(sobel_operator(gaussian_blur(image, blur))), "
          "low, high) gives them, computed on `threads` threads (0: one per core) without holding the interpreter "
          "lock and without gaussian_blur's console lines.");
}

}  // namespace orvandel::interop
