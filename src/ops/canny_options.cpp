// What canny accepts and what it gives: the checks of its options, the
// extents of its result and the thread count it runs with, written once for
// canny itself and for the callers that must check before they compute.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "ops/detail/canny.hpp"
#include "ops/detail/kernels.hpp"
#include "ops/detail/thread_pool.hpp"
#include "ops/ops.hpp"

namespace orvandel::ops {

namespace detail {

extents blur_extents(const image_t& image, int passes) {
    check_rank2(image);
    std::int64_t rows = image.dims[0];
    std::int64_t cols = image.dims[1];
    // A kernel fits when the valid region has a size, possibly zero. Each
    // pass shrinks the image by 4, so a long run of passes fails early.
    for (int pass = 0; pass < passes; ++pass) {
        check_fits(rows, cols, 5, 5);
        rows -= 4;
        cols -= 4;
    }
    return {static_cast<int>(rows), static_cast<int>(cols)};
}

extents canny_extents(const image_t& image, int blur) {
    const auto [rows, cols] = blur_extents(image, blur);
    check_fits(rows, cols, 3, 3);
    return {rows - 2, cols - 2};
}

int canny_threads(int requested, std::int64_t pixels) {
    const int threads = resolve_threads(requested);
    if (requested > 0) return threads;
    return static_cast<int>(std::clamp<std::int64_t>(pixels / auto_pixels_per_thread, 1, threads));
}

}  // namespace detail

void check_canny_extents(const image_t& image, int blur) { (void)detail::canny_extents(image, blur); }

void validate(const canny_options& options) {
    using std::to_string;
    const std::string got = ", got low=" + to_string(options.low) + ", high=" + to_string(options.high);
    if (!std::isfinite(options.low) || !std::isfinite(options.high))
        throw std::invalid_argument("canny: thresholds must be finite numbers" + got);
    if (options.low < 0.0 || options.high < 0.0) throw std::invalid_argument("canny: thresholds must be >= 0" + got);
    if (options.low > options.high) throw std::invalid_argument("canny: low must be <= high" + got);
    if (options.thresholds == threshold_mode::quantile && options.high > 1.0)
        throw std::invalid_argument("canny: quantile thresholds are levels between 0 and 1" + got);
    if (!std::isfinite(options.sigma) || options.sigma < 0.0)
        throw std::invalid_argument("canny: sigma must be finite and >= 0 (0: blur passes instead), got " +
                                    to_string(options.sigma));
    if (options.sigma > 0.0) {
        if (options.blur != 0)
            throw std::invalid_argument("canny: give either blur (passes of the 5x5 Gaussian) or sigma, not both");
        (void)detail::gaussian_radius("canny", options.sigma);
    } else if (options.blur < 1) {
        throw std::invalid_argument("canny: blur must be at least 1 (the number of blur passes), got " +
                                    to_string(options.blur));
    }
    if (options.threads < 0)
        throw std::invalid_argument("canny: threads must be >= 0 (0: one thread per core), got " +
                                    to_string(options.threads));
}

int smoothing_trim(const canny_options& options) {
    validate(options);
    if (options.sigma > 0.0) return gaussian_radius(options.sigma) + 1;
    // Only a blur no image could take overflows: each pass needs 4 rows.
    if (options.blur > (INT_MAX - 1) / 2)
        throw std::invalid_argument("canny: blur=" + std::to_string(options.blur) +
                                    " passes would take more than INT_MAX pixels off each side");
    return 2 * options.blur + 1;
}

extents canny_extents(const image_t& image, const canny_options& options) {
    validate(options);
    if (options.sigma == 0.0) return detail::canny_extents(image, options.blur);
    const auto [rows, cols] = detail::sigma_extents(image, gaussian_radius(options.sigma));
    detail::check_fits(rows, cols, 3, 3);
    return {rows - 2, cols - 2};
}

}  // namespace orvandel::ops
