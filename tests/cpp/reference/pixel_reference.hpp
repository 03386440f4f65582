#pragma once
// The pixel conversions between tensors and 8-bit images written plainly, one
// element at a time, for the image tests to hold the SIMD row kernels
// (image/detail/pixels.hpp) to, bit for bit, on every target.

#include <cstddef>
#include <cstdint>

namespace orvandel::reference {

void floats_to_bytes(const float* in, std::uint8_t* out, std::size_t n) noexcept;
void bytes_to_floats(const std::uint8_t* in, float* out, std::size_t n) noexcept;

}  // namespace orvandel::reference
