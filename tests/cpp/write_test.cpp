#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/read.hpp"
#include "image/write.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
namespace img = orvandel::image;
using namespace orvandel::test;

namespace {

// A fresh folder per test, removed with everything in it.
class WriteGray : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() / ("orvandel-write-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::vector<std::string> entries(const fs::path& in = {}) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(in.empty() ? dir : in))
            names.push_back(e.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    fs::path dir;
};

}  // namespace

// Lossless formats give back the bytes the display shows: each element
// truncated toward zero, low eight bits kept.
TEST_F(WriteGray, RoundTripsThroughReadGray) {
    image_t image(3, 4);
    const float values[] = {0, 1, 254.9f, 255, 256, 300.7f, -1, -0.5f, 128, 17, 99.99f, 1e10f};
    for (int i = 0; i < 12; ++i) image.data[i] = values[i];
    image_t expected(3, 4);
    const float bytes[] = {0, 1, 254, 255, 0, 44, 255, 0, 128, 17, 99, 0};
    for (int i = 0; i < 12; ++i) expected.data[i] = bytes[i];
    for (const char* ext : {".png", ".bmp", ".pgm"}) {
        SCOPED_TRACE(ext);
        const fs::path path = dir / (std::string("image") + ext);
        img::write_gray(path, image);
        EXPECT_TRUE(same_bits(expected, img::read_gray(path.string())));
    }
    // Replacing an existing file leaves only the new one.
    image_t zeros(3, 4);
    img::write_gray(dir / "image.png", zeros);
    EXPECT_TRUE(same_bits(zeros, img::read_gray((dir / "image.png").string())));
    EXPECT_EQ(entries().size(), 3u);
}

// Refused before anything is written, or failing while writing: either way
// the folder holds what it held before, and no temporary file.
TEST_F(WriteGray, FailureLeavesNoFileBehind) {
    const fs::path keep = dir / "keep.png";
    img::write_gray(keep, image_t(2, 2));
    const int cube_dims[] = {2, 2, 2};
    const struct {
        fs::path path;
        image_t image;
        std::string message;
    } cases[] = {
        {dir / "cube.png", image_t(3, cube_dims), "an image is a rank-2 tensor [rows, cols]; this one has rank 3"},
        {dir / "empty.png", image_t(0, 5), "the image has no pixels (dims [0, 5])"},
        {dir / "noext", image_t(2, 2),
         "'" + (dir / "noext").string() + "' has no file extension to choose the image format by (.png, .jpg, ...)"},
        {dir / "missing" / "x.png", image_t(2, 2),
         "cannot write '" + (dir / "missing" / "x.png").string() + "': No such file or directory"},
        {keep / "x.png", image_t(2, 2), "cannot write '" + (keep / "x.png").string() + "': Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        expect_runtime_error([&] { img::write_gray(c.path, c.image); }, c.message);
        EXPECT_EQ(entries(), std::vector<std::string>{"keep.png"});
    }
    // No encoder for the extension: OpenCV's own words follow ours.
    try {
        img::write_gray(dir / "x.nosuchformat", image_t(2, 2));
        ADD_FAILURE() << "an unknown extension was written";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cannot write '" + (dir / "x.nosuchformat").string() +
                                                  "': OpenCV has no encoder for '.nosuchformat' files",
                                              0),
                  0u)
            << e.what();
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"keep.png"});

    // The temporary file is written in full (and, durable, flushed to disk) and only the rename fails.
    fs::create_directory(dir / "taken.png");
    for (const bool durable : {false, true}) {
        expect_runtime_error([&] { img::write_gray(dir / "taken.png", image_t(2, 2), durable); },
                             "cannot write '" + (dir / "taken.png").string() + "': Is a directory");
        EXPECT_EQ(entries().size(), 2u);
    }
}

namespace {

void put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string got(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct stat link_status(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// An image that reads back as exactly these values, to tell files apart.
image_t filled(float value) {
    image_t image(2, 3);
    image.fill(value);
    return image;
}

}  // namespace

// A replaced file keeps the permissions its owner gave it (a private file is not
// opened to everyone by the umask), and its owner and group where the process
// may set them: as root, always. A new file gets what a plain create gives.
TEST_F(WriteGray, AReplacedFileKeepsItsModeAndOwner) {
    const mode_t umask_before = ::umask(022);
    for (const mode_t mode : {0600, 0640, 0604, 0700, 0666, 02750}) {
        SCOPED_TRACE(mode);
        const fs::path path = dir / "image.png";
        put(path, "old");
        const bool root = ::geteuid() == 0;
        if (root) {
            ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
        }
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);  // after chown, which clears the set-group-ID bit
        img::write_gray(path, filled(7));
        const struct stat st = link_status(path);
        EXPECT_EQ(st.st_mode & 07777, mode);
        if (root) {
            EXPECT_EQ(st.st_uid, 4321u);
            EXPECT_EQ(st.st_gid, 8765u);
        }
        EXPECT_TRUE(same_bits(filled(7), img::read_gray(path.string())));
        EXPECT_EQ(entries(), std::vector<std::string>{"image.png"});
        fs::remove(path);
    }
    ::umask(027);
    img::write_gray(dir / "new.png", filled(1));
    EXPECT_EQ(link_status(dir / "new.png").st_mode & 07777, 0640u);
    ::umask(umask_before);
}

// Writing through a symbolic link writes the file it points to, following a
// chain of links, relative ones from their own folder; the links stay links,
// and the temporary file lives (and goes) in the target's folder.
TEST_F(WriteGray, WritesThroughSymbolicLinks) {
    fs::create_directories(dir / "real");
    fs::create_directories(dir / "links");
    put(dir / "real" / "target.png", "old");
    ASSERT_EQ(::chmod((dir / "real" / "target.png").c_str(), 0600), 0);
    fs::create_symlink("../real/target.png", dir / "links" / "relative.png");
    fs::create_symlink(dir / "links" / "relative.png", dir / "absolute.png");
    for (const bool durable : {false, true}) {
        SCOPED_TRACE(durable);
        const float value = durable ? 5.0f : 9.0f;
        img::write_gray(dir / "absolute.png", filled(value), durable);
        EXPECT_TRUE(fs::is_symlink(dir / "absolute.png"));
        EXPECT_TRUE(fs::is_symlink(dir / "links" / "relative.png"));
        EXPECT_EQ(fs::read_symlink(dir / "links" / "relative.png"), "../real/target.png");
        EXPECT_TRUE(same_bits(filled(value), img::read_gray((dir / "real" / "target.png").string())));
        EXPECT_EQ(link_status(dir / "real" / "target.png").st_mode & 07777, 0600u);
        EXPECT_EQ(entries(dir / "real"), std::vector<std::string>{"target.png"});
        EXPECT_EQ(entries(dir / "links"), std::vector<std::string>{"relative.png"});
    }
    // A dangling link names the file to create, as open() would create it.
    fs::create_symlink("real/created.png", dir / "dangling.png");
    img::write_gray(dir / "dangling.png", filled(3));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.png"));
    EXPECT_TRUE(same_bits(filled(3), img::read_gray((dir / "real" / "created.png").string())));
    // A loop of links has no file at its end.
    fs::create_symlink("loop-b.png", dir / "loop-a.png");
    fs::create_symlink("loop-a.png", dir / "loop-b.png");
    expect_runtime_error([&] { img::write_gray(dir / "loop-a.png", filled(1)); },
                         "cannot write '" + (dir / "loop-a.png").string() + "': Too many levels of symbolic links");
    EXPECT_EQ(entries(),
              (std::vector<std::string>{"absolute.png", "dangling.png", "links", "loop-a.png", "loop-b.png", "real"}));
}

// The temporary name is short and fixed in length, so that any name the file
// system takes can be written, up to its limit (255 bytes on Linux).
TEST_F(WriteGray, NamesUpToTheFileSystemsLimit) {
    for (const std::size_t length : {5u, 244u, 250u, 255u}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'n') + ".png";
        put(dir / name, "old");
        img::write_gray(dir / name, filled(11));
        EXPECT_TRUE(same_bits(filled(11), img::read_gray((dir / name).string())));
        EXPECT_EQ(entries(), std::vector<std::string>{name});
        fs::remove(dir / name);
    }
}

// Replacing is atomic, so a file with several hard links is replaced under the
// name written to, and the other names keep the old file (see replace_file).
TEST_F(WriteGray, AHardLinkedFileIsReplacedUnderOneName) {
    put(dir / "image.png", "old");
    fs::create_hard_link(dir / "image.png", dir / "other.png");
    img::write_gray(dir / "image.png", filled(2));
    EXPECT_TRUE(same_bits(filled(2), img::read_gray((dir / "image.png").string())));
    EXPECT_EQ(got(dir / "other.png"), "old");
    EXPECT_EQ(link_status(dir / "image.png").st_nlink, 1u);
}

// Names that are not UTF-8 are written as given; a message quotes their odd
// bytes as \xNN, so that it is still text.
TEST_F(WriteGray, NamesThatAreNotUtf8) {
    const fs::path name = dir / "caf\xe9.png";
    img::write_gray(name, filled(4));
    EXPECT_TRUE(same_bits(filled(4), img::read_gray(name.string())));
    EXPECT_EQ(entries(), std::vector<std::string>{"caf\xe9.png"});
    expect_runtime_error([&] { img::write_gray(dir / "\xff\xfe" / "x.png", filled(4)); },
                         "cannot write '" + dir.string() + "/\\xff\\xfe/x.png': No such file or directory");
    // Well-formed UTF-8 is quoted as it is; surrogates and overlong forms are not UTF-8.
    expect_runtime_error([&] { img::write_gray(dir / "\xc3\xa9\xed\xa0\x80\xc0\xaf\xf4\x90" / "x.png", filled(4)); },
                         "cannot write '" + dir.string() +
                             "/\xc3\xa9\\xed\\xa0\\x80\\xc0\\xaf\\xf4\\x90/x.png': No such file or directory");
}

// A mask is written as 0 and 255; as a PNG, at one bit per pixel (the IHDR
// chunk's bit depth, gray), which reads back as 0 and 255 all the same. Rows
// of 13 pixels end part-way through a byte, where packing slips first. Other
// formats hold 8 bits.
TEST_F(WriteGray, MasksArePngsOfOneBitPerPixel) {
    constexpr int rows = 3, cols = 13;
    // Any byte but 0 is true; the period of 7 puts a different run at each row's end.
    constexpr std::uint8_t pattern[] = {0, 1, 0, 0, 2, 255, 0};
    std::vector<std::uint8_t> mask(rows * cols);
    image_t expected(rows, cols);
    for (int i = 0; i < rows * cols; ++i) {
        mask[i] = pattern[i % 7];
        expected.data[i] = mask[i] != 0 ? 255.0f : 0.0f;
    }
    for (const char* name : {"mask.png", "MASK.PNG", "mask.pgm", "mask.bmp"}) {
        SCOPED_TRACE(name);
        const img::gray_file prepared = img::prepare_mask(dir / name, rows, cols, mask.data());
        EXPECT_TRUE(prepared.two_level);
        img::write_prepared(prepared);
        const std::string bytes = got(dir / name);
        const bool png = bytes.starts_with("\x89PNG\r\n\x1a\n");
        EXPECT_EQ(png, std::string(name).ends_with(".png") || std::string(name).ends_with(".PNG"));
        if (png) {
            ASSERT_GT(bytes.size(), 25u);
            EXPECT_EQ(bytes.substr(12, 4), "IHDR");
            EXPECT_EQ(static_cast<int>(bytes[24]), 1);  // bit depth
            EXPECT_EQ(static_cast<int>(bytes[25]), 0);  // gray, no palette
        }
        EXPECT_TRUE(same_bits(expected, img::read_gray((dir / name).string())));
    }
}

// One bit keeps only whether a pixel is zero: a two-level image holding any
// other value is refused for a PNG, before anything is written, and written
// as it is in a format of 8 bits.
TEST_F(WriteGray, ATwoLevelImageHoldsOnly0And255) {
    for (const std::uint8_t other : {1, 7, 128, 254}) {
        SCOPED_TRACE(static_cast<int>(other));
        img::gray_file image{dir / "odd.png", 2, 3, {0, 255, 255, 0, other, 0}, true};
        try {
            img::write_prepared(image);
            ADD_FAILURE() << "a value other than 0 and 255 was written at one bit";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "cannot write '" + (dir / "odd.png").string() +
                                                 "' at one bit per pixel: the image holds values other than 0 and 255");
        }
        EXPECT_EQ(entries(), std::vector<std::string>{});
        image.path = dir / "odd.pgm";
        img::write_prepared(image);
        EXPECT_EQ(img::read_gray(image.path.string()).data[4], static_cast<float>(other));
        fs::remove(image.path);
    }
    const std::uint8_t one = 1;
    expect_runtime_error([&] { img::prepare_mask(dir / "empty.png", 0, 5, &one); },
                         "the image has no pixels (dims [0, 5])");
    expect_runtime_error(
        [&] { img::prepare_mask(dir / "noext", 1, 1, &one); },
        "'" + (dir / "noext").string() + "' has no file extension to choose the image format by (.png, .jpg, ...)");
}
