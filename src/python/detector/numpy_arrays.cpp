// Tensors to NumPy arrays and back. A view shares the tensor's elements and
// holds a reference to the Tensor object, so the elements outlive every array
// that shows them; a copy or a conversion makes one pass over the elements.

#include <pybind11/numpy.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../tensor_caster.hpp"
#include "detector.hpp"

namespace orvandel::detector {

namespace {

std::vector<py::ssize_t> shape_of(const image_t& t) { return std::vector<py::ssize_t>(t.dims, t.dims + t.rank); }

py::array to_numpy(const image_t& t, bool copy) {
    if (t.rank < 0) throw std::runtime_error("to_numpy: the tensor holds no data");
    if (!copy) {
        // t is bound from a live Tensor object, so this finds that object
        // (subclass instances included) instead of wrapping t anew; as the
        // view's base it keeps the elements alive.
        const py::object owner = py::cast(&t, py::return_value_policy::reference);
        return py::array_t<float>(shape_of(t), t.data, owner);
    }
    py::array_t<float> out(shape_of(t));
    std::memcpy(out.mutable_data(), t.data, static_cast<std::size_t>(t.length()) * sizeof(float));
    return out;
}

std::string shape_text(const py::array& a) { return std::string(py::str(a.attr("shape"))); }

// asarray(obj), refused unless its dtype converts to float32.
py::array convertible_array(const py::module_& np, const py::object& obj, const char* who) {
    // Array-likes (NumPy scalars, nested lists) come through asarray; the
    // dtype test below then decides what converts.
    const py::array a = np.attr("asarray")(obj);
    const char kind = a.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
        std::string hint = kind == 'c' ? " (take .real or abs() first)" : "";
        throw py::type_error(std::string(who) + ": cannot convert an array of dtype " +
                             std::string(py::str(a.dtype())) +
                             " to float32; only bool, integer and real floating-point arrays convert" + hint);
    }
    return a;
}

// The extents of a tensor of `a`'s shape grown by `pad` on both sides of every
// axis, refused when a tensor cannot hold them.
std::vector<int> grown_dims(const py::array& a, std::int64_t pad, const char* who) {
    std::vector<int> dims(static_cast<std::size_t>(a.ndim()));
    std::int64_t count = 1;
    for (py::ssize_t k = 0; k < a.ndim(); ++k) {
        const py::ssize_t d = a.shape(k);
        if (d == 0)
            throw py::value_error(std::string(who) + ": the array of shape " + shape_text(a) +
                                  " has no elements; every extent of a Tensor is at least 1");
        // Each factor is checked before it can overflow the product.
        const std::int64_t grown = std::int64_t{d} + 2 * pad;
        if (d > INT_MAX || grown > INT_MAX || (count *= grown) > INT_MAX)
            throw py::value_error(
                std::string(who) + ": the array of shape " + shape_text(a) +
                (pad ? " padded by " + std::to_string(pad) + " on every side would have" : std::string(" has")) +
                " more than " + std::to_string(INT_MAX) + " elements, the most a Tensor holds");
        dims[static_cast<std::size_t>(k)] = static_cast<int>(grown);
    }
    return dims;
}

// NumPy writes `a` straight into `into`'s storage: any dtype, byte order and
// stride pattern in one pass, a plain copy for float32 input. A value beyond
// float32's range becomes an infinity, as everywhere else a number is stored
// into a tensor: that is the conversion, not a fault for NumPy to warn about
// (a warning that -W error turns into a failed call).
void convert_into(const py::module_& np, const py::array& into, const py::array& a) {
    const py::object quiet = np.attr("errstate")(py::arg("over") = "ignore");
    quiet.attr("__enter__")();
    try {
        np.attr("copyto")(into, a, py::arg("casting") = "unsafe");
    } catch (...) {
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
}

// A float32 view of part of `t`'s storage; the capsule only marks the storage
// as borrowed, and the view never escapes.
py::array_t<float> storage_view(const image_t& t, std::vector<py::ssize_t> shape, std::vector<py::ssize_t> strides,
                                float* first) {
    return py::array_t<float>(std::move(shape), std::move(strides), first, py::capsule(t.data, [](void*) {}));
}

image_t from_numpy(const py::object& obj) {
    const py::module_ np = py::module_::import("numpy");
    const py::array a = convertible_array(np, obj, "from_numpy");
    const std::vector<int> dims = grown_dims(a, 0, "from_numpy");
    image_t t(tensor::uninitialized, static_cast<int>(dims.size()), dims.data());
    const std::vector<py::ssize_t> shape = shape_of(t);
    std::vector<py::ssize_t> strides(shape.size());
    py::ssize_t step = sizeof(float);
    for (std::size_t k = shape.size(); k-- > 0;) {
        strides[k] = step;
        step *= shape[k];
    }
    convert_into(np, storage_view(t, shape, strides, t.data), a);
    return t;
}

enum class border { reflect, nearest, constant };

border border_named(const std::string& mode) {
    if (mode == "reflect") return border::reflect;
    if (mode == "nearest") return border::nearest;
    if (mode == "constant") return border::constant;
    throw py::value_error("pad_image: mode must be 'reflect', 'nearest' or 'constant', got '" + mode + "'");
}

// The element of an extent of n that position i (possibly outside 0 .. n-1)
// takes its value from: numpy.pad's "reflect" (mirrored about the first and
// last elements, which are not repeated, so the pattern has period 2(n - 1)
// however wide the pad) or "edge" (the nearest element).
std::int64_t source_index(std::int64_t i, std::int64_t n, border mode) {
    if (mode == border::nearest || n == 1) return std::clamp<std::int64_t>(i, 0, n - 1);
    const std::int64_t period = 2 * (n - 1);
    i %= period;
    if (i < 0) i += period;
    return i < n ? i : period - i;
}

// The image `a` converted to float32 in the middle of a tensor `pad` elements
// larger on every side, the border filled as numpy.pad(a, pad, mode) fills it.
// Every border element is a copy of a converted element (or of cval as
// float32), so padding after the conversion gives the conversion of the
// padded array.
image_t pad_image(const py::object& obj, int pad, const std::string& mode_name, double cval) {
    if (pad < 0) throw py::value_error("pad_image: width must be >= 0, got " + std::to_string(pad));
    const border mode = border_named(mode_name);
    const py::module_ np = py::module_::import("numpy");
    const py::array a = convertible_array(np, obj, "pad_image");
    if (a.ndim() != 2) throw py::value_error("pad_image: expected a 2-D array, got shape " + shape_text(a));
    const std::vector<int> dims = grown_dims(a, pad, "pad_image");
    image_t t(tensor::uninitialized, 2, dims.data());
    const std::int64_t rows = a.shape(0), cols = a.shape(1), width = dims[1];
    const auto row = [&](std::int64_t i) { return t.data + i * width; };
    convert_into(np,
                 storage_view(t, {a.shape(0), a.shape(1)},
                              {static_cast<py::ssize_t>(width * sizeof(float)), sizeof(float)}, row(pad) + pad),
                 a);
    if (pad == 0) return t;
    if (mode == border::constant) {
        const float value = static_cast<float>(cval);
        std::fill(t.data, row(pad), value);
        std::fill(row(pad + rows), t.data + t.length(), value);
        for (std::int64_t i = pad; i < pad + rows; ++i) {
            std::fill(row(i), row(i) + pad, value);
            std::fill(row(i) + pad + cols, row(i + 1), value);
        }
        return t;
    }
    for (std::int64_t i = pad; i < pad + rows; ++i) {
        float* r = row(i);
        for (std::int64_t j = 0; j < pad; ++j) r[j] = r[pad + source_index(j - pad, cols, mode)];
        for (std::int64_t j = pad + cols; j < width; ++j) r[j] = r[pad + source_index(j - pad, cols, mode)];
    }
    const std::size_t bytes = static_cast<std::size_t>(width) * sizeof(float);
    for (std::int64_t i = 0; i < pad; ++i) std::memcpy(row(i), row(pad + source_index(i - pad, rows, mode)), bytes);
    for (std::int64_t i = pad + rows; i < pad + rows + pad; ++i)
        std::memcpy(row(i), row(pad + source_index(i - pad, rows, mode)), bytes);
    return t;
}

}  // namespace

void bind_numpy(py::module_& m) {
    m.def("to_numpy", &to_numpy, py::arg("t"), py::arg("copy") = false,
          R"doc(Return the elements of a tensor as a NumPy array.

Parameters
----------
t : Tensor
    Tensor of any rank.
copy : bool, optional
    If False (the default), the array is a view of the tensor's elements:
    it keeps the tensor alive, and a write through either one shows in the
    other. If True, the array is an independent copy.

Returns
-------
array : (t.dims) ndarray of float32
    The elements in row-major order, shaped like the tensor; a rank-0
    tensor gives a 0-d array.

Raises
------
RuntimeError
    If the tensor holds no data.
TypeError
    If `t` is not a Tensor.

Examples
--------
>>> from orvandel import from_list, to_numpy
>>> t = from_list([[1, 2, 3], [4, 5, 6]])
>>> a = to_numpy(t)
>>> a.shape, a.dtype
((2, 3), dtype('float32'))
>>> a[0, 0] = 9
>>> t.get(0, 0)
9.0
)doc");
    m.def("from_numpy", &from_numpy, py::arg("a"),
          R"doc(Return a new tensor holding the elements of an array.

Parameters
----------
a : array_like
    Array of any rank whose dtype is bool, integer or real floating point,
    or anything ``numpy.asarray`` turns into one (nested lists, NumPy
    scalars). Any byte order and memory layout is accepted.

Returns
-------
t : Tensor
    A new tensor of shape ``a.shape`` whose elements are the values of `a`
    converted to float32 (rounded to nearest; values beyond the float32
    range become infinities). It shares no memory with `a`.

Raises
------
TypeError
    If the dtype is complex, object, string or any other that is not bool,
    integer or real floating point.
ValueError
    If an extent of `a` is 0, or `a` has more than 2**31 - 1 elements.

Examples
--------
>>> import numpy as np
>>> from orvandel import from_numpy
>>> t = from_numpy(np.arange(6, dtype=np.uint8).reshape(2, 3))
>>> t.dims
[2, 3]
>>> t.get(1, 2)
5.0
)doc");
    m.def("pad_image", &pad_image, py::arg("image"), py::arg("width"), py::arg("mode"), py::arg("cval") = 0.0,
          R"doc(Return a 2-D array as a tensor grown by `width` elements on every side.

The middle holds the array's values converted to float32 as ``from_numpy``
converts them; the border is filled as ``numpy.pad(image, width, mode)``
fills it, for any width, wider than the image included: "reflect" mirrors
about the first and last rows and columns without repeating them, "nearest"
repeats them (NumPy's "edge"), "constant" is `cval` as float32.

Raises
------
TypeError
    If the dtype is not bool, integer or real floating point.
ValueError
    If `image` is not 2-D or has no elements, `width` < 0, the mode is
    unknown, or the padded tensor would hold more than 2**31 - 1 elements.
)doc");
}

}  // namespace orvandel::detector
