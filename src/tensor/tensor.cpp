// The value type is a header template; this unit instantiates it once for the
// one element type the system uses (its repr comes from text_form.hpp).
#include "tensor/tensor.hpp"

#include "tensor/text_form.hpp"

template class tensor::Tensor<float>;
