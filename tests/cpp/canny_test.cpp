/*
 * Holds ops::canny to two slower computations of the same result, the stage functions run one
 * after another and a plain reference, which must also agree with each other. Images come from
 * seeded generators or constant fills, and results are compared whole, over blur passes,
 * thresholds, both suppression rules and several thread counts. The refusal tests compare message
 * texts, taken either from the stage chain or from literals. The last tests drive parallel_for
 * directly, through back-to-back jobs, a throwing task and a fork, since a threaded result is only
 * as good as the pool that runs each task once.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ops/detail/canny.hpp"
#include "ops/detail/thread_pool.hpp"
#include "ops/ops.hpp"
#include "reference.hpp"
#include "support.hpp"

using namespace orvandel::test;
namespace ops = orvandel::ops;
namespace detail = orvandel::ops::detail;
namespace reference = orvandel::reference;

namespace {

const char* suppression(bool thin) { return thin ? "thin" : "nms"; }

}  // namespace

// Sizes around vector widths (4 to 16 lanes), the 8-row blur strips and the
// 32-row thread strips, tall and wide; thresholds equal, zero (so that every
// suppressed pixel is strong) and above every rescaled magnitude. Each is
// held to the plain chain, as are the stage functions.
class CannyOnEveryTarget : public OnEveryTarget {};
// Highway's macro instantiates the suite once per compiled target that the running CPU supports,
// so targets the machine lacks are not exercised.
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(CannyOnEveryTarget);

TEST_P(CannyOnEveryTarget, MatchesTheChainsOnEveryThreadCount) {
    // The seed is fixed, so every target draws the same images and a failure on one can be
    // compared with the others.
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
    } thresholds[] = {{20, 60}, {30, 30}, {0, 0}, {200, 250}, {256, 300}};
    for (const auto& im : images) {
        const image_t image = picture(rng, im.rows, im.cols, im.special);
        for (int blur = 1; blur <= 3; ++blur) {
            // Each 5x5 blur pass takes 4 from an extent and Sobel takes 2, so at least one result
            // pixel needs 4 * blur + 3. Two passes need 11, which leaves 7x7, 8x9, 9x25 and 25x9
            // to one pass; three need 15, which also drops 13x40, 41x13 and 12x300.
            if (im.rows < 4 * blur + 3 || im.cols < 4 * blur + 3) continue;
            for (const auto& t : thresholds)
                for (const bool thin : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << im.rows << "x" << im.cols << " blur " << blur << " low "
                                                      << t.low << " high " << t.high << " " << suppression(thin));
                    ops::canny_options options{.low = t.low, .high = t.high, .blur = blur, .thin = thin};
                    const image_t expected = reference::canny(image, options);
                    EXPECT_TRUE(same_bits(expected, stage_chain(image, options)));
                    // The loop counts in the options' own threads field, so only the thread count
                    // changes between calls. The expected image is computed before the loop
                    // starts, and the options are built anew for each suppression rule.
                    for (options.threads = 1; options.threads <= 4; ++options.threads)
                        EXPECT_TRUE(same_bits(expected, ops::canny(image, options))) << options.threads << " threads";
                }
        }
    }
}

// Fully random values with many NaNs and infinities, where whole areas of
// the magnitude are NaN or infinite and the maximum is decided among few (an
// infinite maximum makes the scale 0 and every scaled value 0 or NaN), and
// plateaus of small integers.
TEST(Canny, MatchesTheChainsOnSpecialValues) {
    std::mt19937 rng(7);
    const image_t images[] = {
        random_image(rng, 40, 37, 0.0),
        random_image(rng, 40, 37, 0.01),
        random_image(rng, 66, 19, 0.05),
        integer_image(rng, 30, 41, 0.0),
        filled(20, 20, qnan),
        filled(20, 20, inf),
        filled(20, 20, 3.0f),
        filled(20, 20, -0.0f),
        half_infinite(30, 30),
    };
    for (const image_t& image : images)
        for (const float high : {0.0f, 60.0f})
            for (const bool thin : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << image.dims[0] << "x" << image.dims[1] << " high " << high << " " << suppression(thin));
                // Dividing by 3 gives the pairs 0 and 0, and 20 and 60, both of which keep low <=
                // high as validation demands.
                const ops::canny_options options{.low = high / 3, .high = high, .thin = thin};
                const image_t expected = stage_chain(image, options);
                // The two slow computations are compared first: if they disagree here, the special
                // values are treated differently by the references themselves, whatever the
                // threaded calls below show.
                EXPECT_TRUE(same_bits(expected, reference::canny(image, options)));
                for (const int threads : {1, 3}) {
                    ops::canny_options on{options};
                    on.threads = threads;
                    EXPECT_TRUE(same_bits(expected, ops::canny(image, on))) << threads << " threads";
                }
            }
}

// Zero gradient everywhere: the maximum is 0 and nothing is rescaled.
TEST(Canny, FlatImageHasNoEdgesUnlessTheThresholdIsZero) {
    const image_t flat = filled(12, 14, 0.0f);
    for (const bool thin : {false, true}) {
        const image_t none = ops::canny(flat, {.low = 1, .high = 2, .thin = thin, .threads = 2});
        // A threshold of 0 is met by a magnitude of 0, and by the 0 a suppressed pixel holds, so
        // every pixel is strong under both rules.
        const image_t all = ops::canny(flat, {.low = 0, .high = 0, .thin = thin, .threads = 2});
        // One blur pass and Sobel take 4 + 2 from each extent: 12x14 becomes 6x8. These are
        // assertions that stop the test, because the loop below indexes pixels by this size.
        ASSERT_EQ(none.dims[0], 6);
        ASSERT_EQ(none.dims[1], 8);
        for (int n = 0; n < none.length(); ++n) {
            EXPECT_EQ(none.data[n], 0.0f);
            EXPECT_EQ(all.data[n], 255.0f);
        }
    }
}

TEST(Canny, RefusesWhatTheStageChainRefusesWithTheSameMessage) {
    // A pass needs 5 rows and columns and Sobel needs 3. With two passes, 7 rows shrink to 3 after
    // the first, too few for the second.
    const struct {
        int rows, cols, blur;
    } cases[] = {
        {3, 10, 1}, {10, 3, 1},  // the first blur pass does not fit
        {4, 10, 1}, {5, 5, 1},   // blurred to 0x6 and 1x1: Sobel does not fit
        {7, 20, 2},              // the second pass does not fit
    };
    for (const auto& c : cases) {
        const image_t image(c.rows, c.cols);
        std::string message;
        try {
            // The expected text is taken from the chain instead of being written out, so the two
            // must stay in step if a stage's wording changes. The thin option is not set here
            // because the refusal comes from the blur or Sobel, before any suppression.
            stage_chain(image, {.low = 1, .high = 2, .blur = c.blur});
            ADD_FAILURE() << "the stage chain accepted " << c.rows << "x" << c.cols;
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        SCOPED_TRACE(message);
        for (const bool thin : {false, true})
            expect_runtime_error(
                [&] { ops::canny(image, {.low = 1, .high = 2, .blur = c.blur, .thin = thin, .threads = 2}); }, message);
        expect_runtime_error([&] { ops::check_canny_extents(image, c.blur); }, message);
    }
    // 9x9 is large enough for one pass, so the third case dimension of extent 1 is refused for its
    // rank alone: a trailing 1 is not dropped.
    for (const image_t& wrong_rank : {image_t(30), image_t(9, 9, 1)}) {
        expect_runtime_error([&] { ops::canny(wrong_rank, {.threads = 1}); }, "conv: must have rank 2");
        expect_runtime_error([&] { ops::check_canny_extents(wrong_rank, 1); }, "conv: must have rank 2");
    }
}

// Each option out of range is refused before the image is looked at (this one
// is too small for any blur).
TEST(Canny, RefusesOptionsOutOfRange) {
    // Cases that set one threshold show the other's default in the message, 20 for low and 60 for
    // high, so changing a default changes these texts. Where two rules are broken, the text fixes
    // which check comes first: blur -1 with a sigma is refused for giving both, not for the blur's
    // range.
    const struct {
        ops::canny_options options;
        const char* message;
    } refused[] = {
        {{.low = -1}, "canny: thresholds must be >= 0, got low=-1.000000, high=60.000000"},
        {{.high = -0.5f}, "canny: thresholds must be >= 0, got low=20.000000, high=-0.500000"},
        {{.low = 61, .high = 60}, "canny: low must be <= high, got low=61.000000, high=60.000000"},
        {{.blur = 0}, "canny: blur must be at least 1 (the number of blur passes), got 0"},
        {{.blur = -2}, "canny: blur must be at least 1 (the number of blur passes), got -2"},
        {{.threads = -1}, "canny: threads must be >= 0 (0: one thread per core), got -1"},
        {{.low = qnan, .high = 10}, "canny: thresholds must be finite numbers, got low=nan, high=10.000000"},
        {{.low = 10, .high = inf}, "canny: thresholds must be finite numbers, got low=10.000000, high=inf"},
        {{.low = 0.5, .high = 2, .thresholds = ops::threshold_mode::quantile},
         "canny: quantile thresholds are levels between 0 and 1, got low=0.500000, high=2.000000"},
        {{.low = 0.5, .high = 0.25, .thresholds = ops::threshold_mode::quantile},
         "canny: low must be <= high, got low=0.500000, high=0.250000"},
        {{.sigma = 1.5}, "canny: give either blur (passes of the 5x5 Gaussian) or sigma, not both"},
        {{.blur = -1, .sigma = 1.5}, "canny: give either blur (passes of the 5x5 Gaussian) or sigma, not both"},
        {{.blur = 0, .sigma = -1}, "canny: sigma must be finite and >= 0 (0: blur passes instead), got -1.000000"},
        {{.blur = 0, .sigma = qnan}, "canny: sigma must be finite and >= 0 (0: blur passes instead), got nan"},
        {{.blur = 0, .sigma = 262144.2},
         "canny: sigma=262144.2 gives a Gaussian of radius 1048577 pixels, more than 1048576"},
    };
    const image_t tiny(2, 2);
    for (const auto& c : refused) {
        SCOPED_TRACE(c.message);
        // The unary plus turns each captureless lambda into a plain function pointer. Lambdas have
        // distinct types, and the braced list needs one common type to loop over.
        for (const auto& call : {+[](const image_t&, const ops::canny_options& o) { ops::validate(o); },
                                 +[](const image_t& im, const ops::canny_options& o) { (void)ops::canny(im, o); }}) {
            try {
                // Only invalid_argument is caught. If canny looked at the 2x2 image first, its
                // runtime_error would escape this handler and fail the test.
                call(tiny, c.options);
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
    // The accepted values sit on the limits: equal thresholds, quantile levels of exactly 0 and 1,
    // and sigma 262144, whose radius of four sigmas is 1048576, the largest allowed. The 262144.2
    // refused above lands one pixel past it.
    for (const ops::canny_options& accepted :
         {ops::canny_options{.low = 0, .high = 0, .blur = 5, .threads = 64},
          ops::canny_options{.low = 300, .high = 300, .thresholds = ops::threshold_mode::absolute},
          ops::canny_options{.low = 0, .high = 1, .thresholds = ops::threshold_mode::quantile},
          ops::canny_options{.blur = 0, .sigma = 1e-9}, ops::canny_options{.blur = 0, .sigma = 262144}})
        EXPECT_NO_THROW(ops::validate(accepted));
}

// Just large enough: one result pixel, or a result with no rows or columns.
TEST(Canny, SmallestImagesGiveTheChainsExtents) {
    // With one pass, 7x7 leaves one pixel, 6x6 leaves 0x0, 6x10 leaves 0x4 and 10x6 leaves 4x0. An
    // empty result is valid: 6 blurs to 2 and Sobel brings it to 0, whereas 5 blurs to 1 and is
    // refused. Two passes move the same limits to 11 and 10.
    const struct {
        int rows, cols, blur;
    } cases[] = {{7, 7, 1}, {6, 6, 1}, {6, 10, 1}, {10, 6, 1}, {10, 10, 2}, {11, 11, 2}};
    for (const auto& c : cases)
        for (const bool thin : {false, true}) {
            const image_t image = filled(c.rows, c.cols, 1.0f);
            const ops::canny_options options{.low = 0, .high = 0, .blur = c.blur, .thin = thin, .threads = 2};
            EXPECT_TRUE(same_bits(stage_chain(image, options), ops::canny(image, options)))
                << c.rows << "x" << c.cols << " " << suppression(thin);
        }
}

TEST(Canny, ConcurrentCallersGetTheSerialResult) {
    std::mt19937 rng(3);
    const image_t image = picture(rng, 300, 200);
    const image_t expected = ops::canny(image, {.threads = 1});
    std::vector<std::thread> callers;
    std::atomic<int> mismatches{0};
    // Each caller takes its number by value, as the loop goes on changing t while the threads run.
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            // The thread count cycles through 1, 2 and 3 from a different start: caller 0 asks for
            // 1, 2, 3, 1, 2 and caller 1 for 2, 3, 1, 2, 3. Jobs of unlike sizes thus compete for
            // the pool.
            for (int k = 0; k < 5; ++k)
                if (!same_bits(expected, ops::canny(image, {.threads = 1 + (t + k) % 3}))) ++mismatches;
        });
    // The joins must come before the count is read and before the locals the callers refer to go
    // away.
    for (auto& c : callers) c.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(Canny, AnAutomaticThreadCountGivesSmallImagesOneThread) {
    const int cores = detail::resolve_threads(0);
    const std::int64_t k4 = std::int64_t{3840} * 2160;  // room for 506 threads
    // Automatic counts are the pixels divided by a thread's share, rounded down, at least 1 and at
    // most the cores. A share of 16384 gives 262144 / 16384 = 16 and 8294400 / 16384 = 506.25,
    // hence 506. On a machine with fewer cores, those rows check the cap instead.
    struct {
        int requested;
        std::int64_t pixels;
        int expected;
    } const cases[] = {
        {0, 0, 1},
        {0, 64 * 128, 1},
        {0, 2 * detail::auto_pixels_per_thread - 1, 1},
        {0, 2 * detail::auto_pixels_per_thread, std::min(cores, 2)},
        {0, 512 * 512, std::min(cores, 16)},
        {0, k4, std::min(cores, 506)},
        {3, 16, 3},  // asked for: taken as it is
        {1, k4, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::canny_threads(c.requested, c.pixels), c.expected) << c.requested << " " << c.pixels;
}

TEST(ThreadPool, RunsEveryTaskOnceForAnyThreadCount) {
    for (int threads : {0, 1, 2, 3, 8, 1000})
        for (std::size_t tasks : {0u, 1u, 2u, 7u, 100u}) {
            // The counters are atomic so that a task run twice, even at the same moment on two
            // threads, shows as 2 and is not lost in a race. The vector gets its size at once
            // because atomics cannot be moved.
            std::vector<std::atomic<int>> runs(tasks);
            detail::parallel_for(threads, tasks, [&](std::size_t k) { ++runs[k]; });
            for (std::size_t k = 0; k < tasks; ++k) EXPECT_EQ(runs[k].load(), 1) << threads << " threads, task " << k;
        }
}

// Jobs back to back, each of its own size and body, as a call's stages run:
// a worker that joined one job while the next was being set up would run a
// task twice, of the wrong body, or past the job's end.
TEST(ThreadPool, JobsBackToBackRunEachOfTheirTasksOnce) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> threads_of(2, 8);
    std::uniform_int_distribution<std::size_t> tasks_of(1, 40);
    std::size_t wrong = 0;
    for (int job = 0; job < 3000; ++job) {
        const std::size_t tasks = tasks_of(rng);
        std::vector<std::atomic<int>> runs(tasks);
        // The bound keeps a stray index from writing outside the counters, which live only as long
        // as this job.
        detail::parallel_for(threads_of(rng), tasks, [&runs, tasks](std::size_t k) {
            if (k < tasks) ++runs[k];
        });
        // Mismatches are summed and checked once at the end, rather than with up to 40 assertions
        // in each of 3000 jobs.
        for (std::size_t k = 0; k < tasks; ++k) wrong += runs[k].load() != 1;
    }
    EXPECT_EQ(wrong, 0u) << "tasks run other than once";
}

TEST(ThreadPool, RethrowsATasksExceptionAfterTheOthersEnd) {
    std::atomic<int> running{0}, finished{0};
    EXPECT_THROW(detail::parallel_for(3, 50,
                                      [&](std::size_t k) {
                                          ++running;
                                          if (k == 5) {
                                              // The throwing task takes itself off the count
                                              // first, so running returns to 0 exactly when every
                                              // task that started has ended.
                                              --running;
                                              throw std::runtime_error("task 5");
                                          }
                                          // The sleep keeps other tasks in flight while task 5
                                          // throws; a parallel_for that returned at once would
                                          // then leave running above 0.
                                          std::this_thread::sleep_for(std::chrono::microseconds(200));
                                          --running;
                                          ++finished;
                                      }),
                 std::runtime_error);
    EXPECT_EQ(running.load(), 0);  // nothing still running once the caller sees the error
    // Without the throwing task, 49 could finish. Fewer means that tasks not yet started were
    // dropped after the exception.
    EXPECT_LT(finished.load(), 49);
    // The pool is usable afterwards.
    std::atomic<int> count{0};
    detail::parallel_for(3, 10, [&](std::size_t) { ++count; });
    EXPECT_EQ(count.load(), 10);
}

// The child inherits a pool whose workers do not exist; it must build its own.
TEST(ThreadPool, ForkedChildRunsParallelJobs) {
    std::mt19937 rng(11);
    const image_t image = picture(rng, 200, 120);
    // This must run before the fork, so that the parent's pool has already been used with 4
    // threads when the child copies it.
    const image_t expected = ops::canny(image, {.threads = 4});
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        std::atomic<int> count{0};
        detail::parallel_for(4, 64, [&](std::size_t) { ++count; });
        const bool same = static_cast<bool>(same_bits(expected, ops::canny(image, {.threads = 4})));
        // The child reports through its exit status, since a failed expectation there would not
        // reach the parent. _exit skips the exit handlers and static destructors inherited from
        // the parent, and the test runner never continues in the child.
        _exit(count.load() == 64 && same ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status has a meaning only after a normal exit, so a child ended by a signal stops
    // the test here.
    ASSERT_TRUE(WIFEXITED(status)) << "child did not exit normally, status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
