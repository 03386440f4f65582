// The exact edge chain on fuzzer-chosen images, depths, borders, strides,
// thresholds, masks and thread counts: canny_exact_extents refuses exactly
// the inputs the rules refuse (std::invalid_argument, nothing else), and
// every input it takes gives the plain chain's edges, byte for byte.

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "ops/ops.hpp"
#include "reference.hpp"
#include "support.hpp"

namespace ops = orvandel::ops;
namespace reference = orvandel::reference;
using orvandel::test::require;

namespace {

// The first kind gives whole numbers on the scale of pixel values; the others reach fractions,
// extreme magnitudes and values that must be refused.
double any_threshold(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return in.ConsumeIntegralInRange<int>(0, 300);
        case 1: return in.ConsumeProbability<double>();  // quantile levels, small relative ones
        // The result is p times 2 to the drawn exponent, so 0.5 with exponent 4 gives 8.
        case 2: return std::ldexp(in.ConsumeProbability<double>(), in.ConsumeIntegralInRange<int>(-40, 80));
        default: return std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());  // NaN, negative, huge
    }
}

// Whether the rules refuse these settings (ops.hpp, canny_exact_extents).
bool refused(const ops::integer_image& image, const ops::canny_options& o, const ops::exact_border& border) {
    // Finiteness has to be tested by itself, because every ordering comparison with NaN is false
    // and a NaN threshold would pass the checks below.
    const bool finite = std::isfinite(o.low) && std::isfinite(o.high);
    if (!finite || o.low < 0 || o.high < 0 || o.low > o.high) return true;
    // Testing high is enough, since low is known by now not to exceed it.
    if (o.thresholds == ops::threshold_mode::quantile && o.high > 1) return true;
    if (o.blur < 1 || o.threads < 0) return true;
    // The largest blur depends on the depth: 3 for 8-bit images, 2 for 16-bit ones.
    if (o.blur > (image.bits == 8 ? 3 : 2)) return true;
    const std::uint32_t top = image.bits == 8 ? 255 : 65535;
    // The border value counts only in constant mode; in the other modes one above top is no ground
    // for refusal.
    if (border.mode == ops::border_mode::constant && border.cval > top) return true;
    // Valid mode needs more than twice the reach in both directions. Blur 2 gives a reach of 5, so
    // 10 rows are refused and 11 are enough.
    const std::ptrdiff_t reach = 2 * o.blur + 1;
    return border.mode == ops::border_mode::valid && (image.rows <= 2 * reach || image.cols <= 2 * reach);
}

}  // namespace

// The settings and pixels are drawn first, then canny_exact_extents decides whether the input is
// taken, and its answer must agree with refused(). Only for a taken input are the mask and output
// sized from the returned extents and both chains run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    ops::integer_image image;
    image.bits = in.ConsumeBool() ? 8 : 16;
    image.rows = in.ConsumeIntegralInRange<int>(1, 40);
    image.cols = in.ConsumeIntegralInRange<int>(1, 40);
    // The stride counts elements, not bytes, and may leave up to three unused elements at the end
    // of each row.
    image.stride = image.cols + in.ConsumeIntegralInRange<int>(0, 3);
    ops::canny_options options;
    // The range runs past both limits: 0 and 4 are refused at either depth, and 3 only at 16 bits.
    options.blur = in.ConsumeIntegralInRange<int>(0, 4);
    options.thin = in.ConsumeBool();
    options.threads = in.ConsumeIntegralInRange<int>(1, 3);
    options.thresholds = static_cast<ops::threshold_mode>(in.ConsumeIntegralInRange<int>(0, 2));
    options.low = any_threshold(in);
    // Equal thresholds are the edge of what is accepted, and two independent draws would seldom
    // meet there.
    options.high = in.ConsumeBool() ? options.low : any_threshold(in);
    ops::exact_border border;
    border.mode = static_cast<ops::border_mode>(in.ConsumeIntegralInRange<int>(0, 3));
    // The upper end lies above 65535, so a value too large for the image can occur at both depths.
    border.cval = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 70000) : 0;
    const bool masked = in.ConsumeBool();
    // Pixels: mostly the extremes and a few levels, so that ties and the
    // largest magnitudes turn up; the fuzzer's bytes run out into zeros.
    const std::uint32_t top = image.bits == 8 ? 255 : 65535;
    const auto pixel = [&] {
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: return std::uint32_t{0};
            case 1: return top;
            default: return in.ConsumeIntegralInRange<std::uint32_t>(0, top);
        }
    };
    const std::size_t elements = static_cast<std::size_t>(image.rows * image.stride);
    // Only the vector matching the depth gets elements. image.data points into it, so it must stay
    // alive and unresized until both chains have run.
    std::vector<std::uint8_t> bytes8(image.bits == 8 ? elements : 0);
    std::vector<std::uint16_t> bytes16(image.bits == 16 ? elements : 0);
    for (std::size_t k = 0; k < elements; ++k) {
        const std::uint32_t v = pixel();
        if (image.bits == 8)
            bytes8[k] = static_cast<std::uint8_t>(v);
        else
            bytes16[k] = static_cast<std::uint16_t>(v);
    }
    image.data = image.bits == 8 ? static_cast<const void*>(bytes8.data()) : bytes16.data();

    ops::extents result{};
    try {
        // The mask is not set yet, because its size depends on the extents this call returns.
        result = ops::canny_exact_extents(image, options, border);
    } catch (const std::invalid_argument&) {
        require(refused(image, options, border), "only inputs the rules refuse are refused");
        return 0;
    }
    require(!refused(image, options, border), "every input the rules refuse is refused");
    const std::size_t pixels = static_cast<std::size_t>(result.rows) * static_cast<std::size_t>(result.cols);
    std::vector<std::uint8_t> mask(masked ? pixels : 0);
    for (auto& m : mask) m = in.ConsumeBool();
    if (masked) options.mask = mask.data();
    // The filler makes a pixel that canny_exact leaves unwritten show up wherever the plain
    // chain's value is not 0xAA.
    std::vector<std::uint8_t> edges(pixels, 0xAA);
    // This call stands outside the try block: once the extents are accepted, an exception here
    // counts as a failure.
    ops::canny_exact(image, options, border, edges.data());
    const reference::exact_chain plain = reference::canny_exact(image, options, border);
    // The extents must agree before the loop, which uses one index for both results.
    require(plain.rows == result.rows && plain.cols == result.cols, "the extents are the plain chain's");
    for (std::size_t k = 0; k < pixels; ++k)
        if (edges[k] != plain.edges[k]) {
            std::fprintf(stderr, "pixel %zu of %d x %d: %d, the plain chain %d\n", k, result.rows, result.cols,
                         edges[k], plain.edges[k]);
            orvandel::test::fail("the edges are the plain chain's");
        }
    return 0;
}
