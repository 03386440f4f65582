#pragma once
// A path as text for a message. Linux file names are bytes, not necessarily
// UTF-8, while a message reaches Python as a str decoded strictly from UTF-8: a
// message quoting such a name as it is would fail to decode, and the caller
// would meet a UnicodeDecodeError instead of the error that happened. The bytes
// that do not form UTF-8 are shown as \xNN, as Python's backslashreplace shows
// them; every other name reads exactly as given.

#include <cstddef>
#include <filesystem>
#include <string>

namespace orvandel::image::detail {

// Length of the well-formed UTF-8 sequence at s[i] (no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0 when there is none.
inline std::size_t utf8_sequence(const std::string& s, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char lead = at(0);
    std::size_t n = 0;
    unsigned char low = 0x80;  // the second byte's range, narrowed after some leads
    unsigned char high = 0xbf;
    if (lead < 0x80) return 1;
    if (lead >= 0xc2 && lead <= 0xdf)
        n = 2;
    else if (lead >= 0xe0 && lead <= 0xef)
        n = 3;
    else if (lead >= 0xf0 && lead <= 0xf4)
        n = 4;
    else
        return 0;
    if (lead == 0xe0)
        low = 0xa0;  // overlong below U+0800
    else if (lead == 0xed)
        high = 0x9f;  // surrogates
    else if (lead == 0xf0)
        low = 0x90;  // overlong below U+10000
    else if (lead == 0xf4)
        high = 0x8f;  // past U+10FFFF
    if (i + n > s.size() || at(1) < low || at(1) > high) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if ((at(k) & 0xc0) != 0x80) return 0;
    return n;
}

inline std::string path_text(const std::filesystem::path& path) {
    const std::string& s = path.native();
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (const std::size_t n = utf8_sequence(s, i); n > 0) {
            out.append(s, i, n);
            i += n;
            continue;
        }
        constexpr char hex[] = "0123456789abcdef";
        const auto byte = static_cast<unsigned char>(s[i++]);
        out += "\\x";
        out += hex[byte >> 4];
        out += hex[byte & 15];
    }
    return out;
}

}  // namespace orvandel::image::detail
