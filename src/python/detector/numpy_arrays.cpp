// Tensors to NumPy arrays and back. A view shares the tensor's elements and
// holds a reference to the Tensor object, so the elements outlive every array
// that shows them; a copy or a conversion makes one pass over the elements.

#include <pybind11/numpy.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

image_t from_numpy(const py::object& obj) {
    const py::module_ np = py::module_::import("numpy");
    // Array-likes (NumPy scalars, nested lists) come through asarray; the
    // dtype test below then decides what converts.
    const py::array a = np.attr("asarray")(obj);
    const char kind = a.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
        std::string hint = kind == 'c' ? " (take .real or abs() first)" : "";
        throw py::type_error("from_numpy: cannot convert an array of dtype " + std::string(py::str(a.dtype())) +
                             " to float32; only bool, integer and real floating-point arrays convert" + hint);
    }
    const int rank = static_cast<int>(a.ndim());
    std::vector<int> dims(static_cast<std::size_t>(rank));
    std::int64_t count = 1;
    for (int k = 0; k < rank; ++k) {
        const py::ssize_t d = a.shape(k);
        if (d == 0)
            throw py::value_error("from_numpy: the array of shape " + shape_text(a) +
                                  " has no elements; every extent of a Tensor is at least 1");
        // An extent above INT_MAX is refused before it can overflow the product.
        if (d > INT_MAX || (count *= d) > INT_MAX)
            throw py::value_error("from_numpy: the array of shape " + shape_text(a) + " has more than " +
                                  std::to_string(INT_MAX) + " elements, the most a Tensor holds");
        dims[static_cast<std::size_t>(k)] = static_cast<int>(d);
    }
    image_t t(tensor::uninitialized, rank, dims.data());
    // NumPy writes straight into the tensor's storage: any dtype, byte order
    // and stride pattern in one pass, and a plain copy for float32 input. The
    // capsule only marks the storage as borrowed; the view never escapes.
    py::array_t<float> into(shape_of(t), t.data, py::capsule(t.data, [](void*) {}));
    // A value beyond float32's range becomes an infinity, as everywhere else a
    // number is stored into a tensor: that is the conversion, not a fault for
    // NumPy to warn about (a warning that -W error turns into a failed call).
    const py::object quiet = np.attr("errstate")(py::arg("over") = "ignore");
    quiet.attr("__enter__")();
    try {
        np.attr("copyto")(into, a, py::arg("casting") = "unsafe");
    } catch (...) {
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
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
}

}  // namespace orvandel::detector
