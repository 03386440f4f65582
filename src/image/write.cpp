#include "image/write.hpp"

#include <opencv2/imgcodecs.hpp>

#include <stdexcept>

#include "image/detail/pixels.hpp"
#include "image/detail/replace_file.hpp"

namespace orvandel::image {

gray_file prepare_gray(const std::filesystem::path& path, const tensor::Tensor<float>& t) {
    if (t.rank != 2)
        throw std::runtime_error("an image is a rank-2 tensor [rows, cols]; this one has rank " +
                                 std::to_string(t.rank));
    if (t.dims[0] == 0 || t.dims[1] == 0)
        throw std::runtime_error("the image has no pixels (dims [" + std::to_string(t.dims[0]) + ", " +
                                 std::to_string(t.dims[1]) + "])");
    if (path.extension().empty())
        throw std::runtime_error("'" + path.string() +
                                 "' has no file extension to choose the image format by (.png, .jpg, ...)");
    gray_file image{path, t.dims[0], t.dims[1], {}};
    image.pixels.resize(static_cast<std::size_t>(t.length()));
    detail::floats_to_bytes(t.data, image.pixels.data(), image.pixels.size());
    return image;
}

void write_prepared(const gray_file& image, bool durable) {
    const std::string ext = image.path.extension().string();
    // A header over the pixels, no copy: imencode only reads them.
    const cv::Mat mat(image.rows, image.cols, CV_8UC1, const_cast<std::uint8_t*>(image.pixels.data()));
    std::vector<unsigned char> encoded;
    bool ok = false;
    try {
        ok = cv::imencode(ext, mat, encoded);
    } catch (const cv::Exception& e) {
        throw std::runtime_error("cannot write '" + image.path.string() + "': OpenCV has no encoder for '" + ext +
                                 "' files (" + e.err + ")");
    }
    if (!ok)
        throw std::runtime_error("cannot write '" + image.path.string() + "': OpenCV failed to encode the image as '" +
                                 ext + "'");
    detail::replace_file(image.path, encoded.data(), encoded.size(), durable);
}

void write_gray(const std::filesystem::path& path, const tensor::Tensor<float>& t, bool durable) {
    write_prepared(prepare_gray(path, t), durable);
}

}  // namespace orvandel::image
