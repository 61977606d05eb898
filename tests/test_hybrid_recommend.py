"""Recommendation with a hybrid model: user_representations, item_representations, score_pairs
and top_k_items (the module _kernel_recommend of Orrisfold).

Representations and scores are compared bit for bit with the independent float32 reference of
the fits' arithmetic (tests/hybrid_reference.py): a representation built entry by entry with the
side's scale, a score from both biases first, then the components' products in ascending order.
Top k lists are the reference scores ranked by NumPy (tests/top_k_reference.py). Then the rules
that every top-k function keeps (ties, NaN, signed zeros, exclusions, empty slots, k = 0, empty
calls, teams) and the argument checks, each refused call leaving the outputs as they were.
test_isa_paths.py runs this file again on the narrower vector units.
"""

import importlib
import inspect
import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from hybrid_reference import F32, bits, representation, score
from top_k_reference import csr_rows, reference_top_k

RECOMMEND = "velquarry.models.brimtessel.Orrisfold._kernel_recommend"


@pytest.fixture(scope="module")
def recommend():
    return importlib.import_module(RECOMMEND)


@pytest.fixture(scope="module")
def kt():
    return importlib.import_module("velquarry.models.brimtessel.Orrisfold._kernel_types")


# ---------------------------------------------------------------------------------------------
# Problems


def feature_matrix(rng, rows, n_features, empty_every=5, most=4):
    """A CSR feature matrix (int32 indices, float32 weights): every empty_every-th row empty, the
    others 1 to `most` entries drawn with replacement (repeated features stay separate entries),
    weights including negative ones and zeros."""
    counts = rng.integers(1, most + 1, rows)
    counts[::empty_every] = 0
    indptr = np.concatenate([[0], np.cumsum(counts)]).astype(np.int32)
    indices = rng.integers(0, n_features, indptr[-1]).astype(np.int32)
    data = rng.uniform(-0.5, 1.5, indptr[-1]).astype(np.float32)
    data[::7] = 0.0
    return sp.csr_matrix((data, indices, indptr), shape=(rows, n_features))


def make_model(kt, rng, n_item_features, n_user_features, no_components, item_scale=1.0,
               user_scale=1.0):
    """A FastBrimTessel over random arrays, with the given scales; returns (model, arrays)."""
    arrays = {}
    for side, rows in (("item", n_item_features), ("user", n_user_features)):
        arrays[f"{side}_features"] = rng.normal(0, 0.5, (rows, no_components)).astype(F32)
        arrays[f"{side}_feature_gradients"] = np.ones((rows, no_components), F32)
        arrays[f"{side}_feature_momentum"] = np.zeros((rows, no_components), F32)
        arrays[f"{side}_biases"] = rng.normal(0, 0.5, rows).astype(F32)
        arrays[f"{side}_bias_gradients"] = np.ones(rows, F32)
        arrays[f"{side}_bias_momentum"] = np.zeros(rows, F32)
    order = [f"{side}_{name}" for side in ("item", "user") for name in (
        "features", "feature_gradients", "feature_momentum", "biases", "bias_gradients",
        "bias_momentum")]
    model = kt.FastBrimTessel(*(arrays[name] for name in order), no_components, 0, 0.05, 0.95,
                              1e-6, 10)
    model.item_scale = item_scale
    model.user_scale = user_scale
    return model, arrays


def reference_representations(matrix, embeddings, biases, n, scale):
    return np.array([representation(matrix, embeddings, biases, n, r, scale)
                     for r in range(matrix.shape[0])], F32).reshape(matrix.shape[0], n + 1)


def grid_scores(users, items):
    """score(users[u], items[i]) for every pair, side by side: both biases, then one rounded
    float32 product added to one rounded float32 sum at a time, components ascending."""
    n = users.shape[1] - 1
    s = users[:, n][:, None] + items[:, n][None, :]
    for c in range(n):
        s = s + users[:, c][:, None] * items[:, c][None, :]
    return s


def random_representations(rng, rows, n):
    """Values of magnitudes from 1e-3 to 1e3, so that any other order of a score's additions
    (the biases last, say) would round differently."""
    magnitudes = (F32(10.0) ** rng.integers(-3, 4, (rows, n + 1))).astype(F32)
    return rng.standard_normal((rows, n + 1)).astype(F32) * magnitudes


def untouched(*arrays):
    """A test that the arrays still hold their current bits."""
    before = [bits(a).copy() for a in arrays]
    return lambda: all(np.array_equal(bits(a), b) for a, b in zip(arrays, before))


def test_lane_reference_is_the_scalar_one():
    rng = np.random.default_rng(1)
    users, items = random_representations(rng, 4, 9), random_representations(rng, 5, 9)
    expected = [[score(u, i, 9) for i in items] for u in users]
    assert np.array_equal(bits(grid_scores(users, items)), bits(np.array(expected, F32)))


# ---------------------------------------------------------------------------------------------
# Representations


@pytest.mark.parametrize("side", ["user", "item"])
@pytest.mark.parametrize("no_components, scale", [
    (0, 1.0), (1, 0.3), (5, 1.0), (16, 2.5), (33, 0.7),
])
def test_representations_match_reference(recommend, kt, side, no_components, scale):
    rng = np.random.default_rng(no_components)
    matrix = feature_matrix(rng, 23, 11)
    model, arrays = make_model(kt, rng, 11, 11, no_components, item_scale=scale,
                               user_scale=scale)
    out = np.full((23, no_components + 1), np.nan, F32)
    function = getattr(recommend, f"{side}_representations")
    function(kt.CSRMatrix(matrix), out, model, 1)
    expected = reference_representations(matrix, arrays[f"{side}_features"],
                                         arrays[f"{side}_biases"], no_components, scale)
    assert np.array_equal(bits(out), bits(expected))
    assert not out[::5].any()  # empty rows are zeros


def test_representations_read_their_own_side(recommend, kt):
    rng = np.random.default_rng(3)
    matrix = feature_matrix(rng, 9, 6)
    model, arrays = make_model(kt, rng, 6, 6, 4, item_scale=2.0, user_scale=0.5)
    users, items = np.empty((9, 5), F32), np.empty((9, 5), F32)
    recommend.user_representations(kt.CSRMatrix(matrix), users, model, 1)
    recommend.item_representations(kt.CSRMatrix(matrix), items, model, 1)
    assert np.array_equal(bits(users), bits(reference_representations(
        matrix, arrays["user_features"], arrays["user_biases"], 4, 0.5)))
    assert np.array_equal(bits(items), bits(reference_representations(
        matrix, arrays["item_features"], arrays["item_biases"], 4, 2.0)))


# Rows of many features and rows of none among thousands: every team splits them in other places.
def test_representations_on_teams(recommend, kt):
    rng = np.random.default_rng(4)
    matrix = feature_matrix(rng, 1500, 40, empty_every=3, most=9)
    model, arrays = make_model(kt, rng, 40, 40, 24, user_scale=1.3)
    expected = reference_representations(matrix, arrays["user_features"], arrays["user_biases"],
                                         24, 1.3)
    wrapped = kt.CSRMatrix(matrix)
    for num_threads in (1, 2, 3, 8, 0):
        out = np.full((1500, 25), np.nan, F32)
        recommend.user_representations(wrapped, out, model, num_threads)
        assert np.array_equal(bits(out), bits(expected)), num_threads


def test_representations_of_a_slice(recommend, kt):
    rng = np.random.default_rng(5)
    matrix = feature_matrix(rng, 30, 8)
    model, arrays = make_model(kt, rng, 8, 8, 3)
    rows = [4, 17, 2, 2]
    out = np.empty((4, 4), F32)
    recommend.item_representations(kt.CSRMatrix(matrix[rows]), out, model, 1)
    full = reference_representations(matrix, arrays["item_features"], arrays["item_biases"], 3,
                                     1.0)
    assert np.array_equal(bits(out), bits(full[rows]))


def representation_call(recommend, kt, rng=None):
    """(call, arguments, model arrays) of a valid user_representations call."""
    rng = rng or np.random.default_rng(6)
    matrix = feature_matrix(rng, 6, 5)
    model, arrays = make_model(kt, rng, 5, 5, 3)
    arguments = {"user_features": kt.CSRMatrix(matrix),
                 "representations": np.full((6, 4), 7.0, F32), "model": model, "num_threads": 1}
    return arguments, arrays, matrix


def shifted(matrix, **changes):
    """A copy of a CSR matrix with attributes replaced (no canonical form forced)."""
    copy = sp.csr_matrix((matrix.data.copy(), matrix.indices.copy(), matrix.indptr.copy()),
                         shape=matrix.shape)
    for name, value in changes.items():
        setattr(copy, name, value)
    return copy


@pytest.mark.parametrize("change, error, message", [
    (lambda a, kt, m: a.update(user_features=None), ValueError, "^user_features is None$"),
    (lambda a, kt, m: a.update(model=None), ValueError, "^model is None$"),
    (lambda a, kt, m: a.update(user_features=m), TypeError,
     "Argument 'user_features' has incorrect type"),
    (lambda a, kt, m: a.update(model=a["user_features"]), TypeError,
     "Argument 'model' has incorrect type"),
    (lambda a, kt, m: a.update(representations=np.zeros((6, 4))), TypeError,
     "^representations must be an array of float32, got float64$"),
    (lambda a, kt, m: a.update(representations=[[0.0] * 4] * 6), TypeError,
     "^representations must be an array of float32, not list$"),
    (lambda a, kt, m: a.update(representations=np.zeros(24, F32)), ValueError,
     "^representations must have 2 dimensions, got 1$"),
    (lambda a, kt, m: a.update(representations=np.zeros((7, 4), F32)), ValueError,
     r"^representations has shape \(7, 4\), expected \(user_features.rows, "
     r"model.no_components \+ 1\) = \(6, 4\)$"),
    (lambda a, kt, m: a.update(representations=np.zeros((6, 3), F32)), ValueError,
     r"representations has shape \(6, 3\)"),
    (lambda a, kt, m: a.update(representations=np.zeros((6, 8), F32)[:, :4]), ValueError,
     "^representations must be C-contiguous"),
    (lambda a, kt, m: a.update(user_features=kt.CSRMatrix(shifted(
        m, indices=np.full_like(m.indices, 5)))), ValueError,
     "^user_features.indices holds feature id 5, beyond the 5 rows of model.user_features$"),
    (lambda a, kt, m: a.update(user_features=kt.CSRMatrix(shifted(
        m, indices=np.full_like(m.indices, -1)))), ValueError,
     "^user_features.indices holds feature id -1; feature ids must be at least 0$"),
    (lambda a, kt, m: a.update(user_features=kt.CSRMatrix(shifted(
        m, indptr=m.indptr[::-1].copy()))), ValueError,
     r"^user_features.indptr\[\d+\] is \d+, less than indptr\[\d+\] = \d+$"),
    (lambda a, kt, m: a.update(num_threads=-1), ValueError, "^num_threads must be >= 0$"),
])
def test_representation_errors_leave_the_output(recommend, kt, change, error, message):
    arguments, arrays, matrix = representation_call(recommend, kt)
    change(arguments, kt, matrix)
    output = arguments["representations"]
    same = untouched(output) if isinstance(output, np.ndarray) else (lambda: True)
    with pytest.raises(error, match=message):
        recommend.user_representations(**arguments)
    assert same()


def test_representation_refuses_a_read_only_or_overlapping_output(recommend, kt):
    arguments, arrays, matrix = representation_call(recommend, kt)
    read_only = np.zeros((6, 4), F32)
    read_only.setflags(write=False)
    with pytest.raises(ValueError, match="^representations is read-only"):
        recommend.user_representations(**dict(arguments, representations=read_only))
    # The model's user embeddings over the output's memory: they would change while they are read.
    memory = np.zeros(40, F32)
    memory[:15] = arrays["user_features"].reshape(-1)
    arguments["model"].user_features = memory[:15].reshape(5, 3)
    over_model = memory[:24].reshape(6, 4)
    same = untouched(over_model)
    with pytest.raises(ValueError, match="^representations shares memory with "
                                         "model.user_features$"):
        recommend.user_representations(**dict(arguments, representations=over_model))
    assert same()


# ---------------------------------------------------------------------------------------------
# Pair scores


def pair_arguments(rng, n_users, n_items, n, count):
    users = random_representations(rng, n_users, n)
    items = random_representations(rng, n_items, n)
    user_ids = rng.integers(0, n_users, count).astype(np.int32)
    item_ids = rng.integers(0, n_items, count).astype(np.int32)
    return user_ids, item_ids, users, items


@pytest.mark.parametrize("n", [0, 1, 7, 8, 9, 16, 33, 64])
@pytest.mark.parametrize("count", [1, 15, 17, 40])
def test_pair_scores_match_reference(recommend, n, count):
    rng = np.random.default_rng(n * 100 + count)
    user_ids, item_ids, users, items = pair_arguments(rng, 6, 9, n, count)
    items[2, : n // 2] = np.nan  # NaN scores
    items[3, n] = np.inf
    users[1, n] = -np.inf
    scores = np.full(count, 5.0, F32)
    recommend.score_pairs(user_ids, item_ids, users, items, scores, 1)
    with np.errstate(invalid="ignore"):  # inf + -inf
        expected = np.array([score(users[u], items[i], n) for u, i in zip(user_ids, item_ids)],
                            F32)
    assert np.array_equal(bits(scores), bits(expected))


def test_pair_scores_on_teams(recommend):
    rng = np.random.default_rng(8)
    user_ids, item_ids, users, items = pair_arguments(rng, 300, 500, 32, 5001)
    expected = grid_scores(users, items)[user_ids, item_ids]
    for num_threads in (1, 2, 3, 8, 0):
        scores = np.empty(5001, F32)
        recommend.score_pairs(user_ids, item_ids, users, items, scores, num_threads)
        assert np.array_equal(bits(scores), bits(expected)), num_threads


def test_pair_scores_of_a_model_are_its_fits_scores(recommend, kt):
    rng = np.random.default_rng(9)
    user_matrix, item_matrix = feature_matrix(rng, 7, 6), feature_matrix(rng, 8, 6)
    model, arrays = make_model(kt, rng, 6, 6, 5, item_scale=1.5, user_scale=0.25)
    users, items = np.empty((7, 6), F32), np.empty((8, 6), F32)
    recommend.user_representations(kt.CSRMatrix(user_matrix), users, model, 1)
    recommend.item_representations(kt.CSRMatrix(item_matrix), items, model, 1)
    user_ids = np.array([0, 6, 3, 3], np.int32)
    item_ids = np.array([7, 0, 2, 1], np.int32)
    scores = np.empty(4, F32)
    recommend.score_pairs(user_ids, item_ids, users, items, scores, 1)
    expected = [score(representation(user_matrix, arrays["user_features"], arrays["user_biases"],
                                     5, u, 0.25),
                      representation(item_matrix, arrays["item_features"], arrays["item_biases"],
                                     5, i, 1.5), 5)
                for u, i in zip(user_ids, item_ids)]
    assert np.array_equal(bits(scores), bits(np.array(expected, F32)))


def test_pair_scores_empty_batch(recommend):
    scores = np.empty(0, F32)
    recommend.score_pairs(np.empty(0, np.int32), np.empty(0, np.int32), np.zeros((0, 3), F32),
                          np.zeros((2, 3), F32), scores, 1)


@pytest.mark.parametrize("change, error, message", [
    (lambda a: a.update(item_ids=a["item_ids"][:3]), ValueError,
     "^item_ids has 3 entries, but user_ids has 4$"),
    (lambda a: a.update(scores=np.zeros(5, F32)), ValueError,
     r"^scores has 5 entries, expected len\(user_ids\) = 4$"),
    (lambda a: a.update(item_representations=np.zeros((9, 4), F32)), ValueError,
     "^item_representations has 4 columns, but user_representations has 5: both hold "
     r"no_components \+ 1 floats$"),
    (lambda a: a.update(user_representations=np.zeros((6, 0), F32),
                        item_representations=np.zeros((9, 0), F32)), ValueError,
     r"^user_representations has 0 columns; a representation holds no_components \+ 1 >= 1 "
     "floats$"),
    (lambda a: a["user_ids"].__setitem__(2, 6), ValueError,
     r"^user_ids\[2\] is 6, not a row of user_representations \(6 rows\)$"),
    (lambda a: a["item_ids"].__setitem__(3, -1), ValueError,
     r"^item_ids\[3\] is -1, not a row of item_representations \(9 rows\)$"),
    (lambda a: a.update(user_ids=a["user_ids"].astype(np.int64)), TypeError,
     "^user_ids must be an array of int32, got int64$"),
    (lambda a: a.update(item_representations=a["item_representations"].astype(np.float64)),
     TypeError, "^item_representations must be an array of float32, got float64$"),
    (lambda a: a.update(scores=None), TypeError,
     "^scores must be an array of float32, not NoneType$"),
    (lambda a: a.update(scores=a["user_representations"].reshape(-1)[:4]), ValueError,
     "^scores shares memory with user_representations$"),
    (lambda a: a.update(num_threads=5000), ValueError, "^num_threads must be <= 4096, got 5000$"),
])
def test_pair_errors_leave_the_output(recommend, change, error, message):
    rng = np.random.default_rng(10)
    user_ids, item_ids, users, items = pair_arguments(rng, 6, 9, 4, 4)
    arguments = {"user_ids": user_ids, "item_ids": item_ids, "user_representations": users,
                 "item_representations": items, "scores": np.full(4, 3.0, F32),
                 "num_threads": 1}
    change(arguments)
    outputs = [a for a in (arguments["scores"],) if isinstance(a, np.ndarray)]
    same = untouched(*outputs)
    with pytest.raises(error, match=message):
        recommend.score_pairs(**arguments)
    assert same()


# ---------------------------------------------------------------------------------------------
# Top k


def top_k(recommend, user_ids, users, items, k, num_threads=1, exclude=None, **kwargs):
    """top_k_items into fresh outputs filled with sentinels; exclude is (indptr, indices)."""
    top_items = np.full((len(user_ids), k), 77, np.int32)
    top_scores = np.full((len(user_ids), k), 0.5, F32)
    if exclude is not None:
        kwargs.update(exclude_indptr=exclude[0], exclude_indices=exclude[1])
    recommend.top_k_items(user_ids, users, items, top_items, top_scores, num_threads, **kwargs)
    return top_items, top_scores


def assert_top_k(got, scores, k, excluded=None):
    want_items, want_scores = reference_top_k(scores, k, excluded)
    assert np.array_equal(got[0], want_items)
    assert np.array_equal(bits(got[1]), bits(want_scores))


@pytest.mark.parametrize("n_users, n_items, n, k", [
    (1, 1, 0, 1), (3, 5, 4, 2), (5, 40, 7, 5), (9, 33, 16, 33), (4, 20, 3, 25), (12, 70, 33, 1),
    (2, 300, 8, 100),
])
def test_top_k_matches_reference(recommend, n_users, n_items, n, k):
    rng = np.random.default_rng(n_users * 1000 + n_items)
    users, items = random_representations(rng, 10, n), random_representations(rng, n_items, n)
    user_ids = rng.integers(0, 10, n_users).astype(np.int32)
    got = top_k(recommend, user_ids, users, items, k)
    assert_top_k(got, grid_scores(users[user_ids], items), k)


def test_top_k_of_a_model_ranks_its_fits_scores(recommend, kt):
    rng = np.random.default_rng(11)
    user_matrix, item_matrix = feature_matrix(rng, 6, 9), feature_matrix(rng, 50, 9)
    model, arrays = make_model(kt, rng, 9, 9, 6, item_scale=0.75, user_scale=3.0)
    users, items = np.empty((6, 7), F32), np.empty((50, 7), F32)
    recommend.user_representations(kt.CSRMatrix(user_matrix), users, model, 1)
    recommend.item_representations(kt.CSRMatrix(item_matrix), items, model, 1)
    user_ids = np.arange(6, dtype=np.int32)
    got = top_k(recommend, user_ids, users, items, 8)
    expected = [[score(representation(user_matrix, arrays["user_features"],
                                      arrays["user_biases"], 6, u, 3.0),
                       representation(item_matrix, arrays["item_features"],
                                      arrays["item_biases"], 6, i, 0.75), 6)
                 for i in range(50)] for u in range(6)]
    assert_top_k(got, np.array(expected, F32), 8)


def special_items(n):
    """Item representations whose scores against the users of special_users tie, are NaN, are
    signed zeros and infinities."""
    items = np.zeros((24, n + 1), F32)
    rng = np.random.default_rng(12)
    items[:12] = rng.integers(-3, 4, (12, n + 1)).astype(F32)
    items[12:16] = items[3]          # ties with item 3
    items[16, 0] = np.nan           # NaN scores
    items[17, n] = np.nan
    items[18, :n] = -1.0           # -0.0 against the zero user (its products are -0.0)
    items[18, n] = -0.0
    items[19, n] = -0.0            # +0.0 against the zero user
    items[20, n] = np.inf
    items[21, n] = -np.inf
    items[22] = items[16]          # a NaN tie
    return items


def special_users(n):
    users = np.zeros((4, n + 1), F32)
    users[0, :] = 1.0
    users[1, n] = -0.0             # every score of its zero items is a signed zero
    users[2, 0] = np.nan           # every score is NaN: ranked by item
    users[3, :] = -1.0
    return users


@pytest.mark.parametrize("k", [1, 3, 6, 12, 24, 30])
def test_top_k_ties_nan_and_signed_zeros(recommend, k):
    users, items = special_users(5), special_items(5)
    user_ids = np.array([0, 1, 2, 3], np.int32)
    scores = grid_scores(users, items)
    assert np.signbit(scores[1, 18]) and not np.signbit(scores[1, 19])
    got = top_k(recommend, user_ids, users, items, k)
    assert_top_k(got, scores, k)
    # The user whose every score is NaN gets the items in order.
    assert got[0][2].tolist() == list(range(min(k, 24))) + [-1] * max(0, k - 24)


def test_top_k_order_of_the_rules():
    # The reference itself: equal scores by item whatever the sign of a zero, NaN after -inf,
    # empty slots after NaN.
    scores = np.array([[0.0, -0.0, np.nan, -np.inf, 1.0, -0.0]], F32)
    items, values = reference_top_k(scores, 8)
    assert items.tolist() == [[4, 0, 1, 5, 3, 2, -1, -1]]
    assert bits(values)[0, :6].tolist() == bits(scores[0, [4, 0, 1, 5, 3, 2]]).tolist()


def exclusion_rows(kind, n_rows, n_items, rng):
    """Row lists of excluded items of a kind."""
    if kind == "unsorted":
        return [list(rng.permutation(n_items)[: rng.integers(0, n_items // 2)]) for _ in
                range(n_rows)]
    if kind == "repeated":
        return [list(rng.integers(0, n_items, rng.integers(0, 2 * n_items))) for _ in
                range(n_rows)]
    if kind == "every-item":
        return [list(rng.permutation(np.repeat(np.arange(n_items), 2))) for _ in range(n_rows)]
    if kind == "sorted":
        return [sorted(set(rng.integers(0, n_items, 5).tolist())) for _ in range(n_rows)]
    return [[] for _ in range(n_rows)]


def as_csr(rows, indptr_dtype, indices_dtype):
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(indptr_dtype)
    indices = np.array([x for r in rows for x in r], dtype=indices_dtype)
    return indptr, indices


@pytest.mark.parametrize("kind", ["unsorted", "repeated", "every-item", "sorted", "empty"])
@pytest.mark.parametrize("dtypes", [(np.int32, np.int32), (np.int64, np.int64),
                                    (np.int32, np.int64), (np.int64, np.int32)])
def test_top_k_leaves_out_the_excluded(recommend, kind, dtypes):
    rng = np.random.default_rng(13)
    users, items = random_representations(rng, 8, 6), random_representations(rng, 40, 6)
    user_ids = np.array([0, 5, 5, 7, 2, 1], np.int32)
    rows = exclusion_rows(kind, 6, 40, rng)
    rows[1] = [int(x) for x in np.argsort(-grid_scores(users[5:6], items)[0])[:3]]  # the best
    got = top_k(recommend, user_ids, users, items, 10, exclude=as_csr(rows, *dtypes))
    assert_top_k(got, grid_scores(users[user_ids], items), 10, rows)
    if kind == "every-item":
        others = [0, 2, 3, 4, 5]
        assert (got[0][others] == -1).all() and (got[1][others] == -np.inf).all()


def test_top_k_excludes_scipy_rows_of_the_interactions(recommend):
    rng = np.random.default_rng(14)
    users, items = random_representations(rng, 20, 4), random_representations(rng, 60, 4)
    interactions = sp.random(20, 60, density=0.2, format="csr", random_state=3)
    user_ids = np.array([3, 19, 0, 3], np.int32)
    seen = interactions[user_ids]
    got = top_k(recommend, user_ids, users, items, 7, exclude=(seen.indptr, seen.indices))
    assert_top_k(got, grid_scores(users[user_ids], items), 7, csr_rows(seen.indptr, seen.indices))


def test_top_k_without_items_leaves_every_slot_empty(recommend):
    got = top_k(recommend, np.array([0, 1], np.int32), np.ones((2, 3), F32),
                np.zeros((0, 3), F32), 4)
    assert (got[0] == -1).all() and (got[1] == -np.inf).all()


@pytest.mark.parametrize("n_users, k", [(0, 3), (3, 0), (0, 0)])
def test_empty_calls_write_nothing(recommend, capfd, n_users, k):
    top_items = np.full((n_users, k), 77, np.int32)
    top_scores = np.full((n_users, k), 0.5, F32)
    recommend.top_k_items(np.zeros(n_users, np.int32), np.ones((2, 3), F32), np.ones((5, 3), F32),
                          top_items, top_scores, 1, verbose=True)
    assert capfd.readouterr().err == (
        f"[DEBUG] top_k_items: n_users={n_users} n_items=5 k={k} no_components=2 "
        "num_threads=1\n")


def test_empty_calls_are_checked_first(recommend):
    with pytest.raises(ValueError, match=r"^exclude_indices\[0\] is 5, not a row of "
                                         r"item_representations \(5 rows\)$"):
        recommend.top_k_items(np.zeros(2, np.int32), np.ones((2, 3), F32), np.ones((5, 3), F32),
                              np.zeros((2, 0), np.int32), np.zeros((2, 0), F32), 1,
                              np.array([0, 1, 1], np.int32), np.array([5], np.int32))


# Teams: many users (each thread its users), few users against many items (the team splits the
# items and merges each user's lists in a fixed order), and between; with exclusions, each
# thread sorts its share of the unsorted rows.
@pytest.mark.parametrize("n_users, n_items, n, k, excluded", [
    pytest.param(1500, 200, 16, 10, False, id="many-users"),
    pytest.param(3, 30000, 8, 50, True, id="few-users-many-items"),
    pytest.param(1, 20000, 32, 40, False, id="one-user"),
    pytest.param(40, 3000, 32, 20, True, id="between"),
])
def test_top_k_on_teams(recommend, n_users, n_items, n, k, excluded):
    rng = np.random.default_rng(n_items)
    users = random_representations(rng, n_users, n)
    items = random_representations(rng, n_items, n)
    items[n_items // 2:] = items[: n_items - n_items // 2]  # every score tied with another
    user_ids = rng.permutation(n_users).astype(np.int32)
    rows = exclusion_rows("unsorted", n_users, n_items, rng) if excluded else None
    exclude = as_csr(rows, np.int64, np.int32) if excluded else None
    scores = grid_scores(users[user_ids], items)
    want = reference_top_k(scores, k, rows)
    for num_threads in (1, 2, 3, 8, 0):
        got = top_k(recommend, user_ids, users, items, k, num_threads, exclude=exclude)
        assert np.array_equal(got[0], want[0]), num_threads
        assert np.array_equal(bits(got[1]), bits(want[1])), num_threads


# The runtime may grant a region fewer threads than it asks for (OMP_THREAD_LIMIT=3 against
# num_threads=8): a team's grid then shrinks to the threads it has, with one thread's results.
FEWER_THREADS_SCRIPT = """
import numpy as np
from velquarry.models.brimtessel.Orrisfold import _kernel_recommend as rec

rng = np.random.default_rng(16)
for n_users, n_items, n, k in [(1500, 200, 16, 10), (3, 30000, 8, 50), (40, 3000, 32, 20)]:
    users = rng.standard_normal((n_users, n + 1)).astype(np.float32)
    items = rng.standard_normal((n_items, n + 1)).astype(np.float32)
    ids = rng.permutation(n_users).astype(np.int32)
    indptr = np.arange(n_users + 1, dtype=np.int64) * 2
    indices = rng.integers(0, n_items, 2 * n_users).astype(np.int32)
    results = []
    for t in (1, 8):
        top = np.empty((n_users, k), np.int32), np.empty((n_users, k), np.float32)
        rec.top_k_items(ids, users, items, *top, t, indptr, indices)
        results.append(top[0].tobytes() + top[1].tobytes())
    assert results[0] == results[1]
"""


def test_top_k_on_fewer_threads_than_asked():
    env = dict(os.environ, OMP_THREAD_LIMIT="3")
    done = subprocess.run([sys.executable, "-c", FEWER_THREADS_SCRIPT], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr


def test_top_k_debug_line(recommend, capfd):
    top_k(recommend, np.array([1, 0], np.int32), np.ones((2, 5), F32), np.ones((3, 5), F32), 2,
          verbose=True)
    assert capfd.readouterr().err == (
        "[DEBUG] top_k_items: n_users=2 n_items=3 k=2 no_components=4 num_threads=1\n")


def top_k_call():
    rng = np.random.default_rng(15)
    return {"user_ids": np.array([0, 2, 1], np.int32),
            "user_representations": random_representations(rng, 3, 4),
            "item_representations": random_representations(rng, 6, 4),
            "top_items": np.full((3, 2), 77, np.int32),
            "top_scores": np.full((3, 2), 0.5, F32),
            "num_threads": 1,
            "exclude_indptr": np.array([0, 1, 1, 3], np.int32),
            "exclude_indices": np.array([4, 5, 0], np.int32)}


def overlap_ids(a):
    # top_items over the same memory as user_ids (whose ids, all 0, are valid).
    memory = np.zeros(6, np.int32)
    a.update(user_ids=memory[:3], top_items=memory.reshape(3, 2))


def overlap_exclusions(a):
    memory = np.zeros(6, np.int32)
    a.update(exclude_indptr=np.array([0, 2, 4, 6], np.int32), exclude_indices=memory,
             top_items=memory.reshape(3, 2))


@pytest.mark.parametrize("change, error, message", [
    (lambda a: a.update(top_items=a["top_items"].astype(np.int64)), TypeError,
     "^top_items must be an array of int32, got int64$"),
    (lambda a: a.update(top_scores=a["top_scores"].astype(np.float64)), TypeError,
     "^top_scores must be an array of float32, got float64$"),
    (lambda a: a.update(top_items=None), TypeError,
     "^top_items must be an array of int32, not NoneType$"),
    (lambda a: a.update(top_scores=np.full(6, 0.5, F32)), ValueError,
     "^top_scores must have 2 dimensions, got 1$"),
    (lambda a: a.update(top_scores=np.full((3, 3), 0.5, F32)), ValueError,
     r"^top_scores has shape \(3, 3\), but top_items has shape \(3, 2\)$"),
    (lambda a: a.update(top_items=np.full((2, 2), 7, np.int32),
                        top_scores=np.full((2, 2), 0.5, F32)), ValueError,
     r"^top_items has 2 rows, expected len\(user_ids\) = 3$"),
    (lambda a: a.update(top_items=np.full((3, 4), 7, np.int32)[:, :2]), ValueError,
     "^top_items must be C-contiguous"),
    (lambda a: a["user_ids"].__setitem__(1, 3), ValueError,
     r"^user_ids\[1\] is 3, not a row of user_representations \(3 rows\)$"),
    (lambda a: a["user_ids"].__setitem__(0, -2), ValueError,
     r"^user_ids\[0\] is -2, not a row of user_representations \(3 rows\)$"),
    (lambda a: a.update(user_ids=a["user_ids"].astype(np.uint32)), TypeError,
     "^user_ids must be an array of int32, got uint32$"),
    (lambda a: a.update(item_representations=np.ones((6, 3), F32)), ValueError,
     "^item_representations has 3 columns, but user_representations has 5"),
    (lambda a: a.update(exclude_indptr=None), ValueError,
     "^exclude_indices is given without exclude_indptr; pass both or neither$"),
    (lambda a: a.pop("exclude_indices"), ValueError,
     "^exclude_indptr is given without exclude_indices; pass both or neither$"),
    (lambda a: a.update(exclude_indptr=a["exclude_indptr"].astype(F32)), TypeError,
     "^exclude_indptr must be an array of int32 or int64, got float32$"),
    (lambda a: a.update(exclude_indices=a["exclude_indices"].astype(np.int16)), TypeError,
     "^exclude_indices must be an array of int32 or int64, got int16$"),
    (lambda a: a.update(exclude_indptr=np.array([0, 1, 3], np.int32)), ValueError,
     r"^exclude_indptr has 3 entries, expected len\(user_ids\) \+ 1 = 4$"),
    (lambda a: a.update(exclude_indptr=np.array([1, 1, 1, 3], np.int64)), ValueError,
     r"^exclude_indptr\[0\] is 1; expected 0$"),
    (lambda a: a.update(exclude_indptr=np.array([0, 2, 1, 3], np.int32)), ValueError,
     r"^exclude_indptr\[2\] is 1, less than exclude_indptr\[1\] = 2$"),
    (lambda a: a.update(exclude_indptr=np.array([0, 1, 1, 2], np.int32)), ValueError,
     r"^exclude_indptr\[3\] is 2, but exclude_indices has 3 entries$"),
    (lambda a: a["exclude_indices"].__setitem__(2, 6), ValueError,
     r"^exclude_indices\[2\] is 6, not a row of item_representations \(6 rows\)$"),
    (lambda a: a.update(exclude_indices=np.array([4, -1, 0], np.int64)), ValueError,
     r"^exclude_indices\[1\] is -1, not a row of item_representations \(6 rows\)$"),
    (lambda a: a.update(top_scores=a["top_items"].view(F32)), ValueError,
     "^top_scores shares memory with top_items$"),
    (lambda a: a.update(top_scores=a["user_representations"].reshape(-1)[:6].reshape(3, 2)),
     ValueError, "^top_scores shares memory with user_representations$"),
    (overlap_ids, ValueError, "^top_items shares memory with user_ids$"),
    (overlap_exclusions, ValueError, "^top_items shares memory with exclude_indices$"),
    (lambda a: a.update(num_threads=-3), ValueError, "^num_threads must be >= 0$"),
    (lambda a: a.update(num_threads="2"), TypeError, "^num_threads: an integer is required$"),
])
def test_top_k_errors_leave_the_outputs(recommend, change, error, message):
    arguments = top_k_call()
    change(arguments)
    outputs = [arguments[name] for name in ("top_items", "top_scores")
               if isinstance(arguments[name], np.ndarray)]
    same = untouched(*outputs)
    with pytest.raises(error, match=message):
        recommend.top_k_items(**arguments)
    assert same()


def test_top_k_takes_read_only_inputs(recommend):
    arguments = top_k_call()
    for name in ("user_ids", "user_representations", "item_representations", "exclude_indptr",
                 "exclude_indices"):
        arguments[name].setflags(write=False)
    recommend.top_k_items(**arguments)
    read_only = np.zeros((3, 2), F32)
    read_only.setflags(write=False)
    with pytest.raises(ValueError, match="^top_scores is read-only"):
        recommend.top_k_items(**dict(arguments, top_scores=read_only))


# ---------------------------------------------------------------------------------------------
# Function objects


@pytest.mark.parametrize("name, parameters, defaults", [
    ("user_representations", "user_features, representations, model, num_threads, verbose",
     (False,)),
    ("item_representations", "item_features, representations, model, num_threads, verbose",
     (False,)),
    ("score_pairs", "user_ids, item_ids, user_representations, item_representations, scores, "
     "num_threads, verbose", (False,)),
    ("top_k_items", "user_ids, user_representations, item_representations, top_items, "
     "top_scores, num_threads, exclude_indptr, exclude_indices, verbose", (None, None, False)),
])
def test_function_objects(recommend, name, parameters, defaults):
    function = getattr(recommend, name)
    assert list(inspect.signature(function).parameters) == parameters.split(", ")
    assert function.__defaults__ == defaults
    assert function.__module__ == RECOMMEND
    assert function.__doc__.startswith(name + "(")


def test_traceback_names_the_function(recommend):
    with pytest.raises(TypeError) as raised:
        recommend.top_k_items(None, None, None, None, None, 1)
    assert f"{RECOMMEND}.top_k_items" in [entry.name for entry in raised.traceback]
