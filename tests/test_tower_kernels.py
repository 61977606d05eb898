"""The training module's native kernels, reached the way a native consumer reaches them: through
the module's kernel table, opening each capsule by its own name and calling the address.

The scalar kernels are checked against exact values; the tower forward pass and backward update
bit for bit against independent references written here with NumPy float32/float64 scalars in
the defined order (the forward reference is shared: tests/two_tower_reference.py).
"""

import ctypes
import math

import numpy as np
import pytest

from two_tower_reference import F32, bits, tower_forward

F64 = np.float64

# ---------------------------------------------------------------------------------------------
# Native access


class ArrayView(ctypes.Structure):
    """The 208-byte view record that the kernels take by value."""

    _fields_ = [
        ("holder", ctypes.c_void_p),
        ("data", ctypes.c_void_p),
        ("shape", ctypes.c_int64 * 8),
        ("strides", ctypes.c_int64 * 8),
        ("suboffsets", ctypes.c_int64 * 8),
    ]


assert ctypes.sizeof(ArrayView) == 208


def view(array):
    """A view record over a NumPy array (no holder: the test keeps the array alive)."""
    record = ArrayView()
    record.data = array.ctypes.data
    for axis, (extent, stride) in enumerate(zip(array.shape, array.strides)):
        record.shape[axis] = extent
        record.strides[axis] = stride
        record.suboffsets[axis] = -1
    return record


def flt_pointer(array):
    return array.ctypes.data_as(ctypes.POINTER(ctypes.c_float))


FLT_P = ctypes.POINTER(ctypes.c_float)
UINT_P = ctypes.POINTER(ctypes.c_uint)

PROTOTYPES = {
    "c_dot": (ctypes.c_float, FLT_P, FLT_P, ctypes.c_int),
    "c_sigmoid": (ctypes.c_float, ctypes.c_float),
    "c_rand_r": (ctypes.c_uint, UINT_P),
    "tower_backward_update": (None, *[ArrayView] * 10, ctypes.c_int, FLT_P, FLT_P,
                              ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_double,
                              ctypes.c_double, FLT_P),
    "tower_forward_single": (None, *[ArrayView] * 5, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                             ctypes.c_int, FLT_P, FLT_P),
    "c_fit_two_tower": (None, ArrayView, ArrayView, ArrayView, ctypes.c_void_p,
                        ctypes.c_double, ctypes.c_double, ctypes.c_int, ArrayView, FLT_P,
                        ctypes.c_int),
}


@pytest.fixture(scope="module")
def kernel(capsule_function):
    """kernel(name) -> the callable native kernel, opened with its capsule's own name."""
    from velquarry.models.sablecrest.Wickmere import _kernel_train

    return lambda name: capsule_function(_kernel_train.__native_kernels__[name], PROTOTYPES[name])


# ---------------------------------------------------------------------------------------------
# Kernel table


def test_kernel_table_signature_texts(capsule_name):
    from velquarry.models.sablecrest.Wickmere import _kernel_train

    views = lambda n: ", ".join(["ArrayView"] * n)  # noqa: E731
    assert {k: capsule_name(c) for k, c in _kernel_train.__native_kernels__.items()} == {
        "c_dot": "flt (flt *, flt *, int)",
        "c_sigmoid": "flt (flt)",
        "c_rand_r": "unsigned int (unsigned int *)",
        "tower_backward_update":
            f"void ({views(10)}, int, flt *, flt *, int, int, int, double, double, flt *)",
        "tower_forward_single": f"void ({views(5)}, int, int, int, int, flt *, flt *)",
        "c_fit_two_tower": "void (ArrayView, ArrayView, ArrayView, TwoTowerModelObject *, "
                           "double, double, int, ArrayView, flt *, int)",
    }


# ---------------------------------------------------------------------------------------------
# Scalar kernels


def sigmoid_reference(x):
    d = float(x)
    if d > 0:
        return F32(1.0 / (math.exp(-d) + 1.0))
    e = math.exp(d)
    return F32(e / (e + 1.0))


@pytest.mark.parametrize(
    "x, expected",
    [
        (0.0, 0.5),
        (-0.0, 0.5),
        (1.0, 0.7310586),
        (-1.0, 0.26894143),
        (20.0, 1.0),
        (math.inf, 1.0),
        (-math.inf, 0.0),
        (-100.0, None),  # subnormal, checked below
        (3.5, None),
        (-17.25, None),
        (1e-8, None),
    ],
)
def test_c_sigmoid(kernel, x, expected):
    result = F32(kernel("c_sigmoid")(x))
    assert bits(result) == bits(sigmoid_reference(x))
    if expected is not None:
        assert result == F32(expected)
    if x == -100.0:
        assert 0 < result < np.finfo(np.float32).tiny
        assert result == pytest.approx(3.78e-44, rel=0.05)


def test_c_sigmoid_nan(kernel):
    assert math.isnan(kernel("c_sigmoid")(math.nan))


def xorshift32(x):
    x ^= (x << 13) & 0xFFFFFFFF
    x ^= x >> 17
    x ^= (x << 5) & 0xFFFFFFFF
    return x


@pytest.mark.parametrize("state", [1, 0, 2147483646, 0xFFFFFFFF, 123456789])
def test_c_rand_r(kernel, state):
    cell = ctypes.c_uint(state)
    result = kernel("c_rand_r")(ctypes.byref(cell))
    assert result == cell.value == xorshift32(state)
    if state == 1:
        assert result == 270369
    if state == 0:
        assert result == 0


def test_c_rand_r_zero_stays_zero(kernel):
    cell = ctypes.c_uint(0)
    assert [kernel("c_rand_r")(ctypes.byref(cell)) for _ in range(5)] == [0] * 5


@pytest.mark.parametrize("n", [0, -1, -2147483648])
def test_c_dot_empty_reads_nothing(kernel, n):
    # Null vectors: a kernel that read them would crash.
    result = kernel("c_dot")(None, None, n)
    assert bits(F32(result)) == bits(F32(0.0))


def test_c_dot_adds_in_order(kernel):
    a = np.array([100000000, 1, -100000000], dtype=np.float32)
    b = np.ones(3, dtype=np.float32)
    assert kernel("c_dot")(flt_pointer(a), flt_pointer(b), 3) == 0.0


def test_c_dot_matches_reference(kernel):
    from two_tower_reference import dot

    rng = np.random.default_rng(3)
    a = (rng.standard_normal(37) * 10).astype(np.float32)
    b = rng.standard_normal(37).astype(np.float32)
    for n in (1, 2, 17, 37):
        assert bits(F32(kernel("c_dot")(flt_pointer(a), flt_pointer(b), n))) == bits(dot(a, b, n))


# ---------------------------------------------------------------------------------------------
# Tower kernels: references


def velocity_step(p, v, index, t, momentum):
    """v <- flt(double(v) * mu - t); p <- flt(p + v) with the stored v."""
    v[index] = F32(F64(v[index]) * momentum - t)
    p[index] = F32(p[index] + v[index])


def backward_update(params, velocity, r, h, g, d, hd, o, learning_rate, momentum):
    """One momentum step on a tower, in the five steps of its definition. Arrays change in
    place; returns the hidden-gradient scratch q."""
    emb, w1, b1, w2, b2 = params
    v_emb, v_w1, v_b1, v_w2, v_b2 = velocity
    q = np.zeros(hd, dtype=F32)
    for i in range(o):
        for j in range(hd):
            q[j] = F32(q[j] + F32(g[i] * w2[j, i]))
    for i in range(o):
        m = F64(g[i]) * learning_rate
        for j in range(hd):
            velocity_step(w2, v_w2, (j, i), F64(h[j]) * m, momentum)
        velocity_step(b2, v_b2, i, m, momentum)
    for i in range(hd):
        if h[i] <= 0:
            continue
        n = F64(q[i]) * learning_rate
        for j in range(d):
            velocity_step(w1, v_w1, (j, i), F64(emb[r, j]) * n, momentum)
        velocity_step(b1, v_b1, i, n, momentum)
    for k in range(d):
        s = F32(0.0)
        for j in range(hd):
            if h[j] > 0:
                s = F32(s + F32(w1[k, j] * q[j]))
        velocity_step(emb, v_emb, (r, k), F64(s) * learning_rate, momentum)
    return q


# ---------------------------------------------------------------------------------------------
# Tower kernels through the table


def tower_views(arrays, side):
    names = ("embeddings", "w1", "b1", "w2", "b2")
    params = [arrays[f"{side}_{n}"] for n in names]
    velocity = [arrays[f"{side}_{n}_velocity"] for n in names]
    return params, velocity


def copies(arrays):
    return {name: array.copy() for name, array in arrays.items()}


def assert_arrays_equal(actual, expected):
    for name in expected:
        assert np.array_equal(bits(actual[name]), bits(expected[name])), name


def padding_intact(array):
    """The columns behind the rows of a view over a wider NaN-padded buffer are untouched."""
    base = array.base
    if base is None or base.shape == array.shape:
        return True
    return np.all(np.isnan(base[:, array.shape[1]:]))


WIDTH_CASES = [
    pytest.param((5, 6, 4), id="D5-H6-O4"),
    pytest.param((5, 0, 4), id="H0"),
    pytest.param((5, 6, 0), id="O0"),
    pytest.param((0, 6, 4), id="D0"),
]


@pytest.mark.parametrize("widths", WIDTH_CASES)
@pytest.mark.parametrize("wide", [False, True], ids=["dense", "wide-rows"])
def test_tower_forward_single(kernel, two_tower_model, widths, wide):
    _, arrays, _ = two_tower_model(*(7, 9), *widths, seed=11, wide=wide)
    d, h, o = widths
    params, _ = tower_views(arrays, "item")
    for row in (0, 4, 8):
        hidden = np.full(h, np.nan, dtype=np.float32)
        output = np.full(o, np.nan, dtype=np.float32)
        kernel("tower_forward_single")(*map(view, params), row, d, h, o, flt_pointer(hidden),
                                       flt_pointer(output))
        ref_hidden, ref_output = tower_forward(params, row, d, h, o)
        assert np.array_equal(bits(hidden), bits(ref_hidden))
        assert np.array_equal(bits(output), bits(ref_output))
        if h == 0:
            assert np.array_equal(bits(output), bits(params[4]))


def run_backward(kernel, arrays, side, row, h, g, widths, learning_rate, momentum):
    d, hd, o = widths
    params, velocity = tower_views(arrays, side)
    q = np.full(hd, np.nan, dtype=np.float32)
    kernel("tower_backward_update")(
        *map(view, params), *map(view, velocity), row, flt_pointer(h), flt_pointer(g), d, hd, o,
        learning_rate, momentum, flt_pointer(q))
    return q


def reference_backward(arrays, side, row, h, g, widths, learning_rate, momentum):
    params, velocity = tower_views(arrays, side)
    return backward_update(params, velocity, row, h, g, *widths, learning_rate, momentum)


@pytest.mark.parametrize("widths", WIDTH_CASES)
@pytest.mark.parametrize("wide", [False, True], ids=["dense", "wide-rows"])
@pytest.mark.parametrize("momentum", [0.9, 0.0])
def test_tower_backward_update(kernel, two_tower_model, widths, wide, momentum):
    _, arrays, _ = two_tower_model(*(7, 9), *widths, seed=5, wide=wide)
    expected = copies(arrays)
    d, hd, o = widths
    rng = np.random.default_rng(2)
    row = 3
    # Activations as the forward pass leaves them: about half inactive (+0.0).
    h = np.maximum(rng.standard_normal(hd), 0).astype(np.float32)
    g = rng.standard_normal(o).astype(np.float32)
    before = copies(arrays)
    q = run_backward(kernel, arrays, "user", row, h, g, widths, 0.05, momentum)
    ref_q = reference_backward(expected, "user", row, h, g, widths, 0.05, momentum)
    assert np.array_equal(bits(q), bits(ref_q))
    assert_arrays_equal(arrays, expected)
    assert all(padding_intact(a) for a in arrays.values())
    # Only row `row` of the embeddings moves, and the other tower not at all.
    for name in ("user_embeddings", "user_embeddings_velocity"):
        others = np.delete(np.arange(7), row)
        assert np.array_equal(bits(arrays[name][others]), bits(before[name][others]))
    for name in arrays:
        if name.startswith("item_"):
            assert np.array_equal(bits(arrays[name]), bits(before[name]))
    if momentum == 0.0 and d > 0:
        # Plain SGD: the new velocity is -t rounded, the parameter moves by it.
        v = arrays["user_embeddings_velocity"][row]
        assert np.array_equal(bits(arrays["user_embeddings"][row]),
                              bits(before["user_embeddings"][row] + v))


def test_backward_with_all_units_inactive(kernel, two_tower_model):
    _, arrays, widths = two_tower_model(seed=8)
    before = copies(arrays)
    h = np.zeros(widths[1], dtype=np.float32)
    g = np.array([0.5, -1.0, 2.0, 0.25], dtype=np.float32)
    run_backward(kernel, arrays, "item", 2, h, g, widths, 0.1, 0.9)
    for name in ("item_w1", "item_b1", "item_w1_velocity", "item_b1_velocity"):
        assert np.array_equal(bits(arrays[name]), bits(before[name]))
    # Pure decay of the embedding row's velocity (t = 0).
    decayed = (before["item_embeddings_velocity"][2].astype(F64) * 0.9).astype(np.float32)
    assert np.array_equal(bits(arrays["item_embeddings_velocity"][2]), bits(decayed))


def test_backward_nan_activation_counts_active_only_in_first_layer(kernel, two_tower_model):
    _, arrays, widths = two_tower_model(seed=9)
    expected = copies(arrays)
    before = copies(arrays)
    h = np.array([0.5, np.nan, 0.0, 1.25, 0.0, 0.75], dtype=np.float32)
    g = np.array([0.5, -1.0, 2.0, 0.25], dtype=np.float32)
    run_backward(kernel, arrays, "user", 1, h, g, widths, 0.1, 0.9)
    reference_backward(expected, "user", 1, h, g, widths, 0.1, 0.9)
    assert_arrays_equal(arrays, expected)
    assert not np.array_equal(bits(arrays["user_b1"][1]), bits(before["user_b1"][1]))


def test_two_backward_updates_differ(kernel, two_tower_model):
    _, arrays, widths = two_tower_model(seed=4)
    h = np.array([0.5, 0.0, 1.0, 0.25, 0.0, 2.0], dtype=np.float32)
    g = np.array([0.5, -1.0, 2.0, 0.25], dtype=np.float32)
    snapshots = [arrays["user_w2"].copy()]
    for _ in range(2):
        run_backward(kernel, arrays, "user", 0, h, g, widths, 0.05, 0.9)
        snapshots.append(arrays["user_w2"].copy())
    first_step = snapshots[1] - snapshots[0]
    second_step = snapshots[2] - snapshots[1]
    assert not np.array_equal(first_step, second_step)


# ---------------------------------------------------------------------------------------------
# Scoring and training compute a pair's score alike


@pytest.mark.parametrize("widths", [(5, 6, 4), (6, 21, 19), (3, 17, 8)])
@pytest.mark.parametrize("wide", [False, True])
def test_scoring_gives_the_score_training_computes(kernel, two_tower_model, widths, wide):
    # The epoch scores a pair with the arithmetic of its published tower_forward_single and
    # c_dot; predict_pairs and predict_user_items (another module, blocked over several rows)
    # must give the same bits.
    from velquarry.models.sablecrest.Wickmere._kernel_predict import (predict_pairs,
                                                                       predict_user_items)

    model, arrays, _ = two_tower_model(7, 9, *widths, seed=21, wide=wide)
    d, h, o = widths
    user_params, _ = tower_views(arrays, "user")
    item_params, _ = tower_views(arrays, "item")

    def tower_output(params, row):
        hidden, output = np.zeros(h, F32), np.zeros(o, F32)
        kernel("tower_forward_single")(*map(view, params), row, d, h, o, flt_pointer(hidden),
                                       flt_pointer(output))
        return output

    users = np.array([0, 3, 6, 6, 2, 5, 1, 4, 0], np.int32)
    items = np.array([8, 1, 1, 0, 4, 7, 2, 3, 5], np.int32)
    trained = np.array([kernel("c_dot")(flt_pointer(tower_output(item_params, v)),
                                        flt_pointer(tower_output(user_params, u)), o)
                        for u, v in zip(users, items)], F32)
    scores = np.full(len(users), np.nan, F32)
    predict_pairs(users, items, scores, model, 2)
    assert np.array_equal(bits(scores), bits(trained))

    item_outputs = np.array([tower_output(item_params, v) for v in range(9)], F32)
    grid = np.full((len(users), 9), np.nan, F32)
    predict_user_items(users, item_outputs, grid, model, 2)
    assert np.array_equal(bits(grid[np.arange(len(users)), items]), bits(trained))


# ---------------------------------------------------------------------------------------------
# The backward update visits only the units it changes
#
# The update loops over the active hidden units alone. That equals the per-unit formulas only if
# no skipped unit could have changed a value: these cases plant values that would show through
# if an inactive unit's term were added (0 * inf and inf * 0 give NaN; a NaN term poisons a sum)
# or if an inactive unit's first-layer column were written (its velocity would decay).


def same_values(actual, expected):
    """Bit-equal, except that any two NaNs count as equal (their payloads follow the order of
    the operands, which the arithmetic does not fix)."""
    a, e = bits(actual), bits(expected)
    both_nan = np.isnan(np.asarray(actual, F32)) & np.isnan(np.asarray(expected, F32))
    return bool(np.all((a == e) | both_nan))


def plant_inf_in_inactive_w2_row(arrays, h, side):
    # q of an inactive unit becomes inf; the embedding sums must not see it.
    arrays[f"{side}_w2"][np.flatnonzero(h <= 0)[0], 1] = np.inf


def plant_nan_in_inactive_w1_column(arrays, h, side):
    arrays[f"{side}_w1"][2, np.flatnonzero(h <= 0)[1]] = np.nan


def plant_inf_in_inactive_w1_column(arrays, h, side):
    # An added term W1 * q would be inf * q, or NaN where q is 0.
    arrays[f"{side}_w1"][:, np.flatnonzero(h <= 0)[0]] = np.inf


def plant_inf_embedding(arrays, h, side):
    # Active columns move by inf * n; inactive columns must keep their values.
    arrays[f"{side}_embeddings"][3, 1] = np.inf


def plant_zero_gradient(arrays, h, side):
    pass


SPECIAL_CASES = {
    "inf in an inactive unit's W2 row": plant_inf_in_inactive_w2_row,
    "NaN in an inactive unit's W1 column": plant_nan_in_inactive_w1_column,
    "inf in an inactive unit's W1 column": plant_inf_in_inactive_w1_column,
    "inf in the embedding row": plant_inf_embedding,
    "zero output gradient": plant_zero_gradient,
}


@pytest.mark.parametrize("case", list(SPECIAL_CASES))
@pytest.mark.parametrize("widths", [(5, 6, 4), (37, 40, 19)], ids=["small", "lanes-and-tails"])
def test_backward_skips_exactly_the_inactive_units(kernel, two_tower_model, case, widths):
    _, arrays, _ = two_tower_model(*(7, 9), *widths, seed=31, wide=True)
    d, hd, o = widths
    rng = np.random.default_rng(5)
    # Activations as the forward pass leaves them, with -0.0 (inactive) among the zeros and a
    # subnormal among the active units.
    h = np.maximum(rng.standard_normal(hd), 0).astype(np.float32)
    inactive = np.flatnonzero(h <= 0)
    assert len(inactive) >= 2
    h[inactive[1]] = -0.0
    h[np.flatnonzero(h > 0)[0]] = np.float32(1e-42)
    g = rng.standard_normal(o).astype(np.float32)
    if case == "zero output gradient":
        g[:] = 0.0
        g[::2] = -0.0
    SPECIAL_CASES[case](arrays, h, "user")
    expected = copies(arrays)
    before = copies(arrays)
    q = run_backward(kernel, arrays, "user", 3, h, g, widths, 0.05, 0.9)
    ref_q = reference_backward(expected, "user", 3, h, g, widths, 0.05, 0.9)
    assert same_values(q, ref_q)
    for name in expected:
        assert same_values(arrays[name], expected[name]), name
    for name in ("user_w1", "user_w1_velocity"):
        assert np.array_equal(bits(arrays[name][:, inactive]), bits(before[name][:, inactive]))
    for name in ("user_b1", "user_b1_velocity"):
        assert np.array_equal(bits(arrays[name][inactive]), bits(before[name][inactive]))


@pytest.mark.parametrize("widths", [(3, 2500, 3), (3, 5, 1100)], ids=["units", "outputs"])
def test_backward_beyond_one_pass(kernel, two_tower_model, widths):
    # Hidden units are listed 1024 at a time and the second layer moves 512 outputs at a time;
    # each embedding sum still runs over all units in ascending order.
    _, arrays, _ = two_tower_model(4, 2, *widths, seed=12)
    expected = copies(arrays)
    rng = np.random.default_rng(9)
    h = np.maximum(rng.standard_normal(widths[1]), 0).astype(np.float32)
    g = rng.standard_normal(widths[2]).astype(np.float32)
    q = run_backward(kernel, arrays, "item", 1, h, g, widths, 0.05, 0.9)
    ref_q = reference_backward(expected, "item", 1, h, g, widths, 0.05, 0.9)
    assert np.array_equal(bits(q), bits(ref_q))
    assert_arrays_equal(arrays, expected)
