// The exact edge chain: its row kernels against their plain forms on every
// target, over the full ranges their bounds allow; the whole chain against the
// plain chain (tests/cpp/reference/exact.cpp) on every target, border, mode
// and thread count; worked examples of what exactness gives; and what
// canny_exact_extents refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ops/detail/bit_fill.hpp"
#include "ops/detail/edge_kernels.hpp"
#include "ops/detail/exact_kernels.hpp"
#include "ops/detail/fill.hpp"
#include "ops/detail/thin.hpp"
#include "ops/ops.hpp"
#include "reference.hpp"
#include "support.hpp"

using namespace orvandel::test;
namespace ops = orvandel::ops;
namespace detail = orvandel::ops::detail;
namespace kernels = orvandel::ops::detail::exact;
namespace plain = orvandel::reference::exact;
namespace reference = orvandel::reference;

namespace {

using mode = ops::threshold_mode;
using border_mode = ops::border_mode;
using grid = std::vector<std::vector<std::int64_t>>;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Every width up to 70, and either side of the multiples of the vector
// lengths (up to 64 lanes of bytes).
std::vector<std::size_t> widths(std::size_t least) {
    std::vector<std::size_t> w;
    for (std::size_t n = least; n <= 70; ++n) w.push_back(n);
    for (const std::size_t n : {127, 128, 129, 255, 256, 257, 1023, 1024, 1025}) w.push_back(n);
    return w;
}

// The first element at which two rows differ, with both values.
template <typename T>
::testing::AssertionResult same_elements(const std::vector<T>& expected, const std::vector<T>& actual) {
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure() << "size: expected " << expected.size() << ", got " << actual.size();
    for (std::size_t k = 0; k < expected.size(); ++k)
        if (expected[k] != actual[k])
            return ::testing::AssertionFailure()
                   << "element " << k << ": expected " << +expected[k] << ", got " << +actual[k];
    return ::testing::AssertionSuccess();
}

// Rows of values for a kernel: uniform over [0, largest], all largest, 0 or
// largest at random (the steepest gradients), or 0..3 (ties).
enum class spread { uniform, largest, extremes, ties };
constexpr spread spreads[] = {spread::uniform, spread::largest, spread::extremes, spread::ties};

template <typename T>
struct row_set {
    std::vector<std::vector<T>> rows;
    std::vector<const T*> pointers;
    row_set(std::vector<std::vector<T>> r) : rows(std::move(r)) {
        for (const auto& row : rows) pointers.push_back(row.data());
    }
    row_set(const row_set&) = delete;
};

template <typename T>
std::vector<std::vector<T>> random_rows(std::mt19937& rng, std::size_t count, std::size_t length, std::uint64_t largest,
                                        spread s) {
    std::uniform_int_distribution<std::uint64_t> uniform(0, largest), coin(0, 1), tie(0, 3);
    std::vector<std::vector<T>> rows(count, std::vector<T>(length));
    for (auto& row : rows)
        for (T& v : row) {
            const std::uint64_t x = s == spread::uniform    ? uniform(rng)
                                    : s == spread::largest  ? largest
                                    : s == spread::extremes ? largest * coin(rng)
                                                            : std::min<std::uint64_t>(tie(rng), largest);
            v = static_cast<T>(x);
        }
    return rows;
}

// Three rows of a base plus steps of 0, 1, 2^13 - 1 or 2^13 (uniform: any of
// them; largest: every step 2^13; extremes: 0 or 2^13; ties: 0 or
// 2^13 - 1), from a random base that keeps them within the narrow keys'
// limit.
std::vector<std::vector<std::uint16_t>> step_rows(std::mt19937& rng, std::size_t length, spread s) {
    constexpr std::uint16_t step = 1 << 13;
    const std::uint16_t steps[] = {0, 1, step - 1, step};
    std::uniform_int_distribution<int> pick(0, 3), coin(0, 1);
    std::uniform_int_distribution<std::uint16_t> base(0, kernels::narrow_numerator_most - step);
    std::vector<std::vector<std::uint16_t>> rows(3, std::vector<std::uint16_t>(length));
    const std::uint16_t from = base(rng);
    for (auto& row : rows)
        for (std::uint16_t& v : row) {
            const std::uint16_t up = s == spread::uniform    ? steps[pick(rng)]
                                     : s == spread::largest  ? step
                                     : s == spread::extremes ? static_cast<std::uint16_t>(step * coin(rng))
                                                             : static_cast<std::uint16_t>((step - 1) * coin(rng));
            v = static_cast<std::uint16_t>(from + up);
        }
    return rows;
}

// ---- the composed kernels and the images of largest gradient ---------------

grid compose(const grid& a, const grid& b) {
    grid c(a.size() + b.size() - 1, std::vector<std::int64_t>(a.size() + b.size() - 1, 0));
    for (std::size_t u = 0; u < a.size(); ++u)
        for (std::size_t v = 0; v < a.size(); ++v)
            for (std::size_t s = 0; s < b.size(); ++s)
                for (std::size_t t = 0; t < b.size(); ++t) c[u + s][v + t] += a[u][v] * b[s][t];
    return c;
}

// The weights of the image pixels in gx (or gy) of the chain with `passes`
// blur passes: the Sobel kernel composed with the Gaussian's `passes` times.
grid chain_kernel(int passes, bool x) {
    const grid gaussian = {{2, 4, 5, 4, 2}, {4, 9, 12, 9, 4}, {5, 12, 15, 12, 5}, {4, 9, 12, 9, 4}, {2, 4, 5, 4, 2}};
    const grid sobel_x = {{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}}, sobel_y = {{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}};
    grid k = gaussian;
    for (int p = 1; p < passes; ++p) k = compose(k, gaussian);
    return compose(k, x ? sobel_x : sobel_y);
}

// Tiled with period 4 * passes + 3, the window of the largest gradient along
// (wx, wy): the largest value where wx * Cx + wy * Cy is positive, 0
// elsewhere, so that every pixel aligned with the tiles reaches it.
struct steepest {
    int wx, wy;
};
grid steepest_tile(int passes, steepest w) {
    const grid cx = chain_kernel(passes, true), cy = chain_kernel(passes, false);
    grid tile(cx.size(), std::vector<std::int64_t>(cx.size()));
    for (std::size_t i = 0; i < cx.size(); ++i)
        for (std::size_t j = 0; j < cx.size(); ++j) tile[i][j] = w.wx * cx[i][j] + w.wy * cy[i][j] > 0;
    return tile;
}

// ---- images -----------------------------------------------------------------

// The input's elements with `stride - cols` elements of the largest value
// after every row, which a read past a row would pick up.
struct test_image {
    int bits = 8;
    std::ptrdiff_t rows = 0, cols = 0, stride = 0;
    std::vector<std::uint8_t> u8;
    std::vector<std::uint16_t> u16;

    ops::integer_image view() const {
        return {.data = bits == 8 ? static_cast<const void*>(u8.data()) : static_cast<const void*>(u16.data()),
                .bits = bits,
                .rows = rows,
                .cols = cols,
                .stride = stride};
    }
};

template <typename F>
test_image make_image(int bits, std::ptrdiff_t rows, std::ptrdiff_t cols, F value) {
    const std::uint32_t largest = bits == 8 ? 255 : 65535;
    test_image t{.bits = bits, .rows = rows, .cols = cols, .stride = cols + 3, .u8 = {}, .u16 = {}};
    const auto size = static_cast<std::size_t>(std::max<std::ptrdiff_t>(rows * t.stride, 1));
    if (bits == 8)
        t.u8.assign(size, static_cast<std::uint8_t>(largest));
    else
        t.u16.assign(size, static_cast<std::uint16_t>(largest));
    for (std::ptrdiff_t i = 0; i < rows; ++i)
        for (std::ptrdiff_t j = 0; j < cols; ++j) {
            const auto v = static_cast<std::uint32_t>(value(i, j));
            if (bits == 8)
                t.u8[static_cast<std::size_t>(i * t.stride + j)] = static_cast<std::uint8_t>(v);
            else
                t.u16[static_cast<std::size_t>(i * t.stride + j)] = static_cast<std::uint16_t>(v);
        }
    return t;
}

enum class kind {
    random,          // uniform over the whole range
    ties,            // 0..3: plateaus everywhere
    extremes,        // 0 or the largest value at random
    booleans,        // 0 or 1
    step,            // the largest value right of the middle column
    diagonal_step,   // ... below the anti-diagonal
    checkerboard,    // 0 and the largest value, alternating
    coarse_checker,  // the same in 3x3 squares
    bright_pixel,    // a single largest value
    flat,            // one value everywhere: M2 = 0
    steepest_x,      // the tiles of largest gx
    steepest_xy,     // ... of largest M2 (along (4, 3))
    blobs,           // smooth shapes and noise
};
constexpr kind small_kinds[] = {kind::random,       kind::ties,          kind::extremes,     kind::booleans,
                                kind::step,         kind::diagonal_step, kind::checkerboard, kind::coarse_checker,
                                kind::bright_pixel, kind::flat,          kind::steepest_x,   kind::steepest_xy};
const char* const kind_names[] = {
    "random",       "ties", "extremes",   "booleans",    "step", "diagonal step", "checkerboard", "coarse checkerboard",
    "bright pixel", "flat", "steepest x", "steepest xy", "blobs"};

test_image picture(std::mt19937& rng, kind k, int bits, std::ptrdiff_t rows, std::ptrdiff_t cols, int passes) {
    const std::int64_t top = bits == 8 ? 255 : 65535;
    std::uniform_int_distribution<std::int64_t> uniform(0, top), coin(0, 1), tie(0, 3);
    std::normal_distribution<double> noise(0.0, static_cast<double>(top) / 40.0);
    const grid tile = k == kind::steepest_x || k == kind::steepest_xy
                          ? steepest_tile(passes, k == kind::steepest_x ? steepest{1, 0} : steepest{4, 3})
                          : grid{};
    const auto period = static_cast<std::ptrdiff_t>(tile.size());
    return make_image(bits, rows, cols, [&](std::ptrdiff_t i, std::ptrdiff_t j) -> std::int64_t {
        switch (k) {
            case kind::random: return uniform(rng);
            case kind::ties: return tie(rng);
            case kind::extremes: return top * coin(rng);
            case kind::booleans: return coin(rng);
            case kind::step: return j >= cols / 2 ? top : 0;
            case kind::diagonal_step: return i + j >= (rows + cols) / 2 ? top : 0;
            case kind::checkerboard: return (i + j) % 2 ? top : 0;
            case kind::coarse_checker: return (i / 3 + j / 3) % 2 ? top : 0;
            case kind::bright_pixel: return i == rows / 2 && j == cols / 2 ? top : 0;
            case kind::flat: return top / 3;
            case kind::steepest_x:
            case kind::steepest_xy:
                return top * tile[static_cast<std::size_t>(i % period)][static_cast<std::size_t>(j % period)];
            case kind::blobs: {
                const double di = static_cast<double>(i - rows / 2), dj = static_cast<double>(j - cols / 3);
                const double v = 0.35 * (1.0 + std::sin(0.09 * static_cast<double>(i + 2 * j))) +
                                 (di * di + dj * dj < static_cast<double>(rows * cols) / 9.0 ? 0.25 : 0.0);
                return std::clamp<std::int64_t>(std::llround(v * static_cast<double>(top) + noise(rng)), 0, top);
            }
        }
        return 0;
    });
}

// ---- options ----------------------------------------------------------------

struct levels {
    mode thresholds;
    double low, high;  // absolute levels are fractions of the largest input value
};
// Relative 0/0 and absolute 0/0: every pixel inside the mask is an edge;
// relative 0/255: the strong ones are the largest M2 and everything is weak,
// so the fill runs over whole components; 255/255 only the largest M2 (a tie
// with the threshold); quantile 0/1 the smallest and largest M2.
constexpr levels all_levels[] = {
    {mode::relative, 20, 60},   {mode::relative, 0, 0},        {mode::relative, 0, 255},
    {mode::relative, 255, 255}, {mode::relative, 7.25, 100.1}, {mode::absolute, 0.04, 0.17},
    {mode::absolute, 0, 0},     {mode::absolute, 0.9, 1e300},  {mode::quantile, 0.6, 0.9},
    {mode::quantile, 0, 1},     {mode::quantile, 0.3, 0.3},
};

ops::canny_options options_for(const levels& l, int bits, int passes, bool thin) {
    const double scale = l.thresholds == mode::absolute && l.high < 1e300 ? (bits == 8 ? 255.0 : 65535.0) : 1.0;
    return {.low = l.low * scale, .high = l.high * scale, .blur = passes, .thresholds = l.thresholds, .thin = thin};
}

struct border_case {
    border_mode mode;
    bool cval_top;  // constant: the largest value rather than a middle one
};
constexpr border_case borders[] = {{border_mode::valid, false},
                                   {border_mode::reflect, false},
                                   {border_mode::nearest, false},
                                   {border_mode::constant, false},
                                   {border_mode::constant, true}};

ops::exact_border border_for(const border_case& b, int bits) {
    const std::uint32_t top = bits == 8 ? 255 : 65535;
    return {.mode = b.mode, .cval = b.mode != border_mode::constant ? 0 : b.cval_top ? top : top / 2 + 17};
}

std::string describe(const ops::canny_options& o, const ops::exact_border& b, int bits, bool masked) {
    const char* modes[] = {"relative", "absolute", "quantile"};
    const char* border_names[] = {"valid", "reflect", "nearest", "constant"};
    return ::testing::PrintToString(bits) + " bits, " + ::testing::PrintToString(o.blur) + " passes, " +
           border_names[static_cast<int>(b.mode)] + " " + ::testing::PrintToString(b.cval) + ", " +
           modes[static_cast<int>(o.thresholds)] + " " + ::testing::PrintToString(o.low) + "/" +
           ::testing::PrintToString(o.high) + (o.thin ? ", thin" : ", default") + (masked ? ", masked" : "");
}

int reach(int passes) { return 2 * passes + 1; }

// Nonzero inside: any byte but 0, about 30% outside.
std::vector<std::uint8_t> random_mask(std::mt19937& rng, std::size_t n) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::uint8_t> mask(n);
    for (auto& m : mask) {
        const int b = byte(rng);
        m = static_cast<std::uint8_t>(b < 77 ? 0 : b);
    }
    return mask;
}

// ops::canny_exact against the plain chain on each thread count; the first
// differing pixel names its row, column and M2.
void expect_chain(const test_image& image, ops::canny_options options, const ops::exact_border& border,
                  std::initializer_list<int> threads) {
    const reference::exact_chain expected = reference::canny_exact(image.view(), options, border);
    const ops::extents e = ops::canny_exact_extents(image.view(), options, border);
    ASSERT_EQ(e.rows, expected.rows);
    ASSERT_EQ(e.cols, expected.cols);
    for (const int t : threads) {
        options.threads = t;
        std::vector<std::uint8_t> edges(expected.edges.size() + 1, 7);  // 7: never written
        ops::canny_exact(image.view(), options, border, edges.data());
        EXPECT_EQ(edges.back(), 7) << "a byte past the result was written, " << t << " threads";
        edges.pop_back();
        const auto k = static_cast<std::size_t>(
            std::mismatch(edges.begin(), edges.end(), expected.edges.begin()).first - edges.begin());
        if (k < edges.size())
            ADD_FAILURE() << t << " threads: pixel (" << k / static_cast<std::size_t>(expected.cols) << ", "
                          << k % static_cast<std::size_t>(expected.cols) << ") of " << expected.rows << "x"
                          << expected.cols << ": expected " << +expected.edges[k] << ", got " << +edges[k] << " (M2 "
                          << expected.m2[k] << ")";
    }
}

// N_passes of an image by the plain blur rows, each row of each pass also
// held to the kernel: the first pass from bytes for 8-bit input, 16-bit
// lanes while the values fit them, 32-bit after.
template <typename In, typename Out>
void blur_both(const std::vector<std::vector<std::uint32_t>>& rows, std::size_t i, std::vector<std::uint32_t>& out) {
    const std::size_t width = out.size();
    std::vector<std::vector<In>> in;
    for (std::size_t k = 0; k < 5; ++k) in.emplace_back(rows[i + k].begin(), rows[i + k].end());
    const row_set<In> set(std::move(in));
    std::vector<Out> expected(width), got(width);
    plain::blur_row(set.pointers.data(), expected.data(), width);
    kernels::blur_row(set.pointers.data(), got.data(), width);
    EXPECT_TRUE(same_elements(expected, got)) << "blur row " << i;
    std::copy(expected.begin(), expected.end(), out.begin());
}

std::vector<std::vector<std::uint32_t>> numerators(const std::vector<std::vector<std::uint32_t>>& image, int bits,
                                                   int passes) {
    std::vector<std::vector<std::uint32_t>> rows = image;
    for (int pass = 0; pass < passes; ++pass) {
        SCOPED_TRACE(::testing::Message() << "pass " << pass + 1);
        std::vector<std::vector<std::uint32_t>> out(rows.size() - 4, std::vector<std::uint32_t>(rows[0].size() - 4));
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (pass == 0 && bits == 8)
                blur_both<std::uint8_t, std::uint16_t>(rows, i, out[i]);
            else if (pass == 0 || (pass == 1 && bits == 8))
                blur_both<std::uint16_t, std::uint32_t>(rows, i, out[i]);
            else
                blur_both<std::uint32_t, std::uint32_t>(rows, i, out[i]);
        }
        rows = std::move(out);
    }
    return rows;
}

}  // namespace

class ExactOnEveryTarget : public OnEveryTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(ExactOnEveryTarget);

// ---- the row kernels ----------------------------------------------------------

template <typename In, typename Out>
void expect_blur_rows(std::mt19937& rng, std::uint64_t largest, const char* name) {
    constexpr auto guard = static_cast<Out>(0x5A5A5A5Au);
    for (const std::size_t width : widths(1))
        for (const spread s : spreads) {
            SCOPED_TRACE(::testing::Message() << name << " width " << width << " spread " << static_cast<int>(s));
            const row_set<In> in(random_rows<In>(rng, 5, width + 4, largest, s));
            std::vector<Out> expected(width + 1, guard), got(width + 1, guard);
            plain::blur_row(in.pointers.data(), expected.data(), width);
            kernels::blur_row(in.pointers.data(), got.data(), width);
            EXPECT_TRUE(same_elements(expected, got));
        }
}

// The padded form against the plain blur of rows padded beforehand: columns
// past the ends repeating random ones, or a constant up to the largest.
template <typename In, typename Out>
void expect_padded_blur_rows(std::mt19937& rng, std::uint64_t largest, const char* name) {
    constexpr auto guard = static_cast<Out>(0x5A5A5A5Au);
    std::uniform_int_distribution<std::uint64_t> value(0, largest);
    for (const std::size_t reach : {std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{7}})
        for (const std::size_t cols : widths(1))
            for (const bool constant : {false, true}) {
                SCOPED_TRACE(::testing::Message() << name << " reach " << reach << " cols " << cols
                                                  << (constant ? " constant" : " repeated"));
                const row_set<In> image(random_rows<In>(rng, 5, cols, largest, spread::uniform));
                std::uniform_int_distribution<std::ptrdiff_t> column(0, static_cast<std::ptrdiff_t>(cols) - 1);
                std::vector<std::ptrdiff_t> left(reach), right(reach);
                for (auto& c : left) c = column(rng);
                for (auto& c : right) c = column(rng);
                const auto cval = static_cast<In>(value(rng));
                std::vector<std::vector<In>> padded;
                for (const auto& row : image.rows) {
                    std::vector<In> p;
                    for (std::size_t t = 0; t < reach; ++t)
                        p.push_back(constant ? cval : row[static_cast<std::size_t>(left[t])]);
                    p.insert(p.end(), row.begin(), row.end());
                    for (std::size_t t = 0; t < reach; ++t)
                        p.push_back(constant ? cval : row[static_cast<std::size_t>(right[t])]);
                    padded.push_back(std::move(p));
                }
                const row_set<In> in(std::move(padded));
                const std::size_t width = cols + 2 * reach - 4;
                std::vector<Out> expected(width + 1, guard), got(width + 1, guard);
                plain::blur_row(in.pointers.data(), expected.data(), width);
                const kernels::column_pad pad{reach, left.data(), right.data(), constant, cval};
                kernels::blur_row_padded(image.pointers.data(), got.data(), cols, pad);
                EXPECT_TRUE(same_elements(expected, got));
            }
}

// The largest inputs each form takes: every byte, every 16-bit value, and for
// 32-bit lanes the largest v with 159 v < 2^32.
TEST_P(ExactOnEveryTarget, BlurRowsMatchTheirPlainForms) {
    std::mt19937 rng(31 + static_cast<unsigned>(GetParam() % 1000));
    constexpr std::uint64_t largest32 = 0xffffffffu / 159;
    static_assert(159 * largest32 <= 0xffffffffu && 159 * (largest32 + 1) > 0xffffffffu);
    expect_blur_rows<std::uint8_t, std::uint16_t>(rng, 255, "8 -> 16");
    expect_blur_rows<std::uint16_t, std::uint32_t>(rng, 65535, "16 -> 32");
    expect_blur_rows<std::uint32_t, std::uint32_t>(rng, largest32, "32 -> 32");
    expect_padded_blur_rows<std::uint8_t, std::uint16_t>(rng, 255, "8 -> 16 padded");
    expect_padded_blur_rows<std::uint16_t, std::uint32_t>(rng, 65535, "16 -> 32 padded");
}

// The windows of a row whose gradients lie on, and either side of, the thin
// rule's two line boundaries: every third output (columns 3k .. 3k + 2) is
// built from (gx, gy) exactly, the ones between mix two of them. Sobel's gx
// and gy always have the same parity. `largest` bounds |gx| and |gy|, and
// those of the windows between within 1.5 x largest and largest / 2, whose M2
// must fit 64 bits. Where |gx| can be listed (up to 2^18), some lie within
// 2^12 units of the constant's last place off a boundary, where the low half
// of a constant split in two decides.
template <typename T>
std::vector<std::vector<T>> boundary_rows(std::mt19937& rng, std::size_t count, std::int64_t largest) {
    struct fraction {
        std::int64_t numerator;
        int shift;
    };
    const auto exact = [](float c) {
        int e = 0;
        const double f = std::frexp(static_cast<double>(c), &e);
        return fraction{static_cast<std::int64_t>(std::ldexp(f, 24)), 24 - e};
    };
    const fraction tan1 = exact(detail::tan_22_5), tan2 = exact(detail::tan_67_5);
    // |gy| at the boundary is t * |gx|; the largest |gx| keeps both within `largest`.
    const auto most_for = [&](bool shallow, const fraction& t) {
        return (shallow ? largest : (largest << t.shift) / t.numerator) - 8;
    };
    using pair = std::pair<std::int64_t, std::int64_t>;
    const auto near_pairs = [&](bool shallow, const fraction& t) {
        std::vector<pair> found;
        const std::int64_t one = std::int64_t{1} << t.shift, close = 1 << 12, most = most_for(shallow, t);
        for (std::int64_t gx = 1; most <= (1 << 18) && gx <= most; ++gx) {
            const std::int64_t p = gx * t.numerator, r = p & (one - 1);
            const std::int64_t gy = r < close ? p >> t.shift : r > one - close ? (p >> t.shift) + 1 : -1;
            if (gy >= 0 && (gx - gy) % 2 == 0) found.emplace_back(gx, gy);
        }
        return found;
    };
    const std::vector<pair> near1 = near_pairs(true, tan1), near2 = near_pairs(false, tan2);
    std::vector<std::vector<T>> rows(3, std::vector<T>(3 * count + 2, 0));
    std::uniform_int_distribution<int> pick(0, 3), offset(-2, 2), sign(0, 1);
    for (std::size_t k = 0; k < count; ++k) {
        const bool shallow = pick(rng) < 2;  // the 22.5 degree boundary, else 67.5
        const fraction t = shallow ? tan1 : tan2;
        const std::vector<pair>& near = shallow ? near1 : near2;
        const std::int64_t most = most_for(shallow, t);
        // Half of them exactly on the boundary (a multiple of 2^(shift + 1)
        // for gx makes gy there whole and even like gx), when `largest`
        // allows, a quarter close to it where listed.
        const std::int64_t unit = std::int64_t{1} << (t.shift + 1);
        const int kind = pick(rng);
        const bool on = most >= unit && kind < 2, close = !near.empty() && kind == 2;
        std::int64_t gx, gy;
        if (close) {
            std::tie(gx, gy) = near[std::uniform_int_distribution<std::size_t>(0, near.size() - 1)(rng)];
        } else {
            gx = on ? unit * std::uniform_int_distribution<std::int64_t>(1, most / unit)(rng)
                    : std::uniform_int_distribution<std::int64_t>(1, most)(rng);
            gy = ((gx * t.numerator) >> t.shift) + (on ? 0 : offset(rng));
            if ((gx - gy) % 2 != 0) ++gy;
            if (gy < 0) gy += 2;
        }
        const std::int64_t sx = sign(rng) ? -gx : gx;
        if (sign(rng)) gy = -gy;
        // Window entries: (1, 2) adds 2 to gx, (2, 1) 2 to gy, a corner 1 to
        // each with its signs; their mirrors subtract.
        const std::size_t c = 3 * k;
        std::int64_t a = sx, b = gy;
        if (a % 2 != 0) {
            rows[b > 0 ? 2 : 0][c + (a > 0 ? 2 : 0)] = 1;
            a -= a > 0 ? 1 : -1;
            b -= b > 0 ? 1 : -1;
        }
        rows[1][c + (a > 0 ? 2 : 0)] += static_cast<T>(std::abs(a) / 2);
        rows[b > 0 ? 2 : 0][c + 1] += static_cast<T>(std::abs(b) / 2);
    }
    return rows;
}

template <typename T>
void expect_gradient_rows(const row_set<T>& in, std::size_t width, const char* what) {
    constexpr std::uint64_t guard = 0x5A5A5A5A5A5A5A5Aull;
    for (const bool with_lines : {false, true}) {
        SCOPED_TRACE(::testing::Message() << what << " width " << width << (with_lines ? " lines" : ""));
        std::vector<std::uint64_t> expected(width + 1, guard), got(width + 1, guard);
        std::vector<std::uint8_t> expected_lines(width + 1, 0xEE), lines(width + 1, 0xEE);
        std::uint8_t* const el = with_lines ? expected_lines.data() : nullptr;
        std::uint8_t* const l = with_lines ? lines.data() : nullptr;
        const std::uint64_t largest = plain::gradient_row(in.pointers.data(), expected.data(), el, width);
        EXPECT_EQ(largest, kernels::gradient_row(in.pointers.data(), got.data(), l, width)) << "largest M2";
        EXPECT_TRUE(same_elements(expected, got)) << "M2";
        EXPECT_TRUE(same_elements(expected_lines, lines)) << "line codes";
        if constexpr (sizeof(T) == 2) {
            // Only numerators within the narrow keys' limit have them.
            const bool narrow = std::all_of(in.pointers.begin(), in.pointers.end(), [&](const T* row) {
                return std::all_of(row, row + width + 2, [](T v) { return v <= kernels::narrow_numerator_most; });
            });
            if (!narrow) continue;
            // And as narrow keys, with the line codes of every pixel, of
            // those whose key is at least a middle one's, or of none.
            constexpr std::uint32_t key_guard = 0x5A5A5A5Au;
            const std::uint32_t middle = plain::narrow_key(expected[width / 2]);
            for (const std::uint32_t needed : {0u, middle, 0x7fffffffu}) {
                SCOPED_TRACE(::testing::Message() << "lines of keys from " << needed);
                std::vector<std::uint32_t> expected_keys(width + 1, key_guard), keys(width + 1, key_guard);
                std::fill(expected_lines.begin(), expected_lines.end(), 0xEE);
                std::fill(lines.begin(), lines.end(), 0xEE);
                EXPECT_EQ(largest,
                          plain::gradient_keys_row(in.pointers.data(), expected_keys.data(), el, width, needed));
                EXPECT_EQ(largest, kernels::gradient_keys_row(in.pointers.data(), keys.data(), l, width, needed))
                    << "largest M2";
                EXPECT_TRUE(same_elements(expected_keys, keys)) << "narrow keys";
                EXPECT_TRUE(same_elements(expected_lines, lines)) << "line codes with narrow keys";
            }
        }
    }
}

// Random rows over the whole range each form's bounds allow (16-bit: any
// value; 32-bit: values up to X with 20 X^2 < 2^64, the largest M2 a window
// of values in [0, X] gives: gx = 4X with gy = 2X), windows on the line
// boundaries, and the numerators of the steepest images themselves, whose
// M2 is the largest any input gives.
TEST_P(ExactOnEveryTarget, GradientRowsMatchTheirPlainForms) {
    std::mt19937 rng(47 + static_cast<unsigned>(GetParam() % 1000));
    constexpr std::uint64_t square_limit = u64_max / 20;  // 20 X^2 <= 2^64 - 1 <=> X^2 <= this
    auto x32 = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(square_limit)));
    while ((x32 + 1) * (x32 + 1) <= square_limit) ++x32;
    while (x32 * x32 > square_limit) --x32;
    for (const std::size_t width : widths(1))
        for (const spread s : spreads) {
            const row_set<std::uint16_t> r16(random_rows<std::uint16_t>(rng, 3, width + 2, 65535, s));
            expect_gradient_rows(r16, width, "16-bit random");
            const row_set<std::uint16_t> keyed(
                random_rows<std::uint16_t>(rng, 3, width + 2, kernels::narrow_numerator_most, s));
            expect_gradient_rows(keyed, width, "16-bit random up to the narrow keys' limit");
            // Gradients either side of 2^15, where squares outgrow 32-bit lanes.
            const row_set<std::uint16_t> mid(random_rows<std::uint16_t>(rng, 3, width + 2, 16383, s));
            expect_gradient_rows(mid, width, "16-bit random below 2^14");
            // Differences of numerators either side of 2^13, where the narrow
            // keys' 16-bit lanes stop being exact.
            const row_set<std::uint16_t> step(step_rows(rng, width + 2, s));
            expect_gradient_rows(step, width, "16-bit steps about 2^13");
            const row_set<std::uint32_t> r32(random_rows<std::uint32_t>(rng, 3, width + 2, x32, s));
            expect_gradient_rows(r32, width, "32-bit random");
        }
    for (const std::size_t count : {std::size_t{1}, std::size_t{7}, std::size_t{40}, std::size_t{400}}) {
        const row_set<std::uint16_t> r16(boundary_rows<std::uint16_t>(rng, count, 131070));
        expect_gradient_rows(r16, 3 * count, "16-bit line boundaries");
        // Values up to half the largest gradient: within the narrow keys' limit.
        const row_set<std::uint16_t> keyed(
            boundary_rows<std::uint16_t>(rng, count, 2 * kernels::narrow_numerator_most));
        expect_gradient_rows(keyed, 3 * count, "16-bit line boundaries of narrow numerators");
        const row_set<std::uint32_t> r32(boundary_rows<std::uint32_t>(rng, count, 3'600'000'000));
        expect_gradient_rows(r32, 3 * count, "32-bit line boundaries");
    }
    std::uint64_t highest = 0;
    for (const int bits : {8, 16})
        for (int passes = 1; passes <= ops::max_exact_blur(bits); ++passes)
            for (const steepest w :
                 {steepest{1, 0}, steepest{0, -1}, steepest{1, 1}, steepest{2, -1}, steepest{4, 3}}) {
                const grid tile = steepest_tile(passes, w);
                const std::size_t period = tile.size();
                const std::uint32_t top = bits == 8 ? 255 : 65535;
                // Exactly the rows of one output row, and the blur kernels on the
                // largest values the chain feeds them.
                std::vector<std::vector<std::uint32_t>> image(period, std::vector<std::uint32_t>(4 * period + 70));
                for (std::size_t i = 0; i < image.size(); ++i)
                    for (std::size_t j = 0; j < image[i].size(); ++j)
                        image[i][j] = top * static_cast<std::uint32_t>(tile[i % period][j % period]);
                const auto n = numerators(image, bits, passes);
                const std::size_t width = n[0].size() - 2;
                const std::string what = std::to_string(bits) + "-bit steepest, " + std::to_string(passes) + " passes";
                if (bits == 8 && passes == 1) {
                    std::vector<std::vector<std::uint16_t>> narrow;
                    for (const auto& row : n) narrow.emplace_back(row.begin(), row.end());
                    expect_gradient_rows(row_set<std::uint16_t>(std::move(narrow)), width, what.c_str());
                } else {
                    expect_gradient_rows(row_set<std::uint32_t>(std::vector(n)), width, what.c_str());
                }
                std::vector<std::uint64_t> m2(width);
                const row_set<std::uint32_t> wide{std::vector(n)};
                if (bits == 16 && passes == 2)
                    highest = std::max(highest, plain::gradient_row(wide.pointers.data(), m2.data(), nullptr, width));
            }
    // The largest M2 of any 16-bit image with 2 passes (found by trying the
    // half-planes between every two critical directions of the composed
    // weights, in numpy), about 0.95 x 2^63: direction (4, 3) reaches it.
    EXPECT_EQ(highest, 8'725'541'638'319'918'100u);
}

// Rows of M2 with ties (plateaus along every line), over the whole 64-bit
// range, about 2^63 and at its top, and below the narrow kernels' limit, of
// every bit length and up to it.
constexpr int m2_spreads = 5;
std::vector<std::vector<std::uint64_t>> m2_rows(std::mt19937& rng, std::size_t width, int spread_kind) {
    constexpr std::uint64_t half = std::uint64_t{1} << 63;
    std::uniform_int_distribution<std::uint64_t> any(0, u64_max), tie(0, 3), near(0, 4);
    std::uniform_int_distribution<int> length(0, 52);
    std::vector<std::vector<std::uint64_t>> rows(3, std::vector<std::uint64_t>(width));
    for (auto& row : rows)
        for (auto& v : row)
            v = spread_kind == 0   ? tie(rng)
                : spread_kind == 1 ? any(rng)
                : spread_kind == 2 ? half - 2 + near(rng)
                : spread_kind == 3
                    ? (tie(rng) == 0 ? u64_max - near(rng) : tie(rng))
                    : (tie(rng) == 0 ? kernels::narrow_limit - 1 - near(rng) : (any(rng) >> length(rng)) >> 12);
    return rows;
}

// classify_row and suppress_keys_row, thin along random line codes and by
// the default rule, with thresholds at 0, on values of the row, about 2^63
// and at the top.
TEST_P(ExactOnEveryTarget, SuppressionRowsMatchTheirPlainForms) {
    std::mt19937 rng(59 + static_cast<unsigned>(GetParam() % 1000));
    constexpr std::uint8_t guard = 0xA5;
    constexpr std::uint64_t half = std::uint64_t{1} << 63;
    std::uniform_int_distribution<std::uint64_t> any(0, u64_max);
    std::uniform_int_distribution<int> code(0, 3);
    for (const std::size_t width : widths(3))
        for (int spread_kind = 0; spread_kind < m2_spreads; ++spread_kind) {
            const auto rows = m2_rows(rng, width, spread_kind);
            std::uint64_t largest = 0;
            for (const auto& row : rows) largest = std::max(largest, *std::max_element(row.begin(), row.end()));
            std::vector<std::uint8_t> codes(width);
            for (auto& c : codes) c = static_cast<std::uint8_t>(code(rng));
            const std::uint64_t some = rows[1][width / 2];
            const std::uint64_t pairs[][2] = {
                {0, 0},
                {0, 1},
                {1, 1},
                {2, 3},
                {some, some},
                {some - 1, some},
                {0, some},
                {some + 1, some + 1},
                {half, half},
                {half - 1, half + 1},
                {u64_max, u64_max},
                {0, u64_max},
                {any(rng) / 2, u64_max / 2 + any(rng) / 2},
            };
            for (const bool thin : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << "width " << width << " spread " << spread_kind << (thin ? " thin" : " default"));
                const std::uint8_t* lines = thin ? codes.data() : nullptr;
                std::vector<std::uint16_t> expected_keys(width + 2, 0x5A5A);
                plain::suppress_keys_row(rows[0].data(), rows[1].data(), rows[2].data(), lines,
                                         expected_keys.data() + 1, width);
                // The rows' own largest value (the narrow kernels below their
                // limit), and no bound at all.
                for (const std::uint64_t most : {largest, u64_max}) {
                    SCOPED_TRACE(::testing::Message() << "at most " << most);
                    std::vector<std::uint16_t> keys(width + 2, 0x5A5A);
                    kernels::suppress_keys_row(rows[0].data(), rows[1].data(), rows[2].data(), lines, keys.data() + 1,
                                               width, most);
                    EXPECT_TRUE(same_elements(expected_keys, keys)) << "keys (element 0 and the last are guards)";
                    for (const auto& p : pairs) {
                        if (p[0] > p[1]) continue;
                        SCOPED_TRACE(::testing::Message() << "low " << p[0] << " high " << p[1]);
                        std::vector<std::uint8_t> expected(width + 2, guard), got(width + 2, guard);
                        plain::classify_row(rows[0].data(), rows[1].data(), rows[2].data(), lines, expected.data() + 1,
                                            width, p[0], p[1]);
                        kernels::classify_row(rows[0].data(), rows[1].data(), rows[2].data(), lines, got.data() + 1,
                                              width, p[0], p[1], most);
                        EXPECT_TRUE(same_elements(expected, got)) << "marks (element 0 and the last are guards)";
                    }
                }
            }
        }
}

// Rows of M2 below 2^37, all that 16-bit numerators give: plateaus, values
// either side of 2^30, near ties above it (within the 128 values one key
// spans there), any value, the top. As narrow keys, the kernel and its plain
// form must agree on the keys and on whether the row must be done again from
// M2; and where the plain form says it need not, its keys must be those the
// rows of M2 themselves give.
TEST_P(ExactOnEveryTarget, NarrowSuppressionRowsMatchTheirPlainForms) {
    std::mt19937 rng(53 + static_cast<unsigned>(GetParam() % 1000));
    constexpr std::uint64_t top = (std::uint64_t{1} << 37) - 1, exact_below = std::uint64_t{1} << 30;
    std::uniform_int_distribution<std::uint64_t> any(0, top), near(0, 300), tie(0, 3);
    std::uniform_int_distribution<int> code(0, 3), length(0, 36);
    constexpr std::uint16_t guard = 0x5A5A;
    std::size_t open_rows = 0, settled_rows = 0;
    for (const std::size_t width : widths(3))
        for (int kind = 0; kind < 5; ++kind)
            for (const bool thin : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << "width " << width << " kind " << kind << (thin ? " thin" : " default"));
                std::vector<std::vector<std::uint64_t>> m2(3, std::vector<std::uint64_t>(width));
                std::vector<std::vector<std::uint32_t>> keys(3, std::vector<std::uint32_t>(width));
                for (std::size_t r = 0; r < 3; ++r)
                    for (std::size_t j = 0; j < width; ++j) {
                        std::uint64_t& v = m2[r][j];
                        v = kind == 0   ? tie(rng)
                            : kind == 1 ? exact_below - 150 + near(rng)
                            : kind == 2 ? 5 * exact_below + near(rng)
                            : kind == 3 ? any(rng) >> length(rng)
                                        : top - near(rng);
                        keys[r][j] = plain::narrow_key(v);
                    }
                std::vector<std::uint8_t> codes(width);
                for (auto& c : codes) c = static_cast<std::uint8_t>(code(rng));
                const std::uint8_t* lines = thin ? codes.data() : nullptr;
                // Every pixel needed, those at least as large as a middle
                // one, or none.
                for (const std::uint32_t needed : {0u, keys[1][width / 2], 0x7fffffffu}) {
                    SCOPED_TRACE(::testing::Message() << "keys needed from " << needed);
                    std::vector<std::uint16_t> expected(width + 2, guard), got(width + 2, guard);
                    const bool open = plain::suppress_narrow_row(keys[0].data(), keys[1].data(), keys[2].data(), lines,
                                                                 expected.data() + 1, width, needed);
                    EXPECT_EQ(open, kernels::suppress_narrow_row(keys[0].data(), keys[1].data(), keys[2].data(), lines,
                                                                 got.data() + 1, width, needed))
                        << "whether some pixel is left open";
                    EXPECT_TRUE(same_elements(expected, got)) << "keys (element 0 and the last are guards)";
                    ++(open ? open_rows : settled_rows);
                    // Every pixel needed and decided is decided as on the
                    // rows of M2.
                    std::vector<std::uint16_t> wide(width + 2, guard);
                    plain::suppress_keys_row(m2[0].data(), m2[1].data(), m2[2].data(), lines, wide.data() + 1, width);
                    for (std::size_t j = 0; j < width; ++j) {
                        if (wide[j + 1] != 0) wide[j + 1] = plain::narrow_order_key(plain::narrow_key(m2[1][j]));
                        if (keys[1][j] < needed) wide[j + 1] = 0;
                        if (expected[j + 1] == kernels::narrow_open) wide[j + 1] = kernels::narrow_open;
                    }
                    EXPECT_TRUE(same_elements(wide, expected)) << "keys against those of the rows of M2";
                }
            }
    EXPECT_GT(open_rows, 0u);
    EXPECT_GT(settled_rows, 0u);
}

// Keys of values of every bit length, with thresholds on them (at_least one
// above a key, unsure on it, as a threshold between two keys' values gives),
// equal low and high, and unsure values no key takes.
TEST_P(ExactOnEveryTarget, KeyBitsRowsMatchTheirPlainForms) {
    std::mt19937 rng(61 + static_cast<unsigned>(GetParam() % 1000));
    std::uniform_int_distribution<int> length(0, 64), small(0, 5);
    std::uniform_int_distribution<std::uint64_t> any(0, u64_max);
    constexpr std::uint64_t guard = 0x5A5A5A5A5A5A5A5Au;
    constexpr std::uint16_t never = 0xffff;
    for (const std::size_t width : widths(1))
        for (const bool few : {false, true}) {
            std::vector<std::uint16_t> keys(width);
            for (auto& k : keys) {
                const int l = length(rng);
                const std::uint64_t v = l == 0 ? 0 : (any(rng) >> (64 - l)) | (std::uint64_t{1} << (l - 1));
                k = few ? static_cast<std::uint16_t>(512 * 20 + small(rng)) : plain::order_key(v);
            }
            const std::uint16_t a = keys[width / 3], b = keys[2 * width / 3];
            const std::uint16_t lo = std::min(a, b), hi = std::max(a, b);
            const std::uint16_t params[][4] = {
                {0, never, 0, never},
                {lo, never, hi, never},
                {static_cast<std::uint16_t>(lo + 1), lo, static_cast<std::uint16_t>(hi + 1), hi},
                {static_cast<std::uint16_t>(hi + 1), hi, static_cast<std::uint16_t>(hi + 1), hi},
                {static_cast<std::uint16_t>(lo + 1), lo, never, never},
                {0, 0, never, never},
                {never, never, never, never},
            };
            for (const auto& p : params) {
                SCOPED_TRACE(::testing::Message()
                             << "width " << width << (few ? " few keys" : " keys") << ", low " << p[0] << " unsure "
                             << p[1] << ", high " << p[2] << " unsure " << p[3]);
                // Candidates, reached and unsure, each with a guard word after it.
                const std::size_t words = (width + 63) / 64, size = 3 * (words + 1);
                std::vector<std::uint64_t> expected(size, guard), got(size, guard);
                const auto planes = [&](std::vector<std::uint64_t>& v) {
                    return std::array{v.data(), v.data() + words + 1, v.data() + 2 * (words + 1)};
                };
                const auto e = planes(expected), g = planes(got);
                const auto n = plain::key_bits_row(keys.data(), width, p[0], p[1], p[2], p[3], e[0], e[1], e[2]);
                const auto k = kernels::key_bits_row(keys.data(), width, p[0], p[1], p[2], p[3], g[0], g[1], g[2]);
                EXPECT_EQ(n.weak, k.weak) << "weak pixels";
                EXPECT_EQ(n.unsure, k.unsure) << "unsure pixels";
                EXPECT_TRUE(same_elements(expected, got)) << "candidates, reached and unsure, and their guards";
            }
        }
}

// Rows of every mark, dense and sparse, at widths that end inside a word, at
// a word's end and past it; the word past a row's last is a guard.
TEST_P(ExactOnEveryTarget, MarkBitsMatchTheirPlainForms) {
    std::mt19937 rng(67 + static_cast<unsigned>(GetParam() % 1000));
    std::uniform_int_distribution<int> percent(0, 99);
    constexpr std::uint64_t guard = 0x5A5A5A5A5A5A5A5Au;
    for (const std::size_t width : widths(1))
        for (const int share : {3, 30, 90}) {
            SCOPED_TRACE(::testing::Message() << "width " << width << " share " << share << "%");
            std::vector<std::uint8_t> marks(width, detail::mark_none);
            for (auto& m : marks)
                if (percent(rng) < share) m = static_cast<std::uint8_t>(1 + percent(rng) % 3);  // weak, edge, reached
            const std::size_t words = (width + 63) / 64;
            std::vector<std::uint64_t> expected_candidates(words + 1, guard), expected_reached(words + 1, guard);
            std::vector<std::uint64_t> candidates(words + 1, guard), reached(words + 1, guard);
            EXPECT_EQ(plain::pack_marks_row(marks.data(), width, expected_candidates.data(), expected_reached.data()),
                      kernels::pack_marks_row(marks.data(), width, candidates.data(), reached.data()))
                << "weak pixels";
            EXPECT_TRUE(same_elements(expected_candidates, candidates)) << "candidates";
            EXPECT_TRUE(same_elements(expected_reached, reached)) << "reached";

            std::vector<std::uint64_t> bits(words, 0);
            for (std::size_t j = 0; j < width; ++j)
                if (percent(rng) < share) bits[j / 64] |= std::uint64_t{1} << (j % 64);
            std::vector<std::uint8_t> expected(width + 1, 0xA5), got(width + 1, 0xA5);
            plain::bits_to_bytes(bits.data(), expected.data(), width);
            kernels::bits_to_bytes(bits.data(), got.data(), width);
            EXPECT_TRUE(same_elements(expected, got)) << "bytes (the last is a guard)";
        }
}

std::vector<std::uint64_t> padded_words(const std::vector<bool>& pixels) {
    std::vector<std::uint64_t> words((pixels.size() + 63) / 64 + 2, 0);
    for (std::size_t j = 0; j < pixels.size(); ++j)
        if (pixels[j]) words[1 + j / 64] |= std::uint64_t{1} << (j % 64);
    return words;
}

// Runs short and long, across words and over the whole row, seeded from the
// row itself and from the row beside, at their ends and inside them: the
// plain word loop and each target's vectors, whose carries cross lanes and
// vectors (whole words of candidates with no seed pass a carry on).
TEST_P(ExactOnEveryTarget, BitRowFillsMatchTheirPlainForm) {
    std::mt19937 rng(71);
    std::uniform_int_distribution<int> percent(0, 99);
    for (const std::size_t width : widths(1))
        for (const int share : {10, 60, 95, 100})
            for (const int seeds : {1, 5, 30}) {
                SCOPED_TRACE(::testing::Message()
                             << "width " << width << " candidates " << share << "% seeds " << seeds << "%");
                std::vector<bool> candidates(width), reached(width), adjacent(width);
                for (std::size_t j = 0; j < width; ++j) {
                    candidates[j] = percent(rng) < share;
                    reached[j] = candidates[j] && percent(rng) < seeds;
                    adjacent[j] = percent(rng) < seeds;
                }
                std::vector<bool> expected(reached);
                plain::fill_bit_row(candidates, expected, adjacent);
                const std::vector<std::uint64_t> c = padded_words(candidates), a = padded_words(adjacent);
                const std::size_t words = c.size() - 2;
                for (const bool vectors : {false, true}) {
                    SCOPED_TRACE(vectors ? "vectors" : "words");
                    std::vector<std::uint64_t> r = padded_words(reached);
                    const auto fill = vectors ? kernels::fill_bit_row : detail::fill_bit_row;
                    EXPECT_EQ(expected != reached, fill(c.data() + 1, r.data() + 1, a.data() + 1, words)) << "changed";
                    EXPECT_TRUE(same_elements(padded_words(expected), r))
                        << "reached (the words either side stay zero)";
                }
            }
}

// What the bits and the queue reach together, band by band as the chain
// fills, against a flood fill: on random maps, and on paths that turn up and
// down many times within a band and across bands, seeded at either end.
TEST(CannyExact, BitBandsAndTheQueueReachWhatAFloodFillDoes) {
    std::mt19937 rng(73);
    std::uniform_int_distribution<int> percent(0, 99);
    struct fixture {
        const char* name;
        std::size_t rows, cols;
        std::vector<std::uint8_t> marks;
    };
    std::vector<fixture> fixtures;
    for (const int share : {20, 45, 60}) {
        fixture f{"random", 150, 131, std::vector<std::uint8_t>(150 * 131, detail::mark_none)};
        for (auto& m : f.marks) {
            const int p = percent(rng);
            m = p < 1 ? detail::mark_edge : p < share ? detail::mark_weak : detail::mark_none;
        }
        fixtures.push_back(std::move(f));
    }
    // Columns 1, 3, 5, ... joined alternately at the top and the bottom: a
    // path down, up, down... over 100 rows (two bands), with a strong pixel
    // at its first or its last end.
    for (const bool at_end : {false, true}) {
        fixture f{at_end ? "serpent from its end" : "serpent from its start", 100, 80,
                  std::vector<std::uint8_t>(100 * 80, detail::mark_none)};
        for (std::size_t c = 1; c < 79; c += 2) {
            for (std::size_t r = 1; r < 99; ++r) f.marks[r * 80 + c] = detail::mark_weak;
            if (c + 2 < 79) f.marks[((c / 2) % 2 ? 1 : 98) * 80 + c + 1] = detail::mark_weak;
        }
        f.marks[at_end ? 98 * 80 + 77 : 1 * 80 + 1] = detail::mark_edge;
        fixtures.push_back(std::move(f));
    }
    for (const fixture& f : fixtures)
        for (const std::size_t band_rows : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
            SCOPED_TRACE(::testing::Message() << f.name << ", bands of " << band_rows << " rows");
            detail::mark_bits bits(f.rows, f.cols);
            detail::bit_band band_fill(bits.words);
            std::vector<std::size_t> rest;
            // As many entries as the fill may need, so that the sanitizers see
            // one written past them.
            std::vector<std::size_t> queue(
                static_cast<std::size_t>(std::count(f.marks.begin(), f.marks.end(), detail::mark_weak)));
            std::size_t weak = 0;
            for (std::size_t band = 0; band < f.rows; band += band_rows) {
                const std::size_t end = std::min(f.rows, band + band_rows);
                for (std::size_t i = band; i < end; ++i)
                    weak += kernels::pack_marks_row(f.marks.data() + i * f.cols, f.cols, bits.candidate_row(i),
                                                    bits.reached_row(i));
                rest.clear();
                band_fill.fill(bits, band, end, band > 0, rest);
                detail::bit_filler(bits, queue.data()).band(0, end, rest.data(), rest.size());
            }
            EXPECT_EQ(static_cast<std::size_t>(std::count(f.marks.begin(), f.marks.end(), detail::mark_weak)), weak);
            const std::vector<std::uint8_t> expected = reference::flood_fill(
                f.marks, static_cast<std::ptrdiff_t>(f.rows), static_cast<std::ptrdiff_t>(f.cols));
            std::size_t differ = 0;
            for (std::size_t i = 0; i < f.rows; ++i)
                for (std::size_t j = 0; j < f.cols; ++j)
                    differ += ((bits.reached_row(i)[j / 64] >> (j % 64)) & 1) != (expected[i * f.cols + j] != 0);
            EXPECT_EQ(0u, differ) << "pixels reached differently";
        }
}

// The key against its plain form for every value up to 2^12, and at every bit
// length; it keeps the order of values and tells apart every value below
// 2^10.
TEST(CannyExact, OrderKeysKeepTheOrder) {
    static_assert(detail::exact::order_key(0) == 0 && detail::exact::order_key(1) == 512);
    std::vector<std::uint64_t> values;
    for (std::uint64_t v = 0; v < 4096; ++v) values.push_back(v);
    std::mt19937_64 rng(3);
    for (int l = 1; l <= 64; ++l) {
        const std::uint64_t top = std::uint64_t{1} << (l - 1);
        for (const std::uint64_t v : {top, top + 1, top - 1, top | (top - 1), top | (top >> 1)}) values.push_back(v);
        for (int k = 0; k < 200; ++k) values.push_back(top | (rng() & (top - 1)));
    }
    values.push_back(u64_max);
    std::sort(values.begin(), values.end());
    for (std::size_t k = 0; k < values.size(); ++k) {
        const std::uint16_t key = detail::exact::order_key(values[k]);
        ASSERT_EQ(plain::order_key(values[k]), key) << values[k];
        if (k > 0) {
            const std::uint16_t before = detail::exact::order_key(values[k - 1]);
            ASSERT_LE(before, key) << values[k - 1] << " then " << values[k];
            if (values[k] < 1024 && values[k - 1] != values[k]) {
                ASSERT_LT(before, key) << values[k];
            }
        }
    }
    EXPECT_EQ(detail::exact::order_key(3), 2 * 512 + 256);
    EXPECT_EQ(detail::exact::order_key(u64_max), 64 * 512 + 511);
}

// The narrow keys, and the keys kept of them, against their plain forms at
// every bit length of M2 below 2^37 and where the narrow key turns inexact.
TEST(CannyExact, NarrowKeysKeepTheOrder) {
    std::vector<std::uint64_t> values;
    for (std::uint64_t v = 0; v < 4096; ++v) values.push_back(v);
    for (std::uint64_t v = (std::uint64_t{1} << 30) - 300; v < (std::uint64_t{1} << 30) + 300; ++v) values.push_back(v);
    std::mt19937_64 rng(5);
    for (int l = 1; l <= 37; ++l) {
        const std::uint64_t top = std::uint64_t{1} << (l - 1);
        for (const std::uint64_t v : {top, top + 1, top - 1, top | (top - 1), top | (top >> 1)}) values.push_back(v);
        for (int k = 0; k < 200; ++k) values.push_back(top | (rng() & (top - 1)));
    }
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    std::uint32_t before = 0;
    for (const std::uint64_t v : values) {
        const std::uint32_t k = detail::exact::narrow_key(v);
        ASSERT_EQ(plain::narrow_key(v), k) << v;
        ASSERT_EQ(plain::narrow_order_key(k), detail::exact::narrow_order_key(k)) << v;
        ASSERT_LE(before, k) << v;
        if (v < (std::uint64_t{1} << 30) && v > 0) {
            ASSERT_LT(before, k) << v;
        }
        before = k;
    }
    EXPECT_EQ(detail::exact::narrow_key((std::uint64_t{1} << 30) + 127), std::uint32_t{1} << 30);
    EXPECT_EQ(detail::exact::narrow_order_key(3), 2 * 512 + 256);
}

// Values that share their high bits in varying numbers (so that the prefix
// picks some and not others), with and without an inside mask, for every
// shift class up to the top 16 bits, where every value matches.
TEST_P(ExactOnEveryTarget, HistogramRowsMatchTheirPlainForms) {
    std::mt19937 rng(71 + static_cast<unsigned>(GetParam() % 1000));
    std::uniform_int_distribution<std::uint64_t> any(0, u64_max);
    std::uniform_int_distribution<int> byte(0, 255), low_bits(0, 4);
    std::vector<std::uint32_t> start(65536);
    for (auto& c : start) c = static_cast<std::uint32_t>(byte(rng));
    for (const std::size_t n : {0, 1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1000})
        for (const int varying : {8, 20, 33, 50, 64}) {
            // Values equal to `base` above bit `varying`.
            const std::uint64_t base = any(rng);
            const std::uint64_t mask = varying == 64 ? u64_max : (std::uint64_t{1} << varying) - 1;
            std::vector<std::uint64_t> values(n);
            for (auto& v : values) v = (base & ~mask) | (any(rng) & mask);
            if (n > 2) values[1] = values[0];
            std::vector<std::uint8_t> inside(n);
            for (auto& b : inside) b = static_cast<std::uint8_t>(byte(rng) < 80 ? 0 : byte(rng) | 1);
            for (const bool masked : {false, true})
                for (const int shift : {0, 1, 8, 15, 16, 31, 32, 40, 47, 48}) {
                    std::vector<std::uint64_t> prefixes = {0};
                    if (shift < 48) {
                        prefixes.push_back(base >> (shift + 16));
                        if (n > 0) prefixes.push_back(values[n / 2] >> (shift + 16));
                        prefixes.push_back(any(rng) >> (shift + 16));
                    }
                    for (const std::uint64_t prefix : prefixes) {
                        SCOPED_TRACE(::testing::Message()
                                     << n << " values varying below bit " << varying << " shift " << shift << " prefix "
                                     << prefix << (masked ? " masked" : ""));
                        const std::uint8_t* in = masked ? inside.data() : nullptr;
                        std::vector<std::uint32_t> expected = start, got = start;
                        plain::histogram_row(values.data(), in, n, shift, prefix, expected.data());
                        kernels::histogram_row(values.data(), in, n, shift, prefix, got.data());
                        EXPECT_TRUE(same_elements(expected, got));
                    }
                }
        }
}

// ---- the whole chain ----------------------------------------------------------

// Every kind of image at the smallest sizes (a 1x1 result, one row, one
// column) and a few more, for every input width, blur, border, threshold mode
// and suppression, with and without a mask; the thread count (1 to 4) and
// three of the levels change in turn. A result's extents are the same for
// every border: `valid` is given the image grown by the chain's reach.
TEST_P(ExactOnEveryTarget, ChainMatchesThePlainChainOnSmallImages) {
    std::mt19937 rng(83);
    const struct {
        std::ptrdiff_t rows, cols;
    } sizes[] = {{1, 1}, {1, 7}, {6, 1}, {2, 3}, {7, 9}, {37, 20}, {16, 41}};
    constexpr std::size_t level_count = std::size(all_levels);
    std::size_t turn = 0;
    for (const int bits : {8, 16})
        for (int passes = 1; passes <= ops::max_exact_blur(bits); ++passes)
            for (const border_case& b : borders)
                for (const auto& size : sizes)
                    for (const kind k : small_kinds) {
                        const std::ptrdiff_t grow = b.mode == border_mode::valid ? 2 * reach(passes) : 0;
                        const test_image image = picture(rng, k, bits, size.rows + grow, size.cols + grow, passes);
                        const ops::exact_border border = border_for(b, bits);
                        const std::vector<std::uint8_t> mask =
                            random_mask(rng, static_cast<std::size_t>(size.rows * size.cols));
                        for (const bool thin : {false, true})
                            for (int m = 0; m < 3; ++m, ++turn) {
                                const levels& l = all_levels[turn % level_count];
                                ops::canny_options options = options_for(l, bits, passes, thin);
                                const bool masked = (turn / level_count) % 2 == 1;
                                if (masked) options.mask = mask.data();
                                const int threads = static_cast<int>(turn % 4) + 1;
                                SCOPED_TRACE(::testing::Message()
                                             << size.rows << "x" << size.cols << " " << kind_names[static_cast<int>(k)]
                                             << ", " << describe(options, border, bits, masked));
                                expect_chain(image, options, border, {threads});
                            }
                    }
}

// Larger images, over several strips of rows for each thread.
TEST_P(ExactOnEveryTarget, ChainMatchesThePlainChainOnLargerImages) {
    std::mt19937 rng(97);
    const levels chosen[] = {all_levels[0], all_levels[2], all_levels[5], all_levels[8]};
    for (const int bits : {8, 16})
        for (const int passes : {1, ops::max_exact_blur(bits)})
            for (const kind k : {kind::blobs, kind::random, kind::coarse_checker, kind::steepest_xy})
                for (const border_case& b : {borders[0], borders[1], borders[4]}) {
                    const std::ptrdiff_t rows = 200, cols = 150;
                    const std::ptrdiff_t grow = b.mode == border_mode::valid ? 2 * reach(passes) : 0;
                    const test_image image = picture(rng, k, bits, rows + grow, cols + grow, passes);
                    const ops::exact_border border = border_for(b, bits);
                    const std::vector<std::uint8_t> mask = random_mask(rng, static_cast<std::size_t>(rows * cols));
                    for (const bool thin : {false, true})
                        for (std::size_t m = 0; m < std::size(chosen); ++m) {
                            ops::canny_options options = options_for(chosen[m], bits, passes, thin);
                            if ((m + thin) % 2) options.mask = mask.data();
                            SCOPED_TRACE(::testing::Message() << kind_names[static_cast<int>(k)] << ", "
                                                              << describe(options, border, bits, (m + thin) % 2));
                            expect_chain(image, options, border, {1, 2, 3, 4});
                        }
                }
}

// Images with enough pixels a thread (2^17) for the relative sweep to start from a
// bound sampled from a few rows (one thread here), and without it (two).
TEST_P(ExactOnEveryTarget, ChainMatchesThePlainChainFromASampledBound) {
    std::mt19937 rng(101);
    for (const kind k : {kind::blobs, kind::random})
        for (const levels& l : {all_levels[0], all_levels[4]})
            for (const bool thin : {false, true}) {
                const test_image image = picture(rng, k, 8, 400, 360, 1);
                const ops::canny_options options = options_for(l, 8, 1, thin);
                SCOPED_TRACE(::testing::Message() << kind_names[static_cast<int>(k)] << ", "
                                                  << describe(options, border_for(borders[1], 8), 8, false));
                expect_chain(image, options, border_for(borders[1], 8), {1, 2});
            }
}

// Fills across strips that take turns and then the rest. On the left, weak
// vertical bars with strong dots in every other strip: the turns have
// thousands of pixels to reach. On the right, one weak path down, up, down...
// across every strip from a strong end, which the turns leave to the fill
// across the whole image.
TEST(CannyExact, FillsAcrossStripsReachWhatThePlainChainDoes) {
    const std::ptrdiff_t rows = 640, cols = 320, strip = 40;  // 16 strips on 4 threads
    const test_image image = make_image(8, rows, cols, [&](std::ptrdiff_t i, std::ptrdiff_t j) -> std::int64_t {
        if (j < 150) {
            if (j % 6 >= 3 || i < 4 || i >= rows - 4) return 0;
            const bool dot = (i / strip) % 2 == 0 && i % strip >= 18 && i % strip < 22;
            return dot ? 255 : 60;
        }
        const std::ptrdiff_t x = j - 160, bar = x / 8;
        if (x < 0 || bar >= 19 || i < 4 || i >= rows - 4) return 0;
        if (bar == 0 && i < 10 && x < 6) return 255;  // the path's strong end
        const bool down = x % 8 < 3;
        const bool joint = x % 8 >= 3 && (bar % 2 == 0 ? i >= rows - 7 : i < 7);
        return down || joint ? 60 : 0;
    });
    const ops::exact_border border = border_for(borders[1], 8);
    for (const bool thin : {false, true}) {
        ops::canny_options options{.low = 10, .high = 150, .blur = 1, .thresholds = mode::absolute, .thin = thin};
        SCOPED_TRACE(::testing::Message() << describe(options, border, 8, false));
        expect_chain(image, options, border, {4, 16});
    }
}

// ---- worked examples ------------------------------------------------------------

// Neighbours whose M2 lie above 2^30 and within the 128 values that share a
// narrow key, where the decision turns on their order: a vertical step of
// 200 with a few pixels one level off (found by a search against an integer
// reference in numpy), for each suppression rule. The relative sweep must
// decide them on M2.
TEST_P(ExactOnEveryTarget, NearTiesInOneNarrowKeyAreDecidedOnM2) {
    struct bump {
        std::ptrdiff_t row, col;
        int by;
    };
    const struct {
        bool thin;
        std::vector<bump> bumps;
    } cases[] = {
        {false, {{9, 8, 1}, {8, 8, -1}, {7, 8, 1}}},
        {true, {{7, 8, -1}, {8, 8, 1}, {9, 9, -1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thin ? "thin" : "default");
        const test_image image = make_image(8, 16, 14, [&](std::ptrdiff_t i, std::ptrdiff_t j) {
            int v = j >= 7 ? 200 : 0;
            for (const bump& b : c.bumps) v += b.row == i && b.col == j ? b.by : 0;
            return v;
        });
        const ops::canny_options options{.low = 1, .high = 1, .blur = 1, .thresholds = mode::relative, .thin = c.thin};
        expect_chain(image, options, {.mode = border_mode::valid}, {1, 2});
    }
}

// A vertical step of 159 with one pass: the blurred rows climb by the
// Gaussian's column sums (17 38 49 38 17), so the two pixels either side of
// the step have gx = 4 x 159 x 87 exactly, a magnitude of 348 in input
// units, their outer neighbours 220. An absolute threshold of exactly 348
// keeps both (>=), the next double above keeps neither (as a float it would
// be 348 again), relative 255 (the largest) the same two and the next double
// above none; thin keeps the first of the pair only. The frame rows are never
// kept.
TEST(CannyExact, ThresholdsOnAMagnitudeAreExact) {
    const std::ptrdiff_t rows = 9, cols = 12, step = 6;
    const test_image image =
        make_image(8, rows, cols, [&](std::ptrdiff_t, std::ptrdiff_t j) { return j >= step ? 159 : 0; });
    const ops::exact_border nearest{.mode = border_mode::nearest};
    const auto edges_at = [&](std::initializer_list<std::ptrdiff_t> columns) {
        std::vector<std::uint8_t> e(static_cast<std::size_t>(rows * cols), 0);
        for (std::ptrdiff_t i = 1; i + 1 < rows; ++i)
            for (const std::ptrdiff_t j : columns) e[static_cast<std::size_t>(i * cols + j)] = 1;
        return e;
    };
    const struct {
        const char* name;
        ops::canny_options options;
        std::vector<std::uint8_t> expected;
    } cases[] = {
        {"absolute 348", {.low = 348, .high = 348, .thresholds = mode::absolute}, edges_at({step - 1, step})},
        {"absolute above 348",
         {.low = std::nextafter(348.0, 1e9), .high = std::nextafter(348.0, 1e9), .thresholds = mode::absolute},
         edges_at({})},
        {"absolute 220 and 348",
         {.low = 220, .high = 348, .thresholds = mode::absolute},
         edges_at({step - 2, step - 1, step, step + 1})},
        {"relative 255", {.low = 255, .high = 255, .thresholds = mode::relative}, edges_at({step - 1, step})},
        {"relative above 255",
         {.low = std::nextafter(255.0, 1e9), .high = std::nextafter(255.0, 1e9), .thresholds = mode::relative},
         edges_at({})},
        {"thin, absolute 348",
         {.low = 348, .high = 348, .thresholds = mode::absolute, .thin = true},
         edges_at({step - 1})},
    };
    const reference::exact_chain plain_chain = reference::canny_exact(image.view(), cases[0].options, nearest);
    EXPECT_EQ(plain_chain.m2[static_cast<std::size_t>(4 * cols + step)], 55332ull * 55332ull);
    EXPECT_EQ(plain_chain.m2[static_cast<std::size_t>(4 * cols + step + 1)], (4ull * 159 * 55) * (4ull * 159 * 55));
    for (const auto& c : cases) {
        EXPECT_EQ(reference::canny_exact(image.view(), c.options, nearest).edges, c.expected) << c.name << ", plain";
        for (const int threads : {1, 3}) {
            ops::canny_options options = c.options;
            options.threads = threads;
            std::vector<std::uint8_t> edges(c.expected.size());
            ops::canny_exact(image.view(), options, nearest, edges.data());
            EXPECT_EQ(edges, c.expected) << c.name << ", " << threads << " threads";
        }
    }
}

// ---- extents and refusals ---------------------------------------------------------

TEST(CannyExact, ExtentsAndRefusals) {
    EXPECT_EQ(ops::max_exact_blur(8), 3);
    EXPECT_EQ(ops::max_exact_blur(16), 2);
    const test_image small = make_image(8, 5, 4, [](std::ptrdiff_t i, std::ptrdiff_t j) { return i * j; });
    const test_image wide = make_image(16, 5, 4, [](std::ptrdiff_t i, std::ptrdiff_t j) { return 1000 * i + j; });
    // The padded borders keep the image's extents, down to 1x1.
    for (const test_image* image : {&small, &wide})
        for (int passes = 1; passes <= ops::max_exact_blur(image->bits); ++passes)
            for (const border_mode m : {border_mode::reflect, border_mode::nearest, border_mode::constant}) {
                const ops::extents e = ops::canny_exact_extents(image->view(), {.blur = passes}, {.mode = m});
                EXPECT_EQ(e.rows, 5);
                EXPECT_EQ(e.cols, 4);
            }
    // `valid` takes an image that leaves at least one pixel: 2(2n + 1) + 1
    // in each direction.
    for (int passes = 1; passes <= 3; ++passes) {
        const int r = reach(passes);
        const ops::canny_options options{.blur = passes};
        const ops::exact_border valid{.mode = border_mode::valid};
        for (const auto [rows, cols] :
             {std::pair{2 * r + 1, 2 * r + 1}, std::pair{2 * r + 1, 2 * r + 40}, std::pair{2 * r + 9, 2 * r + 2}}) {
            const test_image image = make_image(8, rows, cols, [](std::ptrdiff_t, std::ptrdiff_t) { return 3; });
            const ops::extents e = ops::canny_exact_extents(image.view(), options, valid);
            EXPECT_EQ(e.rows, rows - 2 * r) << rows << "x" << cols << ", " << passes << " passes";
            EXPECT_EQ(e.cols, cols - 2 * r) << rows << "x" << cols << ", " << passes << " passes";
        }
        for (const auto [rows, cols] : {std::pair{2 * r, 2 * r + 5}, std::pair{2 * r + 3, 2 * r},
                                        std::pair{2 * r - 1, 2 * r + 5}, std::pair{1, 1}}) {
            const test_image image = make_image(8, rows, cols, [](std::ptrdiff_t, std::ptrdiff_t) { return 3; });
            EXPECT_THROW((void)ops::canny_exact_extents(image.view(), options, valid), std::invalid_argument)
                << rows << "x" << cols << ", " << passes << " passes";
        }
    }
    // Each refusal, from canny_exact_extents and canny_exact alike, which then
    // writes nothing.
    const auto with_bits = [&](int bits) {
        ops::integer_image v = small.view();
        v.bits = bits;
        return v;
    };
    const struct {
        const char* name;
        ops::integer_image image;
        ops::canny_options options;
        ops::exact_border border;
    } refused[] = {
        {"4 passes of 8-bit input", small.view(), {.blur = 4}, {.mode = border_mode::reflect}},
        {"3 passes of 16-bit input", wide.view(), {.blur = 3}, {.mode = border_mode::reflect}},
        {"a sigma", small.view(), {.blur = 0, .sigma = 1.0}, {.mode = border_mode::reflect}},
        {"a sigma of the smallest radius", small.view(), {.blur = 0, .sigma = 0.1}, {.mode = border_mode::nearest}},
        {"12 bits", with_bits(12), {.blur = 1}, {.mode = border_mode::reflect}},
        {"32 bits", with_bits(32), {.blur = 1}, {.mode = border_mode::nearest}},
        {"cval 256 for 8 bits", small.view(), {.blur = 1}, {.mode = border_mode::constant, .cval = 256}},
        {"cval 65536 for 16 bits", wide.view(), {.blur = 1}, {.mode = border_mode::constant, .cval = 65536}},
        {"too small for valid", small.view(), {.blur = 1}, {.mode = border_mode::valid}},
        {"low above high", small.view(), {.low = 5, .high = 4}, {.mode = border_mode::reflect}},
        {"a negative threshold", small.view(), {.low = -1, .high = 4}, {.mode = border_mode::reflect}},
        {"a quantile level above 1",
         small.view(),
         {.low = 0.5, .high = 1.5, .thresholds = mode::quantile},
         {.mode = border_mode::reflect}},
        {"no blur", small.view(), {.blur = 0}, {.mode = border_mode::reflect}},
        {"negative threads", small.view(), {.threads = -1}, {.mode = border_mode::reflect}},
    };
    for (const auto& r : refused) {
        EXPECT_THROW((void)ops::canny_exact_extents(r.image, r.options, r.border), std::invalid_argument) << r.name;
        std::vector<std::uint8_t> edges(64, 7);
        EXPECT_THROW(ops::canny_exact(r.image, r.options, r.border, edges.data()), std::invalid_argument) << r.name;
        EXPECT_EQ(std::count(edges.begin(), edges.end(), 7), 64) << r.name << ": written before the refusal";
    }
    // The largest cval is taken.
    EXPECT_NO_THROW((void)ops::canny_exact_extents(small.view(), {}, {.mode = border_mode::constant, .cval = 255}));
    EXPECT_NO_THROW((void)ops::canny_exact_extents(wide.view(), {}, {.mode = border_mode::constant, .cval = 65535}));
}
