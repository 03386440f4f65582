#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ops/detail/canny.hpp"
#include "ops/detail/edge_kernels.hpp"
#include "ops/detail/kernels.hpp"
#include "ops/detail/thread_pool.hpp"
#include "ops/ops.hpp"
#include "support.hpp"

using namespace orvandel::test;
namespace ops = orvandel::ops;
namespace detail = orvandel::ops::detail;

namespace {

// The chain written with the plain one-pixel-at-a-time forms only.
tf plain_chain(const tf& image, int blur, float low, float high) {
    tf blurred(image);
    for (int pass = 0; pass < blur; ++pass) blurred = detail::conv_reference(blurred, detail::gaussian_kernel());
    return detail::hysterisis_reference(detail::non_max_suppression_reference(detail::sobel_reference(blurred)), low,
                                        high);
}

// The stage functions, their console lines swallowed.
tf stage_chain(const tf& image, int blur, float low, float high) {
    ::testing::internal::CaptureStdout();
    try {
        tf edges =
            ops::hysterisis(ops::non_max_suppression(ops::sobel_operator(ops::gaussian_blur(image, blur))), low, high);
        ::testing::internal::GetCapturedStdout();
        return edges;
    } catch (...) {
        ::testing::internal::GetCapturedStdout();
        throw;
    }
}

// A picture with smooth areas, steps and noise, so that edges run in long
// chains of weak pixels between strong ones, with specials sprinkled in at
// `special` rate.
tf picture(std::mt19937& rng, int rows, int cols, double special) {
    tf t = random_image(rng, rows, cols, special);
    std::normal_distribution<float> noise(0.0f, 6.0f);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            float& v = t(i, j);
            if (std::isfinite(v) && v != 0.0f)
                v = 100.0f * std::sin(0.11f * i) + (i * 3 + j * 2 < rows + cols ? 60.0f : -40.0f) +
                    (j % 37 < 18 ? 30.0f : 0.0f) + noise(rng);
        }
    return t;
}

tf filled(int rows, int cols, float value) {
    tf t(rows, cols);
    t.fill(value);
    return t;
}

}  // namespace

// Sizes around vector widths (4 to 16 lanes), the 8-row blur strips and the
// 32-row thread strips, tall and wide; thresholds equal, zero (so that every
// suppressed pixel is strong) and NaN (nothing compares true).
class CannyOnEveryTarget : public OnEveryTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(CannyOnEveryTarget);

TEST_P(CannyOnEveryTarget, MatchesThePlainChainOnEveryThreadCount) {
    std::mt19937 rng(20261214);
    struct {
        int rows, cols;
        double special;
    } images[] = {
        {7, 7, 0.0},   {8, 9, 0.0},     {9, 25, 0.01},  {25, 9, 0.01},     {13, 40, 0.0},
        {41, 13, 0.0}, {70, 23, 0.002}, {150, 61, 0.0}, {134, 135, 0.001}, {12, 300, 0.0},
    };
    const struct {
        float low, high;
    } thresholds[] = {{20, 60}, {30, 30}, {0, 0}, {qnan, 60}, {10, qnan}, {200, 250}};
    for (const auto& im : images) {
        const tf image = picture(rng, im.rows, im.cols, im.special);
        for (int blur = 1; blur <= 3; ++blur) {
            if (im.rows < 4 * blur + 3 || im.cols < 4 * blur + 3) continue;
            for (const auto& t : thresholds) {
                const tf expected = plain_chain(image, blur, t.low, t.high);
                for (int threads = 1; threads <= 4; ++threads) {
                    SCOPED_TRACE(::testing::Message() << im.rows << "x" << im.cols << " blur " << blur << " low "
                                                      << t.low << " high " << t.high << " threads " << threads);
                    EXPECT_TRUE(same_bits(expected, ops::canny(image, blur, t.low, t.high, threads)));
                }
            }
        }
    }
}

// Fully random values with many NaNs and infinities, where whole areas of
// the magnitude are NaN or infinite and the maximum is decided among few.
TEST(Canny, MatchesTheStageChainOnSpecialValues) {
    std::mt19937 rng(7);
    const tf images[] = {
        random_image(rng, 40, 37, 0.0),
        random_image(rng, 40, 37, 0.01),
        random_image(rng, 66, 19, 0.05),
        filled(20, 20, qnan),
        filled(20, 20, inf),
        filled(20, 20, 3.0f),
        filled(20, 20, -0.0f),
    };
    tf half_inf = filled(30, 30, 1.0f);
    for (int i = 0; i < 30; ++i)
        for (int j = 15; j < 30; ++j) half_inf(i, j) = -inf;
    for (const tf* image : {&images[0], &images[1], &images[2], &images[3], &images[4], &images[5], &images[6],
                            static_cast<const tf*>(&half_inf)}) {
        for (const float high : {0.0f, 60.0f}) {
            const tf expected = stage_chain(*image, 1, high / 3, high);
            EXPECT_TRUE(same_bits(expected, plain_chain(*image, 1, high / 3, high)));
            for (int threads : {1, 3}) EXPECT_TRUE(same_bits(expected, ops::canny(*image, 1, high / 3, high, threads)));
        }
    }
}

// Zero gradient everywhere: the maximum is 0 and nothing is rescaled.
TEST(Canny, FlatImageHasNoEdgesUnlessTheThresholdIsZero) {
    const tf flat = filled(12, 14, 0.0f);
    const tf none = ops::canny(flat, 1, 1.0f, 2.0f, 2);
    const tf all = ops::canny(flat, 1, 0.0f, 0.0f, 2);
    ASSERT_EQ(none.dims[0], 6);
    ASSERT_EQ(none.dims[1], 8);
    for (int n = 0; n < none.length(); ++n) {
        EXPECT_EQ(none.data[n], 0.0f);
        EXPECT_EQ(all.data[n], 255.0f);
    }
}

TEST(Canny, RefusesWhatTheStageChainRefusesWithTheSameMessage) {
    const struct {
        int rows, cols, blur;
    } cases[] = {
        {3, 10, 1}, {10, 3, 1},  // the first blur pass does not fit
        {4, 10, 1}, {5, 5, 1},   // blurred to 0x6 and 1x1: Sobel does not fit
        {7, 20, 2},              // the second pass does not fit
        {1, 1, 0},               // no blur: Sobel on the image itself
    };
    for (const auto& c : cases) {
        const tf image(c.rows, c.cols);
        std::string message;
        try {
            stage_chain(image, c.blur, 1, 2);
            ADD_FAILURE() << "the stage chain accepted " << c.rows << "x" << c.cols;
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        SCOPED_TRACE(message);
        expect_runtime_error([&] { ops::canny(image, c.blur, 1, 2, 2); }, message);
        expect_runtime_error([&] { detail::canny_extents(image, c.blur); }, message);
    }
    for (const tf& wrong_rank : {tf(30), tf(9, 9, 1)})
        expect_runtime_error([&] { ops::canny(wrong_rank, 1, 1, 2, 1); }, "conv: must have rank 2");
}

// Just large enough: one result pixel, or a result with no rows or columns.
TEST(Canny, SmallestImagesGiveTheChainsExtents) {
    const struct {
        int rows, cols, blur;
    } cases[] = {{7, 7, 1}, {6, 6, 1}, {6, 10, 1}, {10, 6, 1}, {10, 10, 2}, {11, 11, 2}, {2, 8, 0}, {3, 3, 0}};
    for (const auto& c : cases) {
        const tf image = filled(c.rows, c.cols, 1.0f);
        EXPECT_TRUE(same_bits(stage_chain(image, c.blur, 0, 0), ops::canny(image, c.blur, 0, 0, 2)))
            << c.rows << "x" << c.cols;
    }
}

TEST(Canny, ConcurrentCallersGetTheSerialResult) {
    std::mt19937 rng(3);
    const tf image = picture(rng, 300, 200, 0.0);
    const tf expected = ops::canny(image, 1, 20, 60, 1);
    std::vector<std::thread> callers;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            for (int k = 0; k < 5; ++k)
                if (!same_bits(expected, ops::canny(image, 1, 20, 60, 1 + (t + k) % 3))) ++mismatches;
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(Canny, AnAutomaticThreadCountGivesSmallImagesOneThread) {
    const int cores = detail::resolve_threads(0);
    const std::int64_t k4 = std::int64_t{3840} * 2160;  // room for 31 threads
    struct {
        int requested;
        std::int64_t pixels;
        int expected;
    } const cases[] = {
        {0, 0, 1},
        {0, 512 * 512, 1},
        {0, 2 * detail::auto_pixels_per_thread, std::min(cores, 2)},
        {0, k4, std::min(cores, 31)},
        {3, 16, 3},  // asked for: taken as it is
        {1, k4, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::canny_threads(c.requested, c.pixels), c.expected) << c.requested << " " << c.pixels;
}

TEST(ThreadPool, RunsEveryTaskOnceForAnyThreadCount) {
    for (int threads : {0, 1, 2, 3, 8, 1000})
        for (std::size_t tasks : {0u, 1u, 2u, 7u, 100u}) {
            std::vector<std::atomic<int>> runs(tasks);
            detail::parallel_for(threads, tasks, [&](std::size_t k) { ++runs[k]; });
            for (std::size_t k = 0; k < tasks; ++k) EXPECT_EQ(runs[k].load(), 1) << threads << " threads, task " << k;
        }
}

TEST(ThreadPool, RethrowsATasksExceptionAfterTheOthersEnd) {
    std::atomic<int> running{0}, finished{0};
    EXPECT_THROW(detail::parallel_for(3, 50,
                                      [&](std::size_t k) {
                                          ++running;
                                          if (k == 5) {
                                              --running;
                                              throw std::runtime_error("task 5");
                                          }
                                          std::this_thread::sleep_for(std::chrono::microseconds(200));
                                          --running;
                                          ++finished;
                                      }),
                 std::runtime_error);
    EXPECT_EQ(running.load(), 0);  // nothing still running once the caller sees the error
    EXPECT_LT(finished.load(), 49);
    // The pool is usable afterwards.
    std::atomic<int> count{0};
    detail::parallel_for(3, 10, [&](std::size_t) { ++count; });
    EXPECT_EQ(count.load(), 10);
}

// The child inherits a pool whose workers do not exist; it must build its own.
TEST(ThreadPool, ForkedChildRunsParallelJobs) {
    std::mt19937 rng(11);
    const tf image = picture(rng, 200, 120, 0.0);
    const tf expected = ops::canny(image, 1, 20, 60, 4);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        std::atomic<int> count{0};
        detail::parallel_for(4, 64, [&](std::size_t) { ++count; });
        const bool same = static_cast<bool>(same_bits(expected, ops::canny(image, 1, 20, 60, 4)));
        _exit(count.load() == 64 && same ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child did not exit normally, status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
