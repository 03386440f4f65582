#pragma once
// The hysteresis map as bits, 64 pixels a word, filled band by band in bits
// and then by a queue that finishes what the bits leave.
//
// Within a row, the pixels a reached pixel reaches are its run of weak and
// strong pixels, which one carry fills: adding a seed bit to its run clears
// the run from the seed up. Between rows, a row's seeds are its reached
// pixels and the candidates beside the reached pixels of the row before. A
// pass down the band, one back up and one down again reach everything but
// what lies beyond a third turn of direction (a path down, up, down and up
// again); the rows where that can be are those above a row the last pass
// changed, and their unreached neighbours go to the queue fill. The passes
// run on vectors of words (exact::fill_bit_row), the queue a pixel at a
// time: at 3840 x 2160 on one thread, classifying took 1.60 ms with three
// passes, 1.87 with two.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "ops/detail/exact_kernels.hpp"

namespace orvandel::ops::detail {

// A row's pixels next to (8-connected with) those of `row`, and those
// themselves, in word i. Rows have a zero word before and after.
inline std::uint64_t beside(const std::uint64_t* row, std::size_t i) {
    const std::uint64_t* const at = row + i;
    return at[0] | at[0] << 1 | at[0] >> 1 | at[-1] >> 63 | at[1] << 63;
}

// A word `c` of candidates, `r` of them reached, down the bits: each run's
// bits below its lowest reached one reached too, and so from bit 63 down
// where `from_above` (at bit 63) says bit 0 of the word above is.
inline std::uint64_t fill_down_word(std::uint64_t c, std::uint64_t r, std::uint64_t from_above) {
    std::uint64_t v = r | (from_above & c);
    for (std::uint64_t open = c & ~v & (v >> 1); open != 0;) {
        const int top = 63 - std::countl_zero(open);
        const std::uint64_t gaps = ~c & ((std::uint64_t{1} << top) - 1);
        const int bottom = gaps != 0 ? 64 - std::countl_zero(gaps) : 0;
        v |= (std::uint64_t{2} << top) - (std::uint64_t{1} << bottom);  // bits bottom to top
        open &= (std::uint64_t{1} << bottom) - 1;
    }
    return v;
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
        const std::uint64_t v = fill_down_word(candidates[i], reached[i], from_above);
        changed |= v ^ reached[i];
        reached[i] = v;
        from_above = v << 63;
    }
    return changed != 0;
}

// The hysteresis map as bits, a word per 64 pixels of a row: `candidates`
// where a pixel is weak or strong, `reached` where it is strong, or weak and
// reached. Every row has a zero word before and after its own, and a zero row
// lies above and below the image, so that a pixel's eight neighbours are
// always in the map. A pixel is also named by its bit's index, `bit(i, j)`:
// its neighbours are those one and one row (`row_bits`) away.
struct mark_bits {
    std::size_t rows, cols, words, stride, row_bits;
    std::unique_ptr<std::uint64_t[]> candidates, reached;
    // The rows above and below the image are written here, before any
    // thread writes rows; the rows' own words are all written as they are
    // classified, and their words either side here too, or with `framed`
    // false by frame_row as each row is written. (Written here, a row's two
    // words cost a cache line each, one thread for the whole map: 40 us at
    // 3840 x 2160, 5% of a call on 15 threads.)
    mark_bits(std::size_t r, std::size_t c, bool framed = true)
        : rows(r),
          cols(c),
          words((c + 63) / 64),
          stride(words + 2),
          row_bits(64 * stride),
          candidates(std::make_unique_for_overwrite<std::uint64_t[]>((r + 2) * stride)),
          reached(std::make_unique_for_overwrite<std::uint64_t[]>((r + 2) * stride)) {
        for (std::uint64_t* plane : {candidates.get(), reached.get()}) {
            std::fill_n(plane, stride, 0);
            std::fill_n(plane + (rows + 1) * stride, stride, 0);
        }
        if (framed)
            for (std::size_t i = 0; i < rows; ++i) frame_row(i);
    }
    // Writes the zero words either side of row i, before any fill reads it.
    void frame_row(std::size_t i) {
        for (std::uint64_t* plane : {candidates.get(), reached.get()}) {
            plane[(i + 1) * stride] = 0;
            plane[(i + 1) * stride + words + 1] = 0;
        }
    }
    std::uint64_t* candidate_row(std::size_t i) { return candidates.get() + (i + 1) * stride + 1; }
    std::uint64_t* reached_row(std::size_t i) { return reached.get() + (i + 1) * stride + 1; }
    std::size_t bit(std::size_t i, std::size_t j) const { return ((i + 1) * stride + 1) * 64 + j; }
    // Reaches the weak pixels of row i beside reached ones of row `from` (the
    // row above or below), and appends them to `seeds`.
    void reach_beside(std::size_t i, std::size_t from, std::vector<std::size_t>& seeds) {
        const std::uint64_t* c = candidate_row(i);
        std::uint64_t* r = reached_row(i);
        const std::uint64_t* near = reached_row(from);
        for (std::size_t t = 0; t < words; ++t) {
            const std::uint64_t open = beside(near, t) & c[t] & ~r[t];
            r[t] |= open;
            for (std::uint64_t left = open; left != 0; left &= left - 1)
                seeds.push_back(bit(i, t * 64 + static_cast<std::size_t>(std::countr_zero(left))));
        }
    }
    // How many pixels reach_beside(i, from) would reach.
    std::size_t count_beside(std::size_t i, std::size_t from) {
        const std::uint64_t* c = candidate_row(i);
        const std::uint64_t* r = reached_row(i);
        const std::uint64_t* near = reached_row(from);
        std::size_t n = 0;
        for (std::size_t t = 0; t < words; ++t)
            n += static_cast<std::size_t>(std::popcount(beside(near, t) & c[t] & ~r[t]));
        return n;
    }
};

// The fill of bands of rows in bits, three passes each, ahead of the queue
// fill (bit_filler below) that finishes what they leave.
class bit_band {
public:
    explicit bit_band(std::size_t words) : words_(words), zero_(words + 2, 0) {}

    // Fills rows [first, end) of `bits`, packed, from their reached pixels
    // and, with `above`, from row first - 1's: three passes, then the pixels
    // they leave are reached and appended to `rest`, for the queue fill to
    // expand.
    void fill(mark_bits& bits, std::size_t first, std::size_t end, bool above, std::vector<std::size_t>& rest) {
        const std::size_t n = end - first;
        // Row y of the band is row first + y - 1 of the map; row 0 the one
        // above, or a row of zeros where that is not this band's to read.
        const auto candidates = [&](std::size_t y) { return bits.candidate_row(first + y - 1); };
        const auto reached = [&](std::size_t y) {
            return y == 0 && !above ? zero_.data() + 1 : bits.reached_row(first + y - 1);
        };
        changed_.assign(n + 1, 0);
        for (std::size_t y = 1; y <= n; ++y)
            (void)exact::fill_bit_row(candidates(y), reached(y), reached(y - 1), words_);
        for (std::size_t y = n - 1; y >= 1; --y)
            (void)exact::fill_bit_row(candidates(y), reached(y), reached(y + 1), words_);
        for (std::size_t y = 2; y <= n; ++y)
            changed_[y] = exact::fill_bit_row(candidates(y), reached(y), reached(y - 1), words_);
        // After the last pass, a row misses only what it is beside in the
        // row below that the pass changed after it; row first - 1 (not
        // filled here) what the band's first row reaches.
        if (above) bits.reach_beside(first - 1, first, rest);
        for (std::size_t y = 2; y <= n; ++y)
            if (changed_[y]) bits.reach_beside(first + y - 2, first + y - 1, rest);
    }

private:
    std::size_t words_;
    std::vector<std::uint64_t> zero_;
    std::vector<char> changed_;
};

// Depth-first fill through 8-connected weak pixels of a mark_bits map, by bit
// index, as filler (fill.hpp) does on a byte map: a pixel is reached as it is
// queued, so none is queued twice, and what is reached does not depend on the
// order. A fill can be confined to a band of rows: the pixels of its first
// row (unless the image's) and its last (unless the image's) are expanded
// only towards the band. What lies past them is found again from the rows
// themselves (mark_bits::reach_beside), so no list of them is kept.
class bit_filler {
public:
    // `queue` holds as many entries as the weak pixels the fill may reach:
    // only those are queued, each once. `elsewhere`: the rows were written
    // last by other threads, so they lie in other cores' caches (see
    // expand_rows).
    bit_filler(mark_bits& bits, std::size_t* queue, bool elsewhere = false)
        : bits_(bits), base_{bits.candidates.get(),         bits.reached.get(), queue, bits.stride,
                             (bits.rows + 2) * bits.stride, elsewhere,          0} {}

    // Fills from each of the `n` reached pixels `seeds` of rows [a, b) within
    // those rows.
    void band(std::size_t a, std::size_t b, const std::size_t* seeds, std::size_t n) {
        const std::size_t top_end = a > 0 ? bits_.bit(a, 0) + bits_.cols : 0;
        const std::size_t bottom = b < bits_.rows ? bits_.bit(b - 1, 0) : std::numeric_limits<std::size_t>::max();
        walk at = base_;
        const auto expand = [&](std::size_t p) { at.expand_rows(p, p < top_end ? 0 : -1, p >= bottom ? 0 : 1); };
        for (std::size_t k = 0; k < n; ++k) {
            at.tail = 0;
            expand(seeds[k]);
            while (at.tail > 0) expand(at.queue[--at.tail]);
        }
    }

    // Expands each of the `n` reached pixels `from` fully, and everything
    // reached from them.
    void from(const std::size_t* pixels, std::size_t n) {
        walk at = base_;
        for (std::size_t k = 0; k < n; ++k) {
            at.tail = 0;
            at.expand_rows(pixels[k], -1, 1);
            while (at.tail > 0) at.expand_rows(at.queue[--at.tail], -1, 1);
        }
    }

private:
    // One fill's state, in a local of its own: as members, the queue's tail
    // and the map's stride went to memory and back for every entry queued,
    // since an entry written might have been either (3840 x 2160 on one
    // thread took 6.0 ms in place of 6.4).
    struct walk {
        const std::uint64_t* candidates;
        std::uint64_t* reached;
        std::size_t* queue;
        std::size_t stride, map_words;  // map_words: of each plane, frame included
        bool elsewhere;
        std::size_t tail;

        // Reaches and queues the weak pixels among bits `m` of word w not
        // reached yet.
        void reach_word(std::size_t w, std::uint64_t m) {
            std::uint64_t& r = reached[w];
            const std::uint64_t open = candidates[w] & ~r & m;
            r |= open;
            for (std::uint64_t left = open; left != 0; left &= left - 1)
                queue[tail++] = 64 * w + static_cast<std::size_t>(std::countr_zero(left));
        }

        // Reaches p's neighbours in the rows `from` to `to` (-1, 0 or 1) rows
        // from p's own: a word's three bits a row, a pixel costing three
        // words' tests, not eight pixels'. At a word's first or last bit the
        // column beyond is the word beside's, which the frame of zero words
        // keeps inside the map. p itself is reached already, so its own bit
        // queues nothing.
        void expand_rows(std::size_t p, int from, int to) {
            const std::size_t w = p / 64;
            const unsigned j = static_cast<unsigned>(p % 64);
            const std::uint64_t three = j == 0 ? 3 : j == 63 ? std::uint64_t{3} << 62 : std::uint64_t{7} << (j - 1);
            for (int d = from; d <= to; ++d) {
                // Unsigned wrap-around makes "w - stride" exact.
                const std::size_t row = w + static_cast<std::size_t>(d) * stride;
                reach_word(row, three);
                if (j == 0) reach_word(row - 1, std::uint64_t{1} << 63);
                if (j == 63) reach_word(row + 1, 1);
            }
            if (!elsewhere) return;
            // A fill along a path reads a row further each pixel, and a row
            // from another core's cache costs a pixel's work many times over:
            // the rows two and three away, which the next pixels read, are
            // fetched now. At 3840 x 2160 on 15 threads the fill on from the
            // boundaries took 21 us in place of 35. Only rows of the map: a
            // pointer past it is undefined, fetched or not.
            for (const std::size_t far : {2 * stride, 3 * stride}) {
                if (w + far < map_words) {
                    __builtin_prefetch(candidates + w + far);
                    __builtin_prefetch(reached + w + far);
                }
                if (w >= far) {
                    __builtin_prefetch(candidates + w - far);
                    __builtin_prefetch(reached + w - far);
                }
            }
        }
    };

    mark_bits& bits_;
    walk base_;  // copied into each fill's local
};

}  // namespace orvandel::ops::detail
