#pragma once
// orvandel._detector: what Python users need around _orvandel without adding to
// its registration table. It takes and returns the very Tensor class that
// _orvandel registers, through pybind11's shared type registry.

#include <pybind11/pybind11.h>

#include <string>

#include "ops/ops.hpp"
#include "tensor/tensor.hpp"

namespace orvandel::detector {

namespace py = pybind11;
using tensor::image_t;

void bind_numpy(py::module_& m);        // to_numpy, from_numpy
void bind_image_files(py::module_& m);  // decode_gray, decode_image, imwrite, write_gray16, write_mask
void bind_edges(py::module_& m);        // detect_edges, thin_suppression
void bind_exact_edges(py::module_& m);  // exact_edges
void bind_edge_file(py::module_& m);    // DecodedImage, decode_file, exact_edge_file

// The exact chain's settings by the names Python gives them; ValueError for another name.
ops::threshold_mode thresholds_named(const std::string& name);
ops::border_mode border_named(const std::string& name);

}  // namespace orvandel::detector
