"""Independent reference of the hybrid model's fitting arithmetic, for bit-for-bit comparison.

Written from the model's definition with NumPy scalars: `np.float32` where a value is a flt,
Python floats (IEEE double) where it is a double, every sum in the stated order. flt(x) rounds a
double to the nearest float32; squares are written x * x. Vector operations are used only across
independent lanes (the components of a representation), never to reorder a sum.

The model is a `RefModel` holding copies of the twelve arrays and the scalar fields; matrices are
SciPy CSR matrices (int32 indices and indptr, float32 data), read entry by entry.
"""

import ctypes
import math

import numpy as np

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
