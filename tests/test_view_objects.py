"""View objects, what array attributes return: buffer export over the shared storage, len and
indexing (integers, negative, pairs, rows, slices), bounds errors, the read-only attributes,
element writes with the field's conversion, refusal to be pickled, and use as an argument."""

import copy
import gc
import pickle
import re
import sys

import numpy as np
import pytest


def data_address(array):
    return np.asarray(array).__array_interface__["data"][0]


@pytest.fixture
def views(hybrid_types, sparse_matrix, model_arguments):
    """View objects of a 1-D int32, a 1-D flt and a 2-D flt field with the caller's arrays."""
    matrix = sparse_matrix(rows=4, cols=5)
    args, arrays = model_arguments(n_item_features=5, no_components=3)
    csr = hybrid_types.CSRMatrix(matrix)
    model = hybrid_types.FastBrimTessel(*args)
    return {
        "indices": (csr.indices, matrix.indices),
        "data": (csr.data, matrix.data),
        "item_features": (model.item_features, arrays["item_features"]),
        "csr": csr,
        "model": model,
        "arrays": arrays,
    }


@pytest.mark.parametrize("field, dtype, fmt", [("indices", np.int32, "i"),
                                               ("data", np.float32, "f"),
                                               ("item_features", np.float32, "f")])
def test_buffer_export_shares_writable_storage(views, field, dtype, fmt):
    view, caller = views[field]
    exported = np.asarray(view)
    assert exported.dtype == dtype
    assert exported.shape == caller.shape
    assert exported.flags.writeable
    assert np.shares_memory(exported, caller)
    exported.flat[1] = 3
    assert caller.flat[1] == 3

    buffer = memoryview(view)
    assert buffer.format == fmt
    assert not buffer.readonly
    assert buffer.shape == caller.shape and buffer.strides == caller.strides
    assert buffer.itemsize == 4 and buffer.nbytes == caller.nbytes


@pytest.mark.parametrize("field", ["indices", "data", "item_features"])
def test_interpreter_buffer_consumers(views, field):
    import hashlib

    view, caller = views[field]
    assert bytes(view) == caller.tobytes()
    assert hashlib.sha1(view).hexdigest() == hashlib.sha1(caller).hexdigest()
    flat = memoryview(view).cast("B")
    assert flat.nbytes == caller.nbytes
    flat[:4] = b"\x00\x00\x80\x3f" if caller.dtype == np.float32 else b"\x01\x00\x00\x00"
    assert caller.flat[0] == 1


@pytest.mark.parametrize("field", ["indices", "data", "item_features"])
def test_read_only_attributes(views, field):
    view, caller = views[field]
    assert view.shape == caller.shape
    assert view.strides == caller.strides
    assert view.ndim == caller.ndim
    assert view.itemsize == 4
    assert view.nbytes == caller.nbytes
    assert view.size == caller.size
    assert view.base is caller
    assert len(view) == len(caller)
    for name in ("shape", "strides", "ndim", "itemsize", "nbytes", "size", "base"):
        with pytest.raises(AttributeError):
            setattr(view, name, None)


def test_base_of_a_converted_field_is_the_converted_array(hybrid_types, sparse_matrix):
    matrix = sparse_matrix()
    matrix.data = matrix.data.astype(np.float64)
    data = hybrid_types.CSRMatrix(matrix).data
    assert data.base is not matrix.data
    assert data.base.dtype == np.float32


def test_integer_and_negative_indexing(views):
    for field in ("indices", "data"):
        view, caller = views[field]
        for i in range(-len(caller), len(caller)):
            got = view[i]
            assert got == caller[i]
            assert type(got) is (int if field == "indices" else float)
        assert view[np.int64(1)] == caller[1]


def test_flt_elements_read_exactly(views):
    view, caller = views["data"]
    caller[0] = np.float32(0.1)
    assert view[0] == 0.10000000149011612


def test_pairs_and_rows_of_two_dimensional_views(views):
    view, caller = views["item_features"]
    rows, cols = caller.shape
    for r in range(-rows, rows):
        row = view[r]
        assert row.ndim == 1 and row.shape == (cols,)
        assert data_address(row) == caller[r].ctypes.data
        for c in range(-cols, cols):
            assert view[r, c] == row[c] == caller[r, c]
    assert np.array_equal(np.asarray(view[-1]), caller[-1])


@pytest.mark.parametrize("field, key", [
    ("data", slice(1, 3)), ("data", slice(None, None, 2)), ("data", slice(None, None, -1)),
    ("data", slice(4, 1, -2)), ("data", slice(2, 2)), ("indices", slice(-3, None)),
    ("item_features", slice(1, None)), ("item_features", (slice(None), 1)),
    ("item_features", (slice(None, None, 2), slice(1, 3))), ("item_features", (2, slice(1, None))),
])
def test_slices_give_view_objects_over_the_same_storage(views, field, key):
    view, caller = views[field]
    part = view[key]
    expected = caller[key]
    assert type(part) is type(view)
    assert part.shape == expected.shape
    assert part.strides == expected.strides
    exported = np.asarray(part)
    assert np.array_equal(exported, expected)
    if expected.size:
        assert np.shares_memory(exported, caller)
        index = (0,) * expected.ndim
        part[index] = 2
        assert caller[key][index] == 2


@pytest.mark.parametrize("field, key", [
    ("data", slice(None, None, 2**62)), ("data", slice(None, None, -2**62)),
    ("data", slice(1, None, 2**63 - 1)), ("indices", slice(-1, None, -2**63)),
    ("item_features", (slice(None, None, 2**62), slice(1, None, 2**62))),
])
def test_slices_with_huge_steps(views, field, key):
    view, caller = views[field]
    part = view[key]
    expected = caller[key]
    assert part.shape == expected.shape
    assert np.array_equal(np.asarray(part), expected)
    again = part[(slice(None, None, 2**62),) * part.ndim]
    assert np.array_equal(np.asarray(again), expected)


@pytest.mark.parametrize("field, key, axis", [
    ("data", "len", 0), ("data", "-len-1", 0), ("indices", "len", 0),
    ("item_features", "len", 0), ("item_features", (0, 3), 1), ("item_features", (1, -4), 1),
    ("item_features", (-6, 0), 0),
])
def test_out_of_bounds_index(views, field, key, axis):
    view, caller = views[field]
    if key == "len":
        key = len(caller)
    elif key == "-len-1":
        key = -len(caller) - 1
    message = f"Out of bounds on buffer access (axis {axis})"
    with pytest.raises(IndexError, match=re.escape(message)):
        view[key]
    with pytest.raises(IndexError, match=re.escape(message)):
        view[key] = 0


def test_too_many_indices_and_bad_index_types(views):
    view, _ = views["data"]
    with pytest.raises(IndexError):
        view[0, 0]
    with pytest.raises(TypeError):
        view["0"]
    with pytest.raises(TypeError):
        view[1.0]


@pytest.mark.parametrize("value, stored", [
    (3.9, 3), (-3.9, -3), (True, 1), (np.int64(-8), -8), (2147483647, 2147483647),
])
def test_int_element_writes_convert(views, value, stored):
    view, caller = views["indices"]
    view[0] = value
    assert caller[0] == stored
    assert view[0] == stored


@pytest.mark.parametrize("value, error, message", [
    (2147483648, OverflowError, None),
    ("1", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
])
def test_int_element_write_errors_leave_the_element(views, value, error, message):
    view, caller = views["indices"]
    caller[0] = 4
    with pytest.raises(error, match=None if message is None else re.escape(message)):
        view[0] = value
    assert caller[0] == 4


@pytest.mark.parametrize("value", [0.1, 1e39, -1e39, 7, 1e-46, np.float64(1 / 3)])
def test_flt_element_writes_round_to_nearest(views, value):
    view, caller = views["data"]
    view[-1] = value
    with np.errstate(over="ignore"):
        expected = np.float32(float(value))
    assert caller[-1].view(np.uint32) == expected.view(np.uint32)

    features, feature_array = views["item_features"]
    features[1, 2] = value
    features[2][0] = value
    assert feature_array[1, 2].view(np.uint32) == expected.view(np.uint32)
    assert feature_array[2, 0].view(np.uint32) == expected.view(np.uint32)


def test_flt_element_write_error_leaves_the_element(views):
    view, caller = views["data"]
    caller[0] = 1.5
    with pytest.raises(TypeError, match="must be real number, not str"):
        view[0] = "2.5"
    assert caller[0] == 1.5


def test_slices_cannot_be_assigned_and_elements_not_deleted(views):
    view, caller = views["data"]
    before = caller.copy()
    with pytest.raises(TypeError):
        view[0:2] = 1.0
    with pytest.raises(TypeError):
        del view[0]
    assert np.array_equal(caller, before)


@pytest.mark.parametrize("field", ["indices", "data", "item_features"])
def test_pickling_is_refused(views, field):
    view, _ = views[field]
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        with pytest.raises(TypeError, match="__reduce__"):
            pickle.dumps(view, protocol)
    with pytest.raises(TypeError, match="__reduce__"):
        pickle.dumps([1, {"x": view}])
    with pytest.raises(TypeError, match="__reduce__"):
        copy.copy(view)
    with pytest.raises(TypeError, match="__reduce__"):
        copy.deepcopy(view)


def test_view_object_as_an_argument_shares_storage(hybrid_types, views, model_arguments):
    model, arrays = views["model"], views["arrays"]
    args, _ = model_arguments(seed=4)
    args[0] = model.item_features
    args[3] = model.item_features[1]  # a row is a one-dimensional flt view
    other = hybrid_types.FastBrimTessel(*args)
    assert data_address(other.item_features) == arrays["item_features"].ctypes.data
    assert data_address(other.item_biases) == arrays["item_features"][1:].ctypes.data
    other.item_biases[2] = 9.0
    assert arrays["item_features"][1, 2] == 9.0


def test_int_view_where_flt_is_required(hybrid_types, views, model_arguments):
    args, _ = model_arguments()
    args[4] = views["csr"].indices
    with pytest.raises(ValueError, match=re.escape(
            "Buffer dtype mismatch, expected 'flt' but got 'int'")):
        hybrid_types.FastBrimTessel(*args)


@pytest.mark.parametrize("key", [slice(None, None, 2), slice(None, None, -1)])
def test_strided_slice_as_an_argument_is_refused(views, key):
    csr = views["csr"]
    before = data_address(csr.data)
    with pytest.raises(ValueError, match="contiguous"):
        csr.data = csr.data[key]
    assert data_address(csr.data) == before


@pytest.mark.parametrize("key", [slice(None, None, 2), slice(None, None, -1)])
def test_strided_slice_as_an_argument_of_another_module_is_refused(views, key):
    # A view object is taken over as such by every module of the system, not only by the one
    # that made it: a strided one meets the same contiguity ValueError in a fit function.
    from velquarry.models.brimtessel.Orrisfold._kernel_fit_warp import fit_warp

    with pytest.raises(ValueError, match="contiguous"):
        fit_warp(None, None, None, None, None, views["csr"].data[key], None, None, None, 0.0,
                 0.0, 0.0, 1, np.random.RandomState(0))


def test_iteration_gives_elements_then_rows():
    from velquarry.models.brimtessel.Orrisfold._kernel_types import FastBrimTessel

    model = FastBrimTessel(*([None] * 12), 2, 0, 0.1, 0.9, 1e-6, 5)
    model.item_features = np.arange(6, dtype=np.float32).reshape(3, 2)
    model.item_biases = np.array([1.5, -2.0], np.float32)
    assert list(model.item_biases) == [1.5, -2.0]
    assert [list(row) for row in model.item_features] == [[0.0, 1.0], [2.0, 3.0], [4.0, 5.0]]


def test_a_forged_view_class_registry_is_ignored():
    # Modules share their view classes through the module table; whatever else a program puts
    # under that name (here before any module loads: a class laid out as large as a view
    # object) must not be taken for a view class.
    import subprocess
    import textwrap

    script = textwrap.dedent("""
        import sys, types
        import numpy as np
        forged = types.ModuleType("_velquarry_views")
        Fake = type("Fake", (), {"__slots__": tuple(f"s{i}" for i in range(27))})
        forged.types = Fake
        forged.ArrayViewObject = Fake
        sys.modules["_velquarry_views"] = forged
        from velquarry.models.brimtessel.Orrisfold._kernel_types import FastBrimTessel
        from velquarry.models.brimtessel.Orrisfold._kernel_fit_warp import fit_warp
        model = FastBrimTessel(*([None] * 12), 2, 0, 0.1, 0.9, 1e-6, 5)
        model.item_biases = np.arange(3, dtype=np.float32)
        assert list(model.item_biases) == [0.0, 1.0, 2.0]
        model.user_biases = model.item_biases
        try:
            fit_warp(None, None, None, None, None, Fake(), None, None, None, 0.0, 0.0, 0.0, 1,
                     np.random.RandomState(0))
        except TypeError:
            pass
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_contiguous_slice_as_an_argument_is_accepted(views):
    csr = views["csr"]
    data_view, caller = views["data"]
    csr.data = data_view[1:3]
    assert data_address(csr.data) == caller[1:].ctypes.data
    assert len(csr.data) == 2


def test_column_of_a_two_dimensional_view_is_refused(views):
    model = views["model"]
    with pytest.raises(ValueError, match="contiguous"):
        model.user_biases = model.item_features[:, 0]


def test_view_keeps_the_storage_alive(hybrid_types, sparse_matrix):
    matrix = sparse_matrix()
    expected = matrix.data.copy()
    csr = hybrid_types.CSRMatrix(matrix)
    view = csr.data[1:]
    del csr, matrix
    gc.collect()
    assert np.array_equal(np.asarray(view), expected[1:])
    exported = np.asarray(view)
    del view
    gc.collect()
    assert np.array_equal(exported, expected[1:])


def test_repr_names_the_element_type(views):
    assert "'int'" in repr(views["indices"][0])
    assert "'flt'" in repr(views["item_features"][0])


def _operations(csr, model):
    """Operations on views that must leave every acquisition balanced."""
    wrong = np.zeros(3, np.float64)
    return {
        "read": lambda: csr.data,
        "export": lambda: np.asarray(csr.data).sum(),
        "memoryview": lambda: memoryview(model.item_features).tolist(),
        "slice and index": lambda: csr.data[1:][::-1][0],
        "row": lambda: model.item_features[1][0],
        "write": lambda: csr.data.__setitem__(0, 2.0),
        "failed write": lambda: csr.data.__setitem__(0, "x"),
        "reassign itself": lambda: setattr(csr, "data", csr.data),
        "refused view": lambda: setattr(csr, "indices", csr.data),
        "refused array": lambda: setattr(csr, "data", wrong),
        "attributes": lambda: (csr.data.shape, csr.data.strides, csr.data.base),
        "reduce": lambda: csr.__reduce__(),
        "pickle refused": lambda: pickle.dumps(csr.data),
    }


@pytest.mark.parametrize("operation", list(_operations(None, None)))
def test_acquisitions_are_balanced(hybrid_types, sparse_matrix, model_arguments, operation):
    # A leaked acquisition keeps its buffer export, and with it a reference to the caller's
    # array, alive after the instances are gone.
    matrix = sparse_matrix()
    args, arrays = model_arguments()
    watched = (matrix.data, matrix.indices, arrays["item_features"])

    def counts():
        gc.collect()
        return [sys.getrefcount(array) for array in watched]

    before = counts()
    csr = hybrid_types.CSRMatrix(matrix)
    model = hybrid_types.FastBrimTessel(*args)
    run = _operations(csr, model)[operation]
    for _ in range(5):
        try:
            run()
        except (TypeError, ValueError):
            pass
    del csr, model, run
    after = counts()
    assert after == before


# Indexing a view object must select what NumPy selects from the same array: any mix of
# integers (negative ones included) and slices with any step, on one or two dimensions.
def _index_parts(extent):
    from hypothesis import strategies as st

    bound = extent + 2
    integers = st.integers(-extent, extent - 1) if extent else st.nothing()
    slices = st.builds(slice, st.none() | st.integers(-bound, bound),
                       st.none() | st.integers(-bound, bound),
                       st.none() | st.integers(-3, 3).filter(lambda step: step != 0))
    return integers | slices


def test_indexing_selects_what_numpy_selects():
    from hypothesis import given, settings
    from hypothesis import strategies as st

    from velquarry.models.brimtessel.Orrisfold._kernel_types import FastBrimTessel

    model = FastBrimTessel(*([None] * 12), 2, 0, 0.1, 0.9, 1e-6, 5)
    caller = np.arange(4 * 5, dtype=np.float32).reshape(4, 5)
    model.item_features = caller
    model.item_biases = caller[1]
    two_d, one_d = model.item_features, model.item_biases

    @settings(max_examples=300, deadline=None, derandomize=True)
    @given(st.one_of(_index_parts(5).map(lambda k: ("1d", k)),
                     _index_parts(4).map(lambda k: ("2d", k)),
                     st.tuples(_index_parts(4), _index_parts(5)).map(lambda k: ("2d", k))))
    def check(case):
        which, key = case
        view, array = (one_d, caller[1]) if which == "1d" else (two_d, caller)
        expected = array[key]
        got = view[key]
        if np.ndim(expected) == 0:
            assert got == expected
        else:
            assert np.array_equal(np.asarray(got), expected)
            assert np.asarray(got).shape == expected.shape

    check()
