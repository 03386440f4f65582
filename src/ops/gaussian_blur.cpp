// Gaussian smoothing: `times` valid-region passes of the normalised 5x5 kernel.

#include <iostream>

#include "ops/detail/kernels.hpp"
#include "ops/ops.hpp"

namespace orvandel::ops {

using tensor::Tensor;

namespace detail {

Tensor<float> gaussian_kernel() {
    const Tensor<float> weights{
        {2, 4, 5, 4, 2}, {4, 9, 12, 9, 4}, {5, 12, 15, 12, 5}, {4, 9, 12, 9, 4}, {2, 4, 5, 4, 2},
    };
    // One rounded division per entry: the rounding of each weight is part of
    // every blurred value.
    return weights.scalar_op(159.0f, "div");
}

}  // namespace detail

namespace {

// Written and flushed before the pass starts, so a pass that fails has
// already announced itself.
void announce_pass() { std::cout << "gaussian_blur" << std::endl; }

}  // namespace

Tensor<float> gaussian_blur(const Tensor<float>& image, int times) {
    const Tensor<float> kernel = detail::gaussian_kernel();
    if (times < 1) return Tensor<float>(image);
    // The first pass reads the caller's image directly; a working copy of it
    // would cost an image-sized allocation and change no value. Each later
    // pass frees its input as soon as its output has taken its place.
    announce_pass();
    Tensor<float> result = conv(image, kernel);
    for (int pass = 1; pass < times; ++pass) {
        announce_pass();
        result = conv(result, kernel);
    }
    return result;
}

}  // namespace orvandel::ops
