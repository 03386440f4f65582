// The value type is a header template; this unit instantiates it once for the
// one element type the system uses.
#include "tensor/tensor.hpp"
#include "tensor/text_form.hpp"

template class tensor::Tensor<float>;
