#pragma once
// The SIMD target every dispatched kernel of the system runs on. All kernel
// files are compiled for the same list of targets and Highway picks one for
// the whole process, so one name describes them all.

namespace orvandel::ops {

// Name of the target the dispatched kernels run on now (e.g. "AVX3_ZEN4").
const char* simd_target();

}  // namespace orvandel::ops
