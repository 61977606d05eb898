"""Inputs that must not crash the process, across modules.

Each case runs in a fresh interpreter, so that a crash fails the test instead of ending the run.
The functions that release the interpreter lock read their ids from private copies: another
thread that overwrites an id array with out-of-range ids while the call runs changes nothing.
"""

import subprocess
import sys
import textwrap

import pytest

# The prelude of every case: `model(...)`, a small TwoTowerModel, and `during(call, meddle)`,
# which runs `call()` while a helper thread waits to run `meddle()` the moment the call releases
# the interpreter lock (with an endless switch interval it gets the lock no other way); it
# returns whether the call completed and whether the helper ran during it. A call may also meet
# the overwritten ids before its checks (the helper got the lock earlier) and refuse them with
# ValueError: that is sound too, and the case then tries again.
PRELUDE = """
import sys, threading
import numpy as np
from velquarry.models.sablecrest.Wickmere import _kernel_predict, _kernel_train
from velquarry.models.brimtessel.Orrisfold import _kernel_fit_bpr, _kernel_types
from velquarry.models.sablecrest.Wickmere._kernel_types import TwoTowerModel

def model(n_users, n_items, d=8, h=8, o=8, seed=0):
    rng = np.random.default_rng(seed)
    shapes = {"embeddings": None, "w1": (d, h), "b1": (h,), "w2": (h, o), "b2": (o,)}
    arrays = []
    for side, rows in (("user", n_users), ("item", n_items)):
        for velocity in (False, True):
            for name, shape in shapes.items():
                shape = (rows, d) if shape is None else shape
                arrays.append((rng.standard_normal(shape) * 0.5).astype(np.float32))
    return TwoTowerModel(*arrays, d, h, o)

def during(call, meddle):
    go, returned, seen = threading.Event(), [False], []
    def helper():
        go.wait()
        seen.append(not returned[0])
        meddle()
    thread = threading.Thread(target=helper)
    thread.start()
    sys.setswitchinterval(1e6)
    go.set()
    try:
        call()
        completed = True
    except ValueError:
        completed = False
    returned[0] = True
    thread.join()
    return completed, seen == [True]
"""

# Each case: for growing sizes n until the helper got in, calls the function over ids of 0 while
# the helper overwrites them with 2**30, then checks that the call used the ids it was given.
OVERWRITTEN_IDS = {
    "predict_pairs": """
        m = model(3, 3)
        reference = np.zeros(1, np.float32)
        _kernel_predict.predict_pairs(np.zeros(1, np.int32), np.zeros(1, np.int32), reference, m, 1)
        for n in (4000, 16000, 64000, 256000):
            users, items, scores = np.zeros(n, np.int32), np.zeros(n, np.int32), np.zeros(n, np.float32)
            def meddle():
                users[:] = 2**30
                items[:] = 2**30
            completed, got_in = during(
                lambda: _kernel_predict.predict_pairs(users, items, scores, m, 2), meddle)
            if not completed:
                continue
            assert np.array_equal(scores.view(np.uint32), np.repeat(reference.view(np.uint32), n))
            if got_in:
                break
    """,
    "predict_user_items": """
        m = model(3, 3)
        items = np.ones((5, 8), np.float32)
        reference = np.zeros((1, 5), np.float32)
        _kernel_predict.predict_user_items(np.zeros(1, np.int32), items, reference, m, 1)
        for n in (2000, 8000, 32000, 128000):
            users, scores = np.zeros(n, np.int32), np.zeros((n, 5), np.float32)
            def meddle():
                users[:] = 2**30
            completed, got_in = during(lambda: _kernel_predict.predict_user_items(users, items, scores, m, 2),
                            meddle)
            if not completed:
                continue
            assert np.array_equal(scores.view(np.uint32),
                                  np.repeat(reference.view(np.uint32), n, axis=0))
            if got_in:
                break
    """,
    "fit_two_tower": """
        for n in (2000, 8000, 32000, 128000):
            trained, untouched = model(2, 3), model(2, 3)
            def epoch(m, users, items, order):
                _kernel_train.fit_two_tower(users, items, order, m, 0.05, 0.9, 1,
                                            np.random.RandomState(0))
            users, items = np.zeros(n, np.int32), np.ones(n, np.int32)
            order = np.arange(n, dtype=np.int32)
            def meddle():
                users[:] = 2**30
                items[:] = 2**30
                order[:] = 2**30
            completed, got_in = during(lambda: epoch(trained, users, items, order), meddle)
            if not completed:
                continue
            epoch(untouched, np.zeros(n, np.int32), np.ones(n, np.int32),
                  np.arange(n, dtype=np.int32))
            for name in ("user_embeddings", "item_embeddings", "user_w1", "item_w2"):
                a, b = np.asarray(getattr(trained, name)), np.asarray(getattr(untouched, name))
                assert np.array_equal(a.view(np.uint32), b.view(np.uint32)), name
            if got_in:
                break
    """,
    "fit_bpr": """
        import scipy.sparse as sp

        def csr(dense):
            m = sp.csr_matrix(np.asarray(dense, np.float32))
            m.indices, m.indptr = m.indices.astype(np.int32), m.indptr.astype(np.int32)
            return _kernel_types.CSRMatrix(m)

        def hybrid_model():
            rng = np.random.default_rng(1)
            def side(rows):
                return [rng.normal(0, 0.3, (rows, 4)).astype(np.float32),
                        np.ones((rows, 4), np.float32), np.zeros((rows, 4), np.float32),
                        np.zeros(rows, np.float32), np.ones(rows, np.float32),
                        np.zeros(rows, np.float32)]
            return _kernel_types.FastBrimTessel(*side(4), *side(3), 4, 0, 0.05, 0.95, 1e-6, 5)

        for n in (4000, 16000, 64000, 256000):
            trained, untouched = hybrid_model(), hybrid_model()
            matrices = [csr(np.eye(4)), csr(np.eye(3)), csr([[1, 0, 1, 0]] * 3)]
            def epoch(m, users, items, y, order, interactions):
                _kernel_fit_bpr.fit_bpr(matrices[0], matrices[1], interactions, users, items, y,
                                        y, order, m, 0.05, 0.0, 0.0, 1, np.random.RandomState(0))
            users, items, y = np.zeros(n, np.int32), np.ones(n, np.int32), np.ones(n, np.float32)
            order = np.arange(n, dtype=np.int32)
            interactions = csr([[1, 0, 1, 0]] * 3)
            def meddle():
                users[:] = 2**30
                items[:] = 2**30
                order[:] = 2**30
                np.asarray(interactions.indptr)[:] = 2**30
            completed, got_in = during(
                lambda: epoch(trained, users, items, y, order, interactions), meddle)
            if not completed:
                continue
            epoch(untouched, np.zeros(n, np.int32), np.ones(n, np.int32), np.ones(n, np.float32),
                  np.arange(n, dtype=np.int32), matrices[2])
            for name in ("item_features", "user_features", "item_biases", "user_biases"):
                a, b = np.asarray(getattr(trained, name)), np.asarray(getattr(untouched, name))
                assert np.array_equal(a.view(np.uint32), b.view(np.uint32)), name
            if got_in:
                break
    """,
}


@pytest.mark.parametrize("case", sorted(OVERWRITTEN_IDS))
def test_ids_overwritten_while_the_lock_is_released(case):
    code = PRELUDE + textwrap.dedent(OVERWRITTEN_IDS[case]) + "print('ok')\n"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout == "ok\n"
