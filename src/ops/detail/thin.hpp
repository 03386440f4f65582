#pragma once
// Thin edges: suppression along the gradient's direction.
//
// The rule, for each pixel (i, j) of the Sobel stage's output, with gx and gy
// the two 3x3 correlations the Sobel stage computes there and s the scaled
// magnitude it outputs (magnitude x (255 / largest)):
//   1. ax = |gx|, ay = |gy|; t1 = ax x 0.41421356f and t2 = ax x 2.41421356f,
//      each one single-precision product (tan 22.5 and tan 67.5 degrees).
//   2. ay <= t1: the neighbours are (i, j-1) then (i, j+1)      (horizontal)
//      else ay >= t2: (i-1, j) then (i+1, j)                     (vertical)
//      else gx < 0 and gy < 0 alike: (i-1, j-1) then (i+1, j+1)  ("\")
//      otherwise: (i-1, j+1) then (i+1, j-1)                     ("/")
//   3. s stays when s > s(first neighbour) and s >= s(second neighbour), so
//      exactly one pixel of a two-pixel plateau survives; otherwise 0. The
//      one-pixel frame is 0.
// NaN is never kept: every comparison with it is false. A NaN gradient gives
// a NaN magnitude, so which line such a pixel picks never shows; "alike" is
// decided by comparisons rather than sign bits so that it is the same on
// every target all the same.

#include <cstddef>
#include <cstdint>

#include "ops/ops.hpp"

namespace orvandel::ops::detail {

// The line a pixel is compared along, one byte per pixel.
inline constexpr std::uint8_t line_horizontal = 0;
inline constexpr std::uint8_t line_vertical = 1;
inline constexpr std::uint8_t line_main_diagonal = 2;  // "\": gx and gy alike
inline constexpr std::uint8_t line_anti_diagonal = 3;  // "/"

inline constexpr float tan_22_5 = 0.41421356f;
inline constexpr float tan_67_5 = 2.41421356f;

// sobel_magnitude (kernels.hpp), bit for bit, that also writes each pixel's
// line code into `lines`, whose rows are `lines_stride` bytes apart.
float sobel_magnitude_lines(const float* image, std::ptrdiff_t image_cols, const float* kx, const float* ky, float* out,
                            std::uint8_t* lines, std::ptrdiff_t lines_stride, std::ptrdiff_t out_rows,
                            std::ptrdiff_t out_cols);

// One interior row of thin suppression: `out[0]` and `out[width - 1]` are 0,
// every other column is decided from the scaled rows above, at and below and
// the row's line codes. width >= 3.
void thin_row(const float* up, const float* mid, const float* down, const std::uint8_t* lines, float* out,
              std::size_t width);

// The marks classify_row would give thin_row's output for these rows, with
// the row's line codes read from `marks`, which the marks then replace.
// Appends the map index of each strong pixel to `queue`, lowest column first
// (`first` is the map index of column 0) and returns how many. Only the fused
// chain calls it, and its map indexes always fit 32 bits. width >= 3.
std::size_t thin_classify_row(const float* up, const float* mid, const float* down, std::uint8_t* marks,
                              std::size_t width, float low, float high, std::uint32_t first, std::uint32_t* queue);

}  // namespace orvandel::ops::detail
