#pragma once
// The edge-detection chain on rank-2 image tensors. Every operation takes its
// inputs by const reference, leaves them untouched and returns a new tensor.

#include "tensor/tensor.hpp"

namespace orvandel::ops {

// Valid-region cross-correlation of `image` with an unflipped `kernel`,
// accumulated in single precision, kernel rows outer and columns inner.
tensor::Tensor<float> conv(const tensor::Tensor<float>& image, const tensor::Tensor<float>& kernel);

// `times` passes of the normalised 5x5 Gaussian, each announced on std::cout.
tensor::Tensor<float> gaussian_blur(const tensor::Tensor<float>& image, int times);

// Sobel gradient magnitude rescaled so that its largest value becomes 255.
tensor::Tensor<float> sobel_operator(const tensor::Tensor<float>& image);

tensor::Tensor<float> non_max_suppression(const tensor::Tensor<float>& image);
tensor::Tensor<float> double_threshold(const tensor::Tensor<float>& image, float low, float high);
tensor::Tensor<float> hysterisis(const tensor::Tensor<float>& image, float low, float high);

}  // namespace orvandel::ops
