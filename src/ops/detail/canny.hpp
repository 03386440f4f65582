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

// The extents of blur_sigma's result for a Gaussian of `radius`, or the
// error of its row pass or column pass, as conv gives it.
extents sigma_extents(const image_t& image, int radius);

// gaussian_radius with the refusal messages led by `who`.
int gaussian_radius(const char* who, double sigma);

// The threads canny computes an image of `pixels` pixels with when asked for
// `requested`. An explicit count is taken as it is; 0 means one per core, but
// no more than one per auto_pixels_per_thread pixels: below that, waking a
// thread costs more than its share of the work saves. Measured on 15 cores:
// a 512 x 512 picture takes 0.12 ms on 15 threads against 0.14 on 8 (exact
// chain; the float32 one 0.40 against 0.43), 256 x 256 0.09 ms on 4 threads
// against 0.14 on 2, while 256 x 128 gains nothing from a second thread.
inline constexpr std::int64_t auto_pixels_per_thread = std::int64_t{1} << 14;
int canny_threads(int requested, std::int64_t pixels);

// conv(image, kernel) for a kh x kw kernel, in row strips on `threads`
// threads (a count canny_threads gave). The kernel must fit.
image_t conv_threaded(const image_t& image, const float* kernel, int kh, int kw, int threads);

// quantile_lower at each of the `n` levels, of the `count` values whose
// `inside` byte is nonzero (every value when `inside` is null), on up to
// `threads` threads, into `out`. The levels are not checked.
void quantiles_lower(const float* values, const std::uint8_t* inside, std::size_t count, const double* levels,
                     double* out, std::size_t n, int threads);

}  // namespace orvandel::ops::detail
