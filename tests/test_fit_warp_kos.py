"""fit_warp_kos: one WARP-kOS epoch, bit for bit against the reference in hybrid_reference.py
(with the C library's rand() seeded identically for both), the choice of the k-th positive, its
diagnostics, the draw from random_state, empty epochs and the refusal of bad inputs.
"""

import re

import numpy as np
import pytest

from hybrid_reference import (
    ORRISFOLD,
    fit_fixtures,
    ARRAY_FIELDS,
    INT32_MAX,
    RecordingState,
    RefModel,
    assert_model_equal,
    assert_unchanged,
    csr,
    csr32,
    fold_scales,
    libc,
    rand_untouched,
    replace_at,
    representation,
    row_range,
    run_short_of_memory,
    score,
    snapshot,
    warp_step,
)

MODULE = f"{ORRISFOLD}._kernel_fit_warp_kos"
kos_module, fit_warp_kos_fixture = fit_fixtures("fit_warp_kos", "kos_module")


@pytest.fixture
def kos_problem(hybrid_problem, hybrid_types):
    """A hybrid problem whose user 0 has no positive, with `user_ids` drawn over all users."""

    def build(n_examples=16, **kwargs):
        p = hybrid_problem(**kwargs)
        dense = p.interactions.toarray()
        dense[0] = 0.0
        dense[1, :3] = 1.0  # user 1 has several positives
        p.interactions = csr32(dense)
        p.interactions_csr = hybrid_types.CSRMatrix(p.interactions)
        rng = np.random.default_rng(kwargs.get("seed", 0) + 100)
        n_users = p.user_matrix.shape[0]
        p.user_ids = np.concatenate([np.arange(n_users), rng.integers(0, n_users, n_examples)])
        p.user_ids = p.user_ids[:n_examples].astype(np.int32)
        p.shuffle_indices = rng.permutation(n_examples).astype(np.int32)
        return p

    return build


def arguments(p, **overrides):
    args = dict(
        item_features=p.item_features,
        user_features=p.user_features,
        data=p.interactions_csr,
        user_ids=p.user_ids,
        shuffle_indices=p.shuffle_indices,
        model=p.model,
        learning_rate=0.05,
        item_alpha=0.0,
        user_alpha=0.0,
        k=2,
        n=3,
        num_threads=1,
        random_state=np.random.RandomState(0),
    )
    args.update(overrides)
    return args


def reference_epoch(p, model, k, n, item_alpha, user_alpha):
    """fit_warp_kos's epoch on a RefModel, drawing from the same rand() sequence."""
    nc = model.no_components
    for i in range(len(p.user_ids)):
        user_id = int(p.user_ids[int(p.shuffle_indices[i])])
        user_repr = representation(p.user_matrix, model.user_features, model.user_biases, nc,
                                   user_id, model.user_scale)
        start, stop = row_range(p.interactions, user_id)
        if start == stop:
            continue
        no_positives = stop - start
        sample = []
        for _ in range(min(n, no_positives)):
            item = int(p.interactions.indices[start + libc.rand() % no_positives])
            pos_repr = representation(p.item_matrix, model.item_features, model.item_biases, nc,
                                      item, model.item_scale)
            sample.append((item, score(user_repr, pos_repr, nc)))
        sample.sort(key=lambda record: record[1], reverse=True)
        positive_item_id, positive_score = sample[min(k, len(sample)) - 1]
        pos_repr = representation(p.item_matrix, model.item_features, model.item_biases, nc,
                                  positive_item_id, model.item_scale)
        warp_step(p.item_matrix, p.user_matrix, p.interactions, model, user_id, positive_item_id,
                  user_repr, pos_repr, float(positive_score), item_alpha, user_alpha)
    fold_scales(model)


# ---------------------------------------------------------------------------------------------
# The epoch, bit for bit


@pytest.mark.parametrize(
    "problem, k, n, alphas",
    [
        pytest.param(dict(), 2, 3, (0.0, 0.0), id="adagrad"),
        pytest.param(dict(seed=1), 2, 3, (0.02, 0.01), id="adagrad-alpha"),
        pytest.param(dict(seed=2, adadelta=True), 1, 4, (0.0, 0.0), id="adadelta-k1"),
        pytest.param(dict(seed=3, adadelta=True), 3, 3, (0.01, 0.03), id="adadelta-alpha"),
        pytest.param(dict(seed=4), 1, 1, (0.01, 0.01), id="k1-n1"),
        pytest.param(dict(seed=5), 50, 4, (0.01, 0.01), id="k-beyond-sample"),
        pytest.param(dict(seed=6), 2, 50, (0.01, 0.01), id="n-beyond-positives"),
        pytest.param(dict(seed=7, no_components=0), 2, 3, (0.01, 0.01), id="bias-only"),
        pytest.param(dict(seed=8, max_sampled=40, n_items=12), 2, 3, (0.0, 0.01),
                     id="many-draws"),
        pytest.param(dict(seed=9, max_sampled=0), 2, 3, (0.01, 0.01), id="no-sampling"),
        pytest.param(dict(seed=10, max_sampled=-1), 2, 3, (0.01, 0.01), id="negative-max"),
        pytest.param(dict(seed=11, learning_rate=0.5, n_examples=30), 2, 3, (80.0, 60.0),
                     id="rescale-in-epoch"),
    ],
)
def test_epoch_matches_reference(fit_warp_kos, kos_problem, problem, k, n, alphas):
    p = kos_problem(**problem)
    reference = RefModel.from_native(p.model)
    seed = 500 + problem.get("seed", 0)
    libc.srand(seed)
    fit_warp_kos(**arguments(p, k=k, n=n, item_alpha=alphas[0], user_alpha=alphas[1]))
    after_native = libc.rand()
    libc.srand(seed)
    reference_epoch(p, reference, k, n, *alphas)
    assert libc.rand() == after_native
    assert_model_equal(p.model, reference)
    if alphas == (80.0, 60.0):
        assert reference.folds > 0


def rand_sequence(seed, count, modulus):
    libc.srand(seed)
    return [libc.rand() % modulus for _ in range(count)]


@pytest.mark.parametrize("k, trained", [(1, 1), (2, 2), (3, 0), (9, 0)])
def test_kth_best_of_the_sample_is_trained(fit_warp_kos, hybrid_types, k, trained):
    # Items 0, 1, 2 are the user's positives and score their biases 1, 3, 2 against a user of
    # zero representation; item 3 scores 10 and is the only acceptable negative. When it is the
    # first negative drawn, the loss is log 3 and AdaGrad adds its square to the accumulators of
    # exactly the trained positive's bias and the negative's.
    items = hybrid_types.CSRMatrix(csr32(np.eye(4)))
    users = hybrid_types.CSRMatrix(csr32(np.ones((1, 1))))
    data = hybrid_types.CSRMatrix(csr32([[1, 1, 1, 0]]))
    biases = np.array([1.0, 3.0, 2.0, 10.0], np.float32)
    arrays = [np.zeros((4, 1), np.float32), np.ones((4, 1), np.float32),
              np.zeros((4, 1), np.float32), biases, np.ones(4, np.float32),
              np.zeros(4, np.float32),
              np.zeros((1, 1), np.float32), np.ones((1, 1), np.float32),
              np.zeros((1, 1), np.float32), np.zeros(1, np.float32), np.ones(1, np.float32),
              np.zeros(1, np.float32)]
    model = hybrid_types.FastBrimTessel(*arrays, 1, 0, 0.5, 0.95, 1e-6, 1)
    # A seed whose first three draws sample all three positives and whose fourth draws item 3.
    seed = next(s for s in range(10000) if len(set(rand_sequence(s, 3, 3))) == 3
                and rand_sequence(s, 4, 4)[3] == 3)
    libc.srand(seed)
    fit_warp_kos(items, users, data, np.zeros(1, np.int32), np.zeros(1, np.int32), model, 0.05,
                 0.0, 0.0, k, 3, 1, np.random.RandomState(0))
    accumulators = np.asarray(model.item_bias_gradients)
    assert list(np.flatnonzero(accumulators != 1.0)) == [trained, 3]


def test_user_without_positives_draws_nothing(fit_warp_kos, kos_problem):
    p = kos_problem(seed=12)
    p.user_ids[:] = 0  # user 0 has an empty row
    before = snapshot(p.model)
    assert rand_untouched(3, lambda: fit_warp_kos(**arguments(p, item_alpha=0.5)))
    assert_unchanged(p.model, before)


def test_learning_rate_argument_has_no_effect(fit_warp_kos, kos_problem):
    results = []
    for learning_rate in (0.05, -9.0):
        p = kos_problem(seed=13)
        libc.srand(4)
        fit_warp_kos(**arguments(p, learning_rate=learning_rate, item_alpha=0.02))
        results.append(snapshot(p.model))
    for name in ARRAY_FIELDS:
        assert np.array_equal(results[0][name], results[1][name]), name


# ---------------------------------------------------------------------------------------------
# Empty epochs, k and n, diagnostics and the draw


@pytest.mark.parametrize("with_objects", [True, False])
def test_empty_epoch_changes_nothing(fit_warp_kos, kos_problem, capfd, with_objects):
    p = kos_problem(seed=14)
    p.model.item_scale, p.model.user_scale = 3.0, 0.25
    before = snapshot(p.model)
    state = RecordingState(2)
    args = arguments(p, user_ids=np.zeros(0, np.int32), random_state=state, num_threads=4,
                     verbose=True)
    if not with_objects:
        args.update(item_features=None, user_features=None, data=None, model=None,
                    user_ids=None, shuffle_indices=None)
    assert rand_untouched(5, lambda: fit_warp_kos(**args))
    assert capfd.readouterr().err == (
        "[DEBUG] fit_warp_kos: no_examples=0 k=2 n=3 num_threads=4\n"
        "[WARN] fit_warp_kos: no_examples=0, skipping\n"
    )
    assert state.calls == [((0, INT32_MAX), {"size": 4})]
    assert_unchanged(p.model, before)
    assert (p.model.item_scale, p.model.user_scale) == (3.0, 0.25)


@pytest.mark.parametrize("name, value", [("k", 0), ("k", -4), ("n", 0), ("n", -1)])
@pytest.mark.parametrize("empty", [False, True])
def test_k_and_n_below_one_are_refused(fit_warp_kos, kos_problem, capfd, name, value, empty):
    p = kos_problem(seed=15)
    state = RecordingState()
    before = snapshot(p.model)
    args = arguments(p, random_state=state, verbose=True, **{name: value})
    if empty:
        args["user_ids"] = np.zeros(0, np.int32)
    message = f"{name} is {value}; expected at least 1"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        fit_warp_kos(**args)
    assert state.calls == []
    assert capfd.readouterr().err == ""
    assert_unchanged(p.model, before)


def test_verbose_lines(fit_warp_kos, kos_problem, capfd):
    p = kos_problem(seed=16, n_examples=16)
    state = RecordingState(6)
    fit_warp_kos(**arguments(p, k=5, n=7, num_threads=2, random_state=state, verbose=True))
    assert capfd.readouterr().err == (
        "[DEBUG] fit_warp_kos: no_examples=16 k=5 n=7 num_threads=2\n"
        "[DEBUG] fit_warp_kos: OMP lock initialised\n"
        "[DEBUG] fit_warp_kos: epoch complete\n"
    )
    assert state.calls == [((0, INT32_MAX), {"size": 2})]
    fit_warp_kos(**arguments(p))
    assert capfd.readouterr().err == ""


def test_failed_allocation_ends_the_call_untouched():
    # The three representations are had, the n = 2**30 sample records are not: the [ERROR]
    # line (verbose or not), None, no fold of the scales and no closing line.
    setup = f"""
        from {MODULE} import fit_warp_kos
        arrays = [np.zeros((0, 2), np.float32)] * 3 + [np.zeros(0, np.float32)] * 3
        model = kt.FastBrimTessel(*arrays, *arrays, 2, 0, 0.1, 0.95, 1e-6, 10)
        model.item_scale = 4.0
        data = kt.CSRMatrix(sp.csr_matrix(np.ones((1, 2), np.float32)))
    """
    call = """
        for verbose in (True, False):
            result = fit_warp_kos(empty(2), empty(1), data, np.zeros(2, np.int32),
                                  np.arange(2, dtype=np.int32), model, 0.1, 0.5, 0.5, 1, 2**30,
                                  3, np.random.RandomState(0), verbose)
            print(result, model.item_scale, model.user_scale)
    """
    done = run_short_of_memory(setup, call)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "None 4.0 1.0\n" * 2
    assert done.stderr == (
        "[DEBUG] fit_warp_kos: no_examples=2 k=1 n=1073741824 num_threads=3\n"
        "[DEBUG] fit_warp_kos: OMP lock initialised\n"
        "[ERROR] fit_warp_kos: malloc failed\n"
        "[ERROR] fit_warp_kos: malloc failed\n"
    )


def test_draw_errors_propagate(fit_warp_kos, kos_module, kos_problem, monkeypatch):
    p = kos_problem(seed=17)
    before = snapshot(p.model)
    with pytest.raises(AttributeError):
        fit_warp_kos(**arguments(p, random_state=object()))
    monkeypatch.delattr(kos_module, "np")
    with pytest.raises(NameError, match=re.escape("name 'np' is not defined")) as caught:
        fit_warp_kos(**arguments(p))
    assert f"{MODULE}.fit_warp_kos" in [entry.name for entry in caught.traceback]
    assert_unchanged(p.model, before)


# ---------------------------------------------------------------------------------------------
# Inputs the epoch would read out of bounds


def first_visited_positive_entry(p):
    """The position in data.indices of the first entry of the first visited non-empty row."""
    for i in range(len(p.user_ids)):
        start, stop = row_range(p.interactions, int(p.user_ids[p.shuffle_indices[i]]))
        if start < stop:
            return start
    raise AssertionError("no visited positive")


def with_indices(kt, matrix, position, value):
    return csr(kt, matrix, indices=replace_at(matrix.indices, position, value))


BAD_INPUTS = [
    ("data None", lambda p, kt: (dict(data=None), "data is None")),
    ("item_features None", lambda p, kt: (dict(item_features=None), "item_features is None")),
    ("model None", lambda p, kt: (dict(model=None), "model is None")),
    ("item beyond item rows", lambda p, kt: (
        dict(data=with_indices(kt, p.interactions, first_visited_positive_entry(p), 8)),
        f"data.indices[{first_visited_positive_entry(p)}] is 8, outside [0, 8)")),
    ("negative item", lambda p, kt: (
        dict(data=with_indices(kt, p.interactions, first_visited_positive_entry(p), -3)),
        f"data.indices[{first_visited_positive_entry(p)}] is -3, outside [0, 8)")),
    ("user beyond user rows", lambda p, kt: (
        dict(user_ids=replace_at(p.user_ids, int(p.shuffle_indices[3]), 5)),
        f"user_ids[{int(p.shuffle_indices[3])}] is 5, outside [0, 5)")),
    ("user beyond data rows", lambda p, kt: (
        dict(data=kt.CSRMatrix(p.interactions[:2])),
        f"user_ids[{next(int(r) for r in p.shuffle_indices if p.user_ids[r] >= 2)}] is "
        f"{p.user_ids[next(int(r) for r in p.shuffle_indices if p.user_ids[r] >= 2)]}, "
        "outside [0, 2)")),
    ("shuffle short", lambda p, kt: (
        dict(shuffle_indices=p.shuffle_indices[:3]),
        "shuffle_indices has 3 entries, but 16 are read")),
    ("shuffle out of range", lambda p, kt: (
        dict(shuffle_indices=replace_at(p.shuffle_indices, 2, 16)),
        "shuffle_indices[2] is 16, outside [0, 16)")),
    ("data indptr short", lambda p, kt: (
        dict(data=csr(kt, p.interactions, rows=9)),
        "data.indptr has 6 entries, fewer than rows + 1 = 10")),
    ("no_components beyond columns", lambda p, kt: (
        setattr(p.model, "no_components", 4) or {},
        "model.item_features has 3 columns, fewer than no_components = 4")),
]


@pytest.mark.parametrize("mutate", [m for _, m in BAD_INPUTS], ids=[n for n, _ in BAD_INPUTS])
def test_bad_inputs_are_refused(fit_warp_kos, kos_problem, hybrid_types, mutate):
    p = kos_problem(seed=18)
    overrides, message = mutate(p, hybrid_types)
    before = snapshot(p.model)
    state = RecordingState()
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        fit_warp_kos(**arguments(p, random_state=state, **overrides))
    assert len(state.calls) == 1  # the draw comes first
    assert_unchanged(p.model, before)


def test_rows_of_unvisited_users_are_not_checked(fit_warp_kos, kos_problem, hybrid_types):
    p = kos_problem(seed=19)
    visited = {int(p.user_ids[r]) for r in p.shuffle_indices}
    p.user_ids[:] = 1
    start, _ = row_range(p.interactions, 2)
    assert 2 in visited and start < p.interactions.indptr[3]
    data = with_indices(hybrid_types, p.interactions, start, 99)  # user 2's row, never visited now
    assert fit_warp_kos(**arguments(p, data=data)) is None
