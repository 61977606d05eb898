"""Recommendation with a two-tower model: user_tower_outputs, item_tower_outputs, and each user's
(top_k_user_items) or query's (top_k_dot, top_k_cosine) k best items.

Tower outputs are compared bit for bit with the float32 reference of the towers
(tests/two_tower_reference.py). A ranking is compared with one made here from the scores the
scoring modules write for every pair (predict_user_items' matrix, dot_product and
cosine_similarity of each row pair, all three tested bit for bit elsewhere), ordered by NumPy
(tests/top_k_reference.py): best first, equal scores by the lower item (+0.0 and -0.0 equal), NaN
after every number and NaNs among themselves by item, excluded items left out, slots beyond the
eligible items item -1 and score -inf. Every case runs on teams of 1, 2, 3 and 8 threads and the
OpenMP default, with shapes whose teams split the items, the users, or both; the table runs again
in fresh interpreters on the narrower vector units and on a runtime that grants fewer threads
than asked. Then the empty calls, the argument errors (each leaving the outputs as they were) and
the [DEBUG] lines.
"""

import importlib
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

from test_predict import lane_tower_outputs
from top_k_reference import csr_rows, reference_top_k
from two_tower_reference import F32, bits, tower_outputs

WICKMERE = "velquarry.models.sablecrest.Wickmere"
TESTS = Path(__file__).resolve().parent
# The teams every case runs on (the reruns in fresh interpreters below take fewer).
THREADS = tuple(int(t) for t in os.environ.get("RECOMMEND_TEST_TEAMS", "1,2,3,8,0").split(","))
TOP_K = ("top_k_user_items", "top_k_dot", "top_k_cosine")
# What the outputs hold before a call: a slot the call should write and did not shows.
ITEM_SENTINEL = 777
SCORE_SENTINEL = F32(12345.0)
MODEL_USERS = 64


@pytest.fixture(scope="module")
def recommend():
    return importlib.import_module(f"{WICKMERE}._kernel_recommend")


@pytest.fixture(scope="module")
def predict():
    return importlib.import_module(f"{WICKMERE}._kernel_predict")


@pytest.fixture(scope="module")
def similarity():
    return importlib.import_module(f"{WICKMERE}._kernel_similarity")


def ranked(scores, k, indptr=None, indices=None):
    """The reference top k of a rows x items score matrix, with the exclusions of a CSR pair."""
    return reference_top_k(scores, k, None if indptr is None else csr_rows(indptr, indices))


def test_reference_ranking_order():
    nan, neg_nan = F32(np.nan), np.array([0xFFC00001], np.uint32).view(F32)[0]
    scores = np.array([[nan, 1.0, -0.0, np.inf, 0.0, neg_nan, 1.0, -np.inf, -1.0]], F32)
    items, values = ranked(scores, 11, np.array([0, 1]), np.array([8]))
    assert items.tolist() == [[3, 1, 6, 2, 4, 7, 0, 5, -1, -1, -1]]
    assert np.array_equal(bits(values[0]), bits(scores[0, [3, 1, 6, 2, 4, 7, 0, 5]].tolist() +
                                                 [-np.inf] * 3))


# ---------------------------------------------------------------------------------------------
# Cases: items, exclusions, calls


def item_vectors(rng, m, o, kind):
    """m item vectors of width o. "normal": normal draws. "duplicates": every row one of three
    vectors, so equal scores everywhere. "special": normal draws with zero rows (scores of
    +0.0), rows of NaN and of -NaN, infinite components (scores of +-inf, or NaN where they meet
    a zero or each other) and repeated rows, at random places and at both ends. "mostly-nan":
    NaN (of both signs) but for a few rows."""
    if kind == "duplicates":
        return rng.standard_normal((3, o)).astype(F32)[rng.integers(0, 3, m)]
    items = rng.standard_normal((m, o)).astype(F32)
    negative_nan = np.array(0xFFC00000, np.uint32).view(F32)
    if kind == "mostly-nan":
        numbers = items[rng.choice(m, size=min(m, 5), replace=False)].copy()
        items[:] = np.nan
        items[rng.integers(0, m, m // 3)] = negative_nan
        items[rng.choice(m, size=len(numbers), replace=False)] = numbers
    elif kind == "special" and m >= 4 and o >= 2:
        at = [0, m - 1, *rng.choice(np.arange(1, m - 1), size=min(m - 2, 14), replace=False)]
        at += [at[-1]] * (16 - len(at))
        items[at[0]] = 0.0
        items[at[1]] = np.nan
        items[at[2]] = 0.0
        items[at[3]] = negative_nan
        items[at[4], 1] = np.inf
        items[at[5], 0] = -np.inf
        items[at[6], :] = np.inf
        items[at[7]] = items[at[8]]
        items[at[9]] = items[at[10]]
        items[at[11], 0] = np.nan
        items[at[12]] = items[at[7]]
    return items


def exclusion_rows(rng, scores, dtype):
    """A CSR pair of exclusions, one row per row of `scores`: row r by (r + 1) % 4 holds nothing,
    a sorted row (the row's three best items, some other items, a repeat), the same unsorted,
    or every item shuffled with repeats. dtype: "int32", "int64", or the row pointers' and the
    indices' types apart ("int64/int32", "int32/int64")."""
    n, m = scores.shape
    best, _ = ranked(scores, 3)
    rows = []
    for r in range(n):
        pattern = (r + 1) % 4
        if pattern == 0:
            row = np.zeros(0, np.int64)
        elif pattern == 3:
            row = np.concatenate([rng.permutation(m), rng.integers(0, m, 3)])
        else:
            top = best[r][best[r] >= 0]
            row = np.concatenate([top, rng.integers(0, m, rng.integers(1, 6)), top[:1]])
            row = np.sort(row) if pattern == 1 else rng.permutation(row)
        rows.append(row)
    indptr = np.concatenate([[0], np.cumsum([len(row) for row in rows])])
    indices = np.concatenate(rows) if rows else np.zeros(0, np.int64)
    indptr_type, _, indices_type = dtype.partition("/")
    return indptr.astype(indptr_type), indices.astype(indices_type or indptr_type)


class Call:
    """One top-k function over fixed inputs: run(k, num_threads, indptr, indices) gives the
    outputs, scores() the reference score matrix."""

    def __init__(self, function, recommend, predict, similarity, rows, items, model=None,
                 eps=None):
        self.function, self.recommend = function, recommend
        self.predict, self.similarity = predict, similarity
        self.rows, self.items, self.model, self.eps = rows, items, model, eps

    def run(self, k, num_threads, indptr=None, indices=None, **kwargs):
        n = len(self.rows)
        top_items = np.full((n, k), ITEM_SENTINEL, np.int32)
        top_scores = np.full((n, k), SCORE_SENTINEL, F32)
        extra = dict(kwargs)
        if indptr is not None:
            extra.update(exclude_indptr=indptr, exclude_indices=indices)
        if self.eps is not None:
            extra["eps"] = self.eps
        function = getattr(self.recommend, self.function)
        if self.function == "top_k_user_items":
            result = function(self.rows, self.items, top_items, top_scores, self.model,
                              num_threads, **extra)
        else:
            result = function(self.rows, self.items, top_items, top_scores, num_threads, **extra)
        assert result is None
        return top_items, top_scores

    def scores(self):
        n, m = len(self.rows), len(self.items)
        out = np.full((n, m), np.nan, F32)
        if self.function == "top_k_user_items":
            self.predict.predict_user_items(self.rows, self.items, out, self.model, 1)
            return out
        flat = out.reshape(-1)
        pairs = (np.repeat(self.rows, m, axis=0), np.tile(self.items, (n, 1)))
        if self.function == "top_k_dot":
            self.similarity.dot_product(*pairs, flat, 1)
        else:
            extra = {} if self.eps is None else {"eps": self.eps}
            self.similarity.cosine_similarity(*pairs, flat, 1, **extra)
        return out


@pytest.fixture
def make_call(recommend, predict, similarity, two_tower_model):
    """make_call(function, n_rows, n_items, widths, items_kind, seed) -> Call: the users of a
    random model (ids repeating) for top_k_user_items, normal draws as queries otherwise (with a
    row of NaN against "normal" items, which have no NaN to meet)."""

    def build(function, n_rows, n_items, widths, items_kind, seed):
        d, h, o = widths
        rng = np.random.default_rng(seed)
        items = item_vectors(rng, n_items, o, items_kind)
        if function == "top_k_user_items":
            model, _, _ = two_tower_model(MODEL_USERS, 2, d, h, o, seed=seed, wide=True)
            rows = rng.integers(0, MODEL_USERS, n_rows).astype(np.int32)
            return Call(function, recommend, predict, similarity, rows, items, model)
        rows = rng.standard_normal((n_rows, o)).astype(F32)
        if items_kind == "normal" and n_rows > 1:
            rows[1] = np.nan  # a row of NaN scores only: its items by index
        return Call(function, recommend, predict, similarity, rows, items)

    return build


def assert_same_ranking(got, expected, label):
    (items, scores), (expected_items, expected_scores) = got, expected
    differ = np.flatnonzero(np.any(items != expected_items, axis=1) |
                            np.any(bits(scores) != bits(expected_scores), axis=1))
    assert differ.size == 0, (
        f"{label}: {differ.size} rows differ; row {differ[0]}: items {items[differ[0]][:12]}, "
        f"scores {scores[differ[0]][:12]}; expected items {expected_items[differ[0]][:12]}, "
        f"scores {expected_scores[differ[0]][:12]}")


# ---------------------------------------------------------------------------------------------
# Rankings

# (rows, items, (embedding_dim, hidden_dim, output_dim), k, items, exclusions). Small shapes stay
# on one thread; the large ones are for the teams: one to eight users against 20,000 items or
# more (a team splits the items, each share keeping its own k best and the shares merged after),
# two blocks of users against many items (users and items both split), many users against few
# items (users split), more users than a thread keeps at a time (chunks, and smaller chunks for a
# large k), towers much wider than the output (the team shares the towers first), k above an item
# share, and a k whose buffers for every share would take too much memory (the team does not
# split the items).
RANKING_CASES = [
    pytest.param(6, 300, (4, 8, 8), 20, "duplicates", None, id="ties"),
    pytest.param(6, 300, (4, 8, 8), 20, "duplicates", "int32", id="ties-excluded"),
    pytest.param(5, 70, (4, 8, 5), 70, "special", None, id="nan-inf-zero-k-items"),
    pytest.param(5, 70, (4, 8, 5), 30, "special", "int64", id="nan-inf-zero-excluded"),
    pytest.param(4, 37, (4, 8, 3), 50, "special", "int32/int64", id="k-above-items"),
    pytest.param(9, 33, (4, 8, 16), 1, "duplicates", "int32", id="k-one"),
    pytest.param(3, 1, (4, 8, 4), 3, "normal", "int64", id="one-item"),
    pytest.param(7, 40, (4, 8, 6), 45, "mostly-nan", "int32", id="nan-mostly"),
    pytest.param(3, 10, (4, 8, 0), 4, "normal", "int32", id="zero-width"),
    pytest.param(1, 25000, (8, 16, 16), 10, "special", "int32", id="one-user-many-items"),
    pytest.param(3, 20000, (8, 16, 16), 100, "duplicates", "int64", id="three-users-ties"),
    pytest.param(8, 20000, (8, 16, 32), 10, "special", "int64/int32", id="eight-users-many-items"),
    pytest.param(2, 20000, (8, 16, 16), 40, "mostly-nan", "int32", id="nan-across-shares"),
    pytest.param(2, 20000, (8, 16, 16), 4000, "duplicates", "int32", id="k-above-a-share"),
    pytest.param(16, 9000, (16, 32, 32), 50, "normal", "int64", id="users-and-items-split"),
    pytest.param(600, 300, (8, 16, 16), 15, "special", "int64", id="many-users"),
    pytest.param(2100, 40, (8, 16, 64), 5, "duplicates", "int64/int32", id="chunks-of-users"),
    pytest.param(100, 3000, (8, 16, 8), 2000, "duplicates", "int32/int64",
                 id="chunks-shrunk-by-k"),
    pytest.param(5, 3000, (256, 512, 64), 20, "special", "int32", id="wide-towers"),
    pytest.param(4, 20000, (8, 16, 16), 300000, "normal", None, id="k-beyond-split-memory"),
]


@pytest.mark.parametrize("function", TOP_K)
@pytest.mark.parametrize("n_rows, n_items, widths, k, items_kind, exclusions", RANKING_CASES)
def test_ranks_match_reference(make_call, function, n_rows, n_items, widths, k, items_kind,
                               exclusions):
    call = make_call(function, n_rows, n_items, widths, items_kind, seed=n_items + k)
    scores = call.scores()
    indptr = indices = None
    if exclusions is not None:
        indptr, indices = exclusion_rows(np.random.default_rng(k), scores, exclusions)
    expected = ranked(scores, k, indptr, indices)
    for num_threads in THREADS:
        assert_same_ranking(call.run(k, num_threads, indptr, indices), expected,
                            f"num_threads={num_threads}")


# Cosines of tiny dot products over large norms round to +0.0 or -0.0, which rank as equals (by
# item) and come back with their signs; without eps a zero row gives 0/0, a NaN.
@pytest.mark.parametrize("eps", [None, 0.0])
def test_cosine_signed_zeros_and_nan(recommend, predict, similarity, eps):
    rng = np.random.default_rng(3)
    queries = np.zeros((5, 4), F32)
    queries[:, 0] = rng.uniform(1, 2, 5) * F32(1e-20)
    queries[:, 1] = 1e10
    items = np.zeros((40, 4), F32)
    items[:, 0] = rng.choice([-1e-20, 1e-20], 40)
    items[:, 2] = 1e10
    items[::7] = 0.0
    items[3] = [0, 1, 0, 0]  # positive cosines
    items[30] = [0, 2, 1, 0]
    call = Call("top_k_cosine", recommend, predict, similarity, queries, items, eps=eps)
    scores = call.scores()
    assert np.any(bits(scores) == 0x80000000) and np.any(bits(scores) == 0)
    assert np.any(np.isnan(scores)) == (eps == 0.0)
    indptr, indices = exclusion_rows(np.random.default_rng(1), scores, "int32")
    for k in (12, 40):
        expected = ranked(scores, k, indptr, indices)
        for num_threads in THREADS:
            assert_same_ranking(call.run(k, num_threads, indptr, indices), expected,
                                f"k={k} num_threads={num_threads}")


# Where a NaN of the query meets a NaN of the item the score is a NaN, ranked as any other; which
# of the two it carries depends on the order the compiled code takes the operands in (it differs
# between the units, and between the pair's function and the ranking), so only there a NaN is
# compared as a NaN and not by its bits.
@pytest.mark.parametrize("function", ["top_k_dot", "top_k_cosine"])
def test_nan_meeting_nan(recommend, predict, similarity, function):
    negative_nan = np.array(0xFFC00000, np.uint32).view(F32)
    queries = np.ones((2, 4), F32)
    queries[0, 0] = np.nan
    queries[1, 1] = negative_nan
    items = np.ones((5, 4), F32)
    items[0, 0] = negative_nan
    items[2, 1] = np.nan
    items[3, :2] = [np.nan, negative_nan]
    call = Call(function, recommend, predict, similarity, queries, items)
    expected_items, expected_scores = ranked(call.scores(), 5)
    meet = np.isnan(queries).any(axis=1)[:, None] & np.isnan(items).any(axis=1)[None, :]
    meets = np.take_along_axis(meet, expected_items, axis=1)
    assert np.any(meets) and not np.all(meets)
    for num_threads in (1, 8):
        items_out, scores_out = call.run(5, num_threads)
        assert np.array_equal(items_out, expected_items)
        assert np.array_equal(np.isnan(scores_out), np.isnan(expected_scores))
        assert np.array_equal(bits(scores_out[~meets]), bits(expected_scores[~meets]))


@pytest.mark.parametrize("function", ["top_k_dot", "top_k_cosine"])
def test_similar_items_leave_themselves_out(recommend, predict, similarity, function):
    # The items against themselves with an identity CSR as exclusions: no row lists itself.
    items = item_vectors(np.random.default_rng(5), 500, 12, "special")
    call = Call(function, recommend, predict, similarity, items, items)
    identity = sp.identity(500, format="csr")
    expected = ranked(call.scores(), 8, identity.indptr, identity.indices)
    for num_threads in THREADS:
        got = call.run(8, num_threads, identity.indptr, identity.indices)
        assert_same_ranking(got, expected, f"num_threads={num_threads}")
        assert not np.any(got[0] == np.arange(500)[:, None])


def test_exclusions_from_scipy_rows(make_call):
    # interactions[user_ids] gives the exclusions' CSR pair for the users of the call directly.
    call = make_call("top_k_user_items", 30, 200, (4, 8, 8), "normal", seed=9)
    interactions = sp.random(MODEL_USERS, 200, density=0.2, format="csr", random_state=4,
                             dtype=np.float32)
    excluded = interactions[call.rows]
    expected = ranked(call.scores(), 25, excluded.indptr, excluded.indices)
    for num_threads in (1, 3):
        assert_same_ranking(call.run(25, num_threads, excluded.indptr, excluded.indices),
                            expected, f"num_threads={num_threads}")


# No rows, or k = 0: the call returns None (Call.run checks it) with nothing to write, on any
# team, with exclusions or without.
@pytest.mark.parametrize("function", TOP_K)
@pytest.mark.parametrize("n_rows, n_items, k", [(0, 5, 3), (4, 5, 0), (0, 0, 0), (4, 0, 0)])
def test_empty_calls(make_call, function, n_rows, n_items, k):
    call = make_call(function, n_rows, n_items, (4, 8, 4), "normal", seed=1)
    indptr, indices = np.zeros(n_rows + 1, np.int32), np.zeros(0, np.int32)
    for num_threads in (1, 8, 0):
        call.run(k, num_threads, indptr, indices)
        call.run(k, num_threads)


@pytest.mark.parametrize("function", TOP_K)
@pytest.mark.parametrize("exclusions", [None, "empty rows"])
def test_no_items_fill_every_slot_empty(make_call, function, exclusions):
    call = make_call(function, 3, 0, (4, 8, 4), "normal", seed=2)
    indptr = indices = None
    if exclusions is not None:
        indptr, indices = np.zeros(4, np.int64), np.zeros(0, np.int64)
    for num_threads in (1, 8, 0):
        items, scores = call.run(5, num_threads, indptr, indices)
        assert np.all(items == -1)
        assert np.all(scores == -np.inf)


# ---------------------------------------------------------------------------------------------
# Other vector units, and fewer threads than asked

# The ranking table again in a fresh interpreter: on each narrower unit (its blocks and tiles of
# other sizes cut the items and users elsewhere) on teams of 1, 3 and 8, and with the runtime
# granting 3 threads where 8 are asked (every split shrinks to the threads it has). The reference there comes from the
# scoring functions on the same unit; that those agree between units is tested with them.
ON_UNITS = "ranks_match or signed_zeros or nan_meeting"
ON_TEAMS = "ranks_match and (many or split or share or chunks or wide)"


@pytest.mark.parametrize("environment, selection", [
    pytest.param({"VELQUARRY_ISA": "baseline", "RECOMMEND_TEST_TEAMS": "1,3,8"}, ON_UNITS,
                 id="baseline"),
    pytest.param({"VELQUARRY_ISA": "avx2", "RECOMMEND_TEST_TEAMS": "1,3,8"}, ON_UNITS,
                 id="avx2"),
    pytest.param({"OMP_THREAD_LIMIT": "3", "RECOMMEND_TEST_TEAMS": "8,0"}, ON_TEAMS,
                 id="thread-limit"),
])
def test_rankings_on_other_units_and_granted_teams(environment, selection):
    if "VELQUARRY_ISA" in os.environ or "OMP_THREAD_LIMIT" in os.environ:
        pytest.skip("runs inside a run with the environment already changed")
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider",
         str(TESTS / "test_recommend.py"), "-k", selection], env=dict(os.environ, **environment),
        cwd=TESTS, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-2000:]


# ---------------------------------------------------------------------------------------------
# Tower outputs

SIDES = [("user_tower_outputs", "user"), ("item_tower_outputs", "item")]


def tower_call(recommend, function, ids, model, num_threads, **kwargs):
    out = np.full((len(ids), model.output_dim), SCORE_SENTINEL, F32)
    assert getattr(recommend, function)(ids, out, model, num_threads, **kwargs) is None
    return out


@pytest.mark.parametrize("function, side", SIDES)
@pytest.mark.parametrize("widths", [(5, 6, 4), (3, 0, 2), (4, 3, 0), (0, 2, 3), (7, 21, 19)])
def test_tower_outputs_match_reference(recommend, two_tower_model, function, side, widths):
    model, arrays, widths = two_tower_model(9, 9, *widths, seed=sum(widths), wide=True)
    ids = np.array([3, 0, 8, 3, 5, 1, 1, 7, 2, 6, 4, 0, 8], np.int32)  # unsorted, repeating
    expected = tower_outputs(arrays, side, ids, widths)
    for num_threads in THREADS:
        out = tower_call(recommend, function, ids, model, num_threads)
        assert np.array_equal(bits(out), bits(expected)), num_threads
    assert tower_call(recommend, function, ids[:0], model, 1).shape == (0, widths[2])


@pytest.mark.parametrize("function, side", SIDES)
def test_tower_outputs_hidden_zero_and_nan_are_inactive(recommend, two_tower_model, function,
                                                        side):
    model, arrays, widths = two_tower_model(4, 4, 2, 4, 3, seed=5)
    w1, b1 = arrays[f"{side}_w1"], arrays[f"{side}_b1"]
    w1[:, :3] = 0.0
    w1[:, 1] = -0.0
    b1[:3] = [0.0, -0.0, np.nan]  # pre-activations of +0, a signed zero and NaN
    ids = np.array([0, 1, 2, 3], np.int32)
    out = tower_call(recommend, function, ids, model, 1)
    assert np.all(np.isfinite(out))
    assert np.array_equal(bits(out), bits(tower_outputs(arrays, side, ids, widths)))


# Rows enough for a team to split them, and a few rows through towers so wide that each row alone
# is worth a thread.
@pytest.mark.parametrize("function, side", SIDES)
@pytest.mark.parametrize("widths, n_ids, n_rows", [
    ((32, 64, 16), 500, 3000), ((16, 32, 16), 50, 777), ((128, 256, 64), 20, 5),
])
def test_tower_outputs_match_reference_on_teams(recommend, two_tower_model, function, side,
                                                widths, n_ids, n_rows):
    model, arrays, widths = two_tower_model(n_ids, n_ids, *widths, seed=n_rows, wide=True)
    ids = np.random.default_rng(n_rows).integers(0, n_ids, n_rows).astype(np.int32)
    expected = lane_tower_outputs(arrays, side, ids, widths)
    for num_threads in THREADS:
        out = tower_call(recommend, function, ids, model, num_threads)
        assert np.array_equal(bits(out), bits(expected)), num_threads


def test_tower_outputs_give_predict_pairs_scores(recommend, predict, similarity,
                                                 two_tower_model):
    # The outputs of both towers, taken through dot_product, and the item outputs taken by
    # predict_user_items, give the scores predict_pairs computes from the ids.
    model, _, _ = two_tower_model(20, 30, 6, 10, 7, seed=11, wide=True)
    rng = np.random.default_rng(2)
    users = rng.integers(0, 20, 50).astype(np.int32)
    items = rng.integers(0, 30, 50).astype(np.int32)
    pairs = np.full(50, np.nan, F32)
    predict.predict_pairs(users, items, pairs, model, 1)
    user_out = tower_call(recommend, "user_tower_outputs", users, model, 3)
    item_out = tower_call(recommend, "item_tower_outputs", items, model, 3)
    dots = np.full(50, np.nan, F32)
    similarity.dot_product(user_out, item_out, dots, 1)
    assert np.array_equal(bits(dots), bits(pairs))
    grid = np.full((50, 50), np.nan, F32)
    predict.predict_user_items(users, item_out, grid, model, 1)
    assert np.array_equal(bits(np.diagonal(grid)), bits(pairs))


# ---------------------------------------------------------------------------------------------
# Bad input: the error names the argument, and no output changes


def snapshot(arguments, model_arrays):
    arrays = [a for a in arguments.values() if isinstance(a, np.ndarray)]
    arrays += list(model_arrays.values())
    return [(a, a.copy()) for a in arrays]


def assert_unchanged(saved):
    for array, before in saved:
        assert array.tobytes() == before.tobytes()


def over(array, dtype, shape, offset=1):
    """A C-contiguous array of `dtype` and `shape` over the memory of `array`, from element
    `offset` on (as many elements as fit)."""
    flat = array.reshape(-1).view(dtype)
    return flat[offset:offset + int(np.prod(shape))].reshape(shape)


def shared(first, second_dtype, second_shape, overlap=2):
    """`first` copied into a buffer, and an array of second_dtype and second_shape over that
    buffer whose first `overlap` elements are first's last ones (both of 4-byte elements)."""
    count = first.size + int(np.prod(second_shape)) - overlap
    buffer = np.zeros(count, np.int32)
    head = buffer[:first.size].view(first.dtype).reshape(first.shape)
    head[...] = first
    return head, buffer[first.size - overlap:].view(second_dtype).reshape(second_shape)


class Names:
    def __init__(self, function, model_arrays):
        self.function = function
        self.tower = function == "top_k_user_items"
        self.rows = "user_ids" if self.tower else "queries"
        self.items = "item_outputs" if self.tower else "items"
        self.model_arrays = model_arrays


def top_k_arguments(function, two_tower_model, k=2, n_rows=3):
    """The keyword arguments of a valid call of `function`: the first n_rows of 3 rows, 5 items
    of width 4, k results, exclusions (an empty row, an unsorted row with a repeat); and the
    model's arrays."""
    rng = np.random.default_rng(0)
    indptr = np.array([0, 2, 2, 4][:n_rows + 1], np.int32)
    indices = np.array([4, 1, 3, 3][:indptr[-1]], np.int32)
    arguments = {}
    model_arrays = {}
    if function == "top_k_user_items":
        model, model_arrays, _ = two_tower_model(7, 9, 5, 6, 4, seed=1)
        arguments["user_ids"] = np.array([6, 0, 3][:n_rows], np.int32)
        arguments["item_outputs"] = rng.standard_normal((5, 4)).astype(F32)
    else:
        arguments["queries"] = rng.standard_normal((n_rows, 4)).astype(F32)
        arguments["items"] = rng.standard_normal((5, 4)).astype(F32)
    arguments["top_items"] = np.full((n_rows, k), ITEM_SENTINEL, np.int32)
    arguments["top_scores"] = np.full((n_rows, k), SCORE_SENTINEL, F32)
    if function == "top_k_user_items":
        arguments["model"] = model
    arguments["num_threads"] = 2
    if function == "top_k_cosine":
        arguments["eps"] = 1e-8
    arguments.update(exclude_indptr=indptr, exclude_indices=indices)
    return arguments, Names(function, model_arrays)


def setter(name, make):
    """A change of one argument: make(arguments, names) gives its new value. `name` may name the
    rows or items argument generically as "{rows}" or "{items}"."""

    def change(arguments, names):
        key = name.format(rows=names.rows, items=names.items)
        arguments[key] = make(arguments, names)

    return change


def wrong_rows_dtype(a, n):
    return a[n.rows].astype(np.int64 if n.tower else np.float64)


def outputs_sharing(output, input_name, dtype):
    def change(arguments, names):
        key = input_name.format(rows=names.rows, items=names.items)
        shape = arguments[output].shape
        arguments[key], arguments[output] = shared(arguments[key], dtype, shape)

    return change


def outputs_of_rows(n_rows):
    def change(arguments, names):
        k = arguments["top_items"].shape[1]
        arguments["top_items"] = np.full((n_rows, k), ITEM_SENTINEL, np.int32)
        arguments["top_scores"] = np.full((n_rows, k), SCORE_SENTINEL, F32)

    return change


def exclusions(indptr, indices, dtype=np.int32):
    def change(arguments, names):
        arguments["exclude_indptr"] = np.array(indptr, dtype)
        arguments["exclude_indices"] = np.array(indices, dtype)

    return change


# (change, exception, message, functions it applies to, whether an empty call (k = 0) refuses it
# too: shapes and overlaps of empty outputs are not errors there).
ALL, TOWER, ROWS, COSINE = TOP_K, TOP_K[:1], TOP_K[1:], TOP_K[2:]
TOP_K_ERRORS = {
    "rows-dtype": (setter("{rows}", wrong_rows_dtype), TypeError, "{rows} must be an array of",
                   ALL, True),
    "rows-none": (setter("{rows}", lambda a, n: None), TypeError, "{rows} must be an array",
                  ALL, True),
    "rows-list": (setter("{rows}", lambda a, n: a[n.rows].tolist()), TypeError,
                  "{rows} must be an array", ALL, True),
    "items-dtype": (setter("{items}", lambda a, n: a[n.items].astype(np.float64)), TypeError,
                    "{items} must be an array of float32", ALL, True),
    "items-one-dimension": (setter("{items}", lambda a, n: a[n.items].reshape(-1)), ValueError,
                            "{items} must have 2 dimensions", ALL, True),
    "items-width": (setter("{items}", lambda a, n: a[n.items][:, :3].copy()), ValueError,
                    "{items} has 3 columns", ALL, True),
    "items-strided": (setter("{items}", lambda a, n: np.repeat(a[n.items], 2, axis=1)[:, ::2]),
                      ValueError, "{items} must be C-contiguous", ALL, True),
    "queries-width": (setter("{rows}", lambda a, n: a[n.rows][:, :3].copy()), ValueError,
                      "items has 4 columns, queries 3", ROWS, True),
    "top-items-dtype": (setter("top_items", lambda a, n: a["top_items"].astype(np.int64)),
                        TypeError, "top_items must be an array of int32", ALL, True),
    "top-items-float": (setter("top_items", lambda a, n: a["top_items"].astype(F32)), TypeError,
                        "top_items must be an array of int32", ALL, True),
    "top-scores-dtype": (setter("top_scores", lambda a, n: a["top_scores"].astype(np.float64)),
                         TypeError, "top_scores must be an array of float32", ALL, True),
    "top-scores-none": (setter("top_scores", lambda a, n: None), TypeError,
                        "top_scores must be an array", ALL, True),
    "top-items-one-dimension": (setter("top_items", lambda a, n: a["top_items"].reshape(-1)),
                                ValueError, "top_items must have 2 dimensions", ALL, True),
    "outputs-rows": (outputs_of_rows(4), ValueError, "top_items has 4 rows", ALL, False),
    "top-scores-shape": (setter("top_scores", lambda a, n: np.full((3, 3), SCORE_SENTINEL, F32)),
                         ValueError, "top_scores has shape (3, 3)", ALL, False),
    "top-items-strided": (setter("top_items", lambda a, n: np.full(
        (3, 4), ITEM_SENTINEL, np.int32)[:, ::2]), ValueError, "top_items must be C-contiguous",
        ALL, False),
    "top-scores-read-only": (setter("top_scores", lambda a, n: np.lib.stride_tricks.as_strided(
        a["top_scores"], writeable=False)), ValueError, "top_scores is read-only", ALL, True),
    "indptr-alone": (setter("exclude_indices", lambda a, n: None), ValueError,
                     "exclude_indptr is given without exclude_indices", ALL, True),
    "indices-alone": (setter("exclude_indptr", lambda a, n: None), ValueError,
                      "exclude_indices is given without exclude_indptr", ALL, True),
    "indptr-dtype": (setter("exclude_indptr", lambda a, n: a["exclude_indptr"].astype(
        np.float64)), TypeError, "exclude_indptr must be an array of int32 or int64", ALL, True),
    "indices-dtype": (setter("exclude_indices", lambda a, n: a["exclude_indices"].astype(
        np.uint32)), TypeError, "exclude_indices must be an array of int32 or int64", ALL, True),
    "indices-int16": (setter("exclude_indices", lambda a, n: a["exclude_indices"].astype(
        np.int16)), TypeError, "exclude_indices must be an array of int32 or int64", ALL, True),
    "indptr-two-dimensions": (setter("exclude_indptr", lambda a, n: a["exclude_indptr"][:, None]),
                              ValueError, "exclude_indptr must have 1 dimension", ALL, True),
    "indptr-length": (exclusions([0, 2, 4], [4, 1, 3, 3]), ValueError,
                      "exclude_indptr has 3 entries", ALL, True),
    "indptr-start": (exclusions([1, 2, 2, 4], [4, 1, 3, 3]), ValueError,
                     "exclude_indptr[0] is 1", ALL, True),
    "indptr-end-short": (exclusions([0, 2, 2, 3], [4, 1, 3, 3]), ValueError,
                         "exclude_indptr[3] is 3, but exclude_indices has 4", ALL, True),
    "indptr-end-long": (exclusions([0, 2, 2, 5], [4, 1, 3, 3]), ValueError,
                        "exclude_indptr[3] is 5, but exclude_indices has 4", ALL, True),
    "indptr-decreasing": (exclusions([0, 3, 2, 4], [4, 1, 3, 3]), ValueError,
                          "exclude_indptr[2] is 2", ALL, True),
    "indptr-negative": (exclusions([0, -1, 2, 4], [4, 1, 3, 3], np.int64), ValueError,
                        "exclude_indptr[1] is -1", ALL, True),
    "excluded-past-items": (exclusions([0, 2, 2, 4], [4, 1, 3, 5]), ValueError,
                            "exclude_indices[3] is 5", ALL, True),
    "excluded-negative": (exclusions([0, 2, 2, 4], [4, -1, 3, 3]), ValueError,
                          "exclude_indices[1] is -1", ALL, True),
    "excluded-int64-past-int32": (exclusions([0, 2, 2, 4], [4, 1, 2 ** 32, 3], np.int64),
                                  ValueError, "exclude_indices[2] is 4294967296", ALL, True),
    "excluded-int64-negative": (exclusions([0, 2, 2, 4], [4, 1, 3, -2 ** 40], np.int64),
                                ValueError, "exclude_indices[3] is -1099511627776", ALL, True),
    "scores-over-items": (outputs_sharing("top_scores", "{items}", F32), ValueError,
                          "top_scores shares memory with {items}", ALL, False),
    "items-over-items": (outputs_sharing("top_items", "{items}", np.int32), ValueError,
                         "top_items shares memory with {items}", ALL, False),
    "items-over-user-ids": (outputs_sharing("top_items", "{rows}", np.int32), ValueError,
                            "top_items shares memory with user_ids", TOWER, False),
    "scores-over-queries": (outputs_sharing("top_scores", "{rows}", F32), ValueError,
                            "top_scores shares memory with queries", ROWS, False),
    "items-over-indices": (outputs_sharing("top_items", "exclude_indices", np.int32), ValueError,
                           "top_items shares memory with exclude_indices", ALL, False),
    "scores-over-indptr": (outputs_sharing("top_scores", "exclude_indptr", F32), ValueError,
                           "top_scores shares memory with exclude_indptr", ALL, False),
    "scores-over-top-items": (setter("top_scores", lambda a, n: a["top_items"].view(F32)),
                              ValueError, "top_scores shares memory with top_items", ALL, False),
    "scores-over-model": (setter("top_scores", lambda a, n: over(
        n.model_arrays["user_w1"], F32, a["top_scores"].shape)), ValueError,
        "top_scores shares memory with model.user_w1", TOWER, False),
    "items-over-model": (setter("top_items", lambda a, n: over(
        n.model_arrays["user_embeddings"], np.int32, a["top_items"].shape)), ValueError,
        "top_items shares memory with model.user_embeddings", TOWER, False),
    "user-id-past-model": (setter("user_ids", lambda a, n: np.array([0, 7, 1], np.int32)),
                           ValueError, "user_ids[1] is 7", TOWER, True),
    "user-id-negative": (setter("user_ids", lambda a, n: np.array([0, 1, -1], np.int32)),
                         ValueError, "user_ids[2] is -1", TOWER, True),
    "model-none": (setter("model", lambda a, n: None), ValueError, "model is None", TOWER, True),
    "model-type": (setter("model", lambda a, n: 3), TypeError,
                   "'model' has incorrect type", TOWER, True),
    "num-threads-negative": (setter("num_threads", lambda a, n: -1), ValueError,
                             "num_threads must be >= 0", ALL, True),
    "num-threads-too-many": (setter("num_threads", lambda a, n: 5000), ValueError,
                             "num_threads must be <= 4096", ALL, True),
    "num-threads-type": (setter("num_threads", lambda a, n: "2"), TypeError, "num_threads", ALL,
                         True),
    "eps-type": (setter("eps", lambda a, n: "tiny"), TypeError, "eps", COSINE, True),
}


@pytest.mark.parametrize("case, function, k", [
    pytest.param(case, function, k, id=f"{case}-{function}-k{k}")
    for case, (_, _, _, functions, when_empty) in TOP_K_ERRORS.items()
    for function in functions for k in ((2, 0) if when_empty else (2,))
])
def test_top_k_bad_input(two_tower_model, recommend, case, function, k):
    change, error, message, _, _ = TOP_K_ERRORS[case]
    arguments, names = top_k_arguments(function, two_tower_model, k)
    change(arguments, names)
    saved = snapshot(arguments, names.model_arrays)
    with pytest.raises(error, match=re.escape(message.format(rows=names.rows,
                                                             items=names.items))):
        getattr(recommend, function)(**arguments)
    assert_unchanged(saved)


# A call without rows is checked in full before it returns.
@pytest.mark.parametrize("case, function", [
    pytest.param(case, function, id=f"{case}-{function}")
    for case in ("rows-dtype", "items-width", "top-scores-dtype", "indptr-alone", "indptr-length",
                 "model-none")
    for function in TOP_K_ERRORS[case][3]
])
def test_top_k_without_rows_checks_its_arguments(two_tower_model, recommend, case, function):
    change, error, message, _, _ = TOP_K_ERRORS[case]
    arguments, names = top_k_arguments(function, two_tower_model, n_rows=0)
    change(arguments, names)
    with pytest.raises(error, match=re.escape(message.format(rows=names.rows,
                                                             items=names.items))):
        getattr(recommend, function)(**arguments)


@pytest.mark.parametrize("function", TOP_K)
@pytest.mark.parametrize("k", [2, 0])
def test_top_k_error_table_changes_a_valid_call(two_tower_model, recommend, function, k):
    arguments, _ = top_k_arguments(function, two_tower_model, k)
    assert getattr(recommend, function)(**arguments) is None
    top = arguments["top_items"]
    assert np.all((top >= 0) & (top < 5))
    assert not set(top[0].tolist()) & {4, 1} and 3 not in top[2]


def tower_arguments(function, two_tower_model):
    model, arrays, _ = two_tower_model(7, 9, 5, 6, 4, seed=1)
    ids = "user_ids" if function == "user_tower_outputs" else "item_ids"
    arguments = {ids: np.array([6, 0, 3], np.int32),
                 "outputs": np.full((3, 4), SCORE_SENTINEL, F32), "model": model,
                 "num_threads": 2}
    return arguments, arrays, ids


# (change of the arguments given the id argument's name and the model's arrays, error, message
# with {ids} and {side} for the call's names)
TOWER_ERRORS = {
    "ids-dtype": (lambda a, ids, m: a.update({ids: a[ids].astype(np.int64)}), TypeError,
                  "{ids} must be an array of int32"),
    "ids-none": (lambda a, ids, m: a.update({ids: None}), TypeError, "{ids} must be an array"),
    "ids-two-dimensions": (lambda a, ids, m: a.update({ids: a[ids][:, None]}), ValueError,
                           "{ids} must have 1 dimension"),
    "outputs-dtype": (lambda a, ids, m: a.update(outputs=a["outputs"].astype(np.float64)),
                      TypeError, "outputs must be an array of float32"),
    "outputs-rows": (lambda a, ids, m: a.update(outputs=np.full((4, 4), SCORE_SENTINEL, F32)),
                     ValueError, "outputs has shape (4, 4)"),
    "outputs-width": (lambda a, ids, m: a.update(outputs=np.full((3, 5), SCORE_SENTINEL, F32)),
                      ValueError, "outputs has shape (3, 5)"),
    "outputs-one-dimension": (lambda a, ids, m: a.update(outputs=a["outputs"].reshape(-1)),
                              ValueError, "outputs must have 2 dimensions"),
    "outputs-read-only": (lambda a, ids, m: a.update(
        outputs=np.lib.stride_tricks.as_strided(a["outputs"], writeable=False)), ValueError,
        "outputs is read-only"),
    "outputs-strided": (lambda a, ids, m: a.update(
        outputs=np.full((3, 8), SCORE_SENTINEL, F32)[:, ::2]), ValueError,
        "outputs must be C-contiguous"),
    "id-past-table": (lambda a, ids, m: a[ids].__setitem__(1, 7 if ids == "user_ids" else 9),
                      ValueError, "{ids}[1] is"),
    "id-negative": (lambda a, ids, m: a[ids].__setitem__(2, -2147483648), ValueError,
                    "{ids}[2] is -2147483648"),
    "model-none": (lambda a, ids, m: a.update(model=None), ValueError, "model is None"),
    "model-type": (lambda a, ids, m: a.update(model="model"), TypeError,
                   "'model' has incorrect type"),
    "outputs-over-ids": (lambda a, ids, m: a.update(zip(
        (ids, "outputs"), shared(a[ids], F32, (3, 4)))), ValueError,
        "outputs shares memory with {ids}"),
    "outputs-over-embeddings": (lambda a, ids, m: a.update(outputs=over(
        m[ids.replace("_ids", "_embeddings")], F32, (3, 4))), ValueError,
        "outputs shares memory with model.{side}_embeddings"),
    "outputs-over-weights": (lambda a, ids, m: a.update(outputs=over(
        m[ids.replace("_ids", "_w2")], F32, (3, 4))), ValueError,
        "outputs shares memory with model.{side}_w2"),
    "num-threads-negative": (lambda a, ids, m: a.update(num_threads=-1), ValueError,
                             "num_threads must be >= 0"),
    "num-threads-type": (lambda a, ids, m: a.update(num_threads=None), TypeError, "num_threads"),
}


@pytest.mark.parametrize("function", ["user_tower_outputs", "item_tower_outputs"])
@pytest.mark.parametrize("case", list(TOWER_ERRORS))
def test_tower_outputs_bad_input(two_tower_model, recommend, function, case):
    change, error, message = TOWER_ERRORS[case]
    arguments, arrays, ids = tower_arguments(function, two_tower_model)
    change(arguments, ids, arrays)
    saved = snapshot(arguments, arrays)
    side = ids.split("_")[0]
    with pytest.raises(error, match=re.escape(message.format(ids=ids, side=side))):
        getattr(recommend, function)(**arguments)
    assert_unchanged(saved)


# ---------------------------------------------------------------------------------------------
# Diagnostics


@pytest.mark.parametrize("function", TOP_K + ("user_tower_outputs", "item_tower_outputs"))
def test_debug_line(two_tower_model, recommend, capfd, function):
    if function in TOP_K:
        arguments, _ = top_k_arguments(function, two_tower_model)
        sizes = ["n_users=3" if function == "top_k_user_items" else "n_queries=3", "n_items=5",
                 "k=2", "num_threads=2"]
    else:
        arguments, _, _ = tower_arguments(function, two_tower_model)
        sizes = ["n=3", "num_threads=2"]
    getattr(recommend, function)(**arguments)
    assert capfd.readouterr().err == ""
    getattr(recommend, function)(**arguments, verbose=True)
    lines = capfd.readouterr().err.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"[DEBUG] {function}: ")
    assert all(size in lines[0].split() for size in sizes), lines[0]
