// imread and imshow: files and windows through OpenCV. Paths and titles come
// in as str (taken as UTF-8), bytes or bytearray.

#include <pybind11/stl.h>

#include <stdexcept>
#include <string>

#include "bindings.hpp"
#include "image/read.hpp"
#include "image/show.hpp"

namespace orvandel::python {

namespace {

image_t imread(const std::string& path) {
    if (path.empty()) throw std::runtime_error("imread: path is empty");
    // The C file functions would stop at the first NUL and read another file
    // than the one named.
    if (path.find('\0') != std::string::npos) throw std::runtime_error("imread: path contains a NUL byte");
    return image::read_gray(path);
}

void imshow(const image_t& t, const std::string& title, int delay_ms) { image::show_gray(t, title, delay_ms); }

}  // namespace

void bind_image_functions(py::module_& m) {
    m.def("imread", &imread, py::arg("path"), "Read an image as grayscale Tensor<float>.");
    m.def("imshow", &imshow, py::arg("tensor"), py::arg("title") = "Halvarin", py::arg("delay_ms") = 0,
          "Show a tensor in an OpenCV window.");
}

}  // namespace orvandel::python
