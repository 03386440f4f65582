// One file of a batch without NumPy: its bytes decoded into a DecodedImage
// (an opaque holder of the pixels), and an integer image's edges computed by
// the exact chain and written as its edge map in one call, with the
// interpreter lock released throughout. A command line that runs a batch of
// 8- and 16-bit files this way never imports NumPy, which is a third of its
// start. Any other image becomes an array for the general path.

#include <pybind11/numpy.h>
#include <pybind11/stl/filesystem.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "detector.hpp"
#include "image/read.hpp"
#include "image/write.hpp"
#include "ops/ops.hpp"

namespace orvandel::detector {

namespace {

// Not const: the arrays made from it may be written to.
using decoded_ptr = std::shared_ptr<image::gray_image>;

// Decodes the bytes in place: `view` pins the caller's buffer while the decoder reads from the raw
// pointer, and the shared_ptr returned here becomes the holder of the Python object. Refusals
// about the argument are raised before the interpreter lock is released.
decoded_ptr decode_file(const py::buffer& data) {
    const py::buffer_info view = data.request();
    // A one-dimensional view with one-byte items can still have gaps: memoryview(b)[::2] has
    // stride 2 and is refused, since the decoder gets just a pointer and a length.
    if (view.ndim != 1 || view.itemsize != 1 || view.strides[0] != 1)
        throw py::type_error("decode_file: expects the bytes of a file (bytes, bytearray or a contiguous byte buffer)");
    const auto* bytes = static_cast<const unsigned char*>(view.ptr);
    const auto size = static_cast<std::size_t>(view.size);
    // Declared after `view`, so it is destroyed first: the lock is held again by the time `view`
    // gives the buffer back to Python, which needs it.
    const py::gil_scoped_release unlocked;
    // The same decoder, and so the same refusals ("decode_image: ..."), as decode_image.
    return std::make_shared<image::gray_image>(image::decode_image(bytes, size));
}

// The pixels as a NumPy array, which shares them with the holder.
py::array to_array(const decoded_ptr& decoded) {
    // A heap copy of the shared_ptr, one more reference to the pixels, for the capsule to own.
    // Arrays and holder can then be dropped in either order, and two arrays from one holder show
    // each other's writes.
    auto keep = std::make_unique<decoded_ptr>(decoded);
    const py::capsule owner(keep.get(), [](void* p) { delete static_cast<decoded_ptr*>(p); });
    // Given up just after the capsule exists: sooner, a failing capsule constructor would leak the
    // reference; without it, both would delete it.
    keep.release();
    // Passing a base object makes NumPy use the memory where it lies instead of copying it.
    return py::array(py::dtype(decoded->dtype), {decoded->rows, decoded->cols}, decoded->pixels.data(), owner);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    // The steady clock does not jump when the system time is set, so a difference cannot come out
    // negative.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs in two timed stages, edges into a byte mask and then the mask into a file, with the
// argument checks and name lookups done first, under the lock.
std::pair<double, double> exact_edge_file(const decoded_ptr& decoded, const std::filesystem::path& output, double low,
                                          double high, int blur, bool thin, int threads, const std::string& thresholds,
                                          const std::string& mode, std::uint32_t cval, bool durable) {
    // The dtype's name selects the chain's width: "uint16" gives 16, while "float32" gives 0 and
    // is refused below.
    const int bits = decoded->dtype == "uint8" ? 8 : decoded->dtype == "uint16" ? 16 : 0;
    if (bits == 0)
        throw py::type_error("exact_edge_file: takes uint8 or uint16 pixels, not " + decoded->dtype +
                             " (make it an array with to_array)");
    const ops::canny_options options{.low = low,
                                     .high = high,
                                     .blur = blur,
                                     .thresholds = thresholds_named(thresholds),
                                     .thin = thin,
                                     .threads = threads};
    const ops::exact_border border{.mode = border_named(mode), .cval = cval};
    // Borrows the pixels, which `decoded` keeps alive through the call. The stride counts
    // elements, not bytes, and equals cols because the decoded rows are packed.
    const ops::integer_image view{.data = decoded->pixels.data(),
                                  .bits = bits,
                                  .rows = decoded->rows,
                                  .cols = decoded->cols,
                                  .stride = decoded->cols};
    // From here to the return nothing may touch a Python object; the path and the strings are
    // already C++ values.
    const py::gil_scoped_release unlocked;
    const auto start = std::chrono::steady_clock::now();
    // A refusal (std::invalid_argument) reaches Python as ValueError, as from exact_edges.
    const ops::extents result = ops::canny_exact_extents(view, options, border);
    // Sized from the result, not the image, because mode "valid" does not extend the image past
    // its edges. The factors are widened first: 70000 x 70000 is 4.9e9, beyond 32 bits.
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(result.rows) * static_cast<std::size_t>(result.cols));
    // Must get the same view, options and border as the extents call, or the mask's size would not
    // match what is written.
    ops::canny_exact(view, options, border, mask.data());
    const double edges = seconds_since(start);
    const auto written = std::chrono::steady_clock::now();
    // Covers the write alone, so a refusal by the edge chain keeps its own words and just file
    // errors get the "imwrite: " prefix.
    try {
        image::write_prepared(
            image::prepare_mask(output, static_cast<int>(result.rows), static_cast<int>(result.cols), mask.data()),
            durable);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("imwrite: ") + e.what());
    }
    // The second figure includes preparing the mask as well as writing it. The pair becomes a
    // Python tuple after `unlocked` has retaken the lock.
    return {edges, seconds_since(written)};
}

}  // namespace

void bind_edge_file(py::module_& m) {
    // The shared_ptr holder must match decoded_ptr, since to_array copies that pointer to share
    // ownership. No constructor is bound, so Python code gets instances from decode_file.
    // Registering the class before the functions lets their generated signatures show its Python
    // name.
    py::class_<image::gray_image, std::shared_ptr<image::gray_image>>(m, "DecodedImage", R"doc(
The gray pixels of a decoded file, held without NumPy.

Made by ``decode_file``; ``exact_edge_file`` computes and writes an
integer image's edge map from it, and ``to_array`` gives the pixels as an
array for everything else.
)doc")
        .def_property_readonly(
            "rows", [](const image::gray_image& d) { return d.rows; }, "The number of rows.")
        .def_property_readonly(
            "cols", [](const image::gray_image& d) { return d.cols; }, "The number of columns.")
        .def_property_readonly(
            "dtype", [](const image::gray_image& d) { return d.dtype; },
            "The NumPy name of the pixels' type: \"uint8\", \"uint16\", \"float32\", ...")
        .def("to_array", &to_array, "The pixels as a (rows, cols) NumPy array, which shares them.");
    m.def("decode_file", &decode_file, py::arg("data"),
          R"doc(Return the gray pixels the bytes of an image file hold, at the file's own depth, without NumPy.

The decoding, and every refusal, is ``decode_image``'s; only the result
differs: a ``DecodedImage`` rather than an array. The interpreter lock is
released while it decodes.

Parameters
----------
data : bytes-like
    The whole file: bytes, bytearray or a contiguous buffer of bytes.

Returns
-------
DecodedImage

Raises
------
RuntimeError
    "decode_image: not an image file OpenCV can decode", with OpenCV's own
    words where its decoder raised an error.
TypeError
    If `data` is not a contiguous buffer of bytes.
)doc");
    // The defaults repeat those of exact_edges; change them together, or the two calls stop giving
    // the same edges for the same arguments.
    m.def("exact_edge_file", &exact_edge_file, py::arg("image"), py::arg("output"), py::arg("low"), py::arg("high"),
          py::kw_only(), py::arg("blur") = 1, py::arg("thin") = false, py::arg("threads") = 0,
          py::arg("thresholds") = "relative", py::arg("mode") = "reflect", py::arg("cval") = 0,
          py::arg("durable") = false,
          R"doc(Compute a decoded integer image's edges by the exact chain and write them as its edge map.

The edges are ``exact_edges(image.to_array(), low, high, ...)``'s, written
as ``imwrite(output, edges, durable=durable)`` writes a bool array; the
interpreter lock is released throughout.

Parameters
----------
image : DecodedImage
    Of uint8 or uint16 pixels.
output : str, bytes or os.PathLike
    The edge map's file; its extension picks the format.
low, high, blur, thin, threads, thresholds, mode, cval
    As ``exact_edges``.
durable : bool, keyword-only, optional
    As ``imwrite``.

Returns
-------
tuple of float
    The seconds the edges took, then the seconds the write took.

Raises
------
TypeError
    If the image is not of uint8 or uint16 pixels.
ValueError
    As ``exact_edges``.
RuntimeError
    If the file cannot be written, in ``imwrite``'s words.
)doc");
}

}  // namespace orvandel::detector
