/*
 * Turns image files and in-memory image bytes into single-channel pixels. Bytes go through decode,
 * which tries the direct PNG reader first and OpenCV's codecs second; read_gray passes its path
 * straight to OpenCV. The gray functions return float tensors through mat2tensor, while
 * decode_image keeps the decoded sample type and returns raw bytes with its NumPy name.
 */
#include "image/read.hpp"

#include <cstring>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "image/detail/codecs.hpp"
#include "image/detail/convert.hpp"
#include "image/detail/png_gray.hpp"
#include "image/detail/quiet_opencv.hpp"

namespace orvandel::image {

namespace {

// `caller` names the function in the refusal, as each has always said it.
cv::Mat decode(const char* caller, const unsigned char* data, std::size_t size, int flags) {
    const std::string refusal = std::string(caller) + ": not an image file OpenCV can decode";
    // The bytes are wrapped below as a one-row Mat whose column count is an int, so a larger size
    // would not survive the cast.
    if (size == 0 || size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::runtime_error(refusal);
    // Every caller asks for one gray channel; the plain gray PNGs of that are read here.
    if (std::optional<cv::Mat> plain =
            detail::decode_plain_gray_png(data, size, (flags & cv::IMREAD_ANYDEPTH) == cv::IMREAD_ANYDEPTH))
        return std::move(*plain);
    // imdecode only reads its input, whatever the Mat's constness says.
    const cv::Mat bytes(1, static_cast<int>(size), CV_8UC1, const_cast<unsigned char*>(data));
    cv::Mat mat;
    try {
        const detail::quiet_opencv quiet;
        // Only cv::Exception is translated: the std::runtime_error that codecs() throws when the
        // library cannot be loaded passes through with its own text.
        mat = detail::codecs().imdecode(bytes, flags);
    } catch (const cv::Exception& e) {
        throw std::runtime_error(refusal + ": " + e.err);
    }
    if (mat.data == nullptr) throw std::runtime_error(refusal);
    return mat;
}

const char* numpy_name(int depth) {
    switch (depth) {
        case CV_8U: return "uint8";
        case CV_8S: return "int8";
        case CV_16U: return "uint16";
        case CV_16S: return "int16";
        case CV_32S: return "int32";
        case CV_16F: return "float16";
        case CV_32F: return "float32";
        case CV_64F: return "float64";
        default: return nullptr;
    }
}

}  // namespace

tensor::Tensor<float> read_gray(const std::string& path) {
    cv::Mat mat;
    {
        const detail::quiet_opencv quiet;
        mat = detail::codecs().imread(path, cv::IMREAD_GRAYSCALE);
    }
    // imread returns an empty Mat for a missing file as well as for an undecodable one, so both
    // end here.
    if (mat.data == nullptr) throw std::runtime_error("read_gray: No image data");
    return detail::mat2tensor(mat);
}

tensor::Tensor<float> decode_gray(const unsigned char* data, std::size_t size) {
    return detail::mat2tensor(decode("decode_gray", data, size, cv::IMREAD_GRAYSCALE));
}

gray_image decode_image(const unsigned char* data, std::size_t size) {
    const cv::Mat mat = decode("decode_image", data, size, cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH);
    const char* dtype = numpy_name(mat.depth());
    if (mat.channels() != 1 || dtype == nullptr)
        throw std::runtime_error("decode_image: OpenCV decoded the file to pixels of type " +
                                 cv::typeToString(mat.type()) + ", not one gray channel of a NumPy type");
    gray_image image{mat.rows, mat.cols, dtype, {}};
    // Counted in bytes, not samples: a 16-bit row of 5 pixels takes 10.
    const std::size_t row_bytes = static_cast<std::size_t>(mat.cols) * mat.elemSize();
    image.pixels.resize(row_bytes * static_cast<std::size_t>(mat.rows));
    // Rows are copied one at a time because a Mat may pad them; the result is packed, with row r
    // starting at r * row_bytes.
    for (int r = 0; r < mat.rows; ++r)
        std::memcpy(image.pixels.data() + static_cast<std::size_t>(r) * row_bytes, mat.ptr(r), row_bytes);
    return image;
}

}  // namespace orvandel::image
