#pragma once
// Shared by the operation tests: awkward random images, bit-exact comparison
// and a loop over every SIMD target this CPU runs.

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "ops/detail/kernels.hpp"
#include "tensor/tensor.hpp"

namespace orvandel::test {

using tf = tensor::Tensor<float>;

template <typename F>
void expect_runtime_error(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "expected std::runtime_error \"" << message << '"';
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), message);
    }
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

// Same rank, extents and bits in every element (NaN payload and sign included).
inline ::testing::AssertionResult same_bits(const tf& expected, const tf& actual) {
    if (expected.rank != actual.rank) return ::testing::AssertionFailure() << "rank differs";
    for (int k = 0; k < expected.rank; ++k)
        if (expected.dims[k] != actual.dims[k])
            return ::testing::AssertionFailure() << "extent " << k << ": " << expected.dims[k] << " vs "
                                                 << actual.dims[k];
    for (int i = 0; i < expected.length(); ++i) {
        const auto e = std::bit_cast<std::uint32_t>(expected.data[i]);
        const auto a = std::bit_cast<std::uint32_t>(actual.data[i]);
        if (e != a) {
            char bits[40];
            std::snprintf(bits, sizeof bits, "0x%08x, got 0x%08x", static_cast<unsigned>(e), static_cast<unsigned>(a));
            return ::testing::AssertionFailure() << "element " << i << ": expected " << expected.data[i] << ", got "
                                                 << actual.data[i] << " (" << bits << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

// Runs `body` once per compiled target the CPU supports, with the dispatched
// kernels pinned to that target.
template <typename F>
void for_each_target(F&& body) {
    const auto targets = hwy::SupportedAndGeneratedTargets();
    ASSERT_FALSE(targets.empty());
    for (const std::int64_t target : targets) {
        hwy::SetSupportedTargetsForTest(target);
        SCOPED_TRACE(hwy::TargetName(target));
        EXPECT_STREQ(ops::detail::simd_target(), hwy::TargetName(target));
        body();
    }
    hwy::SetSupportedTargetsForTest(0);
}

}  // namespace orvandel::test
