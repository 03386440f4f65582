#pragma once
// Writing a tensor as an image file: the counterpart of read_gray. The bytes
// are those show_gray draws, encoded in memory first, so that an encoder
// failure touches no file, and then written by replacing the path whole: the
// path holds either what it held before or the complete new file. A durable
// write holds to that across a crash of the machine too (see replace_file).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tensor/tensor.hpp"

namespace orvandel::image {

// An image checked and converted for writing, holding no reference to the
// tensor it came from: encoding and writing it may run while the tensor
// changes (the Python binding lets other threads run meanwhile).
struct gray_file {
    std::filesystem::path path;
    int rows = 0;
    int cols = 0;
    std::vector<std::uint8_t> pixels;  // rows x cols, row-major
    // Every pixel is 0 or 255, as an edge map's are. A .png file then stores
    // one bit per pixel, which encodes in about half the time of the 8-bit
    // file and in a smaller file than any 8-bit level gives; every PNG reader
    // decodes it, and OpenCV back to 0 and 255. Other formats write 8 bits.
    bool two_level = false;
};

// Checks that `t` has rank 2 and pixels and that `path` has an extension to
// choose the format by, and converts the elements to bytes. Throws
// std::runtime_error saying which of these is wrong.
gray_file prepare_gray(const std::filesystem::path& path, const tensor::Tensor<float>& t);

// A mask for writing: `rows` x `cols` bytes, row-major, zero for false and
// anything else for true, become 0 and 255 in a two_level image. Throws
// std::runtime_error, as prepare_gray, for no pixels or no extension.
gray_file prepare_mask(const std::filesystem::path& path, int rows, int cols, const std::uint8_t* mask);

// Encodes in the format the extension names and replaces the file. Throws
// std::runtime_error "cannot write '<path>': <reason>" when OpenCV has no
// encoder for the extension, encoding fails or the file system refuses; no
// file, temporary or not, is left behind then. `durable` flushes the file to
// disk before the rename and the folder after it; a failed flush is a failed
// write. A two_level image bound for a .png file with a pixel other than 0
// or 255 is refused with std::invalid_argument before anything is encoded:
// one bit would keep only whether the pixel is zero.
void write_prepared(const gray_file& image, bool durable = false);

// 16-bit gray pixels, for the formats whose OpenCV encoders keep all 16 bits.
struct gray16_file {
    std::filesystem::path path;
    int rows = 0;
    int cols = 0;
    std::vector<std::uint16_t> pixels;  // rows x cols, row-major
};

// The extensions whose encoders keep 16 bits, in words for a message:
// ".png, .tif, .tiff, .pgm or .pnm".
extern const char* const gray16_extensions;

// As write_prepared for 8-bit pixels. Throws std::invalid_argument "cannot
// write '<path>': ..." naming gray16_extensions when the extension names a
// format that would keep fewer bits (or none: no extension), before anything
// is encoded.
void write_prepared(const gray16_file& image, bool durable = false);

// Both steps in one.
void write_gray(const std::filesystem::path& path, const tensor::Tensor<float>& t, bool durable = false);

}  // namespace orvandel::image
