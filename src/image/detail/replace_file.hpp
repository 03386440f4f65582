#pragma once
// Writing a file so that a failure never leaves part of it behind: the bytes go
// to a fresh file in the same directory, which is then renamed over the path.
// The path holds either what it held before or every one of the new bytes.

#include <cstddef>
#include <filesystem>

namespace orvandel::image::detail {

// Throws std::runtime_error "cannot write '<path>': <reason>" on failure, having
// removed its temporary file.
void replace_file(const std::filesystem::path& path, const unsigned char* bytes, std::size_t size);

}  // namespace orvandel::image::detail
