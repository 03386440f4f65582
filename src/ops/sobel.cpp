// Sobel gradient magnitude, as it is and rescaled so that the strongest
// gradient is 255.

#include <stdexcept>

#include "ops/detail/kernels.hpp"
#include "ops/ops.hpp"

namespace orvandel::ops {

using tensor::Tensor;

namespace detail {

Tensor<float> sobel_x_kernel() { return Tensor<float>{{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}}; }
Tensor<float> sobel_y_kernel() { return Tensor<float>{{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}}; }

}  // namespace detail

namespace {

// The magnitudes of the valid region into `out`, sized for them, and the
// largest one that is not NaN (-2^31 if none).
float magnitudes(const Tensor<float>& image, Tensor<float>& out) {
    const Tensor<float> kx = detail::sobel_x_kernel();
    const Tensor<float> ky = detail::sobel_y_kernel();
    if (out.dims[0] == 0 || out.dims[1] == 0) return -2147483648.0f;
    return detail::sobel_magnitude(image.data, image.dims[1], kx.data, ky.data, out.data, out.dims[0], out.dims[1]);
}

Tensor<float> valid_region(const Tensor<float>& image) {
    detail::check_rank2(image);
    detail::check_fits(image, 3, 3);
    return Tensor<float>(tensor::uninitialized, image.dims[0] - 2, image.dims[1] - 2);
}

}  // namespace

Tensor<float> sobel_magnitude(const Tensor<float>& image) {
    Tensor<float> out = valid_region(image);
    (void)magnitudes(image, out);
    return out;
}

Tensor<float> sobel_operator(const Tensor<float>& image) {
    // The result holds the magnitudes first and is rescaled in place: neither
    // gradient image nor a separate magnitude image is ever stored.
    Tensor<float> out = valid_region(image);
    const float largest = magnitudes(image, out);
    if (out.length() == 0) return out;
    // A flat image has no gradient to stretch to 255: 255 / 0 would turn its
    // zero magnitudes into NaN, so they are returned as they are.
    if (largest != 0.0f) detail::scale_in_place(out.data, static_cast<std::size_t>(out.length()), 255.0f / largest);
    return out;
}

}  // namespace orvandel::ops
