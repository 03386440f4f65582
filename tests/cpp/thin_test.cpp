// Thin suppression: the SIMD kernels against their plain forms on every
// target, and worked examples of the rule's ties and line boundaries. The
// fused chain's thin path is tested with the rest of canny.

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

#include "ops/detail/kernels.hpp"
#include "ops/detail/thin.hpp"
#include "ops/ops.hpp"
#include "reference.hpp"
#include "support.hpp"

using namespace orvandel::test;
namespace ops = orvandel::ops;
namespace detail = orvandel::ops::detail;
namespace reference = orvandel::reference;

namespace {

image_t from_rows(std::initializer_list<std::initializer_list<float>> rows) { return image_t(rows); }

}  // namespace

class ThinOnEveryTarget : public OnEveryTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(ThinOnEveryTarget);

// Every width from 3 to 69 crosses each vector length's remainder cases.
TEST_P(ThinOnEveryTarget, KernelsMatchTheirPlainFormsBitForBit) {
    std::mt19937 rng(20261214u + static_cast<unsigned>(GetParam() % 1000));
    const image_t kx = detail::sobel_x_kernel();
    const image_t ky = detail::sobel_y_kernel();
    for (int rows : {3, 4, 5, 9, 20}) {
        for (int cols = 3; cols <= 69; ++cols) {
            for (const bool integers : {false, true}) {
                const image_t image = integers ? integer_image(rng, rows, cols, 0.02) : random_image(rng, rows, cols);
                SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols) + (integers ? " integers" : ""));
                const int r = rows - 2, c = cols - 2;
                image_t magnitude(r, c), expected_magnitude(r, c);
                std::vector<std::uint8_t> lines(static_cast<std::size_t>(r * c), 0xff);
                const float largest = detail::sobel_magnitude_lines(image.data, cols, kx.data, ky.data, magnitude.data,
                                                                    lines.data(), c, r, c);
                const float expected_largest =
                    detail::sobel_magnitude(image.data, cols, kx.data, ky.data, expected_magnitude.data, r, c);
                EXPECT_TRUE(same_bits(expected_magnitude, magnitude));
                EXPECT_EQ(std::bit_cast<std::uint32_t>(expected_largest), std::bit_cast<std::uint32_t>(largest));
                EXPECT_EQ(reference::sobel_lines(image), lines);
                EXPECT_TRUE(same_bits(reference::thin_suppression(image), ops::thin_suppression(image)));
            }
        }
    }
}

// A step that gives two equal magnitudes side by side across it: the first
// along the line is kept, the second is not (it is not greater than the first).
TEST(Thin, TwoPixelPlateauKeepsExactlyOne) {
    // Columns 0 0 0 9 9 9: gx is 36 at the two columns either side of the
    // step and 0 elsewhere, gy 0: horizontal lines, s = 255 at both.
    image_t image(6, 6);
    for (int i = 0; i < 6; ++i)
        for (int j = 3; j < 6; ++j) image(i, j) = 9.0f;
    const image_t s = ops::sobel_operator(image);
    ASSERT_EQ(s(2, 1), 255.0f);
    ASSERT_EQ(s(2, 2), 255.0f);
    const image_t thin = ops::thin_suppression(image);
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(thin(i, 1), 255.0f) << "the first of the pair is greater than its left neighbour (0)";
        EXPECT_EQ(thin(i, 2), 0.0f) << "the second is not greater than the first";
    }
    const image_t wide = ops::non_max_suppression(s);
    EXPECT_EQ(wide(1, 1), 255.0f);
    EXPECT_EQ(wide(1, 2), 255.0f);
}

// Hand-made 3x3 windows, one per line and the degenerate gradients.
TEST(Thin, LinesFollowTheGradient) {
    const struct {
        const char* name;
        image_t image;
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
    const image_t kx = detail::sobel_x_kernel();
    const image_t ky = detail::sobel_y_kernel();
    for (const auto& c : cases) {
        std::uint8_t line = 0xff;
        float magnitude = 0;
        detail::sobel_magnitude_lines(c.image.data, 3, kx.data, ky.data, &magnitude, &line, 1, 1, 1);
        EXPECT_EQ(int{c.line}, int{line}) << c.name;
        EXPECT_EQ(reference::sobel_lines(c.image), std::vector<std::uint8_t>{c.line}) << c.name;
    }
}

TEST(Thin, RefusesWhatSobelRefusesWithTheSameMessage) {
    for (const image_t& image : {image_t(1, 5), image_t(5, 1), image_t(30), image_t(4, 4, 4)}) {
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
        image_t image(rows, cols);
        image(rows / 2, cols / 2) = 100.0f;
        const image_t thin = ops::thin_suppression(image);
        ASSERT_EQ(thin.dims[0], rows - 2);
        ASSERT_EQ(thin.dims[1], cols - 2);
        for (int n = 0; n < thin.length(); ++n) EXPECT_EQ(std::bit_cast<std::uint32_t>(thin.data[n]), 0u);
    }
}
