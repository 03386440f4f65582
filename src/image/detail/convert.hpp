#pragma once
// The pixel convention between OpenCV and tensors: an 8-bit single-channel
// matrix is a rank-2 tensor [rows, cols] holding the intensities 0.0 to 255.0.

#include <opencv2/core/mat.hpp>

#include "tensor/tensor.hpp"

namespace orvandel::image::detail {

// Throws "mat2tensor: empty Mat" or "mat2tensor: unsupported image format"
// (anything but CV_8UC1).
tensor::Tensor<float> mat2tensor(const cv::Mat& mat);

// Throws "tensor2mat: unsupported image format" unless the rank is 2. Each
// element becomes the byte detail::to_byte gives.
cv::Mat tensor2mat(const tensor::Tensor<float>& t);

}  // namespace orvandel::image::detail
