/*
 * Finds out whether a window could be opened by trying the connection itself. display_problem
 * splits QT_QPA_PLATFORM into platform names and probes X11 or Wayland for each in turn until one
 * can be used. A probe returns an empty string for success and a reason otherwise, and closes its
 * connection before returning. The environment is read afresh on each call, while the libxcb
 * functions are looked up once and kept for the life of the process.
 */
#include "image/detail/display.hpp"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace orvandel::image::detail {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// libxcb is loaded at run time rather than linked: highgui's Qt already pulls
// it into the process, and the module gains no dependency of its own.
struct xcb_api {
    using connect_fn = void* (*)(const char*, int*);
    using has_error_fn = int (*)(void*);
    using disconnect_fn = void (*)(void*);
    connect_fn connect = nullptr;
    has_error_fn has_error = nullptr;
    disconnect_fn disconnect = nullptr;
    std::string load_error;

    // Leaves load_error empty only when all three functions were found, so it must be tested
    // before the pointers are used. The library is never closed, which keeps the pointers valid
    // for the static instance in x11_problem.
    xcb_api() {
        void* lib = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
        if (!lib) {
            const char* e = dlerror();
            load_error = e ? e : "libxcb.so.1 not found";
            return;
        }
        connect = reinterpret_cast<connect_fn>(dlsym(lib, "xcb_connect"));
        has_error = reinterpret_cast<has_error_fn>(dlsym(lib, "xcb_connection_has_error"));
        disconnect = reinterpret_cast<disconnect_fn>(dlsym(lib, "xcb_disconnect"));
        if (!connect || !has_error || !disconnect) load_error = "libxcb.so.1 lacks the connection functions";
    }
};

const char* xcb_error_text(int code) {
    switch (code) {
        case 1: return "the connection failed (no X server there, or it refused us)";
        case 2: return "the server lacks a required extension";
        case 3: return "out of memory";
        case 4: return "request too long";
        case 5: return "the display name cannot be parsed";
        case 6: return "the server has no such screen";
        default: return "the connection failed";
    }
}

// The same handshake Qt's xcb platform performs (address, authorisation, screen).
std::string x11_problem() {
    const std::string display = env("DISPLAY");
    if (display.empty()) return "DISPLAY is not set";
    static const xcb_api xcb;
    if (!xcb.load_error.empty()) return "cannot load libxcb to reach DISPLAY " + display + ": " + xcb.load_error;
    int screen = 0;
    // xcb_connect returns a connection object even on failure, never null, so the error is read
    // from that object and it is released in both cases. The code is taken first because
    // disconnecting frees the object.
    void* conn = xcb.connect(display.c_str(), &screen);
    const int code = xcb.has_error(conn);
    xcb.disconnect(conn);
    if (code != 0) return "cannot open X display '" + display + "': " + xcb_error_text(code);
    return {};
}

// With WAYLAND_DISPLAY unset and XDG_RUNTIME_DIR=/run/user/1000, the socket tried is
// /run/user/1000/wayland-0. An absolute WAYLAND_DISPLAY is used as it stands and needs no runtime
// directory.
std::string wayland_problem() {
    std::string name = env("WAYLAND_DISPLAY");
    if (name.empty()) name = "wayland-0";
    std::string path = name;
    if (name.front() != '/') {
        const std::string runtime = env("XDG_RUNTIME_DIR");
        if (runtime.empty()) return "XDG_RUNTIME_DIR is not set, so the Wayland socket cannot be found";
        path = runtime + "/" + name;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The >= keeps room for the terminating null that memcpy copies too: sun_path has 108 bytes on
    // Linux, so the longest path that fits has 107 characters.
    if (path.size() >= sizeof addr.sun_path) return "the Wayland socket path '" + path + "' is too long";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "cannot create a socket for Wayland";
    // Connecting, unlike a test that the path exists, tells a listening compositor from a socket
    // file left behind by one that has ended.
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (!ok) return "no Wayland compositor listens on '" + path + "'";
    return {};
}

// QT_QPA_PLATFORM holds "name[:options]" entries separated by ';', tried in order.
std::vector<std::string> platform_names(const std::string& value) {
    // Empty entries are dropped: "wayland;;xcb:opt" gives "wayland" and "xcb", while ";" gives no
    // names at all, which display_problem treats like an unset variable.
    std::vector<std::string> names;
    std::string_view rest = value;
    while (!rest.empty()) {
        const auto end = rest.find(';');
        std::string_view entry = rest.substr(0, end);
        entry = entry.substr(0, entry.find(':'));
        if (!entry.empty()) names.emplace_back(entry);
        // Without this exit, npos + 1 would wrap to 0, remove nothing and repeat the last entry
        // without end.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return names;
}

}  // namespace

std::string display_problem() {
    const std::string chosen = env("QT_QPA_PLATFORM");
    const auto names = platform_names(chosen);
    // Unset, Qt here opens the X display named by DISPLAY.
    if (names.empty()) {
        const std::string why = x11_problem();
        if (why.empty()) return {};
        return why +
               "; start an X server (or Xvfb) and set DISPLAY to it, or set QT_QPA_PLATFORM=offscreen "
               "to draw without a screen";
    }
    std::string reasons;
    for (const auto& name : names) {
        std::string why;
        if (name == "xcb")
            why = x11_problem();
        else if (name.starts_with("wayland"))
            why = wayland_problem();
        else
            return {};  // offscreen, vnc, eglfs...: chosen on purpose, needs no display server
        // One usable name is enough, and the reasons gathered from earlier names are then
        // discarded.
        if (why.empty()) return {};
        reasons += (reasons.empty() ? "" : "; ") + name + ": " + why;
    }
    return "QT_QPA_PLATFORM=" + chosen + " cannot be used (" + reasons + ")";
}

}  // namespace orvandel::image::detail
