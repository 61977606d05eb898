// Run-time choice of the widest vector unit for hot kernels, from one source.
//
// The build stays portable (no -march flags). A kernel is written once as a template over a lane
// tag (Baseline, Avx2, Avx512) and called through `dispatch`, which runs it inside a function
// compiled for that unit. `flatten` inlines the whole call tree into that function, so the kernel
// and everything it calls are compiled for the unit, not only the outermost frame. The variants
// differ only in how many independent lanes run side by side: no sum is reordered (the build
// forbids contraction and fast-math, and no kernel calls fma), so every variant gives the same
// values. One thing can differ: where two NaNs meet in an addition, which one the result carries,
// and so the sign of the resulting NaN, which can depend on the unit and on where the two sit in
// the row. Built with GCC 12, a `dot_product` row of width 4 with the NaN 0x7fc00000 in column 0
// and an inf * 0 (which makes 0xffc00000) in column 1 gives 0xffc00000 on AVX-512 and AVX2 and
// 0x7fc00000 on the baseline; with the two columns swapped it goes the other way round, and in a
// row of width 16 the same columns give 0x7fc00000 on all three.
//
// The unit is chosen once per module, while the module loads: the widest one the processor and
// the operating system support, lowered by the environment variable VELQUARRY_ISA ("baseline",
// "avx2" or "avx512") when it names a narrower one. The loading sequence reads the variable with
// the interpreter lock held; a dispatch, which may run on a team thread, only reads the stored
// unit, so Python code that changes os.environ later races with nothing and changes nothing.
// Tests use the variable to run every path this machine has. Pure C++.
#pragma once

#include <atomic>
#include <cstring>
#include <type_traits>

namespace velquarry::simd {

enum class Isa : int { baseline = 0, avx2 = 1, avx512 = 2 };

// Lane tags: the width, in 32-bit lanes, of the unit's natural vector.
struct Baseline {
    static constexpr Isa isa = Isa::baseline;
    static constexpr int float_lanes = 4;
};
struct Avx2 {
    static constexpr Isa isa = Isa::avx2;
    static constexpr int float_lanes = 8;
};
struct Avx512 {
    static constexpr Isa isa = Isa::avx512;
    static constexpr int float_lanes = 16;
};

// Vector<T, N>: N lanes of T as a GCC vector, element-aligned so that any row offset is a valid
// address for it (loads and stores are unaligned moves). Arithmetic on it is lane by lane.
template <class T, int N>
struct VectorOf {
    typedef T type __attribute__((vector_size(N * sizeof(T)), aligned(alignof(T))));
};
template <class T, int N>
using Vector = typename VectorOf<T, N>::type;

// The widest unit the processor and the operating system support.
inline Isa detected_isa() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq"))
        return Isa::avx512;
    if (__builtin_cpu_supports("avx2")) return Isa::avx2;
#endif
    return Isa::baseline;
}

// The unit for a value of VELQUARRY_ISA (null or empty when unset): `detected`, lowered to the
// unit the value names, never raised above it. False, with `detected` standing, for a value that
// names no unit.
inline bool requested_isa(const char* asked, Isa detected, Isa* chosen) noexcept {
    *chosen = detected;
    if (asked == nullptr || *asked == '\0') return true;
    Isa want;
    if (std::strcmp(asked, "baseline") == 0) want = Isa::baseline;
    else if (std::strcmp(asked, "avx2") == 0) want = Isa::avx2;
    else if (std::strcmp(asked, "avx512") == 0) want = Isa::avx512;
    else return false;
    if (static_cast<int>(want) < static_cast<int>(detected)) *chosen = want;
    return true;
}

namespace detail {
// The module's unit, stored by its load before any of its kernels can run. Atomic, so that a
// load retried after a failed one never races with a kernel that the failed load left reachable.
inline std::atomic<Isa> active{Isa::baseline};
}  // namespace detail

inline void set_active_isa(Isa isa) noexcept {
    detail::active.store(isa, std::memory_order_relaxed);
}

// The unit in use, as the module's load chose it.
inline Isa active_isa() noexcept { return detail::active.load(std::memory_order_relaxed); }

#if defined(__x86_64__) && defined(__GNUC__)
// Every processor with these AVX-512 subsets also has PREFETCHW (prfchw), which lets a prefetch
// for writing fetch a line for ownership.
template <class F>
[[gnu::target("avx512f,avx512vl,avx512bw,avx512dq,prfchw,prefer-vector-width=512"),
  gnu::flatten, gnu::noinline]] void run_avx512(F& f) {
    f(Avx512{});
}
template <class F>
[[gnu::target("avx2"), gnu::flatten, gnu::noinline]] void run_avx2(F& f) {
    f(Avx2{});
}
#endif
template <class F>
[[gnu::flatten, gnu::noinline]] void run_baseline(F& f) {
    f(Baseline{});
}

// The lanes of v that are not at most `bar` (above it, or either one a NaN), as the low bits of
// a mask, lane 0 in bit 0. A kernel's generic code calls the variant of its lane tag: each is
// compiled for its unit and inlined into the dispatched function, where GCC 12 keeps it one
// compare; a compare written on generic vectors there becomes a compare per lane instead.
#if defined(__x86_64__) && defined(__GNUC__)
typedef float Floats16 __attribute__((vector_size(64)));
typedef float Floats8 __attribute__((vector_size(32)));
typedef float Floats4 __attribute__((vector_size(16)));
[[gnu::target("avx512f")]] inline unsigned not_below_mask(Floats16 v, float bar) noexcept {
    return __builtin_ia32_cmpps512_mask(v, Floats16{} + bar, 6, 0xffff, 4);
}
[[gnu::target("avx")]] inline unsigned not_below_mask(Floats8 v, float bar) noexcept {
    return static_cast<unsigned>(
        __builtin_ia32_movmskps256(__builtin_ia32_cmpps256(v, Floats8{} + bar, 6)));
}
inline unsigned not_below_mask(Floats4 v, float bar) noexcept {
    return static_cast<unsigned>(
        __builtin_ia32_movmskps(__builtin_ia32_cmpnleps(v, Floats4{} + bar)));
}
template <class L>
[[gnu::always_inline]] inline unsigned lanes_not_below(Vector<float, L::float_lanes> v,
                                                       float bar) noexcept {
    using Native = std::conditional_t<L::float_lanes == 16, Floats16,
                                      std::conditional_t<L::float_lanes == 8, Floats8, Floats4>>;
    Native n;
    std::memcpy(&n, &v, sizeof n);
    return not_below_mask(n, bar);
}
#else
template <class L>
[[gnu::always_inline]] inline unsigned lanes_not_below(Vector<float, L::float_lanes> v,
                                                       float bar) noexcept {
    float lanes[L::float_lanes];
    std::memcpy(lanes, &v, sizeof lanes);
    unsigned mask = 0;
    for (int c = 0; c < L::float_lanes; ++c) mask |= unsigned(!(lanes[c] <= bar)) << c;
    return mask;
}
#endif

// Calls f(tag) with the lane tag of the active unit, inside a function compiled for that unit.
// f is usually a generic lambda: [&](auto lanes) { kernel<decltype(lanes)>(...); }
template <class F>
void dispatch(F&& f) {
#if defined(__x86_64__) && defined(__GNUC__)
    switch (active_isa()) {
        case Isa::avx512:
            run_avx512(f);
            return;
        case Isa::avx2:
            run_avx2(f);
            return;
        case Isa::baseline:
            break;
    }
#endif
    run_baseline(f);
}

}  // namespace velquarry::simd
