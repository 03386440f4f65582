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
// Earlier blur passes, when there are several, run whole-image. Every pixel
// goes through the same row kernels, in the same order of operations, as in
// the stage functions; how rows are grouped into strips or threads changes
// no value.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ops/detail/canny.hpp"
#include "ops/detail/edge_kernels.hpp"
#include "ops/detail/kernels.hpp"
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
// Sobel input itself when `blurred` is false.
float magnitudes(const image_t& src, bool blurred, const float* gauss, const float* kx, const float* ky, float* mag,
                 std::ptrdiff_t rows, std::ptrdiff_t cols, int threads) {
    const std::ptrdiff_t src_cols = src.dims[1];
    const std::ptrdiff_t width = cols + 2;  // of the blurred image
    const strips s(rows, threads);
    std::vector<float> best(s.count);
    detail::parallel_for(threads, s.count, [&](std::size_t k) {
        const std::ptrdiff_t a = s.begin(k, rows), b = s.end(k, rows);
        if (!blurred) {
            best[k] = detail::sobel_magnitude(src.data + a * src_cols, src_cols, kx, ky, mag + a * cols, b - a, cols);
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
            const float m = detail::sobel_magnitude(rows_buf, width, kx, ky, mag + i * cols, n, cols);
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

// The mark of a pixel suppressed to 0, as classification gives it.
std::uint8_t zero_mark(float low, float high) {
    return 0.0f >= high ? mark_edge : 0.0f >= low ? detail::mark_weak : mark_none;
}

// Sweep 2: suppression of the rescaled magnitudes and their classification,
// one fused row kernel per row. Records for each row whether it holds a
// strong pixel, so that the fill skips the rows without seeds.
void classify(const float* mag, std::ptrdiff_t rows, std::ptrdiff_t cols, float largest, float low, float high,
              mark_map& map, std::uint8_t* has_seed, int threads) {
    const std::size_t w = static_cast<std::size_t>(cols);
    const bool rescale = largest != 0.0f;  // as sobel_operator decides
    const float scale = rescale ? 255.0f / largest : 1.0f;
    const bool interior = rows > 2 && cols > 2;
    const std::uint8_t zero = zero_mark(low, high);
    const strips s(rows, threads);
    detail::parallel_for(threads, s.count, [&](std::size_t k) {
        for (std::ptrdiff_t i = s.begin(k, rows); i < s.end(k, rows); ++i) {
            std::uint8_t* row = map.row(static_cast<std::size_t>(i));
            row[w] = mark_none;
            if (interior && i > 0 && i + 1 < rows) {
                has_seed[i] = detail::nms_classify_row(mag + (i - 1) * cols, mag + i * cols, mag + (i + 1) * cols,
                                                       rescale, scale, row, w, low, high);
            } else {
                std::memset(row, zero, w);
                has_seed[i] = zero == mark_edge;
            }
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
void fill(mark_map& map, const std::uint8_t* has_seed, Index* queue) {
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
    // Strong pixels stay mark_edge throughout (the fill changes weak marks
    // only), so the seeds of eight bytes can be found at once, before any of
    // them is expanded. Marks are 0 to 3: a byte is mark_edge when its bit 1
    // is set and bit 0 clear.
    static_assert(mark_edge == 2 && mark_reached == 3 && detail::mark_weak == 1 && mark_none == 0);
    const auto seeds_in = [](std::uint64_t word) {
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        return (word >> 1) & ~word & 0x0101010101010101u;
    };
    const auto fill_from = [&](std::uint8_t* at, std::uint64_t seeds) {
        for (; seeds != 0; seeds &= seeds - 1) {
            tail = 0;
            expand(static_cast<Index>(at + static_cast<std::size_t>(std::countr_zero(seeds)) / 8 - marks));
            for (std::size_t head = 0; head < tail; ++head) expand(queue[head]);
        }
    };
    for (std::size_t i = 0; i < map.rows; ++i) {
        if (!has_seed[i]) continue;
        std::uint8_t* row = map.row(i);
        std::size_t j = 0;
        std::uint64_t word;
        for (; j + 8 <= map.cols; j += 8) {
            std::memcpy(&word, row + j, 8);
            fill_from(row + j, seeds_in(word));
        }
        if (j < map.cols) {
            word = 0;
            std::memcpy(&word, row + j, map.cols - j);
            fill_from(row + j, seeds_in(word));
        }
    }
}

}  // namespace

void check_canny_extents(const image_t& image, int blur) { (void)detail::canny_extents(image, blur); }

image_t canny(const image_t& image, int blur, float low, float high, int threads) {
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

    image_t out(tensor::uninitialized, rows, cols);
    const float largest = magnitudes(*src, blur >= 1, gauss.data, kx.data, ky.data, out.data, rows, cols, threads);
    {
        const image_t spent = std::move(staged);
    }  // the last blur input is no longer needed

    const std::size_t r = static_cast<std::size_t>(rows);
    const std::size_t c = static_cast<std::size_t>(cols);
    mark_map map(r, c);
    auto has_seed = std::make_unique_for_overwrite<std::uint8_t[]>(r);
    classify(out.data, rows, cols, largest, low, high, map, has_seed.get(), threads);

    // The magnitudes are spent: the result's storage, exactly rows * cols
    // 32-bit words, becomes the fill's queue when map indexes fit 32 bits.
    if (map.size <= std::numeric_limits<std::uint32_t>::max()) {
        static_assert(sizeof(std::uint32_t) == sizeof(float));
        fill(map, has_seed.get(), new (out.data) std::uint32_t[r * c]);
    } else {
        auto queue = std::make_unique_for_overwrite<std::uint64_t[]>(r * c);
        fill(map, has_seed.get(), queue.get());
    }

    const strips s(rows, threads);
    detail::parallel_for(threads, s.count, [&](std::size_t k) {
        for (std::ptrdiff_t i = s.begin(k, rows); i < s.end(k, rows); ++i) {
            // Reached and edge marks both have the edge bit; weak ones do not.
            static_assert((mark_reached & mark_edge) == mark_edge && (detail::mark_weak & mark_edge) == 0);
            detail::marks_to_edges(map.row(static_cast<std::size_t>(i)), out.data + i * cols, c);
        }
    });
    return out;
}

}  // namespace orvandel::ops
