#pragma once
// Tensor.get and Tensor.set: one element addressed by one int index per axis,
// every argument validated before anything is read or written.

#include <vector>

#include "bindings.hpp"

namespace orvandel::python {

// The indices of `indices`, one per axis, each checked to be an int within
// its axis; throws on the first one that is not.
std::vector<int> parse_indices(const image_t& t, const py::tuple& indices);

double get_element(const image_t& t, const py::args& args);
void set_element(image_t& t, const py::args& args);

}  // namespace orvandel::python
