// Non-maximum suppression, double threshold and hysteresis: every SIMD target
// the CPU runs against the plain scalar form, bit for bit, and the worked
// examples of each operation.

#include <gtest/gtest.h>
#include <hwy/targets.h>
#include <hwy/tests/hwy_gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ops/detail/edge_kernels.hpp"
#include "ops/ops.hpp"
#include "ops/simd.hpp"
#include "support.hpp"

namespace {

using orvandel::ops::image_t;
namespace ops = orvandel::ops;
namespace detail = orvandel::ops::detail;
using orvandel::test::random_threshold_image;
using orvandel::test::same_bits;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

image_t make(int rows, int cols, const std::vector<float>& values) {
    image_t t(rows, cols);
    for (int k = 0; k < rows * cols; ++k) t.data[k] = values[static_cast<std::size_t>(k)];
    return t;
}

struct thresholds {
    float low, high;
};

constexpr thresholds threshold_pairs[] = {
    {50.0f, 100.0f}, {1.0f, 2.0f},  {2.0f, 2.0f}, {0.0f, 0.0f}, {-0.0f, 0.0f}, {120.0f, 60.0f},
    {-5.0f, inf},    {nan, 100.0f}, {50.0f, nan}, {-inf, -inf}, {nan, nan},
};

class EdgeOpsOnEveryTarget : public orvandel::test::OnEveryTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(EdgeOpsOnEveryTarget);

TEST_P(EdgeOpsOnEveryTarget, DispatchesToTheTargetUnderTest) {
    EXPECT_STREQ(ops::simd_target(), hwy::TargetName(GetParam()));
}

// Every width from 1 to 67 crosses each vector length's remainder cases.
TEST_P(EdgeOpsOnEveryTarget, MatchesTheScalarFormBitForBit) {
    std::mt19937 rng(20240611u + static_cast<unsigned>(GetParam() % 1000));
    for (int rows : {1, 2, 3, 4, 7, 18}) {
        for (int cols = 1; cols <= 67; ++cols) {
            const image_t image = random_threshold_image(rng, rows, cols);
            const image_t before(image);
            SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
            EXPECT_TRUE(same_bits(detail::non_max_suppression_reference(image), ops::non_max_suppression(image)));
            for (const auto [low, high] : threshold_pairs) {
                SCOPED_TRACE("low " + std::to_string(low) + ", high " + std::to_string(high));
                EXPECT_TRUE(same_bits(detail::double_threshold_reference(image, low, high),
                                      ops::double_threshold(image, low, high)));
                EXPECT_TRUE(
                    same_bits(detail::hysterisis_reference(image, low, high), ops::hysterisis(image, low, high)));
            }
            EXPECT_TRUE(same_bits(before, image));
        }
    }
}

// Long weak chains that wind through a larger image: the fill must follow
// them across rows in both directions and through diagonal-only steps.
TEST_P(EdgeOpsOnEveryTarget, TracksLongChainsLikeTheScalarForm) {
    std::mt19937 rng(7u);
    std::uniform_int_distribution<int> pick(0, 99);
    for (const auto [rows, cols] : {std::pair{97, 131}, std::pair{256, 300}, std::pair{1, 500}, std::pair{500, 1}}) {
        image_t image(rows, cols);
        for (int k = 0; k < rows * cols; ++k) {
            const int p = pick(rng);
            image.data[k] = p < 2 ? 200.0f : p < 55 ? 70.0f : 10.0f;  // strong seeds in a weak maze
        }
        SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
        EXPECT_TRUE(
            same_bits(detail::hysterisis_reference(image, 50.0f, 100.0f), ops::hysterisis(image, 50.0f, 100.0f)));
        EXPECT_TRUE(same_bits(detail::non_max_suppression_reference(image), ops::non_max_suppression(image)));
    }
}

// The fused row kernel of the edge chain: suppression of magnitudes rescaled
// on load, classified straight into marks, strong pixels queued. Held to the
// plain suppression of a rescaled copy followed by the plain threshold rule;
// widths cross each vector length's remainders, bytes either side of the row
// stay untouched and both index widths are queued alike.
TEST_P(EdgeOpsOnEveryTarget, NmsClassifyRowMatchesPlainSuppressionThenThresholds) {
    std::mt19937 rng(20261214u + static_cast<unsigned>(GetParam() % 1000));
    constexpr std::uint8_t guard = 0xA5;
    for (std::size_t width = 3; width <= 67; ++width) {
        const image_t rows = random_threshold_image(rng, 3, static_cast<int>(width));
        for (const float scale : {1.0f, 255.0f / 173.5f, -0.5f, 0.0f}) {
            for (const bool rescale : {false, true}) {
                if (!rescale && scale != 1.0f) continue;
                image_t scaled(rows);
                for (int k = 0; k < scaled.length(); ++k)
                    scaled.data[k] = rescale ? rows.data[k] * scale : rows.data[k];
                const image_t kept = detail::non_max_suppression_reference(scaled);
                for (const auto [low, high] : threshold_pairs) {
                    SCOPED_TRACE(::testing::Message() << "width " << width << " rescale " << rescale << " scale "
                                                      << scale << " low " << low << " high " << high);
                    constexpr std::uint32_t first = 1000;
                    std::vector<std::uint8_t> expected(width + 2, guard);
                    std::vector<std::uint32_t> strong;
                    for (std::size_t j = 0; j < width; ++j) {
                        const float v = kept(1, static_cast<int>(j));
                        expected[j + 1] = v >= high  ? detail::mark_edge
                                          : v >= low ? detail::mark_weak
                                                     : detail::mark_none;
                        if (expected[j + 1] == detail::mark_edge)
                            strong.push_back(first + static_cast<std::uint32_t>(j));
                    }
                    std::vector<std::uint8_t> marks(width + 2, guard);
                    std::vector<std::uint32_t> queue(width);
                    const std::size_t n =
                        detail::nms_classify_row(rows.data, rows.data + width, rows.data + 2 * width, rescale, scale,
                                                 marks.data() + 1, width, low, high, first, queue.data());
                    EXPECT_EQ(expected, marks);
                    queue.resize(n);
                    EXPECT_EQ(strong, queue);
                    std::vector<std::uint64_t> wide(width);
                    marks.assign(width + 2, guard);
                    const std::size_t n64 =
                        detail::nms_classify_row(rows.data, rows.data + width, rows.data + 2 * width, rescale, scale,
                                                 marks.data() + 1, width, low, high, std::uint64_t{first}, wide.data());
                    EXPECT_EQ(expected, marks);
                    wide.resize(n64);
                    EXPECT_EQ(std::vector<std::uint64_t>(strong.begin(), strong.end()), wide);
                }
            }
        }
    }
}

// ---- worked examples --------------------------------------------------------

struct example {
    const char* name;
    int rows, cols;
    std::vector<float> input;
    std::vector<float> expected;
};

TEST(NonMaxSuppression, WorkedExamples) {
    const std::vector<example> cases = {
        {"peak", 3, 3, {1, 1, 1, 1, 5, 1, 1, 1, 1}, {0, 0, 0, 0, 5, 0, 0, 0, 0}},
        {"every line has a larger neighbour", 3, 3, {3, 3, 0, 3, 2, 0, 3, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"anti-diagonal holds", 3, 3, {3, 3, 0, 3, 2, 0, 1, 0, 0}, {0, 0, 0, 0, 2, 0, 0, 0, 0}},
        {"ties are kept", 4, 4, std::vector<float>(16, 7.0f), {0, 0, 0, 0, 0, 7, 7, 0, 0, 7, 7, 0, 0, 0, 0, 0}},
        {"horizontal line",
         4,
         5,
         {0, 0, 0, 0, 0, 10, 10, 10, 10, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0, 10, 10, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"NaN centre", 3, 3, {0, 0, 0, 0, nan, 0, 0, 0, 0}, std::vector<float>(9, 0.0f)},
        {"NaN neighbours defeat their lines", 3, 3, {nan, nan, nan, nan, 1, 0, 0, 0, 0}, std::vector<float>(9, 0.0f)},
        {"a kept -0 stays -0", 3, 3, std::vector<float>(9, -0.0f), {0, 0, 0, 0, -0.0f, 0, 0, 0, 0}},
        {"-0 ties with +0", 3, 3, {0, 0, 0, 0, -0.0f, 0, 0, 0, 0}, {0, 0, 0, 0, -0.0f, 0, 0, 0, 0}},
        {"two rows: nothing read", 2, 4, {nan, 9, 9, 9, 9, 9, 9, 9}, std::vector<float>(8, 0.0f)},
        {"two columns", 4, 2, std::vector<float>(8, 5.0f), std::vector<float>(8, 0.0f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(
            same_bits(make(c.rows, c.cols, c.expected), ops::non_max_suppression(make(c.rows, c.cols, c.input))));
    }
}

TEST(DoubleThreshold, WorkedExamples) {
    struct threshold_example {
        const char* name;
        float low, high;
        std::vector<float> input;
        std::vector<float> expected;
    };
    const std::vector<threshold_example> cases = {
        {"levels", 50, 100, {10, 50, 100}, {0, 50, 255}},
        {"low above high: no weak", 120, 60, {10, 50, 100}, {0, 0, 255}},
        {"equal thresholds", 50, 50, {10, 50, 100}, {0, 255, 255}},
        {"negative low", -1, 100, {0, -0.0f, 3, nan}, {50, 50, 50, 0}},
        {"NaN input", 50, 100, {nan, -nan, inf, -inf}, {0, 0, 255, 0}},
        {"NaN high", 50, nan, {10, 60, 1000}, {0, 50, 50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = static_cast<int>(c.input.size());
        EXPECT_TRUE(same_bits(make(1, n, c.expected), ops::double_threshold(make(1, n, c.input), c.low, c.high)));
    }
}

TEST(Hysterisis, WorkedExamples) {
    struct hysteresis_example {
        const char* name;
        float low, high;
        int rows, cols;
        std::vector<float> input;
        std::vector<float> expected;
    };
    const std::vector<hysteresis_example> cases = {
        {"weak run joined", 50, 100, 1, 4, {200, 60, 60, 60}, {255, 255, 255, 255}},
        {"chain broken", 50, 100, 1, 3, {200, 10, 60}, {255, 0, 0}},
        {"diagonal step", 50, 100, 2, 2, {200, 0, 0, 60}, {255, 0, 0, 255}},
        {"anti-diagonal step", 50, 100, 2, 2, {0, 60, 200, 0}, {0, 255, 255, 0}},
        {"no strong pixel", 50, 100, 2, 3, {60, 70, 99, 60, 60, 60}, std::vector<float>(6, 0.0f)},
        {"isolated strong", 50, 100, 3, 3, {0, 0, 0, 0, 100, 0, 0, 0, 0}, {0, 0, 0, 0, 255, 0, 0, 0, 0}},
        {"low equals high", 80, 80, 1, 4, {80, 79, 100, 0}, {255, 0, 255, 0}},
        {"chain wraps round",
         50,
         100,
         3,
         3,
         {60, 60, 60, 60, 0, 60, 200, 0, 60},
         {255, 255, 255, 255, 0, 255, 255, 0, 255}},
        {"no wrap across rows", 50, 100, 2, 3, {0, 0, 200, 60, 0, 0}, {0, 0, 255, 0, 0, 0}},
        {"NaN high", 50, nan, 1, 3, {200, 60, 1000}, {0, 0, 0}},
        {"NaN low", nan, 100, 1, 3, {200, 60, 1000}, {255, 0, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(
            same_bits(make(c.rows, c.cols, c.expected), ops::hysterisis(make(c.rows, c.cols, c.input), c.low, c.high)));
    }
}

// ---- ranks ------------------------------------------------------------------

void expect_index_error(const std::function<image_t()>& f) {
    try {
        f();
        ADD_FAILURE() << "expected \"Error: incorrect number of indexes\"";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error: incorrect number of indexes");
    }
}

// The fast forms check the rank once; what the caller sees must be what the
// scalar forms give by failing at their first two-index read, or not reading.
TEST(EdgeOps, RankOtherThanTwo) {
    const int d1[] = {5};
    const int thin[] = {2, 5, 3};   // no interior: suppression reads nothing
    const int full[] = {3, 3, 2};   // an interior: the first read fails
    const int empty[] = {0, 4, 2};  // no elements: the threshold operations read nothing
    const int one[] = {1, 1, 1};
    std::vector<image_t> no_second_extent;
    no_second_extent.emplace_back();       // rank 0
    no_second_extent.emplace_back(1, d1);  // rank 1
    image_t source(1, d1);
    const image_t taken(std::move(source));
    no_second_extent.push_back(std::move(source));  // the null tensor, rank -1
    for (const image_t& t : no_second_extent) {
        SCOPED_TRACE("rank " + std::to_string(t.rank));
        expect_index_error([&] { return ops::non_max_suppression(t); });
        expect_index_error([&] { return ops::double_threshold(t, 1, 2); });
        expect_index_error([&] { return ops::hysterisis(t, 1, 2); });
    }

    const image_t thin3(3, thin), full3(3, full), empty3(3, empty), one3(3, one);
    EXPECT_TRUE(same_bits(image_t(2, 5), ops::non_max_suppression(thin3)));
    EXPECT_TRUE(same_bits(detail::non_max_suppression_reference(thin3), ops::non_max_suppression(thin3)));
    expect_index_error([&] { return ops::non_max_suppression(full3); });
    expect_index_error([&] { return detail::non_max_suppression_reference(full3); });

    EXPECT_TRUE(same_bits(image_t(0, 4), ops::double_threshold(empty3, 1, 2)));
    EXPECT_TRUE(same_bits(image_t(0, 4), ops::hysterisis(empty3, 1, 2)));
    expect_index_error([&] { return ops::double_threshold(one3, 1, 2); });
    expect_index_error([&] { return ops::hysterisis(one3, 1, 2); });
    expect_index_error([&] { return detail::hysterisis_reference(one3, 1, 2); });
}

TEST(EdgeOps, EmptyRank2Images) {
    for (const auto [rows, cols] : {std::pair{0, 3}, std::pair{3, 0}, std::pair{0, 0}}) {
        const image_t t(rows, cols);
        EXPECT_TRUE(same_bits(image_t(rows, cols), ops::non_max_suppression(t)));
        EXPECT_TRUE(same_bits(image_t(rows, cols), ops::double_threshold(t, 1, 2)));
        EXPECT_TRUE(same_bits(image_t(rows, cols), ops::hysterisis(t, 1, 2)));
    }
}

}  // namespace
