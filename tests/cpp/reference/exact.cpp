// The exact edge chain written plainly: its row kernels one pixel at a time as
// their comments in ops/detail/exact_kernels.hpp state them, and the whole
// chain from the rules in ops/ops.hpp on whole images, with numpy.pad's index
// mapping for the borders, every threshold test made between exact rationals
// in integers of any size, and hysteresis as a plain flood fill. Every
// intermediate is checked against the width it must fit, so that a test that
// feeds a kernel more than its bounds allow fails here rather than compares
// two wrapped results.

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ops/detail/edge_kernels.hpp"
#include "ops/detail/exact_kernels.hpp"
#include "ops/detail/thin.hpp"
#include "reference.hpp"

namespace orvandel::reference {

namespace detail = ops::detail;

namespace {

// ax and ay are at most 2^63, so two squares sum to at most 2^127. The width check in
// squared_magnitude therefore sees the true sum, not a wrapped one.
__extension__ typedef unsigned __int128 u128;  // -Wpedantic: a GCC and Clang extension

// The weights sum to 159 and no pass divides by it, so after n passes the values stand 159^n too
// high. The absolute thresholds in canny_exact are scaled up to match. The kernel is symmetric, so
// correlating with it equals convolving.
constexpr std::int64_t gaussian[5][5] = {
    {2, 4, 5, 4, 2}, {4, 9, 12, 9, 4}, {5, 12, 15, 12, 5}, {4, 9, 12, 9, 4}, {2, 4, 5, 4, 2},
};
// Applied without flipping, so gx is positive where values grow to the right and gy where they
// grow downwards. line_of relies on these signs to tell the two diagonals apart.
constexpr std::int64_t sobel_x[3][3] = {{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}};
constexpr std::int64_t sobel_y[3][3] = {{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}};

// Being noreturn, it can end a path of a function that must return a value, as the default case of
// first_neighbour does.
[[noreturn]] void out_of_bounds(const char* what) { throw std::logic_error(what); }

// gx^2 + gy^2, which must fit 64 bits.
std::uint64_t squared_magnitude(std::int64_t gx, std::int64_t gy) {
    // The sign goes before the widening: a negative value cast to an unsigned type would become a
    // huge number.
    const u128 ax = static_cast<u128>(gx < 0 ? -gx : gx), ay = static_cast<u128>(gy < 0 ? -gy : gy);
    const u128 m2 = ax * ax + ay * ay;
    if (m2 > std::numeric_limits<std::uint64_t>::max()) out_of_bounds("exact reference: M2 above 64 bits");
    return static_cast<std::uint64_t>(m2);
}

// |gy| <= c * |gx| for the float c taken as the binary fraction it is:
// c = numerator / 2^shift.
bool at_most_times(std::int64_t gy, float c, std::int64_t gx) {
    // frexp gives a fraction in [0.5, 1), and 2^24 times it is whole for a float. For c = 0.5 the
    // numerator is 2^23 and the shift 24, so the test reads ay * 2^24 <= 2^23 * ax, that is ay <=
    // ax / 2, with no rounding.
    int exponent = 0;
    const double fraction = std::frexp(static_cast<double>(c), &exponent);
    const double numerator = std::ldexp(fraction, 24);  // a float has 24 significant bits
    const int shift = 24 - exponent;
    // With the shift held to 0..40, ay << shift stays below 2^104 and numerator * ax below 2^88,
    // so neither side of the comparison can wrap.
    if (numerator != std::floor(numerator) || shift < 0 || shift > 40) out_of_bounds("exact reference: constant");
    const u128 ax = static_cast<u128>(gx < 0 ? -gx : gx), ay = static_cast<u128>(gy < 0 ? -gy : gy);
    return (ay << shift) <= static_cast<u128>(numerator) * ax;
}

// The mirror of at_most_times. Both include equality, so for gx = gy = 0 both hold, and the order
// of the tests in line_of decides.
bool at_least_times(std::int64_t gy, float c, std::int64_t gx) {
    int exponent = 0;
    const double fraction = std::frexp(static_cast<double>(c), &exponent);
    const double numerator = std::ldexp(fraction, 24);
    const int shift = 24 - exponent;
    if (numerator != std::floor(numerator) || shift < 0 || shift > 40) out_of_bounds("exact reference: constant");
    const u128 ax = static_cast<u128>(gx < 0 ? -gx : gx), ay = static_cast<u128>(gy < 0 ? -gy : gy);
    return (ay << shift) >= static_cast<u128>(numerator) * ax;
}

std::uint8_t line_of(std::int64_t gx, std::int64_t gy) {
    // A zero gradient satisfies this test first and so counts as horizontal. gy = 0 also ends here
    // and gx = 0 with gy != 0 at the next test, so the sign comparison below sees two nonzero
    // values.
    if (at_most_times(gy, detail::tan_22_5, gx)) return detail::line_horizontal;
    if (at_least_times(gy, detail::tan_67_5, gx)) return detail::line_vertical;
    return (gx < 0) == (gy < 0) ? detail::line_main_diagonal : detail::line_anti_diagonal;
}

// The offset of the first neighbour along a line; the second is opposite.
std::pair<int, int> first_neighbour(std::uint8_t line) {
    // The first neighbour lies above or directly to the left. Thin suppression demands x > first
    // but x >= second, so of two equal pixels side by side on a horizontal line the left one can
    // stay while the right one goes, and a tie never keeps both.
    switch (line) {
        case detail::line_horizontal: return {0, -1};
        case detail::line_vertical: return {-1, 0};
        case detail::line_main_diagonal: return {-1, -1};
        case detail::line_anti_diagonal: return {-1, 1};
        default: out_of_bounds("exact reference: a line code out of range");
    }
}

// Reads width + 4 entries from each of the five rows; out[j] belongs to the pixel centred at
// in[2][j + 2].
template <typename In, typename Out>
void blur_rows(const In* const in[5], Out* out, std::size_t width) {
    for (std::size_t j = 0; j < width; ++j) {
        std::uint64_t sum = 0;
        for (int k = 0; k < 5; ++k)
            for (int l = 0; l < 5; ++l) sum += static_cast<std::uint64_t>(gaussian[k][l]) * in[k][j + l];
        // Checked before the cast, which would otherwise wrap silently. For 8-bit input the
        // largest sum is 255 * 159 = 40545, which fits 16 bits.
        if (sum > std::numeric_limits<Out>::max()) out_of_bounds("exact reference: a blur sum above its width");
        out[j] = static_cast<Out>(sum);
    }
}

// Reads width + 2 entries from each of the three rows. `lines` may be null when no line codes are
// wanted. Returns the largest M2 of the row, 0 for an empty one.
template <typename In>
std::uint64_t gradient_rows(const In* const in[3], std::uint64_t* m2, std::uint8_t* lines, std::size_t width) {
    std::uint64_t largest = 0;
    for (std::size_t j = 0; j < width; ++j) {
        std::int64_t gx = 0, gy = 0;
        for (int k = 0; k < 3; ++k)
            for (int l = 0; l < 3; ++l) {
                gx += sobel_x[k][l] * static_cast<std::int64_t>(in[k][j + l]);
                gy += sobel_y[k][l] * static_cast<std::int64_t>(in[k][j + l]);
            }
        m2[j] = squared_magnitude(gx, gy);
        if (lines != nullptr) lines[j] = line_of(gx, gy);
        largest = std::max(largest, m2[j]);
    }
    return largest;
}

// ---- integers of any size, for the thresholds --------------------------------

class natural {
public:
    // Zero becomes an empty limb list, because the loop pushes nothing once v is 0. That also
    // means no leading zero limb is stored, which the ordering needs.
    explicit natural(u128 v) {
        for (; v != 0; v >>= 32) limbs_.push_back(static_cast<std::uint32_t>(v));
    }

    // Schoolbook multiplication, one row of partial products per limb of this number.
    natural operator*(const natural& other) const {
        natural product(0);
        product.limbs_.assign(limbs_.size() + other.limbs_.size(), 0);
        for (std::size_t a = 0; a < limbs_.size(); ++a) {
            std::uint64_t carry = 0;
            for (std::size_t b = 0; b < other.limbs_.size(); ++b) {
                // Cannot overflow: (2^32 - 1)^2 + 2 * (2^32 - 1) is exactly 2^64 - 1.
                const std::uint64_t t = std::uint64_t{limbs_[a]} * other.limbs_[b] + product.limbs_[a + b] + carry;
                product.limbs_[a + b] = static_cast<std::uint32_t>(t);
                carry = t >> 32;
            }
            // Plain assignment is enough, since earlier rows reach no higher than limb a + size -
            // 1 and this one is still 0.
            product.limbs_[a + other.limbs_.size()] = static_cast<std::uint32_t>(carry);
        }
        // The top limb is often unused: 1 * 1 is given two limbs, of which the upper is 0.
        product.trim();
        return product;
    }

    // this x 2^bits
    natural shifted(int bits) const {
        // Splits the shift into whole limbs and a rest below 32. For bits = 40, limb k moves up
        // one limb and 8 bits, so its low part lands in k + 1 and its overflow in k + 2. `bits`
        // must not be negative.
        natural out(0);
        if (limbs_.empty()) return out;
        out.limbs_.assign(limbs_.size() + static_cast<std::size_t>(bits / 32) + 1, 0);
        const int part = bits % 32;
        for (std::size_t k = 0; k < limbs_.size(); ++k) {
            const std::uint64_t wide = std::uint64_t{limbs_[k]} << part;
            // OR rather than assignment, because the overflow of limb k and the low part of limb k
            // + 1 share a limb.
            out.limbs_[k + static_cast<std::size_t>(bits / 32)] |= static_cast<std::uint32_t>(wide);
            out.limbs_[k + static_cast<std::size_t>(bits / 32) + 1] |= static_cast<std::uint32_t>(wide >> 32);
        }
        out.trim();
        return out;
    }

    friend std::strong_ordering operator<=>(const natural& a, const natural& b) {
        // More limbs means a larger number, but just because trim() leaves no leading zeros. With
        // equal counts the highest limb that differs decides.
        if (a.limbs_.size() != b.limbs_.size()) return a.limbs_.size() <=> b.limbs_.size();
        for (std::size_t k = a.limbs_.size(); k-- > 0;)
            if (a.limbs_[k] != b.limbs_[k]) return a.limbs_[k] <=> b.limbs_[k];
        return std::strong_ordering::equal;
    }

private:
    // Restores the invariant of limbs_ after operations that size their result for the worst case.
    void trim() {
        while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
    }
    std::vector<std::uint32_t> limbs_;  // least significant first, no leading zeros
};

// The test a * v >= t^2 * b between exact rationals, for v >= 0, a > 0, b >= 0
// and a finite t >= 0 (t = m * 2^e with m a whole number): with the powers of
// two moved to whichever side keeps them whole,
// a * v * 2^max(0, -2e) >= m^2 * b * 2^max(0, 2e).
class scaled_square {
public:
    scaled_square(u128 a, double t, u128 b) : a_(a), right_(0) {
        // Written as !(t >= 0) so that a NaN is refused too.
        if (!(t >= 0.0) || !std::isfinite(t)) out_of_bounds("exact reference: a threshold");
        int exponent = 0;
        const double fraction = std::frexp(t, &exponent);
        // A double has 53 significant bits, so m is whole. For t = 100, frexp gives 0.78125 and
        // exponent 7, so e = -46 and the left side is shifted by 92 bits. For t = 0, m is 0, the
        // right side is 0 and the test holds for v = 0 as well.
        const auto m = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
        const int e = exponent - 53;
        // m^2 alone can take 106 bits, so its product with b may pass 128 bits and needs
        // `natural`.
        const natural square = natural(m) * natural(m) * natural(b);
        left_shift_ = e < 0 ? -2 * e : 0;
        right_ = square.shifted(e > 0 ? 2 * e : 0);
    }
    // a_ * v is formed in 128 bits before it becomes a natural. The callers pass a = 1 or 255^2,
    // so with a 64-bit v it stays within 80 bits.
    bool holds(std::uint64_t v) const { return natural(a_ * v).shifted(left_shift_) >= right_; }

private:
    // The right side does not depend on v, so it is worked out once in the constructor; a_ and
    // left_shift_ are what remains to apply to each value.
    u128 a_;
    int left_shift_ = 0;
    natural right_;
};

// ---- whole images -------------------------------------------------------------

struct plane {
    // A row-major map without padding between rows. Elements are signed because the same type
    // holds pixels, blur sums and the Sobel gradients, which may be negative.
    std::ptrdiff_t rows = 0, cols = 0;
    std::vector<std::int64_t> v;
    plane(std::ptrdiff_t r, std::ptrdiff_t c) : rows(r), cols(c), v(static_cast<std::size_t>(r * c), 0) {}
    std::int64_t& operator()(std::ptrdiff_t i, std::ptrdiff_t j) { return v[static_cast<std::size_t>(i * cols + j)]; }
    std::int64_t operator()(std::ptrdiff_t i, std::ptrdiff_t j) const {
        return v[static_cast<std::size_t>(i * cols + j)];
    }
};

// numpy.pad's source index along an axis of n pixels for the padded index i,
// or none when the constant stands there.
std::optional<std::ptrdiff_t> source(std::ptrdiff_t i, std::ptrdiff_t n, ops::border_mode mode) {
    if (i >= 0 && i < n) return i;
    switch (mode) {
        case ops::border_mode::reflect: {
            // Also keeps the period below from being 0, which would make the modulo undefined.
            if (n == 1) return 0;  // numpy extends a single pixel as "edge" does
            const std::ptrdiff_t period = 2 * (n - 1);
            // C++'s % keeps the sign of the dividend, hence the second modulo. With n = 5 the
            // period is 8: i = -2 gives r = 6 and source 2, i = 5 gives r = 5 and source 3. The
            // edge pixel itself is not repeated.
            const std::ptrdiff_t r = ((i % period) + period) % period;
            return r < n ? r : period - r;
        }
        case ops::border_mode::nearest: return std::clamp<std::ptrdiff_t>(i, 0, n - 1);
        default: return std::nullopt;
    }
}

std::int64_t pixel(const ops::integer_image& image, std::ptrdiff_t i, std::ptrdiff_t j) {
    // The stride counts pixels, not bytes, since `at` indexes a typed pointer. Anything other than
    // 8 bits is read as 16-bit.
    const std::ptrdiff_t at = i * image.stride + j;
    if (image.bits == 8) return static_cast<const std::uint8_t*>(image.data)[at];
    return static_cast<const std::uint16_t*>(image.data)[at];
}

// Builds the extended image up front, so the later correlations need no border rules and simply
// shrink it. In valid mode nothing is added and the result comes out smaller than the image.
plane padded(const ops::integer_image& image, const ops::exact_border& border, int reach) {
    const int pad = border.mode == ops::border_mode::valid ? 0 : reach;
    // With n = 0 there is no pixel to mirror or repeat: clamp would get an upper bound of -1 below
    // its lower bound of 0. The remaining modes need no source pixel.
    if ((border.mode == ops::border_mode::reflect || border.mode == ops::border_mode::nearest) &&
        (image.rows == 0 || image.cols == 0))
        out_of_bounds("exact reference: numpy.pad cannot extend an empty axis this way");
    plane out(image.rows + 2 * pad, image.cols + 2 * pad);
    for (std::ptrdiff_t i = 0; i < out.rows; ++i)
        for (std::ptrdiff_t j = 0; j < out.cols; ++j) {
            const auto si = source(i - pad, image.rows, border.mode), sj = source(j - pad, image.cols, border.mode);
            // The constant stands wherever either index has no source, so corners count as outside
            // too.
            out(i, j) = si && sj ? pixel(image, *si, *sj) : std::int64_t{border.cval};
        }
    return out;
}

template <std::size_t k>
plane correlate(const plane& in, const std::int64_t (&kernel)[k][k]) {
    const auto n = static_cast<std::ptrdiff_t>(k);
    // An extent of n - 1 is accepted and gives an empty result; anything smaller would make the
    // output extent negative.
    if (in.rows < n - 1 || in.cols < n - 1) out_of_bounds("exact reference: an image too small for the chain");
    plane out(std::max<std::ptrdiff_t>(in.rows - n + 1, 0), std::max<std::ptrdiff_t>(in.cols - n + 1, 0));
    for (std::ptrdiff_t i = 0; i < out.rows; ++i)
        for (std::ptrdiff_t j = 0; j < out.cols; ++j) {
            std::int64_t sum = 0;
            for (std::ptrdiff_t a = 0; a < n; ++a)
                for (std::ptrdiff_t b = 0; b < n; ++b) sum += kernel[a][b] * in(i + a, j + b);
            out(i, j) = sum;
        }
    return out;
}

}  // namespace

namespace exact {

// The overloads differ in how much headroom they leave. 16-bit pixels give at most 65535 * 159 =
// 10420065 after one pass and 1656790335 after two, both within 32 bits; a third pass could exceed
// them, and blur_rows then throws.
void blur_row(const std::uint8_t* const in[5], std::uint16_t* out, std::size_t width) { blur_rows(in, out, width); }
void blur_row(const std::uint16_t* const in[5], std::uint32_t* out, std::size_t width) { blur_rows(in, out, width); }
void blur_row(const std::uint32_t* const in[5], std::uint32_t* out, std::size_t width) { blur_rows(in, out, width); }

std::uint64_t gradient_row(const std::uint16_t* const in[3], std::uint64_t* m2, std::uint8_t* lines,
                           std::size_t width) {
    return gradient_rows(in, m2, lines, width);
}
std::uint64_t gradient_row(const std::uint32_t* const in[3], std::uint64_t* m2, std::uint8_t* lines,
                           std::size_t width) {
    return gradient_rows(in, m2, lines, width);
}

namespace {

// A pixel's value after suppression: its M2 where kept, else 0, and 0 on the
// row's first and last columns (the frame).
std::uint64_t suppressed(const std::uint64_t* up, const std::uint64_t* mid, const std::uint64_t* down,
                         const std::uint8_t* lines, std::size_t j, std::size_t width) {
    // The frame has no neighbour on one side, so this also keeps `at` from reading outside the
    // rows. j + 1 >= width avoids the wrap of width - 1 at width 0.
    if (j == 0 || j + 1 >= width) return 0;
    const std::uint64_t* rows[3] = {up, mid, down};
    const auto at = [&](int di, int dj) {
        return rows[1 + di][static_cast<std::size_t>(static_cast<std::ptrdiff_t>(j) + dj)];
    };
    const std::uint64_t x = mid[j];
    bool keep = false;
    // With line codes a pixel must beat the first neighbour strictly; without them, matching both
    // neighbours along one of the four lines is enough. On a flat patch the first rule drops every
    // inner pixel and the second keeps them all.
    if (lines != nullptr) {
        const auto [di, dj] = first_neighbour(lines[j]);
        keep = x > at(di, dj) && x >= at(-di, -dj);
    } else {
        for (const auto [di, dj] : {std::pair{0, -1}, std::pair{-1, 0}, std::pair{-1, -1}, std::pair{-1, 1}})
            keep = keep || (x >= at(di, dj) && x >= at(-di, -dj));
    }
    return keep ? x : 0;
}

}  // namespace

void classify_row(const std::uint64_t* up, const std::uint64_t* mid, const std::uint64_t* down,
                  const std::uint8_t* lines, std::uint8_t* marks, std::size_t width, std::uint64_t low,
                  std::uint64_t high) {
    for (std::size_t j = 0; j < width; ++j) {
        const std::uint64_t v = suppressed(up, mid, down, lines, j, width);
        // `high` is tested first, so a value passing both is an edge. Suppressed pixels are 0 and
        // are compared like the rest: with low = 0 they still become at least weak.
        marks[j] = v >= high ? detail::mark_edge : v >= low ? detail::mark_weak : detail::mark_none;
    }
}

std::size_t pack_marks_row(const std::uint8_t* marks, std::size_t width, std::uint64_t* candidates,
                           std::uint64_t* reached) {
    // Rounded up, so 65 pixels take two words. Both rows are cleared first, which leaves the bits
    // past `width` at 0.
    const std::size_t words = (width + 63) / 64;
    std::fill(candidates, candidates + words, 0);
    std::fill(reached, reached + words, 0);
    std::size_t weak = 0;
    for (std::size_t j = 0; j < width; ++j) {
        const std::uint64_t bit = std::uint64_t{1} << (j % 64);
        // Edge pixels enter both rows, so `reached` starts as a subset of `candidates`. The
        // returned count covers just the weak pixels, those a fill could still add.
        if (marks[j] != detail::mark_none) candidates[j / 64] |= bit;
        if ((marks[j] & detail::mark_edge) != 0) reached[j / 64] |= bit;
        if (marks[j] == detail::mark_weak) ++weak;
    }
    return weak;
}

void bits_to_bytes(const std::uint64_t* bits, std::uint8_t* bytes, std::size_t width) {
    // Pixel j is bit j % 64 of word j / 64, counted from the least significant, the layout
    // pack_marks_row writes.
    for (std::size_t j = 0; j < width; ++j) bytes[j] = (bits[j / 64] >> (j % 64)) & 1 ? 1 : 0;
}

void fill_bit_row(const std::vector<bool>& candidates, std::vector<bool>& reached, const std::vector<bool>& adjacent) {
    const std::size_t n = candidates.size();
    // Positions beyond the ends read as false, so the diagonal lookups at the first and last pixel
    // need no special case.
    const auto adjacent_at = [&](std::ptrdiff_t j) {
        return j >= 0 && j < static_cast<std::ptrdiff_t>(n) && adjacent[static_cast<std::size_t>(j)];
    };
    // Each run of candidates is reached whole if any of its pixels is a seed.
    for (std::size_t start = 0; start < n;) {
        if (!candidates[start]) {
            ++start;
            continue;
        }
        std::size_t end = start;
        bool seeded = false;
        for (; end < n && candidates[end]; ++end) {
            const auto j = static_cast<std::ptrdiff_t>(end);
            // `adjacent` is a neighbouring row, looked at from j - 1 to j + 1 for 8-connectivity.
            // With candidates at 1..3 and an adjacent pixel set at 4, pixel 3 touches it, and so
            // the whole run 1..3 is reached.
            seeded = seeded || reached[end] || adjacent_at(j - 1) || adjacent_at(j) || adjacent_at(j + 1);
        }
        // Pixels outside the runs keep their value in `reached`, and nothing spreads across a gap
        // within the row.
        for (std::size_t j = start; j < end; ++j) reached[j] = reached[j] || seeded;
        start = end;
    }
}

// Packs the bit length and the nine bits after the leading one into a key that never decreases as
// v grows. v = 5 has length 3 and leading bits 640, so its key is 3 * 512 + 128 = 1664. Below 1024
// keys are distinct; above, values can share one: 1024 and 1025 both give 5632. The largest key,
// 64 * 512 + 511 = 33279, fits 16 bits.
std::uint16_t order_key(std::uint64_t v) {
    if (v == 0) return 0;
    const int length = std::bit_width(v);
    const std::uint64_t ten = length >= 10 ? v >> (length - 10) : v << (10 - length);  // the leading 10 bits
    return static_cast<std::uint16_t>(length * 512 + static_cast<int>(ten & 0x1ff));
}

void suppress_keys_row(const std::uint64_t* up, const std::uint64_t* mid, const std::uint64_t* down,
                       const std::uint8_t* lines, std::uint16_t* keys, std::size_t width) {
    for (std::size_t j = 0; j < width; ++j) keys[j] = order_key(suppressed(up, mid, down, lines, j, width));
}

detail::exact::key_bits_counts key_bits_row(const std::uint16_t* keys, std::size_t width, std::uint16_t low_at_least,
                                            std::uint16_t low_unsure, std::uint16_t high_at_least,
                                            std::uint16_t high_unsure, std::uint64_t* candidates,
                                            std::uint64_t* reached, std::uint64_t* unsure) {
    const std::size_t words = (width + 63) / 64;
    std::fill(candidates, candidates + words, 0);
    std::fill(reached, reached + words, 0);
    std::fill(unsure, unsure + words, 0);
    detail::exact::key_bits_counts counts{0, 0};
    for (std::size_t j = 0; j < width; ++j) {
        const std::uint16_t k = keys[j];
        const std::uint64_t bit = std::uint64_t{1} << (j % 64);
        // Comes before the range tests: a key equal to a threshold's own key may stand for values
        // on either side of it. Such a pixel is set in `unsure` alone and left out of
        // `candidates`, `reached` and the weak count.
        if (k == high_unsure || k == low_unsure) {
            unsure[j / 64] |= bit;
            ++counts.unsure;
        } else if (k >= high_at_least) {
            candidates[j / 64] |= bit;
            reached[j / 64] |= bit;
        } else if (k >= low_at_least) {
            candidates[j / 64] |= bit;
            ++counts.weak;
        }
    }
    return counts;
}

std::uint32_t narrow_key(std::uint64_t m2) {
    // The bound keeps the key below 2^31, which narrow_order_key requires: (2^37 - 2^30) / 128 is
    // 2^30 - 2^23, added to 2^30.
    if (m2 >= std::uint64_t{1} << 37) out_of_bounds("exact reference: M2 of 16-bit numerators at or above 2^37");
    constexpr std::uint64_t exact_below = std::uint64_t{1} << 30;
    // Exact below 2^30, then one key per 128 values: 2^30 + 300 becomes 2^30 + 2. Order is
    // preserved, but equal keys from 2^30 up no longer prove equal M2, which suppress_narrow_row
    // has to allow for.
    return static_cast<std::uint32_t>(m2 < exact_below ? m2 : exact_below + (m2 - exact_below) / 128);
}

std::uint16_t narrow_order_key(std::uint32_t k) {
    if (k == 0) return 0;
    if (k >= std::uint32_t{1} << 31) out_of_bounds("exact reference: a narrow key at or above 2^31");
    // Rounding to nearest can carry into the next power of two: 2^25 - 1 becomes 2^25 and gets the
    // key 26 * 512 = 13312, where order_key gives 13311. For small values such as 5 the two
    // functions agree.
    const auto nearest = static_cast<double>(static_cast<float>(k));  // rounded to 24 bits, to nearest
    const int length = std::ilogb(nearest) + 1;
    const auto nine = static_cast<int>(std::ldexp(nearest, 10 - length)) - 512;  // the bits after the leading one
    return static_cast<std::uint16_t>(length * 512 + nine);
}

std::uint64_t gradient_keys_row(const std::uint16_t* const in[3], std::uint32_t* keys, std::uint8_t* lines,
                                std::size_t width, std::uint32_t needed) {
    std::vector<std::uint64_t> m2(width);
    const std::uint64_t largest = gradient_rows(in, m2.data(), lines, width);
    for (std::size_t j = 0; j < width; ++j) {
        keys[j] = narrow_key(m2[j]);
        // suppress_narrow_row skips pixels below `needed` before it looks at their line, so a
        // fixed 0 here makes the output definite without affecting the result.
        if (lines != nullptr && keys[j] < needed) lines[j] = 0;
    }
    // The full M2, not its narrow key, and taken over all pixels, including those below `needed`.
    return largest;
}

bool suppress_narrow_row(const std::uint32_t* up, const std::uint32_t* mid, const std::uint32_t* down,
                         const std::uint8_t* lines, std::uint16_t* keys, std::size_t width, std::uint32_t needed) {
    const std::uint32_t* rows[3] = {up, mid, down};
    bool tie = false;
    for (std::size_t j = 0; j < width; ++j) {
        keys[j] = 0;
        if (j == 0 || j + 1 >= width) continue;
        const auto at = [&](int di, int dj) {
            return rows[1 + di][static_cast<std::size_t>(static_cast<std::ptrdiff_t>(j) + dj)];
        };
        const std::uint32_t x = mid[j];
        // Too small to matter to the caller, so the key stays 0 and no tie is reported, even if a
        // neighbour is equal.
        if (x < needed) continue;
        bool keep = false, open = false;
        if (lines != nullptr) {
            const auto [di, dj] = first_neighbour(lines[j]);
            keep = x > at(di, dj) && x >= at(-di, -dj);
            // Where keys differ, the M2 values differ the same way, so an equal key is the one
            // case that can leave the comparison open.
            open = x == at(di, dj) || x == at(-di, -dj);
        } else {
            // Kept along some line where x is at least both neighbours: open
            // where that rests on an equal key, x equal to the larger
            // neighbour of the line that comes closest.
            std::uint32_t closest = std::numeric_limits<std::uint32_t>::max();
            for (const auto [di, dj] : {std::pair{0, -1}, std::pair{-1, 0}, std::pair{-1, -1}, std::pair{-1, 1}}) {
                keep = keep || (x >= at(di, dj) && x >= at(-di, -dj));
                closest = std::min(closest, std::max(at(di, dj), at(-di, -dj)));
            }
            open = x == closest;
        }
        // Below 2^30 keys are exact and an equal key is a real tie, already settled by `keep`.
        // From 2^30 up the M2 values behind equal keys may differ, so the pixel is flagged rather
        // than decided.
        const bool undecided = open && x >= std::uint32_t{1} << 30;
        tie = tie || undecided;
        // 0xffff cannot clash with a real key: narrow_order_key reaches at most 32 * 512 = 16384.
        keys[j] = undecided ? std::uint16_t{0xffff} : narrow_order_key(keep ? x : 0);
    }
    return tie;
}

void histogram_row(const std::uint64_t* values, const std::uint8_t* inside, std::size_t n, int shift,
                   std::uint64_t prefix, std::uint32_t* counts) {
    for (std::size_t k = 0; k < n; ++k) {
        if (inside != nullptr && inside[k] == 0) continue;
        const std::uint64_t v = values[k];
        // Counts just the values whose bits above the 16-bit digit equal `prefix`. With shift =
        // 16, v = 0x100020003 has prefix 1 and adds to counts[2]. At shift = 48 no bits lie above,
        // and the guard avoids an undefined shift by 64.
        if (shift + 16 < 64 && (v >> (shift + 16)) != prefix) continue;
        // Adds to what is there, so calls can accumulate over rows; the caller provides 65536
        // counters and clears them.
        counts[(v >> shift) & 0xffff] += 1;
    }
}

}  // namespace exact

// Takes marks by value because the fill rewrites them as its record of visited pixels.
std::vector<std::uint8_t> flood_fill(std::vector<std::uint8_t> marks, std::ptrdiff_t rows, std::ptrdiff_t cols) {
    std::vector<std::uint8_t> edges(marks.size(), 0);
    std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> queue;
    for (std::ptrdiff_t i = 0; i < rows; ++i)
        for (std::ptrdiff_t j = 0; j < cols; ++j)
            if (marks[static_cast<std::size_t>(i * cols + j)] == detail::mark_edge) queue.emplace_back(i, j);
    // Walks by index because the queue grows inside the loop. The pair is copied out for the same
    // reason: emplace_back may move the storage.
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const auto [i, j] = queue[head];
        edges[static_cast<std::size_t>(i * cols + j)] = 1;
        for (std::ptrdiff_t y = i - 1; y <= i + 1; ++y)
            for (std::ptrdiff_t x = j - 1; x <= j + 1; ++x) {
                if (y < 0 || y >= rows || x < 0 || x >= cols) continue;
                std::uint8_t& m = marks[static_cast<std::size_t>(y * cols + x)];
                if (m != detail::mark_weak) continue;
                // Promoted when queued, not when taken out, so a weak pixel with several reached
                // neighbours enters the queue once.
                m = detail::mark_edge;
                queue.emplace_back(y, x);
            }
    }
    return edges;
}

exact_chain canny_exact(const ops::integer_image& image, const ops::canny_options& options,
                        const ops::exact_border& border) {
    const int n = options.blur;
    // Each blur pass trims 2 pixels per side and Sobel 1, so padding by 2n + 1 brings the result
    // back to the image's size. With n = 2, a 10 x 10 image is padded to 20, then shrinks to 16,
    // 12 and 10.
    plane blurred = padded(image, border, 2 * n + 1);
    for (int pass = 0; pass < n; ++pass) blurred = correlate(blurred, gaussian);
    const plane gx = correlate(blurred, sobel_x), gy = correlate(blurred, sobel_y);
    const std::ptrdiff_t rows = gx.rows, cols = gx.cols;
    // Edges start at 0, so the early returns below give a complete result: M2 filled in and no
    // edges.
    exact_chain result{.rows = rows, .cols = cols, .m2 = {}, .edges = std::vector<std::uint8_t>(gx.v.size(), 0)};
    const auto index = [&](std::ptrdiff_t i, std::ptrdiff_t j) { return static_cast<std::size_t>(i * cols + j); };
    const auto inside = [&](std::ptrdiff_t i, std::ptrdiff_t j) {
        // The mask is indexed with the size of the result, row-major and without a stride; a null
        // mask admits every pixel.
        return options.mask == nullptr || options.mask[index(i, j)] != 0;
    };

    std::vector<std::uint64_t>& m2 = result.m2;
    for (std::size_t k = 0; k < gx.v.size(); ++k) m2.push_back(squared_magnitude(gx.v[k], gy.v[k]));

    // Suppression; the frame stays 0.
    std::vector<std::uint64_t> kept(m2.size(), 0);
    const auto at = [&](std::ptrdiff_t i, std::ptrdiff_t j) { return m2[index(i, j)]; };
    // Maps with fewer than three rows or columns have no interior, and nothing is kept.
    for (std::ptrdiff_t i = 1; i + 1 < rows; ++i)
        for (std::ptrdiff_t j = 1; j + 1 < cols; ++j) {
            // Neighbours are read from the unsuppressed M2 whether or not the mask admits them, so
            // the mask does not change which pixels are maxima.
            const std::uint64_t x = at(i, j);
            bool keep = false;
            if (options.thin) {
                const auto [di, dj] = first_neighbour(line_of(gx(i, j), gy(i, j)));
                keep = x > at(i + di, j + dj) && x >= at(i - di, j - dj);
            } else {
                keep = (x >= at(i, j - 1) && x >= at(i, j + 1)) || (x >= at(i - 1, j) && x >= at(i + 1, j)) ||
                       (x >= at(i - 1, j - 1) && x >= at(i + 1, j + 1)) ||
                       (x >= at(i - 1, j + 1) && x >= at(i + 1, j - 1));
            }
            kept[index(i, j)] = keep ? x : 0;
        }

    // The thresholds as tests of a value v.
    std::optional<scaled_square> low_test, high_test;
    std::optional<std::uint64_t> low_order, high_order;
    switch (options.thresholds) {
        case ops::threshold_mode::relative: {
            // 255 sqrt(v) / sqrt(M2max) >= t  <=>  255^2 v >= t^2 M2max.
            const std::uint64_t largest = m2.empty() ? 0 : *std::max_element(m2.begin(), m2.end());
            // The maximum covers the frame and pixels outside the mask. Were it 0, the right side
            // would be 0 and every pixel would pass. With M2max = 10000 and t = 51 the test is
            // 65025 v >= 2601 * 10000, so v >= 400.
            if (largest == 0) return result;  // flat: no edges at all
            low_test.emplace(255 * 255, options.low, largest);
            high_test.emplace(255 * 255, options.high, largest);
            break;
        }
        case ops::threshold_mode::absolute: {
            // sqrt(v) / 159^n >= t  <=>  v >= t^2 159^(2n).
            u128 scale = 1;
            // For n = 1 the scale is 159^2 = 25281, so t = 2 asks for v >= 101124. 159^(2n) fits
            // 128 bits up to n = 8.
            for (int k = 0; k < 2 * n; ++k) scale *= 159;
            low_test.emplace(1, options.low, scale);
            high_test.emplace(1, options.high, scale);
            break;
        }
        case ops::threshold_mode::quantile: {
            std::vector<std::uint64_t> values;
            for (std::ptrdiff_t i = 0; i < rows; ++i)
                for (std::ptrdiff_t j = 0; j < cols; ++j)
                    if (inside(i, j)) values.push_back(at(i, j));
            if (values.empty()) return result;  // nothing inside the mask
            std::sort(values.begin(), values.end());
            const auto order = [&](double q) {
                // Picks an existing value, with no interpolation: 11 values and q = 0.75 give
                // floor(7.5) = 7, the eighth smallest.
                return values[static_cast<std::size_t>(std::floor(static_cast<double>(values.size() - 1) * q))];
            };
            low_order = order(options.low);
            high_order = order(options.high);
            break;
        }
    }
    // `order` is dereferenced just when there is no rational test, which is quantile mode, where
    // both orders have been set.
    const auto passes = [](const std::optional<scaled_square>& test, std::optional<std::uint64_t> order,
                           std::uint64_t v) { return test ? test->holds(v) : v >= *order; };

    std::vector<std::uint8_t> marks(m2.size(), detail::mark_none);
    for (std::ptrdiff_t i = 0; i < rows; ++i)
        for (std::ptrdiff_t j = 0; j < cols; ++j) {
            // Pixels outside the mask stay mark_none, so they are not edges and cannot link weak
            // pixels to a strong one.
            if (!inside(i, j)) continue;
            const std::uint64_t v = kept[index(i, j)];
            // Uses the suppressed value, which is 0 for dropped and frame pixels; they still pass
            // a threshold of 0.
            marks[index(i, j)] = passes(high_test, high_order, v) ? detail::mark_edge
                                 : passes(low_test, low_order, v) ? detail::mark_weak
                                                                  : detail::mark_none;
        }
    result.edges = flood_fill(std::move(marks), rows, cols);
    return result;
}

}  // namespace orvandel::reference
