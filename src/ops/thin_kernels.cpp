// SIMD kernels of thin suppression (the rule is in ops/detail/thin.hpp),
// compiled once per Highway target and dispatched at run time. Each lane is
// one pixel and sees exactly the operations of the plain forms: the gradients
// and magnitudes are sobel_kernels.cpp's (ops/detail/vector-inl.h), and the
// four lines' keep masks are all computed and one is picked by the pixel's
// code, so no lane ever depends on its neighbours' choices.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ops/thin_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>

#include "ops/detail/edge_kernels.hpp"
#include "ops/detail/thin.hpp"
#include "ops/detail/vector-inl.h"
#include "ops/simd-inl.h"

HWY_BEFORE_NAMESPACE();
namespace orvandel::ops::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

HWY_INLINE VI line_code(DF d, VF gx, VF gy) {
    const DI di;
    const VF ax = hn::Abs(gx);
    const VF ay = hn::Abs(gy);
    const VF t1 = hn::Mul(ax, hn::Set(d, tan_22_5));
    const VF t2 = hn::Mul(ax, hn::Set(d, tan_67_5));
    const VF zero = hn::Zero(d);
    const auto alike = hn::Not(hn::Xor(hn::Lt(gx, zero), hn::Lt(gy, zero)));
    const VI diagonal =
        hn::IfThenElse(hn::RebindMask(di, alike), hn::Set(di, line_main_diagonal), hn::Set(di, line_anti_diagonal));
    const VI steep = hn::IfThenElse(hn::RebindMask(di, hn::Ge(ay, t2)), hn::Set(di, line_vertical), diagonal);
    return hn::IfThenElse(hn::RebindMask(di, hn::Le(ay, t1)), hn::Set(di, line_horizontal), steep);
}

float SobelMagnitudeLines(const float* HWY_RESTRICT image, std::ptrdiff_t image_cols, const float* HWY_RESTRICT kx,
                          const float* HWY_RESTRICT ky, float* HWY_RESTRICT out, std::uint8_t* HWY_RESTRICT lines,
                          std::ptrdiff_t lines_stride, std::ptrdiff_t out_rows, std::ptrdiff_t out_cols) {
    const DF d;
    const DU8 du8;
    const float floor = -2147483648.0f;
    VF best = hn::Set(d, floor);
    for (std::ptrdiff_t i = 0; i < out_rows; ++i) {
        const float* src = image + i * image_cols;
        float* dst = out + i * out_cols;
        std::uint8_t* codes = lines + i * lines_stride;
        ForEachVector(d, 0, static_cast<std::size_t>(out_cols), [&](std::size_t at, auto part) {
            const auto load = [d, part](const float* p) { return part.Load(d, p); };
            VF gx, gy;
            Gradients(d, src + at, image_cols, kx, ky, load, gx, gy);
            const VF m = Magnitude(d, gx, gy);
            part.Store(m, d, dst + at);
            part.Store(hn::DemoteTo(du8, line_code(d, gx, gy)), du8, codes + at);
            // Lanes past the row end are not valid; NaN is never greater.
            best = KeepGreater(part.Valid(d), m, best);
        });
    }
    return LargestLane(d, best, floor);
}

// Both neighbours of every line, then the pick: first strictly, second not.
HWY_INLINE VF keep_along(DF d, VI code, VF x, VF l, VF r, VF u, VF dn, VF ul, VF dr, VF ur, VF dl) {
    const DI di;
    const auto horizontal = hn::And(hn::Gt(x, l), hn::Ge(x, r));
    const auto vertical = hn::And(hn::Gt(x, u), hn::Ge(x, dn));
    const auto main_diagonal = hn::And(hn::Gt(x, ul), hn::Ge(x, dr));
    const auto anti_diagonal = hn::And(hn::Gt(x, ur), hn::Ge(x, dl));
    const auto is = [&](std::uint8_t line) { return hn::RebindMask(d, hn::Eq(code, hn::Set(di, line))); };
    const auto keep =
        hn::Or(hn::Or(hn::And(is(line_horizontal), horizontal), hn::And(is(line_vertical), vertical)),
               hn::Or(hn::And(is(line_main_diagonal), main_diagonal), hn::And(is(line_anti_diagonal), anti_diagonal)));
    return hn::IfThenElseZero(keep, x);
}

void ThinRow(const float* HWY_RESTRICT up, const float* HWY_RESTRICT mid, const float* HWY_RESTRICT down,
             const std::uint8_t* HWY_RESTRICT lines, float* HWY_RESTRICT out, std::size_t width) {
    const DF d;
    const DI di;
    const DU8 du8;
    const std::size_t end = width - 1;
    out[0] = 0.0f;
    out[end] = 0.0f;
    ForEachVector(d, 1, end, [&](std::size_t j, auto part) {
        const auto load = [&](const float* p) { return part.Load(d, p); };
        const VI code = hn::PromoteTo(di, part.Load(du8, lines + j));
        part.Store(
            keep_along(d, code, load(mid + j), load(mid + j - 1), load(mid + j + 1), load(up + j), load(down + j),
                       load(up + j - 1), load(down + j + 1), load(up + j + 1), load(down + j - 1)),
            d, out + j);
    });
}

// Thin suppression classified straight into marks, the strong pixels' map
// indexes appended to `queue`. `marks` comes in holding the row's line codes
// and goes out holding its marks: each vector's codes are read before its
// marks are written, and no lane reads another's code.
std::size_t ThinClassifyRow(const float* HWY_RESTRICT up, const float* HWY_RESTRICT mid, const float* HWY_RESTRICT down,
                            std::uint8_t* HWY_RESTRICT marks, std::size_t width, float low, float high,
                            std::uint32_t first, std::uint32_t* HWY_RESTRICT queue) {
    return ClassifyFramedRow(marks, width, low, high, first, queue, [&](std::uint32_t* tail) {
        const DF d;
        const DI di;
        const DU8 du8;
        const VF lo = hn::Set(d, low);
        const VF hi = hn::Set(d, high);
        std::size_t pushed = 0;
        ForEachVector(d, 1, width - 1, [&](std::size_t j, auto part) {
            const auto load = [&](const float* p) { return part.Load(d, p); };
            const VI code = hn::PromoteTo(di, part.Load(du8, marks + j));
            const VF v =
                keep_along(d, code, load(mid + j), load(mid + j - 1), load(mid + j + 1), load(up + j), load(down + j),
                           load(up + j - 1), load(down + j + 1), load(up + j + 1), load(down + j - 1));
            pushed +=
                ClassifyVector(d, v, part, lo, hi, marks + j, static_cast<std::uint32_t>(first + j), tail + pushed);
        });
        return pushed;
    });
}

}  // namespace HWY_NAMESPACE
}  // namespace orvandel::ops::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvandel::ops::detail {

HWY_EXPORT(SobelMagnitudeLines);
HWY_EXPORT(ThinRow);
HWY_EXPORT(ThinClassifyRow);

float sobel_magnitude_lines(const float* image, std::ptrdiff_t image_cols, const float* kx, const float* ky, float* out,
                            std::uint8_t* lines, std::ptrdiff_t lines_stride, std::ptrdiff_t out_rows,
                            std::ptrdiff_t out_cols) {
    return HWY_DYNAMIC_DISPATCH(SobelMagnitudeLines)(image, image_cols, kx, ky, out, lines, lines_stride, out_rows,
                                                     out_cols);
}

void thin_row(const float* up, const float* mid, const float* down, const std::uint8_t* lines, float* out,
              std::size_t width) {
    HWY_DYNAMIC_DISPATCH(ThinRow)(up, mid, down, lines, out, width);
}

std::size_t thin_classify_row(const float* up, const float* mid, const float* down, std::uint8_t* marks,
                              std::size_t width, float low, float high, std::uint32_t first, std::uint32_t* queue) {
    return HWY_DYNAMIC_DISPATCH(ThinClassifyRow)(up, mid, down, marks, width, low, high, first, queue);
}

}  // namespace orvandel::ops::detail
#endif  // HWY_ONCE
