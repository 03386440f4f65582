#include "ops/simd.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ops/simd_target.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace orvandel::ops {
namespace HWY_NAMESPACE {

const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace orvandel::ops
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvandel::ops {

HWY_EXPORT(TargetName);

// Asked through the dispatch table, like the kernels, so that it names the
// target they run on even while a test pins one.
const char* simd_target() { return HWY_DYNAMIC_DISPATCH(TargetName)(); }

}  // namespace orvandel::ops
#endif  // HWY_ONCE
