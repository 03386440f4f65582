/*
 * Pins the 5x5 Gaussian blur down bit by bit: the kernel entries, the output extents, the line
 * printed for each pass, the errors and the pixel values. Images go through gaussian_blur, which
 * prints, and in several tests also through ops::blur, which takes a thread count and stays
 * silent. Stdout is captured around the calls, and a capture must be closed before the next one
 * opens. The last test compares both functions with the plain loops of the reference on each SIMD
 * target.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ops/detail/kernels.hpp"
#include "ops/ops.hpp"
#include "reference.hpp"
#include "support.hpp"

using orvandel::ops::gaussian_blur;
namespace ops = orvandel::ops;
namespace reference = orvandel::reference;
using namespace orvandel::test;

class GaussianBlurOnEveryTarget : public OnEveryTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(GaussianBlurOnEveryTarget);

namespace {

std::string lines(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "gaussian_blur\n";
    return s;
}

}  // namespace

TEST(GaussianBlur, KernelIsDividedEntryByEntry) {
    const image_t k = orvandel::ops::detail::gaussian_kernel();
    ASSERT_EQ(k.rank, 2);
    EXPECT_EQ(k.dims[0], 5);
    EXPECT_EQ(k.dims[1], 5);
    // The corner weight is 2/159 and the centre weight 15/159, each rounded to float on its own.
    EXPECT_EQ(k(0, 0), 0.012578616f);
    EXPECT_EQ(k(2, 2), 0.094339624f);
    EXPECT_EQ(k(4, 3), k(0, 1));
}

TEST(GaussianBlur, ExtentsAndOneLinePerPass) {
    // A pass keeps only positions where the whole 5x5 kernel fits, so it takes 4 off each extent:
    // 13x70 after three passes is 13-12 = 1 by 70-12 = 58. An extent of 4 gives 0, which is a
    // valid empty result.
    struct {
        int rows, cols, times, out_rows, out_cols;
    } const cases[] = {
        {10, 12, 1, 6, 8}, {10, 12, 2, 2, 4}, {5, 5, 1, 1, 1}, {4, 7, 1, 0, 3}, {8, 8, 2, 0, 0}, {13, 70, 3, 1, 58},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        const image_t out = gaussian_blur(image_t(c.rows, c.cols), c.times);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), lines(c.times));
        ASSERT_EQ(out.rank, 2);
        EXPECT_EQ(out.dims[0], c.out_rows);
        EXPECT_EQ(out.dims[1], c.out_cols);
    }
}

TEST(GaussianBlur, ConstantImages) {
    // The rounded weights sum to a little more than one.
    testing::internal::CaptureStdout();
    const image_t bright = gaussian_blur(filled(9, 30, 255.0f), 1);
    const image_t mid = gaussian_blur(filled(9, 30, 100.0f), 1);
    testing::internal::GetCapturedStdout();
    for (int i = 0; i < bright.length(); ++i) {
        // The excess is three float steps: near 255 a step is 2^-16, and 3 * 2^-16 is about
        // 0.0000458. At 100 the sum rounds back to exactly 100.
        ASSERT_EQ(bright.data[i], 255.0000457763672f);
        ASSERT_EQ(mid.data[i], 100.0f);
    }
}

// ops::blur alike, which never prints.
TEST(GaussianBlur, NoPassGivesACopyAndPrintsNothing) {
    const image_t image = image_t{{1, 2}, {3, 4}};
    // A negative count must behave as zero passes, not as an error.
    for (int times : {0, -3}) {
        testing::internal::CaptureStdout();
        const image_t out = gaussian_blur(image, times);
        const image_t threaded = ops::blur(image, times, 2);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        for (const image_t* copy : {&out, &threaded}) {
            EXPECT_TRUE(same_bits(image, *copy));
            // Equal bits alone would also hold for a shared buffer, so the pointers must differ
            // too.
            EXPECT_NE(copy->data, image.data);
        }
    }
}

TEST(GaussianBlur, FailingPassHasAlreadyPrintedItsLine) {
    // The count in printed includes the failing pass. With 20x10 and three passes the image
    // shrinks to 16x6, then 12x2, and the third pass prints its line before it refuses.
    struct {
        image_t image;
        int times;
        const char* message;
        int printed;
    } const cases[] = {
        {image_t(30), 1, "conv: must have rank 2", 1},
        {image_t(2, 3, 40), 2, "conv: must have rank 2", 1},
        {image_t(3, 7), 1, "conv: kernel 5x5 is larger than the 3x7 image", 1},
        {image_t(4, 7), 2, "conv: kernel 5x5 is larger than the 0x3 image", 2},
        {image_t(20, 10), 3, "conv: kernel 5x5 is larger than the 12x2 image", 3},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        expect_runtime_error([&] { gaussian_blur(c.image, c.times); }, c.message);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), lines(c.printed)) << c.message;
        // ops::blur checks every pass's extents before it starts, silently.
        testing::internal::CaptureStdout();
        expect_runtime_error([&] { ops::blur(c.image, c.times, 2); }, c.message);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.message;
    }
}

// ops::blur too, on any number of threads: its strips of 32 rows and more
// show on the taller images.
TEST_P(GaussianBlurOnEveryTarget, EveryTargetMatchesThePlainLoops) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> extra_rows(1, 5);
    for (int times = 1; times <= 3; ++times) {
        for (int out_cols = 1; out_cols <= 67; out_cols += times) {
            // Each extent gets 4 per pass on top of the wanted output, so 1 to 5 rows come out, or
            // 71 to 75 where the width is a multiple of 5.
            const int rows = extra_rows(rng) + 4 * times + (out_cols % 5 == 0 ? 70 : 0);
            const image_t image = random_image(rng, rows, out_cols + 4 * times, 0.01);
            // A deep copy taken first shows at the end of the round that no call wrote to its
            // input.
            const image_t before(image);
            const image_t expected = reference::gaussian_blur(image, times);
            testing::internal::CaptureStdout();
            ASSERT_TRUE(same_bits(expected, gaussian_blur(image, times))) << out_cols;
            testing::internal::GetCapturedStdout();
            for (const int threads : {1, 3})
                ASSERT_TRUE(same_bits(expected, ops::blur(image, times, threads))) << out_cols << ", " << threads;
            ASSERT_TRUE(same_bits(before, image));
        }
    }
}
