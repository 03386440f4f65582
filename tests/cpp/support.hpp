#pragma once
// Shared by the C++ tests and the fuzzers: bit-exact comparison of tensors,
// awkward random and made-up images, the expected-error check, the stage
// chain the fused edge detector must match, the per-target test suite and,
// for the fuzzers, tensors read from the fuzzer's bytes. The GoogleTest parts
// are left out of the fuzzers (built with ORVANDEL_FUZZER), and the parts
// that need the ops layer out of the tests of the layer below it.

#include <bit>
#include <cmath>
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

#include "ops/ops.hpp"
#include "ops/simd.hpp"
#endif
#if defined(ORVANDEL_FUZZER)
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#endif

namespace orvandel::test {

using tensor::image_t;

inline constexpr float qnan = std::numeric_limits<float>::quiet_NaN();
inline constexpr float inf = std::numeric_limits<float>::infinity();

// Empty when both have the same rank, extents and bits in every element (NaN
// payload and sign included, so -0.0 differs from 0.0); otherwise the first
// difference.
inline std::string bit_difference(const image_t& expected, const image_t& actual) {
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
inline image_t random_image(std::mt19937& rng, int rows, int cols, double special = 0.03) {
    image_t t(rows, cols);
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
inline image_t random_threshold_image(std::mt19937& rng, int rows, int cols) {
    static constexpr float specials[] = {qnan, -qnan, inf, -inf, 0.0f, -0.0f, 50.0f, 100.0f};
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> small(0, 3);
    std::uniform_int_distribution<int> special(0, 7);
    std::uniform_real_distribution<float> spread(-20.0f, 160.0f);
    image_t t(rows, cols);
    for (int k = 0; k < rows * cols; ++k) {
        const int c = kind(rng);
        t.data[k] = c == 0 ? specials[special(rng)] : c <= 4 ? static_cast<float>(small(rng)) : spread(rng);
    }
    return t;
}

// Smooth bands, a diagonal step, stripes, a disc (gradients in every
// direction) and noise, so that edges run in long chains of weak pixels
// between strong ones; specials replace pixels at rate `special`.
inline image_t picture(std::mt19937& rng, int rows, int cols, double special = 0.0) {
    image_t t = random_image(rng, rows, cols, special);
    std::normal_distribution<float> noise(0.0f, 5.0f);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            float& v = t(i, j);
            if (!std::isfinite(v) || v == 0.0f) continue;
            const int di = i - rows / 2, dj = j - cols / 3;
            v = 90.0f * std::sin(0.07f * static_cast<float>(i + 2 * j)) +
                (i * 3 + j * 2 < rows + cols ? 60.0f : -40.0f) + (j % 37 < 18 ? 30.0f : 0.0f) +
                (di * di + dj * dj < rows * cols / 8 ? 70.0f : 0.0f) + noise(rng);
        }
    return t;
}

// Small integers: many equal magnitudes (plateaus) and gradients that land
// exactly on the thin lines' boundaries, with specials at rate `special`.
inline image_t integer_image(std::mt19937& rng, int rows, int cols, double special) {
    image_t t = random_image(rng, rows, cols, special);
    std::uniform_int_distribution<int> level(0, 4);
    for (int n = 0; n < t.length(); ++n)
        if (std::isfinite(t.data[n]) && t.data[n] != 0.0f) t.data[n] = static_cast<float>(level(rng));
    return t;
}

inline image_t filled(int rows, int cols, float value) {
    image_t t(rows, cols);
    t.fill(value);
    return t;
}

// Ones on the left, -infinity on the right: an infinite gradient along the
// border and NaN ones (0 x infinity among the taps) inside the right half.
inline image_t half_infinite(int rows, int cols) {
    image_t t = filled(rows, cols, 1.0f);
    for (int i = 0; i < rows; ++i)
        for (int j = cols / 2; j < cols; ++j) t(i, j) = -inf;
    return t;
}

#if !defined(ORVANDEL_FUZZER)

inline ::testing::AssertionResult same_bits(const image_t& expected, const image_t& actual) {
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
// What ops::canny(image, options) must give to the bit, errors included: the
// stage functions one after the other, the blur's console lines swallowed.
inline image_t stage_chain(const image_t& image, const ops::canny_options& options) {
    ::testing::internal::CaptureStdout();
    image_t blurred;
    try {
        blurred = ops::gaussian_blur(image, options.blur);
    } catch (...) {
        ::testing::internal::GetCapturedStdout();
        throw;
    }
    ::testing::internal::GetCapturedStdout();
    const image_t kept =
        options.thin ? ops::thin_suppression(blurred) : ops::non_max_suppression(ops::sobel_operator(blurred));
    return ops::hysterisis(kept, options.low, options.high);
}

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

inline bool same_bits(const image_t& expected, const image_t& actual) {
    return bit_difference(expected, actual).empty();
}

// Elements as raw bit patterns, so NaNs, infinities, zeros of both signs and
// subnormals all turn up; the fuzzer's bytes run out into zeros.
inline void fill_from(FuzzedDataProvider& in, image_t& t) {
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
