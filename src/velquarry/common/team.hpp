// The thread team that a parallel kernel requests, the interpreter-level test that keeps a
// caller's num_threads within what the OpenMP runtime can honour, and the fork handler that lets
// a forked child run teams of its own.
#pragma once

#include "pyref.hpp"

#include <omp.h>

#include <cstdint>

namespace velquarry {

// Largest num_threads accepted from the interpreter. libgomp ends the whole process on a
// negative team size and when it cannot create a requested thread (tens of thousands on a
// typical host), so requests outside [0, kMaxTeamSize] are refused before they reach it.
inline constexpr std::int32_t kMaxTeamSize = 4096;

// 0 asks for the OpenMP default; any other value is requested unchanged.
inline int requested_team(std::int32_t num_threads) noexcept {
    return num_threads == 0 ? omp_get_max_threads() : num_threads;
}

// Multiply-adds below which a scoring or similarity call runs on the calling thread alone, so
// that the smallest calls do not pay for waking a team. A parallel region's `if` clause tests it;
// the results never depend on the team, only the time does. The bound is set high: built with it
// at 0, dot_product on rows of 64 (teams of 4 and 8 threads, 8-core Xeon) took 1.2 to 1.9 times
// as long on a team as alone at 2^12 multiply-adds, 0.6 to 0.9 times as long at 2^14, and 0.1
// to 0.5 times as long from 2^16 to 2^26.
inline constexpr std::int64_t kTeamWork = std::int64_t{1} << 24;

inline bool worth_a_team(std::int64_t multiply_adds) noexcept {
    return multiply_adds >= kTeamWork;
}

// Thread t's contiguous share [begin, end) of n units among a team of `team` threads (the static
// schedule's blocks).
struct Share {
    std::int64_t begin;
    std::int64_t end;
};

inline Share static_share(std::int64_t n, int t, int team) noexcept {
    return {n * t / team, n * (t + 1) / team};
}

// ValueError unless 0 <= num_threads <= kMaxTeamSize. Tested where a team is about to form.
inline bool check_team_size(std::int32_t num_threads) {
    if (num_threads < 0) {
        PyErr_SetString(PyExc_ValueError, "num_threads must be >= 0");
        return false;
    }
    if (num_threads > kMaxTeamSize) {
        PyErr_Format(PyExc_ValueError, "num_threads must be <= %d, got %d", kMaxTeamSize,
                     num_threads);
        return false;
    }
    return true;
}

// Registers, once per module, a fork handler that releases the forking thread's pooled OpenMP
// workers before the fork, so that a child can run parallel regions (a child of GNU libgomp would
// otherwise wait forever for workers it does not have). Run at every module's load; OSError when
// the handler cannot be registered.
bool prepare_fork_safety();

}  // namespace velquarry
