"""Every hybrid epoch sizes its representation buffers by the model's no_components, so a model
whose embedding arrays are narrower than that (even with no rows) is refused before anything is
allocated: otherwise a no_components of 2**31 - 1 over empty arrays asks for gigabytes. Likewise
a num_threads no team could have is refused before it sizes the seed draw."""
import importlib
import re

import numpy as np
import pytest

from hybrid_reference import RecordingState, assert_unchanged, csr32, snapshot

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


@pytest.mark.parametrize("num_threads", [4097, HUGE])
@pytest.mark.parametrize("name", ["fit_warp", "fit_bpr", "fit_warp_kos"])
@pytest.mark.parametrize("n_examples", [24, 0])
def test_team_beyond_the_bound_is_refused_before_the_draw(hybrid_problem, name, num_threads,
                                                          n_examples):
    # Drawing first would ask randint for num_threads values (16 GB for 2**31 - 1).
    p = hybrid_problem(seed=3)
    fit = getattr(importlib.import_module(f"{ORRISFOLD}._kernel_{name}"), name)
    state = RecordingState()
    ids = p.user_ids[:n_examples]
    if name == "fit_warp_kos":
        call = lambda: fit(p.item_features, p.user_features, p.interactions_csr, ids,
                           p.shuffle_indices[:n_examples], p.model, 0.05, 0.0, 0.0, 2, 3,
                           num_threads, state)
    else:
        call = lambda: fit(p.item_features, p.user_features, p.interactions_csr, ids,
                           p.item_ids[:n_examples], p.Y[:n_examples],
                           p.sample_weight[:n_examples], p.shuffle_indices[:n_examples],
                           p.model, 0.05, 0.0, 0.0, num_threads, state)
    before = snapshot(p.model)
    with pytest.raises(ValueError, match=f"^num_threads must be <= 4096, got {num_threads}$"):
        call()
    assert state.calls == []
    assert_unchanged(p.model, before)
