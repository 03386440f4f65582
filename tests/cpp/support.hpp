#pragma once
// Shared by the C++ tests and the fuzzers: bit-exact comparison of tensors,
// awkward random images, the expected-error check, the per-target test suite
// and, for the fuzzers, tensors read from the fuzzer's bytes. The GoogleTest
// parts are left out of the fuzzers (built with ORVANDEL_FUZZER), and the
// per-target suite out of the tests of layers without SIMD kernels.

#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "tensor/tensor.hpp"

#if !defined(ORVANDEL_FUZZER)
#include <gtest/gtest.h>
#endif
#if !defined(ORVANDEL_FUZZER) && __has_include("ops/simd.hpp")
#include <hwy/targets.h>
#include <hwy/tests/hwy_gtest.h>

#include "ops/simd.hpp"
#endif
#if defined(ORVANDEL_FUZZER)
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#endif

namespace orvandel::test {

using tf = tensor::Tensor<float>;

inline constexpr float qnan = std::numeric_limits<float>::quiet_NaN();
inline constexpr float inf = std::numeric_limits<float>::infinity();

// Empty when both have the same rank, extents and bits in every element (NaN
// payload and sign included, so -0.0 differs from 0.0); otherwise the first
// difference.
inline std::string bit_difference(const tf& expected, const tf& actual) {
    if (expected.rank != actual.rank)
        return "rank: expected " + std::to_string(expected.rank) + ", got " + std::to_string(actual.rank);
    for (int k = 0; k < expected.rank; ++k)
        if (expected.dims[k] != actual.dims[k])
            return "extent " + std::to_string(k) + ": expected " + std::to_string(expected.dims[k]) + ", got " +
                   std::to_string(actual.dims[k]);
    for (int i = 0; i < expected.length(); ++i) {
        const auto e = std::bit_cast<std::uint32_t>(expected.data[i]);
        const auto a = std::bit_cast<std::uint32_t>(actual.data[i]);
        if (e != a) {
            char text[96];
            std::snprintf(text, sizeof text, "element %d: expected %g, got %g (0x%08x, got 0x%08x)", i,
                          static_cast<double>(expected.data[i]), static_cast<double>(actual.data[i]),
                          static_cast<unsigned>(e), static_cast<unsigned>(a));
            return text;
        }
    }
    return {};
}

// Values of mixed magnitude with, at rate `special`, NaNs of both signs and
// two payloads, infinities, both zeros and a subnormal.
inline tf random_image(std::mt19937& rng, int rows, int cols, double special = 0.03) {
    tf t(rows, cols);
    std::uniform_real_distribution<float> value(-300.0f, 300.0f);
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    std::uniform_int_distribution<int> pick(0, 7);
    const float specials[] = {
        std::numeric_limits<float>::quiet_NaN(),
        -std::numeric_limits<float>::quiet_NaN(),
        std::bit_cast<float>(std::uint32_t{0x7fc12345}),
        std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(),
        -0.0f,
        0.0f,
        std::numeric_limits<float>::denorm_min() * 3,
    };
    for (int i = 0; i < t.length(); ++i) t.data[i] = coin(rng) < special ? specials[pick(rng)] : value(rng);
    return t;
}

// Values that make the comparisons of the threshold operations interesting:
// many ties among small integers (so ">=" versus ">" shows), a spread across
// the thresholds 50 and 100 and onto them, and NaN, infinities and both zeros.
inline tf random_threshold_image(std::mt19937& rng, int rows, int cols) {
    static constexpr float specials[] = {qnan, -qnan, inf, -inf, 0.0f, -0.0f, 50.0f, 100.0f};
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> small(0, 3);
    std::uniform_int_distribution<int> special(0, 7);
    std::uniform_real_distribution<float> spread(-20.0f, 160.0f);
    tf t(rows, cols);
    for (int k = 0; k < rows * cols; ++k) {
        const int c = kind(rng);
        t.data[k] = c == 0 ? specials[special(rng)] : c <= 4 ? static_cast<float>(small(rng)) : spread(rng);
    }
    return t;
}

#if !defined(ORVANDEL_FUZZER)

inline ::testing::AssertionResult same_bits(const tf& expected, const tf& actual) {
    const std::string difference = bit_difference(expected, actual);
    if (difference.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << difference;
}

template <typename F>
void expect_runtime_error(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "expected std::runtime_error \"" << message << '"';
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), message);
    }
}

#if __has_include("ops/simd.hpp")
// Highway's per-target pattern: a TEST_P of a suite derived from this runs
// once for every compiled target the CPU supports, with every dispatched
// kernel pinned to it; declare the suite with
//   class XOnEveryTarget : public orvandel::test::OnEveryTarget {};
//   HWY_TARGET_INSTANTIATE_TEST_SUITE_P(XOnEveryTarget);
class OnEveryTarget : public hwy::TestWithParamTarget {
protected:
    void SetUp() override {
        hwy::TestWithParamTarget::SetUp();
        ASSERT_STREQ(ops::simd_target(), hwy::TargetName(GetParam())) << "the dispatch did not follow the pin";
    }
};
#endif

#else  // ORVANDEL_FUZZER

inline bool same_bits(const tf& expected, const tf& actual) { return bit_difference(expected, actual).empty(); }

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

#endif  // ORVANDEL_FUZZER

}  // namespace orvandel::test
