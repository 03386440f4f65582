// SIMD row kernels of non-maximum suppression, double threshold and
// hysteresis. Highway compiles this file once per SIMD target and picks the
// best one the CPU offers at run time. Work is spread across pixels only:
// each output lane sees exactly the comparisons the scalar form makes, so
// every target gives the same bits. A row's tail is handled with partial
// loads and stores rather than a scalar loop (ForEachVector, ops/simd-inl.h),
// so the narrow images exercise the vector code too.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ops/edge_kernels.cpp"
#include <hwy/foreach_target.h>  // must come before highway.h
#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>

#include "ops/detail/edge_kernels.hpp"
#include "ops/detail/vector-inl.h"
#include "ops/simd-inl.h"

HWY_BEFORE_NAMESPACE();
namespace orvandel::ops::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// x stays when, along at least one of the four lines through it, it is >= both
// neighbours. Ordered comparisons: a NaN on either side makes them false.
HWY_INLINE VF suppress(VF x, VF l, VF r, VF u, VF dn, VF ul, VF dr, VF ur, VF dl) {
    const auto horizontal = hn::And(hn::Ge(x, l), hn::Ge(x, r));
    const auto vertical = hn::And(hn::Ge(x, u), hn::Ge(x, dn));
    const auto main_diagonal = hn::And(hn::Ge(x, ul), hn::Ge(x, dr));
    const auto anti_diagonal = hn::And(hn::Ge(x, ur), hn::Ge(x, dl));
    const auto keep = hn::Or(hn::Or(horizontal, vertical), hn::Or(main_diagonal, anti_diagonal));
    return hn::IfThenElseZero(keep, x);  // a kept -0.0 stays -0.0
}

// `out` is deliberately not restrict-qualified: that keeps the compiler from
// hoisting a store above the next vector's loads (see below).
void NmsRow(const float* HWY_RESTRICT up, const float* HWY_RESTRICT mid, const float* HWY_RESTRICT down, float* out,
            std::size_t width) {
    const DF d;
    const std::size_t lanes = hn::Lanes(d);
    const std::size_t end = width - 1;
    out[0] = 0.0f;
    out[end] = 0.0f;
    // Each vector's loads are issued before the previous vector's store. The
    // result often lies a multiple of 4 KiB away from the input, and a store
    // followed by a load of the element it just passed (j - 1 of the next
    // vector) then looks like a partial overlap to the CPU and stalls the load.
    // That is why this loop keeps its own shape rather than ForEachVector's,
    // which stores each vector before loading the next.
    const auto at = [&](std::size_t j) {
        return suppress(hn::LoadU(d, mid + j), hn::LoadU(d, mid + j - 1), hn::LoadU(d, mid + j + 1),
                        hn::LoadU(d, up + j), hn::LoadU(d, down + j), hn::LoadU(d, up + j - 1),
                        hn::LoadU(d, down + j + 1), hn::LoadU(d, up + j + 1), hn::LoadU(d, down + j - 1));
    };
    std::size_t j = 1;
    if (j + lanes <= end) {
        VF pending = at(j);
        for (j += lanes; j + lanes <= end; j += lanes) {
            const VF v = at(j);
            hn::StoreU(pending, d, out + j - lanes);
            pending = v;
        }
        hn::StoreU(pending, d, out + j - lanes);
    }
    if (j < end) {
        const PartialVector part{end - j};
        const auto load = [&](const float* p) { return part.Load(d, p); };
        const VF v = suppress(load(mid + j), load(mid + j - 1), load(mid + j + 1), load(up + j), load(down + j),
                              load(up + j - 1), load(down + j + 1), load(up + j + 1), load(down + j - 1));
        part.Store(v, d, out + j);
    }
}

HWY_INLINE VF levels(DF d, VF v, VF low, VF high) {
    return hn::IfThenElse(hn::Ge(v, high), hn::Set(d, 255.0f), hn::IfThenElseZero(hn::Ge(v, low), hn::Set(d, 50.0f)));
}

void ThresholdSpan(const float* HWY_RESTRICT in, float* HWY_RESTRICT out, std::size_t n, float low, float high) {
    const DF d;
    const VF lo = hn::Set(d, low);
    const VF hi = hn::Set(d, high);
    ForEachVector(d, 0, n,
                  [&](std::size_t j, auto part) { part.Store(levels(d, part.Load(d, in + j), lo, hi), d, out + j); });
}

template <typename Index>
std::size_t ClassifyRowT(const float* HWY_RESTRICT in, std::uint8_t* HWY_RESTRICT marks, std::size_t n, float low,
                         float high, Index first, Index* HWY_RESTRICT queue) {
    const DF d;
    const VF lo = hn::Set(d, low);
    const VF hi = hn::Set(d, high);
    std::size_t pushed = 0;
    ForEachVector(d, 0, n, [&](std::size_t j, auto part) {
        pushed += ClassifyVector(d, part.Load(d, in + j), part, lo, hi, marks + j, static_cast<Index>(first + j),
                                 queue + pushed);
    });
    return pushed;
}

std::size_t ClassifyRow32(const float* in, std::uint8_t* marks, std::size_t n, float low, float high,
                          std::uint32_t first, std::uint32_t* queue) {
    return ClassifyRowT(in, marks, n, low, high, first, queue);
}

std::size_t ClassifyRow64(const float* in, std::uint8_t* marks, std::size_t n, float low, float high,
                          std::uint64_t first, std::uint64_t* queue) {
    return ClassifyRowT(in, marks, n, low, high, first, queue);
}

// Suppression classified straight into marks: no suppressed row is ever
// stored.
std::size_t NmsClassifyRow(const float* HWY_RESTRICT up, const float* HWY_RESTRICT mid, const float* HWY_RESTRICT down,
                           std::uint8_t* marks, std::size_t width, float low, float high, std::uint32_t first,
                           std::uint32_t* HWY_RESTRICT queue) {
    return ClassifyFramedRow(marks, width, low, high, first, queue, [&](std::uint32_t* tail) {
        const DF d;
        const DU8 du8;
        const std::size_t lanes = hn::Lanes(d);
        const std::size_t end = width - 1;
        const VF lo = hn::Set(d, low);
        const VF hi = hn::Set(d, high);
        const auto at = [&](std::size_t j, auto load) {
            return suppress(load(mid + j), load(mid + j - 1), load(mid + j + 1), load(up + j), load(down + j),
                            load(up + j - 1), load(down + j + 1), load(up + j + 1), load(down + j - 1));
        };
        const auto full = [&](const float* p) { return hn::LoadU(d, p); };
        const auto push = [&](hn::Mask<DF> strong, std::size_t j, std::size_t pushed) {
            return PushStrong(d, strong, static_cast<std::uint32_t>(first + j), tail + pushed);
        };
        // As in NmsRow, each vector's loads come before the previous vector's
        // store, which may lie a multiple of 4 KiB from them.
        std::size_t pushed = 0;
        std::size_t j = 1;
        if (j + lanes <= end) {
            VF v = at(j, full);
            auto strong = hn::Ge(v, hi);
            auto pending = hn::DemoteTo(du8, MarkCodes(d, v, strong, lo));
            pushed += push(strong, j, pushed);
            for (j += lanes; j + lanes <= end; j += lanes) {
                v = at(j, full);
                strong = hn::Ge(v, hi);
                const auto codes = hn::DemoteTo(du8, MarkCodes(d, v, strong, lo));
                pushed += push(strong, j, pushed);
                hn::StoreU(pending, du8, marks + j - lanes);
                pending = codes;
            }
            hn::StoreU(pending, du8, marks + j - lanes);
        }
        if (j < end) {
            const PartialVector part{end - j};
            const VF v = at(j, [&](const float* p) { return part.Load(d, p); });
            pushed +=
                ClassifyVector(d, v, part, lo, hi, marks + j, static_cast<std::uint32_t>(first + j), tail + pushed);
        }
        return pushed;
    });
}

HWY_INLINE VF edges(DF d, hn::Vec<DU8> m) {
    const DI di;
    const auto reached = hn::TestBit(hn::PromoteTo(di, m), hn::Set(di, mark_edge));
    return hn::IfThenElseZero(hn::RebindMask(d, reached), hn::Set(d, 255.0f));
}

void MarksToEdges(const std::uint8_t* HWY_RESTRICT marks, float* HWY_RESTRICT out, std::size_t n) {
    const DF d;
    const DU8 du8;
    ForEachVector(d, 0, n,
                  [&](std::size_t j, auto part) { part.Store(edges(d, part.Load(du8, marks + j)), d, out + j); });
}

// The edge bit moved down to bit 0: 1 for an edge, 0 elsewhere.
void MarksToBytes(const std::uint8_t* HWY_RESTRICT marks, std::uint8_t* HWY_RESTRICT out, std::size_t n) {
    static_assert(mark_edge == 2);
    const hn::ScalableTag<std::uint8_t> d;
    const auto bit = hn::Set(d, mark_edge);
    ForEachVector(d, 0, n, [&](std::size_t j, auto part) {
        part.Store(hn::ShiftRight<1>(hn::And(part.Load(d, marks + j), bit)), d, out + j);
    });
}

}  // namespace HWY_NAMESPACE
}  // namespace orvandel::ops::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvandel::ops::detail {

HWY_EXPORT(NmsRow);
HWY_EXPORT(ThresholdSpan);
HWY_EXPORT(ClassifyRow32);
HWY_EXPORT(ClassifyRow64);
HWY_EXPORT(MarksToEdges);
HWY_EXPORT(NmsClassifyRow);
HWY_EXPORT(MarksToBytes);

std::size_t nms_classify_row(const float* up, const float* mid, const float* down, std::uint8_t* marks,
                             std::size_t width, float low, float high, std::uint32_t first, std::uint32_t* queue) {
    return HWY_DYNAMIC_DISPATCH(NmsClassifyRow)(up, mid, down, marks, width, low, high, first, queue);
}

void nms_row(const float* up, const float* mid, const float* down, float* out, std::size_t width) {
    HWY_DYNAMIC_DISPATCH(NmsRow)(up, mid, down, out, width);
}

void threshold_span(const float* in, float* out, std::size_t n, float low, float high) {
    HWY_DYNAMIC_DISPATCH(ThresholdSpan)(in, out, n, low, high);
}

std::size_t classify_row(const float* in, std::uint8_t* marks, std::size_t n, float low, float high,
                         std::uint32_t first, std::uint32_t* queue) {
    return HWY_DYNAMIC_DISPATCH(ClassifyRow32)(in, marks, n, low, high, first, queue);
}

std::size_t classify_row(const float* in, std::uint8_t* marks, std::size_t n, float low, float high,
                         std::uint64_t first, std::uint64_t* queue) {
    return HWY_DYNAMIC_DISPATCH(ClassifyRow64)(in, marks, n, low, high, first, queue);
}

void marks_to_edges(const std::uint8_t* marks, float* out, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(MarksToEdges)(marks, out, n);
}

void marks_to_bytes(const std::uint8_t* marks, std::uint8_t* out, std::size_t n) {
    HWY_DYNAMIC_DISPATCH(MarksToBytes)(marks, out, n);
}

}  // namespace orvandel::ops::detail
#endif  // HWY_ONCE
