// imwrite: the counterpart of imread, writing through the image layer.

#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "image/write.hpp"
#include "interop.hpp"

namespace orvandel::interop {

namespace {

// The path arrives through the filesystem caster of pybind11/stl/filesystem.h; without that
// include the binding could not convert the argument.
void imwrite(const std::filesystem::path& path, const tensor_f& t, bool durable) {
    // One try spans both stages, so a refused tensor and a failed write get the same prefix.
    // Exceptions outside runtime_error, such as std::bad_alloc, pass through unchanged.
    try {
        // The tensor is read with the interpreter lock held; other Python
        // threads may run while the copy is encoded and written.
        const image::gray_file prepared = image::prepare_gray(path, t);
        // From here on `t` must not be touched. Being declared last in the try block, this guard
        // is destroyed first, on return or during unwinding, so the lock is held again before
        // `prepared` is freed and before the handler runs.
        py::gil_scoped_release unlocked;
        image::write_prepared(prepared, durable);
    } catch (const std::runtime_error& e) {
        // A plain runtime_error replaces any derived type, filesystem_error included, keeping only
        // its text; pybind11 raises it as RuntimeError.
        throw std::runtime_error(std::string("imwrite: ") + e.what());
    }
}

}  // namespace

// Needs Tensor registered already, which the module's entry point ensures by importing _orvandel
// first.
void bind_image_files(py::module_& m) {
    // After kw_only a third positional argument is a TypeError. In the docstring's example 300 is
    // 256 + 44 and leaves 44, while -1 has all low bits set and leaves 255.
    m.def("imwrite", &imwrite, py::arg("path"), py::arg("t"), py::kw_only(), py::arg("durable") = false,
          R"doc(Write a rank-2 tensor to an 8-bit grayscale image file.

Each element becomes the byte ``imshow`` shows for it: truncated toward zero
and reduced to its low eight bits (NaN and values outside the 32-bit integer
range give 0), so values 0 to 255 are written as they are. The image is
encoded in memory and then written to a temporary file in the target folder
that is renamed over `path`: on failure `path` holds what it held before and
no other file is left behind. That holds for every process that reads the
file; after a crash of the machine (a power loss), only a durable write is
sure of it.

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

Examples
--------
>>> from orvandel import from_list, imread, imwrite
>>> imwrite("gray.png", from_list([[0, 128, 255], [300, -1, 1e10]]))
>>> imread("gray.png").get(1, 0), imread("gray.png").get(1, 1)
(44.0, 255.0)
)doc");
}

}  // namespace orvandel::interop
