// The convolution, the blur and the Sobel operator written step by step in the
// order that fixes every bit: one accumulator per output element, each product
// rounded to float and added in kernel order, rows outer. A NaN sum is stored
// as the canonical NaN; the magnitude of a NaN gradient then is that same NaN,
// since both squares and their sum return it unchanged.

#include <cmath>
#include <stdexcept>

#include "ops/detail/kernels.hpp"
#include "reference.hpp"

namespace orvandel::reference {

namespace detail = ops::detail;

image_t conv(const image_t& image, const image_t& kernel) {
    if (image.rank != 2 || kernel.rank != 2) throw std::runtime_error("conv: must have rank 2");
    detail::check_fits(image, kernel.dims[0], kernel.dims[1]);
    image_t out(image.dims[0] - kernel.dims[0] + 1, image.dims[1] - kernel.dims[1] + 1);
    for (int i = 0; i < out.dims[0]; ++i) {
        for (int j = 0; j < out.dims[1]; ++j) {
            float s = 0.0f;
            for (int k = 0; k < kernel.dims[0]; ++k)
                for (int l = 0; l < kernel.dims[1]; ++l) {
                    const float product = image(i + k, j + l) * kernel(k, l);
                    s = s + product;
                }
            out(i, j) = s != s ? detail::canonical_nan : s;
        }
    }
    return out;
}

image_t gaussian_blur(const image_t& image, int passes) {
    const image_t kernel = detail::gaussian_kernel();
    image_t blurred(image);
    for (int pass = 0; pass < passes; ++pass) blurred = conv(blurred, kernel);
    return blurred;
}

image_t sobel_operator(const image_t& image) {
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
    float largest = -2147483648.0f;
    for (int n = 0; n < magnitude.length(); ++n)
        if (magnitude.data[n] > largest) largest = magnitude.data[n];
    if (largest == 0.0f) return magnitude;
    const float scale = 255.0f / largest;
    return magnitude.scalar_op(scale, "mul");
}

image_t canny(const image_t& image, const ops::canny_options& options) {
    const image_t blurred = gaussian_blur(image, options.blur);
    const image_t kept = options.thin ? thin_suppression(blurred) : non_max_suppression(sobel_operator(blurred));
    return hysterisis(kept, options.low, options.high);
}

}  // namespace orvandel::reference
