// Double threshold: strong (255), weak (50) or no edge (0) by two absolute
// thresholds. The thresholds are taken as given, even when low > high.

#include <cstddef>

#include "ops/detail/edge_kernels.hpp"
#include "ops/ops.hpp"

namespace orvandel::ops {

image_t double_threshold(const image_t& image, float low, float high) {
    const auto [rows, cols] = detail::image_extents(image);
    if (rows == 0 || cols == 0) return image_t(rows, cols);
    detail::require_two_indexes(image);

    image_t out(tensor::uninitialized, rows, cols);
    // Rows are contiguous, so the whole image is one span.
    detail::threshold_span(image.data, out.data, static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), low,
                           high);
    return out;
}

}  // namespace orvandel::ops
