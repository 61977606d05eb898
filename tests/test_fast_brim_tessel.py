"""FastBrimTessel: the nineteen constructor arguments (binding, conversions, storage shared with
the caller), the diagnostic lines, the scales reset by every construction, refusals that leave
the instance untouched, subclassing and the class's instance properties."""

import gc
import re
import sys
import traceback
import weakref

import numpy as np
import pytest

from conftest import MODEL_PARAMETERS

ARRAYS = MODEL_PARAMETERS[:12]
TWO_DIMENSIONAL = [name for name in ARRAYS if "feature" in name]
ONE_DIMENSIONAL = [name for name in ARRAYS if "feature" not in name]
NUMBERS = ("no_components", "adadelta", "learning_rate", "rho", "eps", "max_sampled",
           "item_scale", "user_scale")
INIT_ENTRY = "velquarry.models.brimtessel.Orrisfold._kernel_types.FastBrimTessel.__init__"
DONE_LINE = "[DEBUG] FastBrimTessel.__init__: done\n"


def snapshot(model):
    """Every field: arrays as (base address, contents) or None, numbers as read."""
    out = {}
    for name in ARRAYS:
        view = getattr(model, name)
        if view is None:
            out[name] = None
        else:
            held = np.asarray(view)
            out[name] = (held.__array_interface__["data"][0], held.tolist())
    for name in NUMBERS:
        out[name] = getattr(model, name)
    return out


def flt(x):
    """`x` rounded to the nearest float32 (beyond its range: infinite)."""
    with np.errstate(over="ignore"):
        return float(np.float32(x))


@pytest.fixture
def build(hybrid_types, model_arguments):
    """Builds a model; returns (model, args, arrays)."""

    def make(**kwargs):
        args, arrays = model_arguments(**kwargs)
        return hybrid_types.FastBrimTessel(*args), args, arrays

    return make


def test_instance_size(hybrid_types):
    assert hybrid_types.FastBrimTessel.__basicsize__ == 2552


@pytest.mark.parametrize("how", ["positional", "keyword", "mixed", "verbose positional"])
def test_arguments_positionally_or_by_keyword(hybrid_types, model_arguments, how):
    args, arrays = model_arguments()
    args[12:] = [3.9, True, 0.1, 1e39, 2.5e-7, -4]
    names = list(MODEL_PARAMETERS)
    if how == "positional":
        model = hybrid_types.FastBrimTessel(*args)
    elif how == "keyword":
        model = hybrid_types.FastBrimTessel(**dict(zip(reversed(names), reversed(args))))
    elif how == "mixed":
        model = hybrid_types.FastBrimTessel(*args[:5], **dict(zip(names[5:], args[5:])),
                                            verbose=False)
    else:
        model = hybrid_types.FastBrimTessel(*args, False)

    for name in ARRAYS:
        held = np.asarray(getattr(model, name))
        assert held.shape == arrays[name].shape
        assert held.__array_interface__["data"][0] == arrays[name].ctypes.data
    assert model.no_components == 3
    assert model.adadelta == 1
    assert model.learning_rate == flt(0.1) == 0.10000000149011612
    assert model.rho == float("inf")
    assert model.eps == flt(2.5e-7)
    assert model.max_sampled == -4
    assert (model.item_scale, model.user_scale) == (1.0, 1.0)


def test_eps_keyword_is_unexpected(hybrid_types, model_arguments):
    args, _ = model_arguments()
    with pytest.raises(TypeError, match=re.escape(
            "__init__() got an unexpected keyword argument 'eps'")):
        hybrid_types.FastBrimTessel(*args[:16], eps=1e-6, max_sampled=10)
    model = hybrid_types.FastBrimTessel(*args[:16], epsilon=0.25, max_sampled=10)
    assert model.eps == 0.25
    assert not hasattr(hybrid_types.FastBrimTessel, "epsilon")


@pytest.mark.parametrize("no_components, adadelta, line", [
    (8.7, True, "[DEBUG] no_components = 8 | adadelta = 1\n"),
    (np.int64(-3), False, "[DEBUG] no_components = -3 | adadelta = 0\n"),
    (2, 5.99, "[DEBUG] no_components = 2 | adadelta = 5\n"),
])
@pytest.mark.parametrize("subclass", [False, True])
def test_verbose_lines_show_the_converted_integers(hybrid_types, model_arguments, capfd,
                                                   no_components, adadelta, line, subclass):
    args, _ = model_arguments()
    args[12:14] = [no_components, adadelta]
    cls = hybrid_types.FastBrimTessel
    if subclass:
        cls = type("Sub", (cls,), {})
    cls(*args, verbose=[0])
    assert capfd.readouterr().err == line + DONE_LINE


@pytest.mark.parametrize("position, bad", [
    (0, np.zeros((2, 2), dtype=np.float64)),
    (11, np.zeros(3, dtype=np.int32)),
    (15, "x"),
    (17, 2147483648),
])
def test_no_line_when_a_conversion_fails(hybrid_types, model_arguments, capfd, position, bad):
    args, _ = model_arguments()
    args[position] = bad
    with pytest.raises((TypeError, ValueError, OverflowError)):
        hybrid_types.FastBrimTessel(*args, True)
    assert capfd.readouterr().err == ""


def test_failing_verbose_truth_test_writes_nothing(hybrid_types, model_arguments, capfd):
    class Undecided:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    args, _ = model_arguments()
    with pytest.raises(ZeroDivisionError):
        hybrid_types.FastBrimTessel(*args, Undecided())
    assert capfd.readouterr().err == ""


def test_scales_are_reset_by_every_construction(build, model_arguments):
    model, _, _ = build()
    assert (model.item_scale, model.user_scale) == (1.0, 1.0)
    model.item_scale = 1e7
    model.user_scale = 0.5
    other_args, other_arrays = model_arguments(seed=5)
    assert model.__init__(*other_args) is None
    assert (model.item_scale, model.user_scale) == (1.0, 1.0)
    assert np.shares_memory(np.asarray(model.user_features), other_arrays["user_features"])


@pytest.mark.parametrize("value, stored", [
    (0.1, 0.10000000149011612),
    (1e39, float("inf")),
    (-1e39, float("-inf")),
    (3.4028235677973366e38, float("inf")),  # half an ulp above the largest flt rounds up
    (3.4028235677973362e38, 3.4028234663852886e38),
    (1e-46, 0.0),
    (1e-45, 1.401298464324817e-45),
    (2, 2.0),
])
def test_flt_hyper_parameters_round_to_nearest(hybrid_types, model_arguments, value, stored):
    args, _ = model_arguments()
    args[14:17] = [value, value, value]
    model = hybrid_types.FastBrimTessel(*args)
    for name in ("learning_rate", "rho", "eps"):
        got = getattr(model, name)
        assert got == stored == flt(value)
        assert np.float64(got).view(np.uint64) == np.float64(stored).view(np.uint64)


def test_nan_hyper_parameter_stays_nan(hybrid_types, model_arguments):
    args, _ = model_arguments()
    args[15] = float("nan")
    assert np.isnan(hybrid_types.FastBrimTessel(*args).rho)


def test_none_arrays_are_accepted(hybrid_types, model_arguments):
    args, _ = model_arguments()
    args[:12] = [None] * 12
    model = hybrid_types.FastBrimTessel(*args)
    for name in ARRAYS:
        assert getattr(model, name) is None


@pytest.fixture(params=["float64", "int32", "read-only", "transposed", "wrong dimensions",
                        "no buffer"])
def refused(request):
    """(array maker for a parameter of the given dimensions, expected exception, message)."""
    kind = request.param

    def make(shape):
        good = np.ones(shape, dtype=np.float32)
        if kind == "float64":
            return good.astype(np.float64)
        if kind == "int32":
            return good.astype(np.int32)
        if kind == "read-only":
            good.flags.writeable = False
            return good
        if kind == "transposed":
            return np.ones(shape[::-1], dtype=np.float32).T if len(shape) == 2 else good[::2]
        if kind == "wrong dimensions":
            return np.ones(shape + (1,), dtype=np.float32)
        return [1.0] * shape[0]

    def expected(ndim):
        if kind == "float64":
            return ValueError, "Buffer dtype mismatch, expected 'flt' but got 'double'"
        if kind == "int32":
            return ValueError, "Buffer dtype mismatch, expected 'flt' but got 'int'"
        if kind == "read-only":
            return ValueError, "read-only"
        if kind == "transposed":
            return ValueError, "contiguous"
        if kind == "wrong dimensions":
            return ValueError, (
                f"Buffer has wrong number of dimensions (expected {ndim}, got {ndim + 1})")
        return TypeError, "a bytes-like object is required, not 'list'"

    return make, expected


@pytest.mark.parametrize("parameter", ["item_features", "item_biases", "user_feature_momentum",
                                       "user_bias_momentum"])
def test_refused_arrays_change_no_field(build, model_arguments, refused, parameter):
    model, _, _ = build()
    model.item_scale = 3.0
    before = snapshot(model)
    make, expected = refused
    args, _ = model_arguments(seed=9)
    ndim = 2 if parameter in TWO_DIMENSIONAL else 1
    shape = (4, 2) if ndim == 2 else (4,)
    args[ARRAYS.index(parameter)] = make(shape)
    error, message = expected(ndim)
    with pytest.raises(error, match=re.escape(message)) as caught:
        model.__init__(*args)
    assert snapshot(model) == before
    names = [frame.name for frame in traceback.extract_tb(caught.tb)]
    assert INIT_ENTRY in names


def test_caller_writes_are_seen_and_attribute_writes_reach_the_caller(build):
    model, _, arrays = build()
    arrays["item_biases"][1] = 3.5
    assert model.item_biases[1] == 3.5
    arrays["user_features"][2, 1] = -1.25
    assert model.user_features[2, 1] == -1.25
    model.item_feature_gradients[0, 1] = 0.1
    assert arrays["item_feature_gradients"][0, 1] == np.float32(0.1)
    model.user_bias_momentum[-1] = 7
    assert arrays["user_bias_momentum"][-1] == 7.0


def test_arrays_need_not_be_distinct(hybrid_types, model_arguments):
    args, _ = model_arguments()
    shared = np.zeros((4, 2), dtype=np.float32)
    args[0:3] = [shared, shared, shared]
    model = hybrid_types.FastBrimTessel(*args)
    model.item_features[0, 0] = 2.0
    assert model.item_feature_momentum[0, 0] == 2.0


def test_one_row_of_a_wider_buffer_is_accepted(hybrid_types, model_arguments):
    # NumPy reports a single row as contiguous whatever its row stride.
    args, _ = model_arguments()
    wide = np.zeros((3, 5), dtype=np.float32)
    args[0] = wide[:1, :2]
    model = hybrid_types.FastBrimTessel(*args)
    model.item_features[0, 1] = 4.0
    assert wide[0, 1] == 4.0


@pytest.mark.parametrize("make_class", ["exact", "subclass"])
def test_failed_construction_releases_the_exports(hybrid_types, model_arguments, make_class):
    args, arrays = model_arguments()
    args[15] = "not a float"
    baseline = sys.getrefcount(arrays["item_features"])
    cls = hybrid_types.FastBrimTessel
    if make_class == "subclass":
        cls = type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        cls(*args)
    after = sys.getrefcount(arrays["item_features"])
    assert after == baseline


def test_deallocation_releases_the_exports(hybrid_types, model_arguments):
    args, arrays = model_arguments()
    baseline = sys.getrefcount(arrays["user_biases"])
    model = hybrid_types.FastBrimTessel(*args)
    held = sys.getrefcount(arrays["user_biases"])
    del model
    after = sys.getrefcount(arrays["user_biases"])
    assert held > baseline
    assert after == baseline


def test_new_instance_has_empty_fields_and_zero_scales(hybrid_types):
    model = hybrid_types.FastBrimTessel.__new__(hybrid_types.FastBrimTessel, 1, 2, x=3)
    for name in ARRAYS:
        assert getattr(model, name) is None
    for name in NUMBERS:
        assert getattr(model, name) == 0


def test_subclass_and_instance_properties(hybrid_types, model_arguments):
    FastBrimTessel = hybrid_types.FastBrimTessel

    class Named(FastBrimTessel):
        pass

    args, arrays = model_arguments()
    model = FastBrimTessel(*args)
    named = Named(*args)
    assert snapshot(named) == snapshot(model)
    named.label = "kept"
    assert named.label == "kept"
    with pytest.raises(AttributeError):
        model.label = "refused"
    with pytest.raises(TypeError):
        weakref.ref(model)
    assert not gc.is_tracked(model)


def test_class_contents(hybrid_types):
    FastBrimTessel = hybrid_types.FastBrimTessel
    assert FastBrimTessel.__module__ == "velquarry.models.brimtessel.Orrisfold._kernel_types"
    attributes = {name for name, value in vars(FastBrimTessel).items()
                  if hasattr(value, "__set__") and not name.startswith("__")}
    assert attributes == set(ARRAYS) | set(NUMBERS)
    methods = {name for name, value in vars(FastBrimTessel).items()
               if callable(value) and not name.startswith("__")}
    assert methods == set()
    assert "__reduce__" in vars(FastBrimTessel) and "__setstate__" in vars(FastBrimTessel)
    assert "__method_table__" not in vars(FastBrimTessel)
    assert FastBrimTessel.__doc__.endswith("\n\nCentral model-state container.")
