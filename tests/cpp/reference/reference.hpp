#pragma once
// The operations written plainly, for the tests, fuzzers and benchmarks to
// hold the fast forms to: one pixel at a time through two-index element
// access, every product rounded to float and added in kernel order, rows
// outer. Slow and obviously right; the fast forms must agree to the bit on
// every SIMD target. Each takes the name of the operation it stands for.

#include <cstdint>
#include <vector>

#include "ops/ops.hpp"

namespace orvandel::reference {

using ops::image_t;

image_t conv(const image_t& image, const image_t& kernel);
image_t sobel_operator(const image_t& image);

// The Sobel magnitude of the valid region, not rescaled.
image_t sobel_magnitude(const image_t& image);
image_t non_max_suppression(const image_t& image);
image_t double_threshold(const image_t& image, float low, float high);
image_t hysterisis(const image_t& image, float low, float high);

// `passes` convolutions with the Gaussian weights, without console lines.
image_t gaussian_blur(const image_t& image, int passes);

// The line code (ops/detail/thin.hpp) of each pixel of sobel_operator(image),
// row-major.
std::vector<std::uint8_t> sobel_lines(const image_t& image);
image_t thin_suppression(const image_t& image);

// Thin suppression of the magnitudes `s` along the given line codes.
image_t thin_suppression(const image_t& s, const std::vector<std::uint8_t>& lines);

// The Gaussian weights of `sigma` from their definition (ops.hpp), and the
// blur as a convolution with them as one row, then as one column.
std::vector<float> gaussian_weights(double sigma);
image_t blur_sigma(const image_t& image, double sigma);

// numpy.quantile(values, q, method="lower") by sorting: the non-NaN values
// ascending, the one at index floor((m - 1) * q); NaN when there are none.
double quantile_lower(std::vector<float> values, double q);

// The whole chain from the forms above: blur (passes or sigma), Sobel
// (rescaled in relative mode), the quantile thresholds in quantile mode,
// suppression (thin or not), NaN outside the mask and hysteresis. The thread
// count and the checks of the options play no part.
image_t canny(const image_t& image, const ops::canny_options& options);

// The same as bytes: 1 where canny gives 255, 0 elsewhere.
std::vector<std::uint8_t> canny_bytes(const image_t& image, const ops::canny_options& options);

}  // namespace orvandel::reference
