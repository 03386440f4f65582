// The edge operations on fuzzer-chosen extents, elements and thresholds: each
// refuses with the std::runtime_error its input calls for, and only then, or
// gives a result of the right shape whose every element is the plain reference
// form's, to the bit.

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "ops/ops.hpp"
#include "reference.hpp"
#include "support.hpp"

namespace ops = orvandel::ops;
namespace reference = orvandel::reference;
using orvandel::test::require;
using orvandel::test::same_bits;
using tensor::image_t;

namespace {

float any_float(FuzzedDataProvider& in) {
    // Thresholds: often ordinary values, sometimes any bit pattern.
    if (in.ConsumeBool()) return static_cast<float>(in.ConsumeIntegralInRange<int>(-10, 300));
    return std::bit_cast<float>(in.ConsumeIntegral<std::uint32_t>());
}

// An input of the usual rank 2, or now and then of another rank.
image_t any_image(FuzzedDataProvider& in) {
    const int rank = in.ConsumeProbability<float>() < 0.9f ? 2 : in.ConsumeIntegralInRange<int>(0, 4);
    int dims[4];
    for (int k = 0; k < rank; ++k) dims[k] = in.ConsumeIntegralInRange<int>(0, k < 2 ? 40 : 3);
    image_t t(rank, dims);
    orvandel::test::fill_from(in, t);
    return t;
}

bool has_extents(const image_t& t, int rows, int cols) { return t.rank == 2 && t.dims[0] == rows && t.dims[1] == cols; }

// The refusal a valid-region pass of a kh x kw kernel owes an image of rows x
// cols, or "" when the kernel fits.
std::string too_small(int rows, int cols, int kh, int kw) {
    if (rows - kh + 1 >= 0 && cols - kw + 1 >= 0) return "";
    return "conv: kernel " + std::to_string(kh) + "x" + std::to_string(kw) + " is larger than the " +
           std::to_string(rows) + "x" + std::to_string(cols) + " image";
}

// The refusal of the operations that size their result by the first two
// extents: they need two, and read elements only from a rank-2 tensor, which
// a tensor of higher rank escapes only when there is nothing to read (no
// interior, for suppression; no element, for the thresholds).
std::string unreadable(const image_t& image, int interior) {
    const bool reads = image.rank > 2 && image.dims[0] > interior && image.dims[1] > interior;
    return image.rank < 2 || reads ? "Error: incorrect number of indexes" : "";
}

// Runs one operation and holds it to the refusal its input calls for: that
// exact message, or none at all ("").
template <typename Op>
void expect_refusal(const std::string& expected, Op&& op) {
    try {
        op();
    } catch (const std::runtime_error& e) {
        if (expected.empty()) {
            std::fprintf(stderr, "refused a valid input: %s\n", e.what());
            orvandel::test::fail("only inputs the rules refuse are refused");
        }
        if (expected != e.what()) {
            std::fprintf(stderr, "refused with \"%s\", expected \"%s\"\n", e.what(), expected.c_str());
            orvandel::test::fail("the refusal says what is wrong");
        }
        return;
    }
    require(expected.empty(), "every input the rules refuse is refused");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    // gaussian_blur announces each pass; the fuzzer's output is no place for it.
    static const bool quiet = [] {
        std::cout.setstate(std::ios::failbit);
        return true;
    }();
    (void)quiet;

    FuzzedDataProvider in(bytes, size);
    const int op = in.ConsumeIntegralInRange<int>(0, 5);
    const image_t image = any_image(in);
    const image_t before(image);
    const bool rank2 = image.rank == 2;
    const int rows = image.rank >= 2 ? image.dims[0] : -1;
    const int cols = image.rank >= 2 ? image.dims[1] : -1;
    static const std::string not_rank2 = "conv: must have rank 2";
    switch (op) {
        case 0: {
            image_t kernel(in.ConsumeIntegralInRange<int>(0, 7), in.ConsumeIntegralInRange<int>(0, 7));
            orvandel::test::fill_from(in, kernel);
            const int kh = kernel.dims[0], kw = kernel.dims[1];
            expect_refusal(rank2 ? too_small(rows, cols, kh, kw) : not_rank2, [&] {
                const image_t out = ops::conv(image, kernel);
                require(has_extents(out, rows - kh + 1, cols - kw + 1), "conv extents");
                require(same_bits(reference::conv(image, kernel), out), "conv matches its reference");
            });
            break;
        }
        case 1: {
            const int times = in.ConsumeIntegralInRange<int>(1, 4);
            // The pass that starts on an image smaller than the kernel is refused.
            std::string refusal = rank2 ? "" : not_rank2;
            for (int k = 0; k < times && refusal.empty(); ++k) refusal = too_small(rows - 4 * k, cols - 4 * k, 5, 5);
            expect_refusal(refusal, [&] {
                const image_t out = ops::gaussian_blur(image, times);
                require(has_extents(out, rows - 4 * times, cols - 4 * times), "blur extents");
                require(same_bits(reference::gaussian_blur(image, times), out),
                        "blur matches the reference convolution");
            });
            break;
        }
        case 2:
            expect_refusal(rank2 ? too_small(rows, cols, 3, 3) : not_rank2, [&] {
                const image_t out = ops::sobel_operator(image);
                require(has_extents(out, rows - 2, cols - 2), "sobel extents");
                require(same_bits(reference::sobel_operator(image), out), "sobel matches its reference");
            });
            break;
        case 3:
            expect_refusal(unreadable(image, 2), [&] {
                const image_t out = ops::non_max_suppression(image);
                require(has_extents(out, rows, cols), "nms extents");
                require(same_bits(reference::non_max_suppression(image), out), "nms matches");
            });
            break;
        case 4: {
            const float low = any_float(in), high = any_float(in);
            expect_refusal(unreadable(image, 0), [&] {
                const image_t out = ops::double_threshold(image, low, high);
                require(has_extents(out, rows, cols), "double threshold extents");
                require(same_bits(reference::double_threshold(image, low, high), out), "double threshold matches");
            });
            break;
        }
        default: {
            const float low = any_float(in), high = any_float(in);
            expect_refusal(unreadable(image, 0), [&] {
                const image_t out = ops::hysterisis(image, low, high);
                require(has_extents(out, rows, cols), "hysteresis extents");
                require(same_bits(reference::hysterisis(image, low, high), out), "hysteresis matches");
                for (int i = 0; i < out.length(); ++i)
                    require(out.data[i] == 0.0f || out.data[i] == 255.0f, "hysteresis gives 0 or 255 only");
            });
            break;
        }
    }
    require(same_bits(before, image), "the input is unchanged");
    return 0;
}
