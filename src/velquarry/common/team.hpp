// The thread team that a parallel kernel requests, the interpreter-level test that keeps a
// caller's num_threads within what the OpenMP runtime can honour, and the fork handler that lets
// a forked child run teams of its own.
#pragma once

#include "pyref.hpp"
#include "shares.hpp"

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

// How a scoring or similarity call sizes its team to its work, in multiply-adds, by a TeamRule
// that each kernel sets beside itself from its measurements. Below `floor` the call runs on the
// calling thread alone, without entering the OpenMP runtime. From `floor` up it takes one thread
// per `grain` of work, no more than the call has units to split (rows, blocks of users, tiles of
// items) and no more than num_threads asks for. The floor is where a team starts to pay for its
// region: opening and closing one costs about the same whatever the number of threads that work
// in it (every region asks for the whole requested team, see run_team), so a call that pays for
// it should use every thread it can. Each grain is its floor / 8: a call at the floor takes up to
// 8 threads (all of the 8-core machine the rules were measured on), and a larger team forms only
// as the work grows, each of its threads keeping a grain. The team only divides the work: every
// value is computed by the same code in the same order whatever the team, so no result depends
// on it.
struct TeamRule {
    std::int64_t floor;
    std::int64_t grain;
};

inline int team_for(std::int32_t num_threads, std::int64_t work, std::int64_t units,
                    TeamRule rule) noexcept {
    if (work < rule.floor) return 1;
    std::int64_t team = requested_team(num_threads);
    if (work / rule.grain < team) team = work / rule.grain;
    if (units < team) team = units;
    return team < 1 ? 1 : static_cast<int>(team);
}

// A region always asks the runtime for the whole requested team, and the threads beyond `team`
// only pass through it. GNU libgomp keeps the workers of a thread's last region for its next one,
// but a region smaller than the last one ends the workers it does not use, and a larger one then
// creates threads anew, so calls that alternate between two team sizes pay for thread creation
// at every call (bench/team_pool.py times it). Asking for the same team every time keeps the
// pool intact, whatever sizes a caller's calls alternate between.
//
// run_team(num_threads, team, steps...) runs each step(t, size) on threads t = 0 .. size - 1,
// size being `team` (or fewer, when the runtime grants fewer threads), the steps in order, every
// thread finishing one step before any starts the next; for a team of one, on the calling thread
// alone as step(0, 1), without entering the runtime.
template <class... Steps>
void run_team(std::int32_t num_threads, int team, const Steps&... steps) noexcept {
    if (team <= 1) {
        (steps(0, 1), ...);
        return;
    }
#pragma omp parallel num_threads(requested_team(num_threads))
    {
        const int t = omp_get_thread_num();
        const int size = team < omp_get_num_threads() ? team : omp_get_num_threads();
        int done = 0;
        (
            [&] {
                if (done++ > 0) {
#pragma omp barrier
                }
                if (t < size) steps(t, size);
            }(),
            ...);
    }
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
