#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

// One gray channel at the depth the file stores it: rows x cols elements,
// row-major and packed, of the type NumPy names `dtype` ("uint8", "uint16",
// "float32", ...).
struct gray_image {
    int rows = 0;
    int cols = 0;
    std::string dtype;
    std::vector<unsigned char> pixels;
};

// Decodes as decode_gray does, colour converted to gray by OpenCV, but keeps
// the file's depth: a 16-bit PNG gives uint16, a float TIFF float32. Throws
// "decode_image: not an image file OpenCV can decode", with OpenCV's own
// words where its decoder raised an error.
gray_image decode_image(const unsigned char* data, std::size_t size);

}  // namespace orvandel::image
