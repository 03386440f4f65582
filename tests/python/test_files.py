"""Reading image files: each opened once, refused in words when it cannot be an image, decoded as OpenCV decodes it,
to 8-bit gray (read_image) or at the file's own depth (read_array)."""

import errno
import os
import struct
import sys
import threading

import cv2
import numpy as np
import pytest

import orvandel
from orvandel import _detector, _files
from orvandel._files import declared_size, is_complete_image, read_array, read_image
from tests.python.support import encode, png_bomb, png_chunk, to_array, write_image
from tests.python.support import read_image as cv2_read

RNG = np.random.default_rng(11)
GRAY = RNG.integers(0, 256, (23, 37), dtype=np.uint8)
COLOUR = RNG.integers(0, 256, (19, 41, 3), dtype=np.uint8)

PNG = encode(".png", COLOUR)
JPEG = encode(".jpg", COLOUR)


@pytest.mark.parametrize(
    "name, data",
    [
        ("gray.png", encode(".png", GRAY)),
        ("colour.png", PNG),
        ("colour.jpg", JPEG),
        ("colour.tif", encode(".tif", COLOUR)),
        ("colour.webp", encode(".webp", COLOUR)),
        ("gray.pgm", encode(".pgm", GRAY)),
        ("colour.ras", encode(".sr", COLOUR)),
        ("colour.jp2", encode(".jp2", np.kron(COLOUR, np.ones((4, 4, 1), np.uint8)))),
    ],
)
def test_read_image_gives_what_opencv_decodes_in_gray(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    expected = cv2_read(path, cv2.IMREAD_GRAYSCALE).astype(np.float32)
    for form in (path, str(path), bytes(path)):
        np.testing.assert_array_equal(to_array(read_image(form)), expected)


def test_a_format_whose_size_is_not_read_is_refused_under_a_limit_and_read_without(tmp_path):
    path = tmp_path / "gray.exr"
    path.write_bytes(encode(".exr", GRAY.astype(np.float32)))
    assert declared_size(path) is None
    for read in (read_image, read_array):
        with pytest.raises(ValueError, match=r"size of this OpenEXR file cannot be read .* max_pixels=0"):
            read(path, max_pixels=10**9)
    assert read_image(path, max_pixels=0).dims == [23, 37]


def test_a_non_ascii_name_is_read(tmp_path):
    path = tmp_path / "grå bild.png"
    path.write_bytes(PNG)
    assert read_image(path).dims == [19, 41]


@pytest.fixture(scope="session")
def opens():
    """A context that lists the paths opened within it, as the interpreter's audit events report them.

    An audit hook cannot be removed, so there is one for the session, armed only inside the context.
    """
    seen = []
    armed = []

    def hook(event, args):
        if armed and event == "open" and isinstance(args[0], (str, bytes, os.PathLike)):
            seen.append(os.fsdecode(os.fspath(args[0])))

    sys.addaudithook(hook)

    class Recorder:
        def __enter__(self):
            seen.clear()
            armed.append(True)
            return seen

        def __exit__(self, *exc):
            armed.clear()

    return Recorder()


@pytest.mark.parametrize(
    "call",
    [
        lambda p: read_image(p),
        lambda p: is_complete_image(p, [19, 41]),
        lambda p: is_complete_image(p),
        lambda p: declared_size(p),
    ],
    ids=["read_image", "is_complete_image-dims", "is_complete_image", "declared_size"],
)
def test_each_call_opens_the_file_once(tmp_path, opens, call):
    path = tmp_path / "image.png"
    path.write_bytes(PNG)
    with opens as seen:
        assert call(path)
    assert seen.count(str(path)) == 1, seen


def test_a_file_is_opened_once_even_when_its_header_lies_past_the_first_read(tmp_path, opens):
    # libtiff writes the directory after the pixels: the first bytes read state no size, and the
    # rest is read through the same descriptor.
    pixels = RNG.integers(0, 256, (300, 400), dtype=np.uint8)
    path = tmp_path / "big.tif"
    path.write_bytes(encode(".tif", pixels))
    assert path.stat().st_size > 64 * 1024
    with opens as seen:
        assert declared_size(path) == (400, 300)
    assert seen == [str(path)]
    with opens as seen:
        assert read_image(path, max_pixels=120_000).dims == [300, 400]
    assert seen == [str(path)]


def not_an_image(tmp_path):
    path = tmp_path / "text.png"
    path.write_text("not an image")
    return path


def fifo(tmp_path):
    path = tmp_path / "pipe.png"
    os.mkfifo(path)
    return path


def written(name, data):
    def make(tmp_path):
        path = tmp_path / name
        path.write_bytes(data)
        return path

    return make


@pytest.mark.parametrize(
    "make, error, words",
    [
        (lambda d: d / "missing.png", FileNotFoundError, "no such file"),
        (lambda d: d, IsADirectoryError, "is a folder, not an image file"),
        (lambda d: d / "missing" / "x.png", FileNotFoundError, "no such file"),
        (lambda d: written("x.png", PNG)(d) / "x.png", NotADirectoryError, "the file cannot be read: Not a directory"),
        (fifo, OSError, "is a named pipe (FIFO), not an image file"),
        (lambda d: "/dev/null", OSError, "is a character device, not an image file"),
        (written("empty.png", b""), RuntimeError, "the file is empty (0 bytes)"),
        (not_an_image, RuntimeError, "not an image file OpenCV can decode"),
        (written("cut.png", PNG[:60]), RuntimeError, "the file ends before its image data does (cut short?)"),
        (written("cut.jpg", JPEG[:-2]), RuntimeError, "the file ends before its image data does (cut short?)"),
        (written("zeros.png", bytes(len(PNG))), RuntimeError, "not an image file OpenCV can decode"),
    ],
    ids=[
        "missing",
        "folder",
        "missing-folder",
        "file-as-folder",
        "fifo",
        "device",
        "empty",
        "text",
        "cut-png",
        "cut-jpeg",
        "zeros",
    ],
)
@pytest.mark.parametrize("read", [read_image, read_array], ids=["read_image", "read_array"])
def test_a_file_that_cannot_be_an_image_is_refused_in_words(tmp_path, make, error, words, read):
    path = make(tmp_path)
    name = os.fsdecode(path)
    outcome = []
    # A reader that waits on the named pipe would hang the test: it runs aside.
    reader = threading.Thread(target=lambda: outcome.append(catch(read, path)), daemon=True)
    reader.start()
    reader.join(10)
    if reader.is_alive():
        with open(os.open(path, os.O_WRONLY | os.O_NONBLOCK), "wb"):  # lets the reader go
            pass
        pytest.fail(f"{read.__name__} waited on the file")
    [caught] = outcome
    assert type(caught) is error, caught
    if isinstance(caught, OSError):
        assert (caught.strerror, caught.filename) == (words, name)
    else:
        assert str(caught) == f"{name}: {words}"
    assert is_complete_image(path) is False


def catch(call, *args):
    """What `call` raised, None when it returned."""
    try:
        call(*args)
    except Exception as error:
        return error
    return None


@pytest.mark.parametrize("read", [read_image, read_array], ids=["read_image", "read_array"])
def test_permission_denied_is_said_in_words(tmp_path, monkeypatch, read):
    # As root every file is readable, so the system's refusal is stood in for.
    path = tmp_path / "locked.png"
    path.write_bytes(PNG)
    real_open = os.open

    def refusing(file, *args, **kwargs):
        if os.fspath(file) == str(path):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), str(path))
        return real_open(file, *args, **kwargs)

    monkeypatch.setattr(os, "open", refusing)
    with pytest.raises(PermissionError) as err:
        read(path)
    assert (err.value.strerror, err.value.filename) == ("the file cannot be read: permission denied", str(path))


def test_a_cut_jpeg_that_would_decode_is_refused(tmp_path):
    path = tmp_path / "cut.jpg"
    path.write_bytes(JPEG[: len(JPEG) * 3 // 4])
    assert cv2_read(path, cv2.IMREAD_GRAYSCALE).shape == (19, 41)  # OpenCV alone takes it
    with pytest.raises(RuntimeError, match=r"ends before its image data does"):
        read_image(path)


def png16_bomb():
    """Gray, 16 bits, 20000 x 20000, declared by its header over a few bytes of pixel data."""
    header = png_chunk(b"IHDR", struct.pack(">IIBBBBB", 20000, 20000, 16, 0, 0, 0, 0))
    return b"\x89PNG\r\n\x1a\n" + header + png_chunk(b"IDAT", bytes(64)) + png_chunk(b"IEND", b"")


@pytest.mark.parametrize("data", [png_bomb(), png16_bomb()], ids=["8-bit", "16-bit"])
def test_bytes_are_not_decoded_when_the_header_is_over_the_limit(tmp_path, monkeypatch, data):
    path = tmp_path / "bomb.png"
    path.write_bytes(data)
    monkeypatch.setattr(_files, "decode_gray", lambda data: pytest.fail("decoded"))
    monkeypatch.setattr(_files, "decode_file", lambda data: pytest.fail("decoded"))
    for read in (read_image, read_array):
        with pytest.raises(ValueError, match="declares 20000 x 20000 pixels"):
            read(path)
    assert is_complete_image(path) is False
    assert is_complete_image(path, [50, 66]) is False


def test_a_large_file_over_the_limit_is_refused_from_its_first_bytes(tmp_path, monkeypatch):
    path = tmp_path / "bomb.png"
    path.write_bytes(png_bomb() + bytes(10 << 20))  # trailing bytes, as a decoder would ignore them
    got = []

    def counted(real):
        def call(*args):
            data = real(*args)
            got.append(len(data))
            return data

        return call

    monkeypatch.setattr(os, "read", counted(os.read))
    monkeypatch.setattr(os, "pread", counted(os.pread))
    with pytest.raises(ValueError, match="declares 20000 x 20000 pixels"):
        read_image(path)
    assert 0 < sum(got) <= 64 * 1024


def bmp_of_size(width, height):
    return encode(".bmp", np.zeros((height, width), np.uint8))


EDGES = encode(".png", np.eye(50, 66, dtype=np.uint8) * 255)


@pytest.mark.parametrize(
    "data, dims, complete",
    [
        (EDGES, [50, 66], True),
        (EDGES, None, True),
        (EDGES, (50, 66), True),
        (EDGES, [50, 65], False),  # one column short
        (EDGES, [66, 50], False),
        (EDGES[:60], [50, 66], False),
        (EDGES[:-1], [50, 66], False),
        (bytes(len(EDGES)), [50, 66], False),
        (b"", [50, 66], False),
        (bmp_of_size(66, 50), [50, 66], True),
    ],
    ids=["whole", "any-size", "tuple", "narrower", "transposed", "cut", "cut-checksum", "zeroed", "empty", "bmp"],
)
def test_is_complete_image(tmp_path, data, dims, complete):
    path = tmp_path / "out.png"
    path.write_bytes(data)
    assert is_complete_image(path, dims) is complete


def test_declared_size_of_a_path(tmp_path):
    path = tmp_path / "x.png"
    path.write_bytes(PNG)
    assert declared_size(path) == (41, 19)
    # A long segment before the frame header puts the size past the first read.
    path.write_bytes(JPEG[:2] + b"\xff\xe1" + struct.pack(">H", 65002) + bytes(65000) + JPEG[2:])
    assert declared_size(path) == (41, 19)
    path.write_bytes(b"")
    assert declared_size(path) is None
    with pytest.raises(FileNotFoundError):
        declared_size(tmp_path / "missing.png")


# 12 bits in 16, as cameras and scanners store them; a float TIFF of values no byte holds.
TWELVE_BIT = RNG.integers(0, 4096, (29, 31), dtype=np.uint16)
FLOATS = (RNG.standard_normal((17, 23)) * 1000).astype(np.float32)


@pytest.mark.parametrize(
    "name, pixels",
    [
        ("twelve.png", TWELVE_BIT),
        ("twelve.tif", TWELVE_BIT),
        ("twelve.pgm", TWELVE_BIT),
        ("floats.tif", FLOATS),
        ("gray.png", GRAY),
        ("full.png", RNG.integers(0, 65536, (5, 6), dtype=np.uint16)),
    ],
)
def test_read_array_gives_the_pixels_written_at_their_depth(tmp_path, name, pixels):
    path = tmp_path / name
    assert write_image(path, pixels)
    got = read_array(path)
    assert got.dtype == pixels.dtype
    np.testing.assert_array_equal(got, pixels)
    # The pixel limit reads these headers: one pixel fewer refuses the file.
    rows, cols = pixels.shape
    assert read_array(path, max_pixels=rows * cols).shape == (rows, cols)
    with pytest.raises(ValueError, match=f"declares {cols} x {rows} pixels"):
        read_array(path, max_pixels=rows * cols - 1)


@pytest.mark.parametrize(
    "data", [encode(".png", COLOUR), encode(".png", COLOUR.astype(np.uint16) * 257)], ids=["8-bit", "16-bit"]
)
def test_read_array_converts_colour_to_gray_as_opencv_does(tmp_path, data):
    path = tmp_path / "colour.png"
    path.write_bytes(data)
    expected = cv2_read(path, cv2.IMREAD_GRAYSCALE | cv2.IMREAD_ANYDEPTH)
    got = read_array(path)
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)


def test_decode_image_refuses_what_is_not_a_buffer_of_bytes():
    with pytest.raises(TypeError, match="decode_image: expects the bytes of a file"):
        _detector.decode_image(np.zeros(4, np.uint16))
    with pytest.raises(RuntimeError, match=r"^decode_image: not an image file OpenCV can decode$"):
        _detector.decode_image(b"")


# A PAM header cut short: OpenCV's PAM decoder logs an error line for it.
CUT_PAM = b"P7\nWIDTH 2\n"


@pytest.mark.parametrize(
    "call",
    [
        lambda d: orvandel.imread(str(d / "missing.png")),
        lambda d: orvandel.imread(str(d / "cut.pam")),
        lambda d: read_image(d / "cut.pam"),
        lambda d: read_array(d / "cut.pam"),
        lambda d: is_complete_image(d / "cut.pam"),
        lambda d: _detector.decode_gray(CUT_PAM),
        lambda d: _detector.decode_image(CUT_PAM),
    ],
    ids=[
        "imread-missing",
        "imread",
        "read_image",
        "read_array",
        "is_complete_image",
        "decode_gray",
        "decode_image",
    ],
)
def test_opencv_logs_nothing_to_the_terminal(tmp_path, capfd, call):
    (tmp_path / "cut.pam").write_bytes(CUT_PAM)
    catch(call, tmp_path)
    assert capfd.readouterr() == ("", "")
    # OpenCV, here the same library, does log for that file, and logs again after the call.
    cv2.imdecode(np.frombuffer(CUT_PAM, np.uint8), cv2.IMREAD_GRAYSCALE)
    assert "[ERROR:" in capfd.readouterr().err


def test_overlapping_calls_leave_opencv_logging(capfd):
    def decode_many():
        for _ in range(50):
            catch(_detector.decode_image, CUT_PAM)

    threads = [threading.Thread(target=decode_many) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert capfd.readouterr().err == ""
    cv2.imdecode(np.frombuffer(CUT_PAM, np.uint8), cv2.IMREAD_GRAYSCALE)
    assert "[ERROR:" in capfd.readouterr().err
