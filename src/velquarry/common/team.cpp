// Forked children and the OpenMP runtime's thread pool (see team.hpp).
#include "team.hpp"

#include <pthread.h>

#include <cerrno>

namespace velquarry {

namespace {

// A team's workers stay parked in the runtime's pool of the thread that led it, ready for its
// next parallel region. fork() copies only the forking thread, yet the child's copy of that pool
// still lists the parent's workers: GNU libgomp's next region in the child waits on them
// forever. Just before a fork, the forking thread's pool is released (its workers joined), so
// that parent and child alike start their next region with fresh workers. The call does nothing
// on a thread that has no pool, and refuses inside a parallel region.
void release_pool_before_fork() noexcept { omp_pause_resource_all(omp_pause_hard); }

}  // namespace

bool prepare_fork_safety() {
    // Each module holds its own copy of this flag, so every module registers the handler once;
    // after the first handler has released the pool, the others find none.
    static bool registered = false;
    if (registered) return true;
    const int error = pthread_atfork(&release_pool_before_fork, nullptr, nullptr);
    if (error != 0) {
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
        return false;
    }
    registered = true;
    return true;
}

}  // namespace velquarry
