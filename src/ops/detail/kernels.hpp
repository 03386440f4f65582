#pragma once
// Inner loops of the convolution and the Sobel operator. The public entry
// points pick the widest SIMD target the CPU offers at run time; the plain
// loops every target must match bit for bit are in tests/cpp/reference/.
//
// The SIMD forms vectorise across neighbouring output pixels only: each lane is
// one pixel and adds its products in the same order as the plain loops, so the
// choice of target never changes a result.
//
// NaN is the one exception the order cannot pin down: when both operands of an
// addition are NaN, the hardware returns the first one, and the compiler may
// swap the operands of an addition in either form. Every NaN a convolution or
// magnitude produces is therefore stored as `canonical_nan` (by the SIMD forms
// through Canonical in ops/simd-inl.h), so that NaN results too are the same
// bits on every target and with every compiler.

#include <cstddef>
#include <cstdint>
#include <limits>

#include "tensor/tensor.hpp"

namespace orvandel::ops::detail {

inline constexpr float canonical_nan = std::numeric_limits<float>::quiet_NaN();

// out[i][j] = sum over k < kh, l < kw (k outer) of image[i+k][j+l] * kernel[k][l],
// for out_rows x out_cols outputs; the image rows are image_cols apart.
// `more_rows` image rows follow the last one read; they may be prefetched.
void conv_valid(const float* image, std::ptrdiff_t image_cols, const float* kernel, int kh, int kw, float* out,
                std::ptrdiff_t out_rows, std::ptrdiff_t out_cols, std::ptrdiff_t more_rows = 0);

// Writes sqrt(gx^2 + gy^2) of every out_rows x out_cols window, gx and gy being
// the 3x3 correlations with the row-major weights kx and ky, and returns the
// largest magnitude that is not NaN, or -2^31 if there is none.
float sobel_magnitude(const float* image, std::ptrdiff_t image_cols, const float* kx, const float* ky, float* out,
                      std::ptrdiff_t out_rows, std::ptrdiff_t out_cols);

// data[i] = data[i] * scale for i < n.
void scale_in_place(float* data, std::size_t n, float scale);

// The 5x5 Gaussian weights divided entry by entry by 159.
tensor::Tensor<float> gaussian_kernel();

// The horizontal and vertical Sobel weights.
tensor::Tensor<float> sobel_x_kernel();
tensor::Tensor<float> sobel_y_kernel();

// "conv: must have rank 2" unless it has: every operation's first refusal.
void check_rank2(const tensor::Tensor<float>& image);

// "conv: kernel KHxKW is larger than the RxC image" unless the valid region of
// a rows x cols image has a size (possibly zero) in both directions.
void check_fits(std::int64_t rows, std::int64_t cols, int kh, int kw);
void check_fits(const tensor::Tensor<float>& image, int kh, int kw);

}  // namespace orvandel::ops::detail
