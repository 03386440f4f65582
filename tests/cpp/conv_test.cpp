/*
 * Pins down ops::conv, which slides an unflipped kernel over a rank-2 image and keeps only the
 * windows that fit. Hand-worked examples fix the orientation, the order of summation and the sign
 * of zero, for conv and for the plain loops of reference::conv alike. Those loops then supply the
 * expected result in a sweep over kernels and widths on each Highway target. Refusals and empty
 * results are checked once, apart from the targets.
 */
#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "ops/detail/kernels.hpp"
#include "ops/ops.hpp"
#include "reference.hpp"
#include "support.hpp"

using orvandel::ops::conv;
namespace reference = orvandel::reference;
using namespace orvandel::test;

class ConvOnEveryTarget : public OnEveryTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(ConvOnEveryTarget);

namespace {

struct conv_case {
    const char* name;
    image_t image;
    image_t kernel;
    image_t expected;
};

std::vector<conv_case> conv_cases() {
    std::vector<conv_case> cases;
    // A flipped kernel would give +2.
    cases.push_back({"unflipped", image_t{{1, 2, 3}}, image_t{{1, 0, -1}}, image_t{{-2}}});
    // The sum starts from +0, so -0 x 2.5 = -0 comes out as +0.
    cases.push_back({"one_by_one_scales", image_t{{1, -2, 3}, {0.5f, 4, -0.0f}}, image_t{{2.5f}},
                     image_t{{2.5f, -5, 7.5f}, {1.25f, 10, 0.0f}}});
    // Rows outer, columns inner: (((0 + 1e8) + 1) - 1e8) + 1 = 1 in float;
    // columns outer would give 2.
    cases.push_back({"row_major_order", image_t{{1e8f, 1}, {-1e8f, 1}}, image_t{{1, 1}, {1, 1}}, image_t{{1}}});
    // result(i, j) is the window whose top-left corner is image(i, j).
    image_t ramp(5, 5);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) ramp(r, c) = static_cast<float>(10 * r + c);
    // Nine ramp values sum to 9 times the centre one. The window at (0, 0) is centred on 11,
    // giving 99; one column right adds 9, one row down adds 90.
    cases.push_back({"top_left_window", std::move(ramp), image_t{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
                     image_t{{99, 108, 117}, {189, 198, 207}, {279, 288, 297}}});
    return cases;
}

}  // namespace

TEST_P(ConvOnEveryTarget, Examples) {
    for (const auto& c : conv_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(same_bits(c.expected, conv(c.image, c.kernel)));
        EXPECT_TRUE(same_bits(c.expected, reference::conv(c.image, c.kernel)));
    }
}

TEST(Conv, Errors) {
    const image_t image(5, 5);
    const image_t row(5);
    const image_t cube(3, 3, 3);
    image_t moved(3, 3);
    image_t taken(std::move(moved));
    // A moved-from image no longer counts as rank 2, so it is refused like the rank-1 and rank-3
    // operands.
    const std::pair<const image_t*, const image_t*> wrong_rank[] = {
        {&row, &image}, {&image, &cube}, {&cube, &image}, {&moved, &image}, {&image, &row}};
    for (const auto& [img, ker] : wrong_rank) expect_runtime_error([&] { conv(*img, *ker); }, "conv: must have rank 2");

    expect_runtime_error([] { conv(image_t(3, 7), image_t(5, 5)); }, "conv: kernel 5x5 is larger than the 3x7 image");
    expect_runtime_error([] { conv(image_t(7, 3), image_t(5, 5)); }, "conv: kernel 5x5 is larger than the 7x3 image");
    // Rows would come to 0 - 2 + 1 = -1, hence the refusal; columns, 0 - 1 + 1 = 0, would pass
    // alone.
    expect_runtime_error([] { conv(image_t(0, 0), image_t(2, 1)); }, "conv: kernel 2x1 is larger than the 0x0 image");
}

// An extent is image - kernel + 1, so a kernel one larger than the image gives 0: 4 - 5 + 1 = 0
// rows and 7 - 5 + 1 = 3 columns. Only a larger gap is an error.
TEST(Conv, ZeroExtentIsAnEmptyResult) {
    const std::pair<image_t, std::pair<int, int>> cases[] = {
        {conv(image_t(4, 7), image_t(5, 5)), {0, 3}},
        {conv(image_t(9, 4), image_t(5, 5)), {5, 0}},
        {conv(image_t(2, 2), image_t(3, 3)), {0, 0}},
    };
    for (const auto& [out, dims] : cases) {
        ASSERT_EQ(out.rank, 2);
        EXPECT_EQ(out.dims[0], dims.first);
        EXPECT_EQ(out.dims[1], dims.second);
        EXPECT_EQ(out.length(), 0);
    }
}

// Every output width from 1 to 67 covers whole vectors, unrolled blocks and
// every remainder on each target.
TEST_P(ConvOnEveryTarget, EveryTargetMatchesThePlainLoops) {
    std::mt19937 rng(20240611);
    std::vector<image_t> kernels;
    kernels.push_back(orvandel::ops::detail::gaussian_kernel());
    kernels.push_back(orvandel::ops::detail::sobel_x_kernel());
    kernels.push_back(orvandel::ops::detail::sobel_y_kernel());
    kernels.push_back(random_image(rng, 1, 1, 0.0));
    kernels.push_back(random_image(rng, 2, 4, 0.0));
    kernels.push_back(random_image(rng, 7, 3, 0.1));
    std::uniform_int_distribution<int> out_rows(1, 6);
    for (const image_t& kernel : kernels) {
        for (int out_cols = 1; out_cols <= 67; ++out_cols) {
            // Sized backwards from the wanted result: 10 output columns under a 5x5 kernel need 10
            // + 5 - 1 = 14 image columns.
            const image_t image = random_image(rng, out_rows(rng) + kernel.dims[0] - 1, out_cols + kernel.dims[1] - 1);
            const image_t before(image);
            const image_t expected = reference::conv(image, kernel);
            ASSERT_TRUE(same_bits(expected, conv(image, kernel))) << out_cols << " columns";
            ASSERT_TRUE(same_bits(before, image));
        }
    }
}
