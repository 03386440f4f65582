#pragma once

#include <string>

#include "tensor/tensor.hpp"

namespace orvandel::image {

// Decodes any format OpenCV reads, reduced to one 8-bit gray channel. Throws
// "read_gray: No image data" when nothing decodes (missing, unreadable or not
// an image).
tensor::Tensor<float> read_gray(const std::string& path);

}  // namespace orvandel::image
