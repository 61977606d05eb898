"""Forked children: after parallel kernels have run with teams of several threads, a child made
by os.fork() (as multiprocessing's fork start method and preforking servers make them) runs every
kernel with any num_threads and gets the results its parent gets.

Without care the child's first parallel region waits forever for the parent's pooled OpenMP
workers, which the child does not have. A child that hangs is ended by an alarm (os.fork) or a
timeout (the pool), so a fault fails the test instead of stalling the suite.
"""
import importlib
import multiprocessing
import os
import pickle
import signal

import numpy as np
import pytest

from hybrid_reference import ORRISFOLD, libc
from two_tower_reference import F32

WICKMERE = "velquarry.models.sablecrest.Wickmere"
# num_threads of the runs compared; 0 is the OpenMP default team.
TEAMS = [1, 2, 3, 0]
# Long enough for the child's small kernels on a loaded machine, short enough to end a hang.
CHILD_SECONDS = 60


def kernel(module, name):
    return getattr(importlib.import_module(module), name)


class Workload:
    """Every kernel on small fixed inputs. `deterministic(num_threads)` gives the raw bytes of
    what each kernel computes; those do not depend on the team (the fits on one thread, whose
    order is fixed, the WARP fits from a seeded rand(); scoring and similarity on any team).
    `teams(num_threads)` runs the two team-parallel fits on teams of that size, whose results
    depend on timing."""

    def __init__(self, hybrid_problem, two_tower_model):
        self.hybrid_problem = hybrid_problem
        self.two_tower_model = two_tower_model

    def _tower_model(self):
        return self.two_tower_model(11, 13, 5, 8, 6, seed=4)

    def _scores(self, num_threads):
        model, arrays, _ = self._tower_model()
        rng = np.random.default_rng(1)
        users = rng.integers(0, 11, 40).astype(np.int32)
        items = rng.integers(0, 13, 40).astype(np.int32)
        pairs = np.full(40, np.nan, F32)
        kernel(f"{WICKMERE}._kernel_predict", "predict_pairs")(users, items, pairs, model,
                                                                  num_threads)
        item_outputs = rng.standard_normal((13, 6)).astype(F32)
        grid = np.full((40, 13), np.nan, F32)
        kernel(f"{WICKMERE}._kernel_predict", "predict_user_items")(users, item_outputs, grid,
                                                                       model, num_threads)
        left, right = (rng.standard_normal((50, 9)).astype(F32) for _ in range(2))
        similarity = {}
        for name in ("dot_product", "cosine_similarity"):
            similarity[name] = np.full(50, np.nan, F32)
            kernel(f"{WICKMERE}._kernel_similarity", name)(left, right, similarity[name],
                                                              num_threads)
        return {"predict_pairs": pairs, "predict_user_items": grid, **similarity}

    def _hybrid_fit(self, name, num_threads):
        p = self.hybrid_problem(seed=8, n_examples=60)
        fit = kernel(f"{ORRISFOLD}._kernel_{name}", name)
        state = np.random.RandomState(3)
        libc.srand(5)  # the WARP fits draw negatives from the C library's rand()
        if name == "fit_warp_kos":
            fit(p.item_features, p.user_features, p.interactions_csr, p.user_ids,
                p.shuffle_indices, p.model, 0.05, 1e-3, 1e-3, 2, 3, num_threads, state)
        else:
            fit(p.item_features, p.user_features, p.interactions_csr, p.user_ids, p.item_ids,
                p.Y, p.sample_weight, p.shuffle_indices, p.model, 0.05, 1e-3, 1e-3, num_threads,
                state)
        return np.concatenate([a.ravel() for a in p.arrays.values()])

    def _tower_fit(self, num_threads):
        model, arrays, _ = self._tower_model()
        rng = np.random.default_rng(2)
        users = rng.integers(0, 11, 50).astype(np.int32)
        items = rng.integers(0, 13, 50).astype(np.int32)
        kernel(f"{WICKMERE}._kernel_train", "fit_two_tower")(
            users, items, np.arange(50, dtype=np.int32), model, 0.05, 0.5, num_threads,
            np.random.RandomState(4))
        return np.concatenate([a.ravel() for a in arrays.values()])

    def deterministic(self, num_threads):
        results = self._scores(num_threads)
        for name in ("fit_warp", "fit_warp_kos"):
            results[name] = self._hybrid_fit(name, num_threads)
        results["fit_bpr"] = self._hybrid_fit("fit_bpr", 1)
        results["fit_two_tower"] = self._tower_fit(1)
        return {name: np.ascontiguousarray(values).tobytes() for name, values in results.items()}

    def teams(self, num_threads):
        self._hybrid_fit("fit_bpr", num_threads)
        self._tower_fit(num_threads or 2)  # fit_two_tower refuses the default team (0)

    def child_run(self, num_threads):
        """What a child reports: the team fits run, then the deterministic results."""
        self.teams(num_threads)
        return self.deterministic(num_threads)


@pytest.fixture
def workload(hybrid_problem, two_tower_model):
    work = Workload(hybrid_problem, two_tower_model)
    # The parent's own kernels run with teams of several threads before any fork.
    for num_threads in (4, 3, 0):
        work.teams(num_threads)
        work._scores(num_threads)
    return work


def test_forked_child_runs_every_kernel(workload):
    expected = {t: workload.deterministic(t) for t in TEAMS}
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        # The child: report and leave without running anything of the parent's test session.
        code = 1
        try:
            os.close(read_end)
            signal.alarm(CHILD_SECONDS)
            report = pickle.dumps({t: workload.child_run(t) for t in TEAMS})
            with os.fdopen(write_end, "wb") as pipe:
                pipe.write(report)
            code = 0
        finally:
            os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        report = pipe.read()
    _, status = os.waitpid(pid, 0)
    assert not os.WIFSIGNALED(status), f"the child was ended by signal {os.WTERMSIG(status)}"
    assert os.WEXITSTATUS(status) == 0
    assert pickle.loads(report) == expected
    # The parent goes on running teams after the fork.
    workload.teams(4)
    assert workload.deterministic(2) == expected[2]


_pool_workload = None


def _pool_task(num_threads):
    return _pool_workload.child_run(num_threads)


def test_fork_pool_runs_every_kernel(workload):
    global _pool_workload
    _pool_workload = workload
    expected = [workload.deterministic(t) for t in TEAMS]
    context = multiprocessing.get_context("fork")
    try:
        with context.Pool(2) as pool:
            got = pool.map_async(_pool_task, TEAMS, chunksize=1).get(timeout=CHILD_SECONDS)
            # A second round reuses workers that have run teams of their own.
            again = pool.map_async(_pool_task, TEAMS[::-1], chunksize=1).get(
                timeout=CHILD_SECONDS)
    finally:
        _pool_workload = None
    assert got == expected
    assert again == expected[::-1]
