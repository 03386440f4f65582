// The whole edge chain in three sweeps over the image instead of one full
// pass per stage, giving the chain's bits exactly.
//
// Suppression compares magnitudes after the rescaling to 255 / max, and the
// rescaling can round two different magnitudes to one value (the comparisons
// being >=, that decides whether a pixel survives), so the maximum must be
// known before any pixel is suppressed:
//   1. blur (the last pass) and Sobel magnitude, strip by strip, and the
//      largest magnitude. The blurred rows live only in a per-strip buffer;
//      the magnitudes go into the result's own storage.
//   2. rescale, suppression and classification into a byte map, strip by
//      strip, reading the stored magnitudes and never writing them, so strips
//      need no ordering between them.
//   3. the hysteresis fill over the byte map (serial, the result's storage as
//      its queue), then the result from the map.
// Thin edges take the line each pixel is compared along from the gradients,
// which only sweep 1 has: it writes one line code per pixel into the
// hysteresis byte map, unused until sweep 2, and sweep 2 reads row i's codes
// before classification overwrites them with row i's marks.
// Earlier blur passes, when there are several, run whole-image. Every pixel
// goes through the same row kernels, in the same order of operations, as in
// the stage functions; how rows are grouped into strips or threads changes
// no value.

#include <algorithm>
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
#include "ops/detail/kernels.hpp"
#include "ops/detail/thin.hpp"
#include "ops/detail/thread_pool.hpp"
#include "ops/ops.hpp"

namespace orvandel::ops {

namespace detail {

namespace {

[[noreturn]] void too_small(int kh, int kw, std::int64_t rows, std::int64_t cols) {
    throw std::runtime_error("conv: kernel " + std::to_string(kh) + "x" + std::to_string(kw) + " is larger than the " +
                             std::to_string(rows) + "x" + std::to_string(cols) + " image");
}

}  // namespace

extents canny_extents(const image_t& image, int blur) {
    if (image.rank != 2) throw std::runtime_error("conv: must have rank 2");
    std::int64_t rows = image.dims[0];
    std::int64_t cols = image.dims[1];
    // A kernel fits when the valid region has a size, possibly zero. Each
    // pass shrinks the image by 4, so a long run of passes fails early.
    for (int pass = 0; pass < blur; ++pass) {
        if (rows < 4 || cols < 4) too_small(5, 5, rows, cols);
        rows -= 4;
        cols -= 4;
    }
    if (rows < 2 || cols < 2) too_small(3, 3, rows, cols);
    return {static_cast<int>(rows - 2), static_cast<int>(cols - 2)};
}

}  // namespace detail

namespace {

using detail::mark_edge;
using detail::mark_none;

// Blurred rows computed together in sweep 1: with the two rows Sobel needs
// below them they stay in L2 for 4K-wide images.
constexpr std::ptrdiff_t blur_strip = 8;

// Strips per thread: enough to even out threads slowed by other work, few
// enough that the rows recomputed at strip edges do not matter.
constexpr std::ptrdiff_t strips_per_thread = 4;
constexpr std::ptrdiff_t min_strip_rows = 32;

struct strips {
    std::ptrdiff_t rows;  // rows per strip
    std::size_t count;

    strips(std::ptrdiff_t total, int threads) {
        std::ptrdiff_t n = threads <= 1 ? 1 : threads * strips_per_thread;
        n = std::clamp<std::ptrdiff_t>(n, 1, std::max<std::ptrdiff_t>(1, total / min_strip_rows));
        rows = (total + n - 1) / n;
        count = rows == 0 ? 0 : static_cast<std::size_t>((total + rows - 1) / rows);
    }
    std::ptrdiff_t begin(std::size_t k, std::ptrdiff_t total) const {
        return std::min(total, static_cast<std::ptrdiff_t>(k) * rows);
    }
    std::ptrdiff_t end(std::size_t k, std::ptrdiff_t total) const { return begin(k + 1, total); }
};

// One whole-image blur pass, as conv(image, gaussian kernel) computes it.
image_t blur_pass(const image_t& image, const float* kernel, int threads) {
    const std::ptrdiff_t in_cols = image.dims[1];
    const int rows = image.dims[0] - 4;
    const int cols = image.dims[1] - 4;
    image_t out(tensor::uninitialized, rows, cols);
    if (rows == 0 || cols == 0) return out;
    const strips s(rows, threads);
    detail::parallel_for(threads, s.count, [&](std::size_t k) {
        const std::ptrdiff_t a = s.begin(k, rows), b = s.end(k, rows);
        detail::conv_valid(image.data + a * in_cols, in_cols, kernel, 5, 5, out.data + a * cols, b - a, cols);
    });
    return out;
}

// Sweep 1: magnitudes of every pixel into `mag` (rows x cols), returning the
// largest one that is not NaN, or -2^31 when there is none, as
// sobel_magnitude does. `src` is the image before the last blur pass, or the
// Sobel input itself when `blurred` is false. With `lines`, each pixel's line
// code goes there too, rows `lines_stride` bytes apart.
float magnitudes(const image_t& src, bool blurred, const float* gauss, const float* kx, const float* ky, float* mag,
                 std::ptrdiff_t rows, std::ptrdiff_t cols, int threads, std::uint8_t* lines = nullptr,
                 std::ptrdiff_t lines_stride = 0) {
    const std::ptrdiff_t src_cols = src.dims[1];
    const auto sobel = [&](const float* image, std::ptrdiff_t image_cols, std::ptrdiff_t i, std::ptrdiff_t n) {
        if (lines)
            return detail::sobel_magnitude_lines(image, image_cols, kx, ky, mag + i * cols, lines + i * lines_stride,
                                                 lines_stride, n, cols);
        return detail::sobel_magnitude(image, image_cols, kx, ky, mag + i * cols, n, cols);
    };
    const std::ptrdiff_t width = cols + 2;  // of the blurred image
    const strips s(rows, threads);
    std::vector<float> best(s.count);
    detail::parallel_for(threads, s.count, [&](std::size_t k) {
        const std::ptrdiff_t a = s.begin(k, rows), b = s.end(k, rows);
        if (!blurred) {
            best[k] = sobel(src.data + a * src_cols, src_cols, a, b - a);
            return;
        }
        // Blurred rows i .. i + n + 1 give the magnitudes of rows i .. i + n - 1;
        // the last two are kept for the next strip rather than recomputed.
        auto buffer = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>((blur_strip + 2) * width));
        float* rows_buf = buffer.get();
        float largest = -2147483648.0f;
        std::ptrdiff_t i = a;
        std::ptrdiff_t n = std::min(blur_strip, b - a);
        detail::conv_valid(src.data + a * src_cols, src_cols, gauss, 5, 5, rows_buf, n + 2, width);
        for (;;) {
            const float m = sobel(rows_buf, width, i, n);
            if (m > largest) largest = m;
            i += n;
            if (i >= b) break;
            std::memmove(rows_buf, rows_buf + n * width, static_cast<std::size_t>(2 * width) * sizeof(float));
            n = std::min(blur_strip, b - i);
            detail::conv_valid(src.data + (i + 2) * src_cols, src_cols, gauss, 5, 5, rows_buf + 2 * width, n, width);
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

// The hysteresis byte map: one byte per pixel inside a frame of mark_none,
// rows one byte longer than image rows (that byte is both this row's right
// frame and the next row's left frame).
struct mark_map {
    std::size_t rows, cols, stride, size;
    std::unique_ptr<std::uint8_t[]> bytes;

    mark_map(std::size_t r, std::size_t c)
        : rows(r),
          cols(c),
          stride(c + 1),
          size((r + 2) * (c + 1) + 1),
          bytes(std::make_unique_for_overwrite<std::uint8_t[]>(size)) {
        std::memset(bytes.get(), mark_none, stride + 1);
        std::memset(bytes.get() + (rows + 1) * stride, mark_none, stride + 1);
    }
    std::size_t at(std::size_t i) const { return (i + 1) * stride + 1; }
    std::uint8_t* row(std::size_t i) { return bytes.get() + at(i); }
};

// Sweep 2: suppression of the rescaled magnitudes and their classification;
// with `thin`, along the line codes sweep 1 left in the map.
void classify(const float* mag, std::ptrdiff_t rows, std::ptrdiff_t cols, float largest, float low, float high,
              mark_map& map, int threads, bool thin = false) {
    const std::size_t w = static_cast<std::size_t>(cols);
    const bool rescale = largest != 0.0f;  // as sobel_operator decides
    const float scale = rescale ? 255.0f / largest : 1.0f;
    const bool interior = rows > 2 && cols > 2;
    const strips s(rows, threads);
    detail::parallel_for(threads, s.count, [&](std::size_t k) {
        const std::ptrdiff_t a = s.begin(k, rows), b = s.end(k, rows);
        // Three rescaled rows (slot = row % 3), the suppressed row, and a
        // queue for classify_row's strong-pixel indexes, which the fill finds
        // in the map instead.
        auto buffer = std::make_unique_for_overwrite<float[]>(4 * w);
        auto unused_queue = std::make_unique_for_overwrite<std::uint32_t[]>(w);
        std::ptrdiff_t held[3] = {-1, -1, -1};
        float* suppressed = buffer.get() + 3 * w;
        const auto scaled = [&](std::ptrdiff_t i) -> const float* {
            if (!rescale) return mag + i * cols;
            float* slot = buffer.get() + static_cast<std::size_t>(i % 3) * w;
            if (held[i % 3] != i) {
                std::memcpy(slot, mag + i * cols, w * sizeof(float));
                detail::scale_in_place(slot, w, scale);
                held[i % 3] = i;
            }
            return slot;
        };
        for (std::ptrdiff_t i = a; i < b; ++i) {
            if (interior && i > 0 && i + 1 < rows && thin)  // row i's line codes, before its marks replace them
                detail::thin_row(scaled(i - 1), scaled(i), scaled(i + 1), map.row(static_cast<std::size_t>(i)),
                                 suppressed, w);
            else if (interior && i > 0 && i + 1 < rows)
                detail::nms_row(scaled(i - 1), scaled(i), scaled(i + 1), suppressed, w);
            else
                std::fill_n(suppressed, w, 0.0f);
            const std::size_t r = static_cast<std::size_t>(i);
            map.row(r)[w] = mark_none;
            detail::classify_row(suppressed, map.row(r), w, low, high, std::uint32_t{0}, unused_queue.get());
        }
    });
}

// Breadth-first fill from every strong pixel through 8-connected weak ones,
// the seeds taken in row-major order. A weak pixel reached is marked
// `mark_reached` rather than mark_edge, so that the scan for seeds skips it:
// its neighbours were all looked at when its own seed's fill expanded it.
// What is reached, and so the result, does not depend on the order. Each
// seed's queue starts empty and never holds a pixel twice, so rows * cols
// entries always suffice.
constexpr std::uint8_t mark_reached = detail::mark_weak + 2;
static_assert(mark_reached != mark_none && mark_reached != mark_edge);

template <typename Index>
void fill(mark_map& map, Index* queue) {
    const Index s = static_cast<Index>(map.stride);
    // Unsigned wrap-around makes "p - s - 1" etc. exact for every in-frame p.
    const Index offsets[8] = {static_cast<Index>(0 - s - 1),
                              static_cast<Index>(0 - s),
                              static_cast<Index>(1 - s),
                              static_cast<Index>(0 - 1),
                              1,
                              static_cast<Index>(s - 1),
                              s,
                              static_cast<Index>(s + 1)};
    std::uint8_t* marks = map.bytes.get();
    const std::size_t capacity = map.rows * map.cols;
    std::size_t tail = 0;
    const auto expand = [&](Index p) {
        if (tail + 8 <= capacity) {
            // Whether a neighbour is weak is a coin toss along an edge: decide
            // without branches.
            for (const Index o : offsets) {
                const Index n = static_cast<Index>(p + o);
                const std::uint8_t m = marks[n];
                const bool weak = m == detail::mark_weak;
                marks[n] = static_cast<std::uint8_t>(m + 2 * weak);
                queue[tail] = n;
                tail += weak;
            }
            return;
        }
        for (const Index o : offsets) {
            const Index n = static_cast<Index>(p + o);
            if (marks[n] == detail::mark_weak) {
                marks[n] = mark_reached;
                queue[tail++] = n;
            }
        }
    };
    // The pixels lie between the first pixel and the last one; frame bytes
    // in between are never edge marks.
    const std::uint8_t* first = marks + map.at(0);
    const std::uint8_t* end = marks + map.at(map.rows - 1) + map.cols;
    for (const std::uint8_t* p = first; p < end; ++p) {
        p = static_cast<const std::uint8_t*>(std::memchr(p, mark_edge, static_cast<std::size_t>(end - p)));
        if (!p) break;
        tail = 0;
        expand(static_cast<Index>(p - marks));
        for (std::size_t head = 0; head < tail; ++head) expand(queue[head]);
    }
}

}  // namespace

void check_canny_extents(const image_t& image, int blur) { (void)detail::canny_extents(image, blur); }

image_t canny(const image_t& image, int blur, float low, float high, int threads, bool thin) {
    const auto [rows, cols] = detail::canny_extents(image, blur);
    if (rows == 0 || cols == 0) return image_t(rows, cols);
    threads = detail::resolve_threads(threads);

    const image_t gauss = detail::gaussian_kernel();
    const image_t kx = detail::sobel_x_kernel();
    const image_t ky = detail::sobel_y_kernel();
    image_t staged;
    const image_t* src = &image;
    for (int pass = 1; pass < blur; ++pass) {
        staged = blur_pass(*src, gauss.data, threads);
        src = &staged;
    }

    const std::size_t r = static_cast<std::size_t>(rows);
    const std::size_t c = static_cast<std::size_t>(cols);
    image_t out(tensor::uninitialized, rows, cols);
    std::optional<mark_map> early;
    if (thin) early.emplace(r, c);  // it holds the line codes from sweep 1 on
    const float largest =
        magnitudes(*src, blur >= 1, gauss.data, kx.data, ky.data, out.data, rows, cols, threads,
                   thin ? early->row(0) : nullptr, thin ? static_cast<std::ptrdiff_t>(early->stride) : 0);
    {
        const image_t spent = std::move(staged);
    }  // the last blur input is no longer needed

    if (!thin) early.emplace(r, c);
    mark_map& map = *early;
    classify(out.data, rows, cols, largest, low, high, map, threads, thin);

    // The magnitudes are spent: the result's storage, exactly rows * cols
    // 32-bit words, becomes the fill's queue when map indexes fit 32 bits.
    if (map.size <= std::numeric_limits<std::uint32_t>::max()) {
        static_assert(sizeof(std::uint32_t) == sizeof(float));
        fill(map, new (out.data) std::uint32_t[r * c]);
    } else {
        auto queue = std::make_unique_for_overwrite<std::uint64_t[]>(r * c);
        fill(map, queue.get());
    }

    const strips s(rows, threads);
    detail::parallel_for(threads, s.count, [&](std::size_t k) {
        for (std::ptrdiff_t i = s.begin(k, rows); i < s.end(k, rows); ++i) {
            std::uint8_t* row = map.row(static_cast<std::size_t>(i));
            // Reached and edge marks become edge, the rest none: one AND per byte.
            static_assert((mark_reached & mark_edge) == mark_edge && (detail::mark_weak & mark_edge) == 0);
            for (std::size_t j = 0; j < c; ++j) row[j] &= mark_edge;
            detail::marks_to_edges(row, out.data + i * cols, c);
        }
    });
    return out;
}

}  // namespace orvandel::ops
