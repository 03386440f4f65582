#pragma once
// Row kernels of the exact edge chain (the rules are in ops/ops.hpp), in
// integer lanes, dispatched at run time to the best SIMD target the CPU
// offers (exact_kernels.cpp). Integer sums have no rounding, so the kernels
// add in whatever order is cheapest; the plain forms every target must match
// are test code (tests/cpp/reference/exact.cpp).

#include <bit>
#include <cstddef>
#include <cstdint>

namespace orvandel::ops::detail::exact {

// One row of a blur pass: out[j] = sum over k, l < 5 of K[k][l] * in[k][j + l]
// for j < width, K the integer Gaussian (sum 159); each of the five input
// rows holds width + 4 elements. The widths hold every partial sum when the
// inputs are at most 255 (8 -> 16 bits) and at most 27 012 372, the largest
// whose 159-fold fits (32 bits).
void blur_row(const std::uint8_t* const in[5], std::uint16_t* out, std::size_t width);
void blur_row(const std::uint16_t* const in[5], std::uint32_t* out, std::size_t width);
void blur_row(const std::uint32_t* const in[5], std::uint32_t* out, std::size_t width);

// The columns a padded row has past each end of an image's row: `reach` on
// each side, the image column `left[k]` repeats as padded column k, and
// `right[k]` as the k-th after the row; or, where `constant`, cval in every
// row of those columns.
struct column_pad {
    std::size_t reach;
    const std::ptrdiff_t* left;
    const std::ptrdiff_t* right;
    bool constant;
    std::uint32_t cval;
};

// blur_row of five image rows of `cols` elements as if each were padded so:
// cols + 2 * reach - 4 outputs. The vertical sums of a padded column are
// those of the column it repeats, so only the image's columns are summed.
// reach >= 2, cval at most the input type's largest value.
void blur_row_padded(const std::uint8_t* const in[5], std::uint16_t* out, std::size_t cols, const column_pad& pad);
void blur_row_padded(const std::uint16_t* const in[5], std::uint32_t* out, std::size_t cols, const column_pad& pad);

// One row of squared Sobel magnitudes from three rows of the blurred
// numerators, each width + 2 long: m2[j] = gx^2 + gy^2 of the 3x3 window at
// column j. With `lines`, the thin rule's line code of each pixel goes there
// (ops/detail/thin.hpp's codes). Returns the largest m2 of the row. The
// inputs must keep |gx|, |gy| below 2^32 and gx^2 + gy^2 below 2^64, as
// ops.hpp's bounds show they do for every input the chain takes; 16-bit
// numerators keep the gradients within 4 * 65535, so those are computed in
// 32-bit lanes.
std::uint64_t gradient_row(const std::uint16_t* const in[3], std::uint64_t* m2, std::uint8_t* lines, std::size_t width);
std::uint64_t gradient_row(const std::uint32_t* const in[3], std::uint64_t* m2, std::uint8_t* lines, std::size_t width);

// M2 below this (every 8-bit input with up to 2 passes, 16-bit with 1)
// takes the rows of M2 faster on targets without unsigned 64-bit comparisons
// or leading-zero counts: `most` below says which values a row may hold.
inline constexpr std::uint64_t narrow_limit = std::uint64_t{1} << 52;

// The marks of one interior row of the result (its first and last columns
// are the frame, value 0), from three rows of M2 whose values are at most
// `most`: suppression (thin along `lines` when given, else the default rule),
// then mark_edge where the value is >= high, mark_weak where >= low,
// mark_none elsewhere. width >= 3.
void classify_row(const std::uint64_t* up, const std::uint64_t* mid, const std::uint64_t* down,
                  const std::uint8_t* lines, std::uint8_t* marks, std::size_t width, std::uint64_t low,
                  std::uint64_t high, std::uint64_t most);

// A row of marks as bits, bit j of word j / 64 for column j, the bits past
// width clear: `candidates` where the mark is not mark_none, `reached` where
// it has mark_edge's bit (strong, or weak and reached). Returns the row's weak
// pixels (mark_weak). width >= 1: the last word is cleared before the bits
// go in.
std::size_t pack_marks_row(const std::uint8_t* marks, std::size_t width, std::uint64_t* candidates,
                           std::uint64_t* reached);

// bytes[j] = bit j of `bits` (of word j / 64), 1 or 0.
void bits_to_bytes(const std::uint64_t* bits, std::uint8_t* bytes, std::size_t width);

// detail::fill_bit_row (bit_fill.hpp) on the best target: the same bits.
bool fill_bit_row(const std::uint64_t* candidates, std::uint64_t* reached, const std::uint64_t* adjacent,
                  std::size_t words);

// A 16-bit key that keeps the order of 64-bit values: the bit length of v
// times 512 plus the 9 bits after its leading one (all of them when there are
// fewer); 0 for 0. key(a) < key(b) implies a < b; equal keys leave the order
// open only where v has more than 10 bits.
constexpr std::uint16_t order_key(std::uint64_t v) {
    if (v == 0) return 0;
    int length = 0;
    for (std::uint64_t x = v; x != 0; x >>= 1) ++length;
    const std::uint64_t top = length >= 10 ? v >> (length - 10) : v << (10 - length);
    return static_cast<std::uint16_t>((length << 9) | (top & 0x1ff));
}

// classify_row's suppression, each pixel's value (M2 where kept, else 0, and
// 0 on the frame) written as its order_key; no value exceeds `most`.
void suppress_keys_row(const std::uint64_t* up, const std::uint64_t* mid, const std::uint64_t* down,
                       const std::uint8_t* lines, std::uint16_t* keys, std::size_t width, std::uint64_t most);

// Narrow keys: where the numerators fit 16 bits, M2 < 2^37 (|gx|, |gy| <=
// 4 * 65535 < 2^18), and the relative thresholds' sweep suppresses on a
// 31-bit key of it, twice the lanes of M2 itself: the value below 2^30, where
// most pixels are, and 2^30 + (M2 - 2^30) / 128 rounded down above. The key
// never decreases as M2 grows and tells every two values below 2^30 apart;
// two equal keys from 2^30 on may stand for different values, and only there
// does a comparison of keys leave the order of M2 open.
inline constexpr std::uint32_t narrow_exact = std::uint32_t{1} << 30;
inline constexpr int narrow_shift = 7;
constexpr std::uint32_t narrow_key(std::uint64_t m2) {
    return m2 < narrow_exact ? static_cast<std::uint32_t>(m2)
                             : static_cast<std::uint32_t>(narrow_exact + ((m2 - narrow_exact) >> narrow_shift));
}

// gradient_row from 16-bit numerators, each M2 written as its narrow_key,
// and the line codes (if `lines`) of pixels whose key is `needed` or more;
// the others take 0, as their lines cannot matter (see suppress_narrow_row).
// Returns the largest M2 of the row itself. Every numerator must be at most
// narrow_numerator_most (one pass over 8-bit pixels gives at most
// 159 * 255 = 40545), which lets most of them take 16-bit lanes.
inline constexpr std::uint16_t narrow_numerator_most = 57343;
std::uint64_t gradient_keys_row(const std::uint16_t* const in[3], std::uint32_t* keys, std::uint8_t* lines,
                                std::size_t width, std::uint32_t needed = 0);

// The 16-bit key the narrow sweep keeps of a value whose narrow key is k:
// the float nearest k to the 9 bits after its leading one, its exponent and
// those bits less the exponent's bias (one less: 126 * 512), and 0 for 0. As
// order_key it never decreases as the value grows, so keys that differ
// order their values, but it rounds: equal keys leave the order open.
constexpr std::uint16_t narrow_order_key(std::uint32_t k) {
    if (k == 0) return 0;
    const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(static_cast<std::int32_t>(k)));
    return static_cast<std::uint16_t>((bits >> 14) - (126u << 9));
}

// suppress_keys_row on rows of narrow keys, each kept value written as its
// narrow_order_key; but narrow_open for a pixel whose decision compares two
// equal keys of narrow_exact or more, whose values the keys do not tell
// apart, for the caller to decide on M2 itself. Returns whether there is one.
// A pixel whose key is below `needed` takes 0 and is never open: a caller
// that knows every value below some bound to be no edge passes the bound's
// key, and the rows past it cost little.
inline constexpr std::uint16_t narrow_open = 0xffff;  // above every narrow_order_key
bool suppress_narrow_row(const std::uint32_t* up, const std::uint32_t* mid, const std::uint32_t* down,
                         const std::uint8_t* lines, std::uint16_t* keys, std::size_t width, std::uint32_t needed = 0);

// A row's bits from keys, as pack_marks_row's (bits past width clear): a
// pixel is reached (and a candidate) where key >= high_at_least, else a weak
// candidate where key >= low_at_least; but unsure, neither, and its bit set
// in `unsure` wherever the key equals high_unsure or low_unsure, for the
// caller to decide from the value itself. Returns how many pixels are weak,
// and how many unsure. width >= 1.
struct key_bits_counts {
    std::size_t weak, unsure;
};
key_bits_counts key_bits_row(const std::uint16_t* keys, std::size_t width, std::uint16_t low_at_least,
                             std::uint16_t low_unsure, std::uint16_t high_at_least, std::uint16_t high_unsure,
                             std::uint64_t* candidates, std::uint64_t* reached, std::uint64_t* unsure);

// counts[v >> shift & 0xffff] += 1 for each of the n values v whose bits
// above shift + 16 equal `prefix` (compared as v >> (shift + 16)) and whose
// `inside` byte is nonzero (every value when `inside` is null). shift + 16
// may be 64: every value matches.
void histogram_row(const std::uint64_t* values, const std::uint8_t* inside, std::size_t n, int shift,
                   std::uint64_t prefix, std::uint32_t* counts);

}  // namespace orvandel::ops::detail::exact
