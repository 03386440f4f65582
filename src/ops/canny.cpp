// The whole edge chain in three sweeps over the image instead of one full
// pass per stage, giving the chain's bits exactly.
//
// In relative mode suppression compares magnitudes after the rescaling to
// 255 / max, and the rescaling can round two different magnitudes to one
// value (the comparisons being >=, that decides whether a pixel survives), so
// the maximum must be known before any pixel is suppressed. In quantile mode
// the thresholds come from every magnitude of the result. Hence:
//   1. the last smoothing pass and the Sobel magnitude, strip by strip, and
//      the largest magnitude. The smoothed rows live only in a per-strip
//      buffer; the magnitudes go into a scratch of the result's size (the
//      float result's own storage, when that is the output).
//   2. the thresholds (the quantiles of the stored magnitudes, in quantile
//      mode), then rescale (relative mode only), suppression and
//      classification into a byte map, strip by strip, reading the stored
//      magnitudes and never writing them, so strips need no ordering between
//      them; each band of classified rows is filled at once, within the band.
//   3. the rest of the hysteresis fill, from the pixels on band borders
//      (serial, the scratch as its queue), then the result from the map.
// Thin edges take the line each pixel is compared along from the gradients,
// which only sweep 1 has: it writes one line code per pixel into the
// hysteresis byte map, unused until sweep 2, and sweep 2 reads row i's codes
// as it replaces them with row i's marks. The band fills look at no row
// outside their band, so rows still holding codes are never taken for marks.
//
// The smoothing before the last pass runs whole-image: the earlier passes of
// the 5x5 Gaussian, or with sigma the row pass of the separable Gaussian,
// whose column pass is then sweep 1's last pass. Every pixel goes through the
// same row kernels, in the same order of operations, as in the stage
// functions; how rows are grouped into strips or threads changes no value.
//
// A mask is applied as each row is classified: the row's pixels outside it
// take the "none" mark and leave the strong pixels queued for the fill, so
// they are never edges and the fill never passes through them. Suppression
// reads the magnitudes themselves, so it still compares a pixel inside with
// its neighbours outside. That is hysterisis of the suppressed magnitudes
// with NaN outside the mask, since NaN is neither weak nor strong.

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ops/detail/canny.hpp"
#include "ops/detail/edge_kernels.hpp"
#include "ops/detail/fill.hpp"
#include "ops/detail/kernels.hpp"
#include "ops/detail/strips.hpp"
#include "ops/detail/thin.hpp"
#include "ops/detail/thread_pool.hpp"
#include "ops/ops.hpp"

namespace orvandel::ops {

namespace {

using detail::strips;

}  // namespace

namespace detail {

image_t conv_threaded(const image_t& image, const float* kernel, int kh, int kw, int threads) {
    const std::ptrdiff_t in_cols = image.dims[1];
    const int rows = image.dims[0] - kh + 1;
    const int cols = image.dims[1] - kw + 1;
    image_t out(tensor::uninitialized, rows, cols);
    if (rows == 0 || cols == 0) return out;
    const strips s(rows, threads);
    detail::parallel_for(threads, s.count, [&](std::size_t k) {
        const std::ptrdiff_t a = s.begin(k, rows), b = s.end(k, rows);
        detail::conv_valid(image.data + a * in_cols, in_cols, kernel, kh, kw, out.data + a * cols, b - a, cols,
                           image.dims[0] - (b + kh - 1));
    });
    return out;
}

}  // namespace detail

namespace {

using detail::filler;
using detail::mark_edge;
using detail::mark_map;
using detail::mark_reached;

// Blurred rows computed together in sweep 1: with the two rows Sobel needs
// below them they stay in L2 for 4K-wide images.
constexpr std::ptrdiff_t blur_strip = 8;

// Sweep 1: magnitudes of every pixel into `mag` (rows x cols), returning the
// largest one that is not NaN, or -2^31 when there is none, as
// sobel_magnitude does. `src` is the image before the last smoothing pass,
// the kh x kw `smooth` (canny always smooths). With `lines`, each pixel's
// line code goes there too, rows `lines_stride` bytes apart.
float magnitudes(const image_t& src, const float* smooth, int kh, int kw, const float* kx, const float* ky, float* mag,
                 std::ptrdiff_t rows, std::ptrdiff_t cols, int threads, std::uint8_t* lines = nullptr,
                 std::ptrdiff_t lines_stride = 0) {
    const std::ptrdiff_t src_cols = src.dims[1];
    const auto sobel = [&](const float* image, std::ptrdiff_t image_cols, std::ptrdiff_t i, std::ptrdiff_t n) {
        if (lines)
            return detail::sobel_magnitude_lines(image, image_cols, kx, ky, mag + i * cols, lines + i * lines_stride,
                                                 lines_stride, n, cols);
        return detail::sobel_magnitude(image, image_cols, kx, ky, mag + i * cols, n, cols);
    };
    const std::ptrdiff_t width = cols + 2;  // of the smoothed image
    const strips s(rows, threads);
    std::vector<float> best(s.count);
    detail::parallel_for(threads, s.count, [&](std::size_t k) {
        const std::ptrdiff_t a = s.begin(k, rows), b = s.end(k, rows);
        // Smoothed rows i .. i + n + 1 give the magnitudes of rows i .. i + n - 1;
        // the last two are kept for the next strip rather than recomputed.
        auto buffer = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>((blur_strip + 2) * width));
        float* rows_buf = buffer.get();
        float largest = -2147483648.0f;
        std::ptrdiff_t i = a;
        std::ptrdiff_t n = std::min(blur_strip, b - a);
        // Smoothed row k reads source rows k .. k + kh - 1; the rows below
        // those belong to the next strip and may be prefetched.
        const std::ptrdiff_t src_rows = src.dims[0];
        detail::conv_valid(src.data + a * src_cols, src_cols, smooth, kh, kw, rows_buf, n + 2, width,
                           src_rows - (a + n + 1 + kh));
        for (;;) {
            const float m = sobel(rows_buf, width, i, n);
            if (m > largest) largest = m;
            i += n;
            if (i >= b) break;
            std::memmove(rows_buf, rows_buf + n * width, static_cast<std::size_t>(2 * width) * sizeof(float));
            n = std::min(blur_strip, b - i);
            detail::conv_valid(src.data + (i + 2) * src_cols, src_cols, smooth, kh, kw, rows_buf + 2 * width, n, width,
                               src_rows - (i + n + 1 + kh));
        }
        best[k] = largest;
    });
    // Magnitudes are never -0.0 and NaN never enters: the order of this
    // reduction cannot show in the result.
    float largest = -2147483648.0f;
    for (const float m : best)
        if (m > largest) largest = m;
    return largest;
}

// Rows filled together right after they are classified, while their marks are
// still in cache: they stay in L2 for 4K-wide images.
constexpr std::size_t band_rows = 64;

// How sweep 2 reads the magnitudes: multiplied by `scale` first when
// `rescale`, and compared with `low` and `high`.
struct levels {
    bool rescale;
    float scale, low, high;
};

// Sweep 2: suppression of the (rescaled) magnitudes and their
// classification, one fused row kernel per row, the mask applied to each
// row, and the fill within each band of rows as soon as it is classified,
// from the strong pixels the kernel queued. Collects the pixels that fill()
// must still expand. With `thin`, suppression is along the line codes sweep 1
// left in the map.
void classify(const float* mag, std::ptrdiff_t rows, std::ptrdiff_t cols, const levels& lv, const std::uint8_t* mask,
              mark_map& map, std::vector<std::vector<std::uint32_t>>& borders, int threads, bool thin) {
    const std::size_t w = static_cast<std::size_t>(cols);
    const float low = lv.low, high = lv.high;
    const bool interior = rows > 2 && cols > 2;
    const std::uint8_t zero = detail::zero_mark(low, high);
    const strips s(rows, threads);
    borders.resize(s.count);
    detail::parallel_for(threads, s.count, [&](std::size_t k) {
        const std::size_t a = static_cast<std::size_t>(s.begin(k, rows));
        const std::size_t b = static_cast<std::size_t>(s.end(k, rows));
        // A band's strong pixels, then its fill's queue: all different pixels
        // of the band.
        const std::size_t capacity = std::min(band_rows, b - a) * w;
        auto queue = std::make_unique_for_overwrite<std::uint32_t[]>(capacity);
        // Each magnitude row is rescaled once, into a ring of the three rows
        // the suppression reads, with the products sobel_operator's own
        // rescaling makes; the row kernels then read it nine times (once per
        // neighbourhood) at no further cost.
        const bool ring = lv.rescale && interior;
        auto scaled = std::make_unique_for_overwrite<float[]>(ring ? 3 * w : 0);
        const auto scaled_row = [&](std::size_t i) { return scaled.get() + (i % 3) * w; };
        const auto rescale_row = [&](std::size_t i) {
            std::memcpy(scaled_row(i), mag + i * w, w * sizeof(float));
            detail::scale_in_place(scaled_row(i), w, lv.scale);
        };
        if (ring) {
            const std::size_t first = a > 0 ? a - 1 : a;
            for (std::size_t i = first; i < std::min(a + 1, static_cast<std::size_t>(rows)); ++i) rescale_row(i);
        }
        for (std::size_t band = a; band < b; band += band_rows) {
            const std::size_t end = std::min(b, band + band_rows);
            std::size_t seeds = 0;
            for (std::size_t i = band; i < end; ++i) {
                const std::ptrdiff_t ii = static_cast<std::ptrdiff_t>(i);
                std::uint8_t* row = map.row(i);
                const auto first = static_cast<std::uint32_t>(map.at(i));
                const std::size_t before = seeds;
                if (ring && i + 1 < static_cast<std::size_t>(rows)) rescale_row(i + 1);
                if (interior && ii > 0 && ii + 1 < rows) {
                    const float* up = ring ? scaled_row(i - 1) : mag + (ii - 1) * cols;
                    const float* mid = ring ? scaled_row(i) : mag + ii * cols;
                    const float* down = ring ? scaled_row(i + 1) : mag + (ii + 1) * cols;
                    std::uint32_t* tail = queue.get() + seeds;
                    seeds += thin ? detail::thin_classify_row(up, mid, down, row, w, low, high, first, tail)
                                  : detail::nms_classify_row(up, mid, down, row, w, low, high, first, tail);
                } else {
                    std::memset(row, zero, w);
                    if (zero == mark_edge)
                        for (std::size_t j = 0; j < w; ++j) queue[seeds++] = static_cast<std::uint32_t>(first + j);
                }
                if (mask)
                    seeds =
                        before + detail::keep_inside(row, mask + i * w, w, first, queue.get() + before, seeds - before);
            }
            filler<std::uint32_t>(map, queue.get() + seeds, capacity - seeds)
                .band(band, end, queue.get(), seeds, borders[k]);
        }
    });
}

// The rest of the fill: every border pixel expanded fully, and whatever it
// reaches.
void fill(mark_map& map, const std::vector<std::vector<std::uint32_t>>& borders, std::uint32_t* queue) {
    filler<std::uint32_t> f(map, queue, map.rows * map.cols);
    for (const auto& border : borders) f.from(border.data(), border.size());
}

// Sweeps 1 to 3 for a rows x cols result of at least one pixel: the
// hysteresis map, whose marks have the edge bit where the result has an
// edge. `scratch` holds rows * cols floats and ends up spent.
mark_map edge_map(const image_t& image, const canny_options& options, std::ptrdiff_t rows, std::ptrdiff_t cols,
                  int threads, float* scratch) {
    const bool thin = options.thin;
    const image_t kx = detail::sobel_x_kernel();
    const image_t ky = detail::sobel_y_kernel();
    // The smoothing before its last pass, and that last pass's weights.
    image_t staged;
    const image_t* src = &image;
    std::vector<float> smooth;
    int kh = 5, kw = 5;
    if (options.sigma > 0.0) {
        smooth = gaussian_weights(options.sigma);
        const int taps = static_cast<int>(smooth.size());
        staged = detail::conv_threaded(image, smooth.data(), 1, taps, threads);
        src = &staged;
        kh = taps;
        kw = 1;
    } else {
        const image_t gauss = detail::gaussian_kernel();
        smooth.assign(gauss.data, gauss.data + gauss.length());
        for (int pass = 1; pass < options.blur; ++pass) {
            staged = detail::conv_threaded(*src, smooth.data(), 5, 5, threads);
            src = &staged;
        }
    }

    const std::size_t r = static_cast<std::size_t>(rows);
    const std::size_t c = static_cast<std::size_t>(cols);
    std::optional<mark_map> early;
    if (thin) early.emplace(r, c);  // it holds the line codes from sweep 1 on
    const float largest =
        magnitudes(*src, smooth.data(), kh, kw, kx.data, ky.data, scratch, rows, cols, threads,
                   thin ? early->row(0) : nullptr, thin ? static_cast<std::ptrdiff_t>(early->stride) : 0);
    {
        const image_t spent = std::move(staged);
    }  // the last smoothing input is no longer needed

    // Relative: the units of sobel_operator's output, the magnitudes scaled
    // so that the largest is 255, unless it is 0 (as sobel_operator decides).
    // Absolute: the magnitudes as they are. Quantile: the magnitudes' own
    // quantile_lower at the two levels, over the result's pixels inside the
    // mask, then as absolute; with no magnitude to rank both are NaN and no
    // pixel is an edge.
    levels lv{false, 1.0f, static_cast<float>(options.low), static_cast<float>(options.high)};
    switch (options.thresholds) {
        case threshold_mode::relative:
            lv.rescale = largest != 0.0f;
            if (lv.rescale) lv.scale = 255.0f / largest;
            break;
        case threshold_mode::absolute: break;
        case threshold_mode::quantile: {
            const double q[2] = {options.low, options.high};
            double at[2];
            detail::quantiles_lower(scratch, options.mask, r * c, q, at, 2, threads);
            lv.low = static_cast<float>(at[0]);
            lv.high = static_cast<float>(at[1]);
            break;
        }
    }

    if (!thin) early.emplace(r, c);
    mark_map& map = *early;
    // Map indexes always fit 32 bits here, unlike in hysterisis: the
    // smoothing and Sobel take at least 2 rows and columns off the image, and
    // the map adds only 2 rows and 1 column to the result, so map.size <=
    // image.length() <= INT_MAX, the most elements a tensor holds.
    static_assert(INT_MAX <= std::numeric_limits<std::uint32_t>::max());
    // The magnitudes are spent once classified: the scratch, exactly
    // rows * cols 32-bit words, becomes the last fill step's queue.
    std::vector<std::vector<std::uint32_t>> borders;
    classify(scratch, rows, cols, lv, options.mask, map, borders, threads, thin);
    static_assert(sizeof(std::uint32_t) == sizeof(float));
    fill(map, borders, new (scratch) std::uint32_t[r * c]);
    return std::move(map);
}

// Reached and edge marks both have the edge bit; weak ones do not.
static_assert((mark_reached & mark_edge) == mark_edge && (detail::mark_weak & mark_edge) == 0);

}  // namespace

image_t blur(const image_t& image, int passes, int threads) {
    if (passes < 1) return image_t(image);
    (void)detail::blur_extents(image, passes);
    threads = detail::canny_threads(threads, std::int64_t{image.dims[0]} * image.dims[1]);
    const image_t gauss = detail::gaussian_kernel();
    image_t result = detail::conv_threaded(image, gauss.data, 5, 5, threads);
    for (int pass = 1; pass < passes; ++pass) result = detail::conv_threaded(result, gauss.data, 5, 5, threads);
    return result;
}

image_t canny(const image_t& image, const canny_options& options) {
    const auto [rows, cols] = canny_extents(image, options);
    if (rows == 0 || cols == 0) return image_t(rows, cols);
    const int threads = detail::canny_threads(options.threads, std::int64_t{image.dims[0]} * image.dims[1]);
    image_t out(tensor::uninitialized, rows, cols);
    mark_map map = edge_map(image, options, rows, cols, threads, out.data);
    const strips s(rows, threads);
    detail::parallel_for(threads, s.count, [&](std::size_t k) {
        for (std::ptrdiff_t i = s.begin(k, rows); i < s.end(k, rows); ++i)
            detail::marks_to_edges(map.row(static_cast<std::size_t>(i)), out.data + i * cols, map.cols);
    });
    return out;
}

void canny(const image_t& image, const canny_options& options, std::uint8_t* edges) {
    const auto [rows, cols] = canny_extents(image, options);
    if (rows == 0 || cols == 0) return;
    const int threads = detail::canny_threads(options.threads, std::int64_t{image.dims[0]} * image.dims[1]);
    mark_map map = [&] {
        image_t scratch(tensor::uninitialized, rows, cols);
        return edge_map(image, options, rows, cols, threads, scratch.data);
    }();
    const strips s(rows, threads);
    detail::parallel_for(threads, s.count, [&](std::size_t k) {
        for (std::ptrdiff_t i = s.begin(k, rows); i < s.end(k, rows); ++i)
            detail::marks_to_bytes(map.row(static_cast<std::size_t>(i)), edges + i * cols, map.cols);
    });
}

}  // namespace orvandel::ops
