// The plain forms of the convolution and the Sobel operator, written step by
// step in the order that fixes every bit: one accumulator per output element,
// each product rounded to float and added in kernel order, rows outer. The
// dispatched SIMD loops are tested against these on every target. A NaN sum
// is stored as the canonical NaN; the magnitude of a NaN gradient then is that
// same NaN, since both squares and their sum return it unchanged.

#include <cmath>
#include <stdexcept>

#include "ops/detail/kernels.hpp"

namespace orvandel::ops::detail {

using tensor::Tensor;

Tensor<float> conv_reference(const Tensor<float>& image, const Tensor<float>& kernel) {
    if (image.rank != 2 || kernel.rank != 2) throw std::runtime_error("conv: must have rank 2");
    const int kh = kernel.dims[0];
    const int kw = kernel.dims[1];
    check_fits(image, kh, kw);
    const int rows = image.dims[0] - kh + 1;
    const int cols = image.dims[1] - kw + 1;
    Tensor<float> out(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            float s = 0.0f;
            for (int k = 0; k < kh; ++k)
                for (int l = 0; l < kw; ++l) {
                    const float product = image(i + k, j + l) * kernel(k, l);
                    s = s + product;
                }
            out(i, j) = s != s ? canonical_nan : s;
        }
    }
    return out;
}

Tensor<float> sobel_reference(const Tensor<float>& image) {
    const Tensor<float> gx = conv_reference(image, sobel_x_kernel());
    const Tensor<float> gy = conv_reference(image, sobel_y_kernel());
    Tensor<float> magnitude(gx.dims[0], gx.dims[1]);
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

}  // namespace orvandel::ops::detail
