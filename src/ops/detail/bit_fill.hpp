#pragma once
// The hysteresis fill of a band of rows as bits, 64 pixels a word, ahead of
// the queue fill (fill.hpp) that finishes what it leaves.
//
// Within a row, the pixels a reached pixel reaches are its run of weak and
// strong pixels, which one carry fills: adding a seed bit to its run clears
// the run from the seed up. Between rows, a row's seeds are its reached
// pixels and the candidates beside the reached pixels of the row before. A
// pass down the band and one back up reach everything but what lies beyond
// a second turn of direction (a path down, up and down again); the rows where
// that can be are those the pass up changed, and their unreached neighbours
// go to the queue fill.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ops/detail/edge_kernels.hpp"
#include "ops/detail/exact_kernels.hpp"
#include "ops/detail/fill.hpp"

namespace orvandel::ops::detail {

// A row's pixels next to (8-connected with) those of `row`, and those
// themselves, in word i. Rows have a zero word before and after.
inline std::uint64_t beside(const std::uint64_t* row, std::size_t i) {
    const std::uint64_t* const at = row + i;
    return at[0] | at[0] << 1 | at[0] >> 1 | at[-1] >> 63 | at[1] << 63;
}

// `reached` becomes the runs of `candidates` that hold a reached pixel or a
// candidate beside a reached pixel of `adjacent` (the row above or below).
// Rows are `words` words, with a zero word before and after. Returns whether
// `reached` changed.
inline bool fill_bit_row(const std::uint64_t* candidates, std::uint64_t* reached, const std::uint64_t* adjacent,
                         std::size_t words) {
    std::uint64_t changed = 0;
    // Up the bits: candidates + seeds carries through each run from its
    // lowest seed to its end, and clears those bits; seeds are candidates,
    // so the sum never carries out of a run.
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < words; ++i) {
        const std::uint64_t c = candidates[i];
        const std::uint64_t seeds = reached[i] | (beside(adjacent, i) & c);
        const std::uint64_t sum = c + seeds;
        const std::uint64_t total = sum + carry;
        carry = static_cast<std::uint64_t>(sum < c) | static_cast<std::uint64_t>(total < sum);
        const std::uint64_t up = (c & ~total) | seeds;
        changed |= up ^ reached[i];
        reached[i] = up;
    }
    // Down the bits, from each run's lowest reached bit to the run's first:
    // carries only go up, so each such stretch is found and set on its own.
    // Few runs have one, as most are reached from below.
    std::uint64_t from_above = 0;  // bit 63, reached through bit 0 of the word above
    for (std::size_t i = words; i-- > 0;) {
        const std::uint64_t c = candidates[i];
        std::uint64_t v = reached[i] | (from_above & c);
        for (std::uint64_t open = c & ~v & (v >> 1); open != 0;) {
            const int top = 63 - std::countl_zero(open);
            const std::uint64_t gaps = ~c & ((std::uint64_t{1} << top) - 1);
            const int bottom = gaps != 0 ? 64 - std::countl_zero(gaps) : 0;
            v |= (std::uint64_t{2} << top) - (std::uint64_t{1} << bottom);  // bits bottom to top
            open &= (std::uint64_t{1} << bottom) - 1;
        }
        changed |= v ^ reached[i];
        reached[i] = v;
        from_above = v << 63;
    }
    return changed != 0;
}

// The bits of a band of rows and of the row above it (row 0 here).
class bit_band {
public:
    explicit bit_band(std::size_t width) : width_(width), words_((width + 63) / 64), stride_(words_ + 2) {}

    // Fills rows [first, end) of `map`, classified and with nothing reached
    // yet, from their strong pixels and, with `above`, from row first - 1's
    // pixels marked edge: two passes in bits, then the pixels they leave are
    // marked reached in `map` and appended to `rest`, for the queue fill to
    // expand. Returns the rows' weak pixels.
    std::size_t fill(mark_map& map, std::size_t first, std::size_t end, bool above, std::vector<std::uint32_t>& rest) {
        const std::size_t n = end - first;
        // Rows 0 to n and their zero words; the words are all written below.
        candidates_.resize((n + 1) * stride_, 0);
        reached_.resize((n + 1) * stride_, 0);
        changed_.assign(n + 1, 0);
        if (above) {
            exact::pack_marks_row(map.row(first - 1), width_, candidates(0), reached(0));
        } else {
            std::fill_n(candidates(0), words_, 0);
            std::fill_n(reached(0), words_, 0);
        }
        std::size_t weak = 0;
        for (std::size_t y = 1; y <= n; ++y)
            weak += exact::pack_marks_row(map.row(first + y - 1), width_, candidates(y), reached(y));
        for (std::size_t y = 1; y <= n; ++y) fill_bit_row(candidates(y), reached(y), reached(y - 1), words_);
        for (std::size_t y = n - 1; y >= 1; --y)
            changed_[y] = fill_bit_row(candidates(y), reached(y), reached(y + 1), words_);
        // After the pass up, a row misses only what it is beside in the row
        // above that the pass up changed; row 0 (not filled here) what the
        // band's first row reaches.
        const auto leave = [&](std::size_t y, std::size_t from) {
            const std::uint32_t at = static_cast<std::uint32_t>(map.at(first + y - 1));
            const std::uint64_t* c = candidates(y);
            const std::uint64_t* r = reached(y);
            const std::uint64_t* near = reached(from);
            for (std::size_t i = 0; i < words_; ++i)
                for (std::uint64_t open = beside(near, i) & c[i] & ~r[i]; open != 0; open &= open - 1) {
                    const std::uint32_t p =
                        at + static_cast<std::uint32_t>(i * 64) + static_cast<std::uint32_t>(std::countr_zero(open));
                    map.bytes[p] = mark_reached;
                    rest.push_back(p);
                }
        };
        if (above) leave(0, 1);
        for (std::size_t y = 2; y <= n; ++y)
            if (changed_[y - 1]) leave(y, y - 1);
        for (std::size_t y = 1; y <= n; ++y) exact::reach_marks_row(map.row(first + y - 1), reached(y), width_);
        return weak;
    }

private:
    std::uint64_t* candidates(std::size_t y) { return candidates_.data() + y * stride_ + 1; }
    std::uint64_t* reached(std::size_t y) { return reached_.data() + y * stride_ + 1; }

    std::size_t width_, words_, stride_;
    std::vector<std::uint64_t> candidates_, reached_;
    std::vector<char> changed_;
};

}  // namespace orvandel::ops::detail
