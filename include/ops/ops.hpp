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

// ---------------------------------------------------------------------------
// The exact edge chain for images of whole numbers (8- or 16-bit, bool as
// 0/1), in integer arithmetic with no rounding at all: its edges are those of
// the chain computed in real numbers. The rules, for n blur passes:
//
//   Blur. K is the 5x5 Gaussian's integer kernel (2 4 5 4 2 / 4 9 12 9 4 /
//   5 12 15 12 5 / 4 9 12 9 4 / 2 4 5 4 2, sum 159). N_0 is the image
//   (padded first, see below) and N_k is the valid-region correlation of
//   N_{k-1} with K: the blurred image is N = N_n / 159^n, kept as its
//   numerator N_n.
//   Sobel. gx and gy are the valid-region correlations of N_n with the
//   float chain's Sobel kernels (gx: right minus left column, weights 1 2 1;
//   gy: bottom minus top row), and M2 = gx^2 + gy^2, the squared magnitude
//   of the chain in real numbers times 159^(2n). M2 is the result's extent;
//   its one-pixel frame is never kept.
//   Suppression on M2. Default: a pixel is kept when, along at least one of
//   the four lines through it, M2 >= M2 of both neighbours: the decision of
//   the real magnitudes, as M2 is monotone in them. Thin: the float chain's
//   thin rule (ops/detail/thin.hpp), the same lines and tie rule (greater
//   than the first neighbour, at least the second), its direction tests made
//   exactly on the two constants it uses, taken as the binary fractions they
//   are: horizontal when |gy| <= tan_22_5 * |gx|, else vertical when |gy| >=
//   tan_67_5 * |gx|, else "\" when gx < 0 and gy < 0 agree, else "/". A
//   kept pixel's value is its M2, every other pixel's 0.
//   Thresholds, with the value v of each pixel and a threshold t as the
//   double it is (every test is between exact rationals, so each becomes
//   v >= T for one integer T, computed once):
//     relative: 255 * sqrt(v) / M_max >= t, M_max the largest magnitude of
//       the result (sqrt of the largest M2); M_max = 0 (a flat image) has
//       no edges at all;
//     absolute: sqrt(v) / 159^n >= t, in the input's own units;
//     quantile: v >= the order statistic of M2 (before suppression) that
//       numpy.quantile(..., method="lower") picks at level t, over the
//       result's pixels inside the mask: index floor(double(m - 1) * t) of
//       the m values sorted.
//   Then hysteresis as in the float chain: v >= T_high is strong, v >= T_low
//   weak, and the weak pixels 8-connected to a strong one through weak ones
//   are edges too. The mask acts as in canny_options.
//
// Borders: the image is extended by the chain's reach, 2n + 1, as numpy.pad
// extends it ("reflect": mirrored without repeating the edge pixel; "edge";
// a constant), so that the result has the image's extents; `valid` does not
// extend it and the result is 2(2n + 1) smaller in each direction.
//
// Widths, from the largest value each intermediate can take for an input of
// largest value V (255 or 65535): N_k <= 159^k V; |gx|, |gy| <= V times the
// sum of the positive weights of the Sobel kernel composed with K^n; M2 below
// twice its square (detail::exact::chain_bounds derives them). Blur passes
// run in 16-bit lanes while N_k < 2^16 (8-bit input, first pass: 40545),
// else in 32-bit ones (N_3 of 8-bit input is 1.03e9, N_2 of 16-bit 1.66e9);
// the gradients in 32-bit lanes from 16-bit numerators (|gx| <= 4 * 65535),
// else in 64-bit ones; M2 unsigned 64-bit (below 2^62 for 8-bit input with 3
// passes and 1.63e19 < 2^64 for 16-bit with 2; the largest any image reaches
// is lower still: 8.7e18 for 16-bit input with 2 passes, along the direction
// (4, 3)). One pass more, 4 for 8-bit input or 3 for 16-bit, and M2 would
// need more than 64 bits: refused (max_exact_blur). The thin rule's products
// stay below 2^57.
// ---------------------------------------------------------------------------

enum class border_mode { valid, reflect, nearest, constant };

// Rows of whole numbers, read as they are.
struct integer_image {
    const void* data = nullptr;  // std::uint8_t or std::uint16_t elements
    int bits = 8;                // 8 or 16
    std::ptrdiff_t rows = 0, cols = 0;
    std::ptrdiff_t stride = 0;  // elements from one row to the next
};

struct exact_border {
    border_mode mode = border_mode::valid;
    std::uint32_t cval = 0;  // mode constant: within the input's range
};

// The most blur passes the exact chain computes for `bits`-bit input: 3 for
// 8 bits, 2 for 16.
int max_exact_blur(int bits);

// The extents of canny_exact's result; throws std::invalid_argument naming
// the first thing refused: the options as validate() checks them, a sigma
// (the exact chain blurs with K only), blur above max_exact_blur, bits other
// than 8 or 16, a cval outside the input's range, or an image too small for
// mode valid.
extents canny_exact_extents(const integer_image& image, const canny_options& options, const exact_border& border);

// The exact chain's edges, 1 on edges and 0 elsewhere, rows * cols bytes
// row-major into `edges`, computed in strips of rows on up to
// options.threads threads: the same bytes for every thread count and SIMD
// target.
void canny_exact(const integer_image& image, const canny_options& options, const exact_border& border,
                 std::uint8_t* edges);

}  // namespace orvandel::ops
