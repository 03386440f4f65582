#include "tensor/text_form.hpp"

#include <bit>
#include <charconv>
#include <cstring>

namespace tensor::detail {

namespace {

constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* write_pair(unsigned v, char* p) noexcept {
    std::memcpy(p, digit_pairs + 2 * v, 2);
    return p + 2;
}

// Decimal digits of v, most significant first, no leading zeros.
char* write_unsigned(std::uint64_t v, char* p) noexcept {
    char buf[20];
    char* const end = buf + sizeof buf;
    char* b = end;
    while (v >= 100) {
        b -= 2;
        std::memcpy(b, digit_pairs + 2 * (v % 100), 2);
        v /= 100;
    }
    if (v >= 10) {
        b -= 2;
        std::memcpy(b, digit_pairs + 2 * v, 2);
    } else {
        *--b = static_cast<char>('0' + v);
    }
    const auto len = static_cast<std::size_t>(end - b);
    std::memcpy(p, b, len);
    return p + len;
}

}  // namespace

std::size_t format_element(float v, char* out) noexcept {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    const bool negative = (bits >> 31) != 0;
    const std::uint32_t biased = (bits >> 23) & 0xffu;
    const std::uint32_t fraction = bits & 0x7fffffu;
    char* p = out;

    if (biased == 0xffu) {  // glibc spells these inf, -inf, nan and -nan
        if (negative) *p++ = '-';
        std::memcpy(p, fraction ? "nan" : "inf", 3);
        return static_cast<std::size_t>(p + 3 - out);
    }

    // |v| = m * 2^e exactly, with m below 2^24.
    const std::uint64_t m = biased ? (fraction | 0x800000u) : fraction;
    const int e = biased ? static_cast<int>(biased) - 150 : -149;

    std::uint64_t whole;
    std::uint32_t micro;
    if (e >= 0) {
        if (e > 40) {
            // Beyond 2^64 the integer part needs wider arithmetic; these
            // values are rare enough for the library's exact formatter.
            const auto r = std::to_chars(out, out + element_text_capacity - 1, static_cast<double>(v),
                                         std::chars_format::fixed, 6);
            return static_cast<std::size_t>(r.ptr - out);
        }
        whole = m << e;
        micro = 0;
    } else {
        // Millionths of |v|, rounded to nearest with ties to even as printf
        // does: m * 10^6 stays below 2^44, so the shift is exact.
        const int s = -e;
        const std::uint64_t scaled = m * 1000000u;
        std::uint64_t q = 0;
        if (s < 64) {
            q = scaled >> s;
            const std::uint64_t rest = scaled & ((std::uint64_t{1} << s) - 1);
            const std::uint64_t half = std::uint64_t{1} << (s - 1);
            if (rest > half || (rest == half && (q & 1u))) ++q;
        }  // else scaled < 2^44 < half a unit: rounds to zero
        whole = q / 1000000u;
        micro = static_cast<std::uint32_t>(q % 1000000u);
    }

    if (negative) *p++ = '-';  // also for -0 and for negatives that round to zero
    p = write_unsigned(whole, p);
    *p++ = '.';
    p = write_pair(micro / 10000u, p);
    p = write_pair(micro / 100u % 100u, p);
    p = write_pair(micro % 100u, p);
    return static_cast<std::size_t>(p - out);
}

std::string type_code(const std::type_info& type) {
    const char* name = type.name();
    if (*name == '*') ++name;
    return name;
}

void append_elements(std::string& out, int rank, const int* dims, const float* data, std::int64_t n) {
    if (n <= 0) return;
    const std::int64_t row_length = rank >= 1 ? dims[rank - 1] : 1;
    const std::int64_t rows_per_slice = rank >= 2 ? dims[rank - 2] : 0;

    // One resize for the usual case (image values take 9 to 11 characters);
    // longer elements make it grow geometrically.
    std::size_t used = out.size();
    out.resize(used + static_cast<std::size_t>(n) * 12 + 2 * element_text_capacity);
    char* p = out.data() + used;
    char* end = out.data() + out.size();

    std::int64_t column = 0;
    std::int64_t row = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        if (end - p < static_cast<std::ptrdiff_t>(element_text_capacity + 3)) {
            used = static_cast<std::size_t>(p - out.data());
            out.resize(out.size() + out.size() / 2 + 2 * element_text_capacity);
            p = out.data() + used;
            end = out.data() + out.size();
        }
        if (column == row_length) {
            column = 0;
            *p++ = '\n';
            if (++row == rows_per_slice) {
                row = 0;
                *p++ = '\n';
            }
        }
        ++column;
        *p++ = ' ';
        p += format_element(data[i], p);
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
}

}  // namespace tensor::detail
