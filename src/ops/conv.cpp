// Valid-region convolution: the checks and the result's extents; the loops
// themselves are in conv_kernels.cpp.

#include <climits>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "ops/detail/kernels.hpp"
#include "ops/ops.hpp"

namespace orvandel::ops {

using tensor::Tensor;

namespace detail {

// Called before dims[0] and dims[1] are read as rows and columns, for the kernel as well as the
// image.
void check_rank2(const Tensor<float>& image) {
    if (image.rank != 2) throw std::runtime_error("conv: must have rank 2");
}

// A result side of zero passes: 4 rows under a 5-row kernel give 4 - 5 + 1 = 0, while 3 rows give
// -1 and throw. The 64-bit extents keep these sums from overflowing int.
void check_fits(std::int64_t rows, std::int64_t cols, int kh, int kw) {
    if (rows - kh + 1 < 0 || cols - kw + 1 < 0)
        throw std::runtime_error("conv: kernel " + std::to_string(kh) + "x" + std::to_string(kw) +
                                 " is larger than the " + std::to_string(rows) + "x" + std::to_string(cols) + " image");
    // Only an empty kernel makes the result larger than the image.
    if (rows - kh + 1 > INT_MAX || cols - kw + 1 > INT_MAX) throw std::bad_array_new_length();
}

void check_fits(const Tensor<float>& image, int kh, int kw) { check_fits(image.dims[0], image.dims[1], kh, kw); }

}  // namespace detail

Tensor<float> conv(const Tensor<float>& image, const Tensor<float>& kernel) {
    detail::check_rank2(image);
    detail::check_rank2(kernel);
    const int kh = kernel.dims[0];
    const int kw = kernel.dims[1];
    // Must precede the int subtractions below, since it proves both results lie in 0..INT_MAX.
    detail::check_fits(image, kh, kw);
    const int rows = image.dims[0] - kh + 1;
    const int cols = image.dims[1] - kw + 1;
    // Left unfilled because the kernel loops store every output pixel; an empty result has none to
    // store.
    Tensor<float> out(tensor::uninitialized, rows, cols);
    if (rows > 0 && cols > 0) detail::conv_valid(image.data, image.dims[1], kernel.data, kh, kw, out.data, rows, cols);
    return out;
}

}  // namespace orvandel::ops
