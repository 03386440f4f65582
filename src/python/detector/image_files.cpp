// imwrite: the counterpart of imread, writing through the image layer.

#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "detector.hpp"
#include "image/read.hpp"
#include "image/write.hpp"

namespace orvandel::detector {

namespace {

image_t decode_gray(const py::buffer& data) {
    // A contiguous byte view, held (with the object it views) through the call.
    const py::buffer_info view = data.request();
    if (view.ndim != 1 || view.itemsize != 1 || view.strides[0] != 1)
        throw py::type_error("decode_gray: expects the bytes of a file (bytes, bytearray or a contiguous byte buffer)");
    const auto* bytes = static_cast<const unsigned char*>(view.ptr);
    const auto size = static_cast<std::size_t>(view.size);
    const py::gil_scoped_release unlocked;
    return image::decode_gray(bytes, size);
}

void imwrite(const std::filesystem::path& path, const image_t& t, bool durable) {
    try {
        // The tensor is read with the interpreter lock held; other Python
        // threads may run while the copy is encoded and written.
        const image::gray_file prepared = image::prepare_gray(path, t);
        py::gil_scoped_release unlocked;
        image::write_prepared(prepared, durable);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("imwrite: ") + e.what());
    }
}

}  // namespace

void bind_image_files(py::module_& m) {
    m.def("decode_gray", &decode_gray, py::arg("data"),
          R"doc(Return the image that the bytes of an image file hold, as ``imread`` reads the file.

Any format OpenCV decodes, reduced to 8-bit gray (colour converted by
OpenCV). The interpreter lock is released while it decodes; nothing checks
the size the bytes declare, so a caller checks that first.

Raises
------
RuntimeError
    "decode_gray: not an image file OpenCV can decode", with OpenCV's own
    words where its decoder raised an error.
TypeError
    If `data` is not a contiguous buffer of bytes.
)doc");
    m.def("imwrite", &imwrite, py::arg("path"), py::arg("t"), py::kw_only(), py::arg("durable") = false,
          R"doc(Write a rank-2 tensor to an 8-bit grayscale image file.

Each element becomes the byte ``imshow`` shows for it: truncated toward zero
and reduced to its low eight bits (NaN and values outside the 32-bit integer
range give 0), so values 0 to 255 are written as they are. The image is
encoded in memory and then written to a temporary file in the target folder
that is renamed over `path`: on failure `path` holds what it held before and
no other file is left behind. That holds for every process that reads the
file; after a crash of the machine (a power loss), only a durable write is
sure of it. The interpreter lock is released while the image is encoded and
written.

Parameters
----------
path : str, bytes or os.PathLike
    File to write. Its extension (``.png``, ``.jpg``, ``.bmp``, ``.tif``,
    ...) chooses the format; an existing file is replaced.
t : Tensor
    Rank-2 tensor ``[rows, cols]`` with at least one pixel.
durable : bool, keyword-only, optional
    Flush the file to disk (``fsync``) before renaming it over `path`, and
    the folder after, so that a file under its final name is complete even
    after a crash of the machine. Costs a wait for the disk on every call.
    Default False.

Returns
-------
None

Raises
------
RuntimeError
    If `t` does not have rank 2 or has no pixels, if `path` has no
    extension or one no image encoder knows, or if the file cannot be
    written (missing folder, no permission, full disk) or, with `durable`,
    flushed to disk; the message says which.
TypeError
    If `path` is not a path or `t` is not a Tensor.

Examples
--------
>>> from orvandel import from_list, imread, imwrite
>>> imwrite("gray.png", from_list([[0, 128, 255], [300, -1, 1e10]]))
>>> imread("gray.png").get(1, 0), imread("gray.png").get(1, 1)
(44.0, 255.0)
)doc");
}

}  // namespace orvandel::detector
