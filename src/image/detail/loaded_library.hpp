#pragma once
// An OpenCV library opened by its soname on first use instead of linked, so
// that a process pays for loading it (and everything it depends on) only
// when it needs it. Its functions are looked up by their C++ names; each
// user checks, at compile time, that its pointer types are those of the
// library's header.

#include <dlfcn.h>

#include <string>

namespace orvandel::image::detail {

class loaded_library {
public:
    explicit loaded_library(const char* soname) : name_(soname) {
        handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            const char* why = dlerror();
            error_ = why != nullptr ? why : name_ + " not found";
        }
    }

    // Null, with error() saying so, when the library or the name is missing.
    template <class Fn>
    Fn function(const char* mangled) {
        if (handle_ == nullptr) return nullptr;
        void* found = dlsym(handle_, mangled);
        if (found == nullptr && error_.empty()) error_ = name_ + " lacks " + mangled;
        return reinterpret_cast<Fn>(found);
    }

    // Empty when the library and every function asked for were found.
    const std::string& error() const { return error_; }

private:
    std::string name_;
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace orvandel::image::detail
