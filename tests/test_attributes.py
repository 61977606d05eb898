"""Attribute access of CSRMatrix and FastBrimTessel: the 26 read-write attributes, view objects
over the fields' storage, the setters' conversions (no NumPy conversion for arrays), failures
that keep the previous value, deletion refused, and the traceback entries of failed setters."""

import gc
import re
import sys
import traceback

import numpy as np
import pytest

from conftest import MODEL_PARAMETERS

TYPES = "velquarry.models.brimtessel.Orrisfold._kernel_types"

# (class, attribute, kind): kind is "int32[1]", "flt[1]", "flt[2]", "int", "flt" or "double".
CSR_ATTRIBUTES = [
    ("CSRMatrix", "indices", "int32[1]"),
    ("CSRMatrix", "indptr", "int32[1]"),
    ("CSRMatrix", "data", "flt[1]"),
    ("CSRMatrix", "rows", "int"),
    ("CSRMatrix", "cols", "int"),
    ("CSRMatrix", "nnz", "int"),
]
MODEL_ATTRIBUTES = [
    ("FastBrimTessel", name, "flt[2]" if "feature" in name else "flt[1]")
    for name in MODEL_PARAMETERS[:12]
] + [
    ("FastBrimTessel", "no_components", "int"),
    ("FastBrimTessel", "adadelta", "int"),
    ("FastBrimTessel", "learning_rate", "flt"),
    ("FastBrimTessel", "rho", "flt"),
    ("FastBrimTessel", "eps", "flt"),
    ("FastBrimTessel", "max_sampled", "int"),
    ("FastBrimTessel", "item_scale", "double"),
    ("FastBrimTessel", "user_scale", "double"),
]
ATTRIBUTES = CSR_ATTRIBUTES + MODEL_ATTRIBUTES
ARRAY_ATTRIBUTES = [a for a in ATTRIBUTES if "[" in a[2]]
NUMBER_ATTRIBUTES = [a for a in ATTRIBUTES if "[" not in a[2]]
INT_ATTRIBUTES = [a for a in ATTRIBUTES if a[2] == "int"]
FLT_ATTRIBUTES = [a for a in ATTRIBUTES if a[2] == "flt"]
DOUBLE_ATTRIBUTES = [a for a in ATTRIBUTES if a[2] == "double"]
FLT_ARRAY_ATTRIBUTES = [a for a in ARRAY_ATTRIBUTES if a[2].startswith("flt")]


def ids(table):
    return [f"{cls}.{name}" for cls, name, _ in table]


def fresh_array(kind, seed=0):
    """A new array suited to an array attribute of `kind`."""
    rng = np.random.default_rng(seed)
    if kind == "int32[1]":
        return rng.integers(0, 9, 5).astype(np.int32)
    shape = (4, 3) if kind == "flt[2]" else (5,)
    return rng.uniform(-1, 1, shape).astype(np.float32)


def address(view):
    return np.asarray(view).__array_interface__["data"][0]


def flt(x):
    with np.errstate(over="ignore"):
        return float(np.float32(x))


@pytest.fixture
def instances(hybrid_types, sparse_matrix, model_arguments):
    """One constructed instance of each class, by class name, with the arrays they view."""
    matrix = sparse_matrix()
    args, arrays = model_arguments()
    arrays = dict(arrays, indices=matrix.indices, indptr=matrix.indptr, data=matrix.data)
    built = {
        "CSRMatrix": hybrid_types.CSRMatrix(matrix),
        "FastBrimTessel": hybrid_types.FastBrimTessel(*args),
    }
    return built, arrays


def test_every_attribute_is_a_data_descriptor(hybrid_types):
    for cls_name, name, _ in ATTRIBUTES:
        descriptor = vars(getattr(hybrid_types, cls_name))[name]
        assert hasattr(descriptor, "__get__") and hasattr(descriptor, "__set__")
        assert name in descriptor.__doc__
    assert len(ATTRIBUTES) == 26


# ---------------------------------------------------------------------------------------------
# Array attributes


@pytest.mark.parametrize("cls_name, name, kind", ARRAY_ATTRIBUTES, ids=ids(ARRAY_ATTRIBUTES))
def test_reads_give_distinct_view_objects_over_the_same_storage(instances, cls_name, name, kind):
    built, arrays = instances
    instance = built[cls_name]
    first, second = getattr(instance, name), getattr(instance, name)
    assert first is not second
    assert not isinstance(first, np.ndarray)
    assert first.ndim == int(kind[-2])
    index = (1, 1) if first.ndim == 2 else 1
    first[index] = 6
    assert second[index] == 6
    assert arrays[name][index] == 6
    assert address(second) == arrays[name].ctypes.data


@pytest.mark.parametrize("cls_name, name, kind", ARRAY_ATTRIBUTES, ids=ids(ARRAY_ATTRIBUTES))
def test_assigning_an_array_stores_a_view_of_that_very_array(instances, cls_name, name, kind):
    instance = instances[0][cls_name]
    replacement = fresh_array(kind, seed=7)
    setattr(instance, name, replacement)
    assert address(getattr(instance, name)) == replacement.ctypes.data
    assert np.array_equal(np.asarray(getattr(instance, name)), replacement)
    index = (0, 2) if replacement.ndim == 2 else 3
    replacement[index] = 5
    assert getattr(instance, name)[index] == 5


@pytest.mark.parametrize("cls_name, name, kind", ARRAY_ATTRIBUTES, ids=ids(ARRAY_ATTRIBUTES))
def test_assigning_none_reads_back_none(instances, cls_name, name, kind):
    instance = instances[0][cls_name]
    setattr(instance, name, None)
    assert getattr(instance, name) is None
    setattr(instance, name, fresh_array(kind))
    assert getattr(instance, name) is not None


def wrong_arrays(kind):
    """(label, value, exception, message) that the setter of an array of `kind` refuses."""
    ndim = int(kind[-2])
    shape = (4, 3) if ndim == 2 else (5,)
    expected = "'int'" if kind.startswith("int32") else "'flt'"
    read_only = np.zeros(shape, dtype=np.int32 if expected == "'int'" else np.float32)
    read_only.flags.writeable = False
    strided = np.zeros((8, 6) if ndim == 2 else (10,), dtype=read_only.dtype)
    strided = strided[::2, ::2] if ndim == 2 else strided[::2]
    rows = [
        ("float64", np.zeros(shape, np.float64), ValueError,
         f"Buffer dtype mismatch, expected {expected} but got 'double'"),
        ("int64", np.zeros(shape, np.int64), ValueError,
         f"Buffer dtype mismatch, expected {expected} but got 'long'"),
        ("wrong dimensions", np.zeros(shape + (1,), read_only.dtype), ValueError,
         f"Buffer has wrong number of dimensions (expected {ndim}, got {ndim + 1})"),
        ("read-only", read_only, ValueError, "read-only"),
        ("strided", strided, ValueError, "contiguous"),
        ("list", [0] * 5, TypeError, "a bytes-like object is required, not 'list'"),
    ]
    if ndim == 2:
        rows.append(("transposed", np.zeros((3, 4), np.float32).T, ValueError, "contiguous"))
    else:
        rows.append(("float32 into int" if expected == "'int'" else "int32 into flt",
                     np.zeros(shape, np.float32 if expected == "'int'" else np.int32),
                     ValueError, "Buffer dtype mismatch"))
    return rows


REFUSALS = [(cls, name, kind, *row) for cls, name, kind in ARRAY_ATTRIBUTES
            for row in wrong_arrays(kind)]


@pytest.mark.parametrize("cls_name, name, kind, label, value, error, message", REFUSALS,
                         ids=[f"{r[0]}.{r[1]}-{r[3]}" for r in REFUSALS])
def test_refused_array_keeps_the_previous_one(instances, cls_name, name, kind, label, value,
                                              error, message):
    built, arrays = instances
    instance = built[cls_name]
    with pytest.raises(error, match=re.escape(message)) as caught:
        setattr(instance, name, value)
    assert address(getattr(instance, name)) == arrays[name].ctypes.data
    names = [frame.name for frame in traceback.extract_tb(caught.tb)]
    assert f"{TYPES}.{cls_name}.{name}.__set__" in names


def test_int64_indices_refused_though_the_constructor_converts(hybrid_types, sparse_matrix):
    matrix = sparse_matrix()
    wide = matrix.indices.astype(np.int64)
    matrix.indices = wide
    csr = hybrid_types.CSRMatrix(matrix)
    assert np.array_equal(np.asarray(csr.indices), wide)
    with pytest.raises(ValueError, match=re.escape(
            "Buffer dtype mismatch, expected 'int' but got 'long'")):
        csr.indices = wide


def test_array_setters_change_no_other_field(instances):
    built, _ = instances
    csr, model = built["CSRMatrix"], built["FastBrimTessel"]
    counts = (csr.rows, csr.cols, csr.nnz)
    csr.data = None
    csr.indptr = np.arange(9, dtype=np.int32)
    assert csr.data is None
    assert (csr.rows, csr.cols, csr.nnz) == counts

    features = np.array(model.item_features)
    biases = np.array(model.item_biases)
    model.no_components = 7
    model.item_scale = 10.0
    assert np.array_equal(np.asarray(model.item_features), features)
    assert np.array_equal(np.asarray(model.item_biases), biases)
    assert model.item_scale == 10.0


def test_view_object_from_one_field_assigned_to_another(instances):
    built, arrays = instances
    model = built["FastBrimTessel"]
    model.user_biases = model.item_biases
    assert address(model.user_biases) == arrays["item_biases"].ctypes.data
    model.user_biases[0] = 42.0
    assert model.item_biases[0] == 42.0
    assert arrays["item_biases"][0] == 42.0

    # A row of a two-dimensional field is a one-dimensional flt view.
    model.item_bias_momentum = model.user_features[2]
    assert address(model.item_bias_momentum) == arrays["user_features"][2:].ctypes.data


@pytest.mark.parametrize("source, target, message", [
    (("CSRMatrix", "indices"), ("CSRMatrix", "data"),
     "Buffer dtype mismatch, expected 'flt' but got 'int'"),
    (("CSRMatrix", "data"), ("CSRMatrix", "indptr"),
     "Buffer dtype mismatch, expected 'int' but got 'float'"),
    (("FastBrimTessel", "item_features"), ("FastBrimTessel", "user_biases"),
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (("FastBrimTessel", "item_biases"), ("FastBrimTessel", "user_features"),
     "Buffer has wrong number of dimensions (expected 2, got 1)"),
])
def test_view_object_of_another_kind_is_refused(instances, source, target, message):
    built, arrays = instances
    view = getattr(built[source[0]], source[1])
    with pytest.raises(ValueError, match=re.escape(message)):
        setattr(built[target[0]], target[1], view)
    assert address(getattr(built[target[0]], target[1])) == arrays[target[1]].ctypes.data


def test_view_object_survives_its_instance(hybrid_types, model_arguments):
    args, arrays = model_arguments()
    expected = arrays["item_features"].copy()
    model = hybrid_types.FastBrimTessel(*args)
    view = model.item_features
    del model, args, arrays
    gc.collect()
    assert np.array_equal(np.asarray(view), expected)
    view[3, 1] = 0.5
    assert view[3, 1] == 0.5


def test_view_object_survives_reassignment_and_releases_the_export_last(hybrid_types,
                                                                        sparse_matrix):
    matrix = sparse_matrix()
    data = matrix.data
    baseline = sys.getrefcount(data)
    csr = hybrid_types.CSRMatrix(matrix)
    view = csr.data
    csr.data = None
    del csr
    held = sys.getrefcount(data)
    assert view[0] == data[0]
    del view
    after = sys.getrefcount(data)
    assert held > baseline
    assert after == baseline


def test_fields_of_a_new_instance_read_none_and_take_assignments(hybrid_types):
    model = hybrid_types.FastBrimTessel.__new__(hybrid_types.FastBrimTessel)
    assert model.item_features is None
    features = np.ones((2, 3), dtype=np.float32)
    model.item_features = features
    assert address(model.item_features) == features.ctypes.data


# ---------------------------------------------------------------------------------------------
# Number attributes


@pytest.mark.parametrize("cls_name, name, kind", INT_ATTRIBUTES, ids=ids(INT_ATTRIBUTES))
@pytest.mark.parametrize("value, stored", [
    (3.9, 3), (-3.9, -3), (True, 1), (np.int64(-7), -7), (2147483647, 2147483647),
    (-2147483648, -2147483648),
])
def test_int_setters_convert(instances, cls_name, name, kind, value, stored):
    instance = instances[0][cls_name]
    setattr(instance, name, value)
    got = getattr(instance, name)
    assert type(got) is int and got == stored


@pytest.mark.parametrize("cls_name, name, kind", INT_ATTRIBUTES, ids=ids(INT_ATTRIBUTES))
@pytest.mark.parametrize("value, error, message", [
    (2147483648, OverflowError, None),
    (-2147483649, OverflowError, None),
    ("3", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
])
def test_int_setters_refuse_and_keep_the_value(instances, cls_name, name, kind, value, error,
                                               message):
    instance = instances[0][cls_name]
    setattr(instance, name, 12)
    with pytest.raises(error, match=None if message is None else re.escape(message)) as caught:
        setattr(instance, name, value)
    assert getattr(instance, name) == 12
    names = [frame.name for frame in traceback.extract_tb(caught.tb)]
    assert f"{TYPES}.{cls_name}.{name}.__set__" in names


@pytest.mark.parametrize("cls_name, name, kind", FLT_ATTRIBUTES, ids=ids(FLT_ATTRIBUTES))
@pytest.mark.parametrize("value", [0.1, 1e39, -1e39, 1e-46, 3, np.float64(2.2), 1.5])
def test_flt_setters_round_to_nearest_flt(instances, cls_name, name, kind, value):
    instance = instances[0][cls_name]
    setattr(instance, name, value)
    got = getattr(instance, name)
    assert type(got) is float
    assert np.float64(got).view(np.uint64) == np.float64(flt(value)).view(np.uint64)


@pytest.mark.parametrize("cls_name, name, kind", DOUBLE_ATTRIBUTES, ids=ids(DOUBLE_ATTRIBUTES))
@pytest.mark.parametrize("value", [0.1, 1e39, 5e-324, 2**60 + 1, np.float32(0.1)])
def test_double_setters_keep_64_bits(instances, cls_name, name, kind, value):
    instance = instances[0][cls_name]
    setattr(instance, name, value)
    assert getattr(instance, name) == float(value)


def test_learning_rate_and_item_scale_given_0_1(instances):
    model = instances[0]["FastBrimTessel"]
    model.learning_rate = 0.1
    model.item_scale = 0.1
    assert model.learning_rate == 0.10000000149011612
    assert model.item_scale == 0.1


@pytest.mark.parametrize("cls_name, name, kind", FLT_ATTRIBUTES + DOUBLE_ATTRIBUTES,
                         ids=ids(FLT_ATTRIBUTES + DOUBLE_ATTRIBUTES))
def test_float_setters_refuse_and_keep_the_value(instances, cls_name, name, kind):
    instance = instances[0][cls_name]
    setattr(instance, name, 0.5)
    with pytest.raises(TypeError, match="must be real number, not str") as caught:
        setattr(instance, name, "0.25")
    assert getattr(instance, name) == 0.5
    names = [frame.name for frame in traceback.extract_tb(caught.tb)]
    assert f"{TYPES}.{cls_name}.{name}.__set__" in names


# ---------------------------------------------------------------------------------------------
# Deletion


@pytest.mark.parametrize("cls_name, name, kind", ATTRIBUTES, ids=ids(ATTRIBUTES))
def test_deleting_any_attribute_is_refused(instances, cls_name, name, kind):
    instance = instances[0][cls_name]
    before = getattr(instance, name)
    before = address(before) if "[" in kind else before
    with pytest.raises(NotImplementedError) as caught:
        delattr(instance, name)
    assert str(caught.value) == "__del__"
    after = getattr(instance, name)
    assert (address(after) if "[" in kind else after) == before
