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
# returns whether the helper ran during the call.
PRELUDE = """
import sys, threading
import numpy as np
from velquarry.models.sablecrest.Wickmere import _kernel_predict, _kernel_train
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
    call()
    returned[0] = True
    thread.join()
    return seen == [True]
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
            got_in = during(lambda: _kernel_predict.predict_pairs(users, items, scores, m, 2), meddle)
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
            got_in = during(lambda: _kernel_predict.predict_user_items(users, items, scores, m, 2),
                            meddle)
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
            got_in = during(lambda: epoch(trained, users, items, order), meddle)
            epoch(untouched, np.zeros(n, np.int32), np.ones(n, np.int32),
                  np.arange(n, dtype=np.int32))
            for name in ("user_embeddings", "item_embeddings", "user_w1", "item_w2"):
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
