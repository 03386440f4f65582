// Thin suppression written plainly: each pixel's line from its two gradients,
// then the comparison with its two neighbours along that line. The rule is in
// ops/detail/thin.hpp.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ops/detail/kernels.hpp"
#include "ops/detail/thin.hpp"
#include "reference.hpp"

namespace orvandel::reference {

namespace detail = ops::detail;

namespace {

// Sorts a gradient by comparing |gy| with |gx| times two tangents, which needs no division, so gx
// = 0 is no special case. For gx = 3, gy = 4 the bounds are about 1.24 and 7.24, so the line is
// diagonal, and equal signs make it the main one.
std::uint8_t line_of(float gx, float gy) {
    const float ax = std::fabs(gx);
    const float ay = std::fabs(gy);
    const float t1 = ax * detail::tan_22_5;
    const float t2 = ax * detail::tan_67_5;
    // Tested first, so a zero gradient, where both bounds are 0, counts as horizontal. A NaN fails
    // both tests and falls through to a diagonal.
    if (ay <= t1) return detail::line_horizontal;
    if (ay >= t2) return detail::line_vertical;
    return (gx < 0.0f) == (gy < 0.0f) ? detail::line_main_diagonal : detail::line_anti_diagonal;
}

}  // namespace

std::vector<std::uint8_t> sobel_lines(const image_t& image) {
    const image_t gx = conv(image, detail::sobel_x_kernel());
    const image_t gy = conv(image, detail::sobel_y_kernel());
    std::vector<std::uint8_t> lines;
    lines.reserve(static_cast<std::size_t>(gx.length()));
    // Row-major order matters: thin_suppression finds a pixel's code at i * cols + j.
    for (int i = 0; i < gx.dims[0]; ++i)
        for (int j = 0; j < gx.dims[1]; ++j) lines.push_back(line_of(gx(i, j), gy(i, j)));
    return lines;
}

image_t thin_suppression(const image_t& image) { return thin_suppression(sobel_operator(image), sobel_lines(image)); }

image_t thin_suppression(const image_t& s, const std::vector<std::uint8_t>& lines) {
    const int rows = s.dims[0];
    const int cols = s.dims[1];
    image_t out(rows, cols);
    out.fill(0.0f);
    // The outermost pixels lack a neighbour on some side and stay 0, as does the whole result
    // below three rows or columns.
    for (int i = 1; i < rows - 1; ++i) {
        for (int j = 1; j < cols - 1; ++j) {
            int di = 0, dj = 0;  // the first neighbour's offset; the second is opposite
            switch (lines[static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(j)]) {
                case detail::line_horizontal: dj = -1; break;
                case detail::line_vertical: di = -1; break;
                case detail::line_main_diagonal: di = -1, dj = -1; break;
                default: di = -1, dj = 1; break;
            }
            const float x = s(i, j);
            // Strict on one side only, so two equal peaks along a line leave one: in 0 5 5 0 on a
            // horizontal line the left 5 stays and the right fails 5 > 5. A NaN in any of the
            // three gives 0.
            const bool keep = x > s(i + di, j + dj) && x >= s(i - di, j - dj);
            out(i, j) = keep ? x : 0.0f;
        }
    }
    return out;
}

}  // namespace orvandel::reference
