#pragma once
// The exact edge chain's arithmetic outside the row kernels: how large each
// intermediate can grow, and its thresholds as integers.

#include <cstdint>

namespace orvandel::ops::detail::exact {

// The largest values the chain's intermediates can take for an input whose
// elements are at most `largest`, with `passes` blur passes, derived from the
// kernels themselves: N_k <= 159^k * largest for the blurred numerators,
// |gx|, |gy| <= largest * (the sum of the positive weights of the Sobel
// kernel composed with the passes' kernel), and M2 = gx^2 + gy^2 at most
// twice the square of that. `fits` is false when M2's bound reaches 2^64.
struct bounds {
    std::uint64_t blurred;   // N_passes
    std::uint64_t gradient;  // |gx| and |gy|
    std::uint64_t m2;        // gx^2 + gy^2, valid when fits
    bool fits;
};
bounds chain_bounds(std::uint64_t largest, int passes);

// The least integer v >= 0 with v * den >= t^2 * num, computed exactly with
// t as the double it is (finite, >= 0), or UINT64_MAX when that is larger.
// den > 0.
std::uint64_t least_at_or_above(double t, std::uint64_t num, std::uint64_t den);

}  // namespace orvandel::ops::detail::exact
