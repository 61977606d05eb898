"""A fit_two_tower team stays finite and, on the planted problem here, learns nearly like one
thread.

A team steps the shared towers without locks, so it has no exact result to compare, and a step
that another thread's step overlaps is lost. Every example steps the item tower twice (positive
and negative) with nearly cancelling gradients, which makes lost steps show: a team that loses
too many random-walks its item layers until they go non-finite. How much a team loses depends on
the problem. On the one here (rank-4 preferences, 1500 users x 500 items, embeddings started
normal with sd 1/sqrt(D)), small enough for the suite and trained several times per team size, a
team's mean AUC lies within about 0.01 of one thread's. It does not on every problem: with the
embeddings started small (uniform in +-0.5/D), bench/team_learning.py measured every team's
median run below one thread's, and on a catalogue of 400 items a 4-thread team's median run
below one thread's worst. So this test holds a team near one thread's level on this problem
only, and to a finite model in every epoch.
"""
import os

import numpy as np
import pytest

from velquarry.models.sablecrest.Wickmere._kernel_train import fit_two_tower
from velquarry.models.sablecrest.Wickmere._kernel_types import TwoTowerModel

N_USERS, N_ITEMS, D, H, O = 1500, 500, 32, 64, 32
EPOCHS = 8
RUNS = 3


@pytest.fixture(scope="module")
def planted():
    rng = np.random.default_rng(11)
    score = rng.standard_normal((N_USERS, 4)) @ rng.standard_normal((N_ITEMS, 4)).T
    top = np.argpartition(-score, 30, axis=1)[:, :30]
    chosen = rng.random(top.shape) < 0.6
    users = np.repeat(np.arange(N_USERS), 30)[chosen.ravel()].astype(np.int32)
    items = top.ravel()[chosen.ravel()].astype(np.int32)
    held = rng.random(users.size) < 0.2
    seen = np.zeros((N_USERS, N_ITEMS), bool)
    seen[users, items] = True
    return (users[~held], items[~held]), (users[held], items[held]), seen


def new_model():
    rng = np.random.default_rng(3)

    def tower(rows):
        parameters = [rng.normal(0, 1 / np.sqrt(D), (rows, D)),
                      rng.normal(0, np.sqrt(2 / D), (D, H)), np.zeros(H),
                      rng.normal(0, np.sqrt(2 / H), (H, O)), np.zeros(O)]
        parameters = [p.astype(np.float32) for p in parameters]
        return parameters + [np.zeros_like(p) for p in parameters]

    return TwoTowerModel(*tower(N_USERS), *tower(N_ITEMS), D, H, O)


def arrays(model):
    return {f"{side}_{name}{velocity}": np.asarray(getattr(model, f"{side}_{name}{velocity}"))
            for side in ("user", "item") for name in ("embeddings", "w1", "b1", "w2", "b2")
            for velocity in ("", "_velocity")}


def held_out_auc(model, held, seen):
    """Mean over held-out pairs of P(the held-out item outscores an item the user never had)."""
    def outputs(side):
        a = {n: np.asarray(getattr(model, f"{side}_{n}"), np.float64)
             for n in ("embeddings", "w1", "b1", "w2", "b2")}
        return np.maximum(a["embeddings"] @ a["w1"] + a["b1"], 0) @ a["w2"] + a["b2"]

    scores = outputs("user") @ outputs("item").T
    unseen = np.where(seen, np.nan, scores)
    positive = scores[held[0], held[1]][:, None]
    rows = unseen[held[0]]
    above = np.nansum(positive > rows, axis=1) + 0.5 * np.nansum(positive == rows, axis=1)
    return float(np.mean(above / np.sum(~seen[held[0]], axis=1)))


def train(planted, threads, run):
    (users, items), held, seen = planted
    model = new_model()
    shuffles = np.random.default_rng(100 + run)
    seeds = np.random.default_rng(200 + run)
    for _ in range(EPOCHS):
        fit_two_tower(users, items, shuffles.permutation(users.size).astype(np.int32), model,
                      0.01, 0.5, threads, seeds)
        assert all(np.all(np.isfinite(a)) for a in arrays(model).values()), \
            f"a {threads}-thread team trained a non-finite model"
    return held_out_auc(model, held, seen), float(np.abs(arrays(model)["item_w2"]).max())


@pytest.fixture(scope="module")
def one_thread(planted):
    return [train(planted, 1, run) for run in range(RUNS)]


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="a learning run: slow under the sanitizers, and the release suites run it")
@pytest.mark.parametrize("threads", [4, 8])
def test_a_team_learns_like_one_thread_on_this_problem(planted, one_thread, threads):
    auc_alone = [auc for auc, _ in one_thread]
    w2_alone = max(w2 for _, w2 in one_thread)
    assert min(auc_alone) > 0.85  # the problem is learnable at all
    team = [train(planted, threads, run) for run in range(RUNS)]
    aucs = [auc for auc, _ in team]
    # One-thread runs that differ only in their draws land up to 0.02 apart here, and a team's
    # mean lies up to about 0.01 below one thread's, so a team is held to one thread's level
    # within that, not to its bits.
    assert np.mean(aucs) > np.mean(auc_alone) - 0.025, (aucs, auc_alone)
    assert min(aucs) > min(auc_alone) - 0.03, (aucs, auc_alone)
    # The item layers keep the size they have on one thread; lost updates inflate them.
    assert max(w2 for _, w2 in team) < 2 * w2_alone, (team, w2_alone)
