#pragma once

#include <cstddef>
#include <string>

#include "tensor/tensor.hpp"

namespace orvandel::image {

// Decodes any format OpenCV reads, reduced to one 8-bit gray channel. Throws
// "read_gray: No image data" when nothing decodes (missing, unreadable or not
// an image).
tensor::Tensor<float> read_gray(const std::string& path);

// Decodes the bytes of an image file in memory as read_gray decodes a file.
// Throws "decode_gray: not an image file OpenCV can decode", with OpenCV's
// own words where its decoder raised an error.
tensor::Tensor<float> decode_gray(const unsigned char* data, std::size_t size);

}  // namespace orvandel::image
