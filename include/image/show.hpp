#pragma once

#include <string>

#include "tensor/tensor.hpp"

namespace orvandel::image {

// Draws the tensor into the window named `title` (made once, reused by title,
// never closed) and waits for a key: delay_ms milliseconds at most, or without
// limit when it is 0. Throws "imshow: no usable display: ..." before touching
// the window system when none can be reached, and "tensor2mat: unsupported
// image format" (after the window exists) for a rank other than 2.
void show_gray(const tensor::Tensor<float>& t, const std::string& title, int delay_ms);

}  // namespace orvandel::image
