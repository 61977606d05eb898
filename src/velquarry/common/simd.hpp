// Run-time choice of the widest vector unit for hot kernels.
//
// The build stays portable (no -march flags); a function marked VELQUARRY_SIMD_CLONES is compiled
// once for AVX2 and once for the baseline, and the loader picks the clone that the processor
// supports. Everything it calls is inlined into it (flatten), so the whole call tree is compiled
// for the clone's unit rather than only the outermost function. The clones differ only in lane width: no sum is reordered (the build forbids
// contraction and fast-math, and the AVX2 target does not enable FMA), so both give the same bits.
#pragma once

#if defined(__x86_64__) && defined(__ELF__)
#define VELQUARRY_SIMD_CLONES __attribute__((target_clones("avx2", "default"), flatten))
#else
#define VELQUARRY_SIMD_CLONES
#endif
