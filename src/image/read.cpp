#include "image/read.hpp"

#include <opencv2/imgcodecs.hpp>
#include <stdexcept>

#include "image/detail/convert.hpp"

namespace orvandel::image {

tensor::Tensor<float> read_gray(const std::string& path) {
    const cv::Mat mat = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (mat.data == nullptr) throw std::runtime_error("read_gray: No image data");
    return detail::mat2tensor(mat);
}

}  // namespace orvandel::image
