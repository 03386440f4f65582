// Prints the SIMD target the kernels dispatch to on this CPU, for the
// benchmark tables.

#include <cstdio>

#include "ops/simd.hpp"

int main() {
    std::puts(orvandel::ops::simd_target());
    return 0;
}
