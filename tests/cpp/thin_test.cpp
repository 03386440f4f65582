// Thin suppression: the SIMD kernels against their plain forms on every
// target, the fused pipeline's thin path against the stage functions, and
// worked examples of the rule's ties and line boundaries.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ops/detail/edge_kernels.hpp"
#include "ops/detail/kernels.hpp"
#include "ops/detail/thin.hpp"
#include "ops/ops.hpp"
#include "support.hpp"

using namespace orvandel::test;
namespace ops = orvandel::ops;
namespace detail = orvandel::ops::detail;

namespace {

// Small integers: many equal magnitudes (plateaus) and gradients that land
// exactly on the lines' boundaries, with specials at rate `special`.
tf integer_image(std::mt19937& rng, int rows, int cols, double special) {
    tf t = random_image(rng, rows, cols, special);
    std::uniform_int_distribution<int> level(0, 4);
    for (int n = 0; n < t.length(); ++n)
        if (std::isfinite(t.data[n]) && t.data[n] != 0.0f) t.data[n] = static_cast<float>(level(rng));
    return t;
}

// Smooth ramps, steps and noise, so that edges run in long chains.
tf picture(std::mt19937& rng, int rows, int cols) {
    tf t(rows, cols);
    std::normal_distribution<float> noise(0.0f, 4.0f);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            t(i, j) =
                90.0f * std::sin(0.07f * static_cast<float>(i + 2 * j)) +
                ((i - rows / 2) * (i - rows / 2) + (j - cols / 3) * (j - cols / 3) < rows * cols / 8 ? 70.0f : 0.0f) +
                noise(rng);
    return t;
}

tf thin_stage_chain(const tf& image, int blur, float low, float high) {
    ::testing::internal::CaptureStdout();
    tf blurred = ops::gaussian_blur(image, blur);
    ::testing::internal::GetCapturedStdout();
    return ops::hysterisis(ops::thin_suppression(blurred), low, high);
}

tf plain_thin_chain(const tf& image, int blur, float low, float high) {
    tf blurred(image);
    for (int pass = 0; pass < blur; ++pass) blurred = detail::conv_reference(blurred, detail::gaussian_kernel());
    return detail::hysterisis_reference(detail::thin_suppression_reference(blurred), low, high);
}

tf from_rows(std::initializer_list<std::initializer_list<float>> rows) { return tf(rows); }

}  // namespace

class ThinOnEveryTarget : public OnEveryTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(ThinOnEveryTarget);

// Every width from 3 to 69 crosses each vector length's remainder cases.
TEST_P(ThinOnEveryTarget, KernelsMatchTheirPlainFormsBitForBit) {
    std::mt19937 rng(20261214u + static_cast<unsigned>(GetParam() % 1000));
    const tf kx = detail::sobel_x_kernel();
    const tf ky = detail::sobel_y_kernel();
    for (int rows : {3, 4, 5, 9, 20}) {
        for (int cols = 3; cols <= 69; ++cols) {
            for (const bool integers : {false, true}) {
                const tf image = integers ? integer_image(rng, rows, cols, 0.02) : random_image(rng, rows, cols);
                SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols) + (integers ? " integers" : ""));
                const int r = rows - 2, c = cols - 2;
                tf magnitude(r, c), expected_magnitude(r, c);
                std::vector<std::uint8_t> lines(static_cast<std::size_t>(r * c), 0xff);
                const float largest = detail::sobel_magnitude_lines(image.data, cols, kx.data, ky.data, magnitude.data,
                                                                    lines.data(), c, r, c);
                const float expected_largest =
                    detail::sobel_magnitude(image.data, cols, kx.data, ky.data, expected_magnitude.data, r, c);
                EXPECT_TRUE(same_bits(expected_magnitude, magnitude));
                EXPECT_EQ(std::bit_cast<std::uint32_t>(expected_largest), std::bit_cast<std::uint32_t>(largest));
                EXPECT_EQ(detail::sobel_lines_reference(image), lines);
                EXPECT_TRUE(same_bits(detail::thin_suppression_reference(image), ops::thin_suppression(image)));
            }
        }
    }
}

// The fused pipeline's row step: thin suppression of magnitudes rescaled on
// load, classified into marks in place of the row's line codes, the strong
// pixels' map indexes queued in column order (32- and 64-bit). Held to the
// plain thin suppression of the same three rows followed by the plain
// threshold rule; bytes either side of the row stay untouched.
TEST_P(ThinOnEveryTarget, ClassifyRowMatchesPlainThinSuppressionThenThresholds) {
    std::mt19937 rng(20261215u + static_cast<unsigned>(GetParam() % 1000));
    const tf kx = detail::sobel_x_kernel();
    const tf ky = detail::sobel_y_kernel();
    constexpr std::uint8_t guard = 0xA5;
    constexpr std::uint32_t first = 1000;
    const std::pair<float, float> thresholds[] = {{20, 60}, {0, 0}, {0, 1e9f}, {qnan, 60}, {50, 50}};
    for (int width = 3; width <= 69; ++width) {
        const std::size_t w = static_cast<std::size_t>(width);
        for (const bool integers : {false, true}) {
            const int cols = width + 2;
            const tf image = integers ? integer_image(rng, 5, cols, 0.02) : random_image(rng, 5, cols);
            tf magnitude(3, width);
            std::vector<std::uint8_t> lines(3 * w);
            const float largest = detail::sobel_magnitude_lines(image.data, cols, kx.data, ky.data, magnitude.data,
                                                                lines.data(), width, 3, width);
            const bool rescale = largest != 0.0f;
            const float scale = rescale ? 255.0f / largest : 1.0f;
            const tf kept = detail::thin_suppression_reference(image);
            for (const auto [low, high] : thresholds) {
                SCOPED_TRACE(::testing::Message() << "width " << width << (integers ? " integers" : "") << " low "
                                                  << low << " high " << high);
                std::vector<std::uint8_t> expected(w + 2, guard);
                std::vector<std::uint32_t> strong;
                for (std::size_t j = 0; j < w; ++j) {
                    const float v = kept(1, static_cast<int>(j));
                    expected[j + 1] = v >= high ? detail::mark_edge : v >= low ? detail::mark_weak : detail::mark_none;
                    if (v >= high) strong.push_back(first + static_cast<std::uint32_t>(j));
                }
                const auto run = [&](auto index) {
                    using Index = decltype(index);
                    std::vector<std::uint8_t> marks(w + 2, guard);
                    std::copy_n(lines.begin() + width, width, marks.begin() + 1);
                    std::vector<Index> queue(w);
                    const std::size_t n = detail::thin_classify_row(
                        magnitude.data, magnitude.data + width, magnitude.data + 2 * width, rescale, scale,
                        marks.data() + 1, w, low, high, Index{first}, queue.data());
                    EXPECT_EQ(expected, marks);
                    queue.resize(n);
                    EXPECT_EQ(std::vector<Index>(strong.begin(), strong.end()), queue);
                };
                run(std::uint32_t{});
                run(std::uint64_t{});
            }
        }
    }
}

// Sizes around vector widths, the 8-row blur strips and the 32-row thread
// strips; thresholds that keep every suppressed pixel (0) and none (NaN).
TEST_P(ThinOnEveryTarget, FusedThinEqualsTheStageChainOnEveryThreadCount) {
    std::mt19937 rng(5);
    const struct {
        int rows, cols;
    } sizes[] = {{7, 7}, {9, 25}, {41, 13}, {70, 23}, {134, 135}, {12, 300}};
    const struct {
        float low, high;
    } thresholds[] = {{20, 60}, {0, 0}, {qnan, 60}};
    for (const auto& size : sizes) {
        const tf image = picture(rng, size.rows, size.cols);
        for (int blur = 1; blur <= 3; ++blur) {
            if (size.rows < 4 * blur + 3 || size.cols < 4 * blur + 3) continue;
            for (const auto& t : thresholds) {
                const tf expected = thin_stage_chain(image, blur, t.low, t.high);
                EXPECT_TRUE(same_bits(plain_thin_chain(image, blur, t.low, t.high), expected));
                for (int threads = 1; threads <= 4; ++threads) {
                    SCOPED_TRACE(::testing::Message() << size.rows << "x" << size.cols << " blur " << blur << " low "
                                                      << t.low << " threads " << threads);
                    EXPECT_TRUE(same_bits(expected, ops::canny(image, blur, t.low, t.high, threads, true)));
                }
            }
        }
    }
}

// Whole areas of NaN or infinite magnitude (an infinite maximum makes the
// scale 0 and every scaled value 0 or NaN), and no blur at all.
TEST(Thin, FusedEqualsTheStageChainOnSpecialValues) {
    std::mt19937 rng(11);
    std::vector<tf> images = {random_image(rng, 40, 37, 0.01), random_image(rng, 66, 19, 0.05),
                              integer_image(rng, 30, 41, 0.0)};
    for (const float v : {qnan, inf, 3.0f}) {
        tf flat(20, 20);
        flat.fill(v);
        images.push_back(flat);
    }
    tf half_inf(30, 30);
    for (int i = 0; i < 30; ++i)
        for (int j = 15; j < 30; ++j) half_inf(i, j) = -inf;
    images.push_back(half_inf);
    for (const tf& image : images) {
        for (const float high : {0.0f, 60.0f}) {
            const tf expected = thin_stage_chain(image, 1, high / 3, high);
            EXPECT_TRUE(same_bits(plain_thin_chain(image, 1, high / 3, high), expected));
            for (int threads : {1, 3})
                EXPECT_TRUE(same_bits(expected, ops::canny(image, 1, high / 3, high, threads, true)));
        }
        const tf unblurred = ops::hysterisis(ops::thin_suppression(image), 0, 0);
        EXPECT_TRUE(same_bits(unblurred, ops::canny(image, 0, 0, 0, 2, true)));
    }
}

// A step that gives two equal magnitudes side by side across it: the first
// along the line is kept, the second is not (it is not greater than the first).
TEST(Thin, TwoPixelPlateauKeepsExactlyOne) {
    // Columns 0 0 0 9 9 9: gx is 36 at the two columns either side of the
    // step and 0 elsewhere, gy 0: horizontal lines, s = 255 at both.
    tf image(6, 6);
    for (int i = 0; i < 6; ++i)
        for (int j = 3; j < 6; ++j) image(i, j) = 9.0f;
    const tf s = ops::sobel_operator(image);
    ASSERT_EQ(s(2, 1), 255.0f);
    ASSERT_EQ(s(2, 2), 255.0f);
    const tf thin = ops::thin_suppression(image);
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(thin(i, 1), 255.0f) << "the first of the pair is greater than its left neighbour (0)";
        EXPECT_EQ(thin(i, 2), 0.0f) << "the second is not greater than the first";
    }
    const tf wide = ops::non_max_suppression(s);
    EXPECT_EQ(wide(1, 1), 255.0f);
    EXPECT_EQ(wide(1, 2), 255.0f);
}

// Hand-made 3x3 windows, one per line and the degenerate gradients.
TEST(Thin, LinesFollowTheGradient) {
    const struct {
        const char* name;
        tf image;
        std::uint8_t line;
    } cases[] = {
        {"left to right", from_rows({{0, 0, 1}, {0, 0, 1}, {0, 0, 1}}), detail::line_horizontal},
        {"top to bottom", from_rows({{0, 0, 0}, {0, 0, 0}, {1, 1, 1}}), detail::line_vertical},
        {"towards bottom right", from_rows({{0, 0, 0}, {0, 0, 1}, {0, 1, 1}}), detail::line_main_diagonal},
        {"towards top left", from_rows({{1, 1, 0}, {1, 0, 0}, {0, 0, 0}}), detail::line_main_diagonal},
        {"towards bottom left", from_rows({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}), detail::line_anti_diagonal},
        {"flat", from_rows({{2, 2, 2}, {2, 2, 2}, {2, 2, 2}}), detail::line_horizontal},
        {"NaN", from_rows({{0, 0, 0}, {0, qnan, 0}, {0, 0, 0}}), detail::line_main_diagonal},
    };
    const tf kx = detail::sobel_x_kernel();
    const tf ky = detail::sobel_y_kernel();
    for (const auto& c : cases) {
        std::uint8_t line = 0xff;
        float magnitude = 0;
        detail::sobel_magnitude_lines(c.image.data, 3, kx.data, ky.data, &magnitude, &line, 1, 1, 1);
        EXPECT_EQ(int{c.line}, int{line}) << c.name;
        EXPECT_EQ(detail::sobel_lines_reference(c.image), std::vector<std::uint8_t>{c.line}) << c.name;
    }
}

TEST(Thin, RefusesWhatSobelRefusesWithTheSameMessage) {
    for (const tf& image : {tf(1, 5), tf(5, 1), tf(30), tf(4, 4, 4)}) {
        std::string message;
        try {
            ops::sobel_operator(image);
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        ASSERT_FALSE(message.empty());
        expect_runtime_error([&] { ops::thin_suppression(image); }, message);
    }
    // Just large enough: nothing inside the frame, all +0.0.
    for (const auto [rows, cols] : {std::pair{2, 5}, std::pair{3, 3}, std::pair{4, 9}, std::pair{9, 4}}) {
        tf image(rows, cols);
        image(rows / 2, cols / 2) = 100.0f;
        const tf thin = ops::thin_suppression(image);
        ASSERT_EQ(thin.dims[0], rows - 2);
        ASSERT_EQ(thin.dims[1], cols - 2);
        for (int n = 0; n < thin.length(); ++n) EXPECT_EQ(std::bit_cast<std::uint32_t>(thin.data[n]), 0u);
    }
}
