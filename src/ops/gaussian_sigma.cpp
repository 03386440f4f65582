// The Gaussian of a given standard deviation, applied as two one-dimensional
// valid-region passes: a row of weights, then the same weights as a column.
// Each pass is conv to the bit, so the blur is exactly the composition of two
// convolutions and its rounding is fixed by theirs.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "ops/detail/canny.hpp"
#include "ops/detail/kernels.hpp"
#include "ops/ops.hpp"

namespace orvandel::ops {

namespace detail {

namespace {

// The shortest text that reads back as the same double.
std::string shortest(double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

}  // namespace

int gaussian_radius(const char* who, double sigma) {
    if (!std::isfinite(sigma) || sigma <= 0.0)
        throw std::invalid_argument(std::string(who) + ": sigma must be finite and > 0, got " + shortest(sigma));
    // Four standard deviations, rounded half up: the weights beyond hold
    // less than 1e-4 of the total. Decided in double before any conversion,
    // so a huge sigma is refused rather than overflowing an int.
    const double radius = std::floor(4.0 * sigma + 0.5);
    if (radius > max_gaussian_radius)
        throw std::invalid_argument(std::string(who) + ": sigma=" + shortest(sigma) + " gives a Gaussian of radius " +
                                    shortest(radius) + " pixels, more than " + std::to_string(max_gaussian_radius));
    return static_cast<int>(radius);
}

extents sigma_extents(const image_t& image, int radius) {
    check_rank2(image);
    const int taps = 2 * radius + 1;
    std::int64_t rows = image.dims[0];
    std::int64_t cols = image.dims[1];
    check_fits(rows, cols, 1, taps);  // the row pass
    cols -= taps - 1;
    check_fits(rows, cols, taps, 1);  // the column pass
    rows -= taps - 1;
    return {static_cast<int>(rows), static_cast<int>(cols)};
}

}  // namespace detail

int gaussian_radius(double sigma) { return detail::gaussian_radius("gaussian_radius", sigma); }

std::vector<float> gaussian_weights(double sigma) {
    const int r = detail::gaussian_radius("gaussian_weights", sigma);
    // Everything in double until the one rounding of each weight, and the
    // sum in the order k = -r .. r, so the weights are the same bits wherever
    // they are computed from the same rule.
    std::vector<double> e(static_cast<std::size_t>(2 * r + 1));
    const double denominator = 2.0 * sigma * sigma;
    for (int k = -r; k <= r; ++k) e[static_cast<std::size_t>(k + r)] = std::exp(-(double(k) * k) / denominator);
    double sum = 0.0;
    for (const double v : e) sum += v;
    std::vector<float> w(e.size());
    for (std::size_t k = 0; k < e.size(); ++k) w[k] = static_cast<float>(e[k] / sum);
    return w;
}

image_t blur_sigma(const image_t& image, double sigma, int threads) {
    const int r = detail::gaussian_radius("blur_sigma", sigma);
    if (threads < 0)
        throw std::invalid_argument("blur_sigma: threads must be >= 0 (0: one thread per core), got " +
                                    std::to_string(threads));
    const auto [rows, cols] = detail::sigma_extents(image, r);
    if (rows == 0 || cols == 0) return image_t(rows, cols);
    threads = detail::canny_threads(threads, std::int64_t{image.dims[0]} * image.dims[1]);
    const std::vector<float> w = gaussian_weights(sigma);
    const int taps = 2 * r + 1;
    const image_t row = detail::conv_threaded(image, w.data(), 1, taps, threads);
    return detail::conv_threaded(row, w.data(), taps, 1, threads);
}

}  // namespace orvandel::ops
