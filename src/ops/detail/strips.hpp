#pragma once
// How the fused edge pipelines cut an image into strips of rows for threads.

#include <algorithm>
#include <cstddef>

namespace orvandel::ops::detail {

// Strips per thread: enough to even out threads slowed by other work, few
// enough that the rows recomputed at strip edges do not matter.
constexpr std::ptrdiff_t strips_per_thread = 4;
constexpr std::ptrdiff_t min_strip_rows = 32;

struct strips {
    std::ptrdiff_t rows;  // rows per strip
    std::size_t count;

    strips(std::ptrdiff_t total, int threads) {
        // Where the image has too few rows for strips_per_thread strips of
        // min_strip_rows a thread, fewer a thread, but still as many for
        // each: 33 strips on 15 threads take as long as 45.
        const std::ptrdiff_t most = std::max<std::ptrdiff_t>(1, total / min_strip_rows);
        std::ptrdiff_t n = 1;
        if (threads > 1) {
            const std::ptrdiff_t each = std::clamp<std::ptrdiff_t>(most / threads, 1, strips_per_thread);
            n = std::min(threads * each, most);
        }
        rows = (total + n - 1) / n;
        count = rows == 0 ? 0 : static_cast<std::size_t>((total + rows - 1) / rows);
    }
    std::ptrdiff_t begin(std::size_t k, std::ptrdiff_t total) const {
        return std::min(total, static_cast<std::ptrdiff_t>(k) * rows);
    }
    std::ptrdiff_t end(std::size_t k, std::ptrdiff_t total) const { return begin(k + 1, total); }
};

}  // namespace orvandel::ops::detail
