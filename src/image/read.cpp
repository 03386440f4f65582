#include "image/read.hpp"

#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <string>

#include "image/detail/convert.hpp"

namespace orvandel::image {

tensor::Tensor<float> read_gray(const std::string& path) {
    const cv::Mat mat = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (mat.data == nullptr) throw std::runtime_error("read_gray: No image data");
    return detail::mat2tensor(mat);
}

tensor::Tensor<float> decode_gray(const unsigned char* data, std::size_t size) {
    constexpr const char* refusal = "decode_gray: not an image file OpenCV can decode";
    if (size == 0 || size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::runtime_error(refusal);
    // imdecode only reads its input, whatever the Mat's constness says.
    const cv::Mat bytes(1, static_cast<int>(size), CV_8UC1, const_cast<unsigned char*>(data));
    cv::Mat mat;
    try {
        mat = cv::imdecode(bytes, cv::IMREAD_GRAYSCALE);
    } catch (const cv::Exception& e) {
        throw std::runtime_error(std::string(refusal) + ": " + e.err);
    }
    if (mat.data == nullptr) throw std::runtime_error(refusal);
    return detail::mat2tensor(mat);
}

}  // namespace orvandel::image
