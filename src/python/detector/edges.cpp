// detect_edges: the whole edge chain in one call that lets other Python
// threads run meanwhile, and thin_suppression, the stage its thin edges use.
// Everything that can be refused is checked first, with the interpreter lock
// held; the computation itself runs without it.

#include <stdexcept>
#include <string>

#include "detector.hpp"
#include "ops/ops.hpp"

namespace orvandel::detector {

namespace {

image_t detect_edges(const image_t& image, float low, float high, int blur, bool thin, int threads) {
    const ops::canny_options options{.low = low, .high = high, .blur = blur, .thin = thin, .threads = threads};
    ops::validate(options);
    ops::check_canny_extents(image, blur);
    // `image` stays alive through the call's own reference to it; another
    // thread may still write its elements meanwhile, which changes values
    // read but never what memory is read.
    const py::gil_scoped_release unlocked;
    return ops::canny(image, options);
}

image_t blur(const image_t& image, int passes, int threads) {
    if (passes < 1) throw py::value_error("blur: passes must be at least 1, got " + std::to_string(passes));
    if (threads < 0)
        throw py::value_error("blur: threads must be >= 0 (0: one thread per core), got " + std::to_string(threads));
    // Its refusals (conv's, with their messages) come before any pixel is
    // read, and unwinding takes the interpreter lock back.
    const py::gil_scoped_release unlocked;
    return ops::blur(image, passes, threads);
}

image_t thin_suppression(const image_t& image) {
    ops::check_canny_extents(image, 0);  // sobel_operator's refusals, with its messages
    const py::gil_scoped_release unlocked;
    return ops::thin_suppression(image);
}

}  // namespace

void bind_edges(py::module_& m) {
    m.def("detect_edges", &detect_edges, py::arg("image"), py::arg("low"), py::arg("high"), py::kw_only(),
          py::arg("blur") = 1, py::arg("thin") = false, py::arg("threads") = 0,
          R"doc(Return the edges of an image: the chain of ``orvandel.canny`` in one native call.

Exactly ``hysterisis(non_max_suppression(sobel_operator(gaussian_blur(image,
blur))), low, high)``, or with `thin`
``hysterisis(thin_suppression(gaussian_blur(image, blur)), low, high)``, bit
for bit, computed in strips of rows on `threads` threads (0: one per core,
fewer for small images), printing nothing. The interpreter lock is released
once the arguments are checked. ``orvandel.canny`` is the documented way to
call it.

Raises
------
ValueError
    If a threshold is negative, `low` > `high`, `blur` < 1 or `threads` < 0.
RuntimeError
    If `image` is not rank 2 or is too small for the blur and Sobel kernels,
    with the stage functions' messages.
)doc");
    m.def("blur", &blur, py::arg("image"), py::arg("passes"), py::kw_only(), py::arg("threads") = 0,
          R"doc(Return ``gaussian_blur(image, passes)`` to the bit, without its console lines.

Computed in strips of rows on `threads` threads (0: one per core, fewer for
small images) without the interpreter lock.

Raises
------
ValueError
    If `passes` < 1 or `threads` < 0.
RuntimeError
    If `image` is not rank 2 or is too small for a pass, with
    ``gaussian_blur``'s messages.
)doc");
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
>>> from orvandel._detector import thin_suppression
>>> step = np.repeat([[0, 0, 0, 0, 9, 9, 9, 9]], 5, axis=0)
>>> to_numpy(thin_suppression(from_numpy(step)))[1].tolist()
[0.0, 0.0, 255.0, 0.0, 0.0, 0.0]
)doc");
}

}  // namespace orvandel::detector
