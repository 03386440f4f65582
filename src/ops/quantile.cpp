// The "lower" quantile, numpy.quantile(..., method="lower"): of the m values
// that are not NaN, sorted ascending, the one at index
// floor(double(m - 1) * q), or NaN when m is 0.
//
// Nothing is sorted or copied: the values are ranked by their bit patterns.
// Mapping a float's bits to an unsigned key that orders as the floats do
// (flip every bit of a negative, only the sign bit of a positive), the wanted
// key is found a few bits at a time, most significant first: a histogram of
// the next bits among the values that share the bits found so far shows which
// bucket the wanted rank falls in. Three passes over the values pin all 32
// bits, and every level asked for is found in the same passes. Counts are
// integers, so how the values are split between threads changes nothing.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ops/detail/canny.hpp"
#include "ops/detail/thread_pool.hpp"
#include "ops/ops.hpp"

namespace orvandel::ops {

namespace detail {

namespace {

constexpr std::uint32_t sign = 0x80000000u;

bool is_nan(std::uint32_t bits) { return (bits & ~sign) > 0x7f800000u; }

std::uint32_t key_of(std::uint32_t bits) { return bits & sign ? ~bits : bits | sign; }

std::uint32_t bits_of(std::uint32_t key) { return key & sign ? key & ~sign : ~key; }

// The bits each pass ranks, most significant first.
struct pass {
    int shift, width;
};
constexpr pass passes[] = {{21, 11}, {10, 11}, {0, 10}};
constexpr std::size_t buckets = std::size_t{1} << 11;

// Values per task: enough that a task's histograms cost little beside its
// share of the values. Tasks per thread: enough to even out threads slowed
// by other work.
constexpr std::size_t values_per_task = std::size_t{1} << 18;
constexpr std::size_t tasks_per_thread = 4;

}  // namespace

void quantiles_lower(const float* values, const std::uint8_t* inside, std::size_t count, const double* levels,
                     double* out, std::size_t n, int threads) {
    if (n == 0) return;
    const std::size_t most = static_cast<std::size_t>(std::max(threads, 1)) * tasks_per_thread;
    const std::size_t tasks = std::clamp<std::size_t>(count / values_per_task, 1, most);
    const std::size_t chunk = count == 0 ? 0 : (count + tasks - 1) / tasks;
    // Per level: the key's bits found so far and the rank left to find
    // among the values that share them.
    std::vector<std::uint32_t> prefix(n, 0);
    std::vector<std::uint64_t> rank(n, 0);
    std::vector<std::uint64_t> local(tasks * n * buckets);
    std::vector<std::uint64_t> total(n * buckets);
    bool first = true;
    for (const pass p : passes) {
        const int above = p.shift + p.width;  // the bits found so far lie above
        std::fill(local.begin(), local.end(), 0);
        parallel_for(threads, tasks, [&](std::size_t t) {
            std::uint64_t* hist = local.data() + t * n * buckets;
            const std::size_t a = std::min(count, t * chunk), b = std::min(count, a + chunk);
            for (std::size_t i = a; i < b; ++i) {
                if (inside && !inside[i]) continue;
                const auto bits = std::bit_cast<std::uint32_t>(values[i]);
                if (is_nan(bits)) continue;
                const std::uint32_t key = key_of(bits);
                const std::size_t bucket = (key >> p.shift) & (buckets - 1);
                if (first) {
                    // Every level ranks among all the values: one histogram.
                    ++hist[bucket];
                    continue;
                }
                for (std::size_t l = 0; l < n; ++l)
                    if (key >> above == prefix[l]) ++hist[l * buckets + bucket];
            }
        });
        std::fill(total.begin(), total.end(), 0);
        for (std::size_t t = 0; t < tasks; ++t)
            for (std::size_t k = 0; k < n * buckets; ++k) total[k] += local[t * n * buckets + k];
        if (first) {
            std::uint64_t m = 0;
            for (std::size_t k = 0; k < buckets; ++k) m += total[k];
            if (m == 0) {
                for (std::size_t l = 0; l < n; ++l) out[l] = std::numeric_limits<double>::quiet_NaN();
                return;
            }
            for (std::size_t l = 0; l < n; ++l) {
                rank[l] = static_cast<std::uint64_t>(std::floor(static_cast<double>(m - 1) * levels[l]));
                if (l > 0)
                    std::copy_n(total.begin(), buckets, total.begin() + static_cast<std::ptrdiff_t>(l * buckets));
            }
        }
        for (std::size_t l = 0; l < n; ++l) {
            const std::uint64_t* hist = total.data() + l * buckets;
            std::size_t bucket = 0;
            while (rank[l] >= hist[bucket]) rank[l] -= hist[bucket++];
            prefix[l] = (prefix[l] << p.width) | static_cast<std::uint32_t>(bucket);
        }
        first = false;
    }
    for (std::size_t l = 0; l < n; ++l) out[l] = std::bit_cast<float>(bits_of(prefix[l]));
}

}  // namespace detail

double quantile_lower(const float* values, std::size_t count, double q) {
    if (!(q >= 0.0 && q <= 1.0))
        throw std::invalid_argument("quantile_lower: q must lie between 0 and 1, got " + std::to_string(q));
    double result = 0.0;
    detail::quantiles_lower(values, nullptr, count, &q, &result, 1, 1);
    return result;
}

}  // namespace orvandel::ops
