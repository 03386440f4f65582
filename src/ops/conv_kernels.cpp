// SIMD convolution loops, compiled once per Highway target and dispatched at
// run time. Each lane is one output pixel: it starts from +0.0 and adds its
// rounded products in kernel order (rows outer), exactly as the plain loop
// does, so every target gives the same bits. A NaN sum is stored as the
// canonical quiet NaN (ops/simd-inl.h).

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ops/conv_kernels.cpp"
#include <hwy/cache_control.h>
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "ops/detail/kernels.hpp"
#include "ops/detail/vector-inl.h"
#include "ops/simd-inl.h"

HWY_BEFORE_NAMESPACE();
namespace orvandel::ops::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using simd::HWY_NAMESPACE::Canonical;

// Four vectors of neighbouring outputs at once: their sums are independent, so
// the adds of one pixel wait on each other but not on the other vectors'.
template <int KH, int KW>
HWY_INLINE void conv_row_fixed(DF d, const float* HWY_RESTRICT src, std::ptrdiff_t stride,
                               const float* HWY_RESTRICT ker, float* HWY_RESTRICT dst, std::ptrdiff_t cols) {
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(hn::Lanes(d));
    std::ptrdiff_t j = 0;
    for (; j + 4 * n <= cols; j += 4 * n) {
        VF a0 = hn::Zero(d), a1 = hn::Zero(d), a2 = hn::Zero(d), a3 = hn::Zero(d);
#pragma GCC unroll 8
        for (int k = 0; k < KH; ++k) {
            const float* row = src + k * stride + j;
#pragma GCC unroll 8
            for (int l = 0; l < KW; ++l) {
                const VF w = hn::Set(d, ker[k * KW + l]);
                a0 = hn::Add(a0, hn::Mul(hn::LoadU(d, row + l), w));
                a1 = hn::Add(a1, hn::Mul(hn::LoadU(d, row + l + n), w));
                a2 = hn::Add(a2, hn::Mul(hn::LoadU(d, row + l + 2 * n), w));
                a3 = hn::Add(a3, hn::Mul(hn::LoadU(d, row + l + 3 * n), w));
            }
        }
        hn::StoreU(Canonical(d, a0), d, dst + j);
        hn::StoreU(Canonical(d, a1), d, dst + j + n);
        hn::StoreU(Canonical(d, a2), d, dst + j + 2 * n);
        hn::StoreU(Canonical(d, a3), d, dst + j + 3 * n);
    }
    // The rest one vector at a time; the last, partial one reads only
    // elements of its own rows.
    ForEachVector(d, static_cast<std::size_t>(j), static_cast<std::size_t>(cols), [&](std::size_t at, auto part) {
        VF a = hn::Zero(d);
#pragma GCC unroll 8
        for (int k = 0; k < KH; ++k) {
            const float* row = src + k * stride + at;
#pragma GCC unroll 8
            for (int l = 0; l < KW; ++l) a = hn::Add(a, hn::Mul(part.Load(d, row + l), hn::Set(d, ker[k * KW + l])));
        }
        part.Store(Canonical(d, a), d, dst + at);
    });
}

// Several output rows at once: each loaded input vector is multiplied into
// every output row whose window covers it, which cuts the loads per output
// several-fold. Each accumulator still receives its taps in kernel order: input
// rows ascending (that is, kernel rows ascending), columns inner. Returns the
// first column left to the single-row loop. This is the one loop that keeps a
// shape of its own rather than ForEachVector's: its speed is the unrolling
// across rows, and whatever columns it leaves go to conv_row_fixed.
#if !HWY_HAVE_SCALABLE
//
// With `ahead`, the R input rows that the next block of R output rows adds are
// prefetched a little ahead of the columns being read: the hardware's own
// prefetch does not keep up with the many rows read at once, and the loads
// then wait on memory.
template <int KH, int KW, int R, int U>
HWY_INLINE std::ptrdiff_t conv_rows_fixed(DF d, const float* HWY_RESTRICT src, std::ptrdiff_t stride,
                                          const float* HWY_RESTRICT ker, float* HWY_RESTRICT dst,
                                          std::ptrdiff_t dst_stride, std::ptrdiff_t cols, bool ahead) {
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(hn::Lanes(d));
    constexpr std::ptrdiff_t distance = 64;  // elements: four cache lines
    std::ptrdiff_t j = 0;
    for (; j + U * n <= cols; j += U * n) {
        if (ahead && j + distance < cols)
#pragma GCC unroll 8
            for (int q = 0; q < R; ++q) hwy::Prefetch(src + (R + KH - 1 + q) * stride + j + distance);
        VF acc[R][U];
#pragma GCC unroll 8
        for (int q = 0; q < R; ++q)
#pragma GCC unroll 8
            for (int u = 0; u < U; ++u) acc[q][u] = hn::Zero(d);
#pragma GCC unroll 16
        for (int r = 0; r < R + KH - 1; ++r) {
            const float* row = src + r * stride + j;
#pragma GCC unroll 8
            for (int l = 0; l < KW; ++l) {
                VF x[U];
#pragma GCC unroll 8
                for (int u = 0; u < U; ++u) x[u] = hn::LoadU(d, row + l + u * n);
#pragma GCC unroll 8
                for (int q = 0; q < R; ++q) {
                    const int k = r - q;
                    if (k < 0 || k >= KH) continue;
                    const VF w = hn::Set(d, ker[k * KW + l]);
#pragma GCC unroll 8
                    for (int u = 0; u < U; ++u) acc[q][u] = hn::Add(acc[q][u], hn::Mul(x[u], w));
                }
            }
        }
#pragma GCC unroll 8
        for (int q = 0; q < R; ++q)
#pragma GCC unroll 8
            for (int u = 0; u < U; ++u) hn::StoreU(Canonical(d, acc[q][u]), d, dst + q * dst_stride + j + u * n);
    }
    return j;
}
#endif

// Any other kernel size: the same order of additions, with run-time extents.
HWY_INLINE void conv_row_any(DF d, const float* HWY_RESTRICT src, std::ptrdiff_t stride, const float* HWY_RESTRICT ker,
                             int kh, int kw, float* HWY_RESTRICT dst, std::ptrdiff_t cols) {
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(hn::Lanes(d));
    std::ptrdiff_t j = 0;
    for (; j + 2 * n <= cols; j += 2 * n) {
        VF a0 = hn::Zero(d), a1 = hn::Zero(d);
        for (int k = 0; k < kh; ++k) {
            const float* row = src + k * stride + j;
            for (int l = 0; l < kw; ++l) {
                const VF w = hn::Set(d, ker[k * kw + l]);
                a0 = hn::Add(a0, hn::Mul(hn::LoadU(d, row + l), w));
                a1 = hn::Add(a1, hn::Mul(hn::LoadU(d, row + l + n), w));
            }
        }
        hn::StoreU(Canonical(d, a0), d, dst + j);
        hn::StoreU(Canonical(d, a1), d, dst + j + n);
    }
    ForEachVector(d, static_cast<std::size_t>(j), static_cast<std::size_t>(cols), [&](std::size_t at, auto part) {
        VF a = hn::Zero(d);
        for (int k = 0; k < kh; ++k) {
            const float* row = src + k * stride + at;
            for (int l = 0; l < kw; ++l) a = hn::Add(a, hn::Mul(part.Load(d, row + l), hn::Set(d, ker[k * kw + l])));
        }
        part.Store(Canonical(d, a), d, dst + at);
    });
}

void ConvValid(const float* HWY_RESTRICT image, std::ptrdiff_t image_cols, const float* HWY_RESTRICT kernel, int kh,
               int kw, float* HWY_RESTRICT out, std::ptrdiff_t out_rows, std::ptrdiff_t out_cols,
               std::ptrdiff_t more_rows) {
    const DF d;
    std::ptrdiff_t i = 0;
#if !HWY_HAVE_SCALABLE
    if (kh == 5 && kw == 5) {
        // Four rows by one vector measured fastest on AVX2 and AVX-512 alike:
        // the adds, not the loads, set the pace from there on.
        constexpr int rows = 4;
        for (; i + rows <= out_rows; i += rows) {
            const float* src = image + i * image_cols;
            float* dst = out + i * out_cols;
            // The rows the next block adds must exist.
            const bool ahead = i + 2 * rows <= out_rows + more_rows;
            const std::ptrdiff_t j =
                conv_rows_fixed<5, 5, rows, 1>(d, src, image_cols, kernel, dst, out_cols, out_cols, ahead);
            if (j < out_cols)
                for (int q = 0; q < rows; ++q)
                    conv_row_fixed<5, 5>(d, src + q * image_cols + j, image_cols, kernel, dst + q * out_cols + j,
                                         out_cols - j);
        }
    }
#endif
    for (; i < out_rows; ++i) {
        const float* src = image + i * image_cols;
        float* dst = out + i * out_cols;
        if (kh == 5 && kw == 5)
            conv_row_fixed<5, 5>(d, src, image_cols, kernel, dst, out_cols);
        else if (kh == 3 && kw == 3)
            conv_row_fixed<3, 3>(d, src, image_cols, kernel, dst, out_cols);
        else
            conv_row_any(d, src, image_cols, kernel, kh, kw, dst, out_cols);
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace orvandel::ops::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvandel::ops::detail {

HWY_EXPORT(ConvValid);

void conv_valid(const float* image, std::ptrdiff_t image_cols, const float* kernel, int kh, int kw, float* out,
                std::ptrdiff_t out_rows, std::ptrdiff_t out_cols, std::ptrdiff_t more_rows) {
    HWY_DYNAMIC_DISPATCH(ConvValid)(image, image_cols, kernel, kh, kw, out, out_rows, out_cols, more_rows);
}

}  // namespace orvandel::ops::detail
#endif  // HWY_ONCE
