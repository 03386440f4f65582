#pragma once
// The module's registration table is split by subject; module.cpp calls these
// in the table's order, and the order is what Python's introspection shows.

#include <pybind11/pybind11.h>

#include "tensor/tensor.hpp"
#include "tensor_caster.hpp"

namespace orvandel::python {

namespace py = pybind11;
using tensor::image_t;

void bind_factories(py::module_& m);        // add_ints, make_tensor, scalar, from_list
void bind_tensor_class(py::module_& m);     // Tensor and its members
void bind_image_functions(py::module_& m);  // imread, imshow
void bind_op_functions(py::module_& m);     // gaussian_blur ... hysterisis

}  // namespace orvandel::python
