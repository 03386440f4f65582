#include "image/detail/replace_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orvandel::image::detail {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const fs::path& path, const std::string& reason) {
    throw std::runtime_error("cannot write '" + path.string() + "': " + reason);
}

// Flushes a folder's entries, a rename among them, to disk. A file system that
// cannot flush a folder says EINVAL: it offers nothing more to wait for.
int sync_folder(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int err = (::fsync(fd) == 0 || errno == EINVAL) ? 0 : errno;
    ::close(fd);
    return err;
}

// Names unique within the process (a counter) and across processes (the pid);
// O_EXCL settles any remaining collision by trying the next name.
std::atomic<unsigned> temp_counter{0};

}  // namespace

void replace_file(const fs::path& path, const unsigned char* bytes, std::size_t size, bool durable) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") fail(path, "the path names a directory, not a file");
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");

    fs::path temp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temp = dir / ("." + name.string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                      std::to_string(temp_counter.fetch_add(1)));
        // 0666 under the process's umask: the same mode a plain create gives.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) fail(path, std::strerror(errno));
    }

    auto abandon = [&](int err, const char* step = "") {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        fail(path, step + std::string(std::strerror(err)));
    };
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            abandon(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // Before the rename: once the name stands on the file, the bytes must already be on disk.
    if (durable && ::fsync(fd) != 0) abandon(errno, "the file could not be flushed to disk: ");
    // close reports delayed write errors (a full disk on NFS, for one).
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) abandon(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) abandon(errno);
    if (!durable) return;
    if (const int err = sync_folder(dir); err != 0)
        fail(path,
             "the new file is in place, but its folder could not be flushed to disk, so a crash of the "
             "machine may still undo the write: " +
                 std::string(std::strerror(err)));
}

}  // namespace orvandel::image::detail
