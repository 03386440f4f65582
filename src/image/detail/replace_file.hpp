#pragma once
// Writing a file so that a failure never leaves part of it behind: the bytes go
// to a fresh file in the same directory, which is then renamed over the path.
// The path holds either what it held before or every one of the new bytes.
//
// That holds for the processes that look at it; after a crash of the machine
// the rename may have reached the disk and the bytes not, unless the write is
// durable: then the file is flushed to disk before the rename and its folder
// after, so that the name never stands on a file the disk does not hold whole.
//
// A symbolic link is written through: its target (followed to the end of a
// chain of links) is the file replaced, in the target's own folder, and the
// link stays. A replaced file keeps its permissions, and its owner and group
// where the process may set them. A file with several hard links is replaced
// under the one name written to; the other names keep the old file.

#include <cstddef>
#include <filesystem>

namespace orvandel::image::detail {

// Throws std::runtime_error "cannot write '<path>': <reason>" on failure, having
// removed its temporary file. A durable write whose folder cannot be flushed
// after the rename fails too, with the new file in place.
void replace_file(const std::filesystem::path& path, const unsigned char* bytes, std::size_t size,
                  bool durable = false);

}  // namespace orvandel::image::detail
