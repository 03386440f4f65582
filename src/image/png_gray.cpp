#include "image/detail/png_gray.hpp"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace orvandel::image::detail {

namespace {

constexpr std::array<unsigned char, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint32_t big_endian(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Chunks that carry no pixels and change none: OpenCV ignores them, and so
// does libpng unless asked. Anything else sends the file to OpenCV.
bool harmless(std::string_view type) {
    constexpr std::array<std::string_view, 5> kept{"pHYs", "tEXt", "zTXt", "iTXt", "tIME"};
    return std::ranges::find(kept, type) != kept.end();
}

struct header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int depth = 0;
};

// The IHDR of a plain gray file whose every chunk is one this path knows, or nothing.
std::optional<header> plain_gray_header(const unsigned char* data, std::size_t size, bool keep_depth) {
    if (size < 8 + 25 || !std::equal(signature.begin(), signature.end(), data)) return std::nullopt;
    header h;
    std::size_t at = 8;
    bool first = true;
    bool image_data = false;
    while (true) {
        if (size - at < 12) return std::nullopt;
        const std::uint32_t length = big_endian(data + at);
        const std::string_view type(reinterpret_cast<const char*>(data + at + 4), 4);
        if (length > size - at - 12) return std::nullopt;
        const unsigned char* body = data + at + 8;
        if (first) {
            // Gray (colour type 0), standard compression and filtering, 8 bits or (kept) 16.
            if (type != "IHDR" || length != 13 || body[9] != 0 || body[10] != 0 || body[11] != 0 || body[12] > 1)
                return std::nullopt;
            h.width = big_endian(body);
            h.height = big_endian(body + 4);
            h.depth = body[8];
            if (h.depth != 8 && !(h.depth == 16 && keep_depth)) return std::nullopt;
            first = false;
        } else if (type == "IDAT") {
            image_data = true;
        } else if (type == "IEND") {
            return image_data ? std::optional(h) : std::nullopt;
        } else if (!harmless(type)) {
            return std::nullopt;
        }
        at += 12 + std::size_t{length};
    }
}

// OpenCV's own bound on what it decodes, which the caller may have lowered
// through its environment variable; a value this code does not read as a
// plain count leaves the file to OpenCV.
bool within_opencv_limits(const header& h) {
    constexpr std::uint64_t widest = std::uint64_t{1} << 20;
    if (h.width == 0 || h.height == 0 || h.width > widest || h.height > widest) return false;
    std::uint64_t most = std::uint64_t{1} << 30;
    if (const char* set = std::getenv("OPENCV_IO_MAX_IMAGE_PIXELS"); set != nullptr) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(set, &end, 10);
        if (end == set || *end != '\0' || errno != 0 || *set == '-') return false;
        most = value;
    }
    return std::uint64_t{h.width} * h.height <= most;
}

[[noreturn]] void fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void ignore(png_structp, png_const_charp) {}

struct source {
    const unsigned char* data;
    std::size_t size;
    std::size_t at;
};

void read_bytes(png_structp png, png_bytep out, std::size_t count) {
    auto* from = static_cast<source*>(png_get_io_ptr(png));
    if (count > from->size - from->at) png_error(png, "read past the end");
    std::memcpy(out, from->data + from->at, count);
    from->at += count;
}

// libpng reports errors by longjmp: everything it may jump over lives in the
// callers' frames, and the functions that set the jump hold no object with a
// destructor.
bool read_rows(png_structp png, png_infop info, png_bytepp rows, bool sixteen) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    if (sixteen) png_set_swap(png);  // the file's big-endian samples in this machine's order
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    return true;
}

struct sink {
    std::vector<unsigned char> bytes;
    bool out_of_memory = false;
};

// No exception may cross libpng's C frames: a failed append is noted and
// the result given up once libpng returns.
void write_bytes(png_structp png, png_bytep data, std::size_t count) {
    auto* to = static_cast<sink*>(png_get_io_ptr(png));
    if (to->out_of_memory) return;
    try {
        to->bytes.insert(to->bytes.end(), data, data + count);
    } catch (const std::bad_alloc&) {
        to->out_of_memory = true;
    }
}
void flush_nothing(png_structp) {}

bool write_rows(png_structp png, png_infop info, std::uint32_t width, std::uint32_t height, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    png_set_compression_level(png, 1);
    png_set_compression_strategy(png, Z_RLE);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
    return true;
}

}  // namespace

std::optional<cv::Mat> decode_plain_gray_png(const unsigned char* data, std::size_t size, bool keep_depth) {
    const std::optional<header> h = plain_gray_header(data, size, keep_depth);
    if (!h || !within_opencv_limits(*h)) return std::nullopt;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, fail, ignore);
    if (png == nullptr) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::nullopt;
    }
    source from{data, size, 0};
    png_set_read_fn(png, &from, read_bytes);
    const bool sixteen = h->depth == 16;
    std::optional<cv::Mat> mat;
    try {
        mat.emplace(static_cast<int>(h->height), static_cast<int>(h->width), sixteen ? CV_16UC1 : CV_8UC1);
    } catch (...) {
        png_destroy_read_struct(&png, &info, nullptr);
        throw;
    }
    std::vector<png_bytep> rows(h->height);
    for (std::uint32_t r = 0; r < h->height; ++r) rows[r] = mat->ptr(static_cast<int>(r));
    const bool ok = read_rows(png, info, rows.data(), sixteen);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) return std::nullopt;
    return mat;
}

std::optional<std::vector<unsigned char>> encode_two_level_png(const cv::Mat& mat) {
    if (mat.type() != CV_8UC1 || mat.empty()) return std::nullopt;
    const auto width = static_cast<std::uint32_t>(mat.cols);
    const auto height = static_cast<std::uint32_t>(mat.rows);
    const std::size_t row_bytes = (std::size_t{width} + 7) / 8;
    // Eight pixels a byte, the first the highest bit; 255 is a set bit.
    std::vector<unsigned char> packed(row_bytes * height, 0);
    for (std::uint32_t r = 0; r < height; ++r) {
        const std::uint8_t* in = mat.ptr<std::uint8_t>(static_cast<int>(r));
        unsigned char* out = packed.data() + std::size_t{r} * row_bytes;
        for (std::uint32_t c = 0; c < width; ++c)
            out[c >> 3] = static_cast<unsigned char>(out[c >> 3] | ((in[c] >> 7) << (7 - (c & 7))));
    }
    std::vector<png_bytep> rows(height);
    for (std::uint32_t r = 0; r < height; ++r) rows[r] = packed.data() + std::size_t{r} * row_bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, fail, ignore);
    if (png == nullptr) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return std::nullopt;
    }
    sink to;
    png_set_write_fn(png, &to, write_bytes, flush_nothing);
    const bool ok = write_rows(png, info, width, height, rows.data());
    png_destroy_write_struct(&png, &info);
    if (!ok || to.out_of_memory) return std::nullopt;
    return std::move(to.bytes);
}

}  // namespace orvandel::image::detail
