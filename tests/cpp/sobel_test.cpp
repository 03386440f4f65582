/*
 * Checks the Sobel operator in two steps. Small images with expected values worked out beforehand
 * are put to both the library and the plain reference, and then random images of many widths are
 * compared between those two alone. The parameterised tests repeat this for each SIMD target,
 * while the error test runs once. Comparisons go through same_bits, so a near result does not
 * pass.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "ops/ops.hpp"
#include "reference.hpp"
#include "support.hpp"

using orvandel::ops::sobel_operator;
namespace reference = orvandel::reference;
using namespace orvandel::test;

class SobelOnEveryTarget : public OnEveryTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(SobelOnEveryTarget);

namespace {

struct sobel_case {
    const char* name;
    image_t image;
    image_t expected;
};

}  // namespace

TEST_P(SobelOnEveryTarget, Examples) {
    // Expected values follow from the magnitude times 255 over the largest one. In the first case
    // that is 1 + 2 + 1 = 4, and 4 * (255 / 4) is exactly 255.
    const sobel_case cases[] = {
        {"brighter_to_the_right", image_t{{0, 0, 1}, {0, 0, 1}, {0, 0, 1}}, image_t{{255}}},
        {"brighter_downwards", image_t{{0, 0, 0}, {0, 0, 0}, {1, 1, 1}}, image_t{{255}}},
        // 7 * (255 / 7) rounds below 255.
        {"largest_seven", image_t{{0, 0, 1}, {0, 0, 2.5f}, {0, 0, 1}}, image_t{{254.99998474121094f}}},
        // A flat image keeps its zero magnitudes instead of 0 * inf = NaN.
        {"flat", image_t{{3, 3, 3, 3}, {3, 3, 3, 3}, {3, 3, 3, 3}}, image_t{{0, 0}}},
        {"flat_with_nan", image_t{{3, 3, 3, 3}, {3, 3, 3, 3}, {3, 3, 3, qnan}}, image_t{{0, qnan}}},
        // NaN is skipped by the maximum and stays NaN.
        {"nan_stays_nan", image_t{{0, 0, 1, qnan}, {0, 0, 1, 1}, {0, 0, 1, 1}}, image_t{{255, qnan}}},
        // Magnitudes 5 (gx = 3, gy = 4) and 7 (gx = -7, gy = 0), each times 255 / 7.
        {"scaled_by_largest", image_t{{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0.5f, 3, -6.5f}},
         image_t{{5.0f * (255.0f / 7.0f), 254.99998474121094f}}},
        {"two_rows_is_empty", image_t(2, 5), image_t(0, 3)},
        {"two_cols_is_empty", image_t(6, 2), image_t(4, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const image_t before(c.image);
        EXPECT_TRUE(same_bits(c.expected, sobel_operator(c.image)));
        // Holding the reference to the same values matters because the sweep below relies on it
        // alone.
        EXPECT_TRUE(same_bits(c.expected, reference::sobel_operator(c.image)));
        EXPECT_TRUE(same_bits(before, c.image));
    }
}

// The messages begin with "conv:" even though sobel_operator is called. One row is an error,
// whereas two rows give an empty result in the examples above.
TEST(Sobel, Errors) {
    expect_runtime_error([] { sobel_operator(image_t(9)); }, "conv: must have rank 2");
    expect_runtime_error([] { sobel_operator(image_t(3, 3, 3)); }, "conv: must have rank 2");
    expect_runtime_error([] { sobel_operator(image_t(1, 5)); }, "conv: kernel 3x3 is larger than the 1x5 image");
    expect_runtime_error([] { sobel_operator(image_t(5, 0)); }, "conv: kernel 3x3 is larger than the 5x0 image");
}

TEST_P(SobelOnEveryTarget, EveryTargetMatchesThePlainLoops) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> rows(3, 9);
    for (const double special : {0.0, 0.02, 0.3}) {
        // Output widths from 1 to 67 cover rows shorter than a vector as well as full vectors with
        // various remainders. The valid region loses two columns, hence the + 2 on the input.
        for (int out_cols = 1; out_cols <= 67; ++out_cols) {
            const image_t image = random_image(rng, rows(rng), out_cols + 2, special);
            const image_t expected = reference::sobel_operator(image);
            ASSERT_TRUE(same_bits(expected, sobel_operator(image))) << out_cols;
        }
    }
    // Only NaN magnitudes: nothing beats -2^31, and scaling by 255 / -2^31
    // leaves NaN as it is.
    const image_t all_nan = filled(4, 20, qnan);
    const image_t expected = reference::sobel_operator(all_nan);
    EXPECT_TRUE(same_bits(expected, sobel_operator(all_nan)));
    // Agreement alone would also pass if both forms gave the same wrong number, so NaN is checked
    // directly.
    for (int i = 0; i < expected.length(); ++i) EXPECT_TRUE(std::isnan(expected.data[i]));
}
