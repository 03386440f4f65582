#pragma once
// How every binding of both modules receives a Tensor argument, `self`
// included. Tensor.__new__ (or a subclass's __new__) makes a Python object
// whose C++ tensor was never constructed; pybind11's own caster would then
// hand the function freshly allocated, unconstructed memory. This caster
// refuses such an object before any binding runs.
//
// Every translation unit that passes image_t to or from Python must see this
// specialization before its first binding: include it through bindings.hpp
// (_orvandel) or as "../tensor_caster.hpp" right after detector.hpp (_detector).

#include <pybind11/pybind11.h>

#include <utility>

#include "tensor/tensor.hpp"

namespace pybind11::detail {

template <>
class type_caster<::tensor::image_t> : public type_caster_base<::tensor::image_t> {
public:
    bool load(handle src, bool convert) { return load_impl<type_caster>(src, convert); }

    // Called by load_impl with the instance's slot once the Python type is
    // known to be Tensor or a subclass of it.
    void load_value(value_and_holder&& v_h) {
        // Every tensor this project hands to Python owns its value through a
        // holder; one lent by reference would have a value and no holder.
        const bool constructed = v_h.holder_constructed() || (v_h.value_ptr() != nullptr && !v_h.inst->owned);
        if (!constructed)
            throw type_error(
                "the Tensor was never initialised: create tensors with Tensor(...), from_list, from_numpy or "
                "another function that returns one (a subclass's __init__ must call Tensor.__init__)");
        type_caster_base::load_value(std::move(v_h));
    }
};

}  // namespace pybind11::detail
