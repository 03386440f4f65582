// detect_edges: the whole edge chain in one call that lets other Python
// threads run meanwhile, and thin_suppression, the stage its thin edges use.
// Everything that can be refused is checked first, with the interpreter lock
// held; the computation itself runs without it.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>

#include "../tensor_caster.hpp"
#include "detector.hpp"
#include "ops/ops.hpp"

namespace orvandel::detector {

namespace {

// Names match exactly and case-sensitively, so "Relative" or an empty string ends in the
// ValueError. It runs inside edge_call's initialiser list, so an unknown mode is reported before
// the image or the mask is examined.
ops::threshold_mode threshold_mode_named(const std::string& name) {
    if (name == "relative") return ops::threshold_mode::relative;
    if (name == "absolute") return ops::threshold_mode::absolute;
    if (name == "quantile") return ops::threshold_mode::quantile;
    throw py::value_error("detect_edges: thresholds must be 'relative', 'absolute' or 'quantile', got '" + name + "'");
}

// The call's options, checked with the image, the mask held as a C-ordered
// bool array of the result's extents for as long as the call runs.
struct edge_call {
    // Its mask pointer borrows the buffer held by the `mask` member below, so these options must
    // not be used once the edge_call is gone.
    ops::canny_options options;
    // Filled by canny_extents; the mask is checked against it, and edge_mask sizes its array from
    // it.
    ops::extents result{};
    // Owns a Python reference, so an edge_call must be built and destroyed with the interpreter
    // lock held.
    py::array mask;

    // The order of refusals is fixed here: mode name, then image and options, then mask dtype,
    // then mask shape. A throw from any of them leaves before the caller has released the lock.
    edge_call(const image_t& image, double low, double high, int blur, double sigma, bool thin, int threads,
              const std::string& thresholds, const py::object& mask_obj)
        : options{.low = low,
                  .high = high,
                  .blur = blur,
                  .sigma = sigma,
                  .thresholds = threshold_mode_named(thresholds),
                  .thin = thin,
                  .threads = threads} {
        // Has to come before the mask checks, which compare against these extents.
        result = ops::canny_extents(image, options);
        if (mask_obj.is_none()) return;
        // An array that is already C-ordered is used without a copy; a transposed or strided view,
        // or a nested list, is packed into a new one. The dtype is kept, so an integer mask stays
        // integer and fails the next check.
        mask = py::module_::import("numpy").attr("ascontiguousarray")(mask_obj);
        // 'b' is NumPy's kind code for bool alone: a uint8 mask of zeros and ones has kind 'u' and
        // is refused, not converted.
        if (mask.dtype().kind() != 'b')
            throw py::type_error("detect_edges: mask must be a bool array, got dtype " +
                                 std::string(py::str(mask.dtype())));
        // The rank is tested first because asking a 1-D array for shape(1) would itself throw,
        // with a different message.
        if (mask.ndim() != 2 || mask.shape(0) != result.rows || mask.shape(1) != result.cols)
            throw py::value_error("detect_edges: mask must have the result's shape (" + std::to_string(result.rows) +
                                  ", " + std::to_string(result.cols) + "), got " +
                                  std::string(py::str(mask.attr("shape"))));
        // Bools take one byte each and the rows are packed, so element (r, c) lies at r * cols +
        // c: in a 4 x 6 mask, (2, 3) is byte 15.
        options.mask = static_cast<const std::uint8_t*>(mask.data());
    }
};

// `image` and the mask stay alive through the call's own references to them;
// another thread may still write their elements meanwhile, which changes
// values read but never what memory is read.
image_t detect_edges(const image_t& image, double low, double high, int blur, double sigma, bool thin, int threads,
                     const std::string& thresholds, const py::object& mask) {
    // Must be declared before `unlocked`. Locals are destroyed in reverse order, so the lock is
    // taken back before `call` drops its reference to the mask.
    const edge_call call(image, low, high, blur, sigma, thin, threads, thresholds, mask);
    const py::gil_scoped_release unlocked;
    // No Python object may be touched from here on. If canny throws, unwinding retakes the lock
    // before pybind11 turns the exception into a Python one.
    return ops::canny(image, call.options);
}

py::array edge_mask(const image_t& image, double low, double high, int blur, double sigma, bool thin, int threads,
                    const std::string& thresholds, const py::object& mask) {
    const edge_call call(image, low, high, blur, sigma, thin, threads, thresholds, mask);
    // Creating a NumPy array needs the lock, so it happens before the release. The elements start
    // uninitialised; their values have to come from canny.
    py::array_t<bool> out({call.result.rows, call.result.cols});
    // The pointer is fetched while the lock is held. NumPy bools are single bytes, so the buffer
    // can be filled as uint8, with 0 or 1 in each.
    auto* bytes = reinterpret_cast<std::uint8_t*>(out.mutable_data());
    {
        // The inner scope ends the release before `out` is returned. With the release at function
        // scope, the returned array object would be built without the lock.
        const py::gil_scoped_release unlocked;
        ops::canny(image, call.options, bytes);
    }
    return out;
}

image_t blur(const image_t& image, int passes, double sigma, int threads) {
    // Tested ahead of the branch, so a negative count is refused for passes and sigma alike.
    if (threads < 0)
        throw py::value_error("blur: threads must be >= 0 (0: one thread per core), got " + std::to_string(threads));
    // Zero means that sigma was not given. NaN and negative values differ from 0.0, so they take
    // this branch too and are left to blur_sigma.
    if (sigma != 0.0) {
        if (passes != 0) throw py::value_error("blur: give either passes or sigma, not both");
        // Its refusals, like the passes', come before any pixel is read.
        const py::gil_scoped_release unlocked;
        return ops::blur_sigma(image, sigma, threads);
    }
    // Also catches a call that gives neither option, since passes defaults to 0.
    if (passes < 1) throw py::value_error("blur: passes must be at least 1, got " + std::to_string(passes));
    // Its refusals (conv's, with their messages) come before any pixel is
    // read, and unwinding takes the interpreter lock back.
    const py::gil_scoped_release unlocked;
    return ops::blur(image, passes, threads);
}

// The valid region loses one pixel on each side: a 5 x 8 image gives 3 x 6 magnitudes.
image_t sobel_magnitude(const image_t& image) {
    // Called only for what it throws, while the lock is still held.
    ops::check_canny_extents(image, 0);  // sobel_operator's refusals, with its messages
    const py::gil_scoped_release unlocked;
    return ops::sobel_magnitude(image);
}

// With `rescale` the magnitudes are multiplied by 255 / largest before neighbours are compared,
// unless the largest is 0. A 4 x 9 image passes the check but gives a 2 x 7 result that is all
// border, hence all zeros.
image_t thin_suppression(const image_t& image, bool rescale) {
    ops::check_canny_extents(image, 0);  // sobel_operator's refusals, with its messages
    const py::gil_scoped_release unlocked;
    return ops::thin_suppression(image, rescale);
}

}  // namespace

// pybind11 pairs each py::arg with a parameter by position, so reordering a function's parameters
// means reordering its list here.
void bind_edges(py::module_& m) {
    // Everything after `high` must be named by the caller. As blur defaults to 1, asking for sigma
    // also means passing blur=0.
    m.def("detect_edges", &detect_edges, py::arg("image"), py::arg("low"), py::arg("high"), py::kw_only(),
          py::arg("blur") = 1, py::arg("sigma") = 0.0, py::arg("thin") = false, py::arg("threads") = 0,
          py::arg("thresholds") = "relative", py::arg("mask") = py::none(),
          R"doc(Return the edges of an image: the chain of ``orvandel.canny`` in one native call.

With the defaults, exactly ``hysterisis(non_max_suppression(sobel_operator(
gaussian_blur(image, blur))), low, high)``, or with `thin`
``hysterisis(thin_suppression(gaussian_blur(image, blur)), low, high)``, bit
for bit, computed in strips of rows on `threads` threads (0: one per core,
fewer for small images), printing nothing. `sigma` (with `blur` 0) smooths
with a separable Gaussian instead of the passes; `thresholds` is
"relative", "absolute" or "quantile"; `mask` is a bool array of the result's
shape. The interpreter lock is released once the arguments are checked.
``orvandel.canny`` is the documented way to call it.

Raises
------
ValueError
    If a threshold or sigma is refused, the mode is unknown, or the mask's
    shape is not the result's.
TypeError
    If the mask is not a bool array.
RuntimeError
    If `image` is not rank 2 or is too small for the blur and Sobel kernels,
    with the stage functions' messages.
)doc");
    // These defaults repeat detect_edges's and must change together with them, or the two calls
    // would stop agreeing.
    m.def("edge_mask", &edge_mask, py::arg("image"), py::arg("low"), py::arg("high"), py::kw_only(),
          py::arg("blur") = 1, py::arg("sigma") = 0.0, py::arg("thin") = false, py::arg("threads") = 0,
          py::arg("thresholds") = "relative", py::arg("mask") = py::none(),
          R"doc(Return ``detect_edges``'s result as a bool array: True on edges.

The same arguments, checks and bits as ``detect_edges``, written straight
into a new NumPy array of the result's shape.
)doc");
    // Here passes defaults to 0, unlike blur above, so sigma=1.5 alone is a valid call.
    m.def("blur", &blur, py::arg("image"), py::arg("passes") = 0, py::kw_only(), py::arg("sigma") = 0.0,
          py::arg("threads") = 0,
          R"doc(Return ``gaussian_blur(image, passes)`` to the bit, without its console lines.

With `sigma` (and `passes` 0) instead: the separable Gaussian of that
standard deviation, a row pass then a column pass, as ``orvandel.canny``
smooths with it. Computed in strips of rows on `threads` threads (0: one per
core, fewer for small images) without the interpreter lock.

Raises
------
ValueError
    If `passes` < 1 without `sigma`, both are given, `sigma` is refused, or
    `threads` < 0.
RuntimeError
    If `image` is not rank 2 or is too small for a pass, with conv's
    messages.
)doc");
    m.def("sobel_magnitude", &sobel_magnitude, py::arg("image"),
          R"doc(Return the Sobel gradient magnitude of an image, not rescaled.

``sqrt(gx**2 + gy**2)`` of the valid region, dims ``[rows - 2, cols - 2]``,
in the image's own units: what the "absolute" and "quantile" threshold modes
of ``orvandel.canny`` compare. ``sobel_operator`` is the same rescaled so
that its largest value is 255.

Raises
------
RuntimeError
    As ``sobel_operator``.
)doc");
    // In the docstring's example the step gives gx = 36 in columns 2 and 3, both scaled to 255.
    // Column 2 beats the 0 on its left and ties on its right, so it stays; column 3 only ties with
    // its left neighbour and becomes 0.
    m.def("thin_suppression", &thin_suppression, py::arg("image"), py::kw_only(), py::arg("rescale") = true,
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
rescale : bool, keyword-only, optional
    If True (the default), the magnitudes are those of ``sobel_operator``
    (the largest scaled to 255); if False, those of ``sobel_magnitude``, as
    they are.

Returns
-------
Tensor
    dims ``[rows - 2, cols - 2]``, in the units of the magnitudes compared.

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
