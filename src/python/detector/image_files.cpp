// Image files through the image layer: bytes decoded to a Tensor or to an
// array at the file's own depth, tensors and 16-bit arrays written.

#include <pybind11/numpy.h>
#include <pybind11/stl/filesystem.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tensor_caster.hpp"
#include "detector.hpp"
#include "image/read.hpp"
#include "image/write.hpp"

namespace orvandel::detector {

namespace {

// A contiguous byte view, held (with the object it views) through the call.
py::buffer_info file_bytes(const py::buffer& data, const char* caller) {
    // Not const, because a buffer_info can be moved but not copied, and it is returned by value.
    // The buffer stays exported until the caller's copy is destroyed.
    py::buffer_info view = data.request();
    // Refuses wider items, such as a uint16 array, and strided views, such as memoryview(b)[::2].
    // An empty buffer can pass and is left to the decoder. The caller's name opens the message, so
    // that the error names the function Python called.
    if (view.ndim != 1 || view.itemsize != 1 || view.strides[0] != 1)
        throw py::type_error(std::string(caller) +
                             ": expects the bytes of a file (bytes, bytearray or a contiguous byte buffer)");
    return view;
}

// The result is a plain C++ tensor while the lock is released; pybind11 wraps it as a Tensor after
// this function has returned and the lock is held again.
image_t decode_gray(const py::buffer& data) {
    const py::buffer_info view = file_bytes(data, "decode_gray");
    const auto* bytes = static_cast<const unsigned char*>(view.ptr);
    const auto size = static_cast<std::size_t>(view.size);
    // Must come after `view`: locals are destroyed in reverse order, so the lock is back before
    // the buffer is released to Python.
    const py::gil_scoped_release unlocked;
    return image::decode_gray(bytes, size);
}

// Decodes without the lock, then hands the pixel vector to a capsule that serves as the array's
// base, so the pixels are not copied on their way to NumPy.
py::array decode_image(const py::buffer& data) {
    const py::buffer_info view = file_bytes(data, "decode_image");
    const auto* bytes = static_cast<const unsigned char*>(view.ptr);
    const auto size = static_cast<std::size_t>(view.size);
    // Declared outside the block so that it outlives the released lock: the capsule, dtype and
    // array made below are Python objects and need the lock.
    image::gray_image decoded;
    {
        const py::gil_scoped_release unlocked;
        decoded = image::decode_image(bytes, size);
    }
    // The array takes the decoded pixels as they are; the capsule frees them with it.
    auto pixels = std::make_unique<std::vector<unsigned char>>(std::move(decoded.pixels));
    // Taken from the vector on the heap, since decoded.pixels has been moved from. The rows, cols
    // and dtype of `decoded` were not moved and are still good below.
    void* at = pixels->data();
    // If making the capsule throws, `pixels` still owns the vector and frees it; once it is made,
    // the release on the next line prevents a second delete.
    const py::capsule owner(pixels.get(), [](void* p) { delete static_cast<std::vector<unsigned char>*>(p); });
    pixels.release();
    // With `owner` as base the array refers to `at` directly. If this constructor throws, the
    // capsule's own reference count frees the vector.
    return py::array(py::dtype(decoded.dtype), {decoded.rows, decoded.cols}, at, owner);
}

// An array an image file can hold: 2-D, with pixels, each side within int.
void check_writable_shape(const py::array& pixels, const char* caller) {
    // The rank is tested first because shape(0) and shape(1) raise an index error of their own on
    // an array with fewer axes. The upper bound is what makes the casts to int in write_gray16 and
    // write_mask exact. Shape (0, 5) is refused as having no pixels.
    if (pixels.ndim() != 2 || pixels.shape(0) == 0 || pixels.shape(1) == 0 || pixels.shape(0) > INT32_MAX ||
        pixels.shape(1) > INT32_MAX)
        throw py::value_error(std::string(caller) + ": expects a 2-D array with pixels, got shape " +
                              std::string(py::str(pixels.attr("shape"))));
}

// Checks type and shape, takes a private copy under the lock, then encodes and writes that copy
// without it.
void write_gray16(const std::filesystem::path& path, const py::array& pixels, bool durable) {
    // Kind and size leave byte order open: big-endian uint16 passes and is converted below, while
    // int16 has kind 'i' and is refused rather than reinterpreted.
    if (pixels.dtype().kind() != 'u' || pixels.itemsize() != 2)
        throw py::type_error("write_gray16: expects an array of dtype uint16, not " +
                             std::string(py::str(pixels.dtype())));
    check_writable_shape(pixels, "write_gray16");
    // Copied in native byte order and C order with the interpreter lock held:
    // other threads may change the array while the copy is encoded.
    const py::array_t<std::uint16_t, py::array::c_style | py::array::forcecast> packed(pixels);
    image::gray16_file prepared{path, static_cast<int>(packed.shape(0)), static_cast<int>(packed.shape(1)), {}};
    // `packed` can be the caller's own array when its layout already fits, so this is the copy
    // that later writes by other threads cannot reach. size() counts elements, as the pointer
    // arithmetic does: a 2 x 3 array gives 6 values.
    prepared.pixels.assign(packed.data(), packed.data() + packed.size());
    try {
        // Inside the try block, so unwinding destroys it and the lock is held again before a
        // handler runs.
        const py::gil_scoped_release unlocked;
        image::write_prepared(prepared, durable);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("imwrite: ") + e.what());
    } catch (const std::invalid_argument& e) {
        // std::invalid_argument is a logic_error, which the handler above does not catch. It is
        // raised again as ValueError to keep its kind while gaining the prefix.
        throw py::value_error(std::string("imwrite: ") + e.what());
    }
}

// Has the same order of steps as write_gray16, but prepare_mask makes the separate copy, turning
// the bools into the file's pixel values.
void write_mask(const std::filesystem::path& path, const py::array& mask, bool durable) {
    if (mask.dtype().kind() != 'b')
        throw py::type_error("write_mask: expects an array of dtype bool, not " + std::string(py::str(mask.dtype())));
    // Must precede the int casts below, which rely on its bounds.
    check_writable_shape(mask, "write_mask");
    try {
        // Read with the interpreter lock held, as imwrite reads a tensor; the
        // bools are read as bytes, so one that is neither 0 nor 1 (a view of
        // other bytes) counts as true rather than being undefined.
        const py::array_t<bool, py::array::c_style | py::array::forcecast> packed(mask);
        const image::gray_file prepared =
            image::prepare_mask(path, static_cast<int>(packed.shape(0)), static_cast<int>(packed.shape(1)),
                                reinterpret_cast<const std::uint8_t*>(packed.data()));
        // Released after prepare_mask has read the array's elements. Being declared last, it is
        // also destroyed first, so `packed` drops its Python reference with the lock held.
        const py::gil_scoped_release unlocked;
        image::write_prepared(prepared, durable);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("imwrite: ") + e.what());
    }
}

// Does no shape or extension check of its own: whatever the two image calls raise as a
// runtime_error reaches Python as RuntimeError with the "imwrite: " prefix.
void imwrite(const std::filesystem::path& path, const image_t& t, bool durable) {
    try {
        // The tensor is read with the interpreter lock held; other Python
        // threads may run while the copy is encoded and written.
        const image::gray_file prepared = image::prepare_gray(path, t);
        // Moving this above prepare_gray would let other Python threads change the tensor's
        // elements while they are being read.
        py::gil_scoped_release unlocked;
        image::write_prepared(prepared, durable);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("imwrite: ") + e.what());
    }
}

}  // namespace

// module.cpp imports orvandel._orvandel before calling this, so the Tensor type that decode_gray
// returns and imwrite takes is already registered.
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
    m.def("decode_image", &decode_image, py::arg("data"),
          R"doc(Return the image that the bytes of an image file hold, gray, at the file's own depth.

Any format OpenCV decodes, reduced to one gray channel by OpenCV (colour
converted by its own conversion) and kept at the depth the file stores: an
8-bit file gives uint8, a 16-bit PNG, TIFF or PGM uint16, a float TIFF or
OpenEXR file float32. The interpreter lock is released while it decodes;
nothing checks the size the bytes declare, so a caller checks that first.

Parameters
----------
data : bytes-like
    The whole file: bytes, bytearray or a contiguous buffer of bytes.

Returns
-------
numpy.ndarray
    Shape ``(rows, cols)``, a new array owning its pixels.

Raises
------
RuntimeError
    "decode_image: not an image file OpenCV can decode", with OpenCV's own
    words where its decoder raised an error.
TypeError
    If `data` is not a contiguous buffer of bytes.
)doc");
    // `durable` is keyword-only, so a third positional argument is a TypeError instead of being
    // taken as the flag.
    m.def("write_gray16", &write_gray16, py::arg("path"), py::arg("pixels"), py::kw_only(), py::arg("durable") = false,
          R"doc(Write a 2-D uint16 array to a 16-bit grayscale image file, as ``imwrite`` writes a tensor.

The file is replaced whole, as ``imwrite`` replaces it, and the interpreter
lock is released while the image is encoded and written.

Parameters
----------
path : str, bytes or os.PathLike
    File to write; its extension chooses the format, one whose encoder keeps
    16 bits: ``.png``, ``.tif``, ``.tiff``, ``.pgm`` or ``.pnm``.
pixels : numpy.ndarray
    2-D, dtype uint16 (any byte order and layout), at least one pixel.
durable : bool, keyword-only, optional
    As for ``imwrite``. Default False.

Returns
-------
None

Raises
------
ValueError
    If the extension names a format that holds fewer than 16 bits, or none;
    if `pixels` is not 2-D or has no pixels.
TypeError
    If `pixels` is not of dtype uint16.
RuntimeError
    If the file cannot be encoded or written, as ``imwrite``.
)doc");
    m.def("write_mask", &write_mask, py::arg("path"), py::arg("mask"), py::kw_only(), py::arg("durable") = false,
          R"doc(Write a 2-D bool array as an image file: 255 for True, 0 for False.

A ``.png`` file stores one bit per pixel (a bi-level PNG, which encodes in
about half the time of an 8-bit one and is smaller than any 8-bit level
makes an edge map); OpenCV, and so ``imread``, reads it back as 0 and 255,
Pillow as a mode "1" image. Other formats hold the 8-bit values. The file is
replaced whole, as ``imwrite`` replaces it, and the interpreter lock is
released while the image is encoded and written.

Parameters
----------
path : str, bytes or os.PathLike
    File to write; its extension chooses the format.
mask : numpy.ndarray
    2-D, dtype bool (any layout), at least one pixel.
durable : bool, keyword-only, optional
    As for ``imwrite``. Default False.

Returns
-------
None

Raises
------
ValueError
    If `mask` is not 2-D or has no pixels.
TypeError
    If `mask` is not of dtype bool.
RuntimeError
    If the file cannot be encoded or written, as ``imwrite``.
)doc");
    // In the docstring's example, 300 is 256 + 44 and its low eight bits give 44; -1 has all low
    // bits set and gives 255; 1e10 lies outside the 32-bit range and gives 0.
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
