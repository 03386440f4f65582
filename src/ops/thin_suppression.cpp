// Thin suppression of the Sobel stage's output, whole-image, and the plain
// forms of its kernels. The rule is in ops/detail/thin.hpp.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "ops/detail/kernels.hpp"
#include "ops/detail/thin.hpp"
#include "ops/ops.hpp"

namespace orvandel::ops {

image_t thin_suppression(const image_t& image) {
    if (image.rank != 2) throw std::runtime_error("conv: must have rank 2");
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
    if (largest != 0.0f) detail::scale_in_place(scaled.data, n, 255.0f / largest);
    for (std::size_t i = 1; i + 1 < static_cast<std::size_t>(rows); ++i)
        detail::thin_row(scaled.data + (i - 1) * w, scaled.data + i * w, scaled.data + (i + 1) * w,
                         lines.data() + i * w, out.data + i * w, w);
    return out;
}

namespace detail {

namespace {

std::uint8_t line_of(float gx, float gy) {
    const float ax = std::fabs(gx);
    const float ay = std::fabs(gy);
    const float t1 = ax * tan_22_5;
    const float t2 = ax * tan_67_5;
    if (ay <= t1) return line_horizontal;
    if (ay >= t2) return line_vertical;
    return (gx < 0.0f) == (gy < 0.0f) ? line_main_diagonal : line_anti_diagonal;
}

}  // namespace

std::vector<std::uint8_t> sobel_lines_reference(const image_t& image) {
    const image_t gx = conv_reference(image, sobel_x_kernel());
    const image_t gy = conv_reference(image, sobel_y_kernel());
    std::vector<std::uint8_t> lines;
    lines.reserve(static_cast<std::size_t>(gx.length()));
    for (int i = 0; i < gx.dims[0]; ++i)
        for (int j = 0; j < gx.dims[1]; ++j) lines.push_back(line_of(gx(i, j), gy(i, j)));
    return lines;
}

image_t thin_suppression_reference(const image_t& image) {
    const image_t s = sobel_reference(image);
    const std::vector<std::uint8_t> lines = sobel_lines_reference(image);
    const int rows = s.dims[0];
    const int cols = s.dims[1];
    image_t out(rows, cols);
    out.fill(0.0f);
    for (int i = 1; i < rows - 1; ++i) {
        for (int j = 1; j < cols - 1; ++j) {
            int di = 0, dj = 0;  // the first neighbour's offset; the second is opposite
            switch (lines[static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(j)]) {
                case line_horizontal: dj = -1; break;
                case line_vertical: di = -1; break;
                case line_main_diagonal: di = -1, dj = -1; break;
                default: di = -1, dj = 1; break;
            }
            const float x = s(i, j);
            const bool keep = x > s(i + di, j + dj) && x >= s(i - di, j - dj);
            out(i, j) = keep ? x : 0.0f;
        }
    }
    return out;
}

}  // namespace detail

}  // namespace orvandel::ops
