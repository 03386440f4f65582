// Module functions that make tensors without the Tensor constructors, and the
// two test functions.

#include <iostream>

#include "bindings.hpp"
#include "from_list.hpp"
#include "tensor/text_form.hpp"

namespace orvandel::python {

namespace {

// Two's-complement wrap-around, computed where overflow is defined.
int add_ints(int a, int b) { return static_cast<int>(static_cast<unsigned>(a) + static_cast<unsigned>(b)); }

// Prints the text form of a fresh 2 x 3 tensor through the C++ stream (not
// sys.stdout) and answers its rank.
int make_tensor() {
    const image_t t(2, 3);
    std::cout << t.repr() << std::endl;
    return t.get_rank();
}

image_t scalar(float value) {
    image_t t;
    t.data[0] = value;
    return t;
}

}  // namespace

void bind_factories(py::module_& m) {
    m.def("add_ints", &add_ints, "A test function");
    m.def("make_tensor", &make_tensor);
    m.def("scalar", &scalar, py::arg("value"));
    m.def("from_list", &from_list, py::arg("data"));
}

}  // namespace orvandel::python
