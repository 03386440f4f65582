// Thin suppression of the Sobel stage's output, whole-image. The rule is in
// ops/detail/thin.hpp.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "ops/detail/kernels.hpp"
#include "ops/detail/thin.hpp"
#include "ops/ops.hpp"

namespace orvandel::ops {

image_t thin_suppression(const image_t& image, bool rescale) {
    detail::check_rank2(image);
    const image_t kx = detail::sobel_x_kernel();
    const image_t ky = detail::sobel_y_kernel();
    detail::check_fits(image, 3, 3);
    const int rows = image.dims[0] - 2;
    const int cols = image.dims[1] - 2;
    image_t out(rows, cols);
    if (rows <= 2 || cols <= 2) return out;  // all frame

    const std::size_t w = static_cast<std::size_t>(cols);
    const std::size_t n = static_cast<std::size_t>(rows) * w;
    image_t scaled(tensor::uninitialized, rows, cols);
    std::vector<std::uint8_t> lines(n);
    const float largest = detail::sobel_magnitude_lines(image.data, image.dims[1], kx.data, ky.data, scaled.data,
                                                        lines.data(), cols, rows, cols);
    // As sobel_operator: a flat image's zero magnitudes are left as they are.
    if (rescale && largest != 0.0f) detail::scale_in_place(scaled.data, n, 255.0f / largest);
    for (std::size_t i = 1; i + 1 < static_cast<std::size_t>(rows); ++i)
        detail::thin_row(scaled.data + (i - 1) * w, scaled.data + i * w, scaled.data + (i + 1) * w,
                         lines.data() + i * w, out.data + i * w, w);
    return out;
}

}  // namespace orvandel::ops
