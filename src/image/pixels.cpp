#include "image/pixels.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "image/pixels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace orvandel::image::detail {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

void floats_to_bytes(const float* HWY_RESTRICT in, std::uint8_t* HWY_RESTRICT out, std::size_t n) {
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di;
    const hn::Rebind<std::uint8_t, decltype(df)> du8;
    const std::size_t lanes = hn::Lanes(df);
    const auto lo = hn::Set(df, -2147483648.0f);
    const auto hi = hn::Set(df, 2147483648.0f);
    const auto low_byte = hn::Set(di, 0xFF);
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto v = hn::LoadU(df, in + i);
        // Lanes outside the int range (NaN included) become 0.0 before the
        // conversion, so it only ever sees values it converts exactly.
        const auto in_range = hn::And(hn::Ge(v, lo), hn::Lt(v, hi));
        const auto whole = hn::ConvertTo(di, hn::IfThenElseZero(in_range, v));
        hn::StoreU(hn::DemoteTo(du8, hn::And(whole, low_byte)), du8, out + i);
    }
    for (; i < n; ++i) out[i] = to_byte(in[i]);
}

void bytes_to_floats(const std::uint8_t* HWY_RESTRICT in, float* HWY_RESTRICT out, std::size_t n) {
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di;
    const hn::Rebind<std::uint8_t, decltype(df)> du8;
    const std::size_t lanes = hn::Lanes(df);
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes)
        hn::StoreU(hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(du8, in + i))), df, out + i);
    for (; i < n; ++i) out[i] = static_cast<float>(in[i]);
}

const char* target_name() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace orvandel::image::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvandel::image::detail {

HWY_EXPORT(floats_to_bytes);
HWY_EXPORT(bytes_to_floats);
HWY_EXPORT(target_name);

void floats_to_bytes_scalar(const float* in, std::uint8_t* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = to_byte(in[i]);
}

void bytes_to_floats_scalar(const std::uint8_t* in, float* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]);
}

void floats_to_bytes(const float* in, std::uint8_t* out, std::size_t n) noexcept {
    HWY_DYNAMIC_DISPATCH(floats_to_bytes)(in, out, n);
}

void bytes_to_floats(const std::uint8_t* in, float* out, std::size_t n) noexcept {
    HWY_DYNAMIC_DISPATCH(bytes_to_floats)(in, out, n);
}

const char* pixels_target_name() noexcept { return HWY_DYNAMIC_DISPATCH(target_name)(); }

}  // namespace orvandel::image::detail
#endif  // HWY_ONCE
