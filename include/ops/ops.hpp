#pragma once
// The edge-detection chain on rank-2 tensors. Every operation reads its input
// through a const reference and returns a new tensor; all arithmetic is single
// precision in a fixed order, and a comparison with NaN is always false.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tensor/tensor.hpp"

namespace orvandel::ops {

using tensor::image_t;

// Valid-region cross-correlation of `image` with an unflipped `kernel`,
// accumulated in single precision, kernel rows outer and columns inner.
image_t conv(const image_t& image, const image_t& kernel);

// `times` passes of the normalised 5x5 Gaussian, each announced on std::cout.
image_t gaussian_blur(const image_t& image, int times);

// Sobel gradient magnitude rescaled so that its largest value becomes 255.
image_t sobel_operator(const image_t& image);

// Keeps a pixel when it is at least as large as both neighbours along any of
// the four lines through it; the one-pixel border is always 0.
image_t non_max_suppression(const image_t& image);

// 255 where v >= high, else 50 where v >= low, else 0.
image_t double_threshold(const image_t& image, float low, float high);

// Strong pixels (>= high) and the weak ones (>= low) joined to them through
// 8-connected chains of weak pixels become 255, everything else 0. The
// thresholds are not checked here: the Python entry does that.
image_t hysterisis(const image_t& image, float low, float high);

// Thin suppression of sobel_operator(image): each pixel is compared with its
// two neighbours across the edge only, along the line nearest the Sobel
// gradient's direction, and stays when it is greater than the first and at
// least the second (the rule is in ops/detail/thin.hpp), so that edges come
// out one pixel wide. The one-pixel border is 0. Errors as sobel_operator's.
// With `rescale` false, the magnitudes are compared as they are, not rescaled to
// 255 / largest: the suppression canny's absolute and quantile modes use.
image_t thin_suppression(const image_t& image, bool rescale = true);

// How canny's thresholds are read.
enum class threshold_mode {
    relative,  // 0-255 units: the magnitudes rescaled so that the largest is 255 (unless it is 0)
    absolute,  // units of the Sobel magnitude itself, which is not rescaled
    quantile,  // levels in [0, 1]: quantile_lower of the result's magnitudes, then as absolute
};

// What canny computes with, checked in one place: validate().
struct canny_options {
    double low = 20.0;   // weak-edge threshold; compared as float(low) except as a quantile level
    double high = 60.0;  // strong-edge threshold, same units, at least low
    int blur = 1;        // passes of the 5x5 Gaussian, at least 1; 0 when sigma is given
    double sigma = 0.0;  // > 0: one separable Gaussian of this standard deviation instead of the passes
    threshold_mode thresholds = threshold_mode::relative;
    bool thin = false;  // suppression across the gradient only: one-pixel-wide edges
    int threads = 0;    // 0: one per core, fewer for small images
    // Result-shaped (rows x cols of the result), row-major, nonzero inside.
    // Pixels outside are never edges, and chains of weak pixels do not
    // connect through them; they still count as neighbours in suppression.
    // Null: every pixel is inside. Read only during the call.
    const std::uint8_t* mask = nullptr;
};

// Throws std::invalid_argument naming the first value canny cannot take: a
// threshold that is not finite or is negative, low > high, a quantile level
// above 1, blur < 1 without sigma, sigma together with blur, a sigma that is
// not finite, negative or too large (gaussian_radius), or threads < 0.
void validate(const canny_options& options);

struct extents {
    int rows;
    int cols;
};

// The extents of canny's result: the options validated, then the error the
// blur, the Sobel operator or the stage chain would stop with on this image,
// with the same message. Reads no element.
extents canny_extents(const image_t& image, const canny_options& options);

// The pixels the blur and the Sobel operator take off each side of the
// image: 2 * blur + 1, or gaussian_radius(sigma) + 1. Validates the options.
int smoothing_trim(const canny_options& options);

// Without a mask, in relative mode with blur passes:
// hysterisis(non_max_suppression(sobel_operator(gaussian_blur(image, blur))),
// low, high) to the bit, errors included, computed in row strips on up to
// `threads` threads and without the blur's console lines; with `thin`,
// hysterisis(thin_suppression(gaussian_blur(image, blur)), low, high)
// instead. sigma replaces the passes by blur_sigma(image, sigma); the other
// threshold modes and the mask are described at their declarations. The
// options are validated first.
image_t canny(const image_t& image, const canny_options& options);

// The same result as bytes, 1 for an edge and 0 elsewhere, rows * cols of
// them row-major into `edges` (sized with canny_extents).
void canny(const image_t& image, const canny_options& options, std::uint8_t* edges);

// gaussian_blur(image, passes) to the bit, computed on up to `threads`
// threads (0: one per core) and without its console lines. passes < 1 gives
// a copy of the image.
image_t blur(const image_t& image, int passes, int threads);

// The Gaussian of standard deviation `sigma` reaches floor(4 * sigma + 0.5)
// pixels each way. Throws std::invalid_argument unless sigma is finite and
// > 0 and the radius at most max_gaussian_radius.
inline constexpr int max_gaussian_radius = 1 << 20;
int gaussian_radius(double sigma);

// The 2r + 1 weights of that Gaussian, r = gaussian_radius(sigma): with
// e_k = exp(-(k * k) / (2 * sigma * sigma)) in double for k = -r .. r, and
// their sum added in that order in double, w_k = float(e_k / sum).
std::vector<float> gaussian_weights(double sigma);

// conv(conv(image, w as one row), w as one column), w = gaussian_weights(sigma),
// to the bit: a row pass, then a column pass. Computed on up to `threads`
// threads (0: one per core). Errors as that composition's.
image_t blur_sigma(const image_t& image, double sigma, int threads);

// The Sobel gradient magnitude sqrt(gx^2 + gy^2) of the valid region,
// (rows - 2) x (cols - 2), not rescaled: what the absolute and quantile
// modes compare. Errors as sobel_operator's.
image_t sobel_magnitude(const image_t& image);

// numpy.quantile(values, q, method="lower") of the values that are not NaN:
// sorted ascending, the m of them give the one at index
// floor(double(m - 1) * q). NaN when every value is NaN (or count is 0).
// q must lie in [0, 1] (std::invalid_argument otherwise).
double quantile_lower(const float* values, std::size_t count, double q);

// Throws the error canny(image, {.blur = blur}) would stop with before it
// looks at its thresholds (the blur's or the Sobel operator's, with their
// messages); reads no element. blur 0 gives the Sobel operator's alone.
void check_canny_extents(const image_t& image, int blur);

}  // namespace orvandel::ops
