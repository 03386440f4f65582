#pragma once
// OpenCV's image codecs, loaded on their first use rather than linked.
// libopencv_imgcodecs brings GDAL and through it some 150 libraries, whose
// loading is most of a process's start (about 90 ms); the package reads and
// writes the plain gray PNGs of a batch itself (png_gray.hpp), so such a
// batch never loads it, and every other file goes to OpenCV as before.

#include <opencv2/core/mat.hpp>

#include <string>
#include <vector>

namespace orvandel::image::detail {

struct codecs_api {
    using imread_fn = cv::Mat (*)(const std::string&, int);
    using imdecode_fn = cv::Mat (*)(const cv::_InputArray&, int);
    using imencode_fn = bool (*)(const std::string&, const cv::_InputArray&, std::vector<unsigned char>&,
                                 const std::vector<int>&);
    imread_fn imread = nullptr;
    imdecode_fn imdecode = nullptr;
    imencode_fn imencode = nullptr;
};

// Throws std::runtime_error, naming the library, when it cannot be loaded.
const codecs_api& codecs();

}  // namespace orvandel::image::detail
