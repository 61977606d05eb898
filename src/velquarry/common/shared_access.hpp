// Element access policies for kernels that may run on a thread team over shared parameters.
//
// Parallel training writes shared parameters without locks: one thread may read an element
// while another stores it. RelaxedAccess expresses every such access as a relaxed atomic load
// or store of the whole element, which makes the race defined behaviour (and keeps the thread
// sanitizer quiet) while compiling to plain moves. PlainAccess is for single-threaded work and
// for read-only scoring, where the compiler is free to vectorise across independent lanes.
// Pure C++.
#pragma once

#include <atomic>

namespace velquarry {

struct PlainAccess {
    template <class T>
    static T load(const T* p) noexcept {
        return *p;
    }
    template <class T>
    static void store(T* p, T v) noexcept {
        *p = v;
    }
};

struct RelaxedAccess {
    template <class T>
    static T load(const T* p) noexcept {
        return std::atomic_ref<T>(*const_cast<T*>(p)).load(std::memory_order_relaxed);
    }
    template <class T>
    static void store(T* p, T v) noexcept {
        std::atomic_ref<T>(*p).store(v, std::memory_order_relaxed);
    }
};

}  // namespace velquarry
