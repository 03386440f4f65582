#pragma once
// The text form of a tensor: what repr(), str() and print() show from Python
// and what make_tensor writes. A header line naming the rank and the element
// type, then every element as printf("%f") spells it, one line per run of the
// last axis and a blank line between consecutive two-dimensional slices.
// Nothing is elided, so the text is linear in the element count.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "tensor/tensor.hpp"

namespace tensor {

namespace detail {

// Room printf("%f") needs for any float, terminator included.
inline constexpr std::size_t element_text_capacity = 58;

// Writes v widened to double exactly as printf("%f") in the C locale writes
// it (no terminator) and returns the number of characters. The common range
// is formatted with integer arithmetic, which is several times faster than
// snprintf; the text is the same byte for byte.
std::size_t format_element(float v, char* out) noexcept;

// The short run-time type name of the element type, without a leading '*'.
std::string type_code(const std::type_info& type);

// Appends one element per linear index of `data`, with the line breaks of the
// text form, to `out`. `rank` >= 0 and `n` is the element count.
void append_elements(std::string& out, int rank, const int* dims, const float* data, std::int64_t n);

template <typename T>
std::string text_form(const Tensor<T>& t) {
    static_assert(std::is_same_v<T, float>, "elements are formatted as floats");
    if (t.rank < 0 && t.dims == nullptr && t.data == nullptr) return "tensor(null)";
    std::string out = "tensor(" + std::to_string(t.rank) + "D)<" + type_code(typeid(T)) + ">:\n";
    append_elements(out, t.rank, t.dims, t.data, t.length());
    return out;
}

}  // namespace detail

template <typename T>
std::string Tensor<T>::repr() const {
    return detail::text_form(*this);
}

}  // namespace tensor
