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

// Names unique within the process (a counter) and across processes (the pid);
// O_EXCL settles any remaining collision by trying the next name.
std::atomic<unsigned> temp_counter{0};

}  // namespace

void replace_file(const fs::path& path, const unsigned char* bytes, std::size_t size) {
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

    auto abandon = [&](int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        fail(path, std::strerror(err));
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
    // close reports delayed write errors (a full disk on NFS, for one).
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) abandon(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) abandon(errno);
}

}  // namespace orvandel::image::detail
