// The options of the fused edge chain beyond the blur passes and relative
// thresholds: a Gaussian of given sigma, absolute and quantile thresholds,
// a mask and the byte output, each held to the composition of the plain
// forms in tests/cpp/reference/ on every target and thread count.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ops/detail/canny.hpp"
#include "ops/ops.hpp"
#include "reference.hpp"
#include "support.hpp"

using namespace orvandel::test;
namespace ops = orvandel::ops;
namespace detail = orvandel::ops::detail;
namespace reference = orvandel::reference;

namespace {

using mode = ops::threshold_mode;

// Either `blur` passes of the 5x5 Gaussian with sigma 0, or blur 0 with a positive sigma; canny
// refuses options that set both, and options that set neither.
struct smoothing {
    int blur;
    double sigma;
};
// Three passes, and sigmas of radius 2, 6 and 12.
constexpr smoothing smoothings[] = {{1, 0.0}, {2, 0.0}, {3, 0.0}, {0, 0.5}, {0, 1.4}, {0, 3.0}};

struct levels {
    mode thresholds;
    double low, high;
};
// Absolute 0: every pixel suppressed to 0 is strong. Quantile 0 and 1: the
// smallest and the largest magnitude; equal levels: one threshold.
constexpr levels modes[] = {
    {mode::relative, 20, 60},   {mode::absolute, 40, 120}, {mode::absolute, 0, 0},
    {mode::quantile, 0.6, 0.9}, {mode::quantile, 0, 1},    {mode::quantile, 0.3, 0.3},
};

// `none` leaves options.mask unset; the others pass a buffer. describe() prints the kind as a
// number, so "mask 2" in a trace is `random`.
enum class mask_kind { none, all, random, empty };
constexpr mask_kind masks[] = {mask_kind::none, mask_kind::all, mask_kind::random, mask_kind::empty};

// One byte per pixel of the result, not of the input, so callers pass the extents left after
// trimming.
std::vector<std::uint8_t> make_mask(std::mt19937& rng, mask_kind kind, int rows, int cols) {
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& m : mask) {
        // Drawn for every kind, even where the value is thrown away, so each kind advances rng
        // equally. For `random`, 70 of the 256 values become 0, about 27% of the pixels.
        const int b = byte(rng);
        // Any nonzero byte is inside.
        m = kind == mask_kind::all      ? static_cast<std::uint8_t>(b | 1)
            : kind == mask_kind::random ? static_cast<std::uint8_t>(b < 70 ? 0 : b)
                                        : 0;
    }
    return mask;
}

// Leaves threads and mask at their defaults: the tests add the mask, expect_reference the thread
// count.
ops::canny_options options_for(const smoothing& s, const levels& l, bool thin) {
    return {.low = l.low, .high = l.high, .blur = s.blur, .sigma = s.sigma, .thresholds = l.thresholds, .thin = thin};
}

std::string describe(const ops::canny_options& o, mask_kind mask) {
    // Indexed by the numeric value of threshold_mode, so the order here must follow that enum's.
    const char* names[] = {"relative", "absolute", "quantile"};
    return ::testing::PrintToString(o.blur) + " passes, sigma " + ::testing::PrintToString(o.sigma) + ", " +
           names[static_cast<int>(o.thresholds)] + " " + ::testing::PrintToString(o.low) + "/" +
           ::testing::PrintToString(o.high) + (o.thin ? ", thin" : ", nms") + ", mask " +
           ::testing::PrintToString(static_cast<int>(mask));
}

// Both outputs of ops::canny against the plain chain, on `threads`.
void expect_reference(const image_t& image, ops::canny_options options, std::initializer_list<int> threads) {
    // Computed once, before any thread count is set, and used for every run below. `options` is a
    // copy, so the caller's stays as it was.
    const image_t expected = reference::canny(image, options);
    const std::vector<std::uint8_t> expected_bytes = reference::canny_bytes(image, options);
    for (const int t : threads) {
        options.threads = t;
        EXPECT_TRUE(same_bits(expected, ops::canny(image, options))) << t << " threads";
        // Refilled for each thread count, so bytes of the previous run cannot hide a pixel that
        // this one skips.
        std::vector<std::uint8_t> bytes(expected_bytes.size(), 7);  // 7: never written
        ops::canny(image, options, bytes.data());
        EXPECT_EQ(bytes, expected_bytes) << t << " threads, bytes";
    }
}

}  // namespace

class CannyModesOnEveryTarget : public OnEveryTarget {};
// Highway runs each TEST_P of the suite once for every SIMD target that is compiled in and
// supported by this CPU.
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(CannyModesOnEveryTarget);

// For each smoothing: the smallest image that gives a result (1x1), a short
// wide one, a tall narrow one and one spanning several thread strips.
TEST_P(CannyModesOnEveryTarget, MatchesTheReferenceFormsOnEveryThreadCount) {
    // Seeded inside the body, so every target gets the same images and masks.
    std::mt19937 rng(1402);
    for (const smoothing& s : smoothings) {
        // Pixels lost on each side to the smoothing and Sobel together; a result is 2 * trim
        // smaller than its image in each direction.
        const int trim = ops::smoothing_trim({.blur = s.blur, .sigma = s.sigma});
        // For sigma 3.0, trim is 13: 27x27, 29x63, 70x32 and 72x45 leave 1x1, 3x37, 44x6 and
        // 46x19.
        const struct {
            int rows, cols;
        } sizes[] = {{2 * trim + 1, 2 * trim + 1}, {2 * trim + 3, 2 * trim + 37}, {70, 2 * trim + 6}, {72, 45}};
        for (const auto& size : sizes) {
            const image_t image = picture(rng, size.rows, size.cols, 0.002);
            const int rows = size.rows - 2 * trim, cols = size.cols - 2 * trim;
            for (const mask_kind kind : masks) {
                // options.mask only points into this vector, so it has to outlive the canny calls
                // below.
                const std::vector<std::uint8_t> mask = make_mask(rng, kind, rows, cols);
                for (const levels& l : modes)
                    for (const bool thin : {false, true}) {
                        ops::canny_options options = options_for(s, l, thin);
                        if (kind != mask_kind::none) options.mask = mask.data();
                        SCOPED_TRACE(::testing::Message()
                                     << size.rows << "x" << size.cols << " " << describe(options, kind));
                        expect_reference(image, options, {1, 2, 3, 4});
                    }
            }
        }
    }
}

TEST_P(CannyModesOnEveryTarget, SeparableBlurAndUnscaledMagnitudeMatchTheirPlainForms) {
    std::mt19937 rng(5);
    for (const double sigma : {0.1, 0.5, 1.4, 3.0})
        for (const auto& [rows, cols] : {std::pair{27, 31}, std::pair{90, 27}, std::pair{27, 70}}) {
            // Sigma 3.0 has radius 12, so its 25 weights leave 3 of 27 rows; sigma 0.1 has radius
            // 0 and a single weight.
            const image_t image = random_image(rng, rows, cols, 0.01);
            const image_t expected = reference::blur_sigma(image, sigma);
            for (const int threads : {1, 2, 4})
                EXPECT_TRUE(same_bits(expected, ops::blur_sigma(image, sigma, threads)))
                    << rows << "x" << cols << " sigma " << sigma << ", " << threads << " threads";
        }
    for (const image_t& image : {random_image(rng, 19, 23, 0.05), picture(rng, 40, 9), filled(5, 5, inf),
                                 half_infinite(12, 12), filled(3, 3, 1.0f)})
        EXPECT_TRUE(same_bits(reference::sobel_magnitude(image), ops::sobel_magnitude(image)))
            << image.dims[0] << "x" << image.dims[1];
}

// NaN and infinite pixels: magnitudes NaN or infinite in whole areas, all of
// them NaN (nothing to rank: quantile thresholds NaN, no edge), plateaus.
TEST(CannyModes, MatchesTheReferenceFormsOnSpecialValues) {
    std::mt19937 rng(77);
    const image_t images[] = {
        random_image(rng, 40, 37, 0.05),
        integer_image(rng, 30, 41, 0.01),
        filled(20, 20, qnan),
        filled(20, 20, inf),
        half_infinite(30, 30),
        filled(20, 20, 3.0f),
    };
    for (const image_t& image : images)
        for (const smoothing& s : {smoothings[0], smoothings[4]}) {
            // smoothings[0] trims 3 and smoothings[4], sigma 1.4, trims 7, so the 20x20 images
            // leave 14x14 and 6x6 results.
            const int trim = ops::smoothing_trim({.blur = s.blur, .sigma = s.sigma});
            for (const mask_kind kind : {mask_kind::none, mask_kind::random}) {
                const std::vector<std::uint8_t> mask =
                    make_mask(rng, kind, image.dims[0] - 2 * trim, image.dims[1] - 2 * trim);
                for (const levels& l : modes)
                    for (const bool thin : {false, true}) {
                        ops::canny_options options = options_for(s, l, thin);
                        if (kind != mask_kind::none) options.mask = mask.data();
                        SCOPED_TRACE(::testing::Message()
                                     << image.dims[0] << "x" << image.dims[1] << " " << describe(options, kind));
                        expect_reference(image, options, {1, 3});
                    }
            }
        }
}

// The last fitting size gives no rows or columns (and writes no byte), one
// less is refused with the message of the smoothing's or Sobel's
// convolution, as the plain chain stops; a rank-1 image is refused first.
TEST(CannyModes, ExtentsAndRefusalsFollowTheComposition) {
    for (const smoothing& s : smoothings) {
        const ops::canny_options options{.blur = s.blur, .sigma = s.sigma, .threads = 2};
        const int trim = ops::smoothing_trim(options);
        // One blur pass trims 3: 7x7 gives 1x1, 6x10 gives 0x4, 9x6 gives 3x0, and 5x40, 40x5 and
        // 5x5 are refused. A convolution accepts an extent one below its kernel's and returns 0,
        // so 6 rows still pass: blurred to 2, then 0 after Sobel's 3x3.
        const struct {
            int rows, cols;
        } sizes[] = {{2 * trim + 1, 2 * trim + 1}, {2 * trim, 2 * trim + 4}, {2 * trim + 3, 2 * trim},
                     {2 * trim - 1, 40},           {40, 2 * trim - 1},       {2 * trim - 1, 2 * trim - 1}};
        for (const auto& size : sizes) {
            SCOPED_TRACE(::testing::Message() << size.rows << "x" << size.cols << " " << describe(options, {}));
            const image_t image = filled(size.rows, size.cols, 2.0f);
            // Stays empty when the reference accepts the size; otherwise its text is the message
            // that every entry point must repeat.
            std::string refusal;
            image_t expected;
            try {
                expected = reference::canny(image, options);
            } catch (const std::runtime_error& e) {
                refusal = e.what();
            }
            if (!refusal.empty()) {
                expect_runtime_error([&] { (void)ops::canny_extents(image, options); }, refusal);
                expect_runtime_error([&] { (void)ops::canny(image, options); }, refusal);
                std::uint8_t untouched = 7;
                expect_runtime_error([&] { ops::canny(image, options, &untouched); }, refusal);
                continue;
            }
            // Callers can size their buffers from canny_extents, so it must agree with the result
            // even where an extent is 0.
            const ops::extents e = ops::canny_extents(image, options);
            EXPECT_EQ(e.rows, expected.dims[0]);
            EXPECT_EQ(e.cols, expected.dims[1]);
            EXPECT_TRUE(same_bits(expected, ops::canny(image, options)));
            // For an empty result such as 0x4 the vector holds just this extra byte.
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(expected.length()) + 1, 7);
            ops::canny(image, options, bytes.data());
            EXPECT_EQ(bytes.back(), 7) << "a byte past the result was written";
        }
        expect_runtime_error([&] { (void)ops::canny(image_t(50), options); }, "conv: must have rank 2");
    }
}

// Trim is the smoothing's radius plus 1 for Sobel: three passes give 3 * 2 + 1 = 7, and sigma 0.5,
// with radius floor(2.5) = 2, gives 3.
TEST(CannyModes, SmoothingTrimAndGaussianRadius) {
    const struct {
        smoothing s;
        int trim;
    } trims[] = {{{1, 0.0}, 3}, {{3, 0.0}, 7}, {{0, 0.1}, 1}, {{0, 0.125}, 2},
                 {{0, 0.5}, 3}, {{0, 1.4}, 7}, {{0, 3}, 13}};
    for (const auto& t : trims)
        EXPECT_EQ(ops::smoothing_trim({.blur = t.s.blur, .sigma = t.s.sigma}), t.trim) << t.s.blur << " " << t.s.sigma;
    // floor(4 sigma + 0.5), rounding half up at the boundary.
    const struct {
        // 0.1249 gives floor(0.9996) = 0 and 0.125 gives floor(1.0) = 1. 262144 reaches 1048576,
        // the largest radius accepted; 262144.2 would need 1048577 and is refused below.
        double sigma;
        int radius;
    } radii[] = {{1e-300, 0}, {0.1249, 0}, {0.125, 1}, {0.375, 2}, {1.4, 6}, {3.0, 12}, {262144.0, 1 << 20}};
    for (const auto& r : radii) EXPECT_EQ(ops::gaussian_radius(r.sigma), r.radius) << r.sigma;
    for (const double refused : {0.0, -1.0, double(qnan), double(inf), 262144.2})
        EXPECT_THROW((void)ops::gaussian_radius(refused), std::invalid_argument) << refused;
    // Neither passes nor a sigma: there is no smoothing to measure.
    EXPECT_THROW((void)ops::smoothing_trim({.blur = 0}), std::invalid_argument);
}

// Bit for bit the plain form's weights; a worked value: sigma 0.5 gives
// radius 2 and e = (e^-8, e^-2, 1, e^-2, e^-8).
TEST(CannyModes, GaussianWeightsFollowTheirDefinition) {
    for (const double sigma : {1e-3, 0.1, 0.125, 0.5, 0.7071, 1.4, 3.0, 10.3}) {
        const std::vector<float> w = ops::gaussian_weights(sigma);
        const std::vector<float> expected = reference::gaussian_weights(sigma);
        ASSERT_EQ(w.size(), expected.size()) << sigma;
        for (std::size_t k = 0; k < w.size(); ++k) {
            // Compared as bits, since == would take +0 for -0.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(w[k]), std::bit_cast<std::uint32_t>(expected[k]))
                << sigma << " weight " << k;
            EXPECT_EQ(w[k], w[w.size() - 1 - k]) << "not symmetric";
        }
    }
    // Weight k from the centre is exp(-k^2 / (2 sigma^2)) before scaling, hence exponents -2 and
    // -8. The division is in double with one rounding to float at the end; normalizing in float
    // could differ in the last bit.
    const double sum = 1.0 + 2 * std::exp(-2.0) + 2 * std::exp(-8.0);
    const std::vector<float> half = ops::gaussian_weights(0.5);
    ASSERT_EQ(half.size(), 5u);
    EXPECT_EQ(half[0], static_cast<float>(std::exp(-8.0) / sum));
    EXPECT_EQ(half[1], static_cast<float>(std::exp(-2.0) / sum));
    EXPECT_EQ(half[2], static_cast<float>(1.0 / sum));
}

TEST(QuantileLower, WorkedExamples) {
    const float values[] = {3.0f, qnan, 1.0f, 2.0f, -qnan};
    // m = 3: index floor(2 q).
    EXPECT_EQ(ops::quantile_lower(values, 5, 0.0), 1.0);
    // floor(2 x 0.49) = 0 still picks the smallest of 1, 2, 3; 0.5 reaches index 1. Nothing is
    // interpolated.
    EXPECT_EQ(ops::quantile_lower(values, 5, 0.49), 1.0);
    EXPECT_EQ(ops::quantile_lower(values, 5, 0.5), 2.0);
    EXPECT_EQ(ops::quantile_lower(values, 5, 1.0), 3.0);
    // A lone NaN: NaNs are dropped before ranking, so this is as empty as a count of 0, and both
    // give NaN.
    EXPECT_TRUE(std::isnan(ops::quantile_lower(values + 1, 1, 0.5)));
    EXPECT_TRUE(std::isnan(ops::quantile_lower(values, 0, 0.5)));
    // Sorted: -inf, -2.5, -1e-40, 0, 5, inf; index floor(5 q).
    const float signs[] = {-inf, 5.0f, -2.5f, inf, -1e-40f, 0.0f};
    EXPECT_EQ(ops::quantile_lower(signs, 6, 0.0), -double(inf));
    EXPECT_EQ(ops::quantile_lower(signs, 6, 0.2), -2.5);
    // Subnormal in float: flushed to zero it would come back as 0 and fail.
    EXPECT_EQ(ops::quantile_lower(signs, 6, 0.4), double(-1e-40f));
    EXPECT_EQ(ops::quantile_lower(signs, 6, 0.6), 0.0);
    EXPECT_EQ(ops::quantile_lower(signs, 6, 1.0), double(inf));
    // 100 x 0.29 is 28.999999999999996 in double: index 28, not 29.
    std::vector<float> hundred;
    // Pushed in descending order; once sorted, index k holds the value k, so the result shows the
    // index used.
    for (int k = 100; k >= 0; --k) hundred.push_back(static_cast<float>(k));
    EXPECT_EQ(ops::quantile_lower(hundred.data(), hundred.size(), 0.29), 28.0);
    for (const double refused : {-0.01, 1.01, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_THROW((void)ops::quantile_lower(values, 5, refused), std::invalid_argument) << refused;
}

// Against a full sort, on values that share their high bits, duplicates,
// negatives, both zeros, infinities and NaNs, split between threads.
TEST(QuantileLower, MatchesAFullSortOnAnyValues) {
    std::mt19937 rng(9);
    // Near 1000 floats are 2^-14 apart, so this range holds 8192 of them, differing only in their
    // low 13 bits. Of 2^20 values about 40% are drawn here, some 50 per float.
    std::uniform_real_distribution<float> narrow(1000.0f, 1000.5f);
    std::uniform_int_distribution<int> coin(0, 99);
    for (const std::size_t count :
         {std::size_t{1}, std::size_t{2}, std::size_t{17}, std::size_t{5000}, std::size_t{1} << 20}) {
        const image_t specials = random_image(rng, 1, static_cast<int>(count), 0.05);
        std::vector<float> values(specials.data, specials.data + count);
        for (float& v : values)
            if (coin(rng) < 40) v = narrow(rng);
        std::vector<std::uint8_t> inside(count);
        for (auto& b : inside) b = coin(rng) < 60 ? 1 : 0;
        // The mask's selection made the plain way, for the reference to rank. It can be empty at
        // small counts, and then both results are NaN.
        std::vector<float> chosen;
        for (std::size_t i = 0; i < count; ++i)
            if (inside[i]) chosen.push_back(values[i]);
        for (const double q : {0.0, 1e-9, 0.25, 1.0 / 3.0, 0.5, 0.999, 1.0}) {
            SCOPED_TRACE(::testing::Message() << count << " values, q " << q);
            const double expected = reference::quantile_lower(values, q);
            const double got = ops::quantile_lower(values.data(), count, q);
            // NaN never equals itself, hence the second clause. == also lets -0 pass for +0.
            EXPECT_TRUE(got == expected || (std::isnan(got) && std::isnan(expected))) << got << " vs " << expected;
            // Ascending below q = 0.5, equal at it and descending above, so each answer must land
            // in its level's slot whatever the order.
            const double levels[2] = {q, 1.0 - q};
            double both[2];
            detail::quantiles_lower(values.data(), inside.data(), count, levels, both, 2, 4);
            for (int k = 0; k < 2; ++k) {
                const double e = reference::quantile_lower(chosen, levels[k]);
                EXPECT_TRUE(both[k] == e || (std::isnan(both[k]) && std::isnan(e))) << both[k] << " vs " << e;
            }
        }
    }
}
