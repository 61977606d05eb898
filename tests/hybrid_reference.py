"""Independent reference of the hybrid model's fitting arithmetic, for bit-for-bit comparison.

Written from the model's definition with NumPy scalars: `np.float32` where a value is a flt,
Python floats (IEEE double) where it is a double, every sum in the stated order. flt(x) rounds a
double to the nearest float32; squares are written x * x. Vector operations are used only across
independent lanes (the components of a representation), never to reorder a sum.

The model is a `RefModel` holding copies of the twelve arrays and the scalar fields; matrices are
SciPy CSR matrices (int32 indices and indptr, float32 data), read entry by entry.

Below the reference: what the three fit test files share to compare models, to record the draw
from random_state, to build their arguments and to alter a problem (built by the
`hybrid_problem` fixture) into one the epoch must refuse.
"""

import ctypes
import importlib
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

F32 = np.float32

ARRAY_FIELDS = (
    "item_features",
    "item_feature_gradients",
    "item_feature_momentum",
    "item_biases",
    "item_bias_gradients",
    "item_bias_momentum",
    "user_features",
    "user_feature_gradients",
    "user_feature_momentum",
    "user_biases",
    "user_bias_gradients",
    "user_bias_momentum",
)

MAX_SCALE = 1000000.0

libc = ctypes.CDLL(None)
libc.rand.restype = ctypes.c_int
libc.srand.argtypes = [ctypes.c_uint]


def flt(x):
    """A double rounded to the nearest float32."""
    return F32(float(x))


class RefModel:
    """Copies of a model's arrays and fields; `from_native` reads a FastBrimTessel."""

    def __init__(self, arrays, no_components, adadelta, learning_rate, rho, eps, max_sampled,
                 item_scale=1.0, user_scale=1.0):
        for name in ARRAY_FIELDS:
            setattr(self, name, np.array(arrays[name], dtype=np.float32, copy=True))
        self.no_components = int(no_components)
        self.adadelta = int(adadelta)
        self.learning_rate = F32(learning_rate)
        self.rho = F32(rho)
        self.eps = F32(eps)
        self.max_sampled = int(max_sampled)
        self.item_scale = float(item_scale)
        self.user_scale = float(user_scale)
        self.folds = 0  # folds run by the rescale test (not the final one)

    @classmethod
    def from_native(cls, model):
        arrays = {name: np.asarray(getattr(model, name)) for name in ARRAY_FIELDS}
        return cls(arrays, model.no_components, model.adadelta, model.learning_rate, model.rho,
                   model.eps, model.max_sampled, model.item_scale, model.user_scale)

    def side(self, side):
        """(embeddings, biases, embedding gradients, bias gradients, embedding momentum,
        bias momentum, scale) of 'item' or 'user'."""
        return tuple(getattr(self, f"{side}_{name}") for name in (
            "features", "biases", "feature_gradients", "bias_gradients", "feature_momentum",
            "bias_momentum")) + (getattr(self, f"{side}_scale"),)


def row_range(matrix, row):
    return int(matrix.indptr[row]), int(matrix.indptr[row + 1])


def representation(matrix, embeddings, biases, n, row, scale):
    """Embedding part 0..n-1 and bias part n of one matrix row, weights times `scale`."""
    out = np.zeros(n + 1, dtype=np.float32)
    start, stop = row_range(matrix, row)
    for i in range(start, stop):
        f = int(matrix.indices[i])
        w = flt(float(matrix.data[i]) * float(scale))
        # Each component is its own lane: float32 product, then float32 sum, in entry order.
        out[:n] = w * embeddings[f, :n] + out[:n]
        out[n] = w * biases[f] + out[n]
    return out


def score(a, b, n):
    """Bias parts first, then the products one at a time, all in float32."""
    s = a[n] + b[n]
    for i in range(n):
        s = s + a[i] * b[i]
    return F32(s)


def adaptive_step(p, g, u, index, w, gradient, model, alpha):
    """One AdaGrad or AdaDelta step on p[index] with its lazy L2 factor; returns the rate."""
    w = float(w)
    if model.adadelta == 0:
        g_old = g[index]
        rate = float(model.learning_rate) / math.sqrt(float(g_old))
        stepped = p[index] - flt((rate * w) * gradient)
        p[index] = stepped
        wg = w * gradient
        g[index] = flt(wg * wg) + g_old
        p[index] = flt(rate * alpha + 1.0) * stepped
        return rate
    c = 1.0 - float(model.rho)
    wg = w * gradient
    g[index] = flt(float(model.rho * g[index]) + c * (wg * wg))
    u_old = u[index]
    rate = math.sqrt(float(u_old + model.eps)) / math.sqrt(float(g[index] + model.eps))
    step = (rate * gradient) * w
    u[index] = flt(c * (step * step) + float(u_old * model.rho))
    p[index] = flt(rate * alpha + 1.0) * (p[index] - flt(step))
    return rate


def bias_update(matrix, start, stop, biases, gradients, momentum, gradient, model, alpha):
    total = 0.0
    for i in range(start, stop):
        f = int(matrix.indices[i])
        total = total + adaptive_step(biases, gradients, momentum, f, matrix.data[i], gradient,
                                      model, alpha)
    return total


def embedding_update(matrix, embeddings, gradients, momentum, j, start, stop, gradient, model,
                     alpha):
    total = 0.0
    for i in range(start, stop):
        f = int(matrix.indices[i])
        total = total + adaptive_step(embeddings, gradients, momentum, (f, j), matrix.data[i],
                                      gradient, model, alpha)
    return total


def pairwise_update(item_matrix, user_matrix, model, user_repr, pos_repr, neg_repr, user_id,
                    positive_item_id, negative_item_id, loss, item_alpha, user_alpha):
    """Bias steps, embedding steps per component, then the scales grow by the mean rate (both
    left alone when the three rows are empty)."""
    loss = float(loss)
    pos = row_range(item_matrix, positive_item_id)
    neg = row_range(item_matrix, negative_item_id)
    user = row_range(user_matrix, user_id)
    ie, ib, ieg, ibg, iem, ibm, _ = model.side("item")
    ue, ub, ueg, ubg, uem, ubm, _ = model.side("user")

    s = bias_update(item_matrix, *pos, ib, ibg, ibm, -loss, model, item_alpha)
    s = bias_update(item_matrix, *neg, ib, ibg, ibm, loss, model, item_alpha) + s
    s = bias_update(user_matrix, *user, ub, ubg, ubm, loss, model, user_alpha) + s
    for j in range(model.no_components):
        u, p, q = user_repr[j], pos_repr[j], neg_repr[j]
        s = embedding_update(item_matrix, ie, ieg, iem, j, *pos, float(u) * -loss, model,
                             item_alpha) + s
        s = embedding_update(item_matrix, ie, ieg, iem, j, *neg, float(u) * loss, model,
                             item_alpha) + s
        s = embedding_update(user_matrix, ue, ueg, uem, j, *user, float(q - p) * loss, model,
                             user_alpha) + s
    count = (model.no_components + 1) * (
        (user[1] - user[0]) + (neg[1] - neg[0]) + (pos[1] - pos[0]))
    if count == 0:
        return
    mean_rate = s / float(count)
    model.user_scale = (mean_rate * user_alpha + 1.0) * model.user_scale
    model.item_scale = (mean_rate * item_alpha + 1.0) * model.item_scale


def fold_scales(model):
    """Divides every stored embedding and bias by its side's scale; both scales back to 1.0."""
    n = model.no_components
    for side in ("item", "user"):
        embeddings, biases, *_, scale = model.side(side)
        for i in range(embeddings.shape[0]):
            # Each element is divided on its own: a lane-wise operation.
            embeddings[i, :n] = (embeddings[i, :n].astype(np.float64) / scale).astype(np.float32)
            biases[i] = flt(float(biases[i]) / scale)
    model.item_scale = 1.0
    model.user_scale = 1.0


def rescale_if_needed(model):
    if model.item_scale > MAX_SCALE or model.user_scale > MAX_SCALE:
        fold_scales(model)
        model.folds += 1


def warp_log_rank(item_rows, sampled):
    """log(max(floor((rows - 1) / sampled), 1.0))."""
    return math.log(max(math.floor(float(item_rows - 1) / float(sampled)), 1.0))


def warp_negative(item_matrix, interactions, model, user_repr, user_id, positive_prediction):
    """WARP negative sampling with the C library's rand(): (negative id or None, draws, its
    representation)."""
    threshold = positive_prediction - 1.0
    start, stop = row_range(interactions, user_id)
    row = {int(x) for x in interactions.indices[start:stop]}
    sampled = 0
    item_rows = item_matrix.shape[0]
    while sampled < model.max_sampled:
        sampled += 1
        candidate = libc.rand() % item_rows
        neg_repr = representation(item_matrix, model.item_features, model.item_biases,
                                  model.no_components, candidate, model.item_scale)
        negative_prediction = float(score(user_repr, neg_repr, model.no_components))
        if negative_prediction > threshold and candidate not in row:
            return candidate, sampled, neg_repr
    return None, sampled, None


MAX_LOSS = 10.0


def clamp_loss(loss):
    """A WARP loss capped at MAX_LOSS."""
    return MAX_LOSS if loss > MAX_LOSS else loss


def warp_step(item_matrix, user_matrix, interactions, model, user_id, positive_item_id,
              user_repr, pos_repr, positive_prediction, item_alpha, user_alpha, weight=None):
    """What follows a scored positive in a WARP epoch: negatives drawn until one violates the
    margin, the log-rank loss (times `weight` where the epoch weighs it) capped, the pairwise
    update, and then the rescale test in any case."""
    negative_item_id, sampled, neg_repr = warp_negative(
        item_matrix, interactions, model, user_repr, user_id, positive_prediction)
    if negative_item_id is not None:
        loss = warp_log_rank(item_matrix.shape[0], sampled)
        if weight is not None:
            loss = loss * float(weight)
        pairwise_update(item_matrix, user_matrix, model, user_repr, pos_repr, neg_repr, user_id,
                        positive_item_id, negative_item_id, clamp_loss(loss), item_alpha,
                        user_alpha)
    rescale_if_needed(model)


def bits(array):
    """The raw bits of a float32 (or float64) array, for exact comparison."""
    array = np.ascontiguousarray(array)
    return array.view(np.uint32 if array.dtype == np.float32 else np.uint64)


def assert_model_equal(native, reference):
    """Every array and both scales of a FastBrimTessel equal the reference's, bit for bit."""
    for name in ARRAY_FIELDS:
        got = np.asarray(getattr(native, name))
        want = getattr(reference, name)
        assert got.shape == want.shape, name
        assert np.array_equal(bits(got), bits(want)), name
    for name in ("item_scale", "user_scale"):
        got, want = getattr(native, name), getattr(reference, name)
        assert np.float64(got).view(np.uint64) == np.float64(want).view(np.uint64), name


def snapshot(model):
    """The raw bits of every array of the model (None where a field holds None)."""
    arrays = {name: getattr(model, name) for name in ARRAY_FIELDS}
    return {name: None if a is None else bits(np.asarray(a)).copy() for name, a in arrays.items()}


def assert_unchanged(model, before):
    """Every array of the model still holds the bits of `before` (a snapshot)."""
    after = snapshot(model)
    for name in ARRAY_FIELDS:
        assert (after[name] is None) == (before[name] is None), name
        assert after[name] is None or np.array_equal(after[name], before[name]), name


# ---------------------------------------------------------------------------------------------
# Fit test support

ORRISFOLD = "velquarry.models.brimtessel.Orrisfold"


def fit_fixtures(name, module_fixture):
    """The module-scoped fixtures of the fit `name`: its module, under the fixture name
    `module_fixture`, and the function itself, under `name`. Assign both in a test module:
    `warp_module, fit_warp = fit_fixtures("fit_warp", "warp_module")`."""

    @pytest.fixture(scope="module", name=module_fixture)
    def module():
        return importlib.import_module(f"{ORRISFOLD}._kernel_{name}")

    @pytest.fixture(scope="module", name=name)
    def function(request):
        return getattr(request.getfixturevalue(module_fixture), name)

    return module, function


INT32_MAX = 2147483647


class RecordingState:
    """A random_state that records its randint calls and delegates them to a RandomState.
    `meddle`, when given, runs first in each call: randint is the caller's code and may change
    what the epoch reads."""

    def __init__(self, seed=0, meddle=None):
        self.inner = np.random.RandomState(seed)
        self.meddle = meddle
        self.calls = []

    def randint(self, *args, **kwargs):
        if self.meddle is not None:
            self.meddle()
        self.calls.append((args, kwargs))
        return self.inner.randint(*args, **kwargs)


def pairwise_arguments(p, **overrides):
    """fit_warp's and fit_bpr's arguments over problem `p` (one thread, no regularisation), with
    `overrides` applied."""
    args = dict(
        item_features=p.item_features,
        user_features=p.user_features,
        interactions=p.interactions_csr,
        user_ids=p.user_ids,
        item_ids=p.item_ids,
        Y=p.Y,
        sample_weight=p.sample_weight,
        shuffle_indices=p.shuffle_indices,
        model=p.model,
        learning_rate=0.05,
        item_alpha=0.0,
        user_alpha=0.0,
        num_threads=1,
        random_state=np.random.RandomState(0),
    )
    args.update(overrides)
    return args


def csr32(dense):
    """A SciPy CSR matrix of `dense` with float32 values and int32 indices and indptr."""
    matrix = sp.csr_matrix(np.asarray(dense, dtype=np.float32))
    matrix.indices = matrix.indices.astype(np.int32)
    matrix.indptr = matrix.indptr.astype(np.int32)
    return matrix


def csr(kt, matrix, **attributes):
    """A CSRMatrix over `matrix` (kt: the _kernel_types module), then `attributes` assigned."""
    wrapped = kt.CSRMatrix(matrix)
    for name, value in attributes.items():
        setattr(wrapped, name, value)
    return wrapped


def replace_at(array, index, value):
    """A copy of `array` with entry `index` set to `value`."""
    array = array.copy()
    array[index] = value
    return array


def rand_untouched(seed, call):
    """Whether `call()` left the C library's rand() where srand(seed) put it."""
    libc.srand(seed)
    first = libc.rand()
    libc.srand(seed)
    call()
    return libc.rand() == first


def run_short_of_memory(setup, call):
    """Runs `setup` and then `call` in a fresh interpreter whose address space is limited to
    256 MiB more than it has mapped after `setup`, so that an allocation of gigabytes in `call`
    fails; returns the finished process. Both see `kt`, `np`, `sp` and `empty(rows)`, a
    CSRMatrix of `rows` rows without entries."""
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer's allocator reserves more address space than the limit")
    code = textwrap.dedent("""
        import resource
        import numpy as np, scipy.sparse as sp
        from velquarry.models.brimtessel.Orrisfold import _kernel_types as kt
        empty = lambda rows: kt.CSRMatrix(sp.csr_matrix((rows, 1), dtype=np.float32))
    """) + textwrap.dedent(setup) + textwrap.dedent("""
        with open("/proc/self/status") as status:
            size = next(int(l.split()[1]) for l in status if l.startswith("VmSize")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), resource.RLIM_INFINITY))
    """) + textwrap.dedent(call)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)


def first_positive_row(p):
    """The first example, in visiting order, whose Y is positive."""
    return next(int(r) for r in p.shuffle_indices if p.Y[r] > 0)


def first_other_row(p):
    """The first example, in visiting order, whose Y is not positive."""
    return next(int(r) for r in p.shuffle_indices if not p.Y[r] > 0)


def decreasing_indptr(p, kt):
    """item_features with indptr[3] below indptr[2], and the message that refuses it."""
    indptr = p.item_matrix.indptr.copy()
    indptr[3] = indptr[2] - 1
    return (dict(item_features=csr(kt, p.item_matrix, indptr=indptr)),
            f"item_features.indptr[3] is {indptr[3]}, less than indptr[2] = {indptr[2]}")


def set_model_attribute(p, name, value):
    """Assigns a field of the problem's model; returns no argument overrides."""
    setattr(p.model, name, value)
    return {}


def id_at_positive_row(name, value, bound):
    """A mutation that sets id array `name` (user_ids or item_ids) to `value` at the first
    positive example, outside [0, bound)."""
    return lambda p, kt: (
        {name: replace_at(getattr(p, name), first_positive_row(p), value)},
        f"{name}[{first_positive_row(p)}] is {value}, outside [0, {bound})")


# (id, mutate) of the inputs that fit_warp and fit_bpr refuse alike: mutate(p, kt) alters
# problem `p` (kt: the _kernel_types module) and returns the argument overrides and the exact
# message of the ValueError that refuses them.
PAIRWISE_BAD_INPUTS = [
    ("item_features None", lambda p, kt: (dict(item_features=None), "item_features is None")),
    ("user_features None", lambda p, kt: (dict(user_features=None), "user_features is None")),
    ("interactions None", lambda p, kt: (dict(interactions=None), "interactions is None")),
    ("model None", lambda p, kt: (dict(model=None), "model is None")),
    ("user id too large", id_at_positive_row("user_ids", 99, 5)),
    ("user id negative", id_at_positive_row("user_ids", -1, 5)),
    ("user id beyond interactions", lambda p, kt: (
        dict(interactions=kt.CSRMatrix(p.interactions[:3]),
             user_ids=replace_at(p.user_ids, first_positive_row(p), 4)),
        f"user_ids[{first_positive_row(p)}] is 4, outside [0, 3)")),
    ("sample_weight short", lambda p, kt: (
        dict(sample_weight=p.sample_weight[:0]),
        f"sample_weight has 0 entries, but entry {first_positive_row(p)} is read")),
    ("sample_weight None", lambda p, kt: (
        dict(sample_weight=None),
        f"sample_weight is None, but entry {first_positive_row(p)} is read")),
    ("shuffle short", lambda p, kt: (
        dict(shuffle_indices=p.shuffle_indices[:10]),
        "shuffle_indices has 10 entries, but 24 are read")),
    ("shuffle out of range", lambda p, kt: (
        dict(shuffle_indices=replace_at(p.shuffle_indices, 5, 24)),
        "shuffle_indices[5] is 24, outside [0, 24)")),
    ("indptr decreasing", decreasing_indptr),
    ("no_components beyond columns", lambda p, kt: (
        set_model_attribute(p, "no_components", 5),
        "model.item_features has 3 columns, fewer than no_components = 5")),
    ("bias gradients None", lambda p, kt: (
        set_model_attribute(p, "item_bias_gradients", None),
        f"item_features.indices holds feature id {p.item_matrix.indices.max()}, but "
        "model.item_bias_gradients is None")),
]
