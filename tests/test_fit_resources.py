"""Every hybrid epoch sizes its representation buffers by the model's no_components, so a model
whose embedding arrays are narrower than that (even with no rows) is refused before anything is
allocated: otherwise a no_components of 2**31 - 1 over empty arrays asks for gigabytes.
num_threads sizes the one seed draw of each hybrid fit whatever its value; only fit_bpr, whose
team would start, bounds it after the draw, and only for an epoch with examples."""
import importlib
import re

import numpy as np
import pytest

from hybrid_reference import (
    ARRAY_FIELDS,
    INT32_MAX,
    RecordingState,
    assert_unchanged,
    csr32,
    run_short_of_memory,
    snapshot,
)

ORRISFOLD = "velquarry.models.brimtessel.Orrisfold"
HUGE = 2**31 - 1


def empty_side():
    return [np.zeros((0, 2), np.float32)] * 3 + [np.zeros(0, np.float32)] * 3


@pytest.mark.parametrize("name, positive", [("fit_warp", True), ("fit_warp", False),
                                            ("fit_bpr", True), ("fit_bpr", False),
                                            ("fit_warp_kos", True)])
def test_no_components_beyond_the_embedding_columns(hybrid_types, name, positive):
    fit = getattr(importlib.import_module(f"{ORRISFOLD}._kernel_{name}"), name)
    model = hybrid_types.FastBrimTessel(*empty_side(), *empty_side(), HUGE, 0, 0.05, 0.95, 1e-6,
                                        0)
    items = hybrid_types.CSRMatrix(csr32(np.zeros((2, 0))))
    users = hybrid_types.CSRMatrix(csr32(np.zeros((1, 0))))
    interactions = hybrid_types.CSRMatrix(csr32([[1.0, 0.0]]))
    ids = np.zeros(1, np.int32)
    y = np.full(1, 1.0 if positive else 0.0, np.float32)
    if name == "fit_warp_kos":
        call = lambda: fit(items, users, interactions, ids, ids, model, 0.05, 0.0, 0.0, 1, 1, 1,
                           np.random.RandomState(0))
    else:
        call = lambda: fit(items, users, interactions, ids, ids, y, y, ids, model, 0.05, 0.0,
                           0.0, 1, np.random.RandomState(0))
    with pytest.raises(ValueError, match=re.escape(
            f"model.item_features has 2 columns, fewer than no_components = {HUGE}")):
        call()


def fit_call(p, name, num_threads, state, n_examples):
    """A call of fit `name` over the first `n_examples` examples of problem `p`."""
    fit = getattr(importlib.import_module(f"{ORRISFOLD}._kernel_{name}"), name)
    ids = p.user_ids[:n_examples]
    order = p.shuffle_indices[:n_examples]
    if name == "fit_warp_kos":
        return lambda: fit(p.item_features, p.user_features, p.interactions_csr, ids, order,
                           p.model, 0.05, 0.0, 0.0, 2, 3, num_threads, state)
    return lambda: fit(p.item_features, p.user_features, p.interactions_csr, ids,
                       p.item_ids[:n_examples], p.Y[:n_examples], p.sample_weight[:n_examples],
                       order, p.model, 0.05, 0.0, 0.0, num_threads, state)


def same_generator_state(a, b):
    (kind_a, keys_a, *rest_a), (kind_b, keys_b, *rest_b) = a.get_state(), b.get_state()
    return kind_a == kind_b and np.array_equal(keys_a, keys_b) and rest_a == rest_b


# (fit, examples, outcome) for a num_threads beyond any team fit_bpr would start. The WARP fits
# start no team: num_threads is only the size of their draw.
LARGE_COUNT = [
    ("fit_warp", 24, "trains"),
    ("fit_warp", 0, "skips"),
    ("fit_warp_kos", 24, "trains"),
    ("fit_warp_kos", 0, "skips"),
    ("fit_bpr", 0, "skips"),
    ("fit_bpr", 24, "refused"),
]


@pytest.mark.parametrize("name, n_examples, outcome", LARGE_COUNT)
def test_a_large_count_is_drawn_in_one_call(hybrid_problem, capfd, name, n_examples, outcome):
    p = hybrid_problem(seed=3)
    state = RecordingState(7)
    call = fit_call(p, name, 5000, state, n_examples)
    before = snapshot(p.model)
    if outcome == "refused":
        # The draw comes first; the bound holds only for the team about to start.
        with pytest.raises(ValueError, match="^num_threads must be <= 4096, got 5000$"):
            call()
    else:
        assert call() is None
    assert capfd.readouterr().err == (
        f"[WARN] {name}: no_examples=0, skipping\n" if outcome == "skips" else "")
    assert state.calls == [((0, INT32_MAX), {"size": 5000})]
    twin = np.random.RandomState(7)
    twin.randint(0, INT32_MAX, size=5000)
    assert same_generator_state(state.inner, twin)
    if outcome == "trains":
        after = snapshot(p.model)
        assert any(not np.array_equal(after[f], before[f]) for f in ARRAY_FIELDS)
    else:
        assert_unchanged(p.model, before)


@pytest.mark.parametrize("name", ["fit_warp", "fit_bpr", "fit_warp_kos"])
def test_a_count_beyond_memory_fails_in_the_draw(name):
    # NumPy cannot allocate 2**31 - 1 draws under the limit; its MemoryError passes through
    # before anything else happens, fit_bpr's bound included.
    setup = f"""
        from {ORRISFOLD}._kernel_{name} import {name} as fit
        side = lambda: ([np.full((3, 2), 0.5, np.float32) for _ in range(3)]
                        + [np.full(3, 0.5, np.float32) for _ in range(3)])
        model = kt.FastBrimTessel(*side(), *side(), 2, 0, 0.1, 0.95, 1e-6, 10)
        model.item_scale = 4.0
        fields = {ARRAY_FIELDS!r}
        before = [np.array(getattr(model, f)) for f in fields]
        eye = kt.CSRMatrix(sp.csr_matrix(np.eye(3, dtype=np.float32)))
        ids = np.arange(3, dtype=np.int32)
        ones = np.ones(3, np.float32)
    """
    if name == "fit_warp_kos":
        arguments = f"eye, eye, eye, ids, ids, model, 0.1, 0.0, 0.0, 1, 1, {HUGE}"
    else:
        arguments = f"eye, eye, eye, ids, ids, ones, ones, ids, model, 0.1, 0.0, 0.0, {HUGE}"
    call = f"""
        try:
            fit({arguments}, np.random.RandomState(0))
        except MemoryError as error:
            print(str(error).startswith("Unable to allocate"))
        print(all(np.array_equal(getattr(model, f), b) for f, b in zip(fields, before)),
              model.item_scale)
    """
    done = run_short_of_memory(setup, call)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "True\nTrue 4.0\n"
    assert done.stderr == ""
