"""imwrite: formats, the byte conversion imshow uses, arrays at their depth, and failures that leave nothing behind."""

import os
import random
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from orvandel import Tensor, batch, canny, from_numpy, imread, imwrite, to_numpy
from orvandel._files import declared_size, is_complete_image, read_array
from tests.python.support import read_image

RNG = np.random.default_rng(5)


def whole_values(shape=(7, 9)):
    return np.random.default_rng(1).integers(0, 256, shape).astype(np.float32)


@pytest.mark.parametrize("ext", [".png", ".bmp", ".tif", ".pgm", ".PNG"])
def test_lossless_formats_round_trip_through_imread(tmp_path, ext):
    pixels = whole_values()
    path = tmp_path / f"img{ext}"
    imwrite(str(path), from_numpy(pixels))
    np.testing.assert_array_equal(to_numpy(imread(str(path))), pixels)
    assert sorted(os.listdir(tmp_path)) == [path.name]


def test_lossy_format_writes_a_decodable_image(tmp_path):
    path = tmp_path / "img.jpg"
    imwrite(path, from_numpy(np.full((16, 24), 128, np.float32)))
    back = to_numpy(imread(str(path)))
    assert back.shape == (16, 24) and np.abs(back - 128).max() <= 2


@pytest.mark.parametrize("as_path", [str, Path, lambda p: os.fsencode(str(p))], ids=["str", "Path", "bytes"])
def test_path_forms(tmp_path, as_path):
    path = tmp_path / "img.png"
    imwrite(as_path(path), from_numpy(whole_values()))
    assert path.is_file()


@pytest.mark.parametrize(
    "form",
    [from_numpy, lambda v: v, lambda v: v.astype(np.float64), lambda v: np.asfortranarray(v)],
    ids=["Tensor", "float32", "float64", "fortran-order"],
)
def test_bytes_are_those_imshow_would_draw(tmp_path, form):
    values = np.array(
        [[12.9, 255.9, 256.0, 300.7], [-0.5, -1.0, -255.0, np.nan], [np.inf, -np.inf, 3e9, -3e9]], np.float32
    )
    expected = [[12, 255, 0, 44], [0, 255, 1, 0], [0, 0, 0, 0]]
    path = tmp_path / "conv.png"
    imwrite(path, form(values))
    assert read_image(path).tolist() == expected


UINT8 = RNG.integers(0, 256, (9, 13), dtype=np.uint8)
UINT16 = RNG.integers(0, 65536, (9, 13), dtype=np.uint16)
MASK = RNG.random((9, 13)) < 0.5


ARRAYS = {
    "uint8": (UINT8, UINT8),
    "bool": (MASK, np.where(MASK, 255, 0).astype(np.uint8)),
    "uint16": (UINT16, UINT16),
    "uint16-big-endian": (UINT16.astype(">u2"), UINT16),
    "uint16-strided": (UINT16[:, ::2], UINT16[:, ::2]),
    "uint16-transposed": (UINT16.T, UINT16.T),
}
# Every lossless format for 8 bits; for 16, those that keep them.
ROUND_TRIPS = [
    pytest.param(ext, *ARRAYS[kind], id=f"{kind}{ext}")
    for kind in ARRAYS
    for ext in ([".png", ".tif", ".pgm", ".pnm"] + ([".bmp"] if ARRAYS[kind][1].dtype == np.uint8 else []))
]


@pytest.mark.parametrize("ext, array, expected", ROUND_TRIPS)
def test_arrays_round_trip_at_their_depth(tmp_path, ext, array, expected):
    path = tmp_path / f"img{ext}"
    imwrite(path, array)
    back = read_image(path)
    assert back.dtype == expected.dtype
    np.testing.assert_array_equal(back, expected)


def png_depth(path):
    """The bit depth and colour type of a PNG's IHDR chunk (the first, right after the signature)."""
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return data[24], data[25]


# Edge maps as the batch writes them, and the shapes where one-bit rows are packed wrong first: a row that
# ends part-way through a byte, a single pixel, nothing set, everything set; and arrays that are not a
# plain C-ordered bool array.
MASKS = {
    "edge map": lambda scene: canny(scene, 20, 60),
    "edge map, 67 columns": lambda scene: canny(scene[:, :67], 20, 60),
    "one pixel": lambda scene: np.ones((1, 1), bool),
    "none set": lambda scene: np.zeros((5, 9), bool),
    "all set": lambda scene: np.ones((4, 11), bool),
    "transposed": lambda scene: canny(scene, 20, 60).T,
    "every other column": lambda scene: canny(scene, 20, 60)[:, ::2],
    # NumPy keeps bools as bytes 0 and 1; a view of other bytes holds others, which are true as well.
    "bytes 0, 1, 2, 255": lambda scene: np.array([[0, 1, 2, 255, 0, 0, 7, 0, 0, 1]], np.uint8).view(bool),
}


@pytest.mark.parametrize("make", MASKS.values(), ids=MASKS.keys())
def test_a_bool_png_is_one_bit_and_reads_back_as_0_and_255(tmp_path, scene_pixels, make):
    from PIL import Image

    mask = make(scene_pixels)
    expected = np.where(mask.view(np.uint8) != 0, np.uint8(255), np.uint8(0))
    path = tmp_path / "edges.png"
    imwrite(path, mask, durable=True)
    assert png_depth(path) == (1, 0)  # one bit, gray
    back = read_image(path)
    assert back.dtype == np.uint8
    np.testing.assert_array_equal(back, expected)
    np.testing.assert_array_equal(read_array(path), expected)
    np.testing.assert_array_equal(to_numpy(imread(str(path))), expected.astype(np.float32))
    with Image.open(path) as im:
        assert im.mode == "1"
        np.testing.assert_array_equal(np.asarray(im.convert("L")), expected)
    # What a resumed batch checks before it skips a file.
    rows, cols = mask.shape
    assert declared_size(path) == (cols, rows)
    assert is_complete_image(path, [rows, cols])
    assert not is_complete_image(path, [rows, cols + 1])


def test_only_a_bool_array_is_written_at_one_bit(tmp_path, scene_pixels):
    # The same edge map as 0/255 bytes or as a Tensor stays an 8-bit gray PNG, and a bool array bound for
    # another format holds 8 bits there (as the round trips above read back).
    edges = np.where(canny(scene_pixels, 20, 60), np.uint8(255), np.uint8(0))
    imwrite(tmp_path / "bytes.png", edges)
    imwrite(tmp_path / "tensor.png", from_numpy(edges.astype(np.float32)))
    assert png_depth(tmp_path / "bytes.png") == png_depth(tmp_path / "tensor.png") == (8, 0)
    imwrite(tmp_path / "mask.PNG", edges != 0)
    assert png_depth(tmp_path / "mask.PNG") == (1, 0)


def test_a_batch_writes_one_bit_edge_maps_that_a_resumed_batch_skips(tmp_path, scene_file):
    output = tmp_path / "out" / "scene-edges.png"
    [first] = batch.edge_files([scene_file], tmp_path / "out", 20, 60, jobs=1)
    assert first.ok and png_depth(output) == (1, 0)
    np.testing.assert_array_equal(read_image(output) != 0, canny(scene_file, 20, 60))
    [again] = batch.edge_files([scene_file], tmp_path / "out", 20, 60, jobs=1, skip_existing=True)
    assert again.skipped


@pytest.mark.parametrize("ext", [".jpg", ".bmp", ".webp", ""])
def test_16_bits_are_refused_where_the_format_holds_fewer(tmp_path, ext):
    with pytest.raises(ValueError, match=r"16-bit images are written as \.png, \.tif, \.tiff, \.pgm or \.pnm files"):
        imwrite(tmp_path / f"img{ext}", UINT16)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "array, error, message",
    [
        (
            np.zeros((512, 512, 3), np.uint8),
            ValueError,
            "expected a 2-D gray image, got shape (512, 512, 3); pass one channel or convert to gray first",
        ),
        (np.zeros(5, np.uint8), ValueError, "expected a 2-D gray image, got shape (5,)"),
        (np.zeros((0, 4), np.uint16), ValueError, "expected a 2-D gray image, got shape (0, 4), which has no pixels"),
        (np.zeros((3, 3), np.int64), TypeError, "cannot write an array of dtype int64"),
        (np.zeros((3, 3), np.uint32), TypeError, "cannot write an array of dtype uint32"),
        (np.zeros((3, 3), np.complex64), TypeError, "cannot write an array of dtype complex64"),
        (np.zeros((3, 3), object), TypeError, "cannot write an array of dtype object"),
    ],
    ids=["colour", "1-D", "empty", "int64", "uint32", "complex", "object"],
)
def test_arrays_that_are_no_gray_image_are_refused(tmp_path, array, error, message):
    with pytest.raises(error) as info:
        imwrite(tmp_path / "img.png", array)
    assert message in str(info.value)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("durable", [False, True])
def test_a_16_bit_write_replaces_the_file_whole(tmp_path, durable):
    path = tmp_path / "img.png"
    path.write_bytes(b"old")
    imwrite(path, UINT16, durable=durable)
    np.testing.assert_array_equal(read_image(path), UINT16)
    assert os.listdir(tmp_path) == ["img.png"]
    with pytest.raises(RuntimeError, match=r"^imwrite: cannot write .*: No such file or directory"):
        imwrite(tmp_path / "missing" / "img.png", UINT16, durable=durable)
    assert os.listdir(tmp_path) == ["img.png"]


@pytest.mark.parametrize(
    "name, tensor, message",
    [
        ("x.png", Tensor(), "imwrite: an image is a rank-2 tensor [rows, cols]; this one has rank 0"),
        ("x.png", Tensor(5), "imwrite: an image is a rank-2 tensor [rows, cols]; this one has rank 1"),
        ("x.png", Tensor(2, 2, 2), "imwrite: an image is a rank-2 tensor [rows, cols]; this one has rank 3"),
        ("noext", Tensor(2, 2), "has no file extension to choose the image format by"),
        ("x.notaformat", Tensor(2, 2), "OpenCV has no encoder for '.notaformat' files"),
        ("missing/x.png", Tensor(2, 2), "No such file or directory"),
        ("afile/x.png", Tensor(2, 2), "Not a directory"),
        ("adir", Tensor(2, 2), "has no file extension"),
        ("adir.png", Tensor(2, 2), "Is a directory"),
    ],
)
@pytest.mark.parametrize("durable", [False, True])
def test_failures_are_reported_and_leave_nothing_behind(tmp_path, name, tensor, message, durable):
    (tmp_path / "afile").write_bytes(b"old")
    (tmp_path / "adir").mkdir()
    (tmp_path / "adir.png").mkdir()
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(RuntimeError) as info:
        imwrite(tmp_path / name, tensor, durable=durable)
    assert message in str(info.value)
    assert str(info.value).startswith("imwrite: ")
    assert sorted(os.listdir(tmp_path)) == before
    assert (tmp_path / "afile").read_bytes() == b"old"
    assert os.listdir(tmp_path / "adir.png") == []


def test_a_failed_write_keeps_the_old_file(tmp_path):
    path = tmp_path / "keep.notaformat"
    path.write_bytes(b"old")
    with pytest.raises(RuntimeError):
        imwrite(path, Tensor(2, 2))
    assert path.read_bytes() == b"old"


def test_a_successful_write_replaces_the_old_file(tmp_path):
    path = tmp_path / "img.png"
    path.write_bytes(b"old")
    imwrite(path, from_numpy(np.full((3, 3), 7, np.float32)))
    assert to_numpy(imread(str(path))).tolist() == [[7.0] * 3] * 3


def test_a_durable_write_writes_the_same_file(tmp_path, monkeypatch):
    pixels = whole_values((40, 30))
    imwrite(tmp_path / "plain.png", from_numpy(pixels))
    # A bare name: the folder to flush after the rename is the working directory.
    monkeypatch.chdir(tmp_path)
    imwrite("durable.png", from_numpy(pixels), durable=True)
    assert (tmp_path / "durable.png").read_bytes() == (tmp_path / "plain.png").read_bytes()
    with pytest.raises(TypeError):
        imwrite("positional.png", from_numpy(pixels), True)


# The two native writers behind imwrite: 8 bits from a Tensor, 16 bits from a uint16 array.
WRITERS = {
    "8-bit": (lambda path: imwrite(path, from_numpy(whole_values())), whole_values().astype(np.uint8)),
    "16-bit": (lambda path: imwrite(path, UINT16), UINT16),
}
ROOT = os.geteuid() == 0


@pytest.mark.parametrize("kind", WRITERS)
@pytest.mark.parametrize("mode", [0o600, 0o640, 0o755], ids=oct)
def test_a_replaced_file_keeps_its_mode_and_owner(tmp_path, kind, mode):
    """The umask (022 here) decides a new file's mode, never a replaced one's: a private file stays private.
    The owner and group are kept where the process may set them, which a root process always may."""
    write, expected = WRITERS[kind]
    path = tmp_path / "img.png"
    path.write_bytes(b"old")
    if ROOT:
        os.chown(path, 4321, 8765)
    os.chmod(path, mode)
    umask = os.umask(0o022)
    try:
        write(path)
    finally:
        os.umask(umask)
    st = os.stat(path)
    assert stat.S_IMODE(st.st_mode) == mode
    if ROOT:
        assert (st.st_uid, st.st_gid) == (4321, 8765)
    np.testing.assert_array_equal(read_image(path), expected)
    assert os.listdir(tmp_path) == ["img.png"]


@pytest.mark.parametrize("kind", WRITERS)
def test_a_symbolic_link_is_written_through(tmp_path, kind):
    write, expected = WRITERS[kind]
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "img.png"
    target.write_bytes(b"old")
    target.chmod(0o600)
    link = tmp_path / "link.png"
    link.symlink_to("real/img.png")
    write(link)
    assert link.is_symlink() and os.readlink(link) == "real/img.png"
    np.testing.assert_array_equal(read_image(target), expected)
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    assert sorted(os.listdir(tmp_path)) == ["link.png", "real"]
    assert os.listdir(tmp_path / "real") == ["img.png"]


def test_a_hard_linked_file_is_replaced_under_the_name_written(tmp_path):
    """Atomic replacement gives the path a new file; the other names keep the old one (see imwrite)."""
    path = tmp_path / "img.png"
    path.write_bytes(b"old")
    os.link(path, tmp_path / "other.png")
    imwrite(path, UINT8)
    np.testing.assert_array_equal(read_image(path), UINT8)
    assert (tmp_path / "other.png").read_bytes() == b"old"


@pytest.mark.parametrize("kind", WRITERS)
@pytest.mark.parametrize("length", [244, 250, 255])
def test_names_up_to_the_file_systems_limit(tmp_path, kind, length):
    """255 bytes is Linux's limit for a name; the temporary file's name must fit whenever the final one does."""
    write, expected = WRITERS[kind]
    path = tmp_path / ("n" * (length - 4) + ".png")
    write(path)
    write(path)  # over the file just written
    np.testing.assert_array_equal(read_image(path), expected)
    assert os.listdir(tmp_path) == [path.name]


@pytest.mark.parametrize(
    "as_path", [os.fsdecode, lambda name: Path(os.fsdecode(name)), lambda name: name], ids=["str", "Path", "bytes"]
)
@pytest.mark.parametrize("kind", WRITERS)
def test_names_that_are_not_utf8(tmp_path, kind, as_path):
    """Written as the bytes they are; a failure's message quotes such bytes as \\xNN rather than failing to decode."""
    write, expected = WRITERS[kind]
    folder = os.fsencode(tmp_path)
    write(as_path(folder + b"/caf\xe9.png"))
    assert os.listdir(folder) == [b"caf\xe9.png"]
    np.testing.assert_array_equal(read_image(os.fsdecode(folder + b"/caf\xe9.png")), expected)
    with pytest.raises(RuntimeError, match=r"^imwrite: cannot write '.*/\\xff/x\.png': No such file or directory$"):
        write(as_path(folder + b"/\xff/x.png"))


@pytest.mark.parametrize(
    "path, error, message",
    [
        (7, TypeError, "imwrite: path must be a str, bytes or os.PathLike naming a file, not int"),
        (None, TypeError, "imwrite: path must be a str, bytes or os.PathLike naming a file, not NoneType"),
        ("img\0.png", ValueError, "holds a NUL character, which no file name can"),
        (b"img\0.png", ValueError, "holds a NUL character, which no file name can"),
    ],
)
def test_paths_that_name_no_file_are_refused(tmp_path, monkeypatch, path, error, message):
    monkeypatch.chdir(tmp_path)
    for image in (UINT8, UINT16):
        with pytest.raises(error) as info:
            imwrite(path, image)
        assert message in str(info.value)
    assert os.listdir(tmp_path) == []


# Writes one of two images over the same path, in turns, until it is killed.
# An uncompressed format, so that most of each turn goes into writing the file.
WRITER = """
import sys
import numpy as np
from orvandel import from_numpy, imwrite
images = [from_numpy(np.random.default_rng(k).integers(0, 256, shape).astype(np.float32))
          for k, shape in enumerate([(900, 1200), (1000, 1000)])]
imwrite(sys.argv[1], images[0], durable=True)
print("ready", flush=True)
k = 1
while True:
    imwrite(sys.argv[1], images[k % 2], durable=True)
    k += 1
"""


@pytest.mark.slow  # 20 writer processes, each started and killed
def test_a_writer_killed_at_any_moment_leaves_a_complete_file(tmp_path):
    images = [
        np.random.default_rng(k).integers(0, 256, shape).astype(np.uint8)
        for k, shape in enumerate([(900, 1200), (1000, 1000)])
    ]
    path = tmp_path / "target.bmp"
    delays = random.Random(11)
    for _ in range(20):
        writer = subprocess.Popen([sys.executable, "-P", "-c", WRITER, str(path)], stdout=subprocess.PIPE, text=True)
        try:
            assert writer.stdout.readline() == "ready\n"
            time.sleep(delays.uniform(0.0, 0.15))
        finally:
            writer.send_signal(signal.SIGKILL)
            writer.wait(timeout=60)
            writer.stdout.close()
        pixels = read_image(path)
        assert pixels is not None
        assert any(pixels.shape == image.shape and np.array_equal(pixels, image) for image in images)
