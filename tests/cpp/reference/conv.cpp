// The convolution, the blur and the Sobel operator written step by step in the
// order that fixes every bit: one accumulator per output element, each product
// rounded to float and added in kernel order, rows outer. A NaN sum is stored
// as the canonical NaN; the magnitude of a NaN gradient then is that same NaN,
// since both squares and their sum return it unchanged.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "ops/detail/kernels.hpp"
#include "reference.hpp"

namespace orvandel::reference {

namespace detail = ops::detail;

image_t conv(const image_t& image, const image_t& kernel) {
    // The rank is tested first because the code below reads two extents from each tensor.
    if (image.rank != 2 || kernel.rank != 2) throw std::runtime_error("conv: must have rank 2");
    detail::check_fits(image, kernel.dims[0], kernel.dims[1]);
    // An output element exists for each position where the kernel lies wholly inside the image. An
    // extent one short of the kernel's gives 0, and the loops then do nothing.
    image_t out(image.dims[0] - kernel.dims[0] + 1, image.dims[1] - kernel.dims[1] + 1);
    for (int i = 0; i < out.dims[0]; ++i) {
        for (int j = 0; j < out.dims[1]; ++j) {
            float s = 0.0f;
            for (int k = 0; k < kernel.dims[0]; ++k)
                for (int l = 0; l < kernel.dims[1]; ++l) {
                    // The kernel is not flipped: k and l advance together in image and kernel, so
                    // this is a correlation.
                    const float product = image(i + k, j + l) * kernel(k, l);
                    s = s + product;
                }
            // Only a NaN differs from itself, so this replaces any NaN payload or sign by the one
            // canonical pattern.
            out(i, j) = s != s ? detail::canonical_nan : s;
        }
    }
    return out;
}

image_t gaussian_blur(const image_t& image, int passes) {
    const image_t kernel = detail::gaussian_kernel();
    image_t blurred(image);
    // Each pass reads the smaller result of the one before, so the extents fall by 4 per pass.
    // With no passes the copy is returned unchanged.
    for (int pass = 0; pass < passes; ++pass) blurred = conv(blurred, kernel);
    return blurred;
}

image_t sobel_magnitude(const image_t& image) {
    const image_t gx = conv(image, detail::sobel_x_kernel());
    const image_t gy = conv(image, detail::sobel_y_kernel());
    image_t magnitude(gx.dims[0], gx.dims[1]);
    for (int i = 0; i < gx.dims[0]; ++i)
        for (int j = 0; j < gx.dims[1]; ++j) {
            const float x2 = gx(i, j) * gx(i, j);
            const float y2 = gy(i, j) * gy(i, j);
            const float sum = x2 + y2;
            magnitude(i, j) = std::sqrt(sum);
        }
    return magnitude;
}

image_t sobel_operator(const image_t& image) {
    const image_t magnitude = sobel_magnitude(image);
    // Magnitudes are square roots and so never negative, and any number replaces this start value.
    // A NaN fails the comparison and is passed over.
    float largest = -2147483648.0f;
    for (int n = 0; n < magnitude.length(); ++n)
        if (magnitude.data[n] > largest) largest = magnitude.data[n];
    // A flat image has no scale, as 255 / 0 would be infinite and turn its zeros into NaN.
    if (largest == 0.0f) return magnitude;
    // The factor is rounded once and then multiplied in, which can differ in the last bit from
    // dividing each element. A largest value of 510 gives a factor of 0.5.
    const float scale = 255.0f / largest;
    return magnitude.scalar_op(scale, "mul");
}

image_t canny(const image_t& image, const ops::canny_options& options) {
    // A positive sigma takes precedence, and the pass count in blur is then ignored.
    const image_t blurred = options.sigma > 0.0 ? blur_sigma(image, options.sigma) : gaussian_blur(image, options.blur);
    // These are the extents after the 3x3 Sobel kernels, and the mask is laid out by them rather
    // than by the input image.
    const int rows = blurred.dims[0] - 2, cols = blurred.dims[1] - 2;
    const auto inside = [&](int i, int j) {
        return options.mask == nullptr || options.mask[static_cast<std::size_t>(i) * cols + j] != 0;
    };
    float low = static_cast<float>(options.low);
    float high = static_cast<float>(options.high);
    image_t magnitude;
    switch (options.thresholds) {
        case ops::threshold_mode::relative: magnitude = sobel_operator(blurred); break;
        case ops::threshold_mode::absolute: magnitude = sobel_magnitude(blurred); break;
        case ops::threshold_mode::quantile: {
            magnitude = sobel_magnitude(blurred);
            // The quantiles come from magnitudes before suppression, and only from those inside
            // the mask.
            std::vector<float> values;
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < cols; ++j)
                    if (inside(i, j)) values.push_back(magnitude(i, j));
            low = static_cast<float>(quantile_lower(values, options.low));
            high = static_cast<float>(quantile_lower(values, options.high));
            break;
        }
    }
    // Suppression sees the unmasked magnitudes, so a pixel outside the mask can still suppress a
    // neighbour inside it.
    image_t kept = options.thin ? thin_suppression(magnitude, sobel_lines(blurred)) : non_max_suppression(magnitude);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            if (!inside(i, j)) kept(i, j) = std::numeric_limits<float>::quiet_NaN();
    return hysterisis(kept, low, high);
}

std::vector<std::uint8_t> canny_bytes(const image_t& image, const ops::canny_options& options) {
    // The qualified name stops argument-dependent lookup from adding functions of the options' own
    // namespace.
    const image_t edges = reference::canny(image, options);
    std::vector<std::uint8_t> bytes;
    // Hysteresis writes only 0 and 255, so an exact comparison is enough.
    for (int n = 0; n < edges.length(); ++n) bytes.push_back(edges.data[n] == 255.0f ? 1 : 0);
    return bytes;
}

}  // namespace orvandel::reference
