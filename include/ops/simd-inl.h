// The loop shape and the NaN rule shared by every SIMD kernel file (ops and
// image). Included once per Highway target from inside a kernel file's
// foreach_target pass, hence the toggling include guard instead of
// #pragma once.

#if defined(ORVANDEL_OPS_SIMD_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ORVANDEL_OPS_SIMD_INL_H_
#undef ORVANDEL_OPS_SIMD_INL_H_
#else
#define ORVANDEL_OPS_SIMD_INL_H_
#endif

#include <hwy/highway.h>

#include <cstddef>
#include <limits>

HWY_BEFORE_NAMESPACE();
namespace orvandel::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// A whole vector of lanes, loaded and stored unaligned.
struct FullVector {
    template <class D>
    HWY_INLINE std::size_t Count(D d) const {
        return hn::Lanes(d);
    }
    template <class D>
    HWY_INLINE hn::VFromD<D> Load(D d, const hn::TFromD<D>* HWY_RESTRICT p) const {
        return hn::LoadU(d, p);
    }
    template <class D>
    HWY_INLINE void Store(hn::VFromD<D> v, D d, hn::TFromD<D>* p) const {
        hn::StoreU(v, d, p);
    }
    template <class D>
    HWY_INLINE hn::MFromD<D> Valid(D d) const {
        return hn::FirstN(d, hn::Lanes(d));
    }
};

// The first `count` lanes of a vector: the others load as zero, are never
// stored and are not valid. Reading and writing stay within the row, so a row
// of any width runs through the vector code, not a scalar loop.
struct PartialVector {
    std::size_t count;
    template <class D>
    HWY_INLINE std::size_t Count(D) const {
        return count;
    }
    template <class D>
    HWY_INLINE hn::VFromD<D> Load(D d, const hn::TFromD<D>* HWY_RESTRICT p) const {
        return hn::LoadN(d, p, count);
    }
    template <class D>
    HWY_INLINE void Store(hn::VFromD<D> v, D d, hn::TFromD<D>* p) const {
        hn::StoreN(v, d, p, count);
    }
    template <class D>
    HWY_INLINE hn::MFromD<D> Valid(D d) const {
        return hn::FirstN(d, count);
    }
};

// Calls body(j, FullVector{}) for each whole vector of lanes in [begin, end)
// and then body(j, PartialVector{end - j}) once for what is left, if anything.
// The body loads and stores through its second argument, so one body serves
// both and each lane sees the same operations whichever it is.
template <class D, class Body>
HWY_INLINE void ForEachVector(D d, std::size_t begin, std::size_t end, Body&& body) {
    const std::size_t lanes = hn::Lanes(d);
    std::size_t j = begin;
    for (; j + lanes <= end; j += lanes) body(j, FullVector{});
    if (j < end) body(j, PartialVector{end - j});
}

// Every NaN lane becomes the one quiet NaN. When both operands of an addition
// are NaN the hardware returns the first, and a compiler may swap them: only
// a canonical NaN keeps NaN results the same bits on every target and with
// every compiler.
// The NaN test and the choice are made on the bits: a compiler that treats
// every NaN as the same value (LLVM does) may fold a float select of one NaN
// for another away, and keep the NaN the arithmetic gave.
template <class D>
HWY_INLINE hn::VFromD<D> Canonical(D d, hn::VFromD<D> v) {
    using T = hn::TFromD<D>;
    const hn::RebindToSigned<D> di;
    using TI = hn::TFromD<decltype(di)>;
    const auto bits = hn::BitCast(di, v);
    const auto unsigned_bits = hn::And(bits, hn::Set(di, std::numeric_limits<TI>::max()));
    const auto inf = hn::BitCast(di, hn::Set(d, std::numeric_limits<T>::infinity()));
    const auto nan = hn::BitCast(di, hn::Set(d, std::numeric_limits<T>::quiet_NaN()));
    return hn::BitCast(d, hn::IfThenElse(hn::Gt(unsigned_bits, inf), nan, bits));
}

}  // namespace HWY_NAMESPACE
}  // namespace orvandel::simd
HWY_AFTER_NAMESPACE();

#endif  // ORVANDEL_OPS_SIMD_INL_H_
