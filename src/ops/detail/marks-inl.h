// The hysteresis marks of one vector of pixels, shared by the kernel files
// that classify (edge_kernels.cpp, thin_kernels.cpp). Included once per
// Highway target from inside a kernel file's foreach_target pass, hence the
// toggling include guard instead of #pragma once.

#if defined(ORVANDEL_OPS_DETAIL_MARKS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ORVANDEL_OPS_DETAIL_MARKS_INL_H_
#undef ORVANDEL_OPS_DETAIL_MARKS_INL_H_
#else
#define ORVANDEL_OPS_DETAIL_MARKS_INL_H_
#endif

#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>

#include "ops/detail/edge_kernels.hpp"

HWY_BEFORE_NAMESPACE();
namespace orvandel::ops::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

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

}  // namespace HWY_NAMESPACE
}  // namespace orvandel::ops::detail
HWY_AFTER_NAMESPACE();

#endif  // toggling include guard
