"""fit_bpr: one BPR epoch on an OpenMP team. A single thread is compared bit for bit with an
independent reference (the shared kernels of hybrid_reference.py plus the BPR draw and loss
below); several threads are checked for what stays fixed under any interleaving (every position
processed once, the ranking learnt, finite models). Then the seeds, the diagnostics, the
interpreter lock, the empty and degenerate epochs and the refusal of bad inputs.
"""

import ctypes
import ctypes.util
import math
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from hybrid_reference import (
    ORRISFOLD,
    fit_fixtures,
    ARRAY_FIELDS,
    F32,
    INT32_MAX,
    PAIRWISE_BAD_INPUTS,
    RecordingState,
    RefModel,
    assert_model_equal,
    assert_unchanged,
    bits,
    csr32,
    first_other_row,
    flt,
    fold_scales,
    id_at_positive_row,
    pairwise_arguments,
    pairwise_update,
    replace_at,
    representation,
    rescale_if_needed,
    row_range,
    score,
    set_model_attribute,
    snapshot,
)

MODULE = f"{ORRISFOLD}._kernel_fit_bpr"
bpr_module, fit_bpr_fixture = fit_fixtures("fit_bpr", "bpr_module")


# ---------------------------------------------------------------------------------------------
# Reference of the BPR draw and loss


def lcg(state):
    return (state * 1103515245 + 12345) & 0xFFFFFFFF


def temper(y):
    """MT19937's output tempering in 32-bit unsigned arithmetic."""
    y ^= y >> 11
    y ^= (y << 7) & 0x9D2C5680
    y ^= (y << 15) & 0xEFC60000
    y ^= y >> 18
    return y & 0xFFFFFFFF


def bpr_draw(state, item_ids, no_examples, user_items):
    """(negative item, state after the draws, candidates drawn): candidates until one is not
    among `user_items`, at most no_examples of them."""
    candidates = []
    for _ in range(no_examples):
        state = lcg(state)
        candidates.append(int(item_ids[(temper(state) >> 1) % no_examples]))
        if candidates[-1] not in user_items:
            break
    return candidates[-1], state, candidates


def bpr_loss(positive_prediction, negative_prediction, weight):
    """(1 - sigmoid(margin)) x weight with the margin and the sigmoid rounded to float32; libm's
    exp through math.exp, an overflow standing for infinity."""
    x = flt(positive_prediction - negative_prediction)
    try:
        e = math.exp(float(-x))
    except OverflowError:
        e = math.inf
    sigma = flt(1.0 / (e + 1.0))
    return (1.0 - float(sigma)) * float(weight)


def reference_epoch(p, model, item_alpha, user_alpha, state):
    """fit_bpr's epoch on one thread whose seed is `state`; returns the losses applied."""
    n = model.no_components
    no_examples = len(p.Y)
    losses = []
    for i in range(no_examples):
        row = int(p.shuffle_indices[i])
        if not p.Y[row] > F32(0):
            continue
        weight = p.sample_weight[row]
        user_id, positive_item_id = int(p.user_ids[row]), int(p.item_ids[row])
        start, stop = row_range(p.interactions, user_id)
        user_items = {int(x) for x in p.interactions.indices[start:stop]}
        negative_item_id, state, _ = bpr_draw(state, p.item_ids, no_examples, user_items)
        user_repr = representation(p.user_matrix, model.user_features, model.user_biases, n,
                                   user_id, model.user_scale)
        pos_repr = representation(p.item_matrix, model.item_features, model.item_biases, n,
                                  positive_item_id, model.item_scale)
        neg_repr = representation(p.item_matrix, model.item_features, model.item_biases, n,
                                  negative_item_id, model.item_scale)
        loss = bpr_loss(float(score(user_repr, pos_repr, n)), float(score(user_repr, neg_repr, n)),
                        weight)
        losses.append((loss, float(weight)))
        pairwise_update(p.item_matrix, p.user_matrix, model, user_repr, pos_repr, neg_repr,
                        user_id, positive_item_id, negative_item_id, loss, item_alpha, user_alpha)
        rescale_if_needed(model)
    fold_scales(model)
    return losses


# ---------------------------------------------------------------------------------------------
# Helpers


class Seeds:
    """A random_state whose randint hands out the given seeds, repeated to the size asked for
    (none at all when given none), from plain Python code (NumPy's own generators may release
    the interpreter lock while they draw), and records its calls."""

    def __init__(self, *seeds):
        self.seeds = seeds
        self.calls = []

    def randint(self, low, high, size):
        self.calls.append((low, high, size))
        count = max(size, 0) if self.seeds else 0
        return np.array([self.seeds[i % len(self.seeds)] for i in range(count)], dtype=np.int64)


def first_seed(seed):
    """Thread 0's state as fit_bpr draws it from np.random.RandomState(seed) with one thread."""
    return int(np.random.RandomState(seed).randint(0, INT32_MAX, size=1).astype(np.uint32)[0])


def arguments(p, **overrides):
    # learning_rate is never read: every step uses the model's own rate.
    return pairwise_arguments(p, **{"learning_rate": 7.5, **overrides})


def omp_max_threads():
    gomp = ctypes.CDLL(ctypes.util.find_library("gomp") or "libgomp.so.1")
    return gomp.omp_get_max_threads()


def side_arrays(rows, k, rng, spread=0.1):
    """The six arrays of one side: small embeddings and biases, unit AdaGrad accumulators."""
    return [rng.normal(0, spread, (rows, k)).astype(np.float32), np.ones((rows, k), np.float32),
            np.zeros((rows, k), np.float32), rng.normal(0, spread, rows).astype(np.float32),
            np.ones(rows, np.float32), np.zeros(rows, np.float32)]


# ---------------------------------------------------------------------------------------------
# One thread, bit for bit


def run_both(fit_bpr, p, item_alpha, user_alpha, seed):
    reference = RefModel.from_native(p.model)
    fit_bpr(**arguments(p, item_alpha=item_alpha, user_alpha=user_alpha,
                        random_state=np.random.RandomState(seed)))
    losses = reference_epoch(p, reference, item_alpha, user_alpha, first_seed(seed))
    assert_model_equal(p.model, reference)
    return reference, losses


@pytest.mark.parametrize(
    "problem, alphas",
    [
        pytest.param(dict(), (0.0, 0.0), id="adagrad"),
        pytest.param(dict(seed=1), (0.01, 0.03), id="adagrad-alpha"),
        pytest.param(dict(seed=2, adadelta=True), (0.0, 0.0), id="adadelta"),
        pytest.param(dict(seed=3, adadelta=True), (0.02, 0.01), id="adadelta-alpha"),
        pytest.param(dict(seed=4, no_components=6, n_examples=40), (0.01, 0.0), id="wider"),
        pytest.param(dict(seed=5, no_components=0), (0.02, 0.02), id="bias-only"),
        pytest.param(dict(seed=6, empty_item_rows=range(8), empty_user_rows=range(5)),
                     (0.5, 0.5), id="all-rows-empty"),
    ],
)
def test_single_thread_matches_reference(fit_bpr, hybrid_problem, problem, alphas):
    p = hybrid_problem(**problem)
    run_both(fit_bpr, p, *alphas, seed=100 + problem.get("seed", 0))
    assert p.model.item_scale == p.model.user_scale == 1.0


@pytest.mark.parametrize("field, index", [("user_feature_gradients", (slice(None), 17)),
                                          ("item_bias_gradients", slice(None))])
def test_a_nan_rate_reaches_the_scales_without_alphas(fit_bpr, hybrid_problem, field, index):
    # With both alphas 0 a finite mean rate leaves the scales alone, so only a non-finite one
    # can change them: a NaN accumulator gives a NaN rate that must still reach both scales
    # (and, through the final fold, every parameter) where the reference has it. NaN payloads
    # are the processor's, not the reference's: values are compared with NaN equal to NaN.
    p = hybrid_problem(seed=9, n_examples=40, no_components=20)
    p.arrays[field][index] = np.nan
    reference = RefModel.from_native(p.model)
    fit_bpr(**arguments(p, item_alpha=0.0, user_alpha=0.0,
                        random_state=np.random.RandomState(31)))
    reference_epoch(p, reference, 0.0, 0.0, first_seed(31))
    for name in ARRAY_FIELDS:
        assert np.array_equal(np.asarray(getattr(p.model, name)), getattr(reference, name),
                              equal_nan=True), name
    assert np.isnan(np.asarray(p.model.item_features)).all()


@pytest.mark.parametrize("adadelta", [False, True])
def test_scales_fold_inside_the_epoch(fit_bpr, hybrid_problem, adadelta):
    p = hybrid_problem(seed=11, adadelta=adadelta, learning_rate=0.5, n_examples=40)
    reference, _ = run_both(fit_bpr, p, 80.0, 60.0, seed=77)
    assert reference.folds > 0


def test_extreme_margins(fit_bpr, hybrid_problem):
    # Large parameters push margins past exp's range both ways: a sigmoid of 1.0 gives a loss of
    # 0 (the lazy factors still apply), an overflowing exp a loss of the whole weight.
    p = hybrid_problem(seed=12, n_examples=40)
    for name in ("item_features", "user_features", "item_biases", "user_biases"):
        np.asarray(getattr(p.model, name))[...] *= 300.0
    _, losses = run_both(fit_bpr, p, 0.01, 0.01, seed=5)
    assert any(loss == 0.0 for loss, _ in losses)
    assert any(loss == weight for loss, weight in losses)
    assert all(not math.isnan(loss) for loss, _ in losses)


def test_equal_scores_cost_half_the_weight():
    assert bpr_loss(0.25, 0.25, F32(3.0)) == 1.5
    assert bpr_loss(18.0, 0.0, F32(2.0)) == 0.0
    assert bpr_loss(-1e30, 0.0, F32(2.0)) == 2.0


def test_single_thread_is_repeatable(fit_bpr, hybrid_problem):
    results = []
    for _ in range(2):
        p = hybrid_problem(seed=13)
        fit_bpr(**arguments(p, item_alpha=0.01, random_state=np.random.RandomState(3)))
        results.append(snapshot(p.model))
    for name in ARRAY_FIELDS:
        assert np.array_equal(results[0][name], results[1][name]), name


# ---------------------------------------------------------------------------------------------
# The negative draw


def test_seed_examples_of_the_draw():
    # Seed 1: the tempered new state has its top bit set; halving it keeps the position in range.
    assert temper(lcg(1)) >= 1 << 31
    assert bpr_draw(1, range(10), 10, set())[0] == 1
    # Seed 0 moves the state to 12345.
    assert lcg(0) == 12345
    assert bpr_draw(0, range(10), 10, set())[0] == 6


def changed_items(fit_bpr, kt, seed, item_ids, user_items):
    """The item rows whose AdaGrad accumulators an epoch changes, with one positive example
    (position 0) of user 0, items with one feature each, and thread 0 seeded with `seed`."""
    no_examples = len(item_ids)
    n_items = max(item_ids) + 1
    rng = np.random.default_rng(0)
    arrays = side_arrays(n_items, 2, rng) + side_arrays(1, 2, rng)
    model = kt.FastBrimTessel(*arrays, 2, 0, 0.1, 0.95, 1e-6, 10)
    interactions = np.zeros((1, n_items))
    interactions[0, list(user_items)] = 1.0
    y = np.zeros(no_examples, np.float32)
    y[0] = 1.0
    seeds = Seeds(seed)
    fit_bpr(kt.CSRMatrix(csr32(np.eye(n_items))), kt.CSRMatrix(csr32(np.eye(1))),
            kt.CSRMatrix(csr32(interactions)), np.zeros(no_examples, np.int32),
            np.array(item_ids, np.int32), y, np.ones(no_examples, np.float32),
            np.arange(no_examples, dtype=np.int32), model, 0.1, 0.0, 0.0, 1, seeds)
    assert seeds.calls == [(0, INT32_MAX, 1)]
    return set(np.flatnonzero(arrays[4] != 1.0).tolist())


@pytest.mark.parametrize("seed, position", [(1, 1), (0, 6)])
def test_seed_picks_the_first_candidate(fit_bpr, hybrid_types, seed, position):
    item_ids = list(range(10, 20))
    changed = changed_items(fit_bpr, hybrid_types, seed, item_ids, set())
    assert changed == {10, item_ids[position]}


def test_user_with_every_item_gets_the_last_candidate(fit_bpr, hybrid_types):
    item_ids = [3, 1, 4, 1, 5, 9, 2, 6, 5, 0]
    for seed in range(100):
        last, _, drawn = bpr_draw(seed, item_ids, 10, set(item_ids))
        if last not in (item_ids[0], drawn[0]):
            break
    assert len(drawn) == 10
    changed = changed_items(fit_bpr, hybrid_types, seed, item_ids, set(item_ids))
    assert changed == {item_ids[0], last}


# ---------------------------------------------------------------------------------------------
# Several threads


def test_every_position_is_processed_once(fit_bpr, hybrid_types):
    # Items without features score 0, so every margin is the user's bias minus itself: 0, a
    # sigmoid of 0.5 and a loss of half the weight, whatever the threads interleave. Each user
    # has one example, so its bias takes exactly one AdaGrad step if its position is processed
    # exactly once.
    n = 300
    rng = np.random.default_rng(1)
    arrays = side_arrays(4, 3, rng) + side_arrays(n, 3, rng, spread=0.5)
    user_biases = arrays[9].copy()
    model = hybrid_types.FastBrimTessel(*arrays, 3, 0, 0.25, 0.95, 1e-6, 10)
    weights = rng.uniform(0.5, 2.0, n).astype(np.float32)
    y = np.ones(n, np.float32)
    y[::7] = 0.0
    CSRMatrix = hybrid_types.CSRMatrix
    fit_bpr(CSRMatrix(csr32(np.zeros((4, 4)))), CSRMatrix(csr32(np.eye(n))),
            CSRMatrix(csr32(np.zeros((n, 4)))), np.arange(n, dtype=np.int32),
            rng.integers(0, 4, n).astype(np.int32), y, weights,
            rng.permutation(n).astype(np.int32), model, 0.0, 0.0, 0.0, 4,
            np.random.RandomState(0))
    for u in range(n):
        want = user_biases[u]
        if y[u] > 0:
            loss = 0.5 * float(weights[u])
            stepped = want - flt((0.25 / math.sqrt(1.0) * 1.0) * loss)
            want = flt(0.25 * 0.0 + 1.0) * stepped
        assert bits(np.array([arrays[9][u]])) == bits(np.array([want], np.float32)), u
        assert arrays[10][u] == (1.0 if y[u] == 0 else flt(loss * loss) + F32(1.0)), u


@pytest.mark.parametrize("no_components", [37, 70])
@pytest.mark.parametrize("adadelta", [False, True])
def test_team_updates_disjoint_users_bit_for_bit(fit_bpr, hybrid_types, no_components, adadelta):
    # A problem whose result no interleaving can change, so that the team's shared lane-wise
    # path meets the scalar reference bit for bit: every user has one example and its own
    # feature row; items A and B each are every other user's positive and interaction, so the
    # negative is always the other one; infinite item accumulators make every item step a rate
    # of 0 that leaves the item parameters as they are; alphas of 0 leave the scales at 1.0.
    # The component counts cover every chunk width of every vector unit and two blocks of lanes.
    n_users, k = 240, no_components
    rng = np.random.default_rng(5)
    item_features = np.array([[0.5, 0.0, 1.25], [0.0, 2.0, 0.75]], np.float32)
    item_side = side_arrays(3, k, rng, spread=0.5)
    item_side[1][:] = np.inf
    item_side[4][:] = np.inf
    user_side = side_arrays(n_users, k, rng, spread=0.5)
    user_side[1][:] = rng.uniform(0.5, 2.0, (n_users, k)).astype(np.float32)
    user_side[2][:] = rng.uniform(0.0, 0.1, (n_users, k)).astype(np.float32)
    arrays = item_side + user_side
    model = hybrid_types.FastBrimTessel(*arrays, k, int(adadelta), 0.2, 0.9, 1e-6, 10)
    reference = RefModel.from_native(model)
    user_matrix = csr32(np.eye(n_users) * 0.75)
    item_matrix = csr32(item_features)
    items = (np.arange(n_users) % 2).astype(np.int32)
    interactions = csr32(np.eye(2)[items])
    weights = rng.uniform(0.5, 2.0, n_users).astype(np.float32)
    CSRMatrix = hybrid_types.CSRMatrix
    fit_bpr(CSRMatrix(item_matrix), CSRMatrix(user_matrix), CSRMatrix(interactions),
            np.arange(n_users, dtype=np.int32), items, np.ones(n_users, np.float32), weights,
            rng.permutation(n_users).astype(np.int32), model, 0.0, 0.0, 0.0, 4,
            np.random.RandomState(0))
    for user_id in range(n_users):
        positive, negative = int(items[user_id]), 1 - int(items[user_id])
        user_repr = representation(user_matrix, reference.user_features, reference.user_biases,
                                   k, user_id, 1.0)
        pos_repr = representation(item_matrix, reference.item_features, reference.item_biases,
                                  k, positive, 1.0)
        neg_repr = representation(item_matrix, reference.item_features, reference.item_biases,
                                  k, negative, 1.0)
        loss = bpr_loss(float(score(user_repr, pos_repr, k)), float(score(user_repr, neg_repr, k)),
                        weights[user_id])
        pairwise_update(item_matrix, user_matrix, reference, user_repr, pos_repr, neg_repr,
                        user_id, positive, negative, loss, 0.0, 0.0)
    fixed = [name for name in ARRAY_FIELDS if name.startswith("user_")] + [
        "item_features", "item_biases"]
    for name in fixed:
        assert np.array_equal(bits(np.asarray(getattr(model, name))),
                              bits(getattr(reference, name))), name
    assert model.item_scale == model.user_scale == 1.0


def planted_problem(kt, rng, n_users=60, n_items=40, rank=3, k=8):
    """Users and items of a rank-3 affinity, each user's 8 best items as its interactions,
    identity feature matrices and a small random model of 8 components."""
    affinity = rng.normal(size=(n_users, rank)) @ rng.normal(size=(n_items, rank)).T
    dense = np.zeros((n_users, n_items))
    dense[np.arange(n_users)[:, None], np.argsort(-affinity, axis=1)[:, :8]] = 1.0
    interactions = csr32(dense)
    arrays = side_arrays(n_items, k, rng) + side_arrays(n_users, k, rng)
    model = kt.FastBrimTessel(*arrays, k, 0, 0.1, 0.95, 1e-6, 10)
    users, items = interactions.nonzero()
    matrices = (kt.CSRMatrix(csr32(np.eye(n_items))), kt.CSRMatrix(csr32(np.eye(n_users))),
                kt.CSRMatrix(interactions))
    return matrices, model, arrays, dense, users.astype(np.int32), items.astype(np.int32)


def auc(arrays, dense):
    """Mean over users of the share of (interacted, other) item pairs ranked in that order."""
    scores = arrays[6] @ arrays[0].T + arrays[3][None, :] + arrays[9][:, None]
    return np.mean([(scores[u, dense[u] > 0][:, None] > scores[u, dense[u] == 0][None, :]).mean()
                    for u in range(len(dense))])


def test_threads_learn_a_planted_ranking(fit_bpr, hybrid_types):
    rng = np.random.default_rng(2)
    matrices, model, arrays, dense, users, items = planted_problem(hybrid_types, rng)
    untrained = auc(arrays, dense)
    y = np.ones(len(users), np.float32)
    for epoch in range(15):
        fit_bpr(*matrices, users, items, y, y, rng.permutation(len(y)).astype(np.int32), model,
                0.1, 1e-4, 1e-4, 4, np.random.RandomState(epoch))
    trained = auc(arrays, dense)
    assert all(np.isfinite(a).all() for a in arrays)
    assert untrained < 0.6 and trained > 0.9, (untrained, trained)


def test_threads_fold_under_the_lock(fit_bpr, hybrid_problem):
    # Strong alphas make the scales pass the limit many times while four threads update. The
    # values depend on the interleaving (an update racing a fold may undo part of it, and then
    # grow without bound), so only the end state of the scales is fixed.
    p = hybrid_problem(seed=14, learning_rate=0.5, n_examples=400, n_users=20, n_items=30)
    assert fit_bpr(**arguments(p, item_alpha=80.0, user_alpha=60.0, num_threads=4)) is None
    assert p.model.item_scale == p.model.user_scale == 1.0


def planted_call(fit_bpr, kt, n_examples):
    """A one-thread fit_bpr call over `n_examples` examples of a planted problem."""
    rng = np.random.default_rng(3)
    matrices, model, _, _, users, items = planted_problem(kt, rng, k=32)
    picks = rng.integers(0, len(users), n_examples)
    y = np.ones(n_examples, np.float32)
    return lambda: fit_bpr(*matrices, users[picks], items[picks], y, y,
                           np.arange(n_examples, dtype=np.int32), model, 0.1, 0.0, 0.0, 1,
                           Seeds(7))


def test_interpreter_lock_is_released(fit_bpr, hybrid_types, releases_the_lock):
    assert releases_the_lock(lambda count: planted_call(fit_bpr, hybrid_types, count))


def test_fields_replaced_by_another_thread_during_the_epoch(fit_bpr, hybrid_types):
    # The team runs without the interpreter lock, so another interpreter thread may replace the
    # model's and the matrices' arrays meanwhile, with arrays too small for the epoch whose old
    # buffers then have no other owner. The epoch keeps working on the arrays it started with.
    # (A replacement that comes before the call's checks is refused by them instead.)
    import threading

    rng = np.random.default_rng(5)
    matrices, model, _, _, users, items = planted_problem(hybrid_types, rng, k=32)
    n_examples = 40000
    picks = rng.integers(0, len(users), n_examples)
    y = np.ones(n_examples, np.float32)
    originals = {name: getattr(model, name) for name in ("item_features", "user_biases")}
    index_originals = (np.asarray(matrices[2].indices).copy(), np.asarray(matrices[0].indptr).copy())
    trained = 0
    for _ in range(20):
        done = threading.Event()
        swaps = []

        def replace_fields():
            while not done.is_set():
                # Every array is made before the swap: NumPy before 2.0 releases the interpreter
                # lock even for tiny copies, and a copy inside the swap would hand the lock to
                # the fit exactly while the fields are replaced, so that every call would meet
                # (and refuse) replaced fields and none would reach its epoch.
                small = (np.zeros((1, 1), np.float32), np.zeros(1, np.float32),
                         np.zeros(1, np.int32), np.zeros(1, np.int32))
                indices, indptr = (a.copy() for a in index_originals)
                model.item_features, model.user_biases = small[:2]
                matrices[2].indices, matrices[0].indptr = small[2:]
                swaps.append(1)
                for name, view in originals.items():
                    setattr(model, name, view)
                matrices[2].indices, matrices[0].indptr = indices, indptr

        helper = threading.Thread(target=replace_fields)
        helper.start()
        try:
            fit_bpr(*matrices, users[picks], items[picks], y, y,
                    np.arange(n_examples, dtype=np.int32), model, 0.1, 0.0, 0.0, 2, Seeds(7))
            trained += 1
        except ValueError:
            pass
        finally:
            done.set()
            helper.join()
        for name, view in originals.items():
            setattr(model, name, view)
        matrices[2].indices, matrices[0].indptr = (a.copy() for a in index_originals)
        if trained and swaps:
            break
    assert trained
    assert model.item_scale == 1.0 and model.user_scale == 1.0


# ---------------------------------------------------------------------------------------------
# Seeds, diagnostics, empty epochs


@pytest.mark.parametrize("num_threads", [1, 3])
def test_one_seed_per_requested_thread(fit_bpr, hybrid_problem, num_threads):
    p = hybrid_problem(seed=15)
    state = RecordingState(11)
    fit_bpr(**arguments(p, random_state=state, num_threads=num_threads))
    assert state.calls == [((0, INT32_MAX), {"size": num_threads})]
    twin = np.random.RandomState(11)
    twin.randint(0, INT32_MAX, size=num_threads)
    assert state.inner.randint(0, 1 << 30) == twin.randint(0, 1 << 30)


@pytest.mark.parametrize("n_examples", [0, 24])
def test_default_team_draws_a_seed_per_thread(fit_bpr, hybrid_problem, n_examples):
    # num_threads 0 runs the OpenMP default team, so that many seeds are drawn.
    p = hybrid_problem(seed=16)
    before = snapshot(p.model)
    seeds = Seeds(*range(1, 65))
    fit_bpr(**arguments(p, Y=p.Y[:n_examples], random_state=seeds, num_threads=0))
    assert seeds.calls == [(0, INT32_MAX, omp_max_threads())]
    assert (snapshot(p.model)["item_biases"] != before["item_biases"]).any() == (n_examples > 0)


def test_verbose_lines(fit_bpr, hybrid_problem, capfd):
    p = hybrid_problem(seed=17, n_examples=24)
    fit_bpr(**arguments(p, num_threads=3, verbose=True))
    assert capfd.readouterr().err == (
        "[DEBUG] fit_bpr: no_examples=24 num_threads=3\n"
        "[DEBUG] fit_bpr: OMP lock initialised\n"
        "[DEBUG] fit_bpr: epoch complete\n"
    )
    fit_bpr(**arguments(p, num_threads=3, verbose=False))
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("verbose", [False, True])
@pytest.mark.parametrize("with_objects", [True, False])
def test_empty_epoch_changes_nothing(fit_bpr, hybrid_problem, capfd, with_objects, verbose):
    p = hybrid_problem(seed=18)
    p.model.item_scale, p.model.user_scale = 2.5, 7.0
    before = snapshot(p.model)
    empty = np.zeros(0, np.int32)
    state = RecordingState(4)
    args = arguments(p, Y=np.zeros(0, np.float32), user_ids=empty, item_ids=empty,
                     sample_weight=None, shuffle_indices=empty, random_state=state,
                     num_threads=5, verbose=verbose)
    if not with_objects:
        args.update(item_features=None, user_features=None, interactions=None, model=None,
                    user_ids=None, item_ids=None, Y=None, shuffle_indices=None)
    assert fit_bpr(**args) is None
    opening = "[DEBUG] fit_bpr: no_examples=0 num_threads=5\n" if verbose else ""
    assert capfd.readouterr().err == opening + "[WARN] fit_bpr: no_examples=0, skipping\n"
    assert state.calls == [((0, INT32_MAX), {"size": 5})]
    assert_unchanged(p.model, before)
    assert (p.model.item_scale, p.model.user_scale) == (2.5, 7.0)


def test_no_positive_example_only_folds(fit_bpr, hybrid_problem):
    p = hybrid_problem(seed=19)
    p.Y[:] = [0.0, -1.0, np.nan] * (len(p.Y) // 3)
    p.model.item_scale, p.model.user_scale = 2.0, 0.5
    reference = RefModel.from_native(p.model)
    fold_scales(reference)
    fit_bpr(**arguments(p, num_threads=2, item_features=None, user_features=None,
                        interactions=None, sample_weight=None, user_ids=None, item_ids=None))
    assert_model_equal(p.model, reference)


def test_no_positive_example_with_unit_scales_is_bit_identical(fit_bpr, hybrid_problem):
    p = hybrid_problem(seed=20)
    p.Y[:] = 0.0
    before = snapshot(p.model)
    fit_bpr(**arguments(p, num_threads=2))
    assert_unchanged(p.model, before)


def test_threads_without_buffers_take_no_example(hybrid_types):
    # An address-space limit below one representation of 2**28 floats makes every thread's
    # malloc fail: each prints its line, and the call still ends normally with the final fold.
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer's allocator reserves more address space than the limit")
    code = textwrap.dedent(f"""
        import resource
        import numpy as np, scipy.sparse as sp
        from velquarry.models.brimtessel.Orrisfold import _kernel_types as kt
        from {MODULE} import fit_bpr
        k = 2**28 - 1
        arrays = [np.zeros((0, k), np.float32)] * 3 + [np.zeros(0, np.float32)] * 3
        model = kt.FastBrimTessel(*arrays, *arrays, k, 0, 0.1, 0.95, 1e-6, 10)
        model.item_scale = 4.0
        empty = lambda rows: kt.CSRMatrix(sp.csr_matrix((rows, 1), dtype=np.float32))
        ids = np.zeros(3, np.int32)
        with open("/proc/self/status") as status:
            size = next(int(l.split()[1]) for l in status if l.startswith("VmSize")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), resource.RLIM_INFINITY))
        result = fit_bpr(empty(2), empty(1), empty(1), ids, ids, np.ones(3, np.float32),
                         np.ones(3, np.float32), np.arange(3, dtype=np.int32), model, 0.1, 0.0,
                         0.0, 3, np.random.RandomState(0), True)
        print(result, model.item_scale, model.user_scale)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "None 1.0 1.0\n"
    assert done.stderr == (
        "[DEBUG] fit_bpr: no_examples=3 num_threads=3\n"
        "[DEBUG] fit_bpr: OMP lock initialised\n"
        + "[ERROR] fit_bpr: malloc failed for thread buffer\n" * 3
        + "[DEBUG] fit_bpr: epoch complete\n"
    )


# ---------------------------------------------------------------------------------------------
# Errors


def test_negative_num_threads_fails_in_the_draw(fit_bpr, hybrid_problem, capfd):
    p = hybrid_problem(seed=21)
    before = snapshot(p.model)
    with pytest.raises(ValueError, match="negative dimensions are not allowed"):
        fit_bpr(**arguments(p, num_threads=-2, verbose=True))
    assert capfd.readouterr().err == "[DEBUG] fit_bpr: no_examples=24 num_threads=-2\n"
    assert_unchanged(p.model, before)


def test_draw_errors_propagate(fit_bpr, bpr_module, hybrid_problem, monkeypatch):
    p = hybrid_problem(seed=22)
    before = snapshot(p.model)
    with pytest.raises(AttributeError):
        fit_bpr(**arguments(p, random_state=object()))
    monkeypatch.delattr(bpr_module, "np")
    with pytest.raises(NameError, match=re.escape("name 'np' is not defined")):
        fit_bpr(**arguments(p))
    assert_unchanged(p.model, before)


def test_traceback_names_the_function(fit_bpr, hybrid_problem):
    p = hybrid_problem(seed=23)
    with pytest.raises(ValueError) as caught:
        fit_bpr(**arguments(p, model=None))
    assert f"{MODULE}.fit_bpr" in [entry.name for entry in caught.traceback]


BAD_INPUTS = PAIRWISE_BAD_INPUTS + [
    ("item id at a positive example", id_at_positive_row("item_ids", 8, 8)),
    # Any example's item can be drawn as a negative, positive or not.
    ("item id at another example", lambda p, kt: (
        dict(item_ids=replace_at(p.item_ids, first_other_row(p), -3)),
        f"item_ids[{first_other_row(p)}] is -3, outside [0, 8)")),
    ("item_ids short", lambda p, kt: (
        dict(item_ids=p.item_ids[:20]), "item_ids has 20 entries, but 24 are read")),
    ("too few seeds", lambda p, kt: (
        dict(random_state=Seeds(), num_threads=3),
        "random_state.randint gave 0 seeds, fewer than the 3 threads of the team")),
    ("negative num_threads past the draw", lambda p, kt: (
        dict(random_state=Seeds(1), num_threads=-1), "num_threads must be >= 0")),
    ("team too large", lambda p, kt: (
        dict(random_state=Seeds(1), num_threads=100000),
        "num_threads must be <= 4096, got 100000")),
]


@pytest.mark.parametrize("mutate", [m for _, m in BAD_INPUTS], ids=[n for n, _ in BAD_INPUTS])
def test_bad_inputs_are_refused(fit_bpr, hybrid_problem, hybrid_types, mutate):
    p = hybrid_problem(seed=24)
    overrides, message = mutate(p, hybrid_types)
    before = snapshot(p.model)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        fit_bpr(**arguments(p, **{"num_threads": 2, **overrides}))
    assert_unchanged(p.model, before)


UNREAD_INPUTS = [
    ("user id at a non-positive example", lambda p, kt: dict(
        user_ids=replace_at(p.user_ids, first_other_row(p), 99))),
    ("nothing positive", lambda p, kt: (p.Y.fill(0.0), dict(
        item_ids=replace_at(p.item_ids, 0, -5), user_ids=None, sample_weight=None,
        random_state=Seeds()))[1]),
    ("momentum under AdaGrad", lambda p, kt: (
        set_model_attribute(p, "item_feature_momentum", None)
        | set_model_attribute(p, "user_bias_momentum", None))),
]


@pytest.mark.parametrize("mutate", [m for _, m in UNREAD_INPUTS],
                         ids=[n for n, _ in UNREAD_INPUTS])
def test_values_that_are_never_read_are_accepted(fit_bpr, hybrid_problem, hybrid_types, mutate):
    p = hybrid_problem(seed=25)
    assert fit_bpr(**arguments(p, **{"num_threads": 2, **mutate(p, hybrid_types)})) is None
