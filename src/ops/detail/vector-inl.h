// What the ops kernel files do to one vector of pixels alike: the Sobel
// gradients and the running maximum of their magnitudes (sobel_kernels.cpp,
// thin_kernels.cpp), so that both give the same bits, and the hysteresis
// marks (edge_kernels.cpp, thin_kernels.cpp). Included once per Highway
// target from inside a kernel file's foreach_target pass, hence the toggling
// include guard instead of #pragma once.

#if defined(ORVANDEL_OPS_DETAIL_VECTOR_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ORVANDEL_OPS_DETAIL_VECTOR_INL_H_
#undef ORVANDEL_OPS_DETAIL_VECTOR_INL_H_
#else
#define ORVANDEL_OPS_DETAIL_VECTOR_INL_H_
#endif

#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>

#include "ops/detail/edge_kernels.hpp"
#include "ops/simd-inl.h"

HWY_BEFORE_NAMESPACE();
namespace orvandel::ops::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The vectors of the ops kernels: float lanes, and the int32 and byte lanes
// that line codes and marks travel in.
using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using DU8 = hn::Rebind<std::uint8_t, DI>;
using VF = hn::Vec<DF>;
using VI = hn::Vec<DI>;
using simd::HWY_NAMESPACE::ForEachVector;
using simd::HWY_NAMESPACE::PartialVector;

// Each lane adds its nine products in kernel order, as the plain loops do.
// The taps are multiplied like any other, zeros and ones included: 0 x inf is
// NaN and -1 x NaN keeps the NaN's sign, which a shortcut would not. The
// weights arrive through memory, so the compiler cannot fold them away.
template <class Load>
HWY_INLINE void Gradients(DF d, const float* HWY_RESTRICT src, std::ptrdiff_t stride, const float* HWY_RESTRICT kx,
                          const float* HWY_RESTRICT ky, Load load, VF& gx, VF& gy) {
    gx = hn::Zero(d);
    gy = hn::Zero(d);
#pragma GCC unroll 3
    for (int k = 0; k < 3; ++k) {
#pragma GCC unroll 3
        for (int l = 0; l < 3; ++l) {
            const VF p = load(src + k * stride + l);
            gx = hn::Add(gx, hn::Mul(p, hn::Set(d, kx[k * 3 + l])));
            gy = hn::Add(gy, hn::Mul(p, hn::Set(d, ky[k * 3 + l])));
        }
    }
}

HWY_INLINE VF Magnitude(DF d, VF gx, VF gy) {
    return simd::HWY_NAMESPACE::Canonical(d, hn::Sqrt(hn::Add(hn::Mul(gx, gx), hn::Mul(gy, gy))));
}

// A lane takes a new value only when it is strictly greater: NaN never does.
HWY_INLINE VF KeepGreater(hn::Mask<DF> valid, VF value, VF best) {
    return hn::IfThenElse(hn::And(valid, hn::Gt(value, best)), value, best);
}

// The largest lane of `best`, or `floor` when none is greater.
HWY_INLINE float LargestLane(DF d, VF best, float floor) {
    HWY_ALIGN float lanes[hn::MaxLanes(DF())];
    hn::Store(best, d, lanes);
    float largest = floor;
    for (std::size_t k = 0; k < hn::Lanes(d); ++k)
        if (lanes[k] > largest) largest = lanes[k];
    return largest;
}

// mark_edge where `strong`, else mark_weak where v >= lo, else mark_none.
template <class DF>
HWY_INLINE hn::Vec<hn::RebindToSigned<DF>> MarkCodes(DF, hn::Vec<DF> v, hn::Mask<DF> strong, hn::Vec<DF> lo) {
    const hn::RebindToSigned<DF> di;
    const auto weak = hn::Ge(v, lo);
    return hn::IfThenElse(hn::RebindMask(di, strong), hn::Set(di, mark_edge),
                          hn::IfThenElseZero(hn::RebindMask(di, weak), hn::Set(di, mark_weak)));
}

// Appends `first + lane` for each lane set in `strong`, lowest lane first.
template <class DF, typename Index>
HWY_INLINE std::size_t PushStrong(DF d, hn::Mask<DF> strong, Index first, Index* queue) {
    if (hn::AllFalse(d, strong)) return 0;
    // Enough room for the bits of the widest vector; StoreMaskBits wants 8 bytes at least.
    std::uint8_t bits[HWY_MAX_BYTES / sizeof(float) / 8 + 8];
    const std::size_t bytes = hn::StoreMaskBits(d, strong, bits);
    std::size_t pushed = 0;
    for (std::size_t b = 0; b < bytes; ++b) {
        for (unsigned byte = bits[b]; byte != 0; byte &= byte - 1) {
            const std::size_t lane = hwy::Num0BitsBelowLS1Bit_Nonzero32(byte);
            queue[pushed++] = static_cast<Index>(first + b * 8 + lane);
        }
    }
    return pushed;
}

// Stores the marks of the part's lanes of `v` and appends the strong ones'
// indexes to `queue`; returns how many.
template <class DF, typename Index, class Part>
HWY_INLINE std::size_t ClassifyVector(DF d, hn::Vec<DF> v, Part part, hn::Vec<DF> lo, hn::Vec<DF> hi,
                                      std::uint8_t* marks, Index first, Index* queue) {
    const hn::Rebind<std::uint8_t, hn::RebindToSigned<DF>> du8;
    const auto strong = hn::And(hn::Ge(v, hi), part.Valid(d));
    part.Store(hn::DemoteTo(du8, MarkCodes(d, v, strong, lo)), du8, marks);
    return PushStrong(d, strong, first, queue);
}

// One row of a suppress-and-classify kernel: columns 0 and width - 1 are
// suppressed to 0 and classified here, in column order around what
// `interior(queue)` classifies and queues of columns 1 .. width - 2. Returns
// how many indexes were queued in all.
template <class Interior>
HWY_INLINE std::size_t ClassifyFramedRow(std::uint8_t* marks, std::size_t width, float low, float high,
                                         std::uint32_t first, std::uint32_t* queue, Interior&& interior) {
    const std::size_t end = width - 1;
    const std::uint8_t zero = zero_mark(low, high);
    marks[0] = zero;
    marks[end] = zero;
    std::size_t pushed = 0;
    if (zero == mark_edge) queue[pushed++] = first;
    pushed += interior(queue + pushed);
    if (zero == mark_edge) queue[pushed++] = static_cast<std::uint32_t>(first + end);
    return pushed;
}

}  // namespace HWY_NAMESPACE
}  // namespace orvandel::ops::detail
HWY_AFTER_NAMESPACE();

#endif  // toggling include guard
