/*
 * Converts runs of pixels between floats and bytes with Highway vectors, matching to_byte element
 * for element. The code is compiled once per CPU target, because foreach_target.h includes it
 * again for each, so every kernel exists in several target namespaces. The HWY_ONCE part is
 * compiled a single time: it exports those kernels and defines the public functions that choose
 * one at run time.
 */
#include "image/detail/pixels.hpp"

#undef HWY_TARGET_INCLUDE
// Has to name this very file as the include path finds it, since foreach_target.h includes this
// string.
#define HWY_TARGET_INCLUDE "image/pixels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "ops/simd-inl.h"

HWY_BEFORE_NAMESPACE();
namespace orvandel::image::detail {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
using simd::HWY_NAMESPACE::ForEachVector;

void FloatsToBytes(const float* HWY_RESTRICT in, std::uint8_t* HWY_RESTRICT out, std::size_t n) {
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di;
    const hn::Rebind<std::uint8_t, decltype(df)> du8;
    const auto lo = hn::Set(df, -2147483648.0f);
    // This is 2^31, one past the largest int; the largest int itself has no exact float, hence the
    // strict Lt against this bound.
    const auto hi = hn::Set(df, 2147483648.0f);
    const auto low_byte = hn::Set(di, 0xFF);
    ForEachVector(df, 0, n, [&](std::size_t i, auto part) {
        const auto v = part.Load(df, in + i);
        // Lanes outside the int range (NaN included) become 0.0 before the
        // conversion, so it only ever sees values it converts exactly.
        const auto in_range = hn::And(hn::Ge(v, lo), hn::Lt(v, hi));
        const auto whole = hn::ConvertTo(di, hn::IfThenElseZero(in_range, v));
        // DemoteTo saturates, so the mask has to come first to keep the low byte: 300.7 becomes
        // 300, then 300 & 255 = 44, where demoting directly would give 255. Likewise -1.0 gives
        // 255, not 0.
        part.Store(hn::DemoteTo(du8, hn::And(whole, low_byte)), du8, out + i);
    });
}

void BytesToFloats(const std::uint8_t* HWY_RESTRICT in, float* HWY_RESTRICT out, std::size_t n) {
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di;
    const hn::Rebind<std::uint8_t, decltype(df)> du8;
    ForEachVector(df, 0, n, [&](std::size_t i, auto part) {
        part.Store(hn::ConvertTo(df, hn::PromoteTo(di, part.Load(du8, in + i))), df, out + i);
    });
}

}  // namespace HWY_NAMESPACE
}  // namespace orvandel::image::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvandel::image::detail {

HWY_EXPORT(FloatsToBytes);
HWY_EXPORT(BytesToFloats);

void floats_to_bytes(const float* in, std::uint8_t* out, std::size_t n) noexcept {
    HWY_DYNAMIC_DISPATCH(FloatsToBytes)(in, out, n);
}

void bytes_to_floats(const std::uint8_t* in, float* out, std::size_t n) noexcept {
    HWY_DYNAMIC_DISPATCH(BytesToFloats)(in, out, n);
}

}  // namespace orvandel::image::detail
#endif  // HWY_ONCE
