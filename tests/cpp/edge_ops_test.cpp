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
#include "ops/detail/kernels.hpp"
#include "ops/detail/thin.hpp"
#include "ops/ops.hpp"
#include "ops/simd.hpp"
#include "reference.hpp"
#include "support.hpp"

namespace {

using orvandel::ops::image_t;
namespace ops = orvandel::ops;
namespace detail = orvandel::ops::detail;
namespace reference = orvandel::reference;
using orvandel::test::inf;
using orvandel::test::integer_image;
using orvandel::test::random_image;
using orvandel::test::random_threshold_image;
using orvandel::test::same_bits;

// Comparisons with this value are false, so as a threshold it selects no pixel and as a pixel it
// reaches no threshold. Negating it, as one example below does, changes just the sign bit.
constexpr float nan = orvandel::test::qnan;

// Builds an image from a row-major list. The list must hold at least rows * cols values, since the
// loop indexes it without a bounds check; an empty image copies nothing.
image_t make(int rows, int cols, const std::vector<float>& values) {
    image_t t(rows, cols);
    for (int k = 0; k < rows * cols; ++k) t.data[k] = values[static_cast<std::size_t>(k)];
    return t;
}

// Plain aggregate, so that loops can unpack it as [low, high]. Nothing requires low <= high:
// reversed and NaN pairs are among the inputs.
struct thresholds {
    float low, high;
};

// The awkward pairs pin down the order of the comparisons. With {120, 60} no value can be weak,
// because whatever reaches 120 has already reached 60. {50, NaN} leaves weak pixels but no strong
// ones, {NaN, 100} the reverse, and {-inf, -inf} makes all but NaN strong. {-0, +0} must act like
// {0, 0}, as the two zeros compare equal.
constexpr thresholds threshold_pairs[] = {
    {50.0f, 100.0f}, {1.0f, 2.0f},  {2.0f, 2.0f}, {0.0f, 0.0f}, {-0.0f, 0.0f}, {120.0f, 60.0f},
    {-5.0f, inf},    {nan, 100.0f}, {50.0f, nan}, {-inf, -inf}, {nan, nan},
};

class EdgeOpsOnEveryTarget : public orvandel::test::OnEveryTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(EdgeOpsOnEveryTarget);

// Guards the other tests of this suite: if dispatch stayed on a different target, they would still
// pass while exercising the wrong code.
TEST_P(EdgeOpsOnEveryTarget, DispatchesToTheTargetUnderTest) {
    EXPECT_STREQ(ops::simd_target(), hwy::TargetName(GetParam()));
}

// Every width from 1 to 67 crosses each vector length's remainder cases.
TEST_P(EdgeOpsOnEveryTarget, MatchesTheScalarFormBitForBit) {
    // The seed depends on the target under test, so a failure repeats on a rerun. The remainder
    // brings the 64-bit target value down to a small offset.
    std::mt19937 rng(20240611u + static_cast<unsigned>(GetParam() % 1000));
    // One and two rows have no interior, so suppression must give zeros there; from three rows on,
    // the row kernels have pixels to decide.
    for (int rows : {1, 2, 3, 4, 7, 18}) {
        for (int cols = 1; cols <= 67; ++cols) {
            const image_t image = random_threshold_image(rng, rows, cols);
            // Copied before the first call, so that the check after the threshold loop can show
            // that none of the operations wrote to their input.
            const image_t before(image);
            SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
            // The comparison is on bits because float equality would accept +0 where the scalar
            // form gives -0, and would reject a NaN that matches.
            EXPECT_TRUE(same_bits(reference::non_max_suppression(image), ops::non_max_suppression(image)));
            for (const auto [low, high] : threshold_pairs) {
                SCOPED_TRACE("low " + std::to_string(low) + ", high " + std::to_string(high));
                EXPECT_TRUE(
                    same_bits(reference::double_threshold(image, low, high), ops::double_threshold(image, low, high)));
                EXPECT_TRUE(same_bits(reference::hysterisis(image, low, high), ops::hysterisis(image, low, high)));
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
    // The two single-line shapes leave a chain one axis to travel along and give suppression no
    // interior; the larger two let chains turn and double back.
    for (const auto [rows, cols] : {std::pair{97, 131}, std::pair{256, 300}, std::pair{1, 500}, std::pair{500, 1}}) {
        image_t image(rows, cols);
        for (int k = 0; k < rows * cols; ++k) {
            const int p = pick(rng);
            // Of the 100 equally likely draws, 2 give a strong 200, 53 a weak 70 and 45 a 10 that
            // blocks the chain: p = 1 is a seed, p = 54 is weak, p = 55 is a gap. These classes
            // hold for the thresholds 50 and 100 used below.
            image.data[k] = p < 2 ? 200.0f : p < 55 ? 70.0f : 10.0f;  // strong seeds in a weak maze
        }
        SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
        EXPECT_TRUE(same_bits(reference::hysterisis(image, 50.0f, 100.0f), ops::hysterisis(image, 50.0f, 100.0f)));
        EXPECT_TRUE(same_bits(reference::non_max_suppression(image), ops::non_max_suppression(image)));
    }
}

// The fused chain's row kernels: suppression (nms, or thin along the line
// codes the row's marks come in holding) classified straight into marks,
// strong pixels queued in column order. Each is held to its plain
// suppression of the same rows, rescaled beforehand as the fused chain does,
// followed by the plain threshold rule; widths cross each vector length's
// remainders and the bytes either side of the row stay untouched.
struct classify_input {
    image_t rows;                     // 3 x width magnitudes, already rescaled
    // For the nms kernel these are leftovers it must overwrite without reading; for the thin
    // kernel they are the line codes it consumes and replaces with marks in the same bytes.
    std::vector<std::uint8_t> marks;  // what the row's marks hold on entry
    std::vector<float> kept;          // the plain suppression of the middle row
};

// Scalings that shuffle the order of the values (negative), flatten them to
// ties (0) or leave them as they are.
classify_input nms_input(std::mt19937& rng, std::size_t width, float scale) {
    image_t rows = random_threshold_image(rng, 3, static_cast<int>(width));
    // Scaling has to come before the plain suppression. A negative factor reverses which neighbour
    // is larger, and 0 turns differences into ties, so suppressing first would keep different
    // pixels from those the kernel sees.
    detail::scale_in_place(rows.data, static_cast<std::size_t>(rows.length()), scale);
    const image_t kept = reference::non_max_suppression(rows);
    // In a 3-row image the middle row is the elements from width to 2 * width. The 0x5A fill is a
    // recognisable leftover: a kernel that skips a pixel leaves it in the marks, where the
    // comparison finds it.
    return {rows, std::vector<std::uint8_t>(width, 0x5A), std::vector<float>(kept.data + width, kept.data + 2 * width)};
}

// Magnitudes and line codes of a 5-row image, rescaled by their largest as
// the fused chain rescales the whole image's.
classify_input thin_input(std::mt19937& rng, std::size_t width, bool integers) {
    // The 3x3 Sobel window loses a column at each side and a row at top and bottom, so width + 2
    // columns and 5 rows give the 3 x width magnitudes the kernel takes.
    const int cols = static_cast<int>(width) + 2;
    const image_t image = integers ? integer_image(rng, 5, cols, 0.02) : random_image(rng, 5, cols);
    const image_t kx = detail::sobel_x_kernel(), ky = detail::sobel_y_kernel();
    const auto w = static_cast<std::ptrdiff_t>(width);
    image_t rows(3, static_cast<int>(width));
    std::vector<std::uint8_t> lines(3 * width);
    const float largest =
        detail::sobel_magnitude_lines(image.data, cols, kx.data, ky.data, rows.data, lines.data(), w, 3, w);
    // A flat image has no gradient, so its largest magnitude is 0 and the division must be
    // skipped; the rows then stay as they are. Otherwise the largest maps to about 255: with 510
    // the factor is 0.5, and a magnitude of 100 becomes 50.
    if (largest != 0.0f) detail::scale_in_place(rows.data, 3 * width, 255.0f / largest);
    // This takes the source image rather than the rescaled rows, so the expected values do not
    // depend on the gradient code that produced the kernel's input.
    const image_t kept = reference::thin_suppression(image);
    // Just the middle row's line codes go in, since that is the row being classified; the rows
    // above and below serve as neighbours through their magnitudes.
    return {rows, std::vector<std::uint8_t>(lines.begin() + w, lines.begin() + 2 * w),
            std::vector<float>(kept.data + width, kept.data + 2 * width)};
}

TEST_P(EdgeOpsOnEveryTarget, ClassifyRowKernelsMatchPlainSuppressionThenThresholds) {
    std::mt19937 rng(20261214u + static_cast<unsigned>(GetParam() % 1000));
    constexpr std::uint8_t guard = 0xA5;
    // A nonzero start shows whether the kernel adds the row's offset: column 4 must be queued as
    // 1004, not 4.
    constexpr std::uint32_t first = 1000;
    using kernel = std::size_t (*)(const float*, const float*, const float*, std::uint8_t*, std::size_t, float, float,
                                   std::uint32_t, std::uint32_t*);
    // Three is the narrowest row with an interior pixel, which both suppressions need before they
    // can keep anything.
    for (std::size_t width = 3; width <= 69; ++width) {
        // Inputs are drawn once for each width and shared by all threshold pairs. Braced
        // initialisers are evaluated in order, so the random draws, and with them the cases, are
        // the same on each run.
        const struct {
            const char* name;
            kernel row;
            classify_input in;
        } cases[] = {
            {"nms", detail::nms_classify_row, nms_input(rng, width, 1.0f)},
            {"nms scaled", detail::nms_classify_row, nms_input(rng, width, 255.0f / 173.5f)},
            {"nms negated", detail::nms_classify_row, nms_input(rng, width, -0.5f)},
            {"nms zeroed", detail::nms_classify_row, nms_input(rng, width, 0.0f)},
            {"thin", detail::thin_classify_row, thin_input(rng, width, false)},
            {"thin integers", detail::thin_classify_row, thin_input(rng, width, true)},
        };
        for (const auto& c : cases)
            for (const auto [low, high] : threshold_pairs) {
                SCOPED_TRACE(::testing::Message()
                             << c.name << " width " << width << " low " << low << " high " << high);
                // One guard byte sits at each end, so pixel j is found at index j + 1 and a write
                // just outside the row changes a guard.
                std::vector<std::uint8_t> expected(width + 2, guard);
                std::vector<std::uint32_t> strong;
                for (std::size_t j = 0; j < width; ++j) {
                    const float v = c.in.kept[j];
                    // High is tested first, so a value that reaches both thresholds is an edge. A
                    // suppressed pixel is an ordinary 0 here: with thresholds {0, 0} it becomes an
                    // edge, and with {1, 2} it gets mark_none. A NaN fails both tests.
                    expected[j + 1] = v >= high ? detail::mark_edge : v >= low ? detail::mark_weak : detail::mark_none;
                    if (v >= high) strong.push_back(first + static_cast<std::uint32_t>(j));
                }
                std::vector<std::uint8_t> marks(width + 2, guard);
                // The marks are copied afresh for each threshold pair, because the kernel
                // overwrites them; reusing the buffer would feed the thin kernel marks in place of
                // line codes.
                std::copy(c.in.marks.begin(), c.in.marks.end(), marks.begin() + 1);
                // Room for the worst case, in which the whole row is strong.
                std::vector<std::uint32_t> queue(width);
                const float* r = c.in.rows.data;
                const std::size_t n =
                    c.row(r, r + width, r + 2 * width, marks.data() + 1, width, low, high, first, queue.data());
                EXPECT_EQ(expected, marks);
                // Entries past the returned count are dropped, so the comparison covers the count,
                // the indexes and their column order.
                queue.resize(n);
                EXPECT_EQ(strong, queue);
            }
    }
}

// ---- worked examples --------------------------------------------------------

struct example {
    const char* name;
    int rows, cols;
    // Both lists are row-major and hold rows * cols values, as make requires.
    std::vector<float> input;
    std::vector<float> expected;
};

TEST(NonMaxSuppression, WorkedExamples) {
    // A centre survives if it is at least as large as both neighbours on one of its four lines. In
    // the second case each line through the 2 has a 3 on it, so it goes; lowering the bottom-left
    // 3 to 1 leaves the anti-diagonal with 0 and 1, so it stays. Ties pass, a NaN on a line
    // defeats that line, and frame pixels become 0, which is why the horizontal line loses its
    // ends.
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
    // Outputs are fixed levels, not the input values: 255 from high upwards, 50 from low upwards,
    // 0 otherwise. With low = -1 the inputs 0, -0 and 3 all come out as 50, while NaN gives 0.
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
        // Each case is a single row whose width comes from the input, so the expected list must be
        // of the same length.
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
    // A weak pixel becomes 255 when a chain of weak pixels, diagonal steps included, links it to a
    // strong one; otherwise it ends as 0. In "chain wraps round" the fill leaves the 200 at the
    // bottom left, climbs, crosses the top row and descends on the right. In "no wrap across rows"
    // the 200 and the 60 are adjacent in memory but lie at opposite ends of two rows, so they must
    // not join.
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
    // Another type of exception is not caught here and fails the calling test by itself.
    try {
        f();
        // Reached when f returns normally. The failure is non-fatal, so the caller's remaining
        // checks still run.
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
    // A single element is enough to make the threshold operations read, though it leaves
    // suppression no interior.
    const int one[] = {1, 1, 1};
    std::vector<image_t> no_second_extent;
    no_second_extent.emplace_back();       // rank 0
    no_second_extent.emplace_back(1, d1);  // rank 1
    image_t source(1, d1);
    // Exists to empty source: moving out of it leaves the rank -1 tensor that the next line puts
    // in the list.
    const image_t taken(std::move(source));
    no_second_extent.push_back(std::move(source));  // the null tensor, rank -1
    for (const image_t& t : no_second_extent) {
        SCOPED_TRACE("rank " + std::to_string(t.rank));
        expect_index_error([&] { return ops::non_max_suppression(t); });
        expect_index_error([&] { return ops::double_threshold(t, 1, 2); });
        expect_index_error([&] { return ops::hysterisis(t, 1, 2); });
    }

    const image_t thin3(3, thin), full3(3, full), empty3(3, empty), one3(3, one);
    // The result takes its shape from the first two extents, so a 2 x 5 x 3 tensor gives a 2 x 5
    // image and the third extent is dropped.
    EXPECT_TRUE(same_bits(image_t(2, 5), ops::non_max_suppression(thin3)));
    EXPECT_TRUE(same_bits(reference::non_max_suppression(thin3), ops::non_max_suppression(thin3)));
    // At 3 x 3 x 2 there is one interior position, enough to force a two-index read of a rank 3
    // tensor. The plain form is held to the same error, so the two cannot drift apart.
    expect_index_error([&] { return ops::non_max_suppression(full3); });
    expect_index_error([&] { return reference::non_max_suppression(full3); });

    // Zero rows mean no reads and so no error, despite the rank of 3; the 0 x 4 result still
    // carries the column count.
    EXPECT_TRUE(same_bits(image_t(0, 4), ops::double_threshold(empty3, 1, 2)));
    EXPECT_TRUE(same_bits(image_t(0, 4), ops::hysterisis(empty3, 1, 2)));
    expect_index_error([&] { return ops::double_threshold(one3, 1, 2); });
    expect_index_error([&] { return ops::hysterisis(one3, 1, 2); });
    expect_index_error([&] { return reference::hysterisis(one3, 1, 2); });
}

TEST(EdgeOps, EmptyRank2Images) {
    // Covers no rows, no columns and neither. The expected images are built with the same extents,
    // so {3, 0} stands for three rows of nothing rather than a bare empty image.
    for (const auto [rows, cols] : {std::pair{0, 3}, std::pair{3, 0}, std::pair{0, 0}}) {
        const image_t t(rows, cols);
        EXPECT_TRUE(same_bits(image_t(rows, cols), ops::non_max_suppression(t)));
        EXPECT_TRUE(same_bits(image_t(rows, cols), ops::double_threshold(t, 1, 2)));
        EXPECT_TRUE(same_bits(image_t(rows, cols), ops::hysterisis(t, 1, 2)));
    }
}

}  // namespace
