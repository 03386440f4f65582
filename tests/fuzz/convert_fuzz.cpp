// mat2tensor and tensor2mat on fuzzer-chosen matrices and tensors, including
// regions of larger matrices (rows not contiguous) and other matrix types.

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cstdint>
#include <opencv2/core.hpp>
#include <stdexcept>

#include "image/detail/convert.hpp"
#include "image/detail/pixels.hpp"
#include "support.hpp"

using orvandel::test::require;
using tensor::image_t;
namespace image = orvandel::image;

// One drawn bool picks the direction: a matrix goes to a tensor and back, or a tensor goes to a
// matrix whose bytes are checked against to_byte. Both share the drawn extents, where 0 is allowed
// so that empty inputs occur. Only std::runtime_error is caught as a refusal; another exception
// escapes and ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider in(bytes, size);
    const int rows = in.ConsumeIntegralInRange<int>(0, 40);
    const int cols = in.ConsumeIntegralInRange<int>(0, 40);
    if (in.ConsumeBool()) {
        static const int types[] = {CV_8UC1, CV_8UC3, CV_16UC1, CV_32FC1, CV_8SC1};
        const int type = types[in.ConsumeIntegralInRange<int>(0, 4)];
        const int pad = in.ConsumeIntegralInRange<int>(0, 3);
        // The region starts at (pad, pad), so with padding its rows lie further apart than cols
        // elements. With rows 2, cols 3, pad 1 and CV_8UC1, whole is 3 x 4 and the region's rows
        // start at bytes 5 and 9.
        cv::Mat whole(rows + pad, cols + pad, type);
        for (int i = 0; i < whole.rows; ++i) {
            std::uint8_t* row = whole.ptr<std::uint8_t>(i);
            for (std::size_t b = 0; b < whole.cols * whole.elemSize(); ++b) row[b] = in.ConsumeIntegral<std::uint8_t>();
        }
        const cv::Mat mat = whole(cv::Rect(pad, pad, cols, rows));
        try {
            const image_t t = image::detail::mat2tensor(mat);
            require(type == CV_8UC1 && rows > 0 && cols > 0, "only a non-empty CV_8UC1 matrix converts");
            require(t.rank == 2 && t.dims[0] == rows && t.dims[1] == cols, "mat2tensor extents");
            const cv::Mat back = image::detail::tensor2mat(t);
            // The comparison goes element by element, so the two matrices may differ in row step.
            require(cv::countNonZero(back != mat) == 0, "a matrix survives the round trip");
        } catch (const std::runtime_error&) {
            require(type != CV_8UC1 || rows == 0 || cols == 0, "a non-empty CV_8UC1 matrix is refused");
        }
    } else {
        const int rank = in.ConsumeProbability<float>() < 0.8f ? 2 : in.ConsumeIntegralInRange<int>(0, 3);
        const int dims[3] = {rows, cols, 2};
        image_t t(rank, dims);
        orvandel::test::fill_from(in, t);
        try {
            const cv::Mat mat = image::detail::tensor2mat(t);
            require(rank == 2 && mat.rows == rows && mat.cols == cols && mat.type() == CV_8UC1, "tensor2mat shape");
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < cols; ++j)
                    require(mat.at<std::uint8_t>(i, j) == image::detail::to_byte(t(i, j)), "bytes as to_byte gives");
        } catch (const std::runtime_error&) {
            // An empty rank-2 tensor has to convert too, keeping its extents, whereas an empty
            // matrix has to be refused in the other direction.
            require(rank != 2, "only a tensor of rank other than 2 is refused");
        }
    }
    return 0;
}
