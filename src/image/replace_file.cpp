#include "image/detail/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "image/detail/path_text.hpp"

namespace orvandel::image::detail {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const fs::path& path, const std::string& reason) {
    throw std::runtime_error("cannot write '" + path_text(path) + "': " + reason);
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

// The file a write to `path` lands on, as open() would find it: symbolic links
// at the end of the path are followed (relative ones from their own folder),
// so that a link keeps pointing where it did and its target gets the new
// bytes. A dangling link names the file to create. Anything lstat cannot look
// at is left for the write itself to report.
fs::path final_target(const fs::path& path) {
    constexpr int max_links = 40;  // Linux's own limit before ELOOP
    fs::path target = path;
    for (int links = 0;; ++links) {
        struct stat st{};
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
        if (links == max_links) fail(path, std::strerror(ELOOP));
        std::error_code error;
        const fs::path link = fs::read_symlink(target, error);
        if (error) fail(path, error.message());
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
}

// Temporary names are short and fixed in length, so that one fits wherever the
// final name does (a name derived from the final one runs past the file
// system's limit when that one is close to it). The bits mix the process, a
// counter and the clock; O_EXCL settles any remaining collision by trying the
// next name.
std::atomic<std::uint64_t> temp_counter{0};

std::string temp_name() {
    std::uint64_t x =
        (static_cast<std::uint64_t>(::getpid()) << 32) ^ temp_counter.fetch_add(1) ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9e3779b97f4a7c15ULL;
    // splitmix64's finaliser: every input bit reaches every output bit.
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    char name[16];
    std::snprintf(name, sizeof name, ".%08x.tmp", static_cast<unsigned>(x & 0xffffffffu));
    return name;
}

// Gives the new file the old one's owner and permissions, where the process may:
// a private file stays private, a group's file stays the group's. The owner
// first, since changing it clears the set-user-ID and set-group-ID bits; those
// are not copied onto a file whose owner could not be kept. Only a root process
// may give a file to another user, and a user may give one only to a group of
// theirs: otherwise the file becomes the writer's, as any newly created file
// does. A mode the file system refuses leaves the file at 0600, never more open
// than the old one.
void keep_owner_and_mode(int fd, const struct stat& old) {
    bool owner_kept = old.st_uid == ::geteuid() && old.st_gid == ::getegid();
    if (!owner_kept) owner_kept = ::fchown(fd, old.st_uid, old.st_gid) == 0;
    mode_t mode = old.st_mode & 07777;
    if (!owner_kept) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    (void)::fchmod(fd, mode);
}

}  // namespace

// A path with more than one hard link is replaced like any other: the path gets
// the new file and the other names keep the old one. Writing in place instead
// would keep the link but give up what replace_file promises, that a reader (or
// a crash) never meets half an image; a program that rewrites an image shared
// under several names expects that promise more than the sharing.
void replace_file(const fs::path& path, const unsigned char* bytes, std::size_t size, bool durable) {
    const fs::path target = final_target(path);
    const fs::path name = target.filename();
    if (name.empty() || name == "." || name == "..") fail(path, "the path names a directory, not a file");
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");

    struct stat old{};
    const bool replacing = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);

    fs::path temp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temp = dir / temp_name();
        // A new file gets 0666 under the process's umask, as a plain create
        // does; a replacement starts private and gets the old file's mode
        // before any byte is written.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replacing ? 0600 : 0666);
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) fail(path, std::strerror(errno));
    }
    if (replacing) keep_owner_and_mode(fd, old);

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
    if (::rename(temp.c_str(), target.c_str()) != 0) abandon(errno);
    if (!durable) return;
    if (const int err = sync_folder(dir); err != 0)
        fail(path,
             "the new file is in place, but its folder could not be flushed to disk, so a crash of the "
             "machine may still undo the write: " +
                 std::string(std::strerror(err)));
}

}  // namespace orvandel::image::detail
