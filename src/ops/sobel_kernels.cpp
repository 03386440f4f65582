// SIMD Sobel loops, compiled once per Highway target and dispatched at run
// time. One pass gives both gradients, the magnitude and the running maximum,
// so no gradient image is ever stored. Each lane is one output pixel whose two
// sums add their nine products in kernel order, as the plain loops do; a NaN
// magnitude is stored as the canonical quiet NaN (ops/simd-inl.h).

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ops/sobel_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "ops/detail/kernels.hpp"
#include "ops/detail/vector-inl.h"
#include "ops/simd-inl.h"

HWY_BEFORE_NAMESPACE();
namespace orvandel::ops::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

template <class Load>
HWY_INLINE VF magnitude(DF d, const float* HWY_RESTRICT src, std::ptrdiff_t stride, const float* HWY_RESTRICT kx,
                        const float* HWY_RESTRICT ky, Load load) {
    VF gx, gy;
    Gradients(d, src, stride, kx, ky, load, gx, gy);
    return Magnitude(d, gx, gy);
}

float SobelMagnitude(const float* HWY_RESTRICT image, std::ptrdiff_t image_cols, const float* HWY_RESTRICT kx,
                     const float* HWY_RESTRICT ky, float* HWY_RESTRICT out, std::ptrdiff_t out_rows,
                     std::ptrdiff_t out_cols) {
    const DF d;
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(hn::Lanes(d));
    const float floor = -2147483648.0f;
    VF best0 = hn::Set(d, floor), best1 = hn::Set(d, floor);
    const auto all = hn::FirstN(d, hn::Lanes(d));
    const auto load_full = [d](const float* p) { return hn::LoadU(d, p); };
    for (std::ptrdiff_t i = 0; i < out_rows; ++i) {
        const float* src = image + i * image_cols;
        float* dst = out + i * out_cols;
        std::ptrdiff_t j = 0;
        for (; j + 2 * n <= out_cols; j += 2 * n) {
            const VF m0 = magnitude(d, src + j, image_cols, kx, ky, load_full);
            const VF m1 = magnitude(d, src + j + n, image_cols, kx, ky, load_full);
            hn::StoreU(m0, d, dst + j);
            hn::StoreU(m1, d, dst + j + n);
            best0 = KeepGreater(all, m0, best0);
            best1 = KeepGreater(all, m1, best1);
        }
        // Lanes past the row end load zeros; they are neither stored nor
        // allowed into the maximum.
        ForEachVector(d, static_cast<std::size_t>(j), static_cast<std::size_t>(out_cols),
                      [&](std::size_t at, auto part) {
                          const auto load = [d, part](const float* p) { return part.Load(d, p); };
                          const VF m = magnitude(d, src + at, image_cols, kx, ky, load);
                          part.Store(m, d, dst + at);
                          best0 = KeepGreater(part.Valid(d), m, best0);
                      });
    }
    best0 = KeepGreater(all, best1, best0);
    return LargestLane(d, best0, floor);
}

void ScaleInPlace(float* HWY_RESTRICT data, std::size_t size, float scale) {
    const DF d;
    const VF s = hn::Set(d, scale);
    ForEachVector(d, 0, size,
                  [&](std::size_t j, auto part) { part.Store(hn::Mul(part.Load(d, data + j), s), d, data + j); });
}

}  // namespace HWY_NAMESPACE
}  // namespace orvandel::ops::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvandel::ops::detail {

HWY_EXPORT(SobelMagnitude);
HWY_EXPORT(ScaleInPlace);

float sobel_magnitude(const float* image, std::ptrdiff_t image_cols, const float* kx, const float* ky, float* out,
                      std::ptrdiff_t out_rows, std::ptrdiff_t out_cols) {
    return HWY_DYNAMIC_DISPATCH(SobelMagnitude)(image, image_cols, kx, ky, out, out_rows, out_cols);
}

void scale_in_place(float* data, std::size_t n, float scale) { HWY_DYNAMIC_DISPATCH(ScaleInPlace)(data, n, scale); }

}  // namespace orvandel::ops::detail
#endif  // HWY_ONCE
