#pragma once
// Row kernels between 8-bit pixels and float elements, in the SIMD form picked
// at run time for the CPU; the tests hold them to plain scalar forms
// (tests/cpp/reference/pixels.hpp) bit for bit on every target.

#include <cstddef>
#include <cstdint>

namespace orvandel::image::detail {

// A float element as the byte a display shows: truncated toward zero to a
// 32-bit int, low eight bits kept (no rounding, no saturation). NaN and values
// whose truncation leaves the int range give 0. The range is tested on the
// float itself: casting an out-of-range float to int is undefined behaviour.
inline std::uint8_t to_byte(float v) noexcept {
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) return 0;
    return static_cast<std::uint8_t>(static_cast<std::int32_t>(v));
}

void floats_to_bytes(const float* in, std::uint8_t* out, std::size_t n) noexcept;
void bytes_to_floats(const std::uint8_t* in, float* out, std::size_t n) noexcept;

}  // namespace orvandel::image::detail
