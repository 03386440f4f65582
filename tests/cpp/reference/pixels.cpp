/*
 * Both loops go element by element, and the float one calls the library's own to_byte, so that
 * scalar rule is shared, not rewritten.
 */
#include "pixel_reference.hpp"

#include "image/detail/pixels.hpp"

namespace orvandel::reference {

void floats_to_bytes(const float* in, std::uint8_t* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = image::detail::to_byte(in[i]);
}

void bytes_to_floats(const std::uint8_t* in, float* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]);
}

}  // namespace orvandel::reference
