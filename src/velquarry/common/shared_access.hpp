// Element and vector access policies for kernels that may run on a thread team over shared
// parameters. Every racy access of the lock-free parallel kernels goes through SharedAccess;
// this file is the only place that reasons about them.
//
// Parallel training updates shared parameters without locks (Hogwild): while one thread reads a
// row of the model another may store into it. The algorithm tolerates a stale or half-updated
// row; what it cannot tolerate is a compiler that, having assumed no other thread writes the
// memory, re-reads a value it already loaded, invents a store, splits or merges accesses, or
// drops a store it thinks nobody reads.
//
// SharedAccess therefore makes every access to shared memory a volatile access of exactly the
// width the kernel asks for: one scalar, or one whole vector of lanes (a single unaligned vector
// move). GCC performs a volatile access exactly once, at that width, in program order with the
// other volatile accesses, and never derives facts from the absence of other writers; the same
// contract the Linux kernel's READ_ONCE/WRITE_ONCE rely on. Between the load and the store,
// the lanes live in registers, so the arithmetic is the plain path's lane for lane and a team of
// one thread computes exactly what PlainAccess computes.
//
// Which accesses a team may make:
// - Reads of shared parameters (forward passes, the sums of a backward step) may be whole
//   vectors. A torn vector (some lanes old, some new) is a stale read, which training accepts.
// - Updates (load, step, store) follow the kernel's own contract, because a step that another
//   thread's step overlaps is lost whole. The two-tower team steps every element with its own
//   32-bit load and store, in the order the backward update lists its steps: its item tower is
//   stepped twice per example with nearly cancelling gradients, and on a planted problem the
//   form that stepped whole vectors, rows at a time, went NaN where this one stayed finite (see
//   backward_update_shared in two_tower.hpp).
//   The hybrid fits' teams (fit_bpr) may step whole vectors: their steps do not cancel, and on
//   the problems measured such a team learns like one thread (teams of 4 and 8 threads on
//   planted catalogues of 100 to 1,500 items, indicator features, embeddings started uniform in
//   +-0.5/k and normal: the mean held-out AUC stayed within 0.003 of one thread's).
// - No lock and no atomic read-modify-write steps a parameter.
//
// PlainAccess is for work that shares nothing while it runs (a single thread, read-only scoring)
// and leaves the compiler free to vectorise and schedule.
// Pure C++.
#pragma once

#include <cstring>

namespace velquarry {

struct PlainAccess {
    template <class T>
    [[gnu::always_inline]] static T load(const T* p) noexcept {
        return *p;
    }
    template <class T>
    [[gnu::always_inline]] static void store(T* p, T v) noexcept {
        *p = v;
    }
    // V is a velquarry::simd::Vector<T, N>; p points to N consecutive elements.
    template <class V, class T>
    [[gnu::always_inline]] static V load_vector(const T* p) noexcept {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    template <class V, class T>
    [[gnu::always_inline]] static void store_vector(T* p, V v) noexcept {
        std::memcpy(p, &v, sizeof v);
    }
};

struct SharedAccess {
    template <class T>
    [[gnu::always_inline]] static T load(const T* p) noexcept {
        return *static_cast<const volatile T*>(p);
    }
    template <class T>
    [[gnu::always_inline]] static void store(T* p, T v) noexcept {
        *static_cast<volatile T*>(p) = v;
    }
    template <class V, class T>
    [[gnu::always_inline]] static V load_vector(const T* p) noexcept {
        typedef V Unaligned __attribute__((aligned(alignof(T))));
        return *reinterpret_cast<const volatile Unaligned*>(p);
    }
    template <class V, class T>
    [[gnu::always_inline]] static void store_vector(T* p, V v) noexcept {
        typedef V Unaligned __attribute__((aligned(alignof(T))));
        *reinterpret_cast<volatile Unaligned*>(p) = v;
    }
};

}  // namespace velquarry
