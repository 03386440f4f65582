// Hysteresis edge tracking: a depth-first flood fill from every strong pixel
// through 8-connected weak pixels, over a byte map of the pixels' marks
// (ops/detail/fill.hpp) that carries a frame of "no edge" marks, so the fill
// never tests bounds. The map doubles as the visited mark, so every pixel
// enters the queue at most once and H * W entries always suffice. The result
// is written in one pass at the end, from the map; until then its storage,
// exactly H * W 32-bit words, serves as the queue. Besides sparing memory,
// that spares the page faults of a second image-sized allocation, which cost
// more than the whole fill.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "ops/detail/edge_kernels.hpp"
#include "ops/detail/fill.hpp"
#include "ops/ops.hpp"

namespace orvandel::ops {

namespace {

template <typename Index>
void track_edges(const float* in, float* out, detail::mark_map& map, float low, float high, Index* queue) {
    const std::size_t rows = map.rows, cols = map.cols;
    // The strong pixels are queued first, in row-major order, while rows are
    // classified; the fill's own queue follows them. Each strong pixel's
    // whole fill runs before the next one is taken, so the fill stays on the
    // few map rows around one edge instead of sweeping the image once per
    // step. Seeds and filled pixels are all different pixels: rows * cols
    // entries suffice for both.
    std::size_t seeds = 0;
    for (std::size_t i = 0; i < rows; ++i)
        seeds += detail::classify_row(in + i * cols, map.row(i), cols, low, high, static_cast<Index>(map.at(i)),
                                      queue + seeds);
    detail::filler<Index>(map, queue + seeds, rows * cols - seeds).from(queue, seeds);
    static_assert((detail::mark_reached & detail::mark_edge) == detail::mark_edge &&
                  (detail::mark_weak & detail::mark_edge) == 0);
    for (std::size_t i = 0; i < rows; ++i) detail::marks_to_edges(map.row(i), out + i * cols, cols);
}

}  // namespace

image_t hysterisis(const image_t& image, float low, float high) {
    const auto [rows, cols] = detail::image_extents(image);
    if (rows == 0 || cols == 0) return image_t(rows, cols);
    detail::require_two_indexes(image);

    const std::size_t r = static_cast<std::size_t>(rows);
    const std::size_t c = static_cast<std::size_t>(cols);
    detail::mark_map map(r, c);
    image_t out(tensor::uninitialized, rows, cols);
    // 32-bit map indexes fit the result's storage; only extremely long and
    // thin images (the frame adds a row and a column) need 64 bits, and a
    // queue of their own.
    if (map.size <= std::numeric_limits<std::uint32_t>::max()) {
        static_assert(sizeof(std::uint32_t) == sizeof(float));
        track_edges(image.data, out.data, map, low, high, new (out.data) std::uint32_t[r * c]);
    } else {
        auto queue = std::make_unique_for_overwrite<std::uint64_t[]>(r * c);
        track_edges(image.data, out.data, map, low, high, queue.get());
    }
    return out;
}

}  // namespace orvandel::ops
