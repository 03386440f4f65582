#pragma once
// Pieces of the fused edge pipeline (canny.cpp) that its callers and tests
// need on their own.

#include <cstdint>

#include "ops/detail/edge_kernels.hpp"
#include "ops/ops.hpp"

namespace orvandel::ops::detail {

// The extents of canny(image, blur, ...)'s result, or the error the stage
// chain gaussian_blur -> sobel_operator -> non_max_suppression -> hysterisis
// would stop with on this image, with the same message. Reads no element.
extents canny_extents(const image_t& image, int blur);

// The extents of `passes` blur passes' result, or gaussian_blur's error.
extents blur_extents(const image_t& image, int passes);

// The threads canny computes an image of `pixels` pixels with when asked for
// `requested`. An explicit count is taken as it is; 0 means one per core, but
// no more than one per auto_pixels_per_thread pixels: below that, waking a
// thread costs more than its share of the work saves.
inline constexpr std::int64_t auto_pixels_per_thread = std::int64_t{1} << 18;
int canny_threads(int requested, std::int64_t pixels);

}  // namespace orvandel::ops::detail
