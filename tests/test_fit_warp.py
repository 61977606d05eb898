"""fit_warp: one WARP epoch, bit for bit against the reference in hybrid_reference.py (with the
C library's rand() seeded identically for both), its diagnostics, the draw from random_state,
the empty and degenerate epochs, and the refusal of inputs the epoch would read out of bounds.
"""

import math
import re

import numpy as np
import pytest
import scipy.sparse as sp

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
    clamp_loss,
    csr,
    first_other_row,
    first_positive_row,
    fold_scales,
    id_at_positive_row,
    libc,
    rand_untouched,
    replace_at,
    representation,
    run_short_of_memory,
    score,
    set_model_attribute,
    snapshot,
    warp_log_rank,
    warp_step,
)
from hybrid_reference import pairwise_arguments as arguments

MODULE = f"{ORRISFOLD}._kernel_fit_warp"
warp_module, fit_warp_fixture = fit_fixtures("fit_warp", "warp_module")


def reference_epoch(p, model, item_alpha, user_alpha):
    """fit_warp's epoch on a RefModel, drawing from the same rand() sequence."""
    n = model.no_components
    for i in range(len(p.Y)):
        row = int(p.shuffle_indices[i])
        if not p.Y[row] > F32(0):
            continue
        user_id, positive_item_id = int(p.user_ids[row]), int(p.item_ids[row])
        weight = p.sample_weight[row]
        user_repr = representation(p.user_matrix, model.user_features, model.user_biases, n,
                                   user_id, model.user_scale)
        pos_repr = representation(p.item_matrix, model.item_features, model.item_biases, n,
                                  positive_item_id, model.item_scale)
        positive_prediction = float(score(user_repr, pos_repr, n))
        warp_step(p.item_matrix, p.user_matrix, p.interactions, model, user_id, positive_item_id,
                  user_repr, pos_repr, positive_prediction, item_alpha, user_alpha, weight)
    fold_scales(model)


def run_both(fit_warp, p, item_alpha, user_alpha, seed, scales=None):
    """Runs fit_warp and the reference from the same model and rand() state; returns the
    reference model after checking that both drew rand() equally often."""
    if scales is not None:
        p.model.item_scale, p.model.user_scale = scales
    reference = RefModel.from_native(p.model)
    libc.srand(seed)
    fit_warp(**arguments(p, item_alpha=item_alpha, user_alpha=user_alpha))
    after_native = libc.rand()
    libc.srand(seed)
    reference_epoch(p, reference, item_alpha, user_alpha)
    assert libc.rand() == after_native
    assert_model_equal(p.model, reference)
    return reference


# ---------------------------------------------------------------------------------------------
# The epoch, bit for bit


@pytest.mark.parametrize(
    "problem, alphas, scales",
    [
        pytest.param(dict(), (0.0, 0.0), None, id="adagrad"),
        pytest.param(dict(seed=1), (0.01, 0.03), None, id="adagrad-alpha"),
        pytest.param(dict(seed=2, adadelta=True), (0.0, 0.0), None, id="adadelta"),
        pytest.param(dict(seed=3, adadelta=True), (0.02, 0.01), None, id="adadelta-alpha"),
        pytest.param(dict(seed=4, no_components=6, n_examples=40), (0.01, 0.0), None,
                     id="wider"),
        pytest.param(dict(seed=5, no_components=0), (0.02, 0.02), None, id="bias-only"),
        pytest.param(dict(seed=6, max_sampled=40, n_items=12), (0.01, 0.01), None,
                     id="many-draws"),
        pytest.param(dict(seed=7, max_sampled=0), (0.01, 0.01), (2.0e6, 3.0), id="no-sampling"),
        pytest.param(dict(seed=8, max_sampled=-2), (0.01, 0.01), None, id="negative-max"),
        pytest.param(dict(seed=10), (0.0, 0.0), (1.0e6, 1.0), id="scale-at-the-limit"),
        pytest.param(dict(seed=10), (0.0, 0.0), (1.0, 1000000.0000000001), id="scale-past-it"),
        pytest.param(dict(seed=9, empty_item_rows=range(8), empty_user_rows=range(5)),
                     (0.5, 0.5), (3.0, 5.0), id="all-rows-empty"),
    ],
)
def test_epoch_matches_reference(fit_warp, hybrid_problem, problem, alphas, scales):
    p = hybrid_problem(**problem)
    seed = 1000 + problem.get("seed", 0)
    run_both(fit_warp, p, *alphas, seed=seed, scales=scales)
    assert p.model.item_scale == p.model.user_scale == 1.0
    if p.model.max_sampled <= 0:
        assert rand_untouched(seed, lambda: fit_warp(**arguments(p)))  # nothing drawn


@pytest.mark.parametrize("adadelta", [False, True])
def test_scales_fold_inside_the_epoch(fit_warp, hybrid_problem, adadelta):
    p = hybrid_problem(seed=11, adadelta=adadelta, learning_rate=0.5, n_examples=40)
    reference = run_both(fit_warp, p, 80.0, 60.0, seed=77)
    assert reference.folds > 0


def test_all_rows_empty_leave_the_scales_finite(fit_warp, hybrid_problem):
    # With no entry in any feature row, no update has a rate or a count; the scales stay as set
    # and the final fold divides by them.
    p = hybrid_problem(seed=12, empty_item_rows=range(8), empty_user_rows=range(5))
    p.model.item_scale, p.model.user_scale = 4.0, 8.0
    expected = {name: np.asarray(getattr(p.model, name)).copy() for name in ARRAY_FIELDS}
    libc.srand(5)
    fit_warp(**arguments(p, item_alpha=0.3, user_alpha=0.3))
    for side, scale in (("item", 4.0), ("user", 8.0)):
        for name in (f"{side}_features", f"{side}_biases"):
            want = (expected[name].astype(np.float64) / scale).astype(np.float32)
            assert np.array_equal(bits(np.asarray(getattr(p.model, name))), bits(want))
    assert (p.model.item_scale, p.model.user_scale) == (1.0, 1.0)


@pytest.mark.parametrize(
    "sampled, weight, loss",
    [(1, 1.0, 4.6052), (100, 1.0, 0.0), (101, 1.0, 0.0), (150, 1.0, 0.0), (1, 3.0, 10.0),
     (1, -1.0, -4.6052)],
)
def test_worked_loss_values(sampled, weight, loss):
    assert round(clamp_loss(warp_log_rank(101, sampled) * weight), 4) == loss


@pytest.mark.parametrize("weight, loss", [(1.0, math.log(100.0)), (3.0, 10.0)])
def test_loss_of_a_first_draw(fit_warp, hybrid_types, weight, loss):
    # 101 items without features score 0 against a user of bias 0, so the first candidate not
    # in the user's row is accepted after one draw; AdaGrad with rate 0.5 then moves the user's
    # one bias by -flt(0.5 x loss).
    libc.srand(9)
    first = libc.rand() % 101
    positive = (first + 1) % 101
    items = hybrid_types.CSRMatrix(sp.csr_matrix((101, 1), dtype=np.float32))
    users = hybrid_types.CSRMatrix(sp.csr_matrix(np.ones((1, 1), dtype=np.float32)))
    row = np.zeros((1, 101), dtype=np.float32)
    row[0, positive] = 1.0
    interactions = hybrid_types.CSRMatrix(sp.csr_matrix(row))
    arrays = [np.zeros((1, 1), np.float32), np.ones((1, 1), np.float32),
              np.zeros((1, 1), np.float32), np.zeros(1, np.float32), np.ones(1, np.float32),
              np.zeros(1, np.float32)] * 2
    model = hybrid_types.FastBrimTessel(*arrays, 1, 0, 0.5, 0.95, 1e-6, 5)
    libc.srand(9)
    fit_warp(items, users, interactions, np.zeros(1, np.int32), np.array([positive], np.int32),
             np.ones(1, np.float32), np.array([weight], np.float32), np.zeros(1, np.int32),
             model, 0.05, 0.0, 0.0, 1, np.random.RandomState(0))
    assert model.user_biases[0] == -F32(0.5 * loss)


def test_learning_rate_argument_has_no_effect(fit_warp, hybrid_problem):
    models = []
    for learning_rate in (0.05, 123.0):
        p = hybrid_problem(seed=13, adadelta=False)
        libc.srand(21)
        fit_warp(**arguments(p, learning_rate=learning_rate, item_alpha=0.01))
        models.append(snapshot(p.model))
    for name in ARRAY_FIELDS:
        assert np.array_equal(models[0][name], models[1][name]), name


def test_only_the_first_len_y_positions_are_visited(fit_warp, hybrid_problem):
    results = []
    for extra in ([], [-7, 99, INT32_MAX]):
        p = hybrid_problem(seed=14)
        shuffle = np.concatenate([p.shuffle_indices, np.array(extra, np.int32)])
        libc.srand(3)
        fit_warp(**arguments(p, shuffle_indices=shuffle))
        results.append(snapshot(p.model))
    for name in ARRAY_FIELDS:
        assert np.array_equal(results[0][name], results[1][name]), name


# ---------------------------------------------------------------------------------------------
# Empty and degenerate epochs


@pytest.mark.parametrize("with_objects", [True, False])
def test_empty_epoch_changes_nothing(fit_warp, hybrid_problem, capfd, with_objects):
    p = hybrid_problem(seed=15)
    p.model.item_scale, p.model.user_scale = 2.5, 7.0
    before = snapshot(p.model)
    empty = np.zeros(0, np.int32)
    state = RecordingState(4)
    args = arguments(p, Y=np.zeros(0, np.float32), user_ids=empty, item_ids=empty,
                     sample_weight=None, shuffle_indices=empty, random_state=state, num_threads=5)
    if not with_objects:
        args.update(item_features=None, user_features=None, interactions=None, model=None,
                    user_ids=None, item_ids=None, Y=None, shuffle_indices=None)
    libc.srand(8)
    first = libc.rand()
    libc.srand(8)
    assert fit_warp(**args) is None
    assert libc.rand() == first
    assert capfd.readouterr().err == "[WARN] fit_warp: no_examples=0, skipping\n"
    assert len(state.calls) == 1
    assert_unchanged(p.model, before)
    assert (p.model.item_scale, p.model.user_scale) == (2.5, 7.0)


def test_no_positive_example_only_folds(fit_warp, hybrid_problem):
    p = hybrid_problem(seed=16)
    p.Y[:] = [0.0, -1.0, np.nan] * (len(p.Y) // 3)
    p.model.item_scale, p.model.user_scale = 2.0, 0.5
    reference = RefModel.from_native(p.model)
    fold_scales(reference)
    assert rand_untouched(
        8, lambda: fit_warp(**arguments(p, sample_weight=None, user_ids=None, item_ids=None)))
    assert_model_equal(p.model, reference)


def test_no_positive_example_with_unit_scales_is_bit_identical(fit_warp, hybrid_problem):
    p = hybrid_problem(seed=17)
    p.Y[:] = 0.0
    before = snapshot(p.model)
    fit_warp(**arguments(p))
    assert_unchanged(p.model, before)


# ---------------------------------------------------------------------------------------------
# Diagnostics and the draw


def test_verbose_lines(fit_warp, hybrid_problem, capfd):
    p = hybrid_problem(seed=18, n_examples=24)
    fit_warp(**arguments(p, num_threads=3, verbose=True))
    assert capfd.readouterr().err == (
        "[DEBUG] fit_warp: no_examples=24 num_threads=3\n"
        "[DEBUG] fit_warp: OMP lock initialised\n"
        "[DEBUG] fit_warp: epoch complete\n"
    )
    fit_warp(**arguments(p, num_threads=3, verbose=False))
    assert capfd.readouterr().err == ""


def test_verbose_empty_epoch(fit_warp, capfd):
    fit_warp(None, None, None, None, None, None, None, None, None, 0.0, 0.0, 0.0, 2,
             np.random.RandomState(0), True)
    assert capfd.readouterr().err == (
        "[DEBUG] fit_warp: no_examples=0 num_threads=2\n"
        "[WARN] fit_warp: no_examples=0, skipping\n"
    )


def test_failed_allocation_ends_the_call_untouched():
    # Representations of 2**28 floats cannot be had under the limit: the [ERROR] line (verbose
    # or not), None, no fold of the scales and no closing line.
    setup = f"""
        from {MODULE} import fit_warp
        k = 2**28 - 1
        arrays = [np.zeros((0, k), np.float32)] * 3 + [np.zeros(0, np.float32)] * 3
        model = kt.FastBrimTessel(*arrays, *arrays, k, 0, 0.1, 0.95, 1e-6, 10)
        model.item_scale = 4.0
        ids = np.zeros(3, np.int32)
    """
    call = """
        for verbose in (True, False):
            result = fit_warp(empty(2), empty(1), empty(1), ids, ids, np.ones(3, np.float32),
                              np.ones(3, np.float32), np.arange(3, dtype=np.int32), model, 0.1,
                              0.5, 0.5, 3, np.random.RandomState(0), verbose)
            print(result, model.item_scale, model.user_scale)
    """
    done = run_short_of_memory(setup, call)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "None 4.0 1.0\n" * 2
    assert done.stderr == (
        "[DEBUG] fit_warp: no_examples=3 num_threads=3\n"
        "[DEBUG] fit_warp: OMP lock initialised\n"
        "[ERROR] fit_warp: malloc failed for thread buffer\n"
        "[ERROR] fit_warp: malloc failed for thread buffer\n"
    )


@pytest.mark.parametrize("n_examples", [0, 12])
@pytest.mark.parametrize("num_threads", [0, 3])
def test_random_state_is_drawn_once(fit_warp, hybrid_problem, n_examples, num_threads):
    p = hybrid_problem(seed=19, n_examples=max(n_examples, 1))
    state = RecordingState(11)
    if n_examples == 0:
        p.Y = np.zeros(0, np.float32)
    fit_warp(**arguments(p, random_state=state, num_threads=num_threads))
    assert state.calls == [((0, INT32_MAX), {"size": num_threads})]
    twin = np.random.RandomState(11)
    twin.randint(0, INT32_MAX, size=num_threads)
    assert state.inner.randint(0, 1 << 30) == twin.randint(0, 1 << 30)


def test_draw_errors_propagate_after_the_opening_line(fit_warp, warp_module, hybrid_problem,
                                                      capfd, monkeypatch):
    p = hybrid_problem(seed=20)
    before = snapshot(p.model)
    with pytest.raises(AttributeError):
        fit_warp(**arguments(p, random_state=object(), verbose=True))
    assert capfd.readouterr().err == "[DEBUG] fit_warp: no_examples=24 num_threads=1\n"
    with pytest.raises(ValueError):
        fit_warp(**arguments(p, num_threads=-1))
    monkeypatch.delattr(warp_module, "np")
    with pytest.raises(NameError, match=re.escape("name 'np' is not defined")):
        fit_warp(**arguments(p))
    assert_unchanged(p.model, before)


def test_traceback_names_the_function(fit_warp, hybrid_problem):
    p = hybrid_problem(seed=21)
    with pytest.raises(ValueError) as caught:
        fit_warp(**arguments(p, model=None))
    names = [entry.name for entry in caught.traceback]
    assert f"{MODULE}.fit_warp" in names


# ---------------------------------------------------------------------------------------------
# Inputs the epoch would read out of bounds


BAD_INPUTS = PAIRWISE_BAD_INPUTS + [
    ("item id too large", id_at_positive_row("item_ids", 8, 8)),
    ("user_ids None", lambda p, kt: (
        dict(user_ids=None), f"user_ids is None, but entry {first_positive_row(p)} is read")),
    ("shuffle None", lambda p, kt: (
        dict(shuffle_indices=None), "shuffle_indices is None, but 24 entries are read")),
    ("no items to sample", lambda p, kt: (
        dict(item_features=kt.CSRMatrix(sp.csr_matrix((0, 10), dtype=np.float32))),
        "item_features.rows is 0, but negative items are drawn from it "
        "(model.max_sampled is 6)")),
    ("negative rows", lambda p, kt: (
        dict(item_features=csr(kt, p.item_matrix, rows=-1)),
        "item_features.rows is -1; expected at least 0")),
    ("indptr short", lambda p, kt: (
        dict(user_features=csr(kt, p.user_matrix, rows=50)),
        "user_features.indptr has 6 entries, fewer than rows + 1 = 51")),
    ("indptr negative start", lambda p, kt: (
        dict(user_features=csr(kt, p.user_matrix,
                               indptr=replace_at(p.user_matrix.indptr, 0, -2))),
        "user_features.indptr[0] is -2; expected at least 0")),
    ("indptr beyond indices", lambda p, kt: (
        dict(interactions=csr(kt, p.interactions, indices=p.interactions.indices[:2])),
        f"interactions.indptr[5] is {p.interactions.indptr[5]}, beyond the 2 entries of "
        "interactions.indices")),
    ("indptr beyond data", lambda p, kt: (
        dict(user_features=csr(kt, p.user_matrix, data=p.user_matrix.data[:1])),
        f"user_features.indptr[5] is {p.user_matrix.indptr[5]}, beyond the 1 entries of "
        "user_features.data")),
    ("negative feature id", lambda p, kt: (
        dict(item_features=csr(kt, p.item_matrix,
                               indices=replace_at(p.item_matrix.indices, 0, -1))),
        "item_features.indices holds feature id -1; feature ids must be at least 0")),
    ("negative no_components", lambda p, kt: (
        set_model_attribute(p, "no_components", -1),
        "model.no_components is -1; expected at least 0")),
    ("biases shorter than embeddings", lambda p, kt: (
        set_model_attribute(p, "item_biases", np.zeros(3, np.float32)),
        "model.item_biases has 3 entries, fewer than the 10 rows of model.item_features")),
    ("feature id beyond embeddings", lambda p, kt: (
        set_model_attribute(p, "user_features", np.zeros((2, 3), np.float32))
        | set_model_attribute(p, "user_biases", np.zeros(2, np.float32)),
        f"user_features.indices holds feature id {p.user_matrix.indices.max()}, beyond the 2 "
        "rows of model.user_features")),
    ("gradients too short", lambda p, kt: (
        set_model_attribute(p, "user_feature_gradients", np.ones((2, 3), np.float32)),
        f"user_features.indices holds feature id {p.user_matrix.indices.max()}, beyond the 2 "
        "rows of model.user_feature_gradients")),
    ("gradient columns", lambda p, kt: (
        set_model_attribute(p, "item_feature_gradients", np.ones((10, 2), np.float32)),
        "model.item_feature_gradients has 2 columns, fewer than no_components = 3")),
    ("momentum None under AdaDelta", lambda p, kt: (
        set_model_attribute(p, "adadelta", 1)
        | set_model_attribute(p, "user_bias_momentum", None),
        f"user_features.indices holds feature id {p.user_matrix.indices.max()}, but "
        "model.user_bias_momentum is None")),
]


@pytest.mark.parametrize("mutate", [m for _, m in BAD_INPUTS], ids=[n for n, _ in BAD_INPUTS])
def test_bad_inputs_are_refused(fit_warp, hybrid_problem, hybrid_types, mutate):
    p = hybrid_problem(seed=22)
    overrides, message = mutate(p, hybrid_types)
    before = snapshot(p.model)
    state = RecordingState()
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        fit_warp(**arguments(p, random_state=state, **overrides))
    assert len(state.calls) == 1  # the draw comes first
    assert_unchanged(p.model, before)


def _unread_user_id(p, kt):
    row = first_other_row(p)
    return dict(user_ids=replace_at(p.user_ids, row, 99), item_ids=replace_at(p.item_ids, row, -5))


UNREAD_INPUTS = [
    ("ids at a non-positive example", _unread_user_id),
    ("weights when nothing is positive", lambda p, kt: (
        p.Y.fill(0.0), dict(sample_weight=None, user_ids=None, item_ids=None))[1]),
    ("momentum under AdaGrad", lambda p, kt: (
        set_model_attribute(p, "item_feature_momentum", None)
        | set_model_attribute(p, "user_bias_momentum", None))),
    ("interactions rows without sampling", lambda p, kt: (
        set_model_attribute(p, "max_sampled", 0)
        | dict(interactions=kt.CSRMatrix(p.interactions[:1])))),
    ("no items when nothing is positive", lambda p, kt: (
        p.Y.fill(-1.0),
        dict(item_features=kt.CSRMatrix(sp.csr_matrix((0, 10), dtype=np.float32))))[1]),
    ("gradients when nothing is positive", lambda p, kt: (
        p.Y.fill(0.0),
        set_model_attribute(p, "item_feature_gradients", None))[1]),
]


@pytest.mark.parametrize("mutate", [m for _, m in UNREAD_INPUTS],
                         ids=[n for n, _ in UNREAD_INPUTS])
def test_values_that_are_never_read_are_accepted(fit_warp, hybrid_problem, hybrid_types, mutate):
    p = hybrid_problem(seed=23)
    overrides = mutate(p, hybrid_types)
    assert fit_warp(**arguments(p, **overrides)) is None


@pytest.mark.parametrize(
    "meddle, message",
    [
        (lambda p: setattr(p.model, "item_biases", np.zeros(2, np.float32)),
         "model.item_biases has 2 entries, fewer than the 10 rows of model.item_features"),
        (lambda p: p.user_ids.__setitem__(first_positive_row(p), 77),
         "user_ids[{row}] is 77, outside [0, 5)"),
        (lambda p: setattr(p.interactions_csr, "rows", 40),
         "interactions.indptr has 6 entries, fewer than rows + 1 = 41"),
    ],
)
def test_changes_made_by_the_draw_are_checked(fit_warp, hybrid_problem, meddle, message):
    p = hybrid_problem(seed=24)
    state = RecordingState(meddle=lambda: meddle(p))
    message = message.format(row=first_positive_row(p))
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        fit_warp(**arguments(p, random_state=state))
