// Prints the SIMD target the edge kernels dispatch to on this CPU, for the
// benchmark tables.

#include <cstdio>

#include "ops/edge_kernels.hpp"

int main() {
    std::puts(orvandel::ops::detail::edge_simd_target());
    return 0;
}
