"""Scoring with a two-tower model: predict_pairs and predict_user_items.

Scores are compared bit for bit with the independent float32 reference of the towers
(tests/two_tower_reference.py); the argument tests, messages, diagnostic lines, the checks that
keep bad ids and broken models away from the kernels, the module's kernel table and function
objects, and a kernel call through its capsule without the interpreter lock follow.
"""

import ctypes
import importlib
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from two_tower_reference import F32, bits, pair_score, tower_outputs

PREDICT = "velquarry.models.sablecrest.Wickmere._kernel_predict"
MODEL_CLASS = "velquarry.models.sablecrest.Wickmere._kernel_types.TwoTowerModel"
SIGNATURE = "void (ArrayView, ArrayView, ArrayView, TwoTowerModelObject *, int, flt *, int)"


@pytest.fixture(scope="module")
def predict():
    return importlib.import_module(PREDICT)


def random_pairs(n_users, n_items, count, seed=0):
    rng = np.random.default_rng(seed)
    users = rng.integers(0, n_users, count).astype(np.int32)
    items = rng.integers(0, n_items, count).astype(np.int32)
    return users, items


def reference_scores(arrays, widths, users, items):
    return np.array([pair_score(arrays, widths, u, v) for u, v in zip(users, items)], F32)


def lane_dots(rows, other):
    """dot(rows[j], other[j]) for every row j (other: one row per row, or one vector for all),
    the rows side by side: each step adds one rounded float32 product to one rounded float32
    sum, components ascending from +0.0."""
    s = np.zeros(rows.shape[0], F32)
    for k in range(rows.shape[1]):
        s = s + rows[:, k] * other[..., k]
    return s


def reference_grid(arrays, widths, user_ids, item_outputs):
    user_outputs = tower_outputs(arrays, "user", user_ids, widths)
    return np.array([lane_dots(item_outputs, u) for u in user_outputs], F32).reshape(
        len(user_ids), len(item_outputs))


def pair_scores(predict, model, users, items, num_threads=1, **kwargs):
    scores = np.full(len(users), np.nan, F32)
    predict.predict_pairs(users, items, scores, model, num_threads, **kwargs)
    return scores


# ---------------------------------------------------------------------------------------------
# Arithmetic


@pytest.mark.parametrize("widths", [(5, 6, 4), (3, 0, 2), (4, 3, 0), (0, 2, 3)])
@pytest.mark.parametrize("wide", [False, True])
def test_pairs_match_reference_bit_for_bit(predict, two_tower_model, widths, wide):
    model, arrays, widths = two_tower_model(7, 9, *widths, seed=3, wide=wide)
    users, items = random_pairs(7, 9, 25)
    users[7], items[7] = users[3], items[3]  # a repeated pair scores the same at both positions
    scores = pair_scores(predict, model, users, items)
    assert np.array_equal(bits(scores), bits(reference_scores(arrays, widths, users, items)))
    assert bits(scores)[7] == bits(scores)[3]
    if widths[2] == 0:
        assert np.all(bits(scores) == 0)


def test_hidden_sums_of_zero_negative_zero_and_nan_are_inactive(predict, two_tower_model):
    model, arrays, widths = two_tower_model(3, 3, 2, 4, 3, seed=5)
    for side in ("user", "item"):
        w1, b1 = arrays[f"{side}_w1"], arrays[f"{side}_b1"]
        w1[:, :3] = 0.0
        w1[:, 1] = -0.0
        b1[:3] = [0.0, -0.0, np.nan]  # pre-activations of +0, a signed zero and NaN
    users, items = random_pairs(3, 3, 6, seed=1)
    scores = pair_scores(predict, model, users, items)
    assert np.all(np.isfinite(scores))
    assert np.array_equal(bits(scores), bits(reference_scores(arrays, widths, users, items)))


def test_hidden_dim_zero_outputs_are_the_biases(predict, two_tower_model):
    model, arrays, _ = two_tower_model(4, 5, 3, 0, 3, seed=2)
    users, items = random_pairs(4, 5, 8)
    scores = pair_scores(predict, model, users, items)
    ub, ib = arrays["user_b2"], arrays["item_b2"]
    expected = F32(F32(F32(0) + F32(ib[0] * ub[0])) + F32(ib[1] * ub[1]))
    expected = F32(expected + F32(ib[2] * ub[2]))
    assert np.all(bits(scores) == bits(np.array([expected], F32))[0])


@pytest.mark.parametrize("num_threads", [2, 8, 0])
def test_thread_count_does_not_change_scores(predict, two_tower_model, num_threads):
    model, _, _ = two_tower_model(7, 9, 5, 6, 4, seed=4, wide=True)
    users, items = random_pairs(7, 9, 101, seed=2)
    one = pair_scores(predict, model, users, items, 1)
    many = pair_scores(predict, model, users, items, num_threads)
    assert np.array_equal(bits(one), bits(many))


@pytest.mark.parametrize("wide", [False, True])
def test_user_items_equal_pair_scores(predict, two_tower_model, wide):
    model, arrays, widths = two_tower_model(6, 5, 4, 7, 3, seed=6, wide=wide)
    user_ids = np.array([0, 5, 2, 2, 0, 3], np.int32)  # user 0 at positions 0 and 4
    item_outputs = tower_outputs(arrays, "item", range(5), widths)
    scores_out = np.full((6, 5), np.nan, F32)
    predict.predict_user_items(user_ids, item_outputs, scores_out, model, 2)

    users = np.repeat(user_ids, 5).astype(np.int32)
    items = np.tile(np.arange(5, dtype=np.int32), 6)
    pairs = pair_scores(predict, model, users, items).reshape(6, 5)
    assert np.array_equal(bits(scores_out), bits(pairs))
    assert np.array_equal(bits(pairs), bits(reference_scores(arrays, widths, users, items)
                                             .reshape(6, 5)))
    assert np.array_equal(bits(scores_out[0]), bits(scores_out[4]))


# Scoring takes several pairs (or users, and tiles of items) at once with their sums side by
# side; counts and widths around those block sizes, and models too wide for the blocks, must
# still give every score exactly as one pair alone does.
@pytest.mark.parametrize("widths", [(5, 21, 19), (3, 16, 8), (2, 520, 3)])
@pytest.mark.parametrize("count", [4, 7, 19])
def test_blocked_scoring_matches_reference(predict, two_tower_model, widths, count):
    model, arrays, widths = two_tower_model(11, 13, *widths, seed=count, wide=True)
    users, items = random_pairs(11, 13, count, seed=count)
    scores = pair_scores(predict, model, users, items, num_threads=2)
    assert np.array_equal(bits(scores), bits(reference_scores(arrays, widths, users, items)))

    item_ids = np.arange(count, dtype=np.int32) % 13
    grid = np.full((count, count), np.nan, F32)
    predict.predict_user_items(users, tower_outputs(arrays, "item", item_ids, widths), grid,
                               model, 2)
    expected = reference_scores(arrays, widths, np.repeat(users, count), np.tile(item_ids, count))
    assert np.array_equal(bits(grid), bits(expected.reshape(count, count)))


# Users are scored in register blocks of 8 (512-bit vectors) or 4 users against tiles of 32, 16 or
# 8 packed items, a thread's users in chunks whose outputs fit 64 KB. Counts off every block and
# tile edge, output widths off the vector width, and thread shares that cut blocks, must all give
# the reference bits on every unit. The last shape is large enough for a team to split one block
# of users by its items.
@pytest.mark.parametrize("n_users, n_items, output_dim", [
    (1, 1, 1), (2, 3, 1), (8, 7, 3), (9, 33, 5), (13, 1, 17), (17, 65, 16), (25, 100, 32),
    (10, 450, 300), (2, (1 << 19) + 5, 16),
])
@pytest.mark.parametrize("num_threads", [1, 3])
def test_user_items_block_edges(predict, two_tower_model, n_users, n_items, output_dim,
                                num_threads):
    model, arrays, widths = two_tower_model(11, 2, 3, 6, output_dim, seed=n_items, wide=True)
    rng = np.random.default_rng(n_users)
    user_ids = rng.integers(0, 11, n_users).astype(np.int32)
    # Large and small magnitudes, so that any other order of the additions would round
    # differently.
    item_outputs = rng.standard_normal((n_items, output_dim)).astype(F32)
    item_outputs[:, ::4] *= F32(1e6)
    scores_out = np.full((n_users, n_items), np.nan, F32)
    predict.predict_user_items(user_ids, item_outputs, scores_out, model, num_threads)
    expected = reference_grid(arrays, widths, user_ids, item_outputs)
    assert np.array_equal(bits(scores_out), bits(expected))


# Pairs whose ids repeat run each distinct user and item through its tower once; with ids that
# barely repeat, or tables much longer than the batch, every pair runs both towers.
@pytest.mark.parametrize("n_pairs, n_users, n_items", [
    (300, 5, 7), (300, 60, 3), (257, 2, 300), (40, 1000, 1000), (1, 1, 1), (33, 4, 4),
])
@pytest.mark.parametrize("num_threads", [1, 3])
def test_pairs_with_repeated_ids(predict, two_tower_model, n_pairs, n_users, n_items,
                                 num_threads):
    model, arrays, widths = two_tower_model(n_users, n_items, 3, 5, 7, seed=n_pairs, wide=True)
    users, items = random_pairs(n_users, n_items, n_pairs, seed=n_users)
    scores = pair_scores(predict, model, users, items, num_threads)
    user_out = tower_outputs(arrays, "user", range(n_users), widths)
    item_out = tower_outputs(arrays, "item", range(n_items), widths)
    expected = lane_dots(item_out[items], user_out[users])
    assert np.array_equal(bits(scores), bits(expected))


def lane_tower_outputs(arrays, side, rows, widths):
    """Tower outputs of many rows side by side, in tower_forward's order: each hidden and output
    sum starts from its bias and adds one rounded float32 product at a time, terms ascending, the
    rows and units being independent lanes. Fast enough for towers of hundreds of units."""
    embeddings, w1, b1, w2, b2 = (arrays[f"{side}_{name}"]
                                  for name in ("embeddings", "w1", "b1", "w2", "b2"))
    d, h, o = widths
    x = embeddings[np.asarray(rows, np.int64)]
    hidden = np.tile(b1, (len(x), 1))
    for k in range(d):
        hidden = hidden + x[:, k:k + 1] * w1[k]
    hidden = np.where(hidden > 0, hidden, F32(0.0))  # 0, -0 and NaN give +0.0
    out = np.tile(b2, (len(x), 1))
    for k in range(h):
        out = out + w2[k] * hidden[:, k:k + 1]
    return out


def test_lane_reference_is_the_scalar_one(two_tower_model):
    _, arrays, widths = two_tower_model(6, 2, 5, 9, 4, seed=21, wide=True)
    arrays["user_b1"][:3] = [0.0, -0.0, np.nan]
    rows = [5, 0, 3, 3]
    assert np.array_equal(bits(lane_tower_outputs(arrays, "user", rows, widths)),
                          bits(tower_outputs(arrays, "user", rows, widths)))


# A call's team grows with its estimated time: the calling thread alone for a small call, then
# up to num_threads threads over the units the call can split. Pairs: a small call and one a pair
# larger, ids that repeat (every distinct row through its tower once), and a few pairs on towers
# so large that one pair's two towers run on two threads.
@pytest.mark.parametrize("widths, n_ids, n_pairs", [
    ((32, 64, 16), 500, 42), ((32, 64, 16), 500, 43), ((32, 64, 16), 40, 1000),
    ((256, 512, 64), 10, 1), ((256, 512, 64), 10, 3),
])
@pytest.mark.parametrize("num_threads", [3, 8])
def test_pairs_on_teams_match_reference(predict, two_tower_model, widths, n_ids, n_pairs,
                                        num_threads):
    model, arrays, widths = two_tower_model(n_ids, n_ids, *widths, seed=n_pairs, wide=True)
    users, items = random_pairs(n_ids, n_ids, n_pairs, seed=n_pairs)
    scores = pair_scores(predict, model, users, items, num_threads)
    expected = lane_dots(lane_tower_outputs(arrays, "item", items, widths),
                         lane_tower_outputs(arrays, "user", users, widths))
    assert np.array_equal(bits(scores), bits(expected))
    assert np.array_equal(bits(scores), bits(pair_scores(predict, model, users, items, 1)))


# Users against items on teams: one user against 2000 and 5000 items (a team splits the items),
# a few users whose towers the team shares, several blocks of users, towers much wider than the
# output, and outputs too wide for a packed tile on the stack.
@pytest.mark.parametrize("widths, n_users, n_items", [
    ((32, 64, 16), 1, 2000), ((32, 64, 16), 1, 5000), ((64, 128, 32), 3, 2000),
    ((32, 64, 16), 20, 700), ((256, 512, 64), 2, 40), ((4, 8, 300), 2, 900),
])
@pytest.mark.parametrize("num_threads", [3, 8])
def test_user_items_on_teams_match_reference(predict, two_tower_model, widths, n_users, n_items,
                                             num_threads):
    model, arrays, widths = two_tower_model(30, 2, *widths, seed=n_items, wide=True)
    rng = np.random.default_rng(n_users)
    user_ids = rng.integers(0, 30, n_users).astype(np.int32)
    item_outputs = rng.standard_normal((n_items, widths[2])).astype(F32)
    item_outputs[:, ::4] *= F32(1e6)  # any other order of the additions would round differently
    scores_out = np.full((n_users, n_items), np.nan, F32)
    predict.predict_user_items(user_ids, item_outputs, scores_out, model, num_threads)
    users = lane_tower_outputs(arrays, "user", user_ids, widths)
    expected = np.array([lane_dots(item_outputs, u) for u in users], F32)
    assert np.array_equal(bits(scores_out), bits(expected))


def grid_dots(user_outputs, item_outputs):
    """dot(item j, user i) for every pair, side by side: one rounded float32 product added to one
    rounded float32 sum at a time, components ascending from +0.0."""
    s = np.zeros((len(user_outputs), len(item_outputs)), F32)
    for k in range(item_outputs.shape[1]):
        s = s + item_outputs[:, k][None, :] * user_outputs[:, k:k + 1]
    return s


# How a team splits users against items: by users when they fill whole blocks for every thread
# (small candidate sets for many users), by item tiles when they do not, by both at once, or with
# a few users' towers run across the whole team first; a thread keeps its users' outputs in
# chunks of 64 KB. Each shape runs on teams of 2, 3, 4 and 8 threads, whose splits cut blocks,
# tiles and chunks in different places, and every one gives one thread's bits and the
# reference's.
@pytest.mark.parametrize("widths, n_users, n_items", [
    pytest.param((16, 32, 16), 1024, 100, id="many-users-few-items"),
    pytest.param((32, 64, 32), 300, 200, id="blocks-cut-unevenly"),
    pytest.param((32, 64, 16), 1, 6000, id="one-user-many-items"),
    pytest.param((64, 128, 32), 16, 9000, id="two-blocks-many-items"),
    pytest.param((16, 32, 16), 50, 3000, id="few-blocks-many-items"),
    pytest.param((256, 512, 64), 5, 3000, id="wide-towers-few-users"),
    pytest.param((128, 256, 64), 12, 1000, id="wide-towers-two-blocks"),
    pytest.param((8, 16, 64), 2100, 40, id="chunks-of-users"),
    pytest.param((8, 16, 40), 1500, 60, id="chunks-off-lines"),
])
def test_user_items_splits_match_one_thread(predict, two_tower_model, widths, n_users, n_items):
    model, arrays, widths = two_tower_model(64, 2, *widths, seed=n_items, wide=True)
    rng = np.random.default_rng(n_users)
    user_ids = rng.integers(0, 64, n_users).astype(np.int32)
    item_outputs = rng.standard_normal((n_items, widths[2])).astype(F32)
    item_outputs[:, ::4] *= F32(1e6)  # any other order of the additions would round differently
    expected = grid_dots(lane_tower_outputs(arrays, "user", user_ids, widths), item_outputs)
    for num_threads in (1, 2, 3, 4, 8):
        scores_out = np.full((n_users, n_items), np.nan, F32)
        predict.predict_user_items(user_ids, item_outputs, scores_out, model, num_threads)
        assert np.array_equal(bits(scores_out), bits(expected)), num_threads


# Pairs on narrow towers (every layer narrower than a block of 16 units) and wide ones, a few
# pairs and many, distinct ids and ids that repeat, on teams of 2, 3, 4 and 8 threads.
@pytest.mark.parametrize("widths, n_ids, n_pairs", [
    pytest.param((8, 16, 8), 20000, 3000, id="narrow-distinct"),
    pytest.param((16, 32, 16), 5000, 777, id="narrow-distinct-odd"),
    pytest.param((8, 16, 8), 50, 12000, id="narrow-repeated"),
    pytest.param((128, 256, 64), 100, 2, id="wide-two-pairs"),
    pytest.param((128, 256, 64), 100, 5, id="wide-five-pairs"),
    pytest.param((32, 64, 16), 300, 3000, id="repeated"),
])
def test_pairs_splits_match_one_thread(predict, two_tower_model, widths, n_ids, n_pairs):
    model, arrays, widths = two_tower_model(n_ids, n_ids, *widths, seed=n_pairs, wide=True)
    users, items = random_pairs(n_ids, n_ids, n_pairs, seed=n_ids)
    expected = lane_dots(lane_tower_outputs(arrays, "item", items, widths),
                         lane_tower_outputs(arrays, "user", users, widths))
    for num_threads in (1, 2, 3, 4, 8):
        scores = pair_scores(predict, model, users, items, num_threads)
        assert np.array_equal(bits(scores), bits(expected)), num_threads


# Repeated ids over a long batch: the function numbers the distinct ids of the first pairs itself,
# and the team marks the ids first seen after them, then numbers the marked entries of the slot
# maps in parallel. Half the batch draws from a few ids, the other half from the whole tables, so
# that many ids are first seen late, in every thread's share.
@pytest.mark.parametrize("n_pairs", [4097, 9000, 40000])
def test_pairs_ids_first_seen_late(predict, two_tower_model, n_pairs):
    model, arrays, widths = two_tower_model(300, 300, 8, 16, 8, seed=n_pairs, wide=True)
    rng = np.random.default_rng(n_pairs)
    users = rng.integers(0, 40, n_pairs).astype(np.int32)
    items = rng.integers(0, 40, n_pairs).astype(np.int32)
    users[n_pairs // 2:] = rng.integers(0, 300, n_pairs - n_pairs // 2)
    items[n_pairs // 2:] = rng.integers(0, 300, n_pairs - n_pairs // 2)
    user_out = lane_tower_outputs(arrays, "user", range(300), widths)
    item_out = lane_tower_outputs(arrays, "item", range(300), widths)
    expected = lane_dots(item_out[items], user_out[users])
    for num_threads in (1, 2, 3, 8):
        scores = pair_scores(predict, model, users, items, num_threads)
        assert np.array_equal(bits(scores), bits(expected)), num_threads


# With the memory for the faster route refused (an address-space limit below it), a call takes
# the kernel's own route and gives the same bits.
FALLBACK_SCRIPT = """
import resource
import numpy as np
from velquarry.models.sablecrest.Wickmere._kernel_predict import predict_pairs, predict_user_items
from velquarry.models.sablecrest.Wickmere._kernel_types import TwoTowerModel
rng = np.random.default_rng(0)
def tower(rows, d, h, o):
    arrays = [rng.standard_normal(shape).astype(np.float32)
              for shape in ((rows, d), (d, h), (h,), (h, o), (o,))]
    return arrays + [np.zeros_like(a) for a in arrays]
def limit(extra):
    with open("/proc/self/status") as status:
        size = next(int(l.split()[1]) for l in status if l.startswith("VmSize")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (size + extra, resource.RLIM_INFINITY))
{body}
"""

FALLBACK_BODIES = {
    # A 64 MiB panel of packed item vectors for 9 users against 2**20 items.
    "predict_user_items": """
model = TwoTowerModel(*tower(20, 3, 4, 16), *tower(2, 3, 4, 16), 3, 4, 16)
users = rng.integers(0, 20, 9).astype(np.int32)
items = rng.standard_normal((1 << 20, 16)).astype(np.float32)
packed = np.empty((9, 1 << 20), np.float32)
predict_user_items(users, items, packed, model, 1)
alone = np.full_like(packed, np.nan)
limit(32 << 20)
predict_user_items(users, items, alone, model, 1)
print(np.array_equal(packed.view(np.uint32), alone.view(np.uint32)))
""",
    # 64 MiB of tower outputs for 4000 distinct ids of 4096 components.
    "predict_pairs": """
model = TwoTowerModel(*tower(2000, 1, 1, 4096), *tower(2000, 1, 1, 4096), 1, 1, 4096)
users = np.repeat(np.arange(2000, dtype=np.int32), 5)
items = rng.permutation(users).astype(np.int32)
distinct = np.empty(users.size, np.float32)
predict_pairs(users, items, distinct, model, 1)
alone = np.full_like(distinct, np.nan)
limit(32 << 20)
predict_pairs(users, items, alone, model, 1)
print(np.array_equal(distinct.view(np.uint32), alone.view(np.uint32)))
""",
}


@pytest.mark.parametrize("function", sorted(FALLBACK_BODIES))
def test_faster_route_without_its_memory(function):
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer's allocator reserves more address space than the limit")
    code = FALLBACK_SCRIPT.format(body=textwrap.dedent(FALLBACK_BODIES[function]))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "True\n"


@pytest.mark.parametrize("num_threads", [1, 8, 0])
def test_user_items_thread_count(predict, two_tower_model, num_threads):
    model, arrays, widths = two_tower_model(7, 9, 5, 6, 4, seed=8)
    user_ids = np.arange(7, dtype=np.int32)[::-1].copy()
    item_outputs = tower_outputs(arrays, "item", range(9), widths)
    first = np.zeros((7, 9), F32)
    predict.predict_user_items(user_ids, item_outputs, first, model, 1)
    again = np.zeros((7, 9), F32)
    predict.predict_user_items(user_ids, item_outputs, again, model, num_threads)
    assert np.array_equal(bits(first), bits(again))


def test_user_items_zero_output_width(predict, two_tower_model):
    model, _, _ = two_tower_model(3, 4, 2, 3, 0)
    scores_out = np.full((2, 4), np.nan, F32)
    predict.predict_user_items(np.array([1, 2], np.int32), np.zeros((4, 0), F32), scores_out,
                               model, 1)
    assert np.all(bits(scores_out) == 0)


# ---------------------------------------------------------------------------------------------
# Argument tests, messages and diagnostics


@pytest.mark.parametrize("user_ids", [np.zeros(0, np.int32), None])
def test_pairs_empty_batch_returns_at_once(predict, capfd, user_ids):
    scores = np.full(2, 5.0, F32)
    assert predict.predict_pairs(user_ids, np.zeros(3, np.int32), scores, None, -1, True) is None
    assert capfd.readouterr().err == ""
    assert np.all(scores == 5.0)


@pytest.mark.parametrize("item_ids, scores, message", [
    (np.zeros(4, np.int32), np.zeros(2, F32),
     "Shape mismatch: user_ids length (5) != item_ids length (4)"),
    (np.zeros(5, np.int32), np.zeros(6, F32),
     "Shape mismatch: scores output length (6) != n_pairs (5)"),
    (np.zeros(5, np.int32), None, "Shape mismatch: scores output length (0) != n_pairs (5)"),
])
def test_pairs_length_messages(predict, two_tower_model, item_ids, scores, message):
    model, _, _ = two_tower_model()
    with pytest.raises(ValueError, match=re.escape(message)):
        predict.predict_pairs(np.zeros(5, np.int32), item_ids, scores, model, 1)


def test_pairs_debug_line(predict, two_tower_model, capfd):
    model, _, _ = two_tower_model()
    users, items = random_pairs(7, 9, 3)
    pair_scores(predict, model, users, items, 0, verbose=True)
    assert capfd.readouterr().err == "[DEBUG] c_predict_pairs: n_pairs=3 num_threads=0\n"
    pair_scores(predict, model, users, items, 2)
    assert capfd.readouterr().err == ""


def test_user_items_debug_line(predict, two_tower_model, capfd):
    model, _, _ = two_tower_model()
    predict.predict_user_items(np.array([1, 2], np.int32), np.zeros((3, 4), F32),
                               np.zeros((2, 3), F32), model, 1, verbose=1)
    assert capfd.readouterr().err == (
        "[DEBUG] c_predict_user_items: n_users=2 n_items=3 num_threads=1\n")


@pytest.mark.parametrize("user_ids, item_outputs", [
    (np.zeros(0, np.int32), np.zeros((3, 4), F32)),
    (None, np.zeros((3, 4), F32)),
    (np.zeros(2, np.int32), np.zeros((0, 4), F32)),
    (np.zeros(2, np.int32), None),
])
def test_user_items_empty_returns_at_once(predict, capfd, user_ids, item_outputs):
    scores_out = np.full((1, 1), 5.0, F32)
    assert predict.predict_user_items(user_ids, item_outputs, scores_out, None, -1, True) is None
    assert capfd.readouterr().err == ""
    assert scores_out[0, 0] == 5.0


@pytest.mark.parametrize("scores_out, item_cols, message", [
    (None, 16, "Scores matrix shape (0, 0) must match (n_users=2, n_items=3)"),
    (np.zeros((3, 2), F32), 16, "Scores matrix shape (3, 2) must match (n_users=2, n_items=3)"),
    (np.zeros((2, 4), F32), 8, "Scores matrix shape (2, 4) must match (n_users=2, n_items=3)"),
    (np.zeros((2, 3), F32), 8,
     "Item output representation dimension (8) does not match model output_dim (16)"),
])
def test_user_items_shape_messages(predict, two_tower_model, scores_out, item_cols, message):
    model, _, _ = two_tower_model(output_dim=16)
    with pytest.raises(ValueError, match=re.escape(message)):
        predict.predict_user_items(np.zeros(2, np.int32), np.zeros((3, item_cols), F32),
                                   scores_out, model, 1)


@pytest.mark.parametrize("function, message", [
    ("predict_pairs", "Failed to allocate thread scratch pool for predict_pairs"),
    ("predict_user_items", "Failed to allocate thread scratch pool for predict_user_items"),
])
def test_negative_num_threads_cannot_get_a_pool(predict, two_tower_model, function, message):
    model, _, _ = two_tower_model()
    ids = np.array([1, 2], np.int32)
    out = np.full((2, 2), 5.0, F32)
    args = (ids, ids, out[0]) if function == "predict_pairs" else (ids, np.zeros((2, 4), F32), out)
    with pytest.raises(MemoryError, match=re.escape(message)):
        getattr(predict, function)(*args, model, -1)
    assert np.all(out == 5.0)


def test_negative_num_threads_with_empty_slices(predict, two_tower_model):
    # With both widths 0 the pool has no bytes to refuse; the team size itself is refused.
    model, _, _ = two_tower_model(3, 3, 2, 0, 0)
    ids = np.array([1, 2], np.int32)
    with pytest.raises(ValueError, match=re.escape("num_threads must be >= 0")):
        predict.predict_pairs(ids, ids, np.zeros(2, F32), model, -2)
    with pytest.raises(ValueError, match=re.escape("num_threads must be >= 0")):
        predict.predict_user_items(ids, np.zeros((2, 0), F32), np.zeros((2, 2), F32), model, -2)


def test_team_too_large_to_create(predict, two_tower_model):
    model, _, _ = two_tower_model()
    ids = np.array([1, 2], np.int32)
    with pytest.raises(ValueError, match=re.escape("num_threads must be <= 4096, got 100000")):
        predict.predict_pairs(ids, ids, np.zeros(2, F32), model, 100000)


def test_model_type_tested_after_conversions(predict):
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        predict.predict_pairs(np.zeros(2, np.int64), None, None, 3, 1)
    with pytest.raises(TypeError, match=re.escape(
            f"Argument 'model' has incorrect type (expected {MODEL_CLASS}, got int)")):
        predict.predict_pairs(np.zeros(2, np.int32), None, None, 3, 1)
    with pytest.raises(TypeError, match=re.escape(
            "predict_user_items() takes at least 5 positional arguments (4 given)")):
        predict.predict_user_items(None, None, None, None)


# ---------------------------------------------------------------------------------------------
# Inputs that the kernels must never see


def test_model_none_with_work(predict):
    ids = np.array([0, 1, 2], np.int32)
    with pytest.raises(ValueError, match=re.escape(
            "model is None; scoring 3 pairs needs a TwoTowerModel")):
        predict.predict_pairs(ids, ids, np.zeros(3, F32), None, 1)
    with pytest.raises(ValueError, match=re.escape(
            "model is None; scoring 3 users needs a TwoTowerModel")):
        predict.predict_user_items(ids, np.zeros((2, 4), F32), np.zeros((3, 2), F32), None, 1)


@pytest.mark.parametrize("users, items, message", [
    ([0, 7, 1], [0, 0, 0], "user_ids[1] is 7, not a row of model.user_embeddings (7 rows)"),
    ([0, 1, -1], [0, 0, 0], "user_ids[2] is -1, not a row of model.user_embeddings (7 rows)"),
    ([0, 1, 2], [9, 0, 0], "item_ids[0] is 9, not a row of model.item_embeddings (9 rows)"),
    ([0, 1, 2], [0, -2147483648, 0],
     "item_ids[1] is -2147483648, not a row of model.item_embeddings (9 rows)"),
])
def test_ids_outside_the_tables(predict, two_tower_model, users, items, message):
    model, _, _ = two_tower_model()
    scores = np.full(3, 5.0, F32)
    with pytest.raises(ValueError, match=re.escape(message)):
        predict.predict_pairs(np.array(users, np.int32), np.array(items, np.int32), scores,
                              model, 1)
    assert np.all(scores == 5.0)
    if message.startswith("user_ids"):
        with pytest.raises(ValueError, match=re.escape(message)):
            predict.predict_user_items(np.array(users, np.int32), np.zeros((2, 4), F32),
                                       np.zeros((3, 2), F32), model, 1)


@pytest.mark.parametrize("num_threads", [1, 3])
def test_scores_written_over_the_ids(predict, two_tower_model, num_threads):
    # Each score lands on the id read next: the ids are scored as they were at the call.
    model, arrays, widths = two_tower_model(seed=4)
    n = 300
    pairs = np.zeros(n + 1, np.int32)
    users, scores = pairs[:n], pairs[1:].view(F32)
    items = np.full(n, 8, np.int32)
    predict.predict_pairs(users, items, scores, model, num_threads)
    expected = reference_scores(arrays, widths, np.zeros(n, np.int32), items)
    assert np.array_equal(bits(scores), bits(expected))

    outputs = tower_outputs(arrays, "item", range(9), widths)
    block = np.zeros(n * 9 + 1, np.int32)
    users, scores_out = block[:n], block[1:].view(F32).reshape(n, 9)
    predict.predict_user_items(users, outputs, scores_out, model, num_threads)
    expected = np.array([reference_scores(arrays, widths, [0] * 9, range(9))] * n)
    assert np.array_equal(bits(scores_out), bits(expected))


def test_instance_never_initialised(predict, two_tower_model):
    from velquarry.models.sablecrest.Wickmere._kernel_types import TwoTowerModel

    class Lazy(TwoTowerModel):
        def __init__(self):
            pass  # never fills the layout: no arrays, widths 0

    ids = np.array([0], np.int32)
    with pytest.raises(ValueError, match=re.escape(
            "user_ids[0] is 0, not a row of model.user_embeddings (0 rows)")):
        predict.predict_pairs(ids, ids, np.zeros(1, F32), Lazy(), 1)
    with pytest.raises(ValueError, match=re.escape(
            "Item output representation dimension (4) does not match model output_dim (0)")):
        predict.predict_user_items(ids, np.zeros((2, 4), F32), np.zeros((1, 2), F32), Lazy(), 1)


@pytest.mark.parametrize("offset, value, message", [
    (4180, 9, "model.user_w1 has shape (5, 6), expected (5, 9) for embedding_dim=5, "
              "hidden_dim=9, output_dim=4"),
    (4176, 2, "model.user_embeddings has shape (7, 5), expected (7, 2) for embedding_dim=2, "
              "hidden_dim=6, output_dim=4"),
    (4184, 3, "model.user_w2 has shape (6, 4), expected (6, 3) for embedding_dim=5, "
              "hidden_dim=6, output_dim=3"),
    (4184, -1, "model.user_w2 has shape (6, 4), expected (6, -1) for embedding_dim=5, "
               "hidden_dim=6, output_dim=-1"),
])
def test_widths_disagreeing_with_arrays(predict, two_tower_model, offset, value, message):
    # A broken instance from some other types module: its widths no longer match its arrays.
    model, _, _ = two_tower_model()
    ctypes.c_int32.from_address(id(model) + offset).value = value
    ids = np.array([0, 1], np.int32)
    with pytest.raises(ValueError, match=re.escape(message)):
        predict.predict_pairs(ids, ids, np.zeros(2, F32), model, 1)
    if value >= 0:
        item_outputs = np.zeros((2, model.output_dim), F32)
        with pytest.raises(ValueError, match=re.escape(message)):
            predict.predict_user_items(ids, item_outputs, np.zeros((2, 2), F32), model, 1)


# ---------------------------------------------------------------------------------------------
# Module: kernel table and function objects


def test_kernel_table(predict, capsule_name):
    table = predict.__native_kernels__
    assert list(table) == ["c_predict_pairs", "c_predict_user_items"]
    names = [capsule_name(c) for c in table.values()]
    assert names == [SIGNATURE, SIGNATURE]


def test_function_objects(predict):
    assert "np" not in vars(predict)
    assert predict.__test__ == {}
    pairs, user_items = predict.predict_pairs, predict.predict_user_items
    for function in (pairs, user_items):
        assert function.__defaults__ == (False,)
        assert function.__module__ == PREDICT
        assert function.__qualname__ == function.__name__
        assert function.__code__.co_argcount == 6
    assert pairs.__code__.co_varnames == (
        "user_ids", "item_ids", "scores", "model", "num_threads", "verbose",
        "n_pairs", "hidden_dim", "output_dim", "stride", "scratch_pool")
    assert user_items.__code__.co_varnames == (
        "user_ids", "item_outputs", "scores_out", "model", "num_threads", "verbose",
        "n_users", "n_items", "hidden_dim", "output_dim", "stride", "scratch_pool")
    assert pairs.__doc__.startswith("predict_pairs(")
    assert "(user_id[i], item_id[i])" in pairs.__doc__
    assert user_items.__doc__.startswith("predict_user_items(")
    assert user_items.__doc__.splitlines()[-1] == (
        "`scores_out` shape must be (len(user_ids), item_outputs.shape[0]).")


def test_traceback_names_the_function(predict):
    with pytest.raises(ValueError) as raised:
        predict.predict_pairs(np.zeros(2, np.int32), None, None, None, 1)
    names = [entry.name for entry in raised.traceback]
    assert f"{PREDICT}.predict_pairs" in names


# ---------------------------------------------------------------------------------------------
# Native callers


# The published kernel keeps to its pool: every block of users packs the item tiles anew, and a
# team (with enough items to form one) shares the blocks of users.
@pytest.mark.parametrize("n_items", [37, 3000])
def test_user_items_kernel_scores_many_users_without_more_memory(predict, two_tower_model,
                                                                 n_items):
    from test_tower_kernels import ArrayView, view

    model, arrays, widths = two_tower_model(30, 2, 4, 7, 5, seed=12, wide=True)
    user_ids = np.arange(29, dtype=np.int32)[::-1].copy()
    item_outputs = np.random.default_rng(4).standard_normal((n_items, 5)).astype(F32)
    scores_out = np.full((29, n_items), np.nan, F32)
    pool = np.empty(2 * (7 + 5), F32)
    prototype = ctypes.CFUNCTYPE(None, ArrayView, ArrayView, ArrayView, ctypes.py_object,
                                 ctypes.c_int, ctypes.POINTER(ctypes.c_float), ctypes.c_int)
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = get_pointer(predict.__native_kernels__["c_predict_user_items"], SIGNATURE.encode())
    prototype(address)(view(user_ids), view(item_outputs), view(scores_out), model, 2,
                       pool.ctypes.data_as(ctypes.POINTER(ctypes.c_float)), 0)
    users = lane_tower_outputs(arrays, "user", user_ids, widths)
    expected = np.array([lane_dots(item_outputs, u) for u in users], F32)
    assert np.array_equal(bits(scores_out), bits(expected))


def test_kernel_without_the_lock(predict, two_tower_model):
    from test_tower_kernels import ArrayView, view

    model, arrays, widths = two_tower_model(7, 9, 5, 6, 4, seed=9, wide=True)
    users, items = random_pairs(7, 9, 40, seed=3)
    scores = np.full(40, np.nan, F32)
    pool = np.empty(3 * 2 * (6 + 4), F32)
    prototype = ctypes.CFUNCTYPE(None, ArrayView, ArrayView, ArrayView, ctypes.py_object,
                                 ctypes.c_int, ctypes.POINTER(ctypes.c_float), ctypes.c_int)
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = get_pointer(predict.__native_kernels__["c_predict_pairs"], SIGNATURE.encode())
    # A CFUNCTYPE call releases the interpreter lock: the kernel runs as a native caller would.
    prototype(address)(view(users), view(items), view(scores), model, 3,
                       pool.ctypes.data_as(ctypes.POINTER(ctypes.c_float)), 0)
    assert np.array_equal(bits(scores), bits(reference_scores(arrays, widths, users, items)))


# The runtime may grant a region fewer threads than it asks for (here OMP_THREAD_LIMIT=3 against
# num_threads=8): every split then shrinks to the threads it has, with one thread's bits.
FEWER_THREADS_SCRIPT = """
import numpy as np
from velquarry.models.sablecrest.Wickmere import _kernel_predict as kp
from velquarry.models.sablecrest.Wickmere._kernel_types import TwoTowerModel

def model(rows, d, h, o, seed):
    rng = np.random.default_rng(seed)
    arrays = []
    for _ in range(2):
        tower = [rng.standard_normal(s).astype(np.float32) * np.float32(0.3)
                 for s in ((rows, d), (d, h), (h,), (h, o), (o,))]
        arrays += tower + [np.zeros_like(a) for a in tower]
    return TwoTowerModel(*arrays, d, h, o)

def same(call):
    one, team = call(1), call(8)
    assert one.tobytes() == team.tobytes()

rng = np.random.default_rng(5)
for (d, h, o), n_users, n_items in [((16, 32, 16), 1024, 100), ((32, 64, 16), 1, 6000),
                                    ((256, 512, 64), 5, 3000), ((64, 128, 32), 16, 9000)]:
    m = model(64, d, h, o, n_items)
    users = rng.integers(0, 64, n_users).astype(np.int32)
    items = rng.standard_normal((n_items, o)).astype(np.float32)
    def call(t):
        out = np.empty((n_users, n_items), np.float32)
        kp.predict_user_items(users, items, out, m, t)
        return out
    same(call)
for (d, h, o), rows, pool, n in [((8, 16, 8), 20000, 20000, 3000), ((8, 16, 8), 300, 40, 40000),
                                 ((128, 256, 64), 100, 100, 5)]:
    m = model(rows, d, h, o, n)
    u = rng.integers(0, pool, n).astype(np.int32)
    v = rng.integers(0, pool, n).astype(np.int32)
    def call(t):
        out = np.empty(n, np.float32)
        kp.predict_pairs(u, v, out, m, t)
        return out
    same(call)
"""


def test_fewer_threads_than_asked():
    env = dict(os.environ, OMP_THREAD_LIMIT="3")
    done = subprocess.run([sys.executable, "-c", FEWER_THREADS_SCRIPT], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
