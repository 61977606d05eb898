"""CSRMatrix: construction from a CSR matrix (shared or converted storage, counts, shape items,
diagnostic lines, failures and partial updates), the published method table with its two
row-bound operations, subclassing and the class's instance properties."""

import ctypes
import gc
import re
import sys
import traceback
import types
import weakref

import numpy as np
import pytest
import scipy.sparse as sp

INIT_ENTRY = "velquarry.models.brimtessel.Orrisfold._kernel_types.CSRMatrix.__init__"
FIRST_LINE = "[DEBUG] CSRMatrix.__init__: wrapping sparse matrix\n"


def export_count(array):
    """The reference count of `array`, for comparing before and after. Taken outside assert
    statements, whose rewriting holds temporaries."""
    return sys.getrefcount(array) - 1


def fake_matrix(indices=(0, 1, 0), indptr=(0, 2, 3), data=(1.0, 2.0, 3.0), shape=(2, 2), **extra):
    """A duck-typed CSR matrix: any object with the four attributes will do."""
    return types.SimpleNamespace(
        indices=np.asarray(indices, dtype=np.int32),
        indptr=np.asarray(indptr, dtype=np.int32),
        data=np.asarray(data, dtype=np.float32),
        shape=shape,
        **extra,
    )


def fields(instance):
    """The six members, arrays copied out (None stays None)."""
    out = {}
    for name in ("indices", "indptr", "data"):
        view = getattr(instance, name)
        out[name] = None if view is None else np.array(view).tolist()
    for name in ("rows", "cols", "nnz"):
        out[name] = getattr(instance, name)
    return out


# ---------------------------------------------------------------------------------------------
# The method table, called the way the fit modules call it


class RowBounds:
    """get_row_start and get_row_end read from the capsule in CSRMatrix's class dictionary."""

    SIGNATURE = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32)

    class Table(ctypes.Structure):
        pass

    Table._fields_ = [("get_row_start", SIGNATURE), ("get_row_end", SIGNATURE)]

    def __init__(self, csr_class):
        capsule = csr_class.__dict__["__method_table__"]
        get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
        get_pointer.restype = ctypes.c_void_p
        get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
        self.address = get_pointer(capsule, None)
        self.table = self.Table.from_address(self.address)

    def start(self, instance, row):
        return self.table.get_row_start(id(instance), row)

    def end(self, instance, row):
        return self.table.get_row_end(id(instance), row)


@pytest.fixture(scope="module")
def row_bounds(hybrid_types):
    return RowBounds(hybrid_types.CSRMatrix)


def method_table_reference(instance):
    """The address the instance carries right after the object header."""
    return ctypes.c_void_p.from_address(id(instance) + 16).value


# ---------------------------------------------------------------------------------------------
# Storage: shared or converted


def test_int32_and_float32_arrays_share_storage_both_ways(hybrid_types, sparse_matrix):
    matrix = sparse_matrix()
    csr = hybrid_types.CSRMatrix(matrix)

    csr.data[0] = 5.5
    csr.indices[1] = 4
    assert matrix.data[0] == np.float32(5.5)
    assert matrix.indices[1] == 4

    matrix.data[2] = 7.25
    matrix.indptr[-1] = 3
    assert csr.data[2] == 7.25
    assert csr.indptr[len(csr.indptr) - 1] == 3

    for name in ("indices", "indptr", "data"):
        assert np.shares_memory(np.asarray(getattr(csr, name)), getattr(matrix, name))


@pytest.mark.parametrize("index_dtype, value_dtype", [
    (np.int64, np.float32),
    (np.int32, np.float64),
    (np.int64, np.float64),
])
def test_wider_arrays_are_converted_copies(hybrid_types, sparse_matrix, index_dtype, value_dtype):
    matrix = sparse_matrix()
    expected = {name: getattr(matrix, name).copy() for name in ("indices", "indptr", "data")}
    matrix.indices = matrix.indices.astype(index_dtype)
    matrix.indptr = matrix.indptr.astype(index_dtype)
    matrix.data = matrix.data.astype(value_dtype)
    csr = hybrid_types.CSRMatrix(matrix)

    for name, values in expected.items():
        held = np.asarray(getattr(csr, name))
        assert held.dtype == values.dtype
        assert np.array_equal(held, values)
    converted = [("indices", index_dtype != np.int32), ("indptr", index_dtype != np.int32),
                 ("data", value_dtype != np.float32)]
    for name, copied in converted:
        caller = getattr(matrix, name)
        assert np.shares_memory(np.asarray(getattr(csr, name)), caller) != copied

    matrix.data[0] = 99.0
    if value_dtype != np.float32:
        assert csr.data[0] == expected["data"][0]


def test_nnz_is_the_length_of_the_converted_data(hybrid_types):
    # The matrix claims 7 entries and its indptr ends at 2; neither is consulted.
    matrix = fake_matrix(indptr=(0, 1, 2), data=(1, 2, 3, 4, 5), nnz=7)
    csr = hybrid_types.CSRMatrix(matrix)
    assert csr.nnz == 5
    assert (csr.rows, csr.cols) == (2, 2)


def test_empty_matrix(hybrid_types):
    matrix = sp.csr_matrix((0, 0), dtype=np.float32)
    csr = hybrid_types.CSRMatrix(matrix)
    assert (csr.rows, csr.cols, csr.nnz) == (0, 0, 0)
    assert len(csr.indptr) == 1 and csr.indptr[0] == 0
    assert len(csr.indices) == 0 and len(csr.data) == 0


# ---------------------------------------------------------------------------------------------
# Method table


def test_row_bounds_of_a_canonical_matrix(hybrid_types, sparse_matrix, row_bounds):
    matrix = sparse_matrix(rows=6, cols=5, empty_rows=(1, 4, 5))
    csr = hybrid_types.CSRMatrix(matrix)
    starts = [row_bounds.start(csr, r) for r in range(csr.rows)]
    ends = [row_bounds.end(csr, r) for r in range(csr.rows)]

    assert starts == matrix.indptr[:-1].tolist()
    assert ends == matrix.indptr[1:].tolist()
    assert starts[0] == 0 and ends[-1] == csr.nnz
    assert starts[1:] == ends[:-1]
    for r in (1, 4, 5):
        assert starts[r] == ends[r]


def test_row_bounds_read_the_current_indptr(hybrid_types, sparse_matrix, row_bounds):
    csr = hybrid_types.CSRMatrix(sparse_matrix())
    replacement = np.array([0, 3, 3, 8, 9], dtype=np.int32)
    csr.indptr = replacement
    assert [row_bounds.end(csr, r) for r in range(4)] == [3, 3, 8, 9]
    replacement[2] = 6
    assert row_bounds.start(csr, 2) == 6


def test_every_instance_carries_the_published_table(hybrid_types, sparse_matrix, row_bounds):
    CSRMatrix = hybrid_types.CSRMatrix

    class Sub(CSRMatrix):
        pass

    matrix = sparse_matrix(rows=5, empty_rows=(0, 3))
    instances = [CSRMatrix(matrix), Sub(matrix), CSRMatrix.__new__(CSRMatrix),
                 CSRMatrix.__new__(Sub)]
    for instance in instances:
        assert method_table_reference(instance) == row_bounds.address

    base, sub = instances[:2]
    for r in range(5):
        assert row_bounds.start(sub, r) == row_bounds.start(base, r)
        assert row_bounds.end(sub, r) == row_bounds.end(base, r)


# ---------------------------------------------------------------------------------------------
# Diagnostic lines and the flag


@pytest.mark.parametrize("verbose", [None, False, 0, [], ""])
def test_verbose_false_values_write_nothing(hybrid_types, sparse_matrix, capfd, verbose):
    hybrid_types.CSRMatrix(sparse_matrix(), verbose)
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("call", ["positional", "keyword", "subclass"])
def test_verbose_writes_two_lines(hybrid_types, sparse_matrix, capfd, call):
    matrix = sparse_matrix(rows=3, cols=4, empty_rows=())
    cls = hybrid_types.CSRMatrix
    if call == "subclass":
        cls = type("Sub", (cls,), {})
    if call == "keyword":
        cls(csr_matrix=matrix, verbose=[1])
    else:
        cls(matrix, True)
    nnz = len(matrix.data)
    assert capfd.readouterr().err == (
        FIRST_LINE + f"[DEBUG] CSRMatrix.__init__: rows=3 cols=4 nnz={nnz}\n"
    )


def test_first_line_comes_before_any_attribute_is_read(hybrid_types, capfd):
    class Exploding:
        def __getattr__(self, name):
            raise RuntimeError(f"read {name}")

    with pytest.raises(RuntimeError, match="read indices"):
        hybrid_types.CSRMatrix(Exploding(), verbose=True)
    assert capfd.readouterr().err == FIRST_LINE


def test_failing_truth_test_of_verbose_raises_before_anything(hybrid_types, capfd):
    class Undecided:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    class Watched:
        def __getattr__(self, name):
            raise AssertionError("attribute read")

    with pytest.raises(ZeroDivisionError, match="no truth"):
        hybrid_types.CSRMatrix(Watched(), Undecided())
    assert capfd.readouterr().err == ""


# ---------------------------------------------------------------------------------------------
# Shape items


@pytest.mark.parametrize("shape, rows, cols", [
    ((3.9, 4.2), 3, 4),
    ((np.int64(7), np.float32(2.5)), 7, 2),
    ([5, 6], 5, 6),
    ((2147483647, 0), 2147483647, 0),
])
def test_shape_items_are_converted(hybrid_types, shape, rows, cols):
    csr = hybrid_types.CSRMatrix(fake_matrix(shape=shape))
    assert (csr.rows, csr.cols) == (rows, cols)


@pytest.mark.parametrize("shape, error, message", [
    ((2147483648, 2), OverflowError, None),
    ((2, 2147483648), OverflowError, None),
    ((-2147483649, 2), OverflowError, None),
    ((3,), IndexError, None),
    ((), IndexError, None),
    (("3", 2), TypeError, "an integer is required"),
])
def test_bad_shape_items_are_refused(hybrid_types, capfd, shape, error, message):
    with pytest.raises(error, match=None if message is None else re.escape(message)) as caught:
        hybrid_types.CSRMatrix(fake_matrix(shape=shape), True)
    assert capfd.readouterr().err == FIRST_LINE
    names = [frame.name for frame in traceback.extract_tb(caught.tb)]
    assert INIT_ENTRY in names


# ---------------------------------------------------------------------------------------------
# Failures


def test_read_only_int32_indices_are_refused(hybrid_types, sparse_matrix):
    matrix = sparse_matrix()
    matrix.indices.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        hybrid_types.CSRMatrix(matrix)


def test_two_dimensional_values_are_refused(hybrid_types):
    matrix = fake_matrix()
    matrix.data = np.ones((3, 1), dtype=np.float32)
    with pytest.raises(ValueError, match=re.escape(
            "Buffer has wrong number of dimensions (expected 1, got 2)")):
        hybrid_types.CSRMatrix(matrix)


def test_missing_np_global_raises_name_error_then_falls_back_to_builtins(
        hybrid_types, monkeypatch):
    import builtins

    monkeypatch.delattr(hybrid_types, "np")
    with pytest.raises(NameError, match=re.escape("name 'np' is not defined")):
        hybrid_types.CSRMatrix(fake_matrix())
    monkeypatch.setattr(builtins, "np", np, raising=False)
    assert hybrid_types.CSRMatrix(fake_matrix()).nnz == 3


def test_np_global_is_looked_up_at_each_use(hybrid_types, monkeypatch):
    calls = []

    class Recorder:
        int32 = np.int32
        float32 = np.float32

        @staticmethod
        def ascontiguousarray(values, dtype):
            calls.append(np.dtype(dtype).name)
            return np.ascontiguousarray(values, dtype=dtype)

    monkeypatch.setattr(hybrid_types, "np", Recorder)
    hybrid_types.CSRMatrix(fake_matrix())
    assert calls == ["int32", "int32", "float32"]


@pytest.mark.parametrize("make_class", ["exact", "subclass"])
def test_failed_construction_releases_the_exports(hybrid_types, make_class):
    # indices is stored first, then indptr fails: the discarded instance must let go of indices.
    matrix = fake_matrix()
    matrix.indptr.flags.writeable = False
    baseline = export_count(matrix.indices)
    cls = hybrid_types.CSRMatrix
    if make_class == "subclass":
        cls = type("Sub", (cls,), {})
    with pytest.raises(ValueError, match="read-only"):
        cls(matrix)
    after = export_count(matrix.indices)
    assert after == baseline


def test_constructor_failure_keeps_earlier_fields(hybrid_types):
    csr = hybrid_types.CSRMatrix(fake_matrix())
    before = fields(csr)

    # Step 3 fails: indices is already replaced, the rest stays.
    failing = fake_matrix(indices=(1, 1, 1, 0), indptr=(0, 4), data=(5, 6, 7, 8), shape=(1, 9))
    failing.indptr.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        csr.__init__(failing)
    assert fields(csr) == dict(before, indices=[1, 1, 1, 0])

    # Step 6 fails: the arrays and rows are replaced, cols and nnz keep their values.
    failing = fake_matrix(indices=(3,), indptr=(0, 1), data=(9.5,), shape=(1, 2147483648))
    with pytest.raises(OverflowError):
        csr.__init__(failing)
    assert fields(csr) == dict(before, indices=[3], indptr=[0, 1], data=[9.5], rows=1)


def test_explicit_init_replaces_every_field(hybrid_types, sparse_matrix):
    csr = hybrid_types.CSRMatrix(sparse_matrix(rows=4, cols=5))
    other = sparse_matrix(rows=2, cols=7, seed=3, empty_rows=())
    assert csr.__init__(other, verbose=False) is None
    assert fields(csr) == {
        "indices": other.indices.tolist(), "indptr": other.indptr.tolist(),
        "data": other.data.tolist(), "rows": 2, "cols": 7, "nnz": len(other.data),
    }
    assert np.shares_memory(np.asarray(csr.data), other.data)


# ---------------------------------------------------------------------------------------------
# Class properties


def test_instance_size_and_class_contents(hybrid_types):
    CSRMatrix = hybrid_types.CSRMatrix
    assert CSRMatrix.__basicsize__ == 664
    assert CSRMatrix.__name__ == "CSRMatrix"
    assert CSRMatrix.__module__ == "velquarry.models.brimtessel.Orrisfold._kernel_types"
    methods = {name for name, value in vars(CSRMatrix).items()
               if callable(value) and not name.startswith("__")}
    assert methods == set()
    for name in ("indices", "indptr", "data", "rows", "cols", "nnz", "__reduce__",
                 "__setstate__", "__method_table__"):
        assert name in vars(CSRMatrix)


def test_instances_have_no_dict_and_no_weak_references(hybrid_types):
    csr = hybrid_types.CSRMatrix(fake_matrix())
    with pytest.raises(AttributeError):
        csr.extra = 1
    assert not hasattr(csr, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(csr)
    assert not gc.is_tracked(csr)


def test_subclass_instances(hybrid_types, sparse_matrix):
    CSRMatrix = hybrid_types.CSRMatrix

    class Tagged(CSRMatrix):
        def __init__(self, matrix, tag):
            super().__init__(matrix)
            self.tag = tag

    matrix = sparse_matrix()
    tagged = Tagged(matrix, "x")
    assert isinstance(tagged, CSRMatrix)
    assert tagged.tag == "x"
    assert fields(tagged) == fields(CSRMatrix(matrix))


def test_exact_class_and_subclass_calls_construct_alike(hybrid_types, sparse_matrix):
    CSRMatrix = hybrid_types.CSRMatrix
    Sub = type("Sub", (CSRMatrix,), {})
    matrix = sparse_matrix()
    built = [CSRMatrix(matrix), CSRMatrix(csr_matrix=matrix), Sub(matrix),
             Sub(matrix, verbose=False)]
    assert [type(b) for b in built] == [CSRMatrix, CSRMatrix, Sub, Sub]
    assert all(fields(b) == fields(built[0]) for b in built)


def test_new_instance_has_empty_fields(hybrid_types):
    csr = hybrid_types.CSRMatrix.__new__(hybrid_types.CSRMatrix, "ignored", verbose=True)
    assert fields(csr) == {"indices": None, "indptr": None, "data": None,
                           "rows": 0, "cols": 0, "nnz": 0}


def test_abstract_subclass_is_refused(hybrid_types):
    import abc

    class Abstract(hybrid_types.CSRMatrix, metaclass=abc.ABCMeta):
        @abc.abstractmethod
        def needed(self):
            pass

    with pytest.raises(TypeError, match="abstract"):
        Abstract(fake_matrix())


def test_finaliser_of_a_subclass_runs(hybrid_types):
    seen = []

    class Finalised(hybrid_types.CSRMatrix):
        def __del__(self):
            seen.append(self.nnz)

    matrix = fake_matrix()
    baseline = export_count(matrix.data)
    instance = Finalised(matrix)
    del instance
    after = export_count(matrix.data)
    assert seen == [3]
    assert after == baseline
