// Which vector instructions the resampler's integer passes use. Chosen once per picture: the
// best the machine has, unless the caller asks for the portable one.
#pragma once

namespace pixnib {

enum class ResampleKernels {
  kSse2,  // every x86-64 has it
  kAvx2,  // twice the width, and byte shuffles
};

// AVX2 where the processor has it, else SSE2.
inline ResampleKernels BestResampleKernels() {
  return __builtin_cpu_supports("avx2") ? ResampleKernels::kAvx2 : ResampleKernels::kSse2;
}

// `asked`, unless the processor lacks it: then SSE2.
inline ResampleKernels UsableResampleKernels(ResampleKernels asked) {
  return asked == ResampleKernels::kAvx2 ? BestResampleKernels() : ResampleKernels::kSse2;
}

}  // namespace pixnib
