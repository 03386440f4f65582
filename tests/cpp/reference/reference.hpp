#pragma once
// The operations written plainly, for the tests, fuzzers and benchmarks to
// hold the fast forms to: one pixel at a time through two-index element
// access, every product rounded to float and added in kernel order, rows
// outer. Slow and obviously right; the fast forms must agree to the bit on
// every SIMD target. Each takes the name of the operation it stands for.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ops/detail/exact_kernels.hpp"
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

// The row kernels of the exact chain (ops/detail/exact_kernels.hpp), one
// pixel at a time as their comments state them. They throw std::logic_error
// when an input breaks the kernel's bounds (a sum that does not fit its
// output, an M2 above 64 bits), so that a test cannot compare two wrapped
// results.
namespace exact {

void blur_row(const std::uint8_t* const in[5], std::uint16_t* out, std::size_t width);
void blur_row(const std::uint16_t* const in[5], std::uint32_t* out, std::size_t width);
void blur_row(const std::uint32_t* const in[5], std::uint32_t* out, std::size_t width);
std::uint64_t gradient_row(const std::uint16_t* const in[3], std::uint64_t* m2, std::uint8_t* lines, std::size_t width);
std::uint64_t gradient_row(const std::uint32_t* const in[3], std::uint64_t* m2, std::uint8_t* lines, std::size_t width);
void classify_row(const std::uint64_t* up, const std::uint64_t* mid, const std::uint64_t* down,
                  const std::uint8_t* lines, std::uint8_t* marks, std::size_t width, std::uint64_t low,
                  std::uint64_t high);
std::size_t pack_marks_row(const std::uint8_t* marks, std::size_t width, std::uint64_t* candidates,
                           std::uint64_t* reached);
void bits_to_bytes(const std::uint64_t* bits, std::uint8_t* bytes, std::size_t width);
// The bit fill of one row, pixel by pixel: `reached` over `width` pixels.
void fill_bit_row(const std::vector<bool>& candidates, std::vector<bool>& reached, const std::vector<bool>& adjacent);
std::uint16_t order_key(std::uint64_t v);
void suppress_keys_row(const std::uint64_t* up, const std::uint64_t* mid, const std::uint64_t* down,
                       const std::uint8_t* lines, std::uint16_t* keys, std::size_t width);
ops::detail::exact::key_bits_counts key_bits_row(const std::uint16_t* keys, std::size_t width,
                                                 std::uint16_t low_at_least, std::uint16_t low_unsure,
                                                 std::uint16_t high_at_least, std::uint16_t high_unsure,
                                                 std::uint64_t* candidates, std::uint64_t* reached,
                                                 std::uint64_t* unsure);
std::uint32_t narrow_key(std::uint64_t m2);
std::uint16_t narrow_order_key(std::uint32_t k);
std::uint64_t gradient_keys_row(const std::uint16_t* const in[3], std::uint32_t* keys, std::uint8_t* lines,
                                std::size_t width, std::uint32_t needed = 0);
bool suppress_narrow_row(const std::uint32_t* up, const std::uint32_t* mid, const std::uint32_t* down,
                         const std::uint8_t* lines, std::uint16_t* keys, std::size_t width, std::uint32_t needed = 0);
void histogram_row(const std::uint64_t* values, const std::uint8_t* inside, std::size_t n, int shift,
                   std::uint64_t prefix, std::uint32_t* counts);

}  // namespace exact

// The exact chain on whole images, from its rules in ops/ops.hpp: the border
// by numpy.pad's index mapping, the blur passes, Sobel and M2 in integers,
// suppression, each threshold test between exact rationals, a flood fill and
// the mask. The options are taken as valid (no checks, no threads).
struct exact_chain {
    std::ptrdiff_t rows = 0, cols = 0;
    std::vector<std::uint64_t> m2;    // before suppression, row-major
    std::vector<std::uint8_t> edges;  // 1 on edges, 0 elsewhere
};
// Hysteresis as a flood fill over a row-major map of marks (mark_none,
// mark_weak, mark_edge): 1 where a pixel is strong or joined to a strong one
// through 8-connected weak ones, 0 elsewhere.
std::vector<std::uint8_t> flood_fill(std::vector<std::uint8_t> marks, std::ptrdiff_t rows, std::ptrdiff_t cols);

exact_chain canny_exact(const ops::integer_image& image, const ops::canny_options& options,
                        const ops::exact_border& border);

}  // namespace orvandel::reference
