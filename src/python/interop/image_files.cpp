// imwrite: the counterpart of imread. The bytes are those imshow would draw
// (the bridge's tensor2mat), encoded in memory first, so that an encoder
// failure touches no file, and then written by replacing the path whole.

#include <pybind11/stl/filesystem.h>

#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/convert.hpp"
#include "interop.hpp"
#include "replace_file.hpp"

namespace orvandel::interop {

namespace {

namespace fs = std::filesystem;

void imwrite(const fs::path& path, const tensor_f& t) {
    if (t.rank != 2)
        throw std::runtime_error("imwrite: an image is a rank-2 tensor [rows, cols]; this one has rank " +
                                 std::to_string(t.rank));
    if (t.dims[0] == 0 || t.dims[1] == 0)
        throw std::runtime_error("imwrite: the image has no pixels (dims [" + std::to_string(t.dims[0]) + ", " +
                                 std::to_string(t.dims[1]) + "])");
    const std::string ext = path.extension().string();
    if (ext.empty())
        throw std::runtime_error("imwrite: '" + path.string() +
                                 "' has no file extension to choose the image format by (.png, .jpg, ...)");
    const cv::Mat mat = image::tensor2mat(t);

    // The tensor is not touched from here on: other Python threads may run
    // while the image is encoded and written.
    py::gil_scoped_release unlocked;
    std::vector<unsigned char> encoded;
    bool ok = false;
    try {
        ok = cv::imencode(ext, mat, encoded);
    } catch (const cv::Exception& e) {
        throw std::runtime_error("imwrite: cannot write '" + path.string() + "': OpenCV has no encoder for '" +
                                 ext + "' files (" + e.err + ")");
    }
    if (!ok)
        throw std::runtime_error("imwrite: cannot write '" + path.string() + "': OpenCV failed to encode the image as '" +
                                 ext + "'");
    try {
        replace_file(path, encoded.data(), encoded.size());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("imwrite: ") + e.what());
    }
}

}  // namespace

void bind_image_files(py::module_& m) {
    m.def("imwrite", &imwrite, py::arg("path"), py::arg("t"),
          "Write a rank-2 tensor as an 8-bit grayscale image, in the format its extension names.\n"
          "Pixels are converted as imshow converts them. On failure nothing is left at the path.");
}

}  // namespace orvandel::interop
