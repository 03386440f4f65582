// The value type is a header template; this unit instantiates it once for the
// one element type the system uses, and holds its storage routines.
#include "tensor/tensor.hpp"

#include <new>

#include "tensor/text_form.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tensor::detail {

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
// Below this an array fits in a handful of huge pages at best; not worth the
// alignment slack.
constexpr std::size_t huge_threshold = std::size_t{4} << 20;

}  // namespace

void* allocate_elements(std::size_t bytes, bool clear) {
    void* p;
    if (bytes >= huge_threshold) {
        p = ::operator new(bytes, std::align_val_t{huge_page});
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        // Advice only: where huge pages are off the call fails harmlessly.
        (void)::madvise(p, bytes, MADV_HUGEPAGE);
#endif
    } else {
        p = ::operator new(bytes > 0 ? bytes : 1);
    }
    if (clear) std::memset(p, 0, bytes);
    return p;
}

void release_elements(void* p, std::size_t bytes) noexcept {
    if (bytes >= huge_threshold)
        ::operator delete(p, std::align_val_t{huge_page});
    else
        ::operator delete(p);
}

}  // namespace tensor::detail

template class tensor::Tensor<float>;
