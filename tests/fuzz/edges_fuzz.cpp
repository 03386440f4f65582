// The edge operations on fuzzer-chosen extents, elements and thresholds: each
// either refuses with std::runtime_error or gives a result of the right shape
// whose every element is the plain reference form's, to the bit.

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cstdint>
#include <iostream>
#include <stdexcept>

#include "support.hpp"
#include "ops/detail/kernels.hpp"
#include "ops/detail/edge_kernels.hpp"
#include "ops/ops.hpp"

namespace ops = orvandel::ops;
using orvandel::test::require;
using orvandel::test::same_bits;
using orvandel::test::tf;

namespace {

float any_float(FuzzedDataProvider& in) {
    // Thresholds: often ordinary values, sometimes any bit pattern.
    if (in.ConsumeBool()) return static_cast<float>(in.ConsumeIntegralInRange<int>(-10, 300));
    return std::bit_cast<float>(in.ConsumeIntegral<std::uint32_t>());
}

// An input of the usual rank 2, or now and then of another rank.
tf any_image(FuzzedDataProvider& in) {
    const int rank = in.ConsumeProbability<float>() < 0.9f ? 2 : in.ConsumeIntegralInRange<int>(0, 4);
    int dims[4];
    for (int k = 0; k < rank; ++k) dims[k] = in.ConsumeIntegralInRange<int>(0, k < 2 ? 40 : 3);
    tf t(rank, dims);
    orvandel::test::fill_from(in, t);
    return t;
}

bool has_extents(const tf& t, int rows, int cols) {
    return t.rank == 2 && t.dims[0] == rows && t.dims[1] == cols;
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
    const tf image = any_image(in);
    const tf before(image);
    const bool rank2 = image.rank == 2;
    const int rows = rank2 ? image.dims[0] : -1;
    const int cols = rank2 ? image.dims[1] : -1;
    try {
        switch (op) {
            case 0: {
                tf kernel(in.ConsumeIntegralInRange<int>(0, 7), in.ConsumeIntegralInRange<int>(0, 7));
                orvandel::test::fill_from(in, kernel);
                const tf out = ops::conv(image, kernel);
                require(has_extents(out, rows - kernel.dims[0] + 1, cols - kernel.dims[1] + 1), "conv extents");
                require(same_bits(ops::detail::conv_reference(image, kernel), out), "conv matches its reference");
                break;
            }
            case 1: {
                const int times = in.ConsumeIntegralInRange<int>(1, 4);
                const tf out = ops::gaussian_blur(image, times);
                require(has_extents(out, rows - 4 * times, cols - 4 * times), "blur extents");
                tf ref(image);
                const tf kernel = ops::detail::gaussian_kernel();
                for (int k = 0; k < times; ++k) ref = ops::detail::conv_reference(ref, kernel);
                require(same_bits(ref, out), "blur matches the reference convolution");
                break;
            }
            case 2: {
                const tf out = ops::sobel_operator(image);
                require(has_extents(out, rows - 2, cols - 2), "sobel extents");
                require(same_bits(ops::detail::sobel_reference(image), out), "sobel matches its reference");
                break;
            }
            case 3: {
                const tf out = ops::non_max_suppression(image);
                require(same_bits(ops::detail::non_max_suppression_reference(image), out), "nms matches");
                break;
            }
            case 4: {
                const float low = any_float(in), high = any_float(in);
                const tf out = ops::double_threshold(image, low, high);
                require(same_bits(ops::detail::double_threshold_reference(image, low, high), out),
                        "double threshold matches");
                break;
            }
            default: {
                const float low = any_float(in), high = any_float(in);
                const tf out = ops::hysterisis(image, low, high);
                require(same_bits(ops::detail::hysterisis_reference(image, low, high), out), "hysteresis matches");
                for (int i = 0; i < out.length(); ++i)
                    require(out.data[i] == 0.0f || out.data[i] == 255.0f, "hysteresis gives 0 or 255 only");
                break;
            }
        }
    } catch (const std::runtime_error&) {
        // Refusals are fine; which inputs are refused is the unit tests' matter.
    }
    require(same_bits(before, image), "the input is unchanged");
    return 0;
}
