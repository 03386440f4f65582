// SIMD row kernels of the exact edge chain (ops/detail/exact_kernels.hpp),
// compiled once per Highway target and dispatched at run time. Every lane is
// one pixel; integer sums have no rounding, so each target and the plain
// forms agree whatever order the sums are taken in. Rows' tails go through
// partial vectors (ForEachVector), so narrow rows run the vector code too.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ops/exact_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ops/detail/bit_fill.hpp"
#include "ops/detail/edge_kernels.hpp"
#include "ops/detail/exact_kernels.hpp"
#include "ops/detail/thin.hpp"
#include "ops/simd-inl.h"

HWY_BEFORE_NAMESPACE();
namespace orvandel::ops::detail::exact {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
using simd::HWY_NAMESPACE::ForEachVector;

// The thin rule's constants as the binary fractions they are:
// tan_22_5 = tan_small / 2^25 and tan_67_5 = tan_large / 2^22, both exactly.
inline constexpr int tan_small_shift = 25;
inline constexpr int tan_large_shift = 22;
inline constexpr std::uint64_t tan_small = static_cast<std::uint64_t>(double{tan_22_5} * (1 << tan_small_shift));
inline constexpr std::uint64_t tan_large = static_cast<std::uint64_t>(double{tan_67_5} * (1 << tan_large_shift));
static_assert(static_cast<double>(tan_small) == double{tan_22_5} * (1 << tan_small_shift));
static_assert(static_cast<double>(tan_large) == double{tan_67_5} * (1 << tan_large_shift));
static_assert(tan_small < (1u << 24) && tan_large < (1u << 24));

// Loads elements of type T as lanes of d (as wide or wider), zero-extended.
template <class D, typename T, class Part>
HWY_INLINE hn::VFromD<D> LoadAs(D d, const T* HWY_RESTRICT p, Part part) {
    if constexpr (sizeof(T) == sizeof(hn::TFromD<D>)) {
        return part.Load(d, p);
    } else {
        const hn::Rebind<T, D> narrow;
        return hn::PromoteTo(d, part.Load(narrow, p));
    }
}

// The rows' vertical sums by weight class, E for columns 0 and 4, F for 1
// and 3, C for column 2 of K: with a = r0 + r4, b = r1 + r3, c = r2,
// E = 2a + 4b + 5c, F = 4a + 9b + 12c, C = 5a + 12b + 15c. Every one of them
// is at most 49 times the largest input, below the full sum's 159. The
// classes of `span` columns go to e, f and c.
template <typename TIn, typename TOut>
void VerticalSums(const TIn* const in[5], TOut* HWY_RESTRICT e, TOut* HWY_RESTRICT f, TOut* HWY_RESTRICT c,
                  std::size_t span) {
    const hn::ScalableTag<TOut> d;
    using V = hn::Vec<decltype(d)>;
    // In locals, so that the stores below cannot be taken to change them.
    const TIn* HWY_RESTRICT r0 = in[0];
    const TIn* HWY_RESTRICT r1 = in[1];
    const TIn* HWY_RESTRICT r2 = in[2];
    const TIn* HWY_RESTRICT r3 = in[3];
    const TIn* HWY_RESTRICT r4 = in[4];
    ForEachVector(d, 0, span, [&](std::size_t j, auto part) {
        const V a = hn::Add(LoadAs(d, r0 + j, part), LoadAs(d, r4 + j, part));
        const V b = hn::Add(LoadAs(d, r1 + j, part), LoadAs(d, r3 + j, part));
        const V m = LoadAs(d, r2 + j, part);
        const V ev = hn::Add(hn::Add(hn::ShiftLeft<1>(a), hn::ShiftLeft<2>(b)), hn::Mul(m, hn::Set(d, TOut{5})));
        // F = 2E + b + 2c and C = F + a + 3(b + c).
        const V fv = hn::Add(hn::Add(hn::ShiftLeft<1>(ev), b), hn::ShiftLeft<1>(m));
        const V bc = hn::Add(b, m);
        const V cv = hn::Add(hn::Add(fv, a), hn::Add(hn::ShiftLeft<1>(bc), bc));
        part.Store(ev, d, e + j);
        part.Store(fv, d, f + j);
        part.Store(cv, d, c + j);
    });
}

// out[j] = E[j] + E[j + 4] + F[j + 1] + F[j + 3] + C[j + 2], j < width.
template <typename TOut>
void HorizontalSums(const TOut* HWY_RESTRICT e, const TOut* HWY_RESTRICT f, const TOut* HWY_RESTRICT c,
                    TOut* HWY_RESTRICT out, std::size_t width) {
    const hn::ScalableTag<TOut> d;
    using V = hn::Vec<decltype(d)>;
    ForEachVector(d, 0, width, [&](std::size_t j, auto part) {
        const V ends = hn::Add(part.Load(d, e + j), part.Load(d, e + j + 4));
        const V inner = hn::Add(part.Load(d, f + j + 1), part.Load(d, f + j + 3));
        part.Store(hn::Add(hn::Add(ends, inner), part.Load(d, c + j + 2)), d, out + j);
    });
}

// The weight classes of one row, reused by the five output columns that read
// each of them: three rows of `span` classes, with a vector's room after
// each.
template <typename TOut>
TOut* ClassRows(std::size_t span) {
    const std::size_t room = span + hn::Lanes(hn::ScalableTag<TOut>());
    thread_local std::vector<TOut> scratch;
    if (scratch.size() < 3 * room) scratch.resize(3 * room);
    return scratch.data();
}

template <typename TIn, typename TOut>
void BlurRow(const TIn* const in[5], TOut* HWY_RESTRICT out, std::size_t width) {
    const std::size_t span = width + 4, room = span + hn::Lanes(hn::ScalableTag<TOut>());
    TOut* const e = ClassRows<TOut>(span);
    VerticalSums(in, e, e + room, e + 2 * room, span);
    HorizontalSums(e, e + room, e + 2 * room, out, width);
}

// The padded columns' classes copied from those they repeat; a column of
// cval has E = 17 cval, F = 38 cval and C = 49 cval (K's column sums by
// class).
template <typename TIn, typename TOut>
void BlurRowPadded(const TIn* const in[5], TOut* HWY_RESTRICT out, std::size_t cols, const column_pad& pad) {
    const std::size_t r = pad.reach, span = cols + 2 * r, room = span + hn::Lanes(hn::ScalableTag<TOut>());
    TOut* const e = ClassRows<TOut>(span);
    TOut* const rows[3] = {e, e + room, e + 2 * room};
    VerticalSums(in, rows[0] + r, rows[1] + r, rows[2] + r, cols);
    constexpr TOut column_sums[3] = {17, 38, 49};
    for (int k = 0; k < 3; ++k) {
        TOut* const row = rows[k];
        const auto constant = static_cast<TOut>(column_sums[k] * pad.cval);
        for (std::size_t t = 0; t < r; ++t) {
            row[t] = pad.constant ? constant : row[r + static_cast<std::size_t>(pad.left[t])];
            row[r + cols + t] = pad.constant ? constant : row[r + static_cast<std::size_t>(pad.right[t])];
        }
    }
    HorizontalSums(rows[0], rows[1], rows[2], out, span - 4);
}

void BlurRow8(const std::uint8_t* const in[5], std::uint16_t* out, std::size_t width) { BlurRow(in, out, width); }
void BlurRow16(const std::uint16_t* const in[5], std::uint32_t* out, std::size_t width) { BlurRow(in, out, width); }
void BlurRow32(const std::uint32_t* const in[5], std::uint32_t* out, std::size_t width) { BlurRow(in, out, width); }
void BlurRowPadded8(const std::uint8_t* const in[5], std::uint16_t* out, std::size_t cols, const column_pad& pad) {
    BlurRowPadded(in, out, cols, pad);
}
void BlurRowPadded16(const std::uint16_t* const in[5], std::uint32_t* out, std::size_t cols, const column_pad& pad) {
    BlurRowPadded(in, out, cols, pad);
}

// The thin rule's line code from |gx|, |gy| (below 2^32, held in 64-bit
// lanes) and whether gx and gy are both negative or both not.
template <class DU, class M>
HWY_INLINE hn::Vec<DU> LineCode(DU du, hn::Vec<DU> ax, hn::Vec<DU> ay, M alike) {
    const hn::Repartition<std::uint32_t, DU> d32;
    const auto times = [&](hn::Vec<DU> v, std::uint64_t c) {
        return hn::MulEven(hn::BitCast(d32, v), hn::BitCast(d32, hn::Set(du, c)));
    };
    // Both sides stay below 2^57 (|g| < 2^32, the constants below 2^24), so
    // they compare the same as signed lanes, in one instruction on every
    // target.
    const hn::RebindToSigned<DU> di;
    const auto below = [&](hn::Vec<DU> a, hn::Vec<DU> b) {
        return hn::RebindMask(du, hn::Gt(hn::BitCast(di, b), hn::BitCast(di, a)));
    };
    const auto horizontal = hn::Not(below(times(ax, tan_small), hn::ShiftLeft<tan_small_shift>(ay)));
    const auto vertical = hn::Not(below(hn::ShiftLeft<tan_large_shift>(ay), times(ax, tan_large)));
    const auto diagonal = hn::IfThenElse(alike, hn::Set(du, std::uint64_t{line_main_diagonal}),
                                         hn::Set(du, std::uint64_t{line_anti_diagonal}));
    const auto steep = hn::IfThenElse(vertical, hn::Set(du, std::uint64_t{line_vertical}), diagonal);
    return hn::IfThenElse(horizontal, hn::Set(du, std::uint64_t{line_horizontal}), steep);
}

// LineCode in 32-bit lanes for gradients below 2^18 (those of 16-bit
// numerators), exactly. Each constant c splits as h * 2^12 + l, and with
// D = ay * 2^(s - 12) - h * ax (s its shift) the test ay * 2^s <= c * ax is
// D * 2^12 <= l * ax, which holds exactly where D <= floor(l * ax / 2^12);
// ay * 2^s >= c * ax where D >= ceil(l * ax / 2^12). Every term stays below
// 2^31: ay * 2^13 < 2^31, and h, l < 2^12 (the constants are below 2^24).
// `signs` has its sign bit set where gx and gy differ in sign.
template <class D>
HWY_INLINE hn::Vec<D> LineCode18(D d, hn::Vec<D> ax, hn::Vec<D> ay, hn::Vec<D> signs) {
    static_assert(line_horizontal == 0 && line_anti_diagonal == line_main_diagonal + 1);
    using V = hn::Vec<D>;
    const auto high = [&](std::uint64_t c) { return hn::Set(d, static_cast<std::int32_t>(c >> 12)); };
    const auto low = [&](std::uint64_t c) { return hn::Set(d, static_cast<std::int32_t>(c & 0xfff)); };
    const V small = hn::Sub(hn::ShiftLeft<tan_small_shift - 12>(ay), hn::Mul(ax, high(tan_small)));
    const V large = hn::Sub(hn::ShiftLeft<tan_large_shift - 12>(ay), hn::Mul(ax, high(tan_large)));
    const auto horizontal = hn::Le(small, hn::ShiftRight<12>(hn::Mul(ax, low(tan_small))));
    const auto vertical =
        hn::Ge(large, hn::ShiftRight<12>(hn::Add(hn::Mul(ax, low(tan_large)), hn::Set(d, std::int32_t{0xfff}))));
    // 2, or 3 where the signs differ (the shift gives -1 there).
    const V diagonal = hn::Sub(hn::Set(d, std::int32_t{line_main_diagonal}), hn::ShiftRight<31>(signs));
    return hn::IfThenZeroElse(horizontal, hn::IfThenElse(vertical, hn::Set(d, std::int32_t{line_vertical}), diagonal));
}

// v^2 for lanes below 2^32: one 32 x 32 -> 64-bit multiply.
template <class DU>
HWY_INLINE hn::Vec<DU> Square(DU, hn::Vec<DU> v) {
    const hn::Repartition<std::uint32_t, DU> d32;
    return hn::MulEven(hn::BitCast(d32, v), hn::BitCast(d32, v));
}

// gx = (a2 - a0) + 2 (b2 - b0) + (c2 - c0) and gy = (c0 + 2 c1 + c2) -
// (a0 + 2 a1 + a2) of the lanes at j over the rows a, b, c, in signed lanes
// of d wide enough for them.
template <class D, typename T, class Part>
HWY_INLINE std::pair<hn::Vec<D>, hn::Vec<D>> Sobel(D d, const T* const in[3], std::size_t j, Part part) {
    using V = hn::Vec<D>;
    const auto at = [&](int row, std::size_t col) { return LoadAs(d, in[row] + j + col, part); };
    const V a0 = at(0, 0), a1 = at(0, 1), a2 = at(0, 2);
    const V c0 = at(2, 0), c1 = at(2, 1), c2 = at(2, 2);
    const V gx = hn::Add(hn::Add(hn::Sub(a2, a0), hn::Sub(c2, c0)), hn::ShiftLeft<1>(hn::Sub(at(1, 2), at(1, 0))));
    const V gy =
        hn::Sub(hn::Add(hn::Add(c0, c2), hn::ShiftLeft<1>(c1)), hn::Add(hn::Add(a0, a2), hn::ShiftLeft<1>(a1)));
    return {gx, gy};
}

// The gradients (Sobel) in signed lanes of type TG wide enough for them (32
// bits for 16-bit rows, 64 for 32-bit ones); the squares and their sum in
// unsigned 64-bit lanes.
template <typename T, typename TG>
std::uint64_t GradientRow(const T* const in[3], std::uint64_t* HWY_RESTRICT m2, std::uint8_t* HWY_RESTRICT lines,
                          std::size_t width) {
    const hn::ScalableTag<TG> d;
    const hn::Repartition<std::uint64_t, decltype(d)> du;  // half as many lanes when TG is 32-bit
    const hn::Rebind<std::uint8_t, decltype(du)> du8;
    auto best = hn::Zero(du);
    // Lanes of du: the products, and the lines' comparisons, of `count`
    // pixels from `at` on.
    const auto finish = [&](hn::Vec<decltype(du)> ax, hn::Vec<decltype(du)> ay, auto alike, std::size_t at,
                            std::size_t count) {
        const auto m = hn::Add(Square(du, ax), Square(du, ay));
        if (count == hn::Lanes(du))
            hn::StoreU(m, du, m2 + at);
        else
            hn::StoreN(m, du, m2 + at, count);
        // Lanes past the row's end are 0. From 16-bit rows M2 is below 2^37,
        // where signed lanes order the same and compare in one instruction
        // on every target.
        if constexpr (sizeof(T) == 2) {
            const hn::RebindToSigned<decltype(du)> di;
            best = hn::BitCast(du, hn::Max(hn::BitCast(di, best), hn::BitCast(di, m)));
        } else {
            best = hn::Max(best, m);
        }
        if (lines) hn::StoreN(hn::TruncateTo(du8, LineCode(du, ax, ay, alike)), du8, lines + at, count);
    };
    ForEachVector(d, 0, width, [&](std::size_t j, auto part) {
        const auto [gx, gy] = Sobel(d, in, j, part);
        const std::size_t count = part.Count(d);
        if constexpr (sizeof(TG) == 8) {
            const auto zero = hn::Zero(d);
            const auto alike = hn::Not(hn::Xor(hn::Lt(gx, zero), hn::Lt(gy, zero)));
            finish(hn::BitCast(du, hn::Abs(gx)), hn::BitCast(du, hn::Abs(gy)), hn::RebindMask(du, alike), j, count);
        } else {
            // Each half of the 32-bit lanes widened to 64 bits, in order. gx and
            // gy agree in sign where their exclusive or has bit 31 clear.
            const hn::RebindToUnsigned<decltype(d)> du32;
            const auto ax = hn::BitCast(du32, hn::Abs(gx)), ay = hn::BitCast(du32, hn::Abs(gy));
            const auto signs = hn::BitCast(du32, hn::Xor(gx, gy));
            const auto positive = hn::Set(du, std::uint64_t{1} << 31);
            const std::size_t half = hn::Lanes(du);
            finish(hn::PromoteLowerTo(du, ax), hn::PromoteLowerTo(du, ay),
                   hn::Lt(hn::PromoteLowerTo(du, signs), positive), j, std::min(count, half));
            if (count > half)
                finish(hn::PromoteUpperTo(du, ax), hn::PromoteUpperTo(du, ay),
                       hn::Lt(hn::PromoteUpperTo(du, signs), positive), j + half, count - half);
        }
    });
    return hn::ReduceMax(du, best);
}

std::uint64_t GradientRow16(const std::uint16_t* const in[3], std::uint64_t* m2, std::uint8_t* lines,
                            std::size_t width) {
    return GradientRow<std::uint16_t, std::int32_t>(in, m2, lines, width);
}
std::uint64_t GradientRow32(const std::uint32_t* const in[3], std::uint64_t* m2, std::uint8_t* lines,
                            std::size_t width) {
    return GradientRow<std::uint32_t, std::int64_t>(in, m2, lines, width);
}

// GradientRow on 16-bit numerators to narrow keys. The squares of the even
// and the odd 32-bit lanes go to 64-bit lanes of their own, and each key back
// to the half it came from, so the keys come out in order without a shuffle.
std::uint64_t GradientKeysRow(const std::uint16_t* const in[3], std::uint32_t* HWY_RESTRICT keys,
                              std::uint8_t* HWY_RESTRICT lines, std::size_t width, std::uint32_t needed) {
    const hn::ScalableTag<std::int32_t> d;
    using V = hn::Vec<decltype(d)>;
    const hn::RebindToUnsigned<decltype(d)> du32;
    const hn::Repartition<std::uint64_t, decltype(d)> du;
    const hn::RebindToSigned<decltype(du)> di;
    using VU = hn::Vec<decltype(du)>;
    // M2 < 2^37: signed lanes order it the same, in one instruction on
    // every target.
    auto best = hn::Zero(di);
    auto best32 = hn::Zero(d);
    const VU exact_below = hn::Set(du, std::uint64_t{narrow_exact});
    const VU offset = hn::Set(du, std::uint64_t{narrow_exact} - (std::uint64_t{narrow_exact} >> narrow_shift));
    const auto key = [&](VU m) {
        const auto above = hn::RebindMask(du, hn::Not(hn::Lt(hn::BitCast(di, m), hn::BitCast(di, exact_below))));
        return hn::IfThenElse(above, hn::Add(hn::ShiftRight<narrow_shift>(m), offset), m);
    };
    // The narrow key of M2 < 2^31, in 32-bit lanes.
    const auto key32 = [&](V m) {
        const V above = hn::Add(hn::ShiftRight<narrow_shift>(m),
                                hn::BitCast(d, hn::Set(du32, narrow_exact - (narrow_exact >> narrow_shift))));
        return hn::IfThenElse(hn::Lt(m, hn::BitCast(d, hn::Set(du32, narrow_exact))), m, above);
    };
    const V narrow_most = hn::Set(d, 0x7fff);
    // The keys of the lanes at j, stored, and returned.
    const auto keys_at = [&](std::size_t j, auto part, V gx, V gy) {
        const auto ax = hn::BitCast(du32, hn::Abs(gx)), ay = hn::BitCast(du32, hn::Abs(gy));
        // Lanes past the row's end are 0. Away from edges both gradients are
        // below 2^15, so M2 < 2^31 and the 32-bit lanes hold it.
        const auto stored = [&] {
            if (hn::AllFalse(d, hn::Gt(hn::BitCast(d, hn::Or(ax, ay)), narrow_most))) {
                const V m = hn::BitCast(d, hn::Add(hn::Mul(ax, ax), hn::Mul(ay, ay)));
                best32 = hn::Max(best32, m);
                return key32(m);
            }
            const VU even = hn::Add(hn::MulEven(ax, ax), hn::MulEven(ay, ay));
            best = hn::Max(best, hn::BitCast(di, even));
            VU both = key(even);
            if constexpr (HWY_TARGET != HWY_SCALAR) {  // one lane there: no odd one
                const VU odd = hn::Add(hn::MulOdd(ax, ax), hn::MulOdd(ay, ay));
                best = hn::Max(best, hn::BitCast(di, odd));
                both = hn::Or(both, hn::ShiftLeft<32>(key(odd)));
            }
            return hn::BitCast(d, both);
        }();
        part.Store(hn::BitCast(du32, stored), du32, keys + j);
        return stored;
    };
    // The line codes of the lanes at j, 0 where not `wanted`.
    const hn::Rebind<std::uint8_t, decltype(d)> d8;
    const auto lines_at = [&](std::size_t j, auto part, V gx, V gy, hn::Mask<decltype(d)> wanted) {
        const V code = LineCode18(d, hn::Abs(gx), hn::Abs(gy), hn::Xor(gx, gy));
        part.Store(hn::DemoteTo(d8, hn::IfThenElseZero(wanted, code)), d8, lines + j);
    };
    // Keys are below 2^31: signed lanes order them the same.
    const V least = hn::Set(d, static_cast<std::int32_t>(needed));
    const auto one_vector = [&](std::size_t j, auto part) {
        const auto [gx, gy] = Sobel(d, in, j, part);
        const V k = keys_at(j, part, gx, gy);
        if (!lines) return;
        const auto wanted = hn::Ge(k, least);
        if (needed != 0 && hn::AllFalse(d, wanted)) return part.Store(hn::Zero(d8), d8, lines + j);
        lines_at(j, part, gx, gy, wanted);
    };
    // Blocks of a few vectors. Their squares are taken in 32-bit lanes on
    // one test for the block, which a wide gradient fails: a few blocks in a
    // thousand, whose keys then come again from keys_at. Where lines are
    // wanted, a block of which no key is needed takes line 0 on one test,
    // the others take their gradients back from the stack. A test for each
    // vector would be mispredicted often, where the block's outcome runs in
    // stretches along a row. Four vectors a block, where a steep block
    // (below) redoes fewer pixels; eight where lines are wanted, whose
    // test for a block with no key needed then passes over more of them.
    constexpr std::size_t most_vectors = 8;
    const std::size_t vectors = lines ? 8 : 4;
    const std::size_t n = hn::Lanes(d), block = vectors * n;
    HWY_ALIGN std::int32_t gradients[2 * most_vectors * hn::MaxLanes(d)];
    const simd::HWY_NAMESPACE::FullVector full;
    // The line codes of the block at j, whose largest key is `most`, from
    // the gradients of its vector v, gradients_of(v).
    const auto block_lines = [&](std::size_t j, V most, auto&& gradients_of) {
        if (!lines) return;
        if (needed != 0 && hn::AllFalse(d, hn::Ge(most, least))) {
            std::fill_n(lines + j, block, std::uint8_t{0});
            return;
        }
        for (std::size_t v = 0; v < vectors; ++v) {
            const std::size_t at = j + v * n;
            const auto [gx, gy] = gradients_of(v);
            lines_at(at, full, gx, gy, hn::Ge(hn::BitCast(d, hn::LoadU(du32, keys + at)), least));
        }
    };
    const auto block32 = [&](std::size_t j) {
        V most = hn::Zero(d), wide = hn::Zero(d), largest = hn::Zero(d);
        for (std::size_t v = 0; v < vectors; ++v) {
            const auto [gx, gy] = Sobel(d, in, j + v * n, full);
            hn::Store(gx, d, gradients + 2 * v * n);
            hn::Store(gy, d, gradients + (2 * v + 1) * n);
            const auto ax = hn::BitCast(du32, hn::Abs(gx)), ay = hn::BitCast(du32, hn::Abs(gy));
            wide = hn::Or(wide, hn::BitCast(d, hn::Or(ax, ay)));
            // Wraps in a wide lane, which the block's test then throws away.
            const V m = hn::BitCast(d, hn::Add(hn::Mul(ax, ax), hn::Mul(ay, ay)));
            largest = hn::Max(largest, m);
            const V k = key32(m);
            hn::StoreU(hn::BitCast(du32, k), du32, keys + j + v * n);
            most = hn::Max(most, k);
        }
        const bool steep = !hn::AllFalse(d, hn::Gt(wide, narrow_most));
        if (HWY_UNLIKELY(steep)) {
            most = hn::Zero(d);
            for (std::size_t v = 0; v < vectors; ++v)
                most = hn::Max(most, keys_at(j + v * n, full, hn::Load(d, gradients + 2 * v * n),
                                             hn::Load(d, gradients + (2 * v + 1) * n)));
        } else {
            best32 = hn::Max(best32, largest);
        }
        block_lines(j, most, [&](std::size_t v) {
            return std::pair{hn::Load(d, gradients + 2 * v * n), hn::Load(d, gradients + (2 * v + 1) * n)};
        });
        return steep;
    };
    std::size_t j = 0;
#if HWY_TARGET != HWY_SCALAR
    // Most blocks first try the gradients in 16-bit lanes, twice as many,
    // computed modulo 2^16, and M2 as one pairwise multiply-add of each
    // pixel's (gx, gy). They are exact where each difference of two
    // numerators that Sobel takes is below 2^13 in size: a difference of
    // numerators up to narrow_numerator_most that wrapped is at least
    // 2^16 - 57343 = 8193 in size, so none did, and then |gx|, |gy| <=
    // 4 (2^13 - 1) < 2^15 and M2 < 2^31. A block that fails the test (the
    // steep ones: as rare as wide gradients on large pictures) is done again
    // in 32-bit lanes.
    static_assert(65536 - narrow_numerator_most >= 1 << 13);
    const hn::Repartition<std::int16_t, decltype(d)> d16;
    const hn::RebindToUnsigned<decltype(d16)> du16;
    const hn::Rebind<std::int16_t, decltype(d)> dh;  // one 32-bit vector's worth of 16-bit lanes
    using V16 = hn::Vec<decltype(du16)>;
    const std::size_t n16 = hn::Lanes(d16);  // 2 n: a block is vectors / 2 of them
    HWY_ALIGN std::int16_t gradients16[2 * most_vectors * hn::MaxLanes(d)];
    const auto block16 = [&](std::size_t j0) {
        V most = hn::Zero(d), largest = hn::Zero(d);
        V16 wide = hn::Zero(du16);
        for (std::size_t v = 0; v < vectors / 2; ++v) {
            const std::size_t at = j0 + v * n16;
            const auto load = [&](int row, std::size_t col) { return hn::LoadU(du16, in[row] + at + col); };
            const V16 a0 = load(0, 0), a1 = load(0, 1), a2 = load(0, 2);
            const V16 b0 = load(1, 0), b2 = load(1, 2);
            const V16 c0 = load(2, 0), c1 = load(2, 1), c2 = load(2, 2);
            const V16 xa = hn::Sub(a2, a0), xb = hn::Sub(b2, b0), xc = hn::Sub(c2, c0);
            const V16 y0 = hn::Sub(c0, a0), y1 = hn::Sub(c1, a1), y2 = hn::Sub(c2, a2);
            const auto size = [&](V16 x) { return hn::BitCast(du16, hn::Abs(hn::BitCast(d16, x))); };
            // y1 at column c is y0 of the lane after and y2 of the one
            // before: the two cover every y1 of the vector.
            wide = hn::Or(wide, hn::Or(hn::Or(size(xa), size(xb)), hn::Or(hn::Or(size(xc), size(y0)), size(y2))));
            const auto gx = hn::BitCast(d16, hn::Add(hn::Add(xa, xc), hn::ShiftLeft<1>(xb)));
            const auto gy = hn::BitCast(d16, hn::Add(hn::Add(y0, y2), hn::ShiftLeft<1>(y1)));
            hn::Store(gx, d16, gradients16 + 2 * v * n16);
            hn::Store(gy, d16, gradients16 + (2 * v + 1) * n16);
            // Each pixel's (gx, gy) side by side, the first half's pixels then the second's.
            const auto first = hn::InterleaveWholeLower(d16, gx, gy), second = hn::InterleaveWholeUpper(d16, gx, gy);
            const V lower = hn::WidenMulPairwiseAdd(d, first, first);
            const V upper = hn::WidenMulPairwiseAdd(d, second, second);
            largest = hn::Max(largest, hn::Max(lower, upper));
            const V kl = key32(lower), ku = key32(upper);
            hn::StoreU(hn::BitCast(du32, kl), du32, keys + at);
            hn::StoreU(hn::BitCast(du32, ku), du32, keys + at + n);
            most = hn::Max(most, hn::Max(kl, ku));
        }
        if (HWY_UNLIKELY(!hn::AllFalse(du16, hn::Ne(hn::ShiftRight<13>(wide), hn::Zero(du16))))) return false;
        best32 = hn::Max(best32, largest);
        block_lines(j0, most, [&](std::size_t v) {
            return std::pair{hn::PromoteTo(d, hn::Load(dh, gradients16 + v / 2 * 2 * n16 + v % 2 * n)),
                             hn::PromoteTo(d, hn::Load(dh, gradients16 + (v / 2 * 2 + 1) * n16 + v % 2 * n))};
        });
        return true;
    };
    // Steep blocks come in runs (along an edge that follows the row): the
    // block after one with a wide gradient goes to 32-bit lanes at once.
    bool steep = false;
    for (; j + block <= width; j += block)
        if (steep || !block16(j)) steep = block32(j);
#else
    for (; j + block <= width; j += block) block32(j);
#endif
    ForEachVector(d, j, width, one_vector);
    return std::max(static_cast<std::uint64_t>(hn::ReduceMax(di, best)),
                    static_cast<std::uint64_t>(hn::ReduceMax(d, best32)));
}

// The 3 x 3 window of the lanes at j over the rows up, mid, down, as lanes
// of d (of T's size).
template <class V>
struct Window {
    V x, l, r, u, dn, ul, dr, ur, dl;
};
template <class D, typename T, class Part>
HWY_INLINE Window<hn::Vec<D>> LoadWindow(D d, const T* HWY_RESTRICT up, const T* HWY_RESTRICT mid,
                                         const T* HWY_RESTRICT down, std::size_t j, Part part) {
    static_assert(sizeof(T) == sizeof(hn::TFromD<D>));
    const auto load = [&](const T* p) { return part.Load(d, reinterpret_cast<const hn::TFromD<D>*>(p)); };
    return {load(mid + j),    load(mid + j - 1),  load(mid + j + 1), load(up + j),      load(down + j),
            load(up + j - 1), load(down + j + 1), load(up + j + 1),  load(down + j - 1)};
}

// The two neighbours along each lane's line (the thin rule's line codes at
// `lines` + j), the first and the one opposite.
template <class D, class Part>
HWY_INLINE std::pair<hn::Vec<D>, hn::Vec<D>> AlongLine(D d, const Window<hn::Vec<D>>& w,
                                                       const std::uint8_t* HWY_RESTRICT lines, std::size_t j,
                                                       Part part) {
    using T = hn::TFromD<D>;
    const auto code = hn::PromoteTo(d, part.Load(hn::Rebind<std::uint8_t, D>(), lines + j));
    const auto is = [&](std::uint8_t line) { return hn::Eq(code, hn::Set(d, T{line})); };
    const auto horizontal = is(line_horizontal), vertical = is(line_vertical), main = is(line_main_diagonal);
    return {hn::IfThenElse(horizontal, w.l, hn::IfThenElse(vertical, w.u, hn::IfThenElse(main, w.ul, w.ur))),
            hn::IfThenElse(horizontal, w.r, hn::IfThenElse(vertical, w.dn, hn::IfThenElse(main, w.dr, w.dl)))};
}

// The suppressed value of the lanes at `j`: M2 where kept, else 0. Narrow:
// every value is below narrow_limit, so below 2^63, where values compare the
// same as signed lanes, which every target compares in one instruction (AVX2
// has no unsigned 64-bit comparison).
template <bool Narrow, class D, class Part>
HWY_INLINE hn::Vec<D> Suppressed(D d, const std::uint64_t* HWY_RESTRICT up, const std::uint64_t* HWY_RESTRICT mid,
                                 const std::uint64_t* HWY_RESTRICT down, const std::uint8_t* HWY_RESTRICT lines,
                                 std::size_t j, Part part) {
    using V = hn::Vec<D>;
    const hn::RebindToSigned<D> di;
    const auto gt = [&](V a, V b) {
        if constexpr (Narrow)
            return hn::RebindMask(d, hn::Gt(hn::BitCast(di, a), hn::BitCast(di, b)));
        else
            return hn::Gt(a, b);
    };
    const auto ge = [&](V a, V b) { return hn::Not(gt(b, a)); };
    const Window<V> w = LoadWindow(d, up, mid, down, j, part);
    const auto& [x, l, r, u, dn, ul, dr, ur, dl] = w;
    hn::Mask<D> keep;
    if (lines) {
        // The two neighbours along each pixel's line, then one test.
        const auto [before, after] = AlongLine(d, w, lines, j, part);
        keep = hn::And(gt(x, before), ge(x, after));
    } else {
        keep = hn::Or(hn::Or(hn::And(ge(x, l), ge(x, r)), hn::And(ge(x, u), ge(x, dn))),
                      hn::Or(hn::And(ge(x, ul), ge(x, dr)), hn::And(ge(x, ur), ge(x, dl))));
    }
    return hn::IfThenElseZero(keep, x);
}

template <bool Narrow>
void ClassifyRows(const std::uint64_t* HWY_RESTRICT up, const std::uint64_t* HWY_RESTRICT mid,
                  const std::uint64_t* HWY_RESTRICT down, const std::uint8_t* HWY_RESTRICT lines,
                  std::uint8_t* HWY_RESTRICT marks, std::size_t width, std::uint64_t low, std::uint64_t high) {
    const hn::ScalableTag<std::uint64_t> d;
    const hn::Rebind<std::uint8_t, decltype(d)> du8;
    const hn::RebindToSigned<decltype(d)> di;
    using V = hn::Vec<decltype(d)>;
    const std::size_t end = width - 1;
    const std::uint8_t zero = 0 >= high ? mark_edge : 0 >= low ? mark_weak : mark_none;
    marks[0] = zero;
    marks[end] = zero;
    // No value reaches narrow_limit, so a threshold above it tests as narrow_limit does.
    if constexpr (Narrow) {
        low = std::min(low, narrow_limit);
        high = std::min(high, narrow_limit);
    }
    const V lo = hn::Set(d, low), hi = hn::Set(d, high);
    const auto at_least = [&](V v, V t) {
        if constexpr (Narrow)
            return hn::RebindMask(d, hn::Not(hn::Gt(hn::BitCast(di, t), hn::BitCast(di, v))));
        else
            return hn::Ge(v, t);
    };
    ForEachVector(d, 1, end, [&](std::size_t j, auto part) {
        const V v = Suppressed<Narrow>(d, up, mid, down, lines, j, part);
        const V code = hn::IfThenElse(at_least(v, hi), hn::Set(d, std::uint64_t{mark_edge}),
                                      hn::IfThenElseZero(at_least(v, lo), hn::Set(d, std::uint64_t{mark_weak})));
        part.Store(hn::TruncateTo(du8, code), du8, marks + j);
    });
}

void ClassifyRow(const std::uint64_t* up, const std::uint64_t* mid, const std::uint64_t* down,
                 const std::uint8_t* lines, std::uint8_t* marks, std::size_t width, std::uint64_t low,
                 std::uint64_t high) {
    ClassifyRows<false>(up, mid, down, lines, marks, width, low, high);
}
void ClassifyRowNarrow(const std::uint64_t* up, const std::uint64_t* mid, const std::uint64_t* down,
                       const std::uint8_t* lines, std::uint8_t* marks, std::size_t width, std::uint64_t low,
                       std::uint64_t high) {
    ClassifyRows<true>(up, mid, down, lines, marks, width, low, high);
}

template <bool Narrow>
void SuppressKeysRows(const std::uint64_t* HWY_RESTRICT up, const std::uint64_t* HWY_RESTRICT mid,
                      const std::uint64_t* HWY_RESTRICT down, const std::uint8_t* HWY_RESTRICT lines,
                      std::uint16_t* HWY_RESTRICT keys, std::size_t width) {
    const hn::ScalableTag<std::uint64_t> d;
    const hn::Rebind<std::uint16_t, decltype(d)> du16;
    using V = hn::Vec<decltype(d)>;
    const std::size_t end = width - 1;
    keys[0] = 0;
    keys[end] = 0;
    const auto key_at = [&](std::size_t j, auto part) {
        const V v = Suppressed<Narrow>(d, up, mid, down, lines, j, part);
        V key;
        if constexpr (Narrow) {
            // 2^52 + v is a double with v in its mantissa, so subtracting 2^52
            // gives v exactly; its exponent and mantissa bits are then v's bit
            // length and the bits after its leading one: order_key is the top
            // 9 of those under the exponent, less the bias of 1023 (one less,
            // as the length counts the leading one).
            const hn::Repartition<double, decltype(d)> df;
            constexpr std::uint64_t two_52 = std::uint64_t{0x433} << 52;
            const auto exact = hn::Sub(hn::BitCast(df, hn::Or(v, hn::Set(d, two_52))), hn::Set(df, 0x1p52));
            key = hn::Sub(hn::ShiftRight<43>(hn::BitCast(d, exact)), hn::Set(d, std::uint64_t{1022} << 9));
        } else {
            // The leading one shifted to bit 63, the 9 bits below it.
            const V zeros = hn::LeadingZeroCount(v);
            const V top = hn::And(hn::ShiftRight<54>(hn::Shl(v, zeros)), hn::Set(d, std::uint64_t{0x1ff}));
            const V length = hn::Sub(hn::Set(d, std::uint64_t{64}), zeros);
            key = hn::Or(hn::ShiftLeft<9>(length), top);
        }
        return hn::IfThenZeroElse(hn::Eq(v, hn::Zero(d)), key);
    };
    // Four vectors of keys narrowed together: two steps of pairs, where one
    // vector alone takes as many shuffles.
    const std::size_t n = hn::Lanes(d);
    std::size_t j = 1;
    if constexpr (HWY_TARGET != HWY_SCALAR) {
        const hn::Repartition<std::uint32_t, decltype(d)> d32;
        const hn::Repartition<std::uint16_t, decltype(d)> d16;
        for (; j + 4 * n <= end; j += 4 * n) {
            const simd::HWY_NAMESPACE::FullVector full;
            const auto low = hn::OrderedTruncate2To(d32, key_at(j, full), key_at(j + n, full));
            const auto high = hn::OrderedTruncate2To(d32, key_at(j + 2 * n, full), key_at(j + 3 * n, full));
            hn::StoreU(hn::OrderedTruncate2To(d16, low, high), d16, keys + j);
        }
    }
    ForEachVector(d, j, end, [&](std::size_t at, auto part) {
        part.Store(hn::TruncateTo(du16, key_at(at, part)), du16, keys + at);
    });
}

void SuppressKeysRow(const std::uint64_t* up, const std::uint64_t* mid, const std::uint64_t* down,
                     const std::uint8_t* lines, std::uint16_t* keys, std::size_t width) {
    SuppressKeysRows<false>(up, mid, down, lines, keys, width);
}
void SuppressKeysRowNarrow(const std::uint64_t* up, const std::uint64_t* mid, const std::uint64_t* down,
                           const std::uint8_t* lines, std::uint16_t* keys, std::size_t width) {
    SuppressKeysRows<true>(up, mid, down, lines, keys, width);
}

// SuppressKeysRows on narrow keys, in 32-bit lanes: the keys are below
// 2^31, so signed lanes order them the same. The default rule keeps x where
// x >= m, m the least over the four lines of the larger neighbour along
// each: a comparison of keys then leaves the decision open only where x's
// key is inexact and equals m's.
bool SuppressNarrowRow(const std::uint32_t* HWY_RESTRICT up, const std::uint32_t* HWY_RESTRICT mid,
                       const std::uint32_t* HWY_RESTRICT down, const std::uint8_t* HWY_RESTRICT lines,
                       std::uint16_t* HWY_RESTRICT keys, std::size_t width, std::uint32_t needed) {
    const hn::ScalableTag<std::int32_t> d;
    using V = hn::Vec<decltype(d)>;
    const hn::Rebind<std::uint16_t, decltype(d)> du16;
    const hn::RebindToFloat<decltype(d)> df;
    const std::size_t end = width - 1;
    keys[0] = 0;
    keys[end] = 0;
    const V inexact_below = hn::Set(d, static_cast<std::int32_t>(narrow_exact) - 1);
    const V bias = hn::Set(d, 126 << 9);
    const V least = hn::Set(d, static_cast<std::int32_t>(needed));
    auto tie = hn::MaskFalse(d);
    const auto decide = [&](std::size_t j, auto part) {
        const Window<V> w = LoadWindow(d, up, mid, down, j, part);
        const auto wanted = hn::Ge(w.x, least);
        const auto& [x, l, r, u, dn, ul, dr, ur, dl] = w;
        // Lanes past the row's end hold 0, never inexact.
        const auto inexact = hn::Gt(x, inexact_below);
        hn::Mask<decltype(d)> keep, open;
        if (lines) {
            const auto [before, after] = AlongLine(d, w, lines, j, part);
            keep = hn::AndNot(hn::Lt(x, after), hn::Gt(x, before));
            open = hn::Or(hn::Eq(x, before), hn::Eq(x, after));
        } else {
            const V m = hn::Min(hn::Min(hn::Max(l, r), hn::Max(u, dn)), hn::Min(hn::Max(ul, dr), hn::Max(ur, dl)));
            keep = hn::Not(hn::Lt(x, m));
            open = hn::Eq(x, m);
        }
        keep = hn::And(keep, wanted);
        const auto undecided = hn::And(hn::And(inexact, open), wanted);
        tie = hn::Or(tie, undecided);
        // The key of the value kept, 0 elsewhere: the float nearest it (exact
        // or not, rounding keeps the order) to 9 bits after its leading one.
        // 0 and suppressed lanes come out negative, which the demotion
        // saturates to 0.
        const V v = hn::IfThenElseZero(keep, x);
        const V key = hn::Sub(hn::ShiftRight<14>(hn::BitCast(d, hn::ConvertTo(df, v))), bias);
        part.Store(hn::DemoteTo(du16, hn::IfThenElse(undecided, hn::Set(d, narrow_open), key)), du16, keys + j);
    };
    std::size_t j = 1;
    if (needed != 0) {
        // Blocks of a few vectors with no pixel needed are 0 on one test, as
        // in GradientKeysRow.
        const std::size_t n = hn::Lanes(d), block = 4 * n;
        const simd::HWY_NAMESPACE::FullVector full;
        const auto* const x = reinterpret_cast<const std::int32_t*>(mid);
        for (; j + block <= end; j += block) {
            const V most = hn::Max(hn::Max(hn::LoadU(d, x + j), hn::LoadU(d, x + j + n)),
                                   hn::Max(hn::LoadU(d, x + j + 2 * n), hn::LoadU(d, x + j + 3 * n)));
            if (hn::AllFalse(d, hn::Ge(most, least))) {
                std::fill_n(keys + j, block, std::uint16_t{0});
                continue;
            }
            for (std::size_t at = j; at < j + block; at += n) decide(at, full);
        }
    }
    ForEachVector(d, j, end, decide);
    return !hn::AllFalse(d, tie);
}

// Bit j of a row's words is lane j % lanes of the vector at j - j % lanes:
// StoreMaskBits writes lane i as bit i % 8 of byte i / 8, so on a
// little-endian machine each vector's bits land in place, whole bytes at a
// time, if a vector has a multiple of 8 lanes and at most 64 (more, and a
// row's last vector could reach past its last word). Other vectors take the
// plain loop.
static_assert(std::endian::native == std::endian::little);
template <class D>
HWY_INLINE bool whole_bytes(D d) {
    return hn::Lanes(d) % 8 == 0 && hn::Lanes(d) <= 64;
}

std::size_t PackMarksRow(const std::uint8_t* HWY_RESTRICT marks, std::size_t width,
                         std::uint64_t* HWY_RESTRICT candidates, std::uint64_t* HWY_RESTRICT reached) {
    const hn::ScalableTag<std::uint8_t> d;
    using V = hn::Vec<decltype(d)>;
    const std::size_t words = (width + 63) / 64;
    std::size_t weak = 0;
    if (!whole_bytes(d)) {
        std::fill_n(candidates, words, 0);
        std::fill_n(reached, words, 0);
        for (std::size_t j = 0; j < width; ++j) {
            candidates[j / 64] |= std::uint64_t{marks[j] != mark_none} << (j % 64);
            reached[j / 64] |= std::uint64_t{(marks[j] & mark_edge) != 0} << (j % 64);
            weak += marks[j] == mark_weak;
        }
        return weak;
    }
    // The last vector's bytes may stop short of the last word's end.
    candidates[words - 1] = 0;
    reached[words - 1] = 0;
    auto* const c = reinterpret_cast<std::uint8_t*>(candidates);
    auto* const r = reinterpret_cast<std::uint8_t*>(reached);
    const V none = hn::Zero(d), edge = hn::Set(d, mark_edge), w = hn::Set(d, mark_weak);
    ForEachVector(d, 0, width, [&](std::size_t j, auto part) {
        const V m = part.Load(d, marks + j);  // lanes past the row load as mark_none
        weak += hn::CountTrue(d, hn::Eq(m, w));
        hn::StoreMaskBits(d, hn::Ne(m, none), c + j / 8);
        hn::StoreMaskBits(d, hn::Ne(hn::And(m, edge), none), r + j / 8);
    });
    return weak;
}

key_bits_counts KeyBitsRow(const std::uint16_t* HWY_RESTRICT keys, std::size_t width, std::uint16_t low_at_least,
                           std::uint16_t low_unsure, std::uint16_t high_at_least, std::uint16_t high_unsure,
                           std::uint64_t* HWY_RESTRICT candidates, std::uint64_t* HWY_RESTRICT reached,
                           std::uint64_t* HWY_RESTRICT unsure) {
    const std::size_t words = (width + 63) / 64;
    const auto one_by_one = [&] {
        std::fill_n(candidates, words, 0);
        std::fill_n(reached, words, 0);
        std::fill_n(unsure, words, 0);
        key_bits_counts count{0, 0};
        for (std::size_t j = 0; j < width; ++j) {
            const std::uint16_t k = keys[j];
            const std::uint64_t bit = std::uint64_t{1} << (j % 64);
            const bool open = k == low_unsure || k == high_unsure;
            const bool edge = !open && k >= high_at_least, candidate = edge || (!open && k >= low_at_least);
            count.unsure += open;
            count.weak += candidate && !edge;
            if (open) unsure[j / 64] |= bit;
            if (candidate) candidates[j / 64] |= bit;
            if (edge) reached[j / 64] |= bit;
        }
        return count;
    };
    if constexpr (HWY_TARGET == HWY_SCALAR) {
        return one_by_one();
    } else {
        // The keys' tests in 16-bit lanes, two vectors of them to one of
        // bytes, whose mask bits store whole bytes at a time.
        const hn::ScalableTag<std::uint8_t> d8;
        const hn::Repartition<std::uint16_t, decltype(d8)> d;
        using V = hn::Vec<decltype(d)>;
        if (!whole_bytes(d8)) return one_by_one();
        const V lo = hn::Set(d, low_at_least), lu = hn::Set(d, low_unsure);
        const V hi = hn::Set(d, high_at_least), hu = hn::Set(d, high_unsure);
        const std::size_t n = hn::Lanes(d);
        // The last vector's bytes may stop short of the last word's end.
        candidates[words - 1] = 0;
        reached[words - 1] = 0;
        unsure[words - 1] = 0;
        auto* const c = reinterpret_cast<std::uint8_t*>(candidates);
        auto* const r = reinterpret_cast<std::uint8_t*>(reached);
        auto* const u = reinterpret_cast<std::uint8_t*>(unsure);
        key_bits_counts count{0, 0};
        ForEachVector(d8, 0, width, [&](std::size_t j, auto part) {
            const std::size_t lanes = part.Count(d8);
            // Lanes past the row load as 0 and are cleared below.
            const V k0 = lanes >= n ? hn::LoadU(d, keys + j) : hn::LoadN(d, keys + j, lanes);
            const V k1 =
                lanes >= 2 * n ? hn::LoadU(d, keys + j + n) : hn::LoadN(d, keys + j + n, lanes > n ? lanes - n : 0);
            const auto both = [&](auto test) { return hn::OrderedDemote2MasksTo(d8, d, test(k0), test(k1)); };
            const auto valid = part.Valid(d8);
            const auto open = hn::And(both([&](V k) { return hn::Or(hn::Eq(k, lu), hn::Eq(k, hu)); }), valid);
            const auto sure = hn::AndNot(open, valid);
            const auto edge = hn::And(sure, both([&](V k) { return hn::Ge(k, hi); }));
            const auto candidate = hn::Or(edge, hn::And(sure, both([&](V k) { return hn::Ge(k, lo); })));
            count.unsure += hn::CountTrue(d8, open);
            count.weak += hn::CountTrue(d8, hn::AndNot(edge, candidate));
            hn::StoreMaskBits(d8, candidate, c + j / 8);
            hn::StoreMaskBits(d8, edge, r + j / 8);
            hn::StoreMaskBits(d8, open, u + j / 8);
        });
        return count;
    }
}

void BitsToBytes(const std::uint64_t* HWY_RESTRICT bits, std::uint8_t* HWY_RESTRICT bytes, std::size_t width) {
    const hn::ScalableTag<std::uint8_t> d;
    if (!whole_bytes(d)) {
        for (std::size_t j = 0; j < width; ++j) bytes[j] = static_cast<std::uint8_t>((bits[j / 64] >> (j % 64)) & 1);
        return;
    }
    const auto* const b = reinterpret_cast<const std::uint8_t*>(bits);
    const auto one = hn::Set(d, std::uint8_t{1});
    ForEachVector(d, 0, width, [&](std::size_t j, auto part) {
        part.Store(hn::IfThenElseZero(hn::LoadMaskBits(d, b + j / 8), one), d, bytes + j);
    });
}

// fill_bit_row (bit_fill.hpp) on vectors of words. Up the bits, each
// vector's sums carry between its lanes as bits of one word: a lane carries
// out where its sum wrapped (`generate`) and passes a carry on where its sum
// is all ones (`pass`, never both), so the lanes that take a carry in are
// those that (generate << 1 | carry) + pass flips from pass, and its bit past
// the last lane carries on to the next vector. Down the bits, a vector
// changes only where an unreached candidate lies just below a reached bit,
// in its word or across to the word above: the few that do (most runs are
// reached from below) take the plain loop.
bool FillBitRow(const std::uint64_t* HWY_RESTRICT candidates, std::uint64_t* HWY_RESTRICT reached,
                const std::uint64_t* HWY_RESTRICT adjacent, std::size_t words) {
    const hn::ScalableTag<std::uint64_t> d;
    const std::size_t n = hn::Lanes(d);
    // One lane, or more than a word's bits hold with one to carry: plain.
    if (HWY_TARGET == HWY_SCALAR || n > 32) return detail::fill_bit_row(candidates, reached, adjacent, words);
    using V = hn::Vec<decltype(d)>;
    const V ones = hn::Set(d, ~std::uint64_t{0}), one = hn::Set(d, 1);
    V changed = hn::Zero(d);
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < words; i += n) {
        // Lanes past the row load as 0: no candidate, nothing to carry.
        const std::size_t count = std::min(n, words - i);
        const V c = hn::LoadN(d, candidates + i, count);
        const V r = hn::LoadN(d, reached + i, count);
        // The words before and after the row are zero.
        const V a = hn::LoadN(d, adjacent + i, count);
        const V below = hn::LoadN(d, adjacent + i - 1, count), above = hn::LoadN(d, adjacent + i + 1, count);
        const V near =
            hn::Or(hn::Or(hn::Or(a, hn::ShiftLeft<1>(a)), hn::Or(hn::ShiftRight<1>(a), hn::ShiftRight<63>(below))),
                   hn::ShiftLeft<63>(above));
        const V seeds = hn::Or(r, hn::And(near, c));
        const V sum = hn::Add(c, seeds);
        const std::uint64_t generate = hn::BitsFromMask(d, hn::Lt(sum, c));
        const std::uint64_t pass = hn::BitsFromMask(d, hn::Eq(sum, ones));
        const std::uint64_t flipped = ((generate << 1) | carry) + pass;
        const std::uint64_t in = (flipped ^ pass) & ((std::uint64_t{1} << n) - 1);
        carry = (flipped >> n) & 1;
        const V total =
            hn::Add(sum, hn::IfThenElseZero(hn::LoadMaskBits(d, reinterpret_cast<const std::uint8_t*>(&in)), one));
        const V up = hn::Or(hn::AndNot(total, c), seeds);
        changed = hn::Or(changed, hn::Xor(up, r));
        hn::StoreN(up, d, reached + i, count);
    }
    bool down = false;
    for (std::size_t end = words; end > 0;) {
        const std::size_t i = end > n ? end - n : 0, count = end - i;
        const V c = hn::LoadN(d, candidates + i, count);
        const V v = hn::LoadN(d, reached + i, count);
        // The word above each: the next vector's, final already, or the zero
        // word after the row.
        const V above = hn::LoadN(d, reached + i + 1, count);
        const V open = hn::AndNot(v, hn::And(c, hn::Or(hn::ShiftRight<1>(v), hn::ShiftLeft<63>(above))));
        if (!hn::AllTrue(d, hn::Eq(open, hn::Zero(d)))) {
            std::uint64_t from_above = reached[end] << 63;
            for (std::size_t t = end; t-- > i;) {
                const std::uint64_t w = detail::fill_down_word(candidates[t], reached[t], from_above);
                down = down || w != reached[t];
                reached[t] = w;
                from_above = w << 63;
            }
        }
        end = i;
    }
    return down || !hn::AllTrue(d, hn::Eq(changed, hn::Zero(d)));
}

}  // namespace HWY_NAMESPACE
}  // namespace orvandel::ops::detail::exact
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvandel::ops::detail::exact {

HWY_EXPORT(BlurRow8);
HWY_EXPORT(BlurRow16);
HWY_EXPORT(BlurRow32);
HWY_EXPORT(BlurRowPadded8);
HWY_EXPORT(BlurRowPadded16);
HWY_EXPORT(GradientRow16);
HWY_EXPORT(GradientRow32);
HWY_EXPORT(ClassifyRow);
HWY_EXPORT(ClassifyRowNarrow);
HWY_EXPORT(PackMarksRow);
HWY_EXPORT(BitsToBytes);
HWY_EXPORT(FillBitRow);
HWY_EXPORT(KeyBitsRow);
HWY_EXPORT(SuppressKeysRow);
HWY_EXPORT(SuppressKeysRowNarrow);
HWY_EXPORT(GradientKeysRow);
HWY_EXPORT(SuppressNarrowRow);

void blur_row(const std::uint8_t* const in[5], std::uint16_t* out, std::size_t width) {
    HWY_DYNAMIC_DISPATCH(BlurRow8)(in, out, width);
}
void blur_row(const std::uint16_t* const in[5], std::uint32_t* out, std::size_t width) {
    HWY_DYNAMIC_DISPATCH(BlurRow16)(in, out, width);
}
void blur_row(const std::uint32_t* const in[5], std::uint32_t* out, std::size_t width) {
    HWY_DYNAMIC_DISPATCH(BlurRow32)(in, out, width);
}
void blur_row_padded(const std::uint8_t* const in[5], std::uint16_t* out, std::size_t cols, const column_pad& pad) {
    HWY_DYNAMIC_DISPATCH(BlurRowPadded8)(in, out, cols, pad);
}
void blur_row_padded(const std::uint16_t* const in[5], std::uint32_t* out, std::size_t cols, const column_pad& pad) {
    HWY_DYNAMIC_DISPATCH(BlurRowPadded16)(in, out, cols, pad);
}

std::uint64_t gradient_row(const std::uint16_t* const in[3], std::uint64_t* m2, std::uint8_t* lines,
                           std::size_t width) {
    return HWY_DYNAMIC_DISPATCH(GradientRow16)(in, m2, lines, width);
}
std::uint64_t gradient_row(const std::uint32_t* const in[3], std::uint64_t* m2, std::uint8_t* lines,
                           std::size_t width) {
    return HWY_DYNAMIC_DISPATCH(GradientRow32)(in, m2, lines, width);
}

void classify_row(const std::uint64_t* up, const std::uint64_t* mid, const std::uint64_t* down,
                  const std::uint8_t* lines, std::uint8_t* marks, std::size_t width, std::uint64_t low,
                  std::uint64_t high, std::uint64_t most) {
    if (most < narrow_limit)  // the same marks, in fewer instructions
        return HWY_DYNAMIC_DISPATCH(ClassifyRowNarrow)(up, mid, down, lines, marks, width, low, high);
    HWY_DYNAMIC_DISPATCH(ClassifyRow)(up, mid, down, lines, marks, width, low, high);
}

std::size_t pack_marks_row(const std::uint8_t* marks, std::size_t width, std::uint64_t* candidates,
                           std::uint64_t* reached) {
    return HWY_DYNAMIC_DISPATCH(PackMarksRow)(marks, width, candidates, reached);
}

void bits_to_bytes(const std::uint64_t* bits, std::uint8_t* bytes, std::size_t width) {
    HWY_DYNAMIC_DISPATCH(BitsToBytes)(bits, bytes, width);
}
bool fill_bit_row(const std::uint64_t* candidates, std::uint64_t* reached, const std::uint64_t* adjacent,
                  std::size_t words) {
    return HWY_DYNAMIC_DISPATCH(FillBitRow)(candidates, reached, adjacent, words);
}

key_bits_counts key_bits_row(const std::uint16_t* keys, std::size_t width, std::uint16_t low_at_least,
                             std::uint16_t low_unsure, std::uint16_t high_at_least, std::uint16_t high_unsure,
                             std::uint64_t* candidates, std::uint64_t* reached, std::uint64_t* unsure) {
    return HWY_DYNAMIC_DISPATCH(KeyBitsRow)(keys, width, low_at_least, low_unsure, high_at_least, high_unsure,
                                            candidates, reached, unsure);
}

void suppress_keys_row(const std::uint64_t* up, const std::uint64_t* mid, const std::uint64_t* down,
                       const std::uint8_t* lines, std::uint16_t* keys, std::size_t width, std::uint64_t most) {
    if (most < narrow_limit)  // the same keys, in fewer instructions
        return HWY_DYNAMIC_DISPATCH(SuppressKeysRowNarrow)(up, mid, down, lines, keys, width);
    HWY_DYNAMIC_DISPATCH(SuppressKeysRow)(up, mid, down, lines, keys, width);
}

std::uint64_t gradient_keys_row(const std::uint16_t* const in[3], std::uint32_t* keys, std::uint8_t* lines,
                                std::size_t width, std::uint32_t needed) {
    return HWY_DYNAMIC_DISPATCH(GradientKeysRow)(in, keys, lines, width, needed);
}

bool suppress_narrow_row(const std::uint32_t* up, const std::uint32_t* mid, const std::uint32_t* down,
                         const std::uint8_t* lines, std::uint16_t* keys, std::size_t width, std::uint32_t needed) {
    return HWY_DYNAMIC_DISPATCH(SuppressNarrowRow)(up, mid, down, lines, keys, width, needed);
}

// A histogram is a scatter, which no SIMD target does better than this loop.
void histogram_row(const std::uint64_t* values, const std::uint8_t* inside, std::size_t n, int shift,
                   std::uint64_t prefix, std::uint32_t* counts) {
    const int above = shift + 16;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t v = values[k];
        if (inside && !inside[k]) continue;
        if (above < 64 && (v >> above) != prefix) continue;
        ++counts[(v >> shift) & 0xffff];
    }
}

}  // namespace orvandel::ops::detail::exact
#endif
