#pragma once
// The edge-detection chain on rank-2 tensors. Every operation reads its input
// through a const reference and returns a new tensor; all arithmetic is single
// precision in a fixed order, and a comparison with NaN is always false.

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
image_t thin_suppression(const image_t& image);

// What canny computes with, checked in one place: validate().
struct canny_options {
    float low = 20.0f;   // weak-edge threshold, in the 0-255 units of the rescaled magnitude
    float high = 60.0f;  // strong-edge threshold, same units, at least low
    int blur = 1;        // passes of the 5x5 Gaussian, at least 1
    bool thin = false;   // suppression across the gradient only: one-pixel-wide edges
    int threads = 0;     // 0: one per core, fewer for small images
};

// Throws std::invalid_argument naming the first value canny cannot take:
// a negative threshold, low > high, blur < 1 or threads < 0. The thresholds
// are compared as hysterisis compares them, so NaN passes.
void validate(const canny_options& options);

// hysterisis(non_max_suppression(sobel_operator(gaussian_blur(image, blur))),
// low, high) to the bit, errors included, computed in row strips on up to
// `threads` threads and without the blur's console lines; with `thin`,
// hysterisis(thin_suppression(gaussian_blur(image, blur)), low, high)
// instead. The options are validated first.
image_t canny(const image_t& image, const canny_options& options);

// gaussian_blur(image, passes) to the bit, computed on up to `threads`
// threads (0: one per core) and without its console lines. passes < 1 gives
// a copy of the image.
image_t blur(const image_t& image, int passes, int threads);

// Throws the error canny(image, {.blur = blur}) would stop with before it
// looks at its thresholds (the blur's or the Sobel operator's, with their
// messages); reads no element. A caller that must check everything before it
// lets go of a lock calls this first.
void check_canny_extents(const image_t& image, int blur);

}  // namespace orvandel::ops
