// Hysteresis edge tracking: a breadth-first flood fill from every strong pixel
// through 8-connected weak pixels.
//
// The working map holds one byte per pixel and carries a one-pixel frame of
// "no edge" marks, so the fill never tests bounds. Rows of the map are one
// byte longer than image rows: the extra byte after each row is both that
// row's right frame and the next row's left frame. The map doubles as the
// visited mark (a weak pixel turns into an edge when it is queued), so every
// pixel enters the queue at most once and the queue, allocated once, never
// grows. The result is written in one pass at the end, from the map.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "ops/edge_kernels.hpp"
#include "ops/ops.hpp"

namespace orvandel::ops {

namespace {

template <typename Index>
void track_edges(const float* in, float* out, std::size_t rows, std::size_t cols, float low, float high) {
    const std::size_t stride = cols + 1;
    const std::size_t map_size = (rows + 2) * stride + 1;
    auto marks = std::make_unique_for_overwrite<std::uint8_t[]>(map_size);
    auto queue = std::make_unique_for_overwrite<Index[]>(rows * cols);
    // Pixel (i, j) sits at (i + 1) * stride + j + 1; everything else is frame.
    const auto at = [stride](std::size_t i) { return (i + 1) * stride + 1; };

    std::memset(marks.get(), detail::mark_none, stride + 1);
    std::memset(marks.get() + (rows + 1) * stride, detail::mark_none, stride + 1);
    std::size_t tail = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        marks[at(i) + cols] = detail::mark_none;
        tail += detail::classify_row(in + i * cols, marks.get() + at(i), cols, low, high,
                                     static_cast<Index>(at(i)), queue.get() + tail);
    }

    const Index s = static_cast<Index>(stride);
    // Unsigned wrap-around makes "q - s - 1" etc. exact for every in-frame q.
    const Index offsets[8] = {static_cast<Index>(0 - s - 1), static_cast<Index>(0 - s), static_cast<Index>(1 - s),
                              static_cast<Index>(0 - 1),     1,                         static_cast<Index>(s - 1),
                              s,                             static_cast<Index>(s + 1)};
    std::uint8_t* map = marks.get();
    Index* q = queue.get();
    for (std::size_t head = 0; head < tail; ++head) {
        const Index p = q[head];
        for (const Index o : offsets) {
            const Index n = static_cast<Index>(p + o);
            if (map[n] == detail::mark_weak) {
                map[n] = detail::mark_edge;
                q[tail++] = n;
            }
        }
    }

    for (std::size_t i = 0; i < rows; ++i) detail::marks_to_edges(map + at(i), out + i * cols, cols);
}

}  // namespace

image_t hysterisis(const image_t& image, float low, float high) {
    const auto [rows, cols] = detail::image_extents(image);
    if (rows == 0 || cols == 0) return image_t(rows, cols);
    detail::require_two_indexes(image);

    image_t out(tensor::uninitialized, rows, cols);
    const std::size_t r = static_cast<std::size_t>(rows);
    const std::size_t c = static_cast<std::size_t>(cols);
    // 32-bit map indexes halve the queue; only extremely long and thin images
    // (the frame adds a row and a column) need 64 bits.
    if ((r + 2) * (c + 1) + 1 <= std::numeric_limits<std::uint32_t>::max())
        track_edges<std::uint32_t>(image.data, out.data, r, c, low, high);
    else
        track_edges<std::uint64_t>(image.data, out.data, r, c, low, high);
    return out;
}

}  // namespace orvandel::ops
