"""Shared fixtures of the test suite."""

import ctypes
import sys
import threading

import numpy as np
import pytest

from two_tower_reference import FIELDS

# ---------------------------------------------------------------------------------------------
# Two-tower models


def _tower_shapes(n_users, n_items, d, h, o):
    per_tower = {"embeddings": None, "w1": (d, h), "b1": (h,), "w2": (h, o), "b2": (o,)}
    shapes = {}
    for side, rows in (("user", n_users), ("item", n_items)):
        for name, shape in per_tower.items():
            shape = (rows, d) if shape is None else shape
            shapes[f"{side}_{name}"] = shape
            shapes[f"{side}_{name}_velocity"] = shape
    return shapes


def _array(rng, shape, pad, scale):
    """A float32 array of `shape`; two-dimensional ones with `pad` extra columns behind each row
    (a view over a wider buffer, so the row stride exceeds 4 x columns)."""
    values = (rng.standard_normal(shape) * scale).astype(np.float32)
    if len(shape) == 1 or pad == 0:
        return values
    wide = np.full((shape[0], shape[1] + pad), np.nan, dtype=np.float32)
    wide[:, : shape[1]] = values
    return wide[:, : shape[1]]


@pytest.fixture
def two_tower_model():
    """Builder of a TwoTowerModel over fresh random float32 arrays.

    build(n_users, n_items, embedding_dim, hidden_dim, output_dim, seed, wide=False) returns
    (model, arrays, widths): `arrays` maps the twenty field names to the NumPy arrays the model
    views (shared storage), `widths` is (embedding_dim, hidden_dim, output_dim). With `wide`,
    every two-dimensional array is a view over a wider NaN-padded buffer, parameters and velocity
    buffers with different paddings (so their row strides differ). Weights are scaled so that
    about half of the hidden units are inactive.
    """
    from velquarry.models.sablecrest.Wickmere._kernel_types import TwoTowerModel

    def build(n_users=7, n_items=9, embedding_dim=5, hidden_dim=6, output_dim=4, seed=0,
              wide=False):
        rng = np.random.default_rng(seed)
        shapes = _tower_shapes(n_users, n_items, embedding_dim, hidden_dim, output_dim)
        arrays = {}
        for field in FIELDS:
            pad = (5 if field.endswith("_velocity") else 3) if wide else 0
            scale = 0.1 if field.endswith("_velocity") else 0.7
            arrays[field] = _array(rng, shapes[field], pad, scale)
        widths = (embedding_dim, hidden_dim, output_dim)
        model = TwoTowerModel(*(arrays[f] for f in FIELDS), *widths)
        return model, arrays, widths

    return build


# ---------------------------------------------------------------------------------------------
# Hybrid model state (CSRMatrix, FastBrimTessel)

# FastBrimTessel's constructor parameters in order; the first twelve are its arrays.
MODEL_PARAMETERS = (
    "item_features", "item_feature_gradients", "item_feature_momentum", "item_biases",
    "item_bias_gradients", "item_bias_momentum", "user_features", "user_feature_gradients",
    "user_feature_momentum", "user_biases", "user_bias_gradients", "user_bias_momentum",
    "no_components", "adadelta", "learning_rate", "rho", "epsilon", "max_sampled",
)


@pytest.fixture(scope="session")
def hybrid_types():
    """The hybrid model's state module (`_kernel_types` of Orrisfold)."""
    from velquarry.models.brimtessel.Orrisfold import _kernel_types

    return _kernel_types


@pytest.fixture
def sparse_matrix():
    """Builder of a small canonical SciPy CSR matrix with int32 indices and float32 values.

    build(rows=4, cols=5, seed=0, empty_rows=(1,)) returns the matrix; the rows listed in
    `empty_rows` hold no entries, every other row at least one.
    """
    import scipy.sparse as sp

    def build(rows=4, cols=5, seed=0, empty_rows=(1,)):
        rng = np.random.default_rng(seed)
        dense = rng.uniform(0.5, 2.0, (rows, cols)).astype(np.float32)
        dense[rng.uniform(size=(rows, cols)) < 0.5] = 0.0
        for r in range(rows):
            if r in empty_rows:
                dense[r] = 0.0
            elif not dense[r].any():
                dense[r, r % cols] = 1.0
        matrix = sp.csr_matrix(dense)
        matrix.indices = matrix.indices.astype(np.int32)
        matrix.indptr = matrix.indptr.astype(np.int32)
        return matrix

    return build


@pytest.fixture
def model_arguments():
    """Builder of FastBrimTessel constructor arguments over fresh float32 arrays.

    build(n_item_features=4, n_user_features=3, no_components=2, seed=0) returns (args, arrays):
    `args` are the eighteen required arguments in order, `arrays` maps the twelve array parameter
    names to the NumPy arrays passed (the model views their storage).
    """

    def build(n_item_features=4, n_user_features=3, no_components=2, seed=0):
        rng = np.random.default_rng(seed)
        arrays = {}
        for name in MODEL_PARAMETERS[:12]:
            rows = n_item_features if name.startswith("item") else n_user_features
            shape = (rows, no_components) if "feature" in name else (rows,)
            arrays[name] = rng.uniform(0.1, 1.0, shape).astype(np.float32)
        numbers = [no_components, 0, 0.05, 0.95, 1e-6, 10]
        return [arrays[name] for name in MODEL_PARAMETERS[:12]] + numbers, arrays

    return build


# ---------------------------------------------------------------------------------------------
# Hybrid fitting problems


def _feature_rows(rng, rows, n_features, empty_rows):
    """A feature matrix in CSR form, one row per entity: rows in `empty_rows` hold nothing, the
    others one to four entries drawn with replacement (so some rows repeat a feature id), with
    float32 weights that include negative values and one exact zero."""
    import scipy.sparse as sp

    indptr, indices = [0], []
    for r in range(rows):
        count = 0 if r in empty_rows else int(rng.integers(2 if r == 0 else 1, 5))
        indices.extend(int(f) for f in rng.integers(0, n_features, count))
        indptr.append(len(indices))
    if rows > 1 and 0 not in empty_rows:
        indices[: indptr[1]] = [indices[0]] * indptr[1]  # row 0 repeats one feature
    data = rng.uniform(-0.5, 1.5, len(indices)).astype(np.float32)
    if len(data):
        data[len(data) // 2] = 0.0
    return sp.csr_matrix(
        (data, np.array(indices, dtype=np.int32), np.array(indptr, dtype=np.int32)),
        shape=(rows, n_features),
    )


@pytest.fixture
def hybrid_problem():
    """Builder of a small random hybrid fitting problem.

    build(seed=0, n_users=5, n_items=8, no_components=3, adadelta=False, max_sampled=6,
          learning_rate=0.05, rho=0.95, eps=1e-6, empty_item_rows=(2,), empty_user_rows=(1,),
          n_examples=24)
    returns a namespace with the SciPy matrices `item_matrix`, `user_matrix`, `interactions`
    (users x items, sorted rows), their CSRMatrix wrappers `item_features`, `user_features`,
    `interactions_csr`, the model arrays `arrays` (shared with `model`, a FastBrimTessel), and the
    examples `user_ids`, `item_ids`, `Y` (positives, zeros, a negative and a NaN), `sample_weight`
    (one negative) and `shuffle_indices` (a permutation). Feature matrices have two more features
    than entities; AdaGrad accumulators are positive.
    """
    import types

    import scipy.sparse as sp

    from velquarry.models.brimtessel.Orrisfold import _kernel_types as kt

    def build(seed=0, n_users=5, n_items=8, no_components=3, adadelta=False, max_sampled=6,
              learning_rate=0.05, rho=0.95, eps=1e-6, empty_item_rows=(2,),
              empty_user_rows=(1,), n_examples=24):
        rng = np.random.default_rng(seed)
        p = types.SimpleNamespace()
        p.item_matrix = _feature_rows(rng, n_items, n_items + 2, empty_item_rows)
        p.user_matrix = _feature_rows(rng, n_users, n_users + 2, empty_user_rows)
        dense = rng.uniform(size=(n_users, n_items)) < 0.35
        p.interactions = sp.csr_matrix(dense.astype(np.float32))
        p.interactions.indices = p.interactions.indices.astype(np.int32)
        p.interactions.indptr = p.interactions.indptr.astype(np.int32)
        p.item_features = kt.CSRMatrix(p.item_matrix)
        p.user_features = kt.CSRMatrix(p.user_matrix)
        p.interactions_csr = kt.CSRMatrix(p.interactions)

        arrays = {}
        for side, rows in (("item", n_items + 2), ("user", n_users + 2)):
            arrays[f"{side}_features"] = rng.normal(0, 0.4, (rows, no_components))
            arrays[f"{side}_feature_gradients"] = rng.uniform(0.5, 2.0, (rows, no_components))
            arrays[f"{side}_feature_momentum"] = rng.uniform(0.0, 0.5, (rows, no_components))
            arrays[f"{side}_biases"] = rng.normal(0, 0.4, rows)
            arrays[f"{side}_bias_gradients"] = rng.uniform(0.5, 2.0, rows)
            arrays[f"{side}_bias_momentum"] = rng.uniform(0.0, 0.5, rows)
        order = [f"{side}_{name}" for side in ("item", "user") for name in (
            "features", "feature_gradients", "feature_momentum", "biases", "bias_gradients",
            "bias_momentum")]
        p.arrays = {name: arrays[name].astype(np.float32) for name in order}
        p.model = kt.FastBrimTessel(*(p.arrays[name] for name in order), no_components,
                                    int(adadelta), learning_rate, rho, eps, max_sampled)

        users, items = p.interactions.nonzero()
        picks = rng.integers(0, len(users), n_examples)
        p.user_ids = users[picks].astype(np.int32)
        p.item_ids = items[picks].astype(np.int32)
        p.Y = np.ones(n_examples, dtype=np.float32)
        marked = rng.permutation(n_examples)[:4]
        p.Y[marked] = np.array([0.0, -1.0, np.nan, 0.0], dtype=np.float32)[: len(marked)]
        p.sample_weight = rng.uniform(0.2, 2.0, n_examples).astype(np.float32)
        p.sample_weight[n_examples // 3] = -0.5
        p.shuffle_indices = rng.permutation(n_examples).astype(np.int32)
        return p

    return build


# ---------------------------------------------------------------------------------------------
# Native entry points and the interpreter lock


@pytest.fixture(scope="session")
def capsule_name():
    """capsule_name(capsule) -> the name a kernel-table capsule carries (its signature text)."""
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.argtypes = [ctypes.py_object]
    get_name.restype = ctypes.c_char_p
    return lambda capsule: get_name(capsule).decode()


@pytest.fixture(scope="session")
def capsule_function(capsule_name):
    """capsule_function(capsule, prototype) -> the native function a kernel-table capsule holds,
    opened by the capsule's own name and called through ctypes.CFUNCTYPE(*prototype)."""
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    get_pointer.restype = ctypes.c_void_p

    def open_function(capsule, prototype):
        address = get_pointer(capsule, capsule_name(capsule).encode())
        return ctypes.CFUNCTYPE(*prototype)(address)

    return open_function


def _helper_ran_during(call):
    """Whether a Python thread, woken just before `call()`, got to run before it returned. With
    an endless switch interval the calling thread gives up the interpreter lock only where it
    releases it explicitly, so the helper can look at `returned` during the call only if the
    call released the lock. Whether the helper is scheduled in time is up to the system."""
    go = threading.Event()
    returned = [False]
    seen_during_call = []

    def helper():
        go.wait()
        seen_during_call.append(not returned[0])

    thread = threading.Thread(target=helper)
    thread.start()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e6)
    try:
        go.set()
        call()
        returned[0] = True
        thread.join()
    finally:
        sys.setswitchinterval(interval)
    return seen_during_call == [True]


@pytest.fixture(scope="session")
def releases_the_lock():
    """releases_the_lock(prepare) -> whether a call releases the interpreter lock while it runs.

    prepare(count) builds a call over `count` examples and returns it as a function of no
    arguments. A call that kept the lock would never let a helper thread in; one that releases
    it does so unless the system leaves the helper waiting for the whole call, so calls of 2000,
    4000, ... 64000 examples are tried until the helper gets in.
    """
    return lambda prepare: any(_helper_ran_during(prepare(2000 * 2 ** attempt))
                               for attempt in range(6))
