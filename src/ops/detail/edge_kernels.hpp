#pragma once
// Row kernels of the edge operations, vectorised across pixels and dispatched
// at run time to the best SIMD target the CPU offers (edge_kernels.cpp). The
// plain scalar forms they must match bit for bit are test code
// (tests/cpp/reference/), kept out of the shipped library.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "ops/ops.hpp"

namespace orvandel::ops {

namespace detail {

// Marks of the hysteresis working map, one byte per pixel.
inline constexpr std::uint8_t mark_none = 0;
inline constexpr std::uint8_t mark_weak = 1;
inline constexpr std::uint8_t mark_edge = 2;  // strong, or weak and reached

// The mark classification gives a pixel suppressed to 0.
inline std::uint8_t zero_mark(float low, float high) {
    return 0.0f >= high ? mark_edge : 0.0f >= low ? mark_weak : mark_none;
}

using ops::extents;

// Rows and columns come from the first two extents; a tensor with fewer has
// nothing to size a result with, and fails the way a two-index read would.
inline extents image_extents(const image_t& image) {
    if (image.rank < 2) throw std::runtime_error("Error: incorrect number of indexes");
    return {image.dims[0], image.dims[1]};
}

// Called once an operation is about to read elements: only a rank-2 tensor
// can be read with two indexes.
inline void require_two_indexes(const image_t& image) {
    if (image.rank != 2) throw std::runtime_error("Error: incorrect number of indexes");
}

// One interior row of suppression: `out[0]` and `out[width - 1]` are 0 and
// every other column is decided from the rows above, at and below. width >= 3.
void nms_row(const float* up, const float* mid, const float* down, float* out, std::size_t width);

// The marks classify_row would give nms_row's output for these rows, and the
// map indexes of the strong pixels appended to `queue` as classify_row does;
// no suppressed row is stored. Only the fused chain calls it, and its map
// indexes always fit 32 bits (canny.cpp). width >= 3.
std::size_t nms_classify_row(const float* up, const float* mid, const float* down, std::uint8_t* marks,
                             std::size_t width, float low, float high, std::uint32_t first, std::uint32_t* queue);

// 255 / 50 / 0 for `n` consecutive elements.
void threshold_span(const float* in, float* out, std::size_t n, float low, float high);

// Writes the marks of `n` pixels of one row and appends the map index of each
// strong pixel to `queue`, lowest column first; `first` is the map index of
// the row's column 0. Returns how many indexes were appended.
std::size_t classify_row(const float* in, std::uint8_t* marks, std::size_t n, float low, float high,
                         std::uint32_t first, std::uint32_t* queue);
std::size_t classify_row(const float* in, std::uint8_t* marks, std::size_t n, float low, float high,
                         std::uint64_t first, std::uint64_t* queue);

// 255 where the mark has mark_edge's bit set, 0 elsewhere.
void marks_to_edges(const std::uint8_t* marks, float* out, std::size_t n);

// The same as bytes: 1 where the mark has mark_edge's bit set, 0 elsewhere.
void marks_to_bytes(const std::uint8_t* marks, std::uint8_t* out, std::size_t n);

}  // namespace detail

}  // namespace orvandel::ops
