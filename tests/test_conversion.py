"""Argument conversion shared by every interpreter-level function: binding and its arity and
keyword messages, array views (dimensions, element formats, item size, layout, exporters' own
errors), the 32-bit integer, float and flag conversions, and the class and tuple tests.

Driven through the CSRMatrix and FastBrimTessel constructors, their attribute setters, the
reduced-state methods and `_unpickle_CSRMatrix`; `fit_warp` where it is built. Element formats
that NumPy never produces come from a small exporter: a memoryview over a hand-filled buffer
description (PyMemoryView_FromBuffer), whose format string and item size are ours to choose.
"""

import ctypes
import math
import re
import traceback
import warnings
from decimal import Decimal

import numpy as np
import pytest

from conftest import MODEL_PARAMETERS

CSR_CLASS = "velquarry.models.brimtessel.Orrisfold._kernel_types.CSRMatrix"
MODEL_CLASS = "velquarry.models.brimtessel.Orrisfold._kernel_types.FastBrimTessel"


def escaped(message):
    return re.escape(message)


# ---------------------------------------------------------------------------------------------
# A buffer exporter with any format string


class BufferInfo(ctypes.Structure):
    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.c_void_p),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
        ("strides", ctypes.POINTER(ctypes.c_ssize_t)),
        ("suboffsets", ctypes.POINTER(ctypes.c_ssize_t)),
        ("internal", ctypes.c_void_p),
    ]


_memoryview_from_buffer = ctypes.pythonapi.PyMemoryView_FromBuffer
_memoryview_from_buffer.restype = ctypes.py_object
_memoryview_from_buffer.argtypes = [ctypes.POINTER(BufferInfo)]


class Exported:
    """A writable memoryview whose buffer reports `fmt`, `itemsize`, `shape` and `strides`
    (C-contiguous by default); `storage` and the format string live as long as this object."""

    def __init__(self, fmt, itemsize=4, shape=(3,), strides=None):
        if strides is None:
            strides, step = [], itemsize
            for extent in reversed(shape):
                strides.insert(0, step)
                step *= extent
        count = math.prod(shape)
        span = max([(e - 1) * s for e, s in zip(shape, strides)] + [0]) + itemsize
        self.storage = ctypes.create_string_buffer(max(span, 1))
        self.format = ctypes.create_string_buffer(fmt.encode())
        self.shape = (ctypes.c_ssize_t * len(shape))(*shape)
        self.strides = (ctypes.c_ssize_t * len(shape))(*strides)
        info = BufferInfo(
            buf=ctypes.addressof(self.storage), obj=None, len=count * itemsize,
            itemsize=itemsize, readonly=0, ndim=len(shape),
            format=ctypes.cast(self.format, ctypes.c_char_p), shape=self.shape,
            strides=self.strides, suboffsets=None, internal=None,
        )
        self.view = _memoryview_from_buffer(ctypes.byref(info))

    def address(self):
        return ctypes.addressof(self.storage)


def view_address(view):
    return np.asarray(view).__array_interface__["data"][0]


# ---------------------------------------------------------------------------------------------
# Fixtures


@pytest.fixture
def csr(hybrid_types, sparse_matrix):
    return hybrid_types.CSRMatrix(sparse_matrix())


@pytest.fixture
def model(hybrid_types, model_arguments):
    args, _ = model_arguments()
    return hybrid_types.FastBrimTessel(*args)


@pytest.fixture
def fit_warp():
    module = pytest.importorskip("velquarry.models.brimtessel.Orrisfold._kernel_fit_warp")
    return module.fit_warp


def empty_fit_arguments():
    """fit_warp's fourteen required arguments for an empty epoch (Y has no element)."""
    ints, floats = np.zeros(0, np.int32), np.zeros(0, np.float32)
    return [None, None, None, ints, ints, floats, floats, ints, None, 0.05, 0.0, 0.0, 0,
            np.random.RandomState(0)]


# ---------------------------------------------------------------------------------------------
# Binding


def arity_cases(hybrid_types, model_arguments, sparse_matrix):
    """(call, message) pairs; each call is a thunk."""
    CSRMatrix, FastBrimTessel = hybrid_types.CSRMatrix, hybrid_types.FastBrimTessel
    unpickle = hybrid_types._unpickle_CSRMatrix
    args, _ = model_arguments()
    matrix = sparse_matrix()
    instance = CSRMatrix(matrix)
    sub = type("Sub", (FastBrimTessel,), {})
    sub_csr = type("SubCSR", (CSRMatrix,), {})
    n = MODEL_PARAMETERS
    return [
        (lambda: CSRMatrix(), "__init__() takes at least 1 positional argument (0 given)"),
        (lambda: sub_csr(), "__init__() takes at least 1 positional argument (0 given)"),
        (lambda: instance.__init__(), "__init__() takes at least 1 positional argument (0 given)"),
        (lambda: CSRMatrix(verbose=True),
         "__init__() takes at least 1 positional argument (0 given)"),
        (lambda: CSRMatrix(matrix, False, 1),
         "__init__() takes at most 2 positional arguments (3 given)"),
        (lambda: FastBrimTessel(*args[:17]),
         "__init__() takes at least 18 positional arguments (17 given)"),
        (lambda: sub(*args[:1]), "__init__() takes at least 18 positional arguments (1 given)"),
        (lambda: FastBrimTessel(*args, True, 0),
         "__init__() takes at most 19 positional arguments (20 given)"),
        # Position 2 is missing between keywords: the number given is its position.
        (lambda: FastBrimTessel(*args[:2], **dict(zip(n[3:], args[3:]))),
         "__init__() takes at least 18 positional arguments (2 given)"),
        (lambda: sub(*args[:2], **dict(zip(n[3:], args[3:]))),
         "__init__() takes at least 18 positional arguments (2 given)"),
        (lambda: FastBrimTessel(**dict(zip(n[:17], args[:17]))),
         "__init__() takes at least 18 positional arguments (17 given)"),
        (lambda: unpickle(), "_unpickle_CSRMatrix() takes exactly 3 positional arguments "
                             "(0 given)"),
        (lambda: unpickle(CSRMatrix, 0, None, None),
         "_unpickle_CSRMatrix() takes exactly 3 positional arguments (4 given)"),
        (lambda: unpickle(CSRMatrix, state=None),
         "_unpickle_CSRMatrix() takes exactly 3 positional arguments (1 given)"),
        (lambda: hybrid_types._unpickle_FastBrimTessel(FastBrimTessel),
         "_unpickle_FastBrimTessel() takes exactly 3 positional arguments (1 given)"),
        (lambda: instance.__reduce__(1),
         "__reduce__() takes exactly 0 positional arguments (1 given)"),
        (lambda: instance.__setstate__(),
         "__setstate__() takes exactly 1 positional argument (0 given)"),
        (lambda: instance.__setstate__((), ()),
         "__setstate__() takes exactly 1 positional argument (2 given)"),
    ]


def test_arity_messages(hybrid_types, model_arguments, sparse_matrix):
    for call, message in arity_cases(hybrid_types, model_arguments, sparse_matrix):
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == message


def test_arity_message_of_fit_warp(fit_warp):
    with pytest.raises(TypeError) as caught:
        fit_warp(*empty_fit_arguments()[:13])
    assert str(caught.value) == "fit_warp() takes at least 14 positional arguments (13 given)"


@pytest.mark.parametrize("subclass", [False, True])
def test_keyword_messages(hybrid_types, model_arguments, sparse_matrix, subclass):
    CSRMatrix, FastBrimTessel = hybrid_types.CSRMatrix, hybrid_types.FastBrimTessel
    if subclass:
        CSRMatrix = type("SubCSR", (CSRMatrix,), {})
        FastBrimTessel = type("Sub", (FastBrimTessel,), {})
    matrix = sparse_matrix()
    args, _ = model_arguments()
    cases = [
        (lambda: CSRMatrix(matrix, csr_matrix=matrix),
         "__init__() got multiple values for keyword argument 'csr_matrix'"),
        (lambda: CSRMatrix(matrix, True, verbose=False),
         "__init__() got multiple values for keyword argument 'verbose'"),
        # Multiple values win over the missing required parameters.
        (lambda: FastBrimTessel(args[0], item_features=args[0]),
         "__init__() got multiple values for keyword argument 'item_features'"),
        (lambda: CSRMatrix(matrix, verbos=True),
         "__init__() got an unexpected keyword argument 'verbos'"),
        # An unknown keyword wins over the missing required parameters.
        (lambda: FastBrimTessel(*args[:2], nope=1),
         "__init__() got an unexpected keyword argument 'nope'"),
        (lambda: CSRMatrix(matrix).__reduce__(protocol=2),
         "__reduce__() got an unexpected keyword argument 'protocol'"),
        (lambda: CSRMatrix(matrix).__setstate__((), state=()),
         "__setstate__() got multiple values for keyword argument 'state'"),
        (lambda: hybrid_types._unpickle_CSRMatrix(CSRMatrix, 0, None, cls=CSRMatrix),
         "_unpickle_CSRMatrix() got multiple values for keyword argument 'cls'"),
        (lambda: hybrid_types._unpickle_CSRMatrix(CSRMatrix, 0, status=None),
         "_unpickle_CSRMatrix() got an unexpected keyword argument 'status'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == message


def test_too_many_positionals_win_over_keywords(hybrid_types, model_arguments):
    args, _ = model_arguments()
    with pytest.raises(TypeError, match=escaped(
            "__init__() takes at most 19 positional arguments (20 given)")):
        hybrid_types.FastBrimTessel(*args, False, 0, eps=1.0)


def test_every_parameter_binds_by_keyword(hybrid_types, sparse_matrix):
    matrix = sparse_matrix()
    instance = hybrid_types._unpickle_CSRMatrix(state=None, checksum=0x5e8b72c,
                                                cls=hybrid_types.CSRMatrix)
    assert instance.__setstate__(state=(1, None, None, None, 2, 3)) is None
    assert (instance.cols, instance.nnz, instance.rows) == (1, 2, 3)
    assert hybrid_types.CSRMatrix(verbose=None, csr_matrix=matrix).nnz == len(matrix.data)


# ---------------------------------------------------------------------------------------------
# Array views: dimensions, element formats, item size


DTYPE_MISMATCHES = [
    # (field kind, NumPy dtype, description of the buffer's element)
    ("int", np.int64, "'long'"),
    ("int", np.uint64, "'unsigned long'"),
    ("int", np.uint32, "'unsigned int'"),
    ("int", np.int16, "'short'"),
    ("int", np.uint16, "'unsigned short'"),
    ("int", np.int8, "'signed char'"),
    ("int", np.uint8, "'unsigned char'"),
    ("int", np.bool_, "'bool'"),
    ("int", np.float32, "'float'"),
    ("int", "S4", "a string"),
    ("int", [("a", "<i4")], "a struct"),
    ("flt", np.float64, "'double'"),
    ("flt", np.longdouble, "'long double'"),
    ("flt", np.complex64, "'complex float'"),
    ("flt", np.complex128, "'complex double'"),
    ("flt", np.clongdouble, "'complex long double'"),
    ("flt", np.int32, "'int'"),
    ("flt", np.uint32, "'unsigned int'"),
]


@pytest.mark.parametrize("kind, dtype, got", DTYPE_MISMATCHES,
                         ids=[f"{k}-{np.dtype(d).str}" for k, d, _ in DTYPE_MISMATCHES])
def test_dtype_mismatch_names_both_element_types(csr, kind, dtype, got):
    message = f"Buffer dtype mismatch, expected '{kind}' but got {got}"
    value = np.zeros(3, dtype=dtype)
    with pytest.raises(ValueError) as caught:
        if kind == "int":
            csr.indices = value
        else:
            csr.data = value
    assert str(caught.value) == message


def test_dtype_mismatch_in_a_constructor_argument(hybrid_types, model_arguments):
    args, _ = model_arguments()
    args[4] = np.zeros(3, np.float64)
    with pytest.raises(ValueError, match=escaped(
            "Buffer dtype mismatch, expected 'flt' but got 'double'")):
        hybrid_types.FastBrimTessel(*args)


def test_dtype_mismatch_in_fit_warp(fit_warp):
    args = empty_fit_arguments()
    args[3] = np.zeros(2, np.int64)
    with pytest.raises(ValueError, match=escaped(
            "Buffer dtype mismatch, expected 'int' but got 'long'")):
        fit_warp(*args)


# Formats for a 32-bit signed integer view ("int") and a flt view ("flt"): None means accepted,
# otherwise (exception, message).
FORMATS = [
    ("int", "i", 4, None),
    ("int", "@i", 4, None),
    ("int", "^i", 4, None),
    ("int", "=i", 4, None),
    ("int", "<i", 4, None),
    ("int", "  <i", 4, None),
    ("int", "i ", 4, None),
    ("int", "<l", 4, None),
    ("int", "=l", 4, None),
    ("int", "l", 8, (ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'")),
    ("int", "@l", 8, (ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'")),
    ("int", "<q", 8, (ValueError, "Buffer dtype mismatch, expected 'int' but got 'long long'")),
    ("int", "Q", 8,
     (ValueError, "Buffer dtype mismatch, expected 'int' but got 'unsigned long long'")),
    ("int", "<L", 4, (ValueError, "Buffer dtype mismatch, expected 'int' but got 'unsigned long'")),
    ("int", "I", 4, (ValueError, "Buffer dtype mismatch, expected 'int' but got 'unsigned int'")),
    ("int", "h", 2, (ValueError, "Buffer dtype mismatch, expected 'int' but got 'short'")),
    ("int", "c", 1, (ValueError, "Buffer dtype mismatch, expected 'int' but got 'char'")),
    ("int", "Zg", 32,
     (ValueError, "Buffer dtype mismatch, expected 'int' but got 'complex long double'")),
    ("int", "P", 8, (ValueError, "Buffer dtype mismatch, expected 'int' but got a pointer")),
    ("int", "4s", 4, (ValueError, "Buffer dtype mismatch, expected 'int' but got a string")),
    ("int", "p", 1, (ValueError, "Buffer dtype mismatch, expected 'int' but got a string")),
    ("int", "T{<i:a:}", 4, (ValueError, "Buffer dtype mismatch, expected 'int' but got a struct")),
    ("int", "1i", 4, None),
    ("int", "01i", 4, None),
    ("int", "2i", 8, (ValueError, "Buffer dtype mismatch, expected end but got 'int'")),
    ("int", "10i", 40, (ValueError, "Buffer dtype mismatch, expected end but got 'int'")),
    ("int", "0i", 4, (ValueError, "Buffer dtype mismatch, expected end but got 'int'")),
    ("int", "9" * 30 + "i", 4, (ValueError, "Buffer dtype mismatch, expected end but got 'int'")),
    ("int", "ii", 8, (ValueError, "Buffer dtype mismatch, expected end but got 'int'")),
    ("int", "i f", 8, (ValueError, "Buffer dtype mismatch, expected end but got 'float'")),
    ("int", ">i", 4, (ValueError, "Big-endian buffer not supported on little-endian compiler")),
    ("int", "!i", 4, (ValueError, "Big-endian buffer not supported on little-endian compiler")),
    ("int", " >i", 4, (ValueError, "Big-endian buffer not supported on little-endian compiler")),
    ("int", "<l", 8,
     (ValueError, "Item size of buffer (8 bytes) does not match size of 'int' (4 bytes)")),
    ("int", "i", 1,
     (ValueError, "Item size of buffer (1 byte) does not match size of 'int' (4 bytes)")),
    ("int", "y", 4, (ValueError, "Unexpected format string character: 'y'")),
    ("int", "iy", 8, (ValueError, "Unexpected format string character: 'y'")),
    ("flt", "f", 4, None),
    ("flt", "<f", 4, None),
    ("flt", "=f", 4, None),
    ("flt", "@f", 4, None),
    ("flt", "d", 8, (ValueError, "Buffer dtype mismatch, expected 'flt' but got 'double'")),
    ("flt", "i", 4, (ValueError, "Buffer dtype mismatch, expected 'flt' but got 'int'")),
    ("flt", "Zf", 8, (ValueError, "Buffer dtype mismatch, expected 'flt' but got 'complex float'")),
    ("flt", ">f", 4, (ValueError, "Big-endian buffer not supported on little-endian compiler")),
    ("flt", "f", 8,
     (ValueError, "Item size of buffer (8 bytes) does not match size of 'flt' (4 bytes)")),
]


@pytest.mark.parametrize("kind, fmt, itemsize, outcome", FORMATS,
                         ids=[f"{k}-{f!r}-{s}" for k, f, s, _ in FORMATS])
def test_element_format_table(csr, kind, fmt, itemsize, outcome):
    exported = Exported(fmt, itemsize)
    name = "indices" if kind == "int" else "data"
    if outcome is None:
        setattr(csr, name, exported.view)
        assert view_address(getattr(csr, name)) == exported.address()
        assert len(getattr(csr, name)) == 3
        # The view object exports the format of the buffer the field was converted from.
        assert memoryview(getattr(csr, name)).format == fmt
        return
    before = view_address(getattr(csr, name))
    error, message = outcome
    with pytest.raises(error) as caught:
        setattr(csr, name, exported.view)
    assert str(caught.value) == message
    assert view_address(getattr(csr, name)) == before


def test_numpy_big_endian_array_is_refused(csr):
    with pytest.raises(ValueError, match=escaped(
            "Big-endian buffer not supported on little-endian compiler")):
        csr.indices = np.zeros(3, dtype=">i4")


@pytest.mark.parametrize("target, value, expected, got", [
    ("indices", np.zeros((2, 2), np.int32), 1, 2),
    ("data", np.zeros((), np.float32), 1, 0),
    ("item_features", np.zeros(4, np.float32), 2, 1),
    ("item_features", np.zeros((2, 2, 1), np.float32), 2, 3),
    ("user_biases", np.zeros((4, 1), np.float32), 1, 2),
])
def test_wrong_number_of_dimensions(csr, model, target, value, expected, got):
    instance = csr if target in ("indices", "data") else model
    with pytest.raises(ValueError) as caught:
        setattr(instance, target, value)
    assert str(caught.value) == (
        f"Buffer has wrong number of dimensions (expected {expected}, got {got})")


def test_dimensions_are_tested_before_the_element_format(csr):
    with pytest.raises(ValueError, match=escaped("wrong number of dimensions")):
        csr.indices = np.zeros((2, 2), np.float64)


# ---------------------------------------------------------------------------------------------
# Array views: exporters' own refusals and layouts


@pytest.mark.parametrize("value, error, message", [
    (np.zeros(3, np.float32)[::-1], ValueError, "ndarray is not C-contiguous"),
    (np.zeros(6, np.float32)[::2], ValueError, "ndarray is not C-contiguous"),
    ([1.0, 2.0], TypeError, "a bytes-like object is required, not 'list'"),
    (b"abcd", BufferError, "Object is not writable."),
    (None, None, None),
])
def test_one_dimensional_exporters(csr, value, error, message):
    if error is None:
        csr.data = value
        assert csr.data is None
        return
    with pytest.raises(error, match=escaped(message)):
        csr.data = value


def test_read_only_array_is_refused_with_numpy_error(csr, fit_warp):
    frozen = np.zeros(3, np.float32)
    frozen.flags.writeable = False
    with pytest.raises(ValueError, match="buffer source array is read-only"):
        csr.data = frozen
    # Also where the function only reads the array.
    args = empty_fit_arguments()
    args[5] = frozen[:0]
    with pytest.raises(ValueError, match="read-only"):
        fit_warp(*args)


def test_exporter_error_passes_through_unchanged(csr):
    exported = Exported("f", 4, shape=(3,), strides=(8,))
    with pytest.raises(BufferError, match="not C-contiguous"):
        csr.data = exported.view


@pytest.mark.parametrize("shape, strides", [((0,), (12,)), ((0,), (-4,))])
def test_empty_one_dimensional_array_with_any_strides(csr, shape, strides):
    base = np.zeros(4, np.float32)
    empty = np.lib.stride_tricks.as_strided(base, shape=shape, strides=strides)
    csr.data = empty
    assert len(csr.data) == 0


@pytest.mark.parametrize("shape, strides", [((0, 3), (4, 40)), ((3, 0), (4, 4)),
                                            ((0, 0), (100, 8))])
def test_empty_two_dimensional_array_with_any_strides(model, shape, strides):
    base = np.zeros(16, np.float32)
    empty = np.lib.stride_tricks.as_strided(base, shape=shape, strides=strides)
    model.user_features = empty
    assert model.user_features.shape == shape
    assert len(model.user_features) == shape[0]


def test_transposed_two_dimensional_array_is_refused(hybrid_types, model_arguments):
    args, _ = model_arguments()
    args[0] = np.zeros((2, 4), np.float32).T
    with pytest.raises(ValueError, match="not C-contiguous"):
        hybrid_types.FastBrimTessel(*args)


# ---------------------------------------------------------------------------------------------
# Array views: alignment


def at_odd_address(values):
    """A writable array equal to `values` whose first element lies one byte past a multiple of
    4 (in a bytearray), as np.frombuffer(bytearray(...), offset=1) gives."""
    raw = bytearray(values.nbytes + 4)
    start = (1 - np.frombuffer(raw, np.uint8).ctypes.data) % 4
    out = np.frombuffer(raw, values.dtype, count=values.size, offset=start).reshape(values.shape)
    out[...] = values
    return out


def with_odd_row_stride(values):
    """A writable two-dimensional array equal to `values`: an aligned first row, the later ones
    4 x columns + 2 bytes apart."""
    rows, cols = values.shape
    stride = 4 * cols + 2
    raw = bytearray(stride * rows + 4)
    start = (-np.frombuffer(raw, np.uint8).ctypes.data) % 4
    out = np.ndarray(values.shape, values.dtype, buffer=raw, offset=start, strides=(stride, 4))
    out[...] = values
    return out


@pytest.fixture
def conversions(hybrid_types, model_arguments, sparse_matrix, two_tower_model):
    """Per kind of conversion: (the name that messages give the array, its values, a call that
    converts an array in its place)."""
    from velquarry.models.sablecrest.Wickmere import _kernel_predict, _kernel_similarity
    from velquarry.models.sablecrest.Wickmere._kernel_types import TwoTowerModel
    from two_tower_reference import FIELDS

    tower, arrays, widths = two_tower_model()
    rows = np.random.default_rng(0).standard_normal((3, 4)).astype(np.float32)
    scores = np.zeros(3, np.float32)
    args, _ = model_arguments()
    model = hybrid_types.FastBrimTessel(*args)

    def csr_with_data(data):
        matrix = sparse_matrix()
        matrix.data = data
        return hybrid_types.CSRMatrix(matrix)

    def two_tower_with_embeddings(embeddings):
        return TwoTowerModel(embeddings, *(arrays[f] for f in FIELDS[1:]), *widths)

    return {
        "int32 argument": ("user_ids", np.array([0, 6, 3], np.int32), lambda x:
                           _kernel_predict.predict_pairs(x, x, scores, tower, 1)),
        "flt argument": ("scores", scores.copy(), lambda x:
                         _kernel_similarity.dot_product(rows, rows, x, 1)),
        "two-dimensional flt argument": ("item_out", rows, lambda x:
                                         _kernel_similarity.cosine_similarity(rows, x, scores, 1)),
        "model constructor": ("item_biases", args[3], lambda x: hybrid_types.FastBrimTessel(
            *args[:3], x, *args[4:])),
        "model attribute": ("user_features", args[6],
                            lambda x: setattr(model, "user_features", x)),
        "two-tower model constructor": ("user_embeddings", arrays["user_embeddings"],
                                        two_tower_with_embeddings),
        "CSRMatrix constructor": ("csr_matrix.data", sparse_matrix().data, csr_with_data),
        "CSRMatrix attribute": ("indices", np.array([0, 2], np.int32),
                                lambda x: setattr(csr_with_data(sparse_matrix().data),
                                                  "indices", x)),
    }


@pytest.mark.parametrize("kind", [
    "int32 argument", "flt argument", "two-dimensional flt argument", "model constructor",
    "model attribute", "two-tower model constructor", "CSRMatrix constructor",
    "CSRMatrix attribute"])
def test_misaligned_buffer_is_refused_with_the_way_to_an_aligned_copy(conversions, kind):
    name, values, convert = conversions[kind]
    # The two-tower model takes rows apart, where later rows alone can be misaligned.
    places = [at_odd_address] + ([with_odd_row_stride] if kind.startswith("two-tower") else [])
    for place in places:
        misaligned = place(values)
        assert not misaligned.flags.aligned
        with pytest.raises(ValueError) as caught:
            convert(misaligned)
        assert str(caught.value) == (f"{name} is not aligned to its 4-byte elements; pass an "
                                     "aligned copy such as numpy.array(x)")
        convert(np.array(misaligned))  # the advice works
    # np.ascontiguousarray keeps a contiguous misaligned array as it is: not the advice.
    assert not np.ascontiguousarray(at_odd_address(values)).flags.aligned


@pytest.mark.parametrize("shape", [(0,), (0, 3)])
def test_empty_misaligned_array_is_accepted(csr, model, shape):
    # Nothing is ever loaded from it, as with the strides of an empty array.
    empty = at_odd_address(np.zeros(shape, np.float32))
    if len(shape) == 1:
        csr.data = empty
    else:
        model.user_features = empty
    assert np.asarray(csr.data if len(shape) == 1 else model.user_features).size == 0


# ---------------------------------------------------------------------------------------------
# 32-bit signed integers


class WithInt:
    def __init__(self, result):
        self.result = result

    def __int__(self):
        return self.result


class IndexOnly:
    def __index__(self):
        return 5


class IntSubclass(int):
    pass


INT_CASES = [
    (3.9, 3), (-3.9, -3), (-0.5, 0), (True, 1), (False, 0), (np.int64(9), 9),
    (np.float32(-2.75), -2), (Decimal("7.9"), 7), (WithInt(11), 11), (IntSubclass(13), 13),
    (2147483647, 2147483647), (-2147483648, -2147483648), (2147483647.9, 2147483647),
]


@pytest.mark.parametrize("value, stored", INT_CASES, ids=[repr(v) for v, _ in INT_CASES])
def test_int_conversion(hybrid_types, model_arguments, csr, value, stored):
    csr.rows = value
    assert csr.rows == stored
    args, _ = model_arguments()
    args[17] = value
    assert hybrid_types.FastBrimTessel(*args).max_sampled == stored


INT_ERRORS = [
    (2147483648, OverflowError, None),
    (-2147483649, OverflowError, None),
    (2.0**31, OverflowError, None),
    (float("nan"), ValueError, "cannot convert float NaN to integer"),
    (float("inf"), OverflowError, None),
    ("3", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (IndexOnly(), TypeError, "an integer is required"),
    (WithInt("4"), TypeError, "__int__ returned non-int (type str)"),
    (WithInt(4.0), TypeError, "__int__ returned non-int (type float)"),
    (WithInt(2**40), OverflowError, None),
]


@pytest.mark.parametrize("value, error, message", INT_ERRORS,
                         ids=[repr(v) for v, _, _ in INT_ERRORS])
def test_int_conversion_errors(csr, value, error, message):
    csr.cols = 17
    with pytest.raises(error) as caught:
        csr.cols = value
    if message is not None:
        assert str(caught.value) == message
    assert csr.cols == 17


def test_int_subclass_from_int_conversion_warns(csr):
    with pytest.warns(DeprecationWarning, match=escaped("__int__ returned non-int (type bool)")):
        csr.nnz = WithInt(True)
    assert csr.nnz == 1
    with pytest.warns(DeprecationWarning, match="strict subclass of int is deprecated"):
        csr.nnz = WithInt(IntSubclass(6))
    assert csr.nnz == 6


def test_int_subclass_warning_as_error_changes_nothing(csr):
    csr.nnz = 4
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            csr.nnz = WithInt(True)
    assert csr.nnz == 4


def test_checksum_takes_the_int_conversion(hybrid_types):
    instance = hybrid_types._unpickle_CSRMatrix(hybrid_types.CSRMatrix, 0x5e8b72c + 0.75, None)
    assert instance.rows == 0
    with pytest.raises(TypeError, match=escaped("an integer is required")):
        hybrid_types._unpickle_CSRMatrix(hybrid_types.CSRMatrix, "0x5e8b72c", None)
    with pytest.raises(OverflowError):
        hybrid_types._unpickle_CSRMatrix(hybrid_types.CSRMatrix, 2**32 + 0x5e8b72c, None)


# ---------------------------------------------------------------------------------------------
# flt and double


class WithFloat:
    def __float__(self):
        return 2.5


FLOAT_CASES = [0.1, 1e39, -1e39, 1e-46, 3, 2**63, True, np.float64(0.7), np.float32(0.3),
               WithFloat(), IndexOnly(), Decimal("0.1"), float("inf"), -0.0]


@pytest.mark.parametrize("value", FLOAT_CASES, ids=[repr(v) for v in FLOAT_CASES])
def test_flt_and_double_conversions(model, value):
    reference = float(value)
    with np.errstate(over="ignore"):
        narrowed = np.float64(np.float32(reference))
    model.rho = value
    model.user_scale = value
    assert np.float64(model.rho).view(np.uint64) == narrowed.view(np.uint64)
    assert np.float64(model.user_scale).view(np.uint64) == np.float64(reference).view(np.uint64)


def test_flt_keeps_nan(model):
    model.eps = float("nan")
    assert math.isnan(model.eps)


@pytest.mark.parametrize("value, error, message", [
    ("1.0", TypeError, "must be real number, not str"),
    (None, TypeError, "must be real number, not NoneType"),
    (WithInt(1), TypeError, "must be real number, not WithInt"),
    (10**400, OverflowError, "int too large to convert to float"),
])
def test_float_conversion_errors_are_the_interpreters(model, value, error, message):
    for name in ("learning_rate", "item_scale"):
        setattr(model, name, 0.25)
        with pytest.raises(error, match=escaped(message)):
            setattr(model, name, value)
        assert getattr(model, name) == 0.25


def test_double_parameter_of_fit_warp(fit_warp):
    args = empty_fit_arguments()
    args[10] = "0.0"
    with pytest.raises(TypeError, match="must be real number, not str"):
        fit_warp(*args)


# ---------------------------------------------------------------------------------------------
# Flags


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


@pytest.mark.parametrize("value, writes", [
    (True, True), (False, False), (None, False), (1, True), (0, False), ("", False),
    ("no", True), ([], False), ([0], True), (Truth(True), True), (Truth(False), False),
    (np.bool_(True), True), (np.float64(0.0), False),
])
def test_flag_conversion(hybrid_types, sparse_matrix, capfd, value, writes):
    hybrid_types.CSRMatrix(sparse_matrix(), value)
    assert (capfd.readouterr().err != "") == writes


def test_flag_truth_test_error_passes_through(hybrid_types, sparse_matrix, capfd):
    with pytest.raises(KeyError, match="truth"):
        hybrid_types.CSRMatrix(sparse_matrix(), Truth(KeyError("truth")))
    assert capfd.readouterr().err == ""


# ---------------------------------------------------------------------------------------------
# Class and tuple tests, and the order of a call


def test_class_test_names_the_full_class_name(fit_warp, hybrid_types, sparse_matrix):
    args = empty_fit_arguments()
    cases = [
        (0, 7, f"Argument 'item_features' has incorrect type (expected {CSR_CLASS}, got int)"),
        (2, sparse_matrix(),
         f"Argument 'interactions' has incorrect type (expected {CSR_CLASS}, got csr_matrix)"),
        (8, hybrid_types.CSRMatrix(sparse_matrix()),
         f"Argument 'model' has incorrect type (expected {MODEL_CLASS}, got {CSR_CLASS})"),
    ]
    for position, value, message in cases:
        bad = list(args)
        bad[position] = value
        with pytest.raises(TypeError) as caught:
            fit_warp(*bad)
        assert str(caught.value) == message


def test_none_and_subclasses_pass_the_class_test(fit_warp, hybrid_types, capfd):
    args = empty_fit_arguments()
    assert fit_warp(*args) is None
    sub = type("Sub", (hybrid_types.FastBrimTessel,), {})
    args[8] = sub.__new__(sub)
    assert fit_warp(*args) is None
    assert capfd.readouterr().err.count("[WARN] fit_warp: no_examples=0, skipping\n") == 2


def test_conversions_come_before_class_tests(fit_warp):
    args = empty_fit_arguments()
    args[0] = "not a matrix"
    args[12] = "not a count"
    with pytest.raises(TypeError, match=escaped("an integer is required")):
        fit_warp(*args)


def test_conversions_run_in_parameter_order(hybrid_types, model_arguments):
    args, _ = model_arguments()
    args[1] = np.zeros((2, 2), np.float64)
    args[3] = np.zeros((2, 2), np.float32)
    args[12] = "x"
    with pytest.raises(ValueError, match="dtype mismatch"):
        hybrid_types.FastBrimTessel(*args)
    args[1] = None
    with pytest.raises(ValueError, match="wrong number of dimensions"):
        hybrid_types.FastBrimTessel(*args)


@pytest.mark.parametrize("state, got", [([], "list"), ({}, "dict"), (7, "int")])
def test_tuple_test_message(hybrid_types, state, got):
    with pytest.raises(TypeError) as caught:
        hybrid_types._unpickle_CSRMatrix(hybrid_types.CSRMatrix, 0x5e8b72c, state)
    assert str(caught.value) == (
        f"Argument 'state' has incorrect type (expected tuple, got {got})")


def test_tuple_test_refuses_a_tuple_subclass(hybrid_types):
    class Row(tuple):
        pass

    with pytest.raises(TypeError, match=escaped("(expected tuple, got Row)")):
        hybrid_types._unpickle_CSRMatrix(hybrid_types.CSRMatrix, 0x5e8b72c,
                                         Row((0, None, None, None, 0, 0)))


def test_checksum_conversion_comes_before_the_tuple_test(hybrid_types):
    with pytest.raises(TypeError, match=escaped("an integer is required")):
        hybrid_types._unpickle_CSRMatrix(hybrid_types.CSRMatrix, "x", [])


def test_failed_call_names_its_function_in_the_traceback(hybrid_types):
    with pytest.raises(TypeError) as caught:
        hybrid_types._unpickle_CSRMatrix(hybrid_types.CSRMatrix, "x", None)
    names = [frame.name for frame in traceback.extract_tb(caught.tb)]
    assert any(name.endswith("_unpickle_CSRMatrix") for name in names)


# The 32-bit integer conversion behaves as int() followed by a range test, for any int and any
# float (truncation toward zero; NaN and infinities fail in int() itself).
def test_int32_conversion_is_int_then_range():
    from hypothesis import given, settings
    from hypothesis import strategies as st

    from velquarry.models.brimtessel.Orrisfold._kernel_types import FastBrimTessel

    model = FastBrimTessel(*([None] * 12), 2, 0, 0.1, 0.9, 1e-6, 5)

    @settings(max_examples=400, deadline=None, derandomize=True)
    @given(st.one_of(st.integers(-2**40, 2**40), st.floats(allow_nan=True, allow_infinity=True),
                     st.booleans()))
    def check(value):
        model.max_sampled = 7
        try:
            expected = int(value)
        except (ValueError, OverflowError) as error:
            with pytest.raises(type(error)):
                model.max_sampled = value
            assert model.max_sampled == 7
            return
        if -2**31 <= expected < 2**31:
            model.max_sampled = value
            assert model.max_sampled == expected
        else:
            with pytest.raises(OverflowError):
                model.max_sampled = value
            assert model.max_sampled == 7

    check()


# The flt conversion rounds the double to the nearest float32, as NumPy does.
def test_flt_conversion_rounds_to_nearest():
    from hypothesis import given, settings
    from hypothesis import strategies as st

    from velquarry.models.brimtessel.Orrisfold._kernel_types import FastBrimTessel

    model = FastBrimTessel(*([None] * 12), 2, 0, 0.1, 0.9, 1e-6, 5)

    @settings(max_examples=400, deadline=None, derandomize=True)
    @given(st.floats(allow_nan=False, allow_infinity=True))
    def check(value):
        model.rho = value
        with np.errstate(over="ignore"):
            expected = np.float32(value)
        assert np.float32(model.rho).view(np.uint32) == expected.view(np.uint32)

    check()
