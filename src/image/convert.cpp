/*
 * Copies pixels between 8-bit single-channel OpenCV matrices and rank-2 float tensors, checking
 * the type or rank before allocating and then handing one row at a time to the kernels of
 * pixels.hpp.
 */
#include "image/detail/convert.hpp"

#include <cstddef>
#include <stdexcept>

#include "image/detail/pixels.hpp"

namespace orvandel::image::detail {

tensor::Tensor<float> mat2tensor(const cv::Mat& mat) {
    if (mat.empty()) throw std::runtime_error("mat2tensor: empty Mat");
    if (mat.type() != CV_8UC1) throw std::runtime_error("mat2tensor: unsupported image format");
    const int rows = mat.rows;
    const int cols = mat.cols;
    // Left uninitialized because the loop below writes each of the rows * cols elements before t
    // is returned.
    tensor::Tensor<float> t(tensor::uninitialized, rows, cols);
    // Rows through the row stride: a region of a larger matrix is not contiguous.
    for (int i = 0; i < rows; ++i)
        bytes_to_floats(mat.ptr<std::uint8_t>(i), t.data + static_cast<std::ptrdiff_t>(i) * cols,
                        static_cast<std::size_t>(cols));
    return t;
}

cv::Mat tensor2mat(const tensor::Tensor<float>& t) {
    if (t.rank != 2) throw std::runtime_error("tensor2mat: unsupported image format");
    const int rows = t.dims[0];
    const int cols = t.dims[1];
    cv::Mat mat(rows, cols, CV_8UC1);
    // Tensor rows are packed, so row i starts at element i * cols: with 640 columns, row 2 starts
    // at 1280.
    for (int i = 0; i < rows; ++i)
        floats_to_bytes(t.data + static_cast<std::ptrdiff_t>(i) * cols, mat.ptr<std::uint8_t>(i),
                        static_cast<std::size_t>(cols));
    return mat;
}

}  // namespace orvandel::image::detail
