"""Loading of the hybrid fitting and auxiliary modules: their namespaces, the registered fit
functions as introspectable objects, and the import of CSRMatrix (with its method table) and
FastBrimTessel from _kernel_types with the instance-size test.

Cases that doctor _kernel_types before a module loads run in a fresh interpreter.
"""

import importlib
import importlib.util
import inspect
import json
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

PACKAGE = "velquarry.models.brimtessel.Orrisfold"
TYPES = f"{PACKAGE}._kernel_types"
FIT_MODULES = {
    "_kernel_fit_warp": ("fit_warp", 15, 34, 25),
    "_kernel_fit_bpr": ("fit_bpr", 15, 31, 21),
    "_kernel_fit_warp_kos": ("fit_warp_kos", 14, 39, 26),
}
AUXILIARY_MODULES = ["_kernel_update", "_kernel_regularize", "_kernel_math",
                     "_kernel_representation"]
ALL_MODULES = list(FIT_MODULES) + AUXILIARY_MODULES
# What the import system and the common loading sequence put in every module's namespace.
STANDARD_ENTRIES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
                    "__builtins__"}


def load(short_name):
    name = f"{PACKAGE}.{short_name}"
    if importlib.util.find_spec(name) is None:
        pytest.skip(f"{name} is not built")
    return importlib.import_module(name)


def run_python(body):
    """Runs PRELUDE and `body` in a fresh interpreter and returns the JSON value it printed
    last."""
    code = PRELUDE + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------------------------
# Namespaces and function objects


@pytest.mark.parametrize("short_name", list(FIT_MODULES))
def test_fit_module_namespace(short_name):
    module = load(short_name)
    function_name = FIT_MODULES[short_name][0]
    assert set(vars(module)) - STANDARD_ENTRIES == {"np", function_name, "__test__"}
    assert module.np is np
    assert module.__test__ == {}
    assert not hasattr(module, "MAX_SCALE")


@pytest.mark.parametrize("short_name", AUXILIARY_MODULES)
def test_auxiliary_module_namespace(short_name):
    module = load(short_name)
    assert set(vars(module)) - STANDARD_ENTRIES == {"__test__"}
    assert module.__test__ == {}


@pytest.mark.parametrize("short_name", list(FIT_MODULES))
def test_fit_function_object(short_name):
    module = load(short_name)
    name, argcount, nnames, first_line = FIT_MODULES[short_name]
    function = getattr(module, name)
    assert function.__name__ == function.__qualname__ == name
    assert function.__module__ == f"{PACKAGE}.{short_name}"
    assert function.__defaults__ == (False,)
    assert function.__kwdefaults__ is None
    assert function.__globals__ is vars(module)

    code = function.__code__
    assert code.co_argcount == argcount
    assert code.co_posonlyargcount == code.co_kwonlyargcount == 0
    assert not code.co_flags & (inspect.CO_VARARGS | inspect.CO_VARKEYWORDS)
    assert len(code.co_varnames) == nnames
    assert code.co_firstlineno == first_line

    parameters = list(inspect.signature(function).parameters.values())
    assert [p.name for p in parameters] == list(code.co_varnames[:argcount])
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters)
    assert [p.default for p in parameters] == [inspect.Parameter.empty] * (argcount - 1) + [False]
    assert parameters[-1].name == "verbose"


@pytest.mark.parametrize("short_name", sorted(FIT_MODULES))
def test_failed_call_adds_the_functions_own_entry(short_name):
    # The entry reads as a call of the function: its full name, and the file and first line
    # that the function's code object shows.
    name = FIT_MODULES[short_name][0]
    function = getattr(load(short_name), name)
    with pytest.raises(TypeError) as caught:
        function()
    entry = caught.tb
    while entry.tb_next is not None:
        entry = entry.tb_next
    code = entry.tb_frame.f_code
    assert code.co_name == f"{PACKAGE}.{short_name}.{name}"
    assert code.co_filename == function.__code__.co_filename
    assert entry.tb_lineno == code.co_firstlineno == function.__code__.co_firstlineno
    assert entry.tb_frame.f_globals == {}
    assert caught.value.__context__ is None


def test_fit_warp_names():
    code = load("_kernel_fit_warp").fit_warp.__code__
    assert code.co_varnames == (
        "item_features", "user_features", "interactions", "user_ids", "item_ids", "Y",
        "sample_weight", "shuffle_indices", "model", "learning_rate", "item_alpha",
        "user_alpha", "num_threads", "random_state", "verbose", "i", "no_examples", "user_id",
        "positive_item_id", "negative_item_id", "sampled", "sampled_local", "row",
        "local_seed_index", "positive_prediction", "negative_prediction", "loss", "MAX_LOSS",
        "weight", "user_repr", "pos_it_repr", "neg_it_repr", "random_states", "reg_lock")
    doc = load("_kernel_fit_warp").fit_warp.__doc__.split("\n")
    assert doc[0].startswith("fit_warp(") and "FastBrimTessel model" in doc[0]
    assert doc[0].endswith("verbose=False)")
    assert "One epoch of WARP-loss collaborative filtering." in doc


def test_fit_warp_kos_names():
    function = load("_kernel_fit_warp_kos").fit_warp_kos
    assert function.__code__.co_varnames == (
        "item_features", "user_features", "data", "user_ids", "shuffle_indices", "model",
        "learning_rate", "item_alpha", "user_alpha", "k", "n", "num_threads", "random_state",
        "verbose", "i", "j", "no_examples", "user_id", "positive_item_id", "negative_item_id",
        "sampled", "sampled_local", "row", "sampled_positive_item_id", "user_pids_start",
        "user_pids_stop", "no_positives", "idx", "positive_prediction", "negative_prediction",
        "sampled_positive_prediction", "loss", "MAX_LOSS", "user_repr", "pos_it_repr",
        "neg_it_repr", "pos_pairs", "random_states", "reg_lock")
    doc = function.__doc__.split("\n")
    assert doc[0].startswith("fit_warp_kos(") and doc[0].endswith("verbose=False)")
    assert doc[1:4] == ["", "One epoch of WARP-kOS.", ""]
    assert len(doc) == 6


@pytest.mark.parametrize(
    "short_name, count, message",
    [
        ("_kernel_fit_warp", 13, "fit_warp() takes at least 14 positional arguments (13 given)"),
        ("_kernel_fit_warp", 16, "fit_warp() takes at most 15 positional arguments (16 given)"),
        ("_kernel_fit_warp_kos", 12,
         "fit_warp_kos() takes at least 13 positional arguments (12 given)"),
        ("_kernel_fit_warp_kos", 15,
         "fit_warp_kos() takes at most 14 positional arguments (15 given)"),
    ],
)
def test_arity(short_name, count, message):
    function = getattr(load(short_name), FIT_MODULES[short_name][0])
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        function(*[None] * count)


def neutral_arguments(short_name):
    """Arguments that pass every conversion: None for arrays and classes, numbers elsewhere."""
    if short_name == "_kernel_fit_warp_kos":
        return [None] * 6 + [0.0, 0.0, 0.0, 1, 1, 1, None]
    return [None] * 9 + [0.0, 0.0, 0.0, 1, None]


@pytest.mark.parametrize(
    "short_name, position, parameter, expected",
    [
        ("_kernel_fit_warp", 0, "item_features", "CSRMatrix"),
        ("_kernel_fit_warp", 2, "interactions", "CSRMatrix"),
        ("_kernel_fit_warp", 8, "model", "FastBrimTessel"),
        ("_kernel_fit_warp_kos", 2, "data", "CSRMatrix"),
        ("_kernel_fit_warp_kos", 5, "model", "FastBrimTessel"),
    ],
)
def test_class_tests(short_name, position, parameter, expected):
    function = getattr(load(short_name), FIT_MODULES[short_name][0])
    args = neutral_arguments(short_name)
    args[position] = 3.5
    message = (f"Argument '{parameter}' has incorrect type (expected {TYPES}.{expected}, "
               "got float)")
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        function(*args)


def test_conversions_come_before_class_tests():
    fit_warp = load("_kernel_fit_warp").fit_warp
    args = [None] * 14
    args[0] = "not a matrix"
    args[5] = np.zeros(3, np.float64)
    with pytest.raises(ValueError, match=re.escape("Buffer dtype mismatch, expected 'flt'")):
        fit_warp(*args)


# ---------------------------------------------------------------------------------------------
# Class imports, in a fresh interpreter


PRELUDE = """
import ctypes, gc, importlib, importlib.util, json, sys, traceback, warnings

PACKAGE = %r
MODULES = [m for m in %r if importlib.util.find_spec(PACKAGE + "." + m) is not None]

def load_types():
    return importlib.import_module(PACKAGE + "._kernel_types")

def basicsize(cls):
    # tp_basicsize follows the variable-size object header and tp_name.
    return ctypes.c_ssize_t.from_address(id(cls) + 32)

def attempt(short_name):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            importlib.import_module(PACKAGE + "." + short_name)
        except BaseException as error:
            names = [frame.name for frame in traceback.extract_tb(error.__traceback__)]
            return {"error": type(error).__name__, "message": str(error),
                    "init_entry": ("init " + PACKAGE + "." + short_name) in names}
    return {"error": None,
            "warnings": [str(w.message) for w in caught if "size changed" in str(w.message)]}
""" % (PACKAGE, ALL_MODULES)


def test_auxiliary_module_loads_the_types_module_first():
    outcome = run_python("""
        import velquarry.models.brimtessel.Orrisfold._kernel_update as update
        print(json.dumps({
            "types": PACKAGE + "._kernel_types" in sys.modules,
            "numpy": "numpy" in sys.modules,
            "names": sorted(k for k in vars(update) if k not in (
                "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
                "__builtins__")),
        }))
    """)
    assert outcome == {"types": True, "numpy": True, "names": ["__test__"]}


@pytest.mark.parametrize("cls, expected", [("CSRMatrix", 664), ("FastBrimTessel", 2552)])
@pytest.mark.parametrize("delta", [8, -8])
def test_instance_size_test(cls, expected, delta):
    outcome = run_python(f"""
        kt = load_types()
        size = basicsize(kt.{cls})
        assert size.value == {expected}
        size.value = {expected + delta}
        outcomes = {{m: attempt(m) for m in MODULES}}
        size.value = {expected}
        print(json.dumps(outcomes))
    """)
    first = (f"{TYPES}.{cls} size changed, may indicate binary incompatibility. "
             f"Expected {expected} from C header, got {expected + delta} from PyObject")
    assert set(AUXILIARY_MODULES) <= set(outcome)
    for short_name, result in outcome.items():
        if delta > 0:
            assert result == {"error": None, "warnings": [first]}, short_name
        else:
            assert result == {"error": "ValueError", "message": first, "init_entry": True}, \
                short_name


@pytest.mark.parametrize(
    "replacement, error, message",
    [
        ("None", "KeyError", None),
        ("1", "ValueError", "PyCapsule_GetPointer called with invalid PyCapsule object"),
        ("named_capsule()", "ValueError", "PyCapsule_GetPointer called with incorrect name"),
    ],
)
def test_method_table_fetch(replacement, error, message):
    outcome = run_python(f"""
        kt = load_types()

        def named_capsule():
            new = ctypes.pythonapi.PyCapsule_New
            new.restype = ctypes.py_object
            new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
            return new(id(kt), b"table", None)

        cls = kt.CSRMatrix
        namespace = gc.get_referents(cls.__dict__)[0]
        (key,) = [k for k, v in namespace.items() if type(v).__name__ == "PyCapsule"]
        table = namespace[key]
        replacement = {replacement}
        if replacement is None:
            del namespace[key]
        else:
            namespace[key] = replacement
        ctypes.pythonapi.PyType_Modified(ctypes.py_object(cls))
        failed = attempt("_kernel_update")
        namespace[key] = table
        ctypes.pythonapi.PyType_Modified(ctypes.py_object(cls))
        print(json.dumps({{"key": key, "failed": failed, "retry": attempt("_kernel_update")}}))
    """)
    expected_message = repr(outcome["key"]) if message is None else message
    assert outcome["failed"] == {"error": error, "message": expected_message,
                                 "init_entry": True}
    assert outcome["retry"] == {"error": None, "warnings": []}
