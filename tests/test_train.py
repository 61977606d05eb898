"""fit_two_tower: one epoch of pairwise (BPR) two-tower training.

With one thread an epoch is fully determined by its inputs, so it is compared bit for bit with
an independent reference written here (forward pass: tests/two_tower_reference.py; backward
update: tests/test_tower_kernels.py) on all twenty arrays, velocities included. With several
threads the updates race by design, so a planted problem checks that training still learns.
Then the seed draw, the interpreter lock, the documented edge cases and the input checks.
"""

import ctypes
import importlib
import json
import re
import subprocess
import sys
import traceback

import numpy as np
import pytest

from test_tower_kernels import (
    backward_update,
    copies,
    flt_pointer,
    padding_intact,
    sigmoid_reference,
    tower_views,
    view,
    xorshift32,
)
from two_tower_reference import F32, FIELDS, bits, dot, tower, tower_forward

F64 = np.float64
TRAIN = "velquarry.models.sablecrest.Wickmere._kernel_train"
SEED_HIGH = 2147483647


@pytest.fixture(scope="module")
def train():
    return importlib.import_module(TRAIN)


# ---------------------------------------------------------------------------------------------
# Reference epoch (one thread)


def reference_epoch(arrays, widths, user_ids, positive_item_ids, shuffle_indices, seed,
                    learning_rate, momentum):
    """One epoch on `arrays` (changed in place) from one thread's seed; returns the final seed."""
    d, h, o = widths
    n_items = arrays["item_embeddings"].shape[0]
    user, user_velocity = tower_views(arrays, "user")
    item, item_velocity = tower_views(arrays, "item")
    state = int(seed)
    for i in range(len(user_ids)):
        e = shuffle_indices[i]
        u, p = int(user_ids[e]), int(positive_item_ids[e])
        state = xorshift32(state)
        neg = state % n_items
        user_hidden, user_out = tower_forward(user, u, d, h, o)
        pos_hidden, pos_out = tower_forward(item, p, d, h, o)
        neg_hidden, neg_out = tower_forward(item, neg, d, h, o)
        x = F32(dot(pos_out, user_out, o) - dot(neg_out, user_out, o))
        s = sigmoid_reference(x)
        g = F32(1.0 - F64(s))
        user_grad = np.array([F32(F32(-g * pos_out[k]) + F32(g * neg_out[k])) for k in range(o)],
                             dtype=F32)
        pos_grad = np.array([F32(-g * user_out[k]) for k in range(o)], dtype=F32)
        neg_grad = np.array([F32(g * user_out[k]) for k in range(o)], dtype=F32)
        backward_update(user, user_velocity, u, user_hidden, user_grad, d, h, o, learning_rate,
                        momentum)
        backward_update(item, item_velocity, p, pos_hidden, pos_grad, d, h, o, learning_rate,
                        momentum)
        backward_update(item, item_velocity, neg, neg_hidden, neg_grad, d, h, o, learning_rate,
                        momentum)
    return state


def examples(n_users, n_items, count, seed):
    rng = np.random.default_rng(seed)
    user_ids = rng.integers(0, n_users, count).astype(np.int32)
    positive_item_ids = rng.integers(0, n_items, count).astype(np.int32)
    shuffle_indices = rng.permutation(count).astype(np.int32)
    return user_ids, positive_item_ids, shuffle_indices


MODEL_CASES = [
    pytest.param(dict(), False, id="dense"),
    pytest.param(dict(), True, id="wide-rows"),
    pytest.param(dict(n_items=1), False, id="one-item"),
    pytest.param(dict(hidden_dim=0), True, id="H0"),
    pytest.param(dict(subclass=True), True, id="subclass"),
    pytest.param(dict(reverse_rows=True), True, id="rows-backwards"),
]


@pytest.mark.parametrize("shape, wide", MODEL_CASES)
def test_one_thread_epochs_match_reference(train, two_tower_model, shape, wide):
    shape = dict(shape)
    subclass = shape.pop("subclass", False)
    reverse_rows = shape.pop("reverse_rows", False)
    model, arrays, widths = two_tower_model(seed=21, wide=wide, **shape)
    if reverse_rows:
        # Views with a negative row stride.
        arrays = {name: a[::-1] if a.ndim == 2 else a for name, a in arrays.items()}
    if subclass or reverse_rows:
        model = rebuild(model, arrays, widths, subclass)
    n_users = arrays["user_embeddings"].shape[0]
    n_items = arrays["item_embeddings"].shape[0]
    # A second model with the same inputs: repeated calls are deterministic.
    twin, twin_arrays, _ = two_tower_model(seed=21, wide=wide, **shape)
    if reverse_rows:
        twin_arrays = {name: a[::-1] if a.ndim == 2 else a for name, a in twin_arrays.items()}
        twin = rebuild(twin, twin_arrays, widths, False)
    expected = copies(arrays)
    rng_seed, twin_seed, ref_seed = (np.random.default_rng(77) for _ in range(3))
    for epoch in range(2):
        user_ids, positive_item_ids, shuffle_indices = examples(n_users, n_items, 25, epoch)
        for m, random_state in ((model, rng_seed), (twin, twin_seed)):
            assert train.fit_two_tower(user_ids, positive_item_ids, shuffle_indices, m, 0.01, 0.9,
                                       1, random_state) is None
        (seed,) = ref_seed.integers(1, SEED_HIGH, size=1, dtype=np.uint32)
        reference_epoch(expected, widths, user_ids, positive_item_ids, shuffle_indices, seed,
                        0.01, 0.9)
        for name in FIELDS:
            assert np.isfinite(arrays[name]).all(), (epoch, name)
            assert np.array_equal(bits(arrays[name]), bits(expected[name])), (epoch, name)
            assert np.array_equal(bits(twin_arrays[name]), bits(arrays[name])), (epoch, name)
    assert all(padding_intact(a) for a in arrays.values())


def rebuild(model, arrays, widths, subclass):
    """A new model over `arrays`, of a subclass of the model's class when asked."""

    class Derived(type(model)):
        pass

    return (Derived if subclass else type(model))(*(arrays[f] for f in FIELDS), *widths)


def test_shuffle_order_and_repeated_examples(train, two_tower_model):
    # Positions visit examples through shuffle_indices, which may repeat one and skip others.
    model, arrays, widths = two_tower_model(seed=3)
    expected = copies(arrays)
    user_ids = np.array([0, 1, 2, 3], dtype=np.int32)
    positive_item_ids = np.array([8, 7, 6, 5], dtype=np.int32)
    shuffle_indices = np.array([3, 3, 0, 1, 0, 2], dtype=np.int32)[:4]
    train.fit_two_tower(user_ids, positive_item_ids, shuffle_indices, model, 0.1, 0.5, 1,
                        np.random.default_rng(5))
    (seed,) = np.random.default_rng(5).integers(1, SEED_HIGH, size=1, dtype=np.uint32)
    reference_epoch(expected, widths, user_ids, positive_item_ids, shuffle_indices, seed, 0.1,
                    0.5)
    for name in FIELDS:
        assert np.array_equal(bits(arrays[name]), bits(expected[name])), name


def tame(arrays, scale=0.2):
    """Scale the weights of a wider model down, so that its scores stay finite for an epoch."""
    for name in FIELDS:
        arrays[name][...] = arrays[name] * F32(scale)


@pytest.mark.parametrize("widths, count", [((37, 40, 19), 20), ((9, 70, 35), 6),
                                           ((3, 1100, 2), 3)],
                         ids=["lanes-and-tails", "wide-layer-blocks", "units-beyond-one-pass"])
def test_one_thread_epoch_at_other_widths(train, two_tower_model, widths, count):
    # Inputs beyond a whole number of vector blocks, outputs beyond whole vectors, layers wide
    # enough for the forward pass's wider blocks of one and two rows, and more hidden units than
    # the update lists at once.
    model, arrays, _ = two_tower_model(5, 6, *widths, seed=8, wide=True)
    tame(arrays)
    expected = copies(arrays)
    user_ids, positive_item_ids, shuffle_indices = examples(5, 6, count, 4)
    train.fit_two_tower(user_ids, positive_item_ids, shuffle_indices, model, 0.02, 0.9, 1,
                        np.random.default_rng(3))
    (seed,) = np.random.default_rng(3).integers(1, SEED_HIGH, size=1, dtype=np.uint32)
    reference_epoch(expected, widths, user_ids, positive_item_ids, shuffle_indices, seed, 0.02,
                    0.9)
    for name in FIELDS:
        assert np.array_equal(bits(arrays[name]), bits(expected[name])), name


# ---------------------------------------------------------------------------------------------
# Several threads


def planted_problem(two_tower_model, n_clusters=4, per_cluster=8, seed=0):
    """Users like exactly the items of their own cluster."""
    n = n_clusters * per_cluster
    model, arrays, widths = two_tower_model(n_users=n, n_items=n, embedding_dim=8, hidden_dim=16,
                                            output_dim=8, seed=seed)
    for name in FIELDS:
        scale = 0.0 if name.endswith("_velocity") else 0.5 / 0.7
        arrays[name][...] = arrays[name] * F32(scale)
    cluster = np.arange(n) // per_cluster
    pairs = [(u, i) for u in range(n) for i in range(n) if cluster[u] == cluster[i]]
    user_ids = np.array([u for u, _ in pairs], dtype=np.int32)
    positive_item_ids = np.array([i for _, i in pairs], dtype=np.int32)
    return model, arrays, widths, cluster, user_ids, positive_item_ids


def tower_outputs_fast(arrays, side):
    emb, w1, b1, w2, b2 = (np.asarray(a, dtype=F64) for a in tower(arrays, side))
    return np.maximum(emb @ w1 + b1, 0) @ w2 + b2


def auc(arrays, cluster):
    """Share of (user, liked item, other item) triples ranked correctly."""
    scores = tower_outputs_fast(arrays, "user") @ tower_outputs_fast(arrays, "item").T
    liked = cluster[:, None] == cluster[None, :]
    correct = total = 0
    for u in range(len(cluster)):
        pos, neg = scores[u, liked[u]], scores[u, ~liked[u]]
        correct += (pos[:, None] > neg[None, :]).sum()
        total += pos.size * neg.size
    return correct / total


def test_several_threads_learn_a_planted_problem(train, two_tower_model):
    model, arrays, _, cluster, user_ids, positive_item_ids = planted_problem(two_tower_model)
    untrained = auc(arrays, cluster)
    rng = np.random.default_rng(1)
    for _ in range(20):
        shuffle_indices = rng.permutation(len(user_ids)).astype(np.int32)
        train.fit_two_tower(user_ids, positive_item_ids, shuffle_indices, model, 0.01, 0.5, 4,
                            rng)
    trained = auc(arrays, cluster)
    assert all(np.isfinite(arrays[name]).all() for name in FIELDS)
    assert untrained < 0.6 and trained > 0.9, (untrained, trained)


class HeldSeeds:
    """A random state that hands out an array the test keeps, so that the seeds the team's
    threads advance can be read after the call."""

    def __init__(self, n):
        self.seeds = np.arange(101, 101 + n, dtype=np.uint32)
        self.drawn = self.seeds.copy()

    def integers(self, low, high, size, dtype):
        return self.seeds[:size]


def xorshift_steps(start, end, limit):
    """How many xorshift32 steps lead from `start` to `end` (at most `limit`), else None."""
    state = int(start)
    for steps in range(limit + 1):
        if state == int(end):
            return steps
        state = xorshift32(state)
    return None


@pytest.mark.parametrize("num_threads", [2, 4, 8])
def test_one_position_on_a_team_matches_the_reference(train, two_tower_model, num_threads):
    # A team runs its positions through the shared accesses. With a single position one thread
    # does all the work, whichever it is, and the result is that of the reference from its seed.
    model, arrays, widths = two_tower_model(5, 6, 9, 70, 35, seed=14, wide=True)
    tame(arrays)
    expected = copies(arrays)
    user_ids, positive_item_ids, shuffle_indices = examples(5, 6, 1, 2)
    state = HeldSeeds(num_threads)
    train.fit_two_tower(user_ids, positive_item_ids, shuffle_indices, model, 0.02, 0.9,
                        num_threads, state)
    moved = np.flatnonzero(state.seeds != state.drawn)
    assert len(moved) == 1
    (t,) = moved
    assert state.seeds[t] == xorshift32(int(state.drawn[t]))
    reference_epoch(expected, widths, user_ids, positive_item_ids, shuffle_indices,
                    state.drawn[t], 0.02, 0.9)
    for name in FIELDS:
        assert np.array_equal(bits(arrays[name]), bits(expected[name])), name


def test_what_a_team_keeps_under_any_interleaving(train, two_tower_model):
    # Whatever the interleaving: every position draws once from the seed of the thread that
    # runs it; users without examples keep their embedding rows; hidden units that are inactive
    # for every row never have their first-layer weights, biases or velocities written.
    n_users, n_items, num_threads = 12, 10, 4
    model, arrays, _ = two_tower_model(n_users, n_items, 24, 40, 19, seed=6)
    tame(arrays)
    never_active = np.arange(0, 40, 3)
    for side in ("user", "item"):
        arrays[f"{side}_b1"][never_active] = -1e30
    before = copies(arrays)
    count = 300
    user_ids, positive_item_ids, shuffle_indices = examples(n_users - 3, n_items, count, 1)
    state = HeldSeeds(num_threads)
    train.fit_two_tower(user_ids, positive_item_ids, shuffle_indices, model, 0.01, 0.9,
                        num_threads, state)
    steps = [xorshift_steps(a, b, count) for a, b in zip(state.drawn, state.seeds)]
    assert None not in steps and sum(steps) == count
    for name in ("user_embeddings", "user_embeddings_velocity"):
        assert np.array_equal(bits(arrays[name][n_users - 3:]), bits(before[name][n_users - 3:]))
    for side in ("user", "item"):
        for name in (f"{side}_w1", f"{side}_w1_velocity"):
            assert np.array_equal(bits(arrays[name][:, never_active]),
                                  bits(before[name][:, never_active])), name
        for name in (f"{side}_b1", f"{side}_b1_velocity"):
            assert np.array_equal(bits(arrays[name][never_active]),
                                  bits(before[name][never_active])), name
    assert all(np.isfinite(arrays[name]).all() for name in FIELDS)


class PreparedSeeds:
    """A random state that hands out a fixed seed array from plain Python code (NumPy's own
    generators may release the interpreter lock while they draw)."""

    def __init__(self, n):
        self.seeds = np.arange(1, n + 1, dtype=np.uint32)

    def integers(self, low, high, size, dtype):
        return self.seeds[:size].copy()


def training_call(train, model, count):
    """A one-thread fit_two_tower call over `count` examples."""
    user_ids, positive_item_ids, shuffle_indices = examples(7, 9, count, 0)
    return lambda: train.fit_two_tower(user_ids, positive_item_ids, shuffle_indices, model,
                                       0.001, 0.5, 1, PreparedSeeds(1))


def test_interpreter_lock_released_for_the_loop(train, two_tower_model, releases_the_lock):
    model, _, _ = two_tower_model(embedding_dim=16, hidden_dim=32, output_dim=16)
    assert releases_the_lock(lambda count: training_call(train, model, count))


# ---------------------------------------------------------------------------------------------
# The native epoch kernel, entered without the interpreter lock


def test_kernel_without_the_lock_and_default_team(train, two_tower_model, capsule_function,
                                                  capfd):
    # ctypes releases the lock around the call; num_threads 0 takes the OpenMP default team.
    from test_tower_kernels import PROTOTYPES

    kernel = capsule_function(train.__native_kernels__["c_fit_two_tower"],
                              PROTOTYPES["c_fit_two_tower"])

    model, arrays, widths = two_tower_model(seed=2)
    before = copies(arrays)
    user_ids, positive_item_ids, shuffle_indices = examples(7, 9, 40, 1)
    team_bound = 512  # seeds and slices for any default team size
    seeds = np.arange(1, team_bound + 1, dtype=np.uint32)
    pool = np.empty(team_bound * (4 * widths[1] + 6 * widths[2]), dtype=np.float32)
    kernel(view(user_ids), view(positive_item_ids), view(shuffle_indices), id(model), 0.05, 0.9,
           0, view(seeds), flt_pointer(pool), 1)
    assert capfd.readouterr().err == (
        "[DEBUG] c_fit_two_tower: no_examples=40 num_threads=0 learning_rate=0.05000 "
        "momentum=0.900\n")
    assert not np.array_equal(arrays["user_w1"], before["user_w1"])
    assert (seeds != np.arange(1, team_bound + 1)).sum() >= 1


# ---------------------------------------------------------------------------------------------
# Diagnostics


def test_debug_line(train, two_tower_model, capfd):
    model, _, _ = two_tower_model()
    user_ids, positive_item_ids, shuffle_indices = examples(7, 9, 3, 0)
    train.fit_two_tower(user_ids, positive_item_ids, shuffle_indices, model, 0.05, 0.9, 2,
                        np.random.default_rng(0), verbose=True)
    assert capfd.readouterr().err == (
        "[DEBUG] c_fit_two_tower: no_examples=3 num_threads=2 learning_rate=0.05000 "
        "momentum=0.900\n")
    train.fit_two_tower(user_ids, positive_item_ids, shuffle_indices, model, 0.05, 0.9, 2,
                        np.random.default_rng(0))
    assert capfd.readouterr().err == ""


class Untouchable:
    """A random state that must not be looked at."""

    def __getattribute__(self, name):
        raise AssertionError(f"random_state.{name} was looked up")


@pytest.mark.parametrize("verbose, line", [
    (True, "[WARN] fit_two_tower: no_examples=0, skipping\n"),
    (False, ""),
    (None, ""),  # omitted
])
@pytest.mark.parametrize("user_ids", [None, np.zeros(0, dtype=np.int32)], ids=["None", "empty"])
def test_empty_epoch(train, capfd, verbose, line, user_ids):
    extra = {} if verbose is None else {"verbose": verbose}
    assert train.fit_two_tower(user_ids, None, None, None, 0.05, 0.9, 0, Untouchable(),
                               **extra) is None
    assert capfd.readouterr().err == line


@pytest.mark.parametrize("num_threads", [0, -3])
def test_num_threads_must_be_positive(train, two_tower_model, num_threads):
    model, _, _ = two_tower_model()
    user_ids, positive_item_ids, shuffle_indices = examples(7, 9, 3, 0)
    with pytest.raises(ValueError, match=re.escape("num_threads must be > 0")) as error:
        train.fit_two_tower(user_ids, positive_item_ids, shuffle_indices, model, 0.05, 0.9,
                            num_threads, Untouchable())
    assert TRAIN + ".fit_two_tower" in [frame.name for frame in
                                        traceback.extract_tb(error.tb)]


def test_num_threads_beyond_what_a_team_can_start(train, two_tower_model):
    # The OpenMP runtime ends the process when it cannot start the requested threads.
    model, _, _ = two_tower_model()
    user_ids, positive_item_ids, shuffle_indices = examples(7, 9, 3, 0)
    with pytest.raises(ValueError, match=re.escape("num_threads must be <= 4096, got 100000")):
        train.fit_two_tower(user_ids, positive_item_ids, shuffle_indices, model, 0.05, 0.9,
                            100000, Untouchable())


def test_model_tested_after_conversions(train):
    ids = np.zeros(2, dtype=np.int32)
    with pytest.raises(TypeError) as error:
        train.fit_two_tower(ids, ids, ids, "not a model", "not a number", 0.9, 1, Untouchable())
    assert str(error.value) == "must be real number, not str"
    with pytest.raises(TypeError, match=re.escape(
            "Argument 'model' has incorrect type (expected "
            "velquarry.models.sablecrest.Wickmere._kernel_types.TwoTowerModel, got str)")):
        train.fit_two_tower(ids, ids, ids, "not a model", 0.05, 0.9, 1, Untouchable())


# ---------------------------------------------------------------------------------------------
# The seed draw


class Recorder:
    """A random state that records the calls made on it."""

    def __init__(self, integers=True, randint=True):
        self.calls = []
        self.has_integers, self.has_randint = integers, randint

    def __getattr__(self, name):
        if name == "integers" and self.has_integers:
            def integers(*args, **kwargs):
                self.calls.append(("integers", args, kwargs))
                return np.arange(1, kwargs["size"] + 1, dtype=np.uint32)
            return integers
        if name == "randint" and self.has_randint:
            def randint(*args, **kwargs):
                self.calls.append(("randint", args, kwargs))
                return Drawn(self, kwargs["size"])
            return randint
        raise AttributeError(name)


class Drawn:
    def __init__(self, recorder, size):
        self.recorder, self.size = recorder, size

    def astype(self, *args, **kwargs):
        self.recorder.calls.append(("astype", args, kwargs))
        return np.arange(1, self.size + 1, dtype=np.int64).astype(*args)


def fit_with(train, two_tower_model, random_state, num_threads=3):
    model, _, _ = two_tower_model()
    user_ids, positive_item_ids, shuffle_indices = examples(7, 9, 5, 0)
    return train.fit_two_tower(user_ids, positive_item_ids, shuffle_indices, model, 0.05, 0.9,
                               num_threads, random_state)


def test_integers_preferred(train, two_tower_model):
    state = Recorder()
    fit_with(train, two_tower_model, state)
    assert state.calls == [("integers", (1, SEED_HIGH), {"size": 3, "dtype": np.uint32})]


def test_randint_then_astype(train, two_tower_model):
    state = Recorder(integers=False)
    fit_with(train, two_tower_model, state)
    assert state.calls == [("randint", (1, SEED_HIGH), {"size": 3}),
                           ("astype", (np.uint32,), {})]


def test_neither_integers_nor_randint(train, two_tower_model):
    with pytest.raises(AttributeError, match="randint"):
        fit_with(train, two_tower_model, Recorder(integers=False, randint=False))


def test_raising_integers_attribute_propagates(train, two_tower_model):
    class Broken:
        randint_called = False

        @property
        def integers(self):
            raise RuntimeError("integers is broken")

        def randint(self, *args, **kwargs):
            Broken.randint_called = True

    with pytest.raises(RuntimeError, match="integers is broken"):
        fit_with(train, two_tower_model, Broken())
    assert not Broken.randint_called


def test_seeds_that_are_not_uint32(train, two_tower_model):
    class Wrong:
        def integers(self, low, high, size, dtype):
            return np.arange(1, size + 1, dtype=np.int32)

    with pytest.raises(ValueError, match=re.escape("Buffer dtype mismatch, expected 'unsigned "
                                                   "int' but got 'int'")):
        fit_with(train, two_tower_model, Wrong())


def test_np_from_the_module_then_the_builtins_module(train, two_tower_model, monkeypatch):
    # `np` is the module's global, else the builtins module's attribute; the builtins of the
    # calling code (here an empty dict) play no part.
    import builtins

    monkeypatch.delattr(train, "np")
    monkeypatch.delattr(builtins, "np", raising=False)
    model, _, _ = two_tower_model()
    user_ids, positive_item_ids, shuffle_indices = examples(7, 9, 3, 0)
    state = Recorder()
    caller = {"__builtins__": {}, "fit": train.fit_two_tower, "state": state, "model": model,
              "ids": (user_ids, positive_item_ids, shuffle_indices)}
    call = "fit(*ids, model, 0.05, 0.9, 2, state)"
    with pytest.raises(NameError, match=re.escape("name 'np' is not defined")):
        exec(call, caller)
    assert state.calls == []
    monkeypatch.setattr(builtins, "np", np, raising=False)
    exec(call, caller)
    assert state.calls == [("integers", (1, SEED_HIGH), {"size": 2, "dtype": np.uint32})]


# ---------------------------------------------------------------------------------------------
# Inputs the epoch could not honour


class FixedSeeds:
    def __init__(self, value):
        self.value = value

    def integers(self, *args, **kwargs):
        return self.value


def bad_call(two_tower_model, change):
    """Arguments of a valid call (3 examples, 7 users, 9 items, 2 threads) after `change`."""
    model, arrays, widths = two_tower_model()
    call = dict(user_ids=np.array([0, 6, 3], dtype=np.int32),
                positive_item_ids=np.array([8, 0, 4], dtype=np.int32),
                shuffle_indices=np.array([2, 0, 1], dtype=np.int32),
                model=model, learning_rate=0.05, momentum_coef=0.9, num_threads=2,
                random_state=np.random.default_rng(0))
    change(call, two_tower_model)
    return call, arrays


def set_width(call, field_offset, value):
    ctypes.c_int32.from_address(id(call["model"]) + field_offset).value = value


def empty_items_model(call, build):
    call["model"], _, _ = build(n_items=0)


def derived_without_init(call, build):
    from velquarry.models.sablecrest.Wickmere._kernel_types import TwoTowerModel

    class Bare(TwoTowerModel):
        def __init__(self):
            pass

    call["model"] = Bare()


def huge_hidden_model(call, build):
    # A model whose pool for 128 threads needs 2**31 floats; the arrays are zero-filled lazily.
    from velquarry.models.sablecrest.Wickmere._kernel_types import TwoTowerModel

    h = 2 ** 22
    arrays = []
    for rows in (7, 9):
        tower_arrays = [np.zeros((rows, 1), np.float32), np.zeros((1, h), np.float32),
                        np.zeros(h, np.float32), np.zeros((h, 0), np.float32),
                        np.zeros(0, np.float32)]
        arrays += tower_arrays + tower_arrays
    call["model"] = TwoTowerModel(*arrays, 1, h, 0)
    call["num_threads"] = 128


def ids_over_model_memory(call, build):
    # Valid user ids whose storage is the item tower's second-layer bias, which training writes.
    model, arrays, _ = build()
    arrays["item_b2"][:3] = call["user_ids"].view(np.float32)
    call.update(model=model, user_ids=arrays["item_b2"].view(np.int32)[:3])


def seeds_over_shuffle_indices(call, build):
    call["random_state"] = FixedSeeds(call["shuffle_indices"].view(np.uint32))


BAD_INPUTS = [
    ("model None", lambda c, b: c.update(model=None),
     "model is None; training 3 examples needs a TwoTowerModel"),
    ("short shuffle", lambda c, b: c.update(shuffle_indices=c["shuffle_indices"][:2]),
     "shuffle_indices has 2 entries, fewer than the 3 examples"),
    ("None shuffle", lambda c, b: c.update(shuffle_indices=None),
     "shuffle_indices has 0 entries, fewer than the 3 examples"),
    ("short positives", lambda c, b: c.update(positive_item_ids=c["positive_item_ids"][:1]),
     "positive_item_ids has 1 entries, fewer than the 3 examples"),
    ("shuffle too big", lambda c, b: c["shuffle_indices"].__setitem__(1, 3),
     "shuffle_indices[1] is 3, outside the 3 examples"),
    ("shuffle negative", lambda c, b: c["shuffle_indices"].__setitem__(2, -1),
     "shuffle_indices[2] is -1, outside the 3 examples"),
    ("user too big", lambda c, b: c["user_ids"].__setitem__(0, 7),
     "user_ids[0] is 7, not a row of model.user_embeddings (7 rows)"),
    ("user negative", lambda c, b: c["user_ids"].__setitem__(1, -2147483648),
     "user_ids[1] is -2147483648, not a row of model.user_embeddings (7 rows)"),
    ("positive too big", lambda c, b: c["positive_item_ids"].__setitem__(2, 9),
     "positive_item_ids[2] is 9, not a row of model.item_embeddings (9 rows)"),
    ("positive negative", lambda c, b: c["positive_item_ids"].__setitem__(0, -1),
     "positive_item_ids[0] is -1, not a row of model.item_embeddings (9 rows)"),
    ("no items", empty_items_model,
     "model.item_embeddings has 0 rows; negative items need between 1 and 2147483647"),
    ("subclass without init", derived_without_init,
     "model.item_embeddings has 0 rows; negative items need between 1 and 2147483647"),
    ("few seeds", lambda c, b: c.update(random_state=FixedSeeds(np.ones(1, np.uint32))),
     "random_state gave 1 seeds, fewer than num_threads=2"),
    ("None seeds", lambda c, b: c.update(random_state=FixedSeeds(None)),
     "random_state gave 0 seeds, fewer than num_threads=2"),
    ("hidden_dim off", lambda c, b: set_width(c, 4180, 7),
     "model.user_w1 has shape (5, 6), expected (5, 7) for embedding_dim=5, hidden_dim=7, "
     "output_dim=4"),
    ("output_dim negative", lambda c, b: set_width(c, 4184, -1),
     "model.user_w2 has shape (6, 4), expected (6, -1) for embedding_dim=5, hidden_dim=6, "
     "output_dim=-1"),
    ("embedding_dim off", lambda c, b: set_width(c, 4176, 4),
     "model.user_embeddings has shape (7, 5), expected (7, 4) for embedding_dim=4, "
     "hidden_dim=6, output_dim=4"),
    ("ids alias the model", ids_over_model_memory,
     "user_ids shares memory with model.item_b2, which training writes"),
    ("seeds alias the ids", seeds_over_shuffle_indices,
     "shuffle_indices shares memory with the seeds drawn from random_state, which training "
     "writes"),
    ("pool beyond 32 bits", huge_hidden_model,
     "num_threads=128 with hidden_dim=4194304 and output_dim=0 needs a scratch pool of "
     "2147483648 floats, more than 2147483647"),
]


@pytest.mark.parametrize("change, message", [pytest.param(c, m, id=i) for i, c, m in BAD_INPUTS])
def test_bad_inputs_raise_before_training(train, two_tower_model, change, message):
    call, arrays = bad_call(two_tower_model, change)
    before = copies(arrays)
    with pytest.raises(ValueError, match=re.escape(message)):
        train.fit_two_tower(**call)
    for name in FIELDS:
        assert np.array_equal(bits(arrays[name]), bits(before[name])), name


def test_velocity_shape_checked(train, two_tower_model):
    # The stand-in refuses such a model, so swap a velocity buffer in behind its back.
    model, arrays, widths = two_tower_model()
    other, _, _ = two_tower_model(n_users=3)
    # user_embeddings_velocity is field 5: record at 16 + 5 * 208.
    offset = 16 + 5 * 208
    size = 208
    keep = ctypes.string_at(id(model) + offset, size)
    ctypes.memmove(id(model) + offset, id(other) + offset, size)
    try:
        with pytest.raises(ValueError, match=re.escape(
                "model.user_embeddings_velocity has shape (3, 5), expected (7, 5)")):
            train.fit_two_tower(np.array([6], np.int32), np.array([0], np.int32),
                                np.array([0], np.int32), model, 0.05, 0.9, 1,
                                np.random.default_rng(0))
    finally:
        ctypes.memmove(id(model) + offset, keep, size)


# ---------------------------------------------------------------------------------------------
# Loading: the class import of TwoTowerModel with its size test, and the numpy import. Each case
# runs in a fresh interpreter with a doctored types module (or numpy) in the module table, then
# tries again with the real one.

TYPES_NAME = "velquarry.models.sablecrest.Wickmere._kernel_types"
SIZE_CHANGED = TYPES_NAME + ".TwoTowerModel size changed, may indicate binary incompatibility."

LOAD_ATTEMPTS = """
import importlib, json, sys, traceback, types, warnings

def fake_types(model_class):
    module = types.ModuleType(%(types)r)
    module.TwoTowerModel = model_class
    return module

def sized_class(size):
    return type("TwoTowerModel", (), {"__slots__": tuple(f"s{i}" for i in range((size - 16) // 8))})

def attempt():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            module = importlib.import_module(%(train)r)
        except BaseException as error:
            names = [frame.name for frame in traceback.extract_tb(error.__traceback__)]
            return {"error": type(error).__name__, "message": str(error),
                    "init_entry": "init " + %(train)r in names}
    size_warnings = [str(w.message) for w in caught if "size changed" in str(w.message)]
    return {"error": None, "size_warnings": size_warnings,
            "has_fit": hasattr(module, "fit_two_tower"), "has_np": hasattr(module, "np")}

results = []
saved = {name: sys.modules.get(name) for name in (%(types)r, "numpy")}
%(doctor)s
results.append(attempt())
for name, module in saved.items():
    if module is None:
        sys.modules.pop(name, None)
    else:
        sys.modules[name] = module
results.append(attempt())
print(json.dumps(results))
"""

LOAD_CASES = [
    ("larger", f"sys.modules[{TYPES_NAME!r}] = fake_types(sized_class(4200))",
     {"error": None, "size_warnings": [SIZE_CHANGED + " Expected 4192 from C header, got 4200 "
                                                      "from PyObject"],
      "has_fit": True, "has_np": True}),
    ("smaller", f"sys.modules[{TYPES_NAME!r}] = fake_types(sized_class(4184))",
     {"error": "ValueError", "message": SIZE_CHANGED + " Expected 4192 from C header, got 4184 "
                                                       "from PyObject",
      "init_entry": True}),
    ("not a class", f"sys.modules[{TYPES_NAME!r}] = fake_types(42)",
     {"error": "TypeError", "message": TYPES_NAME + ".TwoTowerModel is not a type object",
      "init_entry": True}),
    ("types module missing", f"sys.modules[{TYPES_NAME!r}] = None",
     {"error": "ModuleNotFoundError", "message": f"import of {TYPES_NAME} halted; None in "
                                                 "sys.modules",
      "init_entry": True}),
    ("numpy missing", "sys.modules['numpy'] = None",
     {"error": "ModuleNotFoundError", "message": "import of numpy halted; None in sys.modules",
      "init_entry": True}),
]


@pytest.mark.parametrize("doctor, first", [pytest.param(d, f, id=i) for i, d, f in LOAD_CASES])
def test_loading_with_doctored_imports(doctor, first):
    code = LOAD_ATTEMPTS % {"types": TYPES_NAME, "train": TRAIN, "doctor": doctor}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    outcome, retry = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcome == first
    # A failed load is forgotten: the next import starts over and succeeds.
    if first["error"] is not None:
        assert retry == {"error": None, "size_warnings": [], "has_fit": True, "has_np": True}


def test_fit_two_tower_introspection(train):
    function = train.fit_two_tower
    assert function.__name__ == function.__qualname__ == "fit_two_tower"
    assert function.__module__ == TRAIN
    assert function.__defaults__ == (False,)
    assert function.__doc__ == (
        "fit_two_tower(int[::1] user_ids, int[::1] positive_item_ids, int[::1] shuffle_indices, "
        "TwoTowerModel model, double learning_rate, double momentum_coef, int num_threads, "
        "random_state, bool verbose=False)\n\n"
        "One epoch of pairwise two-tower training (BPR loss).\n"
        "Allocates thread-safe contiguous scratch space prior to parallel execution.")
    code = function.__code__
    assert code.co_argcount == 9
    assert code.co_varnames == (
        "user_ids", "positive_item_ids", "shuffle_indices", "model", "learning_rate",
        "momentum_coef", "num_threads", "random_state", "verbose", "no_examples", "hidden_dim",
        "output_dim", "stride", "seed_values", "random_states", "scratch_pool")
    assert train.__test__ == {}
    assert train.np is np
