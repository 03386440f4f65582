// Hysteresis edge tracking: a breadth-first flood fill from every strong pixel
// through 8-connected weak pixels.
//
// The working map holds one byte per pixel and carries a one-pixel frame of
// "no edge" marks, so the fill never tests bounds. Rows of the map are one
// byte longer than image rows: the extra byte after each row is both that
// row's right frame and the next row's left frame. The map doubles as the
// visited mark (a weak pixel turns into an edge when it is queued), so every
// pixel enters the queue at most once: H * W entries always suffice and the
// queue never grows. The result is written in one pass at the end, from the
// map; until then its storage, exactly H * W 32-bit words, serves as the
// queue. Besides sparing memory, that spares the page faults of a second
// image-sized allocation, which cost more than the whole fill.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "ops/detail/edge_kernels.hpp"
#include "ops/ops.hpp"

namespace orvandel::ops {

namespace {

template <typename Index>
void track_edges(const float* in, float* out, std::size_t rows, std::size_t cols, float low, float high, Index* queue) {
    const std::size_t stride = cols + 1;
    const std::size_t map_size = (rows + 2) * stride + 1;
    auto marks = std::make_unique_for_overwrite<std::uint8_t[]>(map_size);
    // Pixel (i, j) sits at (i + 1) * stride + j + 1; everything else is frame.
    const auto at = [stride](std::size_t i) { return (i + 1) * stride + 1; };

    std::memset(marks.get(), detail::mark_none, stride + 1);
    std::memset(marks.get() + (rows + 1) * stride, detail::mark_none, stride + 1);
    std::size_t tail = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        marks[at(i) + cols] = detail::mark_none;
        tail += detail::classify_row(in + i * cols, marks.get() + at(i), cols, low, high, static_cast<Index>(at(i)),
                                     queue + tail);
    }

    const Index s = static_cast<Index>(stride);
    // Unsigned wrap-around makes "q - s - 1" etc. exact for every in-frame q.
    const Index offsets[8] = {static_cast<Index>(0 - s - 1),
                              static_cast<Index>(0 - s),
                              static_cast<Index>(1 - s),
                              static_cast<Index>(0 - 1),
                              1,
                              static_cast<Index>(s - 1),
                              s,
                              static_cast<Index>(s + 1)};
    std::uint8_t* map = marks.get();
    Index* q = queue;
    const std::size_t capacity = rows * cols;
    const auto expand = [&](Index p) {
        if (tail + 8 <= capacity) {
            // Whether a neighbour is weak is a coin toss along an edge: decide
            // without branches, writing every mark and queue slot and moving
            // the tail only for the weak ones (weak + 1 is the edge mark).
            static_assert(detail::mark_weak + 1 == detail::mark_edge);
            for (const Index o : offsets) {
                const Index n = static_cast<Index>(p + o);
                const std::uint8_t m = map[n];
                const bool weak = m == detail::mark_weak;
                map[n] = static_cast<std::uint8_t>(m + weak);
                q[tail] = n;
                tail += weak;
            }
            return;
        }
        for (const Index o : offsets) {  // the last slots: write only what is queued
            const Index n = static_cast<Index>(p + o);
            if (map[n] == detail::mark_weak) {
                map[n] = detail::mark_edge;
                q[tail++] = n;
            }
        }
    };
    // The strong pixels were queued first, in row-major order. Each one's
    // whole breadth-first fill runs before the next strong pixel is taken, so
    // the fill stays on the few map rows around one edge instead of sweeping
    // the image once per step; the pixels reached, and the result, are the same.
    const std::size_t seeds = tail;
    std::size_t head = seeds;
    for (std::size_t k = 0; k < seeds; ++k) {
        expand(q[k]);
        while (head < tail) expand(q[head++]);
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
    // 32-bit map indexes fit the result's storage; only extremely long and
    // thin images (the frame adds a row and a column) need 64 bits, and a
    // queue of their own.
    if ((r + 2) * (c + 1) + 1 <= std::numeric_limits<std::uint32_t>::max()) {
        static_assert(sizeof(std::uint32_t) == sizeof(float));
        auto* queue = new (out.data) std::uint32_t[r * c];
        track_edges<std::uint32_t>(image.data, out.data, r, c, low, high, queue);
    } else {
        auto queue = std::make_unique_for_overwrite<std::uint64_t[]>(r * c);
        track_edges<std::uint64_t>(image.data, out.data, r, c, low, high, queue.get());
    }
    return out;
}

}  // namespace orvandel::ops
