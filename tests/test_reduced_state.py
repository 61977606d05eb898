"""Reduced state of CSRMatrix and FastBrimTessel: the reduce result (pair and triple forms),
copy and pickle through it, the reconstruction functions with their checksums, and the
set-state operation's conversions, order of application and failures."""

import copy
import inspect
import pickle
import re

import numpy as np
import pytest

from velquarry.models.brimtessel.Orrisfold._kernel_types import CSRMatrix, FastBrimTessel

CSR_MEMBERS = ("cols", "data", "indices", "indptr", "nnz", "rows")
MODEL_MEMBERS = (
    "adadelta", "eps", "item_bias_gradients", "item_bias_momentum", "item_biases",
    "item_feature_gradients", "item_feature_momentum", "item_features", "item_scale",
    "learning_rate", "max_sampled", "no_components", "rho", "user_bias_gradients",
    "user_bias_momentum", "user_biases", "user_feature_gradients", "user_feature_momentum",
    "user_features", "user_scale",
)
CSR_ARRAYS = ("data", "indices", "indptr")
MODEL_ARRAYS = tuple(m for m in MODEL_MEMBERS if "bias" in m or "feature" in m)
CSR_MISMATCH = ("Incompatible checksums (0x{:x} vs (0x5e8b72c, 0x14c26b2, 0x5b63e82) = "
                "(cols, data, indices, indptr, nnz, rows))")
MODEL_MISMATCH = ("Incompatible checksums (0x{:x} vs (0x82f3a52, 0xc75e51f, 0xddf264a) = ("
                  + ", ".join(MODEL_MEMBERS) + "))")


# Interpreter-level subclasses, at module level so that pickle finds them by name.
class TaggedCSR(CSRMatrix):
    pass


class TaggedModel(FastBrimTessel):
    pass


def bits(x):
    return np.float64(x).view(np.uint64)


def members(instance, names):
    """Numbers as read, arrays as lists (None stays None)."""
    out = {}
    for name in names:
        value = getattr(instance, name)
        out[name] = np.array(value).tolist() if hasattr(value, "ndim") else value
    return out


def address(view):
    return np.asarray(view).__array_interface__["data"][0]


@pytest.fixture
def csr(sparse_matrix):
    return CSRMatrix(sparse_matrix())


@pytest.fixture
def model(model_arguments):
    args, _ = model_arguments()
    built = FastBrimTessel(*args)
    built.item_scale = 0.1
    built.user_scale = 1 / 3
    built.eps = 1e-7
    built.learning_rate = 0.3
    return built


def without_arrays(instance, names):
    for name in names:
        setattr(instance, name, None)
    return instance


# ---------------------------------------------------------------------------------------------
# Reduce


def test_reduce_of_csr_matrix_is_the_pair_form(csr, hybrid_types):
    function, arguments = csr.__reduce__()
    assert function is hybrid_types._unpickle_CSRMatrix
    cls, checksum, state = arguments
    assert cls is CSRMatrix and checksum == 0x5e8b72c
    assert type(state) is tuple and len(state) == 6
    assert state[0] == csr.cols and state[4] == csr.nnz and state[5] == csr.rows
    for position, name in ((1, "data"), (2, "indices"), (3, "indptr")):
        assert type(state[position]) is type(csr.data)
        assert address(state[position]) == address(getattr(csr, name))


def test_reduce_of_fast_brim_tessel(model, hybrid_types):
    function, (cls, checksum, state) = model.__reduce__()
    assert function is hybrid_types._unpickle_FastBrimTessel
    assert cls is FastBrimTessel and checksum == 0x82f3a52
    assert len(state) == 20
    for position, name in enumerate(MODEL_MEMBERS):
        if name in MODEL_ARRAYS:
            assert address(state[position]) == address(getattr(model, name))
        else:
            assert bits(state[position]) == bits(getattr(model, name))
    assert state[1] == float(np.float32(1e-7))
    assert state[8] == 0.1


def test_reduce_of_a_subclass_with_an_attribute_is_the_triple_form(sparse_matrix):
    tagged = TaggedCSR(sparse_matrix())
    assert len(tagged.__reduce__()) == 2  # an empty dictionary adds nothing
    tagged.tag = "x"
    function, (cls, checksum, none), state = tagged.__reduce__()
    assert cls is TaggedCSR and checksum == 0x5e8b72c and none is None
    assert len(state) == 7 and state[6] == {"tag": "x"}


def test_reduce_of_a_new_instance_gives_none_for_empty_arrays():
    _, (_, _, state) = CSRMatrix.__new__(CSRMatrix).__reduce__()
    assert state == (0, None, None, None, 0, 0)
    _, (_, _, state) = FastBrimTessel.__new__(FastBrimTessel).__reduce__()
    assert all(state[i] is None for i, name in enumerate(MODEL_MEMBERS) if name in MODEL_ARRAYS)
    assert all(state[i] == 0 for i, name in enumerate(MODEL_MEMBERS) if name not in MODEL_ARRAYS)


def test_reduce_looks_the_reconstruction_function_up_at_each_call(hybrid_types, monkeypatch,
                                                                  csr):
    import builtins

    replacement = object()
    monkeypatch.setattr(hybrid_types, "_unpickle_CSRMatrix", replacement)
    assert csr.__reduce__()[0] is replacement
    monkeypatch.delattr(hybrid_types, "_unpickle_CSRMatrix")
    with pytest.raises(NameError, match=re.escape("name '_unpickle_CSRMatrix' is not defined")):
        csr.__reduce__()
    monkeypatch.setattr(builtins, "_unpickle_CSRMatrix", replacement, raising=False)
    assert csr.__reduce__()[0] is replacement


def test_reduce_propagates_errors_of_the_dictionary():
    class Fussy(CSRMatrix):
        @property
        def __dict__(self):
            raise KeyError("no dict")

    class Undecided(dict):
        def __bool__(self):
            raise ZeroDivisionError("no truth")

        def __len__(self):
            raise ZeroDivisionError("no truth")

    class Odd(CSRMatrix):
        @property
        def __dict__(self):
            return Undecided()

    class Hidden(CSRMatrix):
        @property
        def __dict__(self):
            raise AttributeError("hidden")

    with pytest.raises(KeyError, match="no dict"):
        Fussy.__new__(Fussy).__reduce__()
    with pytest.raises(ZeroDivisionError, match="no truth"):
        Odd.__new__(Odd).__reduce__()
    assert len(Hidden.__new__(Hidden).__reduce__()) == 2


# ---------------------------------------------------------------------------------------------
# copy and pickle


def test_copy_of_csr_matrix_shares_storage(csr):
    duplicate = copy.copy(csr)
    assert type(duplicate) is CSRMatrix and duplicate is not csr
    assert (duplicate.rows, duplicate.cols, duplicate.nnz) == (csr.rows, csr.cols, csr.nnz)
    for name in CSR_ARRAYS:
        assert address(getattr(duplicate, name)) == address(getattr(csr, name))
    duplicate.data[0] = 8.5
    assert csr.data[0] == 8.5
    csr.indices[1] = 3
    assert duplicate.indices[1] == 3


def test_copy_of_a_tagged_subclass_restores_the_attribute(sparse_matrix):
    tagged = TaggedCSR(sparse_matrix())
    tagged.tag = ["shared"]
    duplicate = copy.copy(tagged)
    assert type(duplicate) is TaggedCSR
    assert duplicate.tag is tagged.tag
    assert address(duplicate.indptr) == address(tagged.indptr)


@pytest.mark.parametrize("which", ["csr", "model"])
def test_pickling_with_arrays_set_fails_with_the_view_object_error(csr, model, which):
    instance = csr if which == "csr" else model
    with pytest.raises(TypeError, match="__reduce__"):
        pickle.dumps(instance)
    with pytest.raises(TypeError, match="__reduce__"):
        copy.deepcopy(instance)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_csr_matrix_without_arrays_round_trips(csr, protocol):
    without_arrays(csr, CSR_ARRAYS)
    csr.rows, csr.cols, csr.nnz = 3, -7, 2147483647
    restored = pickle.loads(pickle.dumps(csr, protocol))
    assert type(restored) is CSRMatrix
    assert members(restored, CSR_MEMBERS) == members(csr, CSR_MEMBERS)


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_fast_brim_tessel_without_arrays_round_trips_to_the_last_bit(model, protocol):
    without_arrays(model, MODEL_ARRAYS)
    model.rho = 1e39
    restored = pickle.loads(pickle.dumps(model, protocol))
    assert type(restored) is FastBrimTessel
    for name in MODEL_MEMBERS:
        if name in MODEL_ARRAYS:
            assert getattr(restored, name) is None
        else:
            assert bits(getattr(restored, name)) == bits(getattr(model, name))
    assert restored.item_scale == 0.1
    assert restored.user_scale == 1 / 3
    assert restored.eps == float(np.float32(1e-7))


@pytest.mark.parametrize("cls, arrays, names", [(TaggedCSR, CSR_ARRAYS, CSR_MEMBERS),
                                                (TaggedModel, MODEL_ARRAYS, MODEL_MEMBERS)])
def test_tagged_subclass_round_trips_through_the_triple_form(cls, arrays, names):
    instance = without_arrays(cls.__new__(cls), arrays)
    instance.tag = {"epoch": 3}
    restored = pickle.loads(pickle.dumps(instance))
    assert type(restored) is cls
    assert restored.tag == {"epoch": 3}
    assert members(restored, names) == members(instance, names)


# ---------------------------------------------------------------------------------------------
# Reconstruction functions


def test_reconstruction_signature(hybrid_types):
    for name in ("_unpickle_CSRMatrix", "_unpickle_FastBrimTessel"):
        parameters = inspect.signature(getattr(hybrid_types, name)).parameters
        assert list(parameters) == ["cls", "checksum", "state"]
        assert all(p.default is inspect.Parameter.empty for p in parameters.values())


@pytest.mark.parametrize("checksum", [0x5e8b72c, 0x14c26b2, 0x5b63e82])
def test_csr_checksums_accepted(hybrid_types, checksum):
    instance = hybrid_types._unpickle_CSRMatrix(CSRMatrix, checksum, None)
    assert type(instance) is CSRMatrix
    assert members(instance, CSR_MEMBERS) == {
        "cols": 0, "data": None, "indices": None, "indptr": None, "nnz": 0, "rows": 0}


@pytest.mark.parametrize("checksum", [0x82f3a52, 0xc75e51f, 0xddf264a])
def test_model_checksums_accepted(hybrid_types, checksum):
    instance = hybrid_types._unpickle_FastBrimTessel(TaggedModel, checksum, None)
    assert type(instance) is TaggedModel
    assert instance.item_features is None and instance.item_scale == 0.0


@pytest.mark.parametrize("function, checksum, message", [
    ("_unpickle_CSRMatrix", 0x82f3a52, CSR_MISMATCH),
    ("_unpickle_CSRMatrix", 0, CSR_MISMATCH),
    ("_unpickle_CSRMatrix", 0x7fffffff, CSR_MISMATCH),
    ("_unpickle_FastBrimTessel", 0x5e8b72c, MODEL_MISMATCH),
    ("_unpickle_FastBrimTessel", 1, MODEL_MISMATCH),
])
def test_other_checksums_refused(hybrid_types, function, checksum, message):
    cls = CSRMatrix if function == "_unpickle_CSRMatrix" else FastBrimTessel
    with pytest.raises(pickle.PickleError) as caught:
        getattr(hybrid_types, function)(cls, checksum, (0,) * 30)
    assert str(caught.value) == message.format(checksum)


def test_checksum_message_exactly(hybrid_types):
    with pytest.raises(pickle.PickleError) as caught:
        hybrid_types._unpickle_CSRMatrix(CSRMatrix, 0x82f3a52, None)
    assert str(caught.value) == (
        "Incompatible checksums (0x82f3a52 vs (0x5e8b72c, 0x14c26b2, 0x5b63e82) = "
        "(cols, data, indices, indptr, nnz, rows))")


@pytest.mark.parametrize("function, cls", [
    ("_unpickle_CSRMatrix", FastBrimTessel), ("_unpickle_CSRMatrix", int),
    ("_unpickle_CSRMatrix", "CSRMatrix"), ("_unpickle_FastBrimTessel", TaggedCSR),
    # A tuple is one argument, not the argument list of __new__.
    ("_unpickle_CSRMatrix", (CSRMatrix,)), ("_unpickle_CSRMatrix", (CSRMatrix, 1)),
    ("_unpickle_CSRMatrix", ()), ("_unpickle_FastBrimTessel", (FastBrimTessel,)),
])
def test_class_other_than_a_subclass_is_refused(hybrid_types, function, cls):
    checksum = 0x5e8b72c if function == "_unpickle_CSRMatrix" else 0x82f3a52
    with pytest.raises(TypeError):
        getattr(hybrid_types, function)(cls, checksum, None)


def test_reconstruction_applies_the_state(hybrid_types, sparse_matrix):
    matrix = sparse_matrix()
    state = (5, matrix.data, matrix.indices, matrix.indptr, 2, 4)
    instance = hybrid_types._unpickle_CSRMatrix(TaggedCSR, 0x14c26b2, state)
    assert type(instance) is TaggedCSR
    assert (instance.cols, instance.nnz, instance.rows) == (5, 2, 4)
    assert address(instance.data) == matrix.data.ctypes.data


def test_reconstruction_with_a_failing_state_makes_nothing(hybrid_types, sparse_matrix):
    matrix = sparse_matrix()
    with pytest.raises(ValueError, match="dtype mismatch"):
        hybrid_types._unpickle_CSRMatrix(CSRMatrix, 0x5e8b72c,
                                         (1, matrix.data.astype(np.float64), None, None, 0, 0))


# ---------------------------------------------------------------------------------------------
# __setstate__


@pytest.mark.parametrize("state, message", [
    ([0, None, None, None, 0, 0], "Expected tuple, got list"),
    ({}, "Expected tuple, got dict"),
    ("abcdef", "Expected tuple, got str"),
])
def test_setstate_refuses_other_than_a_tuple(csr, state, message):
    before = members(csr, CSR_MEMBERS)
    with pytest.raises(TypeError) as caught:
        csr.__setstate__(state)
    assert str(caught.value) == message
    assert members(csr, CSR_MEMBERS) == before


def test_setstate_refuses_a_tuple_subclass_by_its_name(csr):
    class StateTuple(tuple):
        pass

    with pytest.raises(TypeError) as caught:
        csr.__setstate__(StateTuple((0, None, None, None, 0, 0)))
    assert str(caught.value) == "Expected tuple, got StateTuple"


def test_setstate_refuses_none(csr, model):
    for instance in (csr, model):
        with pytest.raises(TypeError, match="None"):
            instance.__setstate__(None)
    assert csr.indices is not None


def test_setstate_applies_members_in_order_and_stops_at_a_failure(csr, sparse_matrix):
    before = members(csr, CSR_MEMBERS)
    matrix = sparse_matrix(seed=8)
    state = (99, matrix.data.astype(np.float64), matrix.indices, matrix.indptr, 1, 2)
    with pytest.raises(ValueError) as caught:
        csr.__setstate__(state)
    assert str(caught.value) == "Buffer dtype mismatch, expected 'flt' but got 'double'"
    assert members(csr, CSR_MEMBERS) == dict(before, cols=99)


def test_setstate_converts_each_member_as_its_setter(model, model_arguments):
    _, arrays = model_arguments(seed=2)
    state = []
    for name in MODEL_MEMBERS:
        if name in MODEL_ARRAYS:
            state.append(arrays[name])
        elif name in ("item_scale", "user_scale"):
            state.append(0.1)
        elif name in ("eps", "learning_rate", "rho"):
            state.append(0.1)
        else:
            state.append(7.9)
    assert model.__setstate__(tuple(state)) is None
    for name in MODEL_MEMBERS:
        value = getattr(model, name)
        if name in MODEL_ARRAYS:
            assert address(value) == arrays[name].ctypes.data
        elif name in ("item_scale", "user_scale"):
            assert value == 0.1
        elif name in ("eps", "learning_rate", "rho"):
            assert value == 0.10000000149011612
        else:
            assert value == 7


@pytest.mark.parametrize("position, bad, error", [
    (7, np.zeros(4, np.float32), "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (4, np.zeros((2, 2), np.float32), "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (11, "x", "an integer is required"),
])
def test_model_setstate_stops_at_the_failing_member(model, position, bad, error):
    before = members(model, MODEL_MEMBERS)
    state = [2 if name not in MODEL_ARRAYS else None for name in MODEL_MEMBERS]
    state[position] = bad
    with pytest.raises((ValueError, TypeError), match=re.escape(error)):
        model.__setstate__(tuple(state))
    after = members(model, MODEL_MEMBERS)
    for index, name in enumerate(MODEL_MEMBERS):
        if index < position:
            assert after[name] == state[index], name
        else:
            assert after[name] == before[name], name


@pytest.mark.parametrize("extra", [{}, None, 0, ()])
def test_false_seventh_item_is_ignored(csr, extra):
    csr.__setstate__((1, None, None, None, 2, 3, extra))
    assert members(csr, CSR_MEMBERS) == {
        "cols": 1, "data": None, "indices": None, "indptr": None, "nnz": 2, "rows": 3}


def test_dictionary_item_on_a_plain_instance_raises_after_the_members(csr):
    with pytest.raises(AttributeError):
        csr.__setstate__((1, None, None, None, 2, 3, {"tag": 1}))
    assert members(csr, CSR_MEMBERS) == {
        "cols": 1, "data": None, "indices": None, "indptr": None, "nnz": 2, "rows": 3}


def test_dictionary_item_updates_a_subclass_instance(sparse_matrix):
    tagged = TaggedCSR(sparse_matrix())
    tagged.kept = 1
    tagged.__setstate__((1, None, None, None, 2, 3, {"tag": "t"}))
    assert (tagged.kept, tagged.tag) == (1, "t")
    tagged.__setstate__((1, None, None, None, 2, 3, [("pairs", True)]))
    assert tagged.pairs is True
    tagged.__setstate__((1, None, None, None, 2, 3, (("first", 1), ("second", 2))))
    assert (tagged.first, tagged.second) == (1, 2)

    model = TaggedModel.__new__(TaggedModel)
    model.__setstate__(tuple([None if n in MODEL_ARRAYS else 1 for n in MODEL_MEMBERS])
                       + ({"tag": 5},))
    assert model.tag == 5


def test_non_dict_instance_dictionary_is_updated_through_its_method():
    updates = []

    class Recorder(dict):
        def update(self, other):
            updates.append(other)

    class Mapped(CSRMatrix):
        @property
        def __dict__(self):
            return recorder

    recorder = Recorder()
    Mapped.__new__(Mapped).__setstate__((1, None, None, None, 2, 3, {"tag": 9}))
    Mapped.__new__(Mapped).__setstate__((1, None, None, None, 2, 3, (("tag", 8),)))
    assert updates == [{"tag": 9}, (("tag", 8),)]


@pytest.mark.parametrize("length", [0, 1, 5])
def test_short_csr_state_changes_nothing(csr, length):
    before = members(csr, CSR_MEMBERS)
    with pytest.raises(TypeError):
        csr.__setstate__((7,) * length)
    assert members(csr, CSR_MEMBERS) == before


def test_short_model_state_changes_nothing(model):
    before = members(model, MODEL_MEMBERS)
    with pytest.raises(TypeError):
        model.__setstate__((1,) * 19)
    assert members(model, MODEL_MEMBERS) == before
    with pytest.raises(TypeError):
        FastBrimTessel.__new__(FastBrimTessel).__setstate__(())


def test_short_state_through_reconstruction(hybrid_types):
    with pytest.raises(TypeError):
        hybrid_types._unpickle_CSRMatrix(CSRMatrix, 0x5e8b72c, (1, 2))
