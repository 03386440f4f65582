// exact_edges: the exact integer edge chain on a NumPy array of bool, uint8
// or uint16 pixels, read where it lies (no converted copy), the result
// written straight into a new bool array. Everything that can be refused is
// checked with the interpreter lock held; the computation runs without it.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>

#include "detector.hpp"
#include "ops/ops.hpp"

namespace orvandel::detector {

ops::threshold_mode thresholds_named(const std::string& name) {
    if (name == "relative") return ops::threshold_mode::relative;
    if (name == "absolute") return ops::threshold_mode::absolute;
    if (name == "quantile") return ops::threshold_mode::quantile;
    throw py::value_error("exact_edges: thresholds must be 'relative', 'absolute' or 'quantile', got '" + name + "'");
}

ops::border_mode border_named(const std::string& name) {
    if (name == "valid") return ops::border_mode::valid;
    if (name == "reflect") return ops::border_mode::reflect;
    if (name == "nearest") return ops::border_mode::nearest;
    if (name == "constant") return ops::border_mode::constant;
    throw py::value_error("exact_edges: mode must be 'reflect', 'nearest', 'constant' or 'valid', got '" + name + "'");
}

namespace {

// `image` must be a 2-D array of bool, uint8 or uint16 in native byte order
// whose elements are contiguous along each row; the rows may be any whole
// number of elements apart (a view's rows, say).

ops::integer_image integer_view(const py::array& image) {
    if (image.ndim() != 2) throw py::value_error("exact_edges: expected a 2-D array");
    const py::dtype dt = image.dtype();
    const char kind = dt.kind();
    const auto size = static_cast<py::ssize_t>(dt.itemsize());
    const bool integer = (kind == 'b' && size == 1) || (kind == 'u' && (size == 1 || size == 2));
    if (!integer || !dt.attr("isnative").cast<bool>())
        throw py::type_error("exact_edges: expected bool, uint8 or uint16 pixels in native byte order, got dtype " +
                             std::string(py::str(dt)));
    if (image.strides(1) != size || image.strides(0) < size * image.shape(1) || image.strides(0) % size != 0)
        throw py::value_error("exact_edges: the array's rows must be contiguous and apart by whole elements");
    return {.data = image.data(),
            .bits = size == 1 ? 8 : 16,
            .rows = image.shape(0),
            .cols = image.shape(1),
            .stride = image.strides(0) / size};
}

// A bool image has the values 0 and 1, which the 8-bit chain takes as they are.
py::array exact_edges(const py::array& image, double low, double high, int blur, bool thin, int threads,
                      const std::string& thresholds, const std::string& mode, std::uint32_t cval,
                      const py::object& mask_obj) {
    ops::canny_options options{.low = low,
                               .high = high,
                               .blur = blur,
                               .thresholds = thresholds_named(thresholds),
                               .thin = thin,
                               .threads = threads};
    const ops::exact_border border{.mode = border_named(mode), .cval = cval};
    const ops::integer_image view = integer_view(image);
    ops::extents result{};
    try {
        result = ops::canny_exact_extents(view, options, border);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
    py::array mask;
    if (!mask_obj.is_none()) {
        mask = py::module_::import("numpy").attr("ascontiguousarray")(mask_obj);
        if (mask.dtype().kind() != 'b')
            throw py::type_error("exact_edges: mask must be a bool array, got dtype " +
                                 std::string(py::str(mask.dtype())));
        if (mask.ndim() != 2 || mask.shape(0) != result.rows || mask.shape(1) != result.cols)
            throw py::value_error("exact_edges: mask must have the result's shape (" + std::to_string(result.rows) +
                                  ", " + std::to_string(result.cols) + "), got " +
                                  std::string(py::str(mask.attr("shape"))));
        options.mask = static_cast<const std::uint8_t*>(mask.data());
    }
    py::array_t<bool> out({result.rows, result.cols});
    auto* bytes = reinterpret_cast<std::uint8_t*>(out.mutable_data());
    {
        // The image and the mask stay alive through this call's references;
        // another thread may still write their elements, which changes
        // values read but never what memory is read.
        const py::gil_scoped_release unlocked;
        ops::canny_exact(view, options, border, bytes);
    }
    return out;
}

}  // namespace

void bind_exact_edges(py::module_& m) {
    m.def("exact_edges", &exact_edges, py::arg("image"), py::arg("low"), py::arg("high"), py::kw_only(),
          py::arg("blur") = 1, py::arg("thin") = false, py::arg("threads") = 0, py::arg("thresholds") = "relative",
          py::arg("mode") = "reflect", py::arg("cval") = 0, py::arg("mask") = py::none(),
          R"doc(Return the edges of an image of whole numbers by the exact integer chain, as a bool array.

`image` is a 2-D array of bool, uint8 or uint16 pixels, read where it lies:
its rows must be contiguous, in native byte order. The chain (its rules are
those of ``orvandel.canny(..., arithmetic="exact")``) computes in integers
with no rounding, in strips of rows on `threads` threads (0: one per core,
fewer for small images), with the interpreter lock released once the
arguments are checked. `mode` extends the image past its edges as
``numpy.pad`` does ("nearest" is its "edge"), or not at all ("valid");
`cval` is the whole number outside it in mode "constant". `mask` is a bool
array of the result's shape. ``orvandel.canny`` is the documented way to
call it.

Raises
------
ValueError
    If a threshold, the blur, the mode, cval or the mask's shape is refused,
    or the image is too small for mode "valid".
TypeError
    If the image is not of bool, uint8 or uint16 pixels in native byte order,
    or the mask is not a bool array.
)doc");
}

}  // namespace orvandel::detector
