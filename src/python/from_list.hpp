#pragma once
// from_list: a rank-1 tensor from a flat Python sequence, or a rank-2 tensor
// from a sequence of equal-length sequences. Every structural refusal comes
// before any element is converted.

#include "bindings.hpp"

namespace orvandel::python {

image_t from_list(const py::object& data);
image_t from_list_1d(py::handle seq);
image_t from_list_2d(py::handle seq);

}  // namespace orvandel::python
