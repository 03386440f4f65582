#pragma once
// The gray PNGs of a batch, read and written through libpng directly, so that
// a process handling only them never loads OpenCV's codecs (codecs.hpp).
//
// Reading takes only the files whose pixels OpenCV would return unchanged:
// one gray channel of 8 bits (or of 16, when the caller keeps the depth),
// with no chunk that could change a pixel (a palette, transparency, an Exif
// orientation, animation, anything unknown). Every other file, and any file
// libpng fails on, is left to OpenCV, which then reads or refuses it exactly
// as it always has; the result of a file taken here is OpenCV's, pixel for
// pixel (the tests hold the two together).

#include <opencv2/core/mat.hpp>

#include <cstddef>
#include <optional>
#include <vector>

namespace orvandel::image::detail {

// The pixels as a CV_8UC1 or CV_16UC1 matrix, or nothing when the file is
// one to leave to OpenCV. `keep_depth` is OpenCV's IMREAD_ANYDEPTH.
std::optional<cv::Mat> decode_plain_gray_png(const unsigned char* data, std::size_t size, bool keep_depth);

// A CV_8UC1 matrix of 0 and 255 as a one-bit gray PNG, as OpenCV writes one
// with PNG_BILEVEL, level 1 and the RLE strategy; nothing if libpng fails.
std::optional<std::vector<unsigned char>> encode_two_level_png(const cv::Mat& mat);

}  // namespace orvandel::image::detail
