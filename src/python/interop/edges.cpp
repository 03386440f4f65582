// canny_fused: the whole edge chain in one call that lets other Python
// threads run meanwhile, and thin_suppression, the stage its thin edges use.
// Everything that can be refused is checked first, with the interpreter lock
// held; the computation itself runs without it.

#include <stdexcept>

#include "interop.hpp"
#include "ops/ops.hpp"

namespace orvandel::interop {

namespace {

tensor_f canny_fused(const tensor_f& image, float low, float high, int blur, int threads, bool thin) {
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
    return ops::canny(image, blur, low, high, threads, thin);
}

tensor_f thin_suppression(const tensor_f& image) {
    ops::check_canny_extents(image, 0);  // sobel_operator's refusals, with its messages
    const py::gil_scoped_release unlocked;
    return ops::thin_suppression(image);
}

}  // namespace

void bind_edges(py::module_& m) {
    m.def("canny_fused", &canny_fused, py::arg("image"), py::arg("low"), py::arg("high"), py::arg("blur") = 1,
          py::arg("threads") = 0, py::arg("thin") = false,
          "Edges of `image` exactly as hysterisis(non_max_suppression(sobel_operator(gaussian_blur(image, blur))), "
          "low, high) gives them, or with `thin` as hysterisis(thin_suppression(gaussian_blur(image, blur)), low, "
          "high), computed on `threads` threads (0: one per core, fewer for small images) without holding the "
          "interpreter lock and without "
          "gaussian_blur's console lines.");
    m.def("thin_suppression", &thin_suppression, py::arg("image"),
          R"doc(Return the Sobel magnitude of an image suppressed across the gradient, one pixel wide.

Each pixel of ``sobel_operator(image)`` is compared with its two neighbours
along the line (horizontal, vertical or one of the diagonals) nearest the
direction of its Sobel gradient (gx, gy): with ax = abs(gx), ay = abs(gy),
horizontal when ay <= ax * 0.41421356, else vertical when ay >= ax * 2.41421356,
else the diagonal the signs of gx and gy point along. The pixel keeps its
value when it is greater than the neighbour before it (left, above) and at
least the one after it, so that of two equal pixels side by side exactly one
stays; otherwise it becomes 0. NaN never stays. The one-pixel border is 0.

Parameters
----------
image : Tensor
    Rank-2 tensor, at least 3 x 3: a blurred image, as ``gaussian_blur``
    gives it.

Returns
-------
Tensor
    dims ``[rows - 2, cols - 2]``, in the units of ``sobel_operator``
    (its largest magnitude scaled to 255).

Raises
------
RuntimeError
    As ``sobel_operator``: "conv: must have rank 2", or "conv: kernel 3x3 is
    larger than the RxC image".

Notes
-----
``hysterisis(thin_suppression(gaussian_blur(x, b)), low, high)`` equals
``orvandel.canny(x, low, high, blur=b, thin=True)`` bit for bit. The
interpreter lock is released once the argument is checked.

Examples
--------
>>> import numpy as np
>>> from orvandel import from_numpy, to_numpy
>>> from orvandel._interop import thin_suppression
>>> step = np.repeat([[0, 0, 0, 0, 9, 9, 9, 9]], 5, axis=0)
>>> to_numpy(thin_suppression(from_numpy(step)))[1].tolist()
[0.0, 0.0, 255.0, 0.0, 0.0, 0.0]
)doc");
}

}  // namespace orvandel::interop
