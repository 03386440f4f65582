/*
 * Checks the way pixels travel between 8-bit OpenCV matrices and float tensors, and the refusals
 * on the way to reading a file or opening a window. One table of float and byte pairs drives the
 * scalar conversion, the vector conversion and tensor2mat, so the three are held to the same rule.
 * The vector forms are also compared with plain reference loops on each SIMD target. The display
 * tests change process-wide environment variables, so their fixture clears these before a test and
 * puts them back afterwards.
 */
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <opencv2/core.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/detail/convert.hpp"
#include "image/detail/display.hpp"
#include "image/detail/pixels.hpp"
#include "image/read.hpp"
#include "image/show.hpp"
#include "pixel_reference.hpp"
#include "support.hpp"
#include "tensor/tensor.hpp"

namespace img = orvandel::image;
using namespace orvandel::test;

namespace {

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

// A float and the byte it must become. For example 300.7 truncates to 300, and 300 - 256 = 44;
// -1.5 truncates to -1, whose low eight bits are 255.
struct byte_case {
    float value;
    std::uint8_t byte;
};

// Truncation toward zero, low eight bits; 0 where the truncation leaves int32.
const byte_case byte_cases[] = {
    {0.0f, 0},
    {-0.0f, 0},
    {12.9f, 12},
    {127.99f, 127},
    {255.0f, 255},
    {255.9f, 255},
    {256.0f, 0},
    {300.7f, 44},
    {511.5f, 255},
    {-0.5f, 0},
    {-0.999f, 0},
    {-1.0f, 255},
    {-1.5f, 255},
    {-255.0f, 1},
    {-256.5f, 0},
    {-257.0f, 255},
    {1e-45f, 0},
    {65535.0f, 255},
    {16777216.0f, 0},
    {16777218.0f, 2},
    // The int range is [-2^31, 2^31): its ends, and the floats just outside.
    {2147483520.0f, 128},
    {-2147483648.0f, 0},
    {-2147483520.0f, 128},
    {2147483648.0f, 0},
    {-2147483904.0f, 0},
    {1e10f, 0},
    {-1e10f, 0},
    {inf_f, 0},
    {-inf_f, 0},
    {nan_f, 0},
    {-nan_f, 0},
};

class PixelsOnEveryTarget : public OnEveryTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(PixelsOnEveryTarget);

// Fills the tensor in row-major order; values must hold at least rows * cols elements.
image_t tensor_of(int rows, int cols, const std::vector<float>& values) {
    image_t t(rows, cols);
    for (int i = 0; i < rows * cols; ++i) t.data[i] = values[i];
    return t;
}

}  // namespace

TEST(Pixels, ByteOfEachCase) {
    for (const auto& c : byte_cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(img::detail::to_byte(c.value), c.byte);
    }
}

TEST_P(PixelsOnEveryTarget, FastFormsMatchTheReferenceForms) {
    // The cases, then random bit patterns (NaN payloads, denormals, huge
    // values), then whole numbers near the byte range.
    std::vector<float> in;
    for (const auto& c : byte_cases) in.push_back(c.value);
    std::mt19937 rng(7);
    // Reinterpreting raw 32-bit draws reaches encodings that a float distribution would not
    // produce.
    for (int i = 0; i < 3000; ++i) in.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(rng())));
    std::uniform_real_distribution<float> near(-600.0f, 600.0f);
    for (int i = 0; i < 3000; ++i) in.push_back(near(rng));
    std::vector<std::uint8_t> bytes(512);
    // Since 97 is odd, i * 97 + 13 runs through all 256 byte values before it repeats, so 512
    // entries hold each value twice.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 97 + 13);

    // Every length up to a few vectors, from every start, so the tails and
    // unaligned loads are all taken.
    for (std::size_t start = 0; start < 17; ++start) {
        // The largest length leaves 17 elements spare, so that even start 16 reads within the
        // input.
        for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{15}, std::size_t{16},
                              std::size_t{33}, std::size_t{67}, in.size() - 17}) {
            // One extra element holds a guard value, so a store past n shows up as a changed 0xAB.
            std::vector<std::uint8_t> fast(n + 1, 0xAB), slow(n + 1, 0xAB);
            img::detail::floats_to_bytes(in.data() + start, fast.data(), n);
            orvandel::reference::floats_to_bytes(in.data() + start, slow.data(), n);
            ASSERT_EQ(fast, slow) << "start " << start << " length " << n;
            EXPECT_EQ(fast[n], 0xAB) << "wrote past the end";

            // The byte buffer is shorter than the float input, so long lengths are cut to what is
            // left after start: 512 - 16 = 496 at the last start.
            const std::size_t m = std::min(n, bytes.size() - start);
            std::vector<float> f_fast(m + 1, -7.0f), f_slow(m + 1, -7.0f);
            img::detail::bytes_to_floats(bytes.data() + start, f_fast.data(), m);
            orvandel::reference::bytes_to_floats(bytes.data() + start, f_slow.data(), m);
            ASSERT_EQ(f_fast, f_slow) << "start " << start << " length " << m;
            EXPECT_EQ(f_fast[m], -7.0f) << "wrote past the end";
        }
    }
}

TEST(Mat2Tensor, KeepsRowsFirstAndEveryLevel) {
    cv::Mat one(1, 1, CV_8UC1, cv::Scalar(200));
    const image_t t1 = img::detail::mat2tensor(one);
    ASSERT_EQ(t1.rank, 2);
    EXPECT_EQ(t1.dims[0], 1);
    EXPECT_EQ(t1.dims[1], 1);
    EXPECT_EQ(t1.data[0], 200.0f);

    cv::Mat m(2, 3, CV_8UC1);
    // A freshly allocated Mat has no gaps between rows, so data can be indexed straight through as
    // row * 3 + column.
    for (int i = 0; i < 6; ++i) m.data[i] = static_cast<std::uint8_t>(250 + i);  // 250..255
    // Element (1, 2) is index 5, so the 255 written there gives way to 0 and the lowest level is
    // covered as well.
    m.at<std::uint8_t>(1, 2) = 0;
    const image_t t2 = img::detail::mat2tensor(m);
    EXPECT_EQ(t2.dims[0], 2);
    EXPECT_EQ(t2.dims[1], 3);
    EXPECT_EQ(t2.data[5], 0.0f);
    EXPECT_EQ(t2(0, 1), 251.0f);
    // Index (1, 0) is the fourth element, 250 + 3. Swapped axes would give another value.
    EXPECT_EQ(t2(1, 0), 253.0f);
}

TEST(Mat2Tensor, FollowsTheRowStrideOfARegion) {
    cv::Mat big(40, 50, CV_8UC1);
    // The upper bound of randu is exclusive, so 256 lets 255 occur.
    cv::randu(big, 0, 256);
    // Rect takes x, y, width, height, so the region starts at row 5 and column 3. Its rows remain
    // 50 bytes apart in the parent.
    const cv::Mat roi = big(cv::Rect(3, 5, 37, 29));  // rows 29, cols 37, not contiguous
    // On a contiguous matrix a conversion that ignored the stride would pass unnoticed.
    ASSERT_FALSE(roi.isContinuous());
    const image_t t = img::detail::mat2tensor(roi);
    ASSERT_EQ(t.dims[0], 29);
    ASSERT_EQ(t.dims[1], 37);
    for (int i = 0; i < 29; ++i)
        for (int j = 0; j < 37; ++j) ASSERT_EQ(t(i, j), static_cast<float>(roi.at<std::uint8_t>(i, j)));

    // And back, byte for byte.
    const cv::Mat again = img::detail::tensor2mat(t);
    // The infinity norm is the largest absolute difference, so 0 means that all bytes agree.
    EXPECT_EQ(cv::norm(again, roi, cv::NORM_INF), 0.0);
}

TEST(Mat2Tensor, RefusesEmptyBeforeType) {
    // The unsupported types here must still report emptiness, which fixes the order of the two
    // checks.
    for (const int type : {CV_8UC1, CV_8UC3, CV_16UC1, CV_32FC1}) {
        expect_runtime_error([&] { img::detail::mat2tensor(cv::Mat(0, 0, type)); }, "mat2tensor: empty Mat");
        expect_runtime_error([&] { img::detail::mat2tensor(cv::Mat(0, 4, type)); }, "mat2tensor: empty Mat");
    }
    expect_runtime_error([] { img::detail::mat2tensor(cv::Mat()); }, "mat2tensor: empty Mat");
}

TEST(Mat2Tensor, RefusesEveryOtherType) {
    for (const int type : {CV_8UC3, CV_8UC4, CV_8UC2, CV_8SC1, CV_16UC1, CV_16SC1, CV_32SC1, CV_32FC1, CV_64FC1}) {
        SCOPED_TRACE(type);
        // The matrix has pixels, so the emptiness check cannot answer in place of the type check.
        expect_runtime_error([&] { img::detail::mat2tensor(cv::Mat(2, 2, type, cv::Scalar::all(1))); },
                             "mat2tensor: unsupported image format");
    }
}

TEST(Tensor2Mat, StoresTheByteOfEachElement) {
    std::vector<float> values;
    for (const auto& c : byte_cases) values.push_back(c.value);
    const int cols = static_cast<int>(values.size());
    values.insert(values.end(), values.rbegin(), values.rend());  // second row: the cases reversed
    const image_t t = tensor_of(2, cols, values);
    const cv::Mat m = img::detail::tensor2mat(t);
    ASSERT_EQ(m.type(), CV_8UC1);
    ASSERT_EQ(m.rows, 2);
    ASSERT_EQ(m.cols, cols);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < cols; ++j) {
            // The second row holds the cases backwards, so column j there belongs to case cols - 1
            // - j.
            const auto& c = byte_cases[i == 0 ? j : cols - 1 - j];
            EXPECT_EQ(m.at<std::uint8_t>(i, j), c.byte) << c.value;
        }
}

TEST(Tensor2Mat, WholeLevelsRoundTrip) {
    image_t t(16, 16);
    for (int i = 0; i < 256; ++i) t.data[i] = static_cast<float>(i);
    const image_t back = img::detail::mat2tensor(img::detail::tensor2mat(t));
    for (int i = 0; i < 256; ++i) ASSERT_EQ(back.data[i], t.data[i]);
}

TEST(Tensor2Mat, RefusesRanksOtherThanTwo) {
    image_t null_tensor(3, 3);
    // Moving out of null_tensor leaves it in the moved-from state, which must be refused like the
    // wrong ranks.
    image_t moved = std::move(null_tensor);
    const image_t scalar;
    const image_t vector(5);
    const image_t cube(2, 2, 2);
    // Pointers keep the moved-from tensor itself under test instead of a copy of it.
    const image_t* refused[] = {&null_tensor, &scalar, &vector, &cube};
    for (const image_t* t : refused) {
        SCOPED_TRACE(t->rank);
        expect_runtime_error([&] { img::detail::tensor2mat(*t); }, "tensor2mat: unsupported image format");
    }
}

TEST(Tensor2Mat, ZeroExtentGivesAMatrixWithoutPixels) {
    const int dims[] = {0, 5};
    // This constructor takes the rank and an array of extents, here 0 rows by 5 columns.
    const image_t t(2, dims);
    const cv::Mat m = img::detail::tensor2mat(t);
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.type(), CV_8UC1);
}

TEST(ReadGray, NothingDecodedIsNoImageData) {
    expect_runtime_error([] { img::read_gray("/nonexistent/orvandel/none.png"); }, "read_gray: No image data");
}

// Environment-driven: each case sets the variables it needs and restores them.
class Display : public ::testing::Test {
protected:
    // Starts each test with all the listed variables unset, so the result does not depend on the
    // session that runs it.
    void SetUp() override {
        for (const char* name : names) {
            const char* v = std::getenv(name);
            // The flag keeps an unset variable apart from one set to the empty string. The value
            // must be copied before unsetenv, which may invalidate the pointer from getenv.
            saved.emplace_back(v ? v : "", v != nullptr);
            unsetenv(name);
        }
    }
    // Entries in saved stand in the order of names, so the same index pairs a variable with its
    // old value.
    void TearDown() override {
        for (std::size_t i = 0; i < std::size(names); ++i) {
            if (saved[i].second)
                setenv(names[i], saved[i].first.c_str(), 1);
            else
                unsetenv(names[i]);
        }
    }
    static constexpr const char* names[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR"};
    std::vector<std::pair<std::string, bool>> saved;
};

TEST_F(Display, PlatformChoices) {
    struct {
        const char* platform;
        bool usable;
    } cases[] = {
        {nullptr, false},     // nothing set: X is needed and DISPLAY is missing
        {"", false},          // set but empty counts as unset
        {"offscreen", true},  // chosen on purpose, needs no server
        {"offscreen:size=800x600", true},
        {"minimal", true},
        {"xcb", false},
        {"xcb;offscreen", true},  // the fallback is usable
        {"wayland;xcb", false},
    };
    // DISPLAY and WAYLAND_DISPLAY stay unset throughout, so only platforms that need no server
    // count as usable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform ? c.platform : "(unset)");
        if (c.platform)
            setenv("QT_QPA_PLATFORM", c.platform, 1);
        else
            unsetenv("QT_QPA_PLATFORM");
        // An empty problem text means the display can be used; otherwise the text is shown on
        // failure.
        EXPECT_EQ(img::detail::display_problem().empty(), c.usable) << img::detail::display_problem();
    }
}

TEST_F(Display, ShowGrayRefusesBeforeTheWindowSystem) {
    // Reaching Qt here would abort the test process instead of throwing.
    setenv("DISPLAY", ":not-a-display", 1);
    try {
        img::show_gray(image_t(2, 2), "t", 1);
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& e) {
        // Searching backwards from position 0 can only match at the start, so this tests a prefix
        // and leaves the rest of the message free.
        EXPECT_EQ(std::string(e.what()).rfind("imshow: no usable display: cannot open X display ':not-a-display'", 0),
                  0u)
            << e.what();
    }
}
