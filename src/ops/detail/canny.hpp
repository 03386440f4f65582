#pragma once
// Pieces of the fused edge pipeline (canny.cpp) that its callers and tests
// need on their own.

#include "ops/detail/edge_kernels.hpp"
#include "ops/ops.hpp"

namespace orvandel::ops::detail {

// The extents of canny(image, blur, ...)'s result, or the error the stage
// chain gaussian_blur -> sobel_operator -> non_max_suppression -> hysterisis
// would stop with on this image, with the same message. Reads no element.
extents canny_extents(const image_t& image, int blur);

}  // namespace orvandel::ops::detail
