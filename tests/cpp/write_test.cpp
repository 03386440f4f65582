#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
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

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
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
