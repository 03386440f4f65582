#pragma once
// The hysteresis working map and its depth-first fill, shared by the
// hysterisis stage and the fused edge chain.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ops/detail/edge_kernels.hpp"

namespace orvandel::ops::detail {

// The hysteresis byte map: one byte per pixel inside a frame of mark_none,
// rows one byte longer than image rows (that byte is both this row's right
// frame and the next row's left frame).
struct mark_map {
    std::size_t rows, cols, stride, size;
    std::unique_ptr<std::uint8_t[]> bytes;
    mark_map(std::size_t r, std::size_t c)
        : rows(r),
          cols(c),
          stride(c + 1),
          size((r + 2) * (c + 1) + 1),
          bytes(std::make_unique_for_overwrite<std::uint8_t[]>(size)) {
        std::memset(bytes.get(), mark_none, stride + 1);
        std::memset(bytes.get() + (rows + 1) * stride, mark_none, stride + 1);
        // The frame between rows is written here, before any thread fills
        // rows: each of those bytes borders two rows, which may belong to two
        // threads.
        for (std::size_t i = 0; i < rows; ++i) bytes[at(i) + cols] = mark_none;
    }
    std::size_t at(std::size_t i) const { return (i + 1) * stride + 1; }
    std::uint8_t* row(std::size_t i) { return bytes.get() + at(i); }
};

// Depth-first fill from strong pixels through 8-connected weak ones. A weak
// pixel reached gains the edge bit (mark_reached = mark_weak | mark_edge) as
// it is queued, so the map is also the visited mark and no pixel is queued
// twice. What is reached, and so the result, does not depend on the order in
// which pixels are expanded, only on every reached pixel being expanded once
// with all its neighbours in view.
//
// A fill can be confined to a band of rows, so that threads may fill bands of
// their own: it then looks at no row outside the band. Pixels of the band's
// first and last rows are expanded there only towards the band; they are kept
// in a border list, for from() to expand fully once every band is done.
inline constexpr std::uint8_t mark_reached = mark_weak + 2;
static_assert(mark_reached == (mark_weak | mark_edge));

template <typename Index>
class filler {
public:
    // `queue` holds `capacity` entries; a fill never queues a pixel twice, so
    // as many as the pixels it may reach always suffice.
    filler(mark_map& map, Index* queue, std::size_t capacity) : map_(map), queue_(queue), capacity_(capacity) {
        const Index s = static_cast<Index>(map.stride);
        // Unsigned wrap-around makes "p - s - 1" etc. exact for every in-frame p.
        const Index offsets[8] = {static_cast<Index>(0 - s - 1),
                                  static_cast<Index>(0 - s),
                                  static_cast<Index>(1 - s),
                                  static_cast<Index>(0 - 1),
                                  1,
                                  static_cast<Index>(s - 1),
                                  s,
                                  static_cast<Index>(s + 1)};
        std::copy_n(offsets, 8, offsets_);
    }

    // Fills from each of the `n` strong pixels `seeds` of rows [a, b) within
    // those rows. The pixels of row a (unless it is the first) and of row
    // b - 1 (unless it is the last) that it expands go to `border`. `seeds`
    // may not overlap the queue.
    void band(std::size_t a, std::size_t b, const Index* seeds, std::size_t n, std::vector<Index>& border) {
        // Map indexes below `top_end` lie in the band's restricted first row,
        // those from `bottom` on in its restricted last row.
        const std::size_t top_end = a > 0 ? map_.at(a) + map_.cols : 0;
        const std::size_t bottom = b < map_.rows ? map_.at(b - 1) : map_.size;
        const auto expand = [&](Index p) {
            if (p >= top_end && p < bottom) return expand_all(p);
            border.push_back(p);
            expand_some(p, p < top_end ? 3 : 0, p >= bottom ? 5 : 8);
        };
        // Depth first: the pixel expanded next is the one reached last,
        // whose neighbours are still in the nearest cache.
        for (std::size_t k = 0; k < n; ++k) {
            tail_ = 0;
            expand(seeds[k]);
            while (tail_ > 0) expand(queue_[--tail_]);
        }
    }

    // Expands `p` fully, and everything reached from it.
    void from(Index p) {
        tail_ = 0;
        expand_all(p);
        while (tail_ > 0) expand_all(queue_[--tail_]);
    }

    // The same from each of `n` pixels; `pixels` may not overlap the queue.
    void from(const Index* pixels, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) from(pixels[k]);
    }

private:
    void expand_all(Index p) {
        if (tail_ + 8 > capacity_) return expand_some(p, 0, 8);
        std::uint8_t* marks = map_.bytes.get();
        // The eight neighbours as the bytes of one word, in the order of
        // offsets_: a byte is weak where its bit 0 is set and bit 1 clear
        // (marks are 0 to 3 here). Each byte is loaded on its own, as a
        // wider load over a byte just stored waits for the store to reach
        // the cache. Most pixels along an edge have one weak neighbour or
        // none, so only those are written.
        std::uint64_t window = 0;
        for (int k = 0; k < 8; ++k) window |= std::uint64_t{marks[static_cast<Index>(p + offsets_[k])]} << (8 * k);
        for (std::uint64_t weak = window & ~(window >> 1) & 0x0101010101010101u; weak != 0; weak &= weak - 1) {
            const Index n = static_cast<Index>(p + offsets_[std::countr_zero(weak) / 8]);
            marks[n] = mark_reached;
            queue_[tail_++] = n;
        }
    }

    void expand_some(Index p, int first, int last) {
        std::uint8_t* marks = map_.bytes.get();
        for (int k = first; k < last; ++k) {
            const Index n = static_cast<Index>(p + offsets_[k]);
            if (marks[n] == mark_weak) {
                marks[n] = mark_reached;
                queue_[tail_++] = n;
            }
        }
    }

    mark_map& map_;
    Index* queue_;
    std::size_t capacity_;
    std::size_t tail_ = 0;
    Index offsets_[8];
};

// The `n` strong pixels a row just queued, of which only those inside the
// mask stay, in their order; the row's pixels outside take mark_none.
// Returns how many stay.
inline std::size_t keep_inside(std::uint8_t* marks, const std::uint8_t* inside, std::size_t width, std::uint32_t first,
                               std::uint32_t* seeds, std::size_t n) {
    for (std::size_t j = 0; j < width; ++j) marks[j] = inside[j] ? marks[j] : mark_none;
    std::size_t kept = 0;
    for (std::size_t k = 0; k < n; ++k)
        if (inside[seeds[k] - first]) seeds[kept++] = seeds[k];
    return kept;
}

}  // namespace orvandel::ops::detail
