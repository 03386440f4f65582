#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ops/detail/kernels.hpp"
#include "ops/ops.hpp"
#include "support.hpp"

using orvandel::ops::gaussian_blur;
using namespace orvandel::test;

class GaussianBlurOnEveryTarget : public OnEveryTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(GaussianBlurOnEveryTarget);

namespace {

std::string lines(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "gaussian_blur\n";
    return s;
}

tf constant(int rows, int cols, float value) {
    tf t(rows, cols);
    t.fill(value);
    return t;
}

}  // namespace

TEST(GaussianBlur, KernelIsDividedEntryByEntry) {
    const tf k = orvandel::ops::detail::gaussian_kernel();
    ASSERT_EQ(k.rank, 2);
    EXPECT_EQ(k.dims[0], 5);
    EXPECT_EQ(k.dims[1], 5);
    EXPECT_EQ(k(0, 0), 0.012578616f);
    EXPECT_EQ(k(2, 2), 0.094339624f);
    EXPECT_EQ(k(4, 3), k(0, 1));
}

TEST(GaussianBlur, ExtentsAndOneLinePerPass) {
    struct {
        int rows, cols, times, out_rows, out_cols;
    } const cases[] = {
        {10, 12, 1, 6, 8}, {10, 12, 2, 2, 4}, {5, 5, 1, 1, 1}, {4, 7, 1, 0, 3}, {8, 8, 2, 0, 0}, {13, 70, 3, 1, 58},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        const tf out = gaussian_blur(tf(c.rows, c.cols), c.times);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), lines(c.times));
        ASSERT_EQ(out.rank, 2);
        EXPECT_EQ(out.dims[0], c.out_rows);
        EXPECT_EQ(out.dims[1], c.out_cols);
    }
}

TEST(GaussianBlur, ConstantImages) {
    // The rounded weights sum to a little more than one.
    testing::internal::CaptureStdout();
    const tf bright = gaussian_blur(constant(9, 30, 255.0f), 1);
    const tf mid = gaussian_blur(constant(9, 30, 100.0f), 1);
    testing::internal::GetCapturedStdout();
    for (int i = 0; i < bright.length(); ++i) {
        ASSERT_EQ(bright.data[i], 255.0000457763672f);
        ASSERT_EQ(mid.data[i], 100.0f);
    }
}

TEST(GaussianBlur, NoPassGivesACopyAndPrintsNothing) {
    const tf image = tf{{1, 2}, {3, 4}};
    for (int times : {0, -3}) {
        testing::internal::CaptureStdout();
        const tf out = gaussian_blur(image, times);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(same_bits(image, out));
        EXPECT_NE(out.data, image.data);
    }
}

TEST(GaussianBlur, FailingPassHasAlreadyPrintedItsLine) {
    struct {
        tf image;
        int times;
        const char* message;
        int printed;
    } const cases[] = {
        {tf(30), 1, "conv: must have rank 2", 1},
        {tf(2, 3, 40), 2, "conv: must have rank 2", 1},
        {tf(3, 7), 1, "conv: kernel 5x5 is larger than the 3x7 image", 1},
        {tf(4, 7), 2, "conv: kernel 5x5 is larger than the 0x3 image", 2},
        {tf(20, 10), 3, "conv: kernel 5x5 is larger than the 12x2 image", 3},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        expect_runtime_error([&] { gaussian_blur(c.image, c.times); }, c.message);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), lines(c.printed)) << c.message;
    }
}

TEST_P(GaussianBlurOnEveryTarget, EveryTargetMatchesThePlainLoops) {
    std::mt19937 rng(7);
    const tf kernel = orvandel::ops::detail::gaussian_kernel();
    std::uniform_int_distribution<int> extra_rows(1, 5);
    for (int times = 1; times <= 3; ++times) {
        for (int out_cols = 1; out_cols <= 67; out_cols += times) {
            const tf image = random_image(rng, extra_rows(rng) + 4 * times, out_cols + 4 * times, 0.01);
            const tf before(image);
            tf expected(image);
            for (int pass = 0; pass < times; ++pass) expected = orvandel::ops::detail::conv_reference(expected, kernel);
            testing::internal::CaptureStdout();
            ASSERT_TRUE(same_bits(expected, gaussian_blur(image, times))) << out_cols;
            testing::internal::GetCapturedStdout();
            ASSERT_TRUE(same_bits(before, image));
        }
    }
}
