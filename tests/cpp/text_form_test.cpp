/*
 * Holds the text form of tensors and of single floats to two yardsticks: strings written out by
 * hand, and text built with snprintf's "%f". Element tests send a float through fast and printf_f
 * and compare the two strings; layout tests compare repr() with reference_text, which places line
 * breaks by arithmetic on the linear index alone. The random inputs come from fixed seeds, so the
 * same build meets the same values on every run.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tensor/tensor.hpp"
#include "tensor/text_form.hpp"

using tensor::image_t;

namespace {

std::string fast(float v) {
    char buf[tensor::detail::element_text_capacity];
    // The string is built from buf and what format_element returns, so no terminating zero is
    // needed in the buffer.
    return {buf, tensor::detail::format_element(v, buf)};
}

std::string printf_f(float v) {
    // The longest "%f" text of a float is that of -FLT_MAX: a sign, 39 digits, the point and 6
    // decimals, 47 characters and the terminator.
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%f", static_cast<double>(v));
    // Braces refuse a narrowing conversion, so the int count has to be cast.
    return {buf, static_cast<std::size_t>(n)};
}

// Compares the fast formatter with printf on one value; the bit pattern in
// the message names the value that differs.
::testing::AssertionResult same_as_printf(float v) {
    const std::string a = fast(v);
    const std::string b = printf_f(v);
    if (a == b) return ::testing::AssertionSuccess();
    char bits[16];
    std::snprintf(bits, sizeof bits, "0x%08x", static_cast<unsigned>(std::bit_cast<std::uint32_t>(v)));
    return ::testing::AssertionFailure() << "bits " << bits << ": fast \"" << a << "\", printf \"" << b << '"';
}

// values needs an entry for each element. Empty dims still need one, because a rank-0 tensor has
// length 1.
image_t make(std::vector<int> dims, const std::vector<float>& values) {
    image_t t(static_cast<int>(dims.size()), dims.data());
    for (int i = 0; i < t.length(); ++i) t.data[i] = values[static_cast<std::size_t>(i)];
    return t;
}

// Counts from 1: iota(4) is 1, 2, 3, 4.
std::vector<float> iota(int n) {
    std::vector<float> v;
    for (int i = 1; i <= n; ++i) v.push_back(static_cast<float>(i));
    return v;
}

// The text form spelt out one linear index at a time, with snprintf.
std::string reference_text(const image_t& t) {
    std::string s = "tensor(" + std::to_string(t.rank) + "D)<f>:\n";
    for (int i = 0; i < t.length(); ++i) {
        // A row ends every dims[rank - 1] elements and a matrix every product of the last two
        // extents, where the second newline makes a blank line. For {2, 2, 2} that is one newline
        // at i = 2 and 6, and two at i = 4. Index 0 is excluded because 0 % n is 0. With a zero
        // extent the loop never runs, so % never divides by 0.
        if (t.rank >= 1 && i != 0 && i % t.dims[t.rank - 1] == 0) s += '\n';
        if (t.rank >= 2 && i != 0 && i % (t.dims[t.rank - 1] * t.dims[t.rank - 2]) == 0) s += '\n';
        s += ' ' + printf_f(t.data[i]);
    }
    return s;
}

}  // namespace

TEST(TextForm, WorkedExamples) {
    // Extents before the last two add no further breaks: {2, 1, 2, 2} prints as two matrices with
    // one blank line between them, just like {2, 2, 2}. No text ends in a newline unless there are
    // no elements.
    const std::pair<image_t, const char*> cases[] = {
        {make({}, {3.5f}), "tensor(0D)<f>:\n 3.500000"},
        {make({3}, {1, 2.5f, -3}), "tensor(1D)<f>:\n 1.000000 2.500000 -3.000000"},
        {make({2, 2}, iota(4)), "tensor(2D)<f>:\n 1.000000 2.000000\n 3.000000 4.000000"},
        {make({2, 3}, {0, 50, 255, 1.25f, -0.5f, 100}),
         "tensor(2D)<f>:\n 0.000000 50.000000 255.000000\n 1.250000 -0.500000 100.000000"},
        {make({3, 1}, {7, 8, 9}), "tensor(2D)<f>:\n 7.000000\n 8.000000\n 9.000000"},
        {make({2, 2, 2}, iota(8)),
         "tensor(3D)<f>:\n 1.000000 2.000000\n 3.000000 4.000000\n\n 5.000000 6.000000\n 7.000000 8.000000"},
        {make({2, 1, 3}, iota(6)), "tensor(3D)<f>:\n 1.000000 2.000000 3.000000\n\n 4.000000 5.000000 6.000000"},
        {make({2, 1, 2, 2}, iota(8)),
         "tensor(4D)<f>:\n 1.000000 2.000000\n 3.000000 4.000000\n\n 5.000000 6.000000\n 7.000000 8.000000"},
        {make({2}, {-0.0f, 1e20f}), "tensor(1D)<f>:\n -0.000000 100000002004087734272.000000"},
        {make({2}, {0.1f, 1e-7f}), "tensor(1D)<f>:\n 0.100000 0.000000"},
    };
    for (const auto& [t, text] : cases) EXPECT_EQ(t.repr(), text);
}

TEST(TextForm, NullTensorAndZeroExtent) {
    image_t a(2, 3);
    image_t b(std::move(a));
    // Reading a after the move is deliberate: a moved-from tensor has rank -1 and null pointers,
    // and repr() must cope with it.
    EXPECT_EQ(a.repr(), "tensor(null)");
    const int d[] = {2, 0};
    EXPECT_EQ(image_t(2, d).repr(), "tensor(2D)<f>:\n");
    EXPECT_EQ(image_t(2, 3).repr(), "tensor(2D)<f>:\n 0.000000 0.000000 0.000000\n 0.000000 0.000000 0.000000");
}

TEST(TextForm, LayoutMatchesLinearIndexRuleForManyShapes) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-300.0f, 300.0f);
    // Extents of 1 make the two kinds of break coincide: in {3, 1, 2} each row is a whole matrix,
    // so every row break is also a blank line.
    const std::vector<std::vector<int>> shapes = {
        {1},
        {7},
        {1, 1},
        {1, 5},
        {5, 1},
        {3, 4},
        {1, 1, 1},
        {3, 1, 2},
        {1, 3, 2},
        {2, 3, 4},
        {2, 2, 1, 3},
        {1, 2, 3, 1, 2},
        {2, 1, 1, 1, 1, 2},
    };
    for (const auto& dims : shapes) {
        image_t t(static_cast<int>(dims.size()), dims.data());
        for (int i = 0; i < t.length(); ++i) t.data[i] = value(rng);
        EXPECT_EQ(t.repr(), reference_text(t)) << "rank " << t.rank;
    }
}

TEST(TextForm, LongElementsGrowTheText) {
    // Far more than the up-front estimate of about 12 characters an element.
    image_t t(300, 7);
    // Two elements in three take 48 characters with their leading space and the third takes 39,
    // about 45 on average.
    for (int i = 0; i < t.length(); ++i) t.data[i] = (i % 3 ? -FLT_MAX : 1e30f);
    EXPECT_EQ(t.repr(), reference_text(t));
}

TEST(FormatElement, SpecialValuesMatchPrintf) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Several values straddle a boundary. 4.9e-7f and 5.1e-7f lie either side of half a unit in
    // the sixth decimal, 0.9999995f carries into the integer part to give 1.000000, and
    // 1.8446743e19f and 1.8446744e19f are the neighbouring floats 2^64 - 2^40 and 2^64, of which
    // only the first fits 64 unsigned bits.
    const float values[] = {
        0.0f,
        -0.0f,
        1.0f,
        -1.0f,
        0.5f,
        0.1f,
        1e-7f,
        -1e-7f,
        4.9e-7f,
        5e-7f,
        5.1e-7f,
        -5e-7f,
        9.999995e-7f,
        1e-6f,
        1.5e-6f,
        2.5e-6f,
        0.0078125f,
        0.0234375f,
        0.9999995f,
        9.9999995f,
        255.0f,
        254.99999f,
        123456.789f,
        16777216.0f,
        16777217.0f,
        4294967296.0f,
        1e19f,
        1.8446743e19f,
        1.8446744e19f,
        3e19f,
        1e20f,
        -1e20f,
        1e30f,
        FLT_MAX,
        -FLT_MAX,
        FLT_MIN,
        -FLT_MIN,
        FLT_TRUE_MIN,
        -FLT_TRUE_MIN,
        std::bit_cast<float>(0x007fffffu),
        std::bit_cast<float>(0x80400000u),
        std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(),
        nan,
        -nan,
        std::bit_cast<float>(0x7f800001u),
        std::bit_cast<float>(0xffc00001u),
        std::bit_cast<float>(0x7fffffffu),
    };
    for (float v : values) EXPECT_TRUE(same_as_printf(v));
    // A negative value keeps its sign even when all its printed digits are zero.
    EXPECT_EQ(fast(-0.0f), "-0.000000");
    EXPECT_EQ(fast(-1e-7f), "-0.000000");
    EXPECT_EQ(fast(FLT_MAX), "340282346638528859811704183484516925440.000000");
    EXPECT_EQ(fast(-nan), "-nan");
}

TEST(FormatElement, TiesAtTheSixthDecimalMatchPrintf) {
    // k / 2^s has a 5 in the seventh decimal exactly when s - 7 is the number
    // of trailing zero bits of k: the only values that round half to even.
    for (int s = 7; s <= 24; ++s)
        for (std::uint32_t k = 1; k < 40000; k += 1 + k / 64)
            EXPECT_TRUE(same_as_printf(std::ldexp(static_cast<float>(k), -s)));
}

TEST(FormatElement, RandomBitPatternsMatchPrintf) {
    std::mt19937 rng(20240611);
    int mismatches = 0;
    const auto check = [&](std::uint32_t bits) {
        const auto r = same_as_printf(std::bit_cast<float>(bits));
        // The increment runs for each mismatch, but only the first ten are printed; the final
        // check on the count still fails for the rest.
        if (!r && ++mismatches <= 10) ADD_FAILURE() << r.message();
    };
    // Any bit pattern at all, then patterns whose magnitude lies where the
    // six decimals carry the rounding (2^-21 to 2^41).
    for (int i = 0; i < 1'000'000; ++i) check(static_cast<std::uint32_t>(rng()));
    std::uniform_int_distribution<std::uint32_t> biased(127 - 21, 127 + 41);
    // The mask keeps the sign and the 23 fraction bits and clears the exponent, which is then
    // drawn from 106 to 168. Below 2^-21, about 4.77e-7, everything rounds to zero.
    for (int i = 0; i < 1'000'000; ++i) check((static_cast<std::uint32_t>(rng()) & 0x807fffffu) | (biased(rng) << 23));
    EXPECT_EQ(mismatches, 0);
}

TEST(FormatElement, WorkedExamples) {
    // The texts printf("%f") gives for these floats, written out, so that the
    // formatter is held to worked examples as well as to the library's printf;
    // the longest text of all (-FLT_MAX) shows the buffer is large enough.
    const std::pair<float, const char*> cases[] = {
        {-1234.5678f, "-1234.567749"},
        {5e-7f, "0.000000"},       // just below the half
        {0.0078125f, "0.007812"},  // exactly half: to even
        {-FLT_MAX, "-340282346638528859811704183484516925440.000000"},
    };
    // The text shows the stored float, not the literal: -1234.5678f is held as
    // -1234.5677490234375, hence -1234.567749.
    for (const auto& [v, text] : cases) {
        EXPECT_EQ(fast(v), text);
    }
    EXPECT_EQ(tensor::detail::type_code(typeid(float)), "f");
}
