// The edge operations in their plain form: one pixel at a time, every read
// through two-index element access, in the order the rules are stated. They
// are slow and obviously right, and the tests hold the SIMD forms to them.

#include <cstddef>
#include <utility>
#include <vector>

#include "ops/detail/edge_kernels.hpp"
#include "reference.hpp"

namespace orvandel::reference {

using ops::detail::image_extents;

namespace {

constexpr float strong = 255.0f;
constexpr float weak = 50.0f;

// The high test comes first, so a value that meets both thresholds is strong. A NaN fails both
// comparisons and falls through to 0.
float level(float v, float low, float high) {
    if (v >= high) return strong;
    if (v >= low) return weak;
    return 0.0f;
}

}  // namespace

image_t non_max_suppression(const image_t& image) {
    const auto [rows, cols] = image_extents(image);
    image_t out(rows, cols);
    // The outermost rows and columns lack a full set of neighbours and keep this 0.
    out.fill(0.0f);
    if (rows > 2 && cols > 2) {
        for (int i = 1; i <= rows - 2; ++i) {
            for (int j = 1; j <= cols - 2; ++j) {
                const float x = image(i, j);
                const float l = image(i, j - 1), r = image(i, j + 1);
                const float u = image(i - 1, j), d = image(i + 1, j);
                const float ul = image(i - 1, j - 1), dr = image(i + 1, j + 1);
                const float ur = image(i - 1, j + 1), dl = image(i + 1, j - 1);
                // One direction in which the pixel is at least as large as both neighbours is
                // enough. Ties count, so a flat area survives whole. A NaN neighbour spoils its
                // own pair only, and a NaN centre is dropped.
                const bool keep =
                    (x >= l && x >= r) || (x >= u && x >= d) || (x >= ul && x >= dr) || (x >= ur && x >= dl);
                out(i, j) = keep ? x : 0.0f;
            }
        }
    }
    return out;
}

image_t double_threshold(const image_t& image, float low, float high) {
    const auto [rows, cols] = image_extents(image);
    image_t out(rows, cols);
    out.fill(0.0f);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) out(i, j) = level(image(i, j), low, high);
    return out;
}

image_t hysterisis(const image_t& image, float low, float high) {
    const auto [rows, cols] = image_extents(image);
    image_t cls(rows, cols);
    cls.fill(0.0f);
    // Serves as the work list of the flood: entries are appended at the end and read through head,
    // never removed.
    std::vector<std::pair<int, int>> queue;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            cls(i, j) = level(image(i, j), low, high);
            if (cls(i, j) == strong) queue.emplace_back(i, j);
        }
    }
    image_t out(rows, cols);
    out.fill(0.0f);
    for (std::size_t head = 0; head < queue.size(); ++head) {
        // The pair is copied, because emplace_back below may move the vector's storage and leave a
        // reference dangling.
        const auto [i, j] = queue[head];
        out(i, j) = strong;
        for (int y = i - 1; y <= i + 1; ++y) {
            for (int x = j - 1; x <= j + 1; ++x) {
                if ((y == i && x == j) || y < 0 || y >= rows || x < 0 || x >= cols) continue;
                if (cls(y, x) == weak) {
                    // Raising the class before queueing means that a pixel enters the queue at
                    // most once, so the loop ends.
                    cls(y, x) = strong;
                    queue.emplace_back(y, x);
                }
            }
        }
    }
    return out;
}

}  // namespace orvandel::reference
