// Sobel gradient magnitude, rescaled so that the strongest gradient is 255.

#include <stdexcept>

#include "ops/detail/kernels.hpp"
#include "ops/ops.hpp"

namespace orvandel::ops {

using tensor::Tensor;

namespace detail {

Tensor<float> sobel_x_kernel() { return Tensor<float>{{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}}; }
Tensor<float> sobel_y_kernel() { return Tensor<float>{{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}}; }

}  // namespace detail

Tensor<float> sobel_operator(const Tensor<float>& image) {
    detail::check_rank2(image);
    const Tensor<float> kx = detail::sobel_x_kernel();
    const Tensor<float> ky = detail::sobel_y_kernel();
    detail::check_fits(image, 3, 3);
    const int rows = image.dims[0] - 2;
    const int cols = image.dims[1] - 2;
    // The result holds the magnitudes first and is rescaled in place: neither
    // gradient image nor a separate magnitude image is ever stored.
    Tensor<float> out(tensor::uninitialized, rows, cols);
    if (rows == 0 || cols == 0) return out;
    const float largest = detail::sobel_magnitude(image.data, image.dims[1], kx.data, ky.data, out.data, rows, cols);
    // A flat image has no gradient to stretch to 255: 255 / 0 would turn its
    // zero magnitudes into NaN, so they are returned as they are.
    if (largest != 0.0f) detail::scale_in_place(out.data, static_cast<std::size_t>(out.length()), 255.0f / largest);
    return out;
}

}  // namespace orvandel::ops
