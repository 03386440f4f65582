// The exact chain's bounds and integer thresholds (ops/detail/exact.hpp).

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "ops/detail/exact.hpp"

namespace orvandel::ops::detail::exact {

namespace {

using kernel = std::vector<std::vector<std::int64_t>>;

// Applying b after a gives the same sums as applying this one kernel once: a 5x5 and a 3x3 combine
// into a 7x7. Both must be non-empty with rows of equal length, since the column count is read
// from row 0.
kernel full_convolution(const kernel& a, const kernel& b) {
    const std::size_t rows = a.size() + b.size() - 1, cols = a[0].size() + b[0].size() - 1;
    kernel out(rows, std::vector<std::int64_t>(cols, 0));
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < a[0].size(); ++j)
            for (std::size_t k = 0; k < b.size(); ++k)
                for (std::size_t l = 0; l < b[0].size(); ++l) out[i + k][j + l] += a[i][j] * b[k][l];
    return out;
}

// Unsigned integers of any size, little-endian 32-bit limbs: just what the
// threshold needs.
struct natural {
    // Least significant limb first, with no zero limb at the top, so zero is the empty vector.
    // bit_length and saturated rely on this, which is why the arithmetic ends in trim.
    std::vector<std::uint32_t> limbs;

    explicit natural(std::uint64_t v) {
        while (v) {
            limbs.push_back(static_cast<std::uint32_t>(v));
            v >>= 32;
        }
    }
    void trim() {
        while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
    }
    void multiply(std::uint32_t f) {
        std::uint64_t carry = 0;
        for (auto& limb : limbs) {
            // Cannot overflow: (2^32 - 1)^2 + (2^32 - 1) is still below 2^64.
            const std::uint64_t p = std::uint64_t{limb} * f + carry;
            limb = static_cast<std::uint32_t>(p);
            carry = p >> 32;
        }
        if (carry) limbs.push_back(static_cast<std::uint32_t>(carry));
        trim();
    }
    void multiply(std::uint64_t f) {
        // Copied before the low half of f overwrites the limbs; the high half's product is then
        // moved up one limb, which is times 2^32, and added.
        natural high = *this;
        multiply(static_cast<std::uint32_t>(f));
        high.multiply(static_cast<std::uint32_t>(f >> 32));
        high.limbs.insert(high.limbs.begin(), 0u);
        add(high);
    }
    void add(const natural& o) {
        std::uint64_t carry = 0;
        // One limb more than the longer operand takes the last carry; trim drops it when unused.
        limbs.resize(std::max(limbs.size(), o.limbs.size()) + 1, 0u);
        for (std::size_t k = 0; k < limbs.size(); ++k) {
            const std::uint64_t s = std::uint64_t{limbs[k]} + (k < o.limbs.size() ? o.limbs[k] : 0u) + carry;
            limbs[k] = static_cast<std::uint32_t>(s);
            carry = s >> 32;
        }
        trim();
    }
    std::size_t bit_length() const {
        if (limbs.empty()) return 0;
        return 32 * (limbs.size() - 1) + static_cast<std::size_t>(std::bit_width(limbs.back()));
    }
    void shift_left(std::size_t s) {
        if (limbs.empty()) return;
        limbs.insert(limbs.begin(), s / 32, 0u);
        const unsigned r = s % 32;
        // Whole limbs are already moved, and a 32-bit shift by 32 - 0 would be undefined.
        if (r == 0) return;
        std::uint32_t carry = 0;
        for (auto& limb : limbs) {
            const std::uint32_t next = limb >> (32 - r);
            limb = (limb << r) | carry;
            carry = next;
        }
        if (carry) limbs.push_back(carry);
    }
    // The quotient by 2^s, rounded up.
    void shift_right_up(std::size_t s) {
        // Remembers whether a set bit was dropped: 5 by one bit gives 2 with rest, so 3. A nonzero
        // value shifted out entirely becomes 1, not 0.
        bool rest = false;
        const std::size_t whole = std::min(s / 32, limbs.size());
        for (std::size_t k = 0; k < whole; ++k) rest = rest || limbs[k] != 0;
        limbs.erase(limbs.begin(), limbs.begin() + static_cast<std::ptrdiff_t>(whole));
        const unsigned r = s % 32;
        if (r != 0 && !limbs.empty()) {
            rest = rest || (limbs[0] & ((1u << r) - 1)) != 0;
            for (std::size_t k = 0; k < limbs.size(); ++k) {
                const std::uint32_t next = k + 1 < limbs.size() ? limbs[k + 1] : 0u;
                limbs[k] = (limbs[k] >> r) | (next << (32 - r));
            }
        }
        trim();
        if (rest) add(natural(1));
    }
    // The quotient by d, rounded up.
    void divide_up(std::uint64_t d) {
        // d <= 2^32 here (65025 or 1); the general case is not needed.
        std::uint64_t rest = 0;
        // Long division from the top limb. rest stays below d, so each partial quotient fits one
        // limb.
        for (std::size_t k = limbs.size(); k-- > 0;) {
            const std::uint64_t cur = (rest << 32) | limbs[k];
            limbs[k] = static_cast<std::uint32_t>(cur / d);
            rest = cur % d;
        }
        trim();
        if (rest) add(natural(1));
    }
    std::uint64_t saturated() const {
        if (bit_length() > 64) return std::numeric_limits<std::uint64_t>::max();
        std::uint64_t v = 0;
        for (std::size_t k = limbs.size(); k-- > 0;) v = (v << 32) | limbs[k];
        return v;
    }
};

}  // namespace

// Worst-case values after `passes` undivided blurs, whose weights sum to 159, and one Sobel step.
// With largest = 255 and no pass, the positive weights sum to 4, the gradient reaches 1020 and m2
// is 2 x 1020^2 = 2080800.
bounds chain_bounds(std::uint64_t largest, int passes) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const kernel gauss{{2, 4, 5, 4, 2}, {4, 9, 12, 9, 4}, {5, 12, 15, 12, 5}, {4, 9, 12, 9, 4}, {2, 4, 5, 4, 2}};
    kernel blur{{1}};
    natural blurred(largest);
    for (int k = 0; k < passes; ++k) {
        blur = full_convolution(blur, gauss);  // entries below 159^passes: int64 up to 8 passes
        blurred.multiply(std::uint32_t{159});
    }
    // gx's kernel; gy's is its transpose, with the same positive sum.
    const kernel gx = full_convolution(blur, {{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}});
    // Pixels lie in 0 .. largest, so the extreme gradient has `largest` under every positive
    // weight and 0 under the negative ones.
    std::uint64_t positive = 0;
    for (const auto& row : gx)
        for (const std::int64_t w : row)
            if (w > 0) positive += static_cast<std::uint64_t>(w);
    natural g(positive);
    g.multiply(largest);
    bounds b{blurred.saturated(), g.saturated(), most, false};
    // The thin rule multiplies |gx| by a 24-bit constant in 64 bits: |gx| < 2^32.
    if (g.bit_length() > 32) return b;
    natural m2(b.gradient);
    m2.multiply(b.gradient);
    m2.multiply(std::uint32_t{2});
    // A 32-bit gradient can still push m2 past 64 bits. The maximum itself is excluded too, so a
    // threshold saturated to it lies above every m2.
    b.fits = m2.bit_length() <= 64 && m2.saturated() < most;
    if (b.fits) b.m2 = m2.saturated();
    return b;
}

// The smallest whole n with n x den >= t^2 x num, computed without rounding error. For t = 100,
// num = 2080800 and den = 65025 it is 320000. t must be finite and not negative, den nonzero.
std::uint64_t least_at_or_above(double t, std::uint64_t num, std::uint64_t den) {
    if (t == 0.0 || num == 0) return 0;
    // t = m * 2^e with m a whole number below 2^53, so t^2 * num = m^2 * num * 2^(2e).
    int exponent = 0;
    const double fraction = std::frexp(t, &exponent);
    // fraction is in [0.5, 1) and a double carries 53 significant bits, so this scaling is exact.
    const auto m = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    const long e2 = 2L * (exponent - 53);
    natural x(m);
    x.multiply(m);
    x.multiply(num);
    // Beyond 128 bits, even division by a den of 2^32 leaves more than 64, so the early return
    // agrees with saturated().
    if (e2 >= 0) {
        // Already past every 64-bit value: no need to build the whole number.
        if (x.bit_length() + static_cast<std::size_t>(e2) > 64 + 64) return std::numeric_limits<std::uint64_t>::max();
        x.shift_left(static_cast<std::size_t>(e2));
    } else {
        // A tiny positive t ends as 1 here, so a zero magnitude never meets it.
        x.shift_right_up(static_cast<std::size_t>(-e2));
    }
    // ceil(ceil(a / 2^s) / d) = ceil(a / (2^s d)) for whole numbers.
    x.divide_up(den);
    return x.saturated();
}

}  // namespace orvandel::ops::detail::exact
