// The exact edge chain (its rules are in ops/ops.hpp) fused in strips of
// rows: every stage streams through a few rows of its own, so no
// intermediate is ever held for the whole image.
//
// Suppression needs no threshold, and the thresholds need at most the
// largest M2 (relative) or its order statistics (quantile), so the chain is
// a few sweeps that each recompute the integer stages from the image, cheap
// next to holding them:
//   - relative: one sweep for the largest M2, then the classifying sweep;
//   - absolute: the classifying sweep alone;
//   - quantile: a radix select of 16 bits a sweep (three for 8-bit input),
//     then the classifying sweep.
// The classifying sweep suppresses and classifies each row into the
// hysteresis map as soon as its three rows of M2 exist, and fills within
// bands of rows, in bits first (bit_fill.hpp); the fill then finishes from
// the strips' first and last rows.
//
// Each stage keeps a ring of the rows the next stage reads (five for a blur
// pass, three for the gradients and suppression) and computes rows on demand
// in increasing order, so a strip computes each of its rows once and only
// its first rows repeat the strip above's last.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ops/detail/bit_fill.hpp"
#include "ops/detail/canny.hpp"
#include "ops/detail/edge_kernels.hpp"
#include "ops/detail/exact.hpp"
#include "ops/detail/exact_kernels.hpp"
#include "ops/detail/fill.hpp"
#include "ops/detail/strips.hpp"
#include "ops/detail/thread_pool.hpp"
#include "ops/ops.hpp"

namespace orvandel::ops {

namespace {

namespace ex = detail::exact;
using detail::mark_bits;
using detail::mark_edge;
using detail::mark_none;
using detail::mark_weak;
using detail::strips;

std::uint64_t largest_value(int bits) { return bits == 8 ? 255 : 65535; }

// The bounds of each depth and pass count up to 9, derived once: deriving
// them convolves the kernels, which costs more than a small image's chain.
const ex::bounds& bounds_for(int bits, int passes) {
    static const auto table = [] {
        std::array<std::array<ex::bounds, 10>, 2> t{};
        for (std::size_t d = 0; d < 2; ++d)
            for (std::size_t k = 0; k < t[d].size(); ++k)
                t[d][k] = ex::chain_bounds(largest_value(d == 0 ? 8 : 16), static_cast<int>(k));
        return t;
    }();
    return table.at(bits == 8 ? 0 : 1).at(static_cast<std::size_t>(passes));
}

// The element of an extent of n that position i (possibly outside it) takes
// its value from, as numpy.pad's "reflect" (period 2(n - 1)) and "edge" do.
std::ptrdiff_t source_index(std::ptrdiff_t i, std::ptrdiff_t n, border_mode mode) {
    if (mode == border_mode::nearest || n == 1) return std::clamp<std::ptrdiff_t>(i, 0, n - 1);
    const std::ptrdiff_t period = 2 * (n - 1);
    i %= period;
    if (i < 0) i += period;
    return i < n ? i : period - i;
}

// The element types of one call: the image's, each blur pass's output.
enum class element { u8, u16, u32 };

std::size_t element_size(element e) { return e == element::u8 ? 1 : e == element::u16 ? 2 : 4; }

// Rows of one stage, the last `slots` of those computed kept in a ring.
struct ring {
    std::unique_ptr<std::byte[]> bytes;
    std::size_t row_bytes = 0;
    std::ptrdiff_t slots = 0;
    std::ptrdiff_t next = 0;  // the first row not yet computed
    void reset(std::size_t row_size, std::ptrdiff_t count, std::ptrdiff_t first) {
        row_bytes = row_size;
        slots = count;
        next = first;
        // A little room past the end: narrow vectors of the last row read
        // only within it, but keep every ring an exact multiple apart.
        bytes = std::make_unique_for_overwrite<std::byte[]>(row_size * static_cast<std::size_t>(count) + 64);
    }
    std::byte* at(std::ptrdiff_t y) { return bytes.get() + static_cast<std::size_t>(y % slots) * row_bytes; }
};

// What a call computes with, fixed before any strip starts.
struct plan {
    const integer_image* image;
    exact_border border;
    int passes;
    int reach;                    // rows and columns the padding adds on each side
    std::ptrdiff_t rows, cols;    // of the result
    std::ptrdiff_t width0;        // of the padded image
    std::array<element, 4> type;  // of the image (0) and each pass's output
    std::uint64_t m2_most;        // the largest M2 the input's depth allows
    bool thin;
    bool narrow;  // numerators of 16 bits: narrow keys (exact_kernels.hpp)
};

// One strip's view of the chain: M2 row i (and its line codes) on demand,
// or with `narrow` (16-bit numerators only) its narrow keys instead.
class strip_rows {
public:
    strip_rows(const plan& p, std::ptrdiff_t first, bool narrow = false) : p_(p), narrow_(narrow) {
        const std::ptrdiff_t w0 = p.width0;
        for (int k = 1; k <= p.passes; ++k)
            levels_[k].reset(static_cast<std::size_t>(w0 - 4 * k) * element_size(p.type[k]), 5, first);
        m2_.reset(static_cast<std::size_t>(p.cols) * (narrow ? sizeof(std::uint32_t) : sizeof(std::uint64_t)), 3,
                  first);
        if (p.thin) lines_ = std::make_unique_for_overwrite<std::uint8_t[]>(3 * static_cast<std::size_t>(p.cols));
        if (p.border.mode != border_mode::valid) {
            for (std::ptrdiff_t j = 0; j < p.reach; ++j)
                left_.push_back(source_index(j - p.reach, p.image->cols, p.border.mode));
            for (std::ptrdiff_t j = 0; j < p.reach; ++j)
                right_.push_back(source_index(p.image->cols + j, p.image->cols, p.border.mode));
            const std::size_t size = element_size(p.type[0]);
            if (p.border.mode == border_mode::constant) {
                cval_row_.resize(static_cast<std::size_t>(p.image->cols) * size);
                if (size == 1)
                    std::memset(cval_row_.data(), static_cast<int>(p.border.cval), cval_row_.size());
                else
                    std::fill_n(reinterpret_cast<std::uint16_t*>(cval_row_.data()), p.image->cols,
                                static_cast<std::uint16_t>(p.border.cval));
            }
        }
    }

    const std::uint64_t* m2(std::ptrdiff_t i) { return reinterpret_cast<const std::uint64_t*>(row_of(i)); }
    const std::uint32_t* keys(std::ptrdiff_t i) { return reinterpret_cast<const std::uint32_t*>(row_of(i)); }
    const std::uint8_t* lines(std::ptrdiff_t i) const {
        return lines_.get() + static_cast<std::size_t>(i % 3) * static_cast<std::size_t>(p_.cols);
    }
    // Narrow only: M2 of rows i - 1, i and i + 1 at columns [first, first +
    // count) into out[0] to out[2], from their numerators, which the ring
    // still holds once keys(i + 1) is computed.
    void m2_columns(std::ptrdiff_t i, std::size_t first, std::size_t count, std::uint64_t* const out[3]) {
        for (int t = 0; t < 3; ++t) {
            const std::uint16_t* in[3];
            for (int k = 0; k < 3; ++k)
                in[k] = reinterpret_cast<const std::uint16_t*>(level(p_.passes, i - 1 + t + k)) + first;
            ex::gradient_row(in, out[t], nullptr, count);
        }
    }
    // Narrow only: the rows computed from now on need line codes only where
    // the key is `key` or more.
    void lines_needed_from(std::uint32_t key) { needed_ = key; }
    // The largest M2 of the rows computed so far.
    std::uint64_t largest() const { return largest_; }
    // Starts again at row `first`, as if newly made there, but keeps
    // largest() and the memory.
    void restart(std::ptrdiff_t first) {
        for (ring& r : levels_) r.next = first;
        m2_.next = first;
    }
    // The first row m2() has not computed yet: rows before it are gone, and
    // rows far past it cost every row in between.
    std::ptrdiff_t next_m2() const { return m2_.next; }

private:
    const std::byte* row_of(std::ptrdiff_t i) {
        while (m2_.next <= i) compute_m2(m2_.next++);
        return m2_.at(i);
    }

    const std::byte* level(int k, std::ptrdiff_t y) {
        ring& r = levels_[k];
        while (r.next <= y) compute(k, r.next++);
        return r.at(y);
    }

    void compute(int k, std::ptrdiff_t y) {
        std::byte* out = levels_[k].at(y);
        const auto width = static_cast<std::size_t>(p_.width0 - 4 * k);
        if (k == 1) {
            if (p_.type[0] == element::u8) return blur_image<std::uint8_t, std::uint16_t>(y, out);
            return blur_image<std::uint16_t, std::uint32_t>(y, out);
        }
        const std::byte* in[5];
        for (int t = 0; t < 5; ++t) in[t] = level(k - 1, y + t);
        switch (p_.type[k - 1]) {
            case element::u8: return blur_as<std::uint8_t, std::uint16_t>(in, out, width);
            case element::u16: return blur_as<std::uint16_t, std::uint32_t>(in, out, width);
            case element::u32: return blur_as<std::uint32_t, std::uint32_t>(in, out, width);
        }
    }

    template <typename In, typename Out>
    static void blur_as(const std::byte* const in[5], std::byte* out, std::size_t width) {
        const In* rows[5];
        for (int t = 0; t < 5; ++t) rows[t] = reinterpret_cast<const In*>(in[t]);
        ex::blur_row(rows, reinterpret_cast<Out*>(out), width);
    }

    // The image's row that row y of the padded image maps to (the row of
    // cval outside the image in mode constant).
    template <typename T>
    const T* image_row(std::ptrdiff_t y) const {
        const integer_image& im = *p_.image;
        const T* base = static_cast<const T*>(im.data);
        if (p_.border.mode == border_mode::valid) return base + y * im.stride;
        const std::ptrdiff_t i = y - p_.reach;
        if (p_.border.mode == border_mode::constant && (i < 0 || i >= im.rows))
            return reinterpret_cast<const T*>(cval_row_.data());
        return base + source_index(i, im.rows, p_.border.mode) * im.stride;
    }

    // The first blur pass of padded row y, read from the image's rows
    // themselves, which the kernel pads as it goes.
    template <typename T, typename Out>
    void blur_image(std::ptrdiff_t y, std::byte* bytes) {
        Out* out = reinterpret_cast<Out*>(bytes);
        const T* src[5];
        for (int t = 0; t < 5; ++t) src[t] = image_row<T>(y + t);
        if (p_.border.mode == border_mode::valid)
            return ex::blur_row(src, out, static_cast<std::size_t>(p_.width0 - 4));
        const ex::column_pad pad{static_cast<std::size_t>(p_.reach), left_.data(), right_.data(),
                                 p_.border.mode == border_mode::constant, static_cast<std::uint32_t>(p_.border.cval)};
        ex::blur_row_padded(src, out, static_cast<std::size_t>(p_.image->cols), pad);
    }

    void compute_m2(std::ptrdiff_t i) {
        const int n = p_.passes;
        const std::byte* in[3];
        for (int t = 0; t < 3; ++t) in[t] = level(n, i + t);
        std::byte* out = m2_.at(i);
        std::uint8_t* codes =
            p_.thin ? lines_.get() + static_cast<std::size_t>(i % 3) * static_cast<std::size_t>(p_.cols) : nullptr;
        const auto width = static_cast<std::size_t>(p_.cols);
        std::uint64_t best;
        if (p_.type[n] == element::u16) {
            const std::uint16_t* rows[3];
            for (int t = 0; t < 3; ++t) rows[t] = reinterpret_cast<const std::uint16_t*>(in[t]);
            best = narrow_ ? ex::gradient_keys_row(rows, reinterpret_cast<std::uint32_t*>(out), codes, width, needed_)
                           : ex::gradient_row(rows, reinterpret_cast<std::uint64_t*>(out), codes, width);
        } else {
            const std::uint32_t* rows[3];
            for (int t = 0; t < 3; ++t) rows[t] = reinterpret_cast<const std::uint32_t*>(in[t]);
            best = ex::gradient_row(rows, reinterpret_cast<std::uint64_t*>(out), codes, width);
        }
        largest_ = std::max(largest_, best);
    }

    const plan& p_;
    bool narrow_;
    std::array<ring, 4> levels_;  // each pass's rows; the first pass reads the image itself
    ring m2_;
    std::unique_ptr<std::uint8_t[]> lines_;
    std::vector<std::ptrdiff_t> left_, right_;
    std::vector<std::byte> cval_row_;  // mode constant: a row of cval
    std::uint64_t largest_ = 0;
    std::uint32_t needed_ = 0;
};

plan make_plan(const integer_image& image, const canny_options& options, const exact_border& border) {
    const auto [rows, cols] = canny_exact_extents(image, options, border);
    plan p{};
    p.image = &image;
    p.border = border;
    p.passes = options.blur;
    p.reach = 2 * options.blur + 1;
    p.rows = rows;
    p.cols = cols;
    p.width0 = border.mode == border_mode::valid ? image.cols : image.cols + 2 * p.reach;
    p.thin = options.thin;
    p.type[0] = image.bits == 8 ? element::u8 : element::u16;
    for (int k = 1; k <= p.passes; ++k) p.type[k] = k == 1 && image.bits == 8 ? element::u16 : element::u32;
    p.narrow = p.type[static_cast<std::size_t>(p.passes)] == element::u16;
    const detail::exact::bounds& limits = bounds_for(image.bits, p.passes);
    p.m2_most = limits.fits ? limits.m2 : std::numeric_limits<std::uint64_t>::max();
    return p;
}

// M2 of result pixel (i, j) alone, in plain integer arithmetic: the padded
// image's window that reaches it, blurred pass by pass, then the gradients.
// For the few pixels a whole row would cost too much for.
std::uint64_t m2_at(const plan& p, std::ptrdiff_t i, std::ptrdiff_t j) {
    const integer_image& im = *p.image;
    const std::ptrdiff_t size = 4 * p.passes + 3;
    std::vector<std::uint64_t> window(static_cast<std::size_t>(size * size));
    const bool padded = p.border.mode != border_mode::valid;
    for (std::ptrdiff_t y = 0; y < size; ++y) {
        for (std::ptrdiff_t x = 0; x < size; ++x) {
            std::ptrdiff_t r = i + y, c = j + x;  // in the padded image
            std::uint64_t v;
            if (padded) {
                r -= p.reach;
                c -= p.reach;
                const bool outside = r < 0 || r >= im.rows || c < 0 || c >= im.cols;
                if (outside && p.border.mode == border_mode::constant) {
                    window[static_cast<std::size_t>(y * size + x)] = p.border.cval;
                    continue;
                }
                r = source_index(r, im.rows, p.border.mode);
                c = source_index(c, im.cols, p.border.mode);
            }
            if (im.bits == 8)
                v = static_cast<const std::uint8_t*>(im.data)[r * im.stride + c];
            else
                v = static_cast<const std::uint16_t*>(im.data)[r * im.stride + c];
            window[static_cast<std::size_t>(y * size + x)] = v;
        }
    }
    static constexpr std::uint64_t gauss[5][5] = {
        {2, 4, 5, 4, 2}, {4, 9, 12, 9, 4}, {5, 12, 15, 12, 5}, {4, 9, 12, 9, 4}, {2, 4, 5, 4, 2}};
    std::ptrdiff_t n = size;
    std::vector<std::uint64_t> blurred(window.size());
    for (int pass = 0; pass < p.passes; ++pass) {
        const std::ptrdiff_t m = n - 4;
        for (std::ptrdiff_t y = 0; y < m; ++y)
            for (std::ptrdiff_t x = 0; x < m; ++x) {
                std::uint64_t sum = 0;
                for (int k = 0; k < 5; ++k)
                    for (int l = 0; l < 5; ++l)
                        sum += gauss[k][l] * window[static_cast<std::size_t>((y + k) * n + x + l)];
                blurred[static_cast<std::size_t>(y * m + x)] = sum;
            }
        window.swap(blurred);
        n = m;
    }
    const auto at = [&](int y, int x) {
        return static_cast<std::int64_t>(window[static_cast<std::size_t>(y * 3 + x)]);
    };
    const std::int64_t gx = (at(0, 2) - at(0, 0)) + 2 * (at(1, 2) - at(1, 0)) + (at(2, 2) - at(2, 0));
    const std::int64_t gy = (at(2, 0) + 2 * at(2, 1) + at(2, 2)) - (at(0, 0) + 2 * at(0, 1) + at(0, 2));
    const auto ax = static_cast<std::uint64_t>(gx < 0 ? -gx : gx), ay = static_cast<std::uint64_t>(gy < 0 ? -gy : gy);
    return ax * ax + ay * ay;
}

// The order statistics of M2 at ranks `rank[0]` and `rank[1]` (0-based, of
// the values inside the mask sorted ascending), 16 bits a sweep from the top
// of M2's range down.
std::array<std::uint64_t, 2> select_m2(const plan& p, const std::uint8_t* mask, std::array<std::uint64_t, 2> rank,
                                       int value_bits, int threads) {
    constexpr std::size_t buckets = std::size_t{1} << 16;
    // Below a histogram's size, sorting the values themselves costs less
    // than the sweeps and their histograms.
    if (static_cast<std::size_t>(p.rows) * static_cast<std::size_t>(p.cols) <= buckets) {
        std::vector<std::uint64_t> values;
        strip_rows rows(p, 0);
        for (std::ptrdiff_t i = 0; i < p.rows; ++i) {
            const std::uint64_t* m2 = rows.m2(i);
            for (std::ptrdiff_t j = 0; j < p.cols; ++j)
                if (!mask || mask[i * p.cols + j]) values.push_back(m2[j]);
        }
        std::array<std::uint64_t, 2> at{};
        for (int l = 0; l < 2; ++l) {
            const auto nth = values.begin() + static_cast<std::ptrdiff_t>(rank[l]);
            std::nth_element(values.begin(), nth, values.end());
            at[l] = *nth;
        }
        return at;
    }
    std::array<std::uint64_t, 2> prefix{0, 0};
    const std::size_t parts = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(threads, 1, p.rows));
    for (int shift = (value_bits - 1) / 16 * 16; shift >= 0; shift -= 16) {
        std::vector<std::vector<std::uint32_t>> counts(parts, std::vector<std::uint32_t>(2 * buckets, 0));
        detail::parallel_for(threads, parts, [&](std::size_t k) {
            const auto a = static_cast<std::ptrdiff_t>(k) * p.rows / static_cast<std::ptrdiff_t>(parts);
            const auto b = static_cast<std::ptrdiff_t>(k + 1) * p.rows / static_cast<std::ptrdiff_t>(parts);
            if (a == b) return;
            strip_rows rows(p, a);
            for (std::ptrdiff_t i = a; i < b; ++i) {
                const std::uint8_t* inside = mask ? mask + i * p.cols : nullptr;
                for (int l = 0; l < 2; ++l)
                    ex::histogram_row(rows.m2(i), inside, static_cast<std::size_t>(p.cols), shift, prefix[l],
                                      counts[k].data() + static_cast<std::size_t>(l) * buckets);
            }
        });
        for (int l = 0; l < 2; ++l) {
            std::uint64_t below = 0;
            std::size_t digit = 0;
            for (;; ++digit) {
                std::uint64_t here = 0;
                for (const auto& c : counts) here += c[static_cast<std::size_t>(l) * buckets + digit];
                if (below + here > rank[l]) break;
                below += here;
            }
            rank[l] -= below;
            prefix[l] = (prefix[l] << 16) | digit;
        }
    }
    return prefix;
}

// Rows classified together and then filled within themselves.
constexpr std::size_t band_rows = 64;

// The classifying sweep into `bits`, each row's bits from marks_of(first, i,
// candidates, reached) (`first`: the strip's first row), which returns the
// row's weak pixels, then the mask's; then the fill of each band, in bits
// (bit_fill.hpp) and by the queue for what that leaves. Each band's queue
// fill runs over the strip's rows classified so far, so it may reach back
// into the bands above; the next band's bits start from this band's last
// row. A strip's fill stays within its rows. Returns how many weak pixels
// each strip holds, which bounds what a fill within it can reach.
template <class Marks>
std::vector<std::size_t> classify(const plan& p, const std::uint8_t* mask, mark_bits& bits, int threads,
                                  Marks&& marks_of) {
    const std::size_t w = static_cast<std::size_t>(p.cols);
    const strips s(p.rows, threads);
    std::vector<std::size_t> weak(s.count, 0);
    detail::parallel_for(threads, s.count, [&](std::size_t k) {
        const std::size_t a = static_cast<std::size_t>(s.begin(k, p.rows));
        const std::size_t b = static_cast<std::size_t>(s.end(k, p.rows));
        detail::bit_band band_fill(bits.words);
        std::vector<std::uint64_t> inside(2 * bits.words);
        std::vector<std::size_t> rest;
        std::unique_ptr<std::size_t[]> queue;
        std::size_t capacity = 0;
        // Counted here and stored once: the strips' counts share cache lines.
        std::size_t strip_weak = 0;
        for (std::size_t band = a; band < b; band += band_rows) {
            const std::size_t end = std::min(b, band + band_rows);
            for (std::size_t i = band; i < end; ++i) {
                bits.frame_row(i);
                std::uint64_t* const c = bits.candidate_row(i);
                std::uint64_t* const r = bits.reached_row(i);
                std::size_t row_weak = marks_of(a, static_cast<std::ptrdiff_t>(i), c, r);
                if (mask) {
                    // The mask's nonzero bytes pack as candidates.
                    (void)ex::pack_marks_row(mask + i * w, w, inside.data(), inside.data() + bits.words);
                    row_weak = 0;
                    for (std::size_t t = 0; t < bits.words; ++t) {
                        c[t] &= inside[t];
                        r[t] &= inside[t];
                        row_weak += static_cast<std::size_t>(std::popcount(c[t] & ~r[t]));
                    }
                }
                strip_weak += row_weak;
            }
            rest.clear();
            band_fill.fill(bits, band, end, band > a, rest);
            if (rest.empty()) continue;
            // The fill queues only weak pixels, each once: the strip's count
            // of them bounds it. It leaves what lies past the strip's first
            // and last rows to the fill across strips, and past the band's
            // last row to the next band's bits, which start from that row.
            if (capacity < strip_weak) {
                capacity = std::max(strip_weak, 2 * capacity);
                queue = std::make_unique_for_overwrite<std::size_t[]>(capacity);
            }
            detail::bit_filler(bits, queue.get()).band(a, end, rest.data(), rest.size());
        }
        weak[k] = strip_weak;
    });
    return weak;
}

// The fill across strips. Each strip's fill stayed within its rows: what is
// left is the weak pixels of a strip's first or last row beside reached
// pixels of the next strip over, and the fill on from them, which may reach
// more of the strip's first and last rows. First the strips take turns by
// parity: while the even ones fill from their odd neighbours' rows beside
// them, only they write, each within its own rows, and the odd ones' rows
// are only read; then the other way round, and so on, up to a few turns.
// There is no barrier between turns: a strip's turn waits only for its two
// neighbours' turns before it, so one strip with much to fill holds up its
// neighbours, not every strip. (At 3840 x 2160 on 15 threads, the first two
// turns' longest strips took 28 and 36 us, their average 9 and 11; with a
// barrier after each turn, five turns took 120 us and left 20 us of fill for
// the end, without one eight take 112 and leave 3.) A strip whose neighbours
// reached nothing in their last turn has nothing new beside it and skips its
// turn. What is left goes to one thread, which fills on without keeping to
// strips: it reads rows all over the image, at memory's pace. What is
// reached does not depend on the order.
void fill_across_strips(const plan& p, mark_bits& bits, const std::vector<std::size_t>& weak, int threads) {
    const strips s(p.rows, threads);
    const std::size_t count = s.count;
    if (count < 2) return;
    const auto first = [&](std::size_t k) { return static_cast<std::size_t>(s.begin(k, p.rows)); };
    const auto end = [&](std::size_t k) { return static_cast<std::size_t>(s.end(k, p.rows)); };
    // A turn costs about as much as one thread filling from a few hundred
    // pixels.
    constexpr std::size_t most_turns = 8;  // as many of each parity
    static_assert(most_turns % 2 == 0);
    constexpr std::size_t few = 256;
    // A turn that starts from more than a few dozen pixels fills its strip
    // in bits (bit_band), whose passes over the strip then cost less than
    // the queue's pixel by pixel: at 3840 x 2160 on 15 threads the turns
    // took 83 us in place of 115.
    constexpr std::size_t in_bits_from = 32;
    // Where the strips' rows beside each other leave little to reach, as
    // in most small images, no turn pays.
    std::size_t ahead = 0;
    for (std::size_t k = 1; k < count && ahead <= few; ++k)
        ahead += bits.count_beside(first(k), first(k) - 1) + bits.count_beside(first(k) - 1, first(k));
    // The boundaries where something may be left: all of them, or after the
    // turns those beside a strip whose last turn reached something. Where
    // both strips' last turns reached nothing, each saw the other's rows as
    // they stay.
    std::vector<std::size_t> open;
    for (std::size_t k = 1; k < count; ++k) open.push_back(k);
    if (ahead > few) {
        // Strip k takes turns k % 2, k % 2 + 2, ...: task t is turn
        // turn_of(t) of strip strip_of(t), in the order of turns, so a
        // task's neighbours' turns before it are taken before it is.
        const std::size_t evens = (count + 1) / 2, odds = count / 2, pair = evens + odds;
        const auto turn_of = [&](std::size_t t) { return 2 * (t / pair) + (t % pair < evens ? 0 : 1); };
        const auto strip_of = [&](std::size_t t) {
            const std::size_t i = t % pair;
            return i < evens ? 2 * i : 2 * (i - evens) + 1;
        };
        // The turns each strip has finished, and how many pixels its last
        // one reached.
        const std::unique_ptr<std::atomic<std::size_t>[]> finished(new std::atomic<std::size_t>[count]);
        std::vector<std::size_t> reached(count, 0);
        for (std::size_t k = 0; k < count; ++k) finished[k].store(k % 2, std::memory_order_relaxed);
        std::atomic<bool> failed{false};
        std::exception_ptr error;
        detail::parallel_for(threads, pair * (most_turns / 2), [&](std::size_t t) {
            const std::size_t k = strip_of(t), turn = turn_of(t);
            bool changed = turn < 2;
            for (const std::size_t n : {k - 1, k + 1}) {
                if (n >= count) continue;  // k - 1 wraps at k = 0
                // Its turn before this one. Neighbours are taken first, by
                // threads that run them to the end.
                for (unsigned step = 1; finished[n].load(std::memory_order_acquire) < turn; ++step)
                    detail::spin_pause(step);
                changed = changed || reached[n] > 0;
            }
            std::size_t found = 0;
            if (changed && !failed.load(std::memory_order_relaxed)) {
                try {
                    const std::size_t a = first(k), b = end(k);
                    std::vector<std::size_t> seeds;
                    // Where there are several strips, each has at least
                    // min_strip_rows rows: its first and last rows differ.
                    if (k > 0) bits.reach_beside(a, a - 1, seeds);
                    if (k + 1 < count) bits.reach_beside(b - 1, b, seeds);
                    found = seeds.size();
                    if (found > 0) {
                        auto queue = std::make_unique_for_overwrite<std::size_t[]>(weak[k]);
                        if (found > in_bits_from) {
                            std::vector<std::size_t> rest;
                            detail::bit_band(bits.words).fill(bits, a, b, false, rest);
                            detail::bit_filler(bits, queue.get(), true).band(a, b, rest.data(), rest.size());
                        } else {
                            detail::bit_filler(bits, queue.get(), true).band(a, b, seeds.data(), seeds.size());
                        }
                    }
                } catch (...) {
                    // Its neighbours still wait for this turn to finish.
                    if (!failed.exchange(true)) error = std::current_exception();
                }
            }
            reached[k] = found;
            finished[k].store(turn + 1, std::memory_order_release);
        });
        if (error) std::rethrow_exception(error);
        std::erase_if(open, [&](std::size_t k) { return reached[k - 1] == 0 && reached[k] == 0; });
    }
    // The pixels left beside each boundary between strips. After turns the
    // strips' rows lie in the caches of the threads that filled them, and
    // one thread reading them all waits on each. Each boundary writes only
    // its own two rows.
    std::vector<std::vector<std::size_t>> at(count);
    const auto reach_at = [&](std::size_t k) {
        bits.reach_beside(first(k), first(k) - 1, at[k]);
        bits.reach_beside(first(k) - 1, first(k), at[k]);
    };
    if (ahead > few)
        detail::parallel_for(threads, open.size(), [&](std::size_t t) { reach_at(open[t]); });
    else
        for (const std::size_t k : open) reach_at(k);
    if (std::all_of(at.begin(), at.end(), [](const auto& v) { return v.empty(); })) return;
    std::size_t left = 0;
    for (const std::size_t n : weak) left += n;
    auto queue = std::make_unique_for_overwrite<std::size_t[]>(left);
    detail::bit_filler fill(bits, queue.get(), true);
    for (const auto& seeds : at) fill.from(seeds.data(), seeds.size());
}

// Whether row i of the result has the interior pixels suppression decides.
bool interior_row(const plan& p, std::ptrdiff_t i) { return p.rows > 2 && p.cols > 2 && i > 0 && i + 1 < p.rows; }

std::uint8_t zero_mark(std::uint64_t low, std::uint64_t high) {
    return 0 >= high ? mark_edge : 0 >= low ? mark_weak : mark_none;
}

// Marks with the thresholds known before the sweep: from the strip's rows of
// M2 as they come.
std::vector<std::size_t> classify_known(const plan& p, const std::uint8_t* mask, std::uint64_t low, std::uint64_t high,
                                        mark_bits& bits, int threads) {
    const std::size_t w = static_cast<std::size_t>(p.cols);
    const strips s(p.rows, threads);
    std::vector<std::optional<strip_rows>> rows(s.count);
    std::vector<std::vector<std::uint8_t>> marks(s.count);
    return classify(p, mask, bits, threads,
                    [&](std::size_t first, std::ptrdiff_t i, std::uint64_t* candidates, std::uint64_t* reached) {
                        const std::size_t k = first / static_cast<std::size_t>(s.rows);
                        std::vector<std::uint8_t>& row = marks[k];
                        row.resize(w);
                        if (!interior_row(p, i)) {
                            std::fill(row.begin(), row.end(), zero_mark(low, high));
                        } else {
                            if (!rows[k])
                                rows[k].emplace(p, static_cast<std::ptrdiff_t>(first) > 0
                                                       ? static_cast<std::ptrdiff_t>(first) - 1
                                                       : 0);
                            strip_rows& r = *rows[k];
                            ex::classify_row(r.m2(i - 1), r.m2(i), r.m2(i + 1), p.thin ? r.lines(i) : nullptr,
                                             row.data(), w, low, high, p.m2_most);
                        }
                        return ex::pack_marks_row(row.data(), w, candidates, reached);
                    });
}

// Relative thresholds wait for the largest M2, which only a whole sweep
// finds. That sweep suppresses as it goes and keeps each pixel's value as its
// 16-bit order_key, from which the marks follow once the thresholds are
// known, except for the few pixels whose key equals a threshold's: those are
// decided on their M2, recomputed for their rows alone. With 16-bit
// numerators the sweep suppresses on narrow keys, and decides on M2 the few
// pixels where two keys leave a comparison open (along the image's border in
// mode constant, nearly every row has some).
struct keyed {
    std::unique_ptr<std::uint16_t[]> keys;
    std::uint64_t largest = 0;
};

// The largest M2 of one row in every `every`, a bound from below on the
// largest of all that the sweep can start from: its first rows would give
// little, each strip's own first rows no more. At this spacing the rows of
// a picture's edges come near the largest (on scikit-image's camera picture
// at 3840 x 2160, 58% of it), for a 64th of the gradients.
std::uint64_t sampled_largest(const plan& p, int threads) {
    constexpr std::ptrdiff_t every = 64;
    const std::ptrdiff_t count = (p.rows + every - 1) / every;
    plan q = p;
    q.thin = false;  // their line codes would go unused
    const std::size_t tasks = static_cast<std::size_t>(std::min<std::ptrdiff_t>(count, std::max(threads, 1)));
    std::vector<std::uint64_t> best(tasks, 0);
    detail::parallel_for(threads, tasks, [&](std::size_t k) {
        std::optional<strip_rows> rows;
        for (auto t = static_cast<std::ptrdiff_t>(k); t < count; t += static_cast<std::ptrdiff_t>(tasks)) {
            const std::ptrdiff_t i = std::min(t * every + every / 2, p.rows - 1);
            if (rows)
                rows->restart(i);
            else
                rows.emplace(q, i, q.narrow);
            (void)rows->keys(i);
        }
        best[k] = rows ? rows->largest() : 0;
    });
    return best.empty() ? 0 : *std::max_element(best.begin(), best.end());
}

keyed suppress_to_keys(const plan& p, double low, int threads) {
    const std::size_t w = static_cast<std::size_t>(p.cols);
    keyed out{std::make_unique_for_overwrite<std::uint16_t[]>(static_cast<std::size_t>(p.rows) * w), 0};
    // The sample is a parallel region of its own, which costs more than it
    // saves where the threads have few pixels each (512 x 512 on 8 threads:
    // 12% slower with it).
    constexpr std::int64_t sample_pixels_per_thread = std::int64_t{1} << 17;
    const bool sample = p.narrow && std::int64_t{p.rows} * p.cols >= sample_pixels_per_thread * threads;
    const std::uint64_t floor = sample ? sampled_largest(p, threads) : 0;
    const strips s(p.rows, threads);
    std::vector<std::uint64_t> best(s.count, 0);
    detail::parallel_for(threads, s.count, [&](std::size_t k) {
        const std::ptrdiff_t a = s.begin(k, p.rows), b = s.end(k, p.rows);
        strip_rows rows(p, a > 0 ? a - 1 : 0, p.narrow);
        std::vector<std::uint16_t> decided;
        std::vector<std::uint64_t> values;
        // The pixels of row i that narrow keys left open, decided on M2 of a
        // few columns around them, those less than `gap` apart together.
        const auto settle = [&](std::ptrdiff_t i, std::uint16_t* keys) {
            constexpr std::size_t gap = 32;
            for (std::size_t j = 1; j + 1 < w; ++j) {
                if (keys[j] != ex::narrow_open) continue;
                std::size_t last = j;
                for (std::size_t c = j + 1; c + 1 < w && c <= last + gap; ++c)
                    if (keys[c] == ex::narrow_open) last = c;
                // Columns j - 1 to last + 1: suppression decides those between.
                const std::size_t first = j - 1, count = last - j + 3;
                values.resize(3 * count);
                std::uint64_t* const m2[3] = {values.data(), values.data() + count, values.data() + 2 * count};
                rows.m2_columns(i, first, count, m2);
                decided.resize(count);
                ex::suppress_keys_row(m2[0], m2[1], m2[2], p.thin ? rows.lines(i) + first : nullptr, decided.data(),
                                      count, p.m2_most);
                // Those kept (a nonzero key), keyed as the narrow ones.
                for (std::size_t c = 1; c + 1 < count; ++c)
                    if (keys[first + c] == ex::narrow_open)
                        keys[first + c] = decided[c] != 0 ? ex::narrow_order_key(ex::narrow_key(m2[1][c])) : 0;
                j = last;
            }
        };
        // The low threshold is at least the one any M2 below the largest
        // would give (it grows with the largest): a pixel below that is no
        // edge, whatever suppression decides, so its key may as well be 0,
        // which narrow suppression writes for it at little cost. The bound
        // changes only when the largest so far does, a few times a strip.
        std::uint64_t seen = 0;
        std::uint32_t needed = 0;
        const auto update_needed = [&] {
            const std::uint64_t largest = std::max(floor, rows.largest());
            if (largest == seen) return;
            seen = largest;
            needed = ex::narrow_key(std::min(seen, ex::least_at_or_above(low, seen, 255 * 255)));
            rows.lines_needed_from(needed);
        };
        for (std::ptrdiff_t i = a; i < b; ++i) {
            std::uint16_t* keys = out.keys.get() + static_cast<std::size_t>(i) * w;
            if (interior_row(p, i)) {
                if (!p.narrow) {
                    ex::suppress_keys_row(rows.m2(i - 1), rows.m2(i), rows.m2(i + 1), p.thin ? rows.lines(i) : nullptr,
                                          keys, w, p.m2_most);
                    continue;
                }
                // Row i's line codes were computed with the bound then, at
                // most the one now.
                update_needed();
                if (ex::suppress_narrow_row(rows.keys(i - 1), rows.keys(i), rows.keys(i + 1),
                                            p.thin ? rows.lines(i) : nullptr, keys, w, needed))
                    settle(i, keys);
            } else {
                (void)rows.keys(i);  // its M2 still counts towards the largest
                std::fill(keys, keys + w, std::uint16_t{0});
            }
        }
        best[k] = rows.largest();
    });
    out.largest = *std::max_element(best.begin(), best.end());
    return out;
}

// The keys at which `value >= t` is settled: at least `at_least`, except at
// `unsure` (or never, as 0xffff), where the value itself decides.
struct key_test {
    std::uint16_t at_least, unsure;
};

key_test key_threshold(const plan& p, std::uint64_t t) {
    constexpr std::uint16_t never = 0xffff;  // above every key
    if (p.narrow) {
        if (t == 0) return {0, never};
        if (t > p.m2_most) return {never, never};  // narrow_key takes values up to m2_most alone
        const std::uint16_t key = ex::narrow_order_key(ex::narrow_key(t));
        return {static_cast<std::uint16_t>(key + 1), key};
    }
    const std::uint16_t key = ex::order_key(t);
    if (std::bit_width(t) <= 10) return {key, never};  // the key is the value: nothing open
    if (key == 0xffff) return {never, never};
    return {static_cast<std::uint16_t>(key + 1), key};
}

std::vector<std::size_t> classify_keyed(const plan& p, const std::uint8_t* mask, const keyed& kv, std::uint64_t low,
                                        std::uint64_t high, mark_bits& bits, int threads) {
    const std::size_t w = static_cast<std::size_t>(p.cols);
    const key_test lo = key_threshold(p, low), hi = key_threshold(p, high);
    const strips s(p.rows, threads);
    std::vector<std::optional<strip_rows>> exact(s.count);
    std::vector<std::vector<std::uint64_t>> unsure_bits(s.count);
    return classify(p, mask, bits, threads,
                    [&](std::size_t first, std::ptrdiff_t i, std::uint64_t* candidates, std::uint64_t* reached) {
                        const std::size_t strip = first / static_cast<std::size_t>(s.rows);
                        std::vector<std::uint64_t>& unsure_row = unsure_bits[strip];
                        unsure_row.resize(bits.words);
                        const std::uint16_t* keys = kv.keys.get() + static_cast<std::size_t>(i) * w;
                        const auto [weak, unsure] = ex::key_bits_row(keys, w, lo.at_least, lo.unsure, hi.at_least,
                                                                     hi.unsure, candidates, reached, unsure_row.data());
                        if (unsure == 0) return weak;
                        std::size_t decided_weak = 0;
                        // Only pixels with a nonzero key are unsure (a zero key is a zero
                        // value, never open), so they were kept and their value is their M2:
                        // of a few pixels alone, or of a whole row when there are many.
                        const auto each_unsure = [&](auto&& value) {
                            for (std::size_t t = 0; t < bits.words; ++t)
                                for (std::uint64_t on = unsure_row[t]; on != 0; on &= on - 1) {
                                    const int b = std::countr_zero(on);
                                    const std::uint64_t v = value(t * 64 + static_cast<std::size_t>(b));
                                    candidates[t] |= std::uint64_t{v >= low || v >= high} << b;
                                    reached[t] |= std::uint64_t{v >= high} << b;
                                    decided_weak += v >= low && v < high;
                                }
                        };
                        if (unsure * 64 < w) {
                            each_unsure([&](std::size_t j) { return m2_at(p, i, static_cast<std::ptrdiff_t>(j)); });
                        } else {
                            std::optional<strip_rows>& rows = exact[strip];
                            if (!rows || rows->next_m2() > i || rows->next_m2() + 16 < i) rows.emplace(p, i);
                            const std::uint64_t* m2 = rows->m2(i);
                            each_unsure([&](std::size_t j) { return m2[j]; });
                        }
                        return weak + decided_weak;
                    });
}

}  // namespace

int max_exact_blur(int bits) {
    int passes = 0;
    while (passes < 8 && bounds_for(bits, passes + 1).fits) ++passes;
    return passes;
}

extents canny_exact_extents(const integer_image& image, const canny_options& options, const exact_border& border) {
    using std::to_string;
    validate(options);
    if (image.bits != 8 && image.bits != 16)
        throw std::invalid_argument("canny_exact: the image must have 8 or 16 bits a pixel, got " +
                                    to_string(image.bits));
    if (options.sigma > 0.0)
        throw std::invalid_argument("canny_exact: a Gaussian of any sigma has no integer kernel; blur with passes");
    if (options.blur > max_exact_blur(image.bits))
        throw std::invalid_argument("canny_exact: at most " + to_string(max_exact_blur(image.bits)) +
                                    " blur passes for " + to_string(image.bits) +
                                    "-bit images (more would need wider than 64-bit gradients), got " +
                                    to_string(options.blur));
    if (image.rows < 1 || image.cols < 1 || image.stride < image.cols)
        throw std::invalid_argument("canny_exact: the image has no pixels or overlapping rows");
    if (border.mode == border_mode::constant && border.cval > largest_value(image.bits))
        throw std::invalid_argument("canny_exact: cval " + to_string(border.cval) + " is outside the " +
                                    to_string(image.bits) + "-bit image's range");
    const std::int64_t reach = 2 * options.blur + 1;
    std::int64_t rows = image.rows, cols = image.cols;
    if (border.mode == border_mode::valid) {
        rows -= 2 * reach;
        cols -= 2 * reach;
        if (rows < 1 || cols < 1)
            throw std::invalid_argument("canny_exact: the image of " + to_string(image.rows) + " x " +
                                        to_string(image.cols) + " pixels is too small for mode valid");
    }
    if ((rows + 2) * (cols + 2) > std::int64_t{INT32_MAX} || (cols + 2 * reach) > std::int64_t{INT32_MAX})
        throw std::invalid_argument("canny_exact: the image is too large (more than 2^31 - 1 pixels)");
    return {static_cast<int>(rows), static_cast<int>(cols)};
}

void canny_exact(const integer_image& image, const canny_options& options, const exact_border& border,
                 std::uint8_t* edges) {
    const plan p = make_plan(image, options, border);
    const std::size_t r = static_cast<std::size_t>(p.rows), c = static_cast<std::size_t>(p.cols);
    const int threads = detail::canny_threads(options.threads, std::int64_t{p.rows} * p.cols);
    const std::uint8_t* mask = options.mask;

    std::uint64_t low = 0, high = 0;
    std::optional<keyed> keys;  // relative thresholds only
    switch (options.thresholds) {
        case threshold_mode::relative: {
            keys.emplace(suppress_to_keys(p, options.low, threads));
            const std::uint64_t m2_max = keys->largest;
            if (m2_max == 0) {  // a flat image: no edges, whatever the thresholds
                std::memset(edges, 0, r * c);
                return;
            }
            low = ex::least_at_or_above(options.low, m2_max, 255 * 255);
            high = ex::least_at_or_above(options.high, m2_max, 255 * 255);
            break;
        }
        case threshold_mode::absolute: {
            std::uint64_t scale = 1;  // 159^(2n): 159^6 < 2^44
            for (int k = 0; k < 2 * p.passes; ++k) scale *= 159;
            low = ex::least_at_or_above(options.low, scale, 1);
            high = ex::least_at_or_above(options.high, scale, 1);
            break;
        }
        case threshold_mode::quantile: {
            const std::uint64_t inside =
                mask ? static_cast<std::uint64_t>(std::count_if(mask, mask + r * c, [](std::uint8_t m) { return m; }))
                     : static_cast<std::uint64_t>(r * c);
            if (inside == 0) {  // nothing to rank, and nothing can be an edge
                std::memset(edges, 0, r * c);
                return;
            }
            const auto rank = [&](double q) { return static_cast<std::uint64_t>(static_cast<double>(inside - 1) * q); };
            const auto at =
                select_m2(p, mask, {rank(options.low), rank(options.high)}, std::bit_width(p.m2_most), threads);
            low = at[0];
            high = at[1];
            break;
        }
    }

    mark_bits bits(r, c, false);  // classify frames each row as it writes it
    const std::vector<std::size_t> weak = keys ? classify_keyed(p, mask, *keys, low, high, bits, threads)
                                               : classify_known(p, mask, low, high, bits, threads);
    fill_across_strips(p, bits, weak, threads);
    // The bytes go at memory's pace: a thread for less than a few hundred
    // thousand of them costs more to start than it saves.
    constexpr std::int64_t bytes_per_thread = std::int64_t{1} << 18;
    const int byte_threads =
        static_cast<int>(std::clamp<std::int64_t>(std::int64_t{p.rows} * p.cols / bytes_per_thread, 1, threads));
    const strips s(p.rows, byte_threads);
    detail::parallel_for(byte_threads, s.count, [&](std::size_t k) {
        for (std::ptrdiff_t i = s.begin(k, p.rows); i < s.end(k, p.rows); ++i)
            ex::bits_to_bytes(bits.reached_row(static_cast<std::size_t>(i)), edges + i * p.cols, c);
    });
}

}  // namespace orvandel::ops
