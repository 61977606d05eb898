"""Row dot product and cosine similarity: dot_product and cosine_similarity.

Values are compared bit for bit with an independent reference (float32 sums one rounded term at
a time; norms, denominator and quotient in double), plus the exact values the functions are
known for; then the shape tests with their messages and order, empty batches, the diagnostic
line, the team-size guard, the module's kernel table and function objects, and a kernel call
through its capsule without the interpreter lock.
"""

import ctypes
import importlib
import math
import re

import numpy as np
import pytest

from two_tower_reference import F32, bits, dot

SIMILARITY = "velquarry.models.sablecrest.Wickmere._kernel_similarity"
DOT_SIGNATURE = "void (ArrayView, ArrayView, ArrayView, int, int)"
COSINE_SIGNATURE = "void (ArrayView, ArrayView, ArrayView, int, flt, int)"
DEFAULT_EPS = F32(1e-8)


@pytest.fixture(scope="module")
def similarity():
    return importlib.import_module(SIMILARITY)


def reference_cosine(u, v, eps=DEFAULT_EPS):
    d = uu = vv = F32(0.0)
    for a, b in zip(u, v):
        a, b = F32(a), F32(b)
        d = F32(d + F32(a * b))
        uu = F32(uu + F32(a * a))
        vv = F32(vv + F32(b * b))
    denominator = math.sqrt(float(vv)) * math.sqrt(float(uu)) + float(F32(eps))
    return F32(float(d) / denominator)


def run(similarity, function, user_out, item_out, num_threads=1, **kwargs):
    user_out = np.asarray(user_out, F32)
    item_out = np.asarray(item_out, F32)
    scores = np.full(len(user_out), 99.0, F32)
    getattr(similarity, function)(user_out, item_out, scores, num_threads, **kwargs)
    return scores


def batch(rows, dim, seed):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal((rows, dim)).astype(F32) for _ in range(2)]


# ---------------------------------------------------------------------------------------------
# Values


@pytest.mark.parametrize("dim", [1, 7, 33])
def test_match_reference_bit_for_bit(similarity, dim):
    user_out, item_out = batch(23, dim, seed=dim)
    dots = run(similarity, "dot_product", user_out, item_out)
    cosines = run(similarity, "cosine_similarity", user_out, item_out)
    assert np.array_equal(bits(dots), bits([dot(u, v, dim) for u, v in zip(user_out, item_out)]))
    assert np.array_equal(bits(cosines),
                          bits([reference_cosine(u, v) for u, v in zip(user_out, item_out)]))


def lane_sums(a, b):
    """The dot product and the two squared norms of every row pair, the rows side by side: one
    rounded float32 product and one rounded float32 sum per step, components ascending from 0."""
    d, uu, vv = (np.zeros(a.shape[0], F32) for _ in range(3))
    for k in range(a.shape[1]):
        d = d + a[:, k] * b[:, k]
        uu = uu + a[:, k] * a[:, k]
        vv = vv + b[:, k] * b[:, k]
    return d, uu, vv


# Rows go side by side in blocks of 16 (8 on the baseline unit), components in passes of 64 and
# vectors of 8 (or 4) with a scalar tail: batches and widths off every one of those edges, and
# thread shares that cut blocks, must give the reference bits on every unit.
@pytest.mark.parametrize("rows", [1, 8, 15, 17, 40])
@pytest.mark.parametrize("dim", [0, 3, 8, 13, 64, 150])
@pytest.mark.parametrize("num_threads", [1, 3])
def test_row_blocks_match_reference(similarity, rows, dim, num_threads):
    user_out, item_out = batch(rows, dim, seed=rows * 1000 + dim)
    user_out[:, ::3] *= F32(1e6)  # any other order of the additions would round differently
    user_out[rows // 2, :] = -0.0
    dots = run(similarity, "dot_product", user_out, item_out, num_threads)
    cosines = run(similarity, "cosine_similarity", user_out, item_out, num_threads)
    d, uu, vv = lane_sums(user_out, item_out)
    expected = [F32(float(x) / (math.sqrt(float(z)) * math.sqrt(float(y)) + float(DEFAULT_EPS)))
                for x, y, z in zip(d, uu, vv)]
    assert np.array_equal(bits(dots), bits(d))
    assert np.array_equal(bits(cosines), bits(np.array(expected, F32)))


# A batch's team grows with its work: the calling thread alone below a floor, above it up to
# num_threads threads over whole row blocks. Batches on each side of the floor, for narrow and
# wide rows, give the reference bits on any team.
@pytest.mark.parametrize("rows, dim", [
    (50, 64), (127, 64), (400, 64), (4099, 16), (33, 256), (100, 256),
])
@pytest.mark.parametrize("num_threads", [2, 8, 0])
def test_teams_match_reference(similarity, rows, dim, num_threads):
    user_out, item_out = batch(rows, dim, seed=rows + dim)
    user_out[:, ::3] *= F32(1e6)
    dots = run(similarity, "dot_product", user_out, item_out, num_threads)
    cosines = run(similarity, "cosine_similarity", user_out, item_out, num_threads)
    d, uu, vv = lane_sums(user_out, item_out)
    expected = (d.astype(np.float64) / (np.sqrt(vv.astype(np.float64)) *
                                        np.sqrt(uu.astype(np.float64)) + float(DEFAULT_EPS)))
    assert np.array_equal(bits(dots), bits(d))
    assert np.array_equal(bits(cosines), bits(expected.astype(F32)))


def test_dot_product_value(similarity):
    assert run(similarity, "dot_product", [[1, 2, 3]], [[4, 5, 6]])[0] == 32.0


@pytest.mark.parametrize("u, v, expected", [
    ([3, 4], [3, 4], 1.0),
    ([1, 0], [0, 1], 0.0),
    ([1, 2, 3], [4, 5, 6], F32(0.97463185)),
    ([0, 0, 0], [1, 2, 3], 0.0),
])
def test_cosine_values(similarity, u, v, expected):
    assert run(similarity, "cosine_similarity", [u], [v])[0] == F32(expected)


def test_cosine_eps_outweighs_tiny_norms(similarity):
    score = run(similarity, "cosine_similarity", [[1e-5, 0]], [[1e-5, 0]])[0]
    assert score == pytest.approx(0.0099, rel=0.01)
    assert bits([score]) == bits([reference_cosine([1e-5, 0], [1e-5, 0])])


@pytest.mark.parametrize("eps", [0, 0.0, F32(0.0)])
def test_cosine_zero_row_without_eps_is_nan(similarity, eps):
    assert np.isnan(run(similarity, "cosine_similarity", [[0, 0]], [[0, 0]], eps=eps)[0])


def test_cosine_eps_is_rounded_to_flt(similarity):
    # 1e39 is beyond the flt range: as a flt it is infinite and the quotient exactly 0 (kept as
    # a double, 1 / 1e39 would round to a non-zero subnormal).
    assert bits(run(similarity, "cosine_similarity", [[1]], [[1]], eps=1e39)) == [0]


def test_zero_width_rows(similarity):
    empty = np.zeros((3, 0), F32)
    assert np.all(bits(run(similarity, "dot_product", empty, empty)) == 0)
    assert np.all(bits(run(similarity, "cosine_similarity", empty, empty)) == 0)
    assert np.all(np.isnan(run(similarity, "cosine_similarity", empty, empty, eps=0.0)))


@pytest.mark.parametrize("function", ["dot_product", "cosine_similarity"])
@pytest.mark.parametrize("num_threads", [8, 0])
def test_thread_count_does_not_change_results(similarity, function, num_threads):
    user_out, item_out = batch(101, 9, seed=4)
    one = run(similarity, function, user_out, item_out, 1)
    many = run(similarity, function, user_out, item_out, num_threads)
    assert np.array_equal(bits(one), bits(many))


# ---------------------------------------------------------------------------------------------
# Shape tests, empty batches, diagnostics


@pytest.mark.parametrize("function", ["dot_product", "cosine_similarity"])
@pytest.mark.parametrize("user_shape, item_shape, n_scores, message", [
    ((0, 4), (2, 4), 0, "Batch size mismatch: user_out (0) != item_out (2)"),
    ((4, 8), (3, 6), 2, "Batch size mismatch: user_out (4) != item_out (3)"),
    ((4, 8), (4, 6), 4, "Dimension mismatch: user_out (8) != item_out (6)"),
    ((4, 8), (4, 6), 3, "Dimension mismatch: user_out (8) != item_out (6)"),
    ((4, 8), (4, 8), 3, "Scores output buffer size (3) != batch size (4)"),
])
def test_shape_messages_in_order(similarity, function, user_shape, item_shape, n_scores,
                                 message):
    scores = np.full(n_scores, 99.0, F32)
    with pytest.raises(ValueError, match=re.escape(message)):
        getattr(similarity, function)(np.zeros(user_shape, F32), np.zeros(item_shape, F32),
                                      scores, 1)
    assert np.all(scores == 99.0)


@pytest.mark.parametrize("function, kernel", [("dot_product", "c_dot_product"),
                                              ("cosine_similarity", "c_cosine_similarity")])
@pytest.mark.parametrize("arrays, dim", [
    ((np.zeros((0, 5), F32), np.zeros((0, 5), F32), np.zeros(0, F32)), 5),
    ((None, None, None), 0),
])
def test_empty_batch(similarity, capfd, function, kernel, arrays, dim):
    # Even a negative team request is harmless here: the kernel returns before any loop.
    assert getattr(similarity, function)(*arrays, -3, verbose=True) is None
    assert capfd.readouterr().err == f"[DEBUG] {kernel}: batch=0 dim={dim} num_threads=-3\n"


@pytest.mark.parametrize("function, kernel", [("dot_product", "c_dot_product"),
                                              ("cosine_similarity", "c_cosine_similarity")])
def test_debug_line(similarity, capfd, function, kernel):
    user_out, item_out = batch(3, 2, seed=1)
    run(similarity, function, user_out, item_out, 0, verbose=True)
    assert capfd.readouterr().err == f"[DEBUG] {kernel}: batch=3 dim=2 num_threads=0\n"
    run(similarity, function, user_out, item_out, 0)
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("function", ["dot_product", "cosine_similarity"])
@pytest.mark.parametrize("num_threads, message", [
    (-1, "num_threads must be >= 0"),
    (-2147483648, "num_threads must be >= 0"),
    (4097, "num_threads must be <= 4096, got 4097"),
])
def test_team_sizes_the_runtime_cannot_run(similarity, function, num_threads, message):
    user_out, item_out = batch(2, 3, seed=0)
    scores = np.full(2, 99.0, F32)
    with pytest.raises(ValueError, match=re.escape(message)):
        getattr(similarity, function)(user_out, item_out, scores, num_threads)
    assert np.all(scores == 99.0)


def test_argument_errors(similarity):
    rows = np.zeros((1, 2), F32)
    with pytest.raises(TypeError, match=re.escape(
            "cosine_similarity() takes at most 6 positional arguments (7 given)")):
        similarity.cosine_similarity(rows, rows, np.zeros(1, F32), 1, 1e-8, False, 0)
    with pytest.raises(TypeError):
        similarity.cosine_similarity(rows, rows, np.zeros(1, F32), 1, eps="tiny")
    with pytest.raises(ValueError, match=re.escape(
            "Buffer dtype mismatch, expected 'flt' but got 'double'")):
        similarity.dot_product(rows.astype(np.float64), rows, np.zeros(1, F32), 1)
    with pytest.raises(TypeError, match=re.escape(
            "dot_product() got an unexpected keyword argument 'eps'")):
        similarity.dot_product(rows, rows, np.zeros(1, F32), 1, eps=0.1)


# ---------------------------------------------------------------------------------------------
# Module: kernel table and function objects


def test_kernel_table(similarity, capsule_name):
    table = similarity.__native_kernels__
    assert list(table) == ["c_cosine_similarity", "c_dot_product"]
    assert [capsule_name(c) for c in table.values()] == [COSINE_SIGNATURE, DOT_SIGNATURE]


def test_function_objects(similarity):
    assert "np" not in vars(similarity)
    assert similarity.__test__ == {}
    dot_product, cosine = similarity.dot_product, similarity.cosine_similarity
    assert dot_product.__defaults__ == (False,)
    assert cosine.__defaults__ == (1e-08, False)
    assert type(cosine.__defaults__[0]) is float
    assert dot_product.__code__.co_varnames == (
        "user_out", "item_out", "scores", "num_threads", "verbose", "n")
    assert cosine.__code__.co_varnames == (
        "user_out", "item_out", "scores", "num_threads", "eps", "verbose", "n")
    for function in (dot_product, cosine):
        assert function.__module__ == SIMILARITY
        assert function.__qualname__ == function.__name__
        assert function.__doc__.startswith(function.__name__ + "(")
        assert "with guardrail shape checks" in function.__doc__


def test_traceback_names_the_function(similarity):
    with pytest.raises(ValueError) as raised:
        similarity.cosine_similarity(np.zeros((1, 1), F32), None, None, 1)
    assert f"{SIMILARITY}.cosine_similarity" in [entry.name for entry in raised.traceback]


# ---------------------------------------------------------------------------------------------
# Native callers


def test_dot_product_kernel_without_the_lock(similarity):
    from test_tower_kernels import ArrayView, view

    user_out, item_out = batch(50, 6, seed=7)
    scores = np.full(50, 99.0, F32)
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = get_pointer(similarity.__native_kernels__["c_dot_product"], DOT_SIGNATURE.encode())
    # A CFUNCTYPE call releases the interpreter lock, so the kernel must not touch it.
    kernel = ctypes.CFUNCTYPE(None, ArrayView, ArrayView, ArrayView, ctypes.c_int, ctypes.c_int)
    kernel(address)(view(user_out), view(item_out), view(scores), 4, 0)
    assert np.array_equal(bits(scores), bits([dot(u, v, 6) for u, v in zip(user_out, item_out)]))
