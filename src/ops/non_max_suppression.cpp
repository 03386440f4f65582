// Non-maximum suppression on the gradient magnitude alone: a pixel survives
// when it is a (non-strict) maximum along any of the four lines through it.

#include <algorithm>
#include <cstddef>

#include "ops/detail/edge_kernels.hpp"
#include "ops/ops.hpp"

namespace orvandel::ops {

image_t non_max_suppression(const image_t& image) {
    const auto [rows, cols] = detail::image_extents(image);
    // No interior: nothing is read, so the rank of the input does not matter.
    if (rows <= 2 || cols <= 2) return image_t(rows, cols);
    detail::require_two_indexes(image);

    image_t out(tensor::uninitialized, rows, cols);
    const std::size_t w = static_cast<std::size_t>(cols);
    const float* in = image.data;
    float* res = out.data;
    std::fill_n(res, w, 0.0f);
    for (std::size_t i = 1; i + 1 < static_cast<std::size_t>(rows); ++i)
        detail::nms_row(in + (i - 1) * w, in + i * w, in + (i + 1) * w, res + i * w, w);
    std::fill_n(res + (static_cast<std::size_t>(rows) - 1) * w, w, 0.0f);
    return out;
}

}  // namespace orvandel::ops
