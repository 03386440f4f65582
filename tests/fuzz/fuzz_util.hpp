#pragma once
// Shared by the libFuzzer targets: reading tensors out of the fuzzer's bytes
// and comparing results to the bit.

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tensor/tensor.hpp"

namespace orvandel::fuzz {

using tf = tensor::Tensor<float>;

// Elements as raw bit patterns, so NaNs, infinities, zeros of both signs and
// subnormals all turn up; the fuzzer's bytes run out into zeros.
inline void fill_from(FuzzedDataProvider& in, tf& t) {
    const int n = t.length();
    for (int i = 0; i < n; ++i) t.data[i] = std::bit_cast<float>(in.ConsumeIntegral<std::uint32_t>());
}

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline void require(bool ok, const char* what) {
    if (!ok) fail(what);
}

inline bool same_bits(const tf& a, const tf& b) {
    if (a.rank != b.rank) return false;
    for (int k = 0; k < a.rank; ++k)
        if (a.dims[k] != b.dims[k]) return false;
    const int n = a.length();
    for (int i = 0; i < n; ++i)
        if (std::bit_cast<std::uint32_t>(a.data[i]) != std::bit_cast<std::uint32_t>(b.data[i])) return false;
    return true;
}

}  // namespace orvandel::fuzz
