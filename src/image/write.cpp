#include "image/write.hpp"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "image/detail/codecs.hpp"
#include "image/detail/path_text.hpp"
#include "image/detail/pixels.hpp"
#include "image/detail/png_gray.hpp"
#include "image/detail/quiet_opencv.hpp"
#include "image/detail/replace_file.hpp"

namespace orvandel::image {

// Message text only: the test itself uses the array in keeps_16_bits, so both lists must change
// together.
const char* const gray16_extensions = ".png, .tif, .tiff, .pgm or .pnm";

namespace {

// Encodes in the format the path's extension names and replaces the file.
void encode_and_replace(const std::filesystem::path& path, const cv::Mat& mat, bool durable,
                        const std::vector<int>& params = {}) {
    const std::string ext = path.extension().string();
    const std::string quoted = detail::path_text(path);
    const std::string ext_text = detail::path_text(path.extension());
    std::vector<unsigned char> encoded;
    bool ok = false;
    try {
        const detail::quiet_opencv quiet;
        ok = detail::codecs().imencode(ext, mat, encoded, params);
    } catch (const cv::Exception& e) {
        throw std::runtime_error("cannot write '" + quoted + "': OpenCV has no encoder for '" + ext_text + "' files (" +
                                 e.err + ")");
    }
    if (!ok)
        throw std::runtime_error("cannot write '" + quoted + "': OpenCV failed to encode the image as '" + ext_text +
                                 "'");
    detail::replace_file(path, encoded.data(), encoded.size(), durable);
}

// OpenCV picks the encoder by the extension whatever its case.
std::string lower_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

// The encoders that keep 16 bits (OpenCV 4 writes others at 8, saturating).
bool keeps_16_bits(const std::filesystem::path& path) {
    constexpr std::array<std::string_view, 5> kept{".png", ".tif", ".tiff", ".pgm", ".pnm"};
    return std::ranges::find(kept, lower_extension(path)) != kept.end();
}

// One bit per pixel. Naming a level makes OpenCV leave the row filter to
// libpng, which filters no row under 8 bits; OpenCV's own fast setting forces
// the Sub filter, and at one bit that scrambles the runs of zeros between
// edges (a file a third larger). Under RLE deflate looks only for repeats of
// the byte before, the fastest search it has and the one those runs need;
// every level but 0 then writes the same bytes.
const std::vector<int> two_level_png{
    cv::IMWRITE_PNG_BILEVEL, 1, cv::IMWRITE_PNG_COMPRESSION, 1, cv::IMWRITE_PNG_STRATEGY, cv::IMWRITE_PNG_STRATEGY_RLE};

// 0 and 255 are the bytes that v + 1 takes to 1 and 0. One OR over every
// byte, with no early exit, is a loop the compiler vectorises: a tenth of the
// time of std::all_of's test for each byte in turn.
bool only_0_and_255(const std::vector<std::uint8_t>& pixels) {
    std::uint8_t others = 0;
    for (const std::uint8_t v : pixels) others |= static_cast<std::uint8_t>(static_cast<std::uint8_t>(v + 1) & 0xFE);
    return others == 0;
}

[[noreturn]] void refuse_no_pixels(int rows, int cols) {
    throw std::runtime_error("the image has no pixels (dims [" + std::to_string(rows) + ", " + std::to_string(cols) +
                             "])");
}

void check_extension(const std::filesystem::path& path) {
    if (path.extension().empty())
        throw std::runtime_error("'" + detail::path_text(path) +
                                 "' has no file extension to choose the image format by (.png, .jpg, ...)");
}

}  // namespace

gray_file prepare_gray(const std::filesystem::path& path, const tensor::Tensor<float>& t) {
    if (t.rank != 2)
        throw std::runtime_error("an image is a rank-2 tensor [rows, cols]; this one has rank " +
                                 std::to_string(t.rank));
    if (t.dims[0] == 0 || t.dims[1] == 0) refuse_no_pixels(t.dims[0], t.dims[1]);
    check_extension(path);
    gray_file image{path, t.dims[0], t.dims[1], {}};
    image.pixels.resize(static_cast<std::size_t>(t.length()));
    detail::floats_to_bytes(t.data, image.pixels.data(), image.pixels.size());
    return image;
}

gray_file prepare_mask(const std::filesystem::path& path, int rows, int cols, const std::uint8_t* mask) {
    if (rows <= 0 || cols <= 0) refuse_no_pixels(rows, cols);
    check_extension(path);
    gray_file image{path, rows, cols, {}, true};
    image.pixels.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    std::transform(mask, mask + image.pixels.size(), image.pixels.begin(),
                   [](std::uint8_t m) { return static_cast<std::uint8_t>(m != 0 ? 255 : 0); });
    return image;
}

void write_prepared(const gray_file& image, bool durable) {
    const bool one_bit = image.two_level && lower_extension(image.path) == ".png";
    if (one_bit && !only_0_and_255(image.pixels))
        throw std::invalid_argument("cannot write '" + detail::path_text(image.path) +
                                    "' at one bit per pixel: the image holds values other than 0 and 255");
    // A header over the pixels, no copy: imencode only reads them.
    const cv::Mat mat(image.rows, image.cols, CV_8UC1, const_cast<std::uint8_t*>(image.pixels.data()));
    if (one_bit) {
        // Written here as OpenCV would write it, so that a batch needs no codec library.
        if (std::optional<std::vector<unsigned char>> encoded = detail::encode_two_level_png(mat)) {
            detail::replace_file(image.path, encoded->data(), encoded->size(), durable);
            return;
        }
    }
    encode_and_replace(image.path, mat, durable, one_bit ? two_level_png : std::vector<int>{});
}

void write_prepared(const gray16_file& image, bool durable) {
    // An empty extension also fails this test, hence the two wordings below.
    if (!keeps_16_bits(image.path)) {
        const std::string ext = detail::path_text(image.path.extension());
        throw std::invalid_argument("cannot write '" + detail::path_text(image.path) + "': " +
                                    (ext.empty() ? std::string("it has no file extension to choose the format by")
                                                 : "'" + ext + "' files hold no 16-bit gray pixels") +
                                    "; 16-bit images are written as " + gray16_extensions +
                                    " files, or converted to 8 bits first");
    }
    // With no step given, rows are taken as contiguous: 1000 columns make a step of 2000 bytes.
    const cv::Mat mat(image.rows, image.cols, CV_16UC1, const_cast<std::uint16_t*>(image.pixels.data()));
    encode_and_replace(image.path, mat, durable);
}

void write_gray(const std::filesystem::path& path, const tensor::Tensor<float>& t, bool durable) {
    // The temporary lives until write_prepared returns, so the header over its pixels stays valid
    // throughout the encoding.
    write_prepared(prepare_gray(path, t), durable);
}

}  // namespace orvandel::image
