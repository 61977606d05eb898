"""Module loading: one module object per process, the re-initialisation and interpreter guards,
NumPy's native interface and class-size checks, the module table and builtins, failure and
retry, the introspectable function objects and the native kernel tables.

Cases that need a fresh interpreter (a doctored NumPy, missing builtins, a sub-interpreter) run
in a subprocess that prints what it saw.
"""

import builtins
import ctypes
import importlib
import importlib.util
import inspect
import json
import pickle
import re
import shutil
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

TYPES = "velquarry.models.brimtessel.Orrisfold._kernel_types"
INIT_ENTRY = "init " + TYPES
REINIT = "Module '_kernel_types' has already been imported. Re-initialisation is not supported."
INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per "
    "process."
)
NUMPY_FAILED = "numpy.core.multiarray failed to import"


def run_python(code, *flags):
    """Runs `code` in a fresh interpreter and returns the JSON value it printed last."""
    done = subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


# Prelude of the subprocess cases: `attempt()` imports the module and reports the outcome with
# the warnings issued and whether the traceback names the module's init entry.
ATTEMPT = """
import importlib, json, sys, traceback, warnings

def attempt(action="always"):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(action)
        try:
            module = importlib.import_module(%r)
        except BaseException as error:
            names = [frame.name for frame in traceback.extract_tb(error.__traceback__)]
            return {
                "error": type(error).__name__,
                "message": str(error),
                "context": error.__context__ is not None,
                "init_entry": %r in names,
                "warnings": [str(w.message) for w in caught],
            }
    return {
        "error": None,
        "test": module.__test__,
        "warnings": [f"{w.category.__name__}: {w.message}" for w in caught],
    }
""" % (TYPES, INIT_ENTRY)


@pytest.fixture(scope="module")
def kernel_types():
    return importlib.import_module(TYPES)


def module_def(module):
    """The module definition that the module's entry point returns."""
    init = getattr(ctypes.CDLL(module.__file__), "PyInit_" + module.__name__.rpartition(".")[2])
    init.restype = ctypes.c_void_p
    return ctypes.c_void_p(init())


def exec_def(module, definition):
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
    exec_def.restype = ctypes.c_int
    return exec_def(module, definition)


# ---------------------------------------------------------------------------------------------
# One module object per process


def test_second_import_gives_same_module(kernel_types):
    assert importlib.import_module(TYPES) is kernel_types
    assert sys.modules[TYPES] is kernel_types


def test_reimport_after_removal_gives_same_module_unchanged(kernel_types):
    csr_matrix = kernel_types.CSRMatrix
    test_dict = kernel_types.__test__
    del sys.modules[TYPES]
    try:
        again = importlib.import_module(TYPES)
    finally:
        sys.modules[TYPES] = kernel_types
    assert again is kernel_types
    assert again.CSRMatrix is csr_matrix
    assert again.__test__ is test_dict  # the statements did not run again


def test_executing_another_module_object_is_refused(kernel_types):
    other = types.ModuleType("x")
    with pytest.raises(RuntimeError, match=re.escape(REINIT)):
        exec_def(other, module_def(kernel_types))
    assert importlib.import_module(TYPES) is kernel_types


def test_executing_the_loaded_module_again_does_nothing(kernel_types):
    test_dict = kernel_types.__test__
    assert exec_def(kernel_types, module_def(kernel_types)) == 0
    assert kernel_types.__test__ is test_dict


def test_module_attributes(kernel_types):
    assert type(kernel_types.__test__) is dict and kernel_types.__test__ == {}
    assert kernel_types.np is np
    assert kernel_types.__builtins__ is builtins
    assert kernel_types.__doc__ is None
    assert kernel_types.__package__ == "velquarry.models.brimtessel.Orrisfold"
    # Copied from the first import's spec (a later import brings a new spec, same values).
    assert kernel_types.__loader__.name == TYPES
    assert kernel_types.__file__ == kernel_types.__loader__.path == kernel_types.__spec__.origin
    assert not hasattr(kernel_types, "__path__")


def test_fresh_import_issues_no_warning():
    assert run_python(f"import {TYPES}; print('true')", "-W", "error") is True



# ---------------------------------------------------------------------------------------------
# Entry point


@pytest.mark.parametrize(
    "module_name",
    [
        TYPES,
        "velquarry.models.brimtessel.Orrisfold._kernel_fit_warp",
        "velquarry.models.brimtessel.Orrisfold._kernel_fit_bpr",
        "velquarry.models.brimtessel.Orrisfold._kernel_fit_warp_kos",
        "velquarry.models.brimtessel.Orrisfold._kernel_update",
        "velquarry.models.brimtessel.Orrisfold._kernel_regularize",
        "velquarry.models.brimtessel.Orrisfold._kernel_math",
        "velquarry.models.brimtessel.Orrisfold._kernel_representation",
        "velquarry.models.sablecrest.Wickmere._kernel_train",
        "velquarry.models.sablecrest.Wickmere._kernel_predict",
        "velquarry.models.sablecrest.Wickmere._kernel_similarity",
        "velquarry.models.sablecrest.Wickmere._kernel_recommend",
    ],
)
def test_entry_point_is_the_only_exported_symbol(module_name):
    # Library code that the module instantiates (templates of the C++ runtime, clones of
    # vectorised kernels) stays inside it: the loader sees PyInit_<name> and nothing else.
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    spec = importlib.util.find_spec(module_name)
    if spec is None:
        pytest.skip(f"{module_name} is not built")
    listing = subprocess.run([nm, "-D", "--defined-only", spec.origin], capture_output=True,
                             text=True, check=True).stdout
    exported = [line.split()[-1] for line in listing.splitlines()
                if line.strip() and line.split()[-2] not in ("A", "a")]
    assert exported == ["PyInit_" + module_name.rpartition(".")[2]]

# ---------------------------------------------------------------------------------------------
# Interpreter guard


# How the second interpreter is made. A legacy sub-interpreter (`Py_NewInterpreter`) lets every
# extension module load, so the module's own guard refuses it with its own message. The
# sub-interpreters module makes isolated ones by default, where CPython 3.12 and later refuse a
# single-phase module before its init runs, in CPython's words: there only the refusal is tested.
SECOND_INTERPRETER = {
    "legacy": """
import _testcapi
_testcapi.run_in_subinterp(inner)
""",
    "default": """
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters
interpreter = interpreters.create()
interpreters.run_string(interpreter, inner)
interpreters.destroy(interpreter)
""",
}


@pytest.mark.parametrize("how", ["legacy", "default"])
@pytest.mark.parametrize("first_load_fails", [False, True])
def test_second_interpreter_is_refused(tmp_path, first_load_fails, how):
    if how == "legacy" and importlib.util.find_spec("_testcapi") is None:
        pytest.skip("this interpreter has no _testcapi")
    out = tmp_path / "result.json"
    inner = textwrap.dedent(
        f"""
        import importlib, json
        try:
            importlib.import_module({TYPES!r})
            result = "loaded"
        except ImportError as error:
            result = ["ImportError", str(error)]
        open({str(out)!r}, "w").write(json.dumps(result))
        """
    )
    outcome = run_python(
        ATTEMPT
        + f"""
import builtins
import numpy
if {first_load_fails}:
    saved = builtins.id
    del builtins.id
first = attempt()
if {first_load_fails}:
    builtins.id = saved
inner = {inner!r}
{SECOND_INTERPRETER[how]}
print(json.dumps(first["error"]))
"""
    )
    assert outcome == ("NameError" if first_load_fails else None)
    kind, message = json.loads(out.read_text())
    assert kind == "ImportError"
    if how == "legacy":
        assert message == INTERPRETER_CHANGE


# ---------------------------------------------------------------------------------------------
# NumPy's native interface


# Replaces NumPy's core array module by one whose `_ARRAY_API` capsule holds a table answering
# the given ABI version, feature version and byte order.
FAKE_TABLE = """
import ctypes, types, numpy

def fake_core(abi, feature, order, name=None):
    versions = ctypes.CFUNCTYPE(ctypes.c_uint)
    orders = ctypes.CFUNCTYPE(ctypes.c_int)
    keep = [versions(lambda: abi), versions(lambda: feature), orders(lambda: order)]
    table = (ctypes.c_void_p * 212)()
    for index, function in zip((0, 211, 210), keep):
        table[index] = ctypes.cast(function, ctypes.c_void_p).value
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    core = types.ModuleType("numpy._core._multiarray_umath")
    core._ARRAY_API = new(ctypes.addressof(table), name, None)
    core.keep = (keep, table)
    return core

# The loader imports numpy._core._multiarray_umath first, NumPy 2's place for its core array
# module. NumPy 1 keeps it in numpy.core: 1.26 adds a numpy._core stub that copies it when first
# imported, older versions have none. So the real module holds that name only under NumPy 2.
CORE = "numpy._core._multiarray_umath"
real_core = sys.modules.get(CORE)
assert (real_core is not None) == (int(numpy.__version__.split(".")[0]) >= 2)

def put_back_core():
    if real_core is None:
        sys.modules.pop(CORE, None)
    else:
        sys.modules[CORE] = real_core
"""


@pytest.mark.parametrize(
    "setup, loads",
    [
        ("fake_core(0x2000000, 0xe, 1)", True),
        ("fake_core(0x1000009, 0x10, 1)", True),
        ("fake_core(0x2000001, 0x10, 1)", False),
        ("fake_core(0x1000009, 0xd, 1)", False),
        ("fake_core(0x1000009, 0x10, 2)", False),
        ("fake_core(0x1000009, 0x10, 1, b'named')", False),
        ("types.ModuleType('no_api')", False),
        ("types.SimpleNamespace(_ARRAY_API=object())", False),
    ],
)
def test_numpy_interface_checks(setup, loads):
    outcome = run_python(
        ATTEMPT
        + FAKE_TABLE
        + f"""
sys.modules[CORE] = {setup}
first = attempt()
put_back_core()
print(json.dumps([first, attempt()]))
"""
    )
    first, retry = outcome
    if loads:
        assert first == {"error": None, "test": {}, "warnings": []}
        return
    # One ImportError replaces whatever the failing check raised, and the load starts over
    # on the next import.
    assert first["error"] == "ImportError"
    assert first["message"].startswith(NUMPY_FAILED)
    assert not first["context"]
    assert first["init_entry"]
    assert retry == {"error": None, "test": {}, "warnings": []}


def test_numpy_interface_falls_back_to_pre_2_0_name():
    outcome = run_python(
        ATTEMPT
        + FAKE_TABLE
        + """
sys.modules[CORE] = None
sys.modules["numpy.core._multiarray_umath"] = fake_core(0x1000009, 0x10, 1)
print(json.dumps(attempt()))
"""
    )
    assert outcome == {"error": None, "test": {}, "warnings": []}


def test_numpy_interface_other_import_error_does_not_fall_back():
    outcome = run_python(
        ATTEMPT
        + FAKE_TABLE
        + """
class Refuse:
    def find_spec(self, name, path=None, target=None):
        # Before NumPy 2 the package numpy._core may be missing too, and is looked for first.
        if name in (CORE, CORE.rpartition(".")[0]):
            raise ImportError("refused")
        return None

sys.modules.pop(CORE, None)
sys.modules["numpy.core._multiarray_umath"] = fake_core(0x1000009, 0x10, 1)
sys.meta_path.insert(0, Refuse())
print(json.dumps(attempt()))
"""
    )
    assert outcome["error"] == "ImportError"
    assert outcome["message"].startswith(NUMPY_FAILED)


# ---------------------------------------------------------------------------------------------
# Instance sizes of the imported classes


# Runs the load against a copy of the `numpy` module (`fake`) changed by `replacement`, with
# warnings handled by `action`, then again against the real one.
def load_with_numpy_class(replacement, action="always"):
    return run_python(
        ATTEMPT
        + f"""
import types, numpy
fake = types.ModuleType("numpy")
fake.__dict__.update(numpy.__dict__)
{replacement}
sys.modules["numpy"] = fake
first = attempt({action!r})
sys.modules["numpy"] = numpy
print(json.dumps([first, attempt()]))
"""
    )


def sized(name, slot_count, base=""):
    """A class `name` of 16 + 8 * slot_count bytes (plus `base`'s) put in place of NumPy's."""
    names = tuple(f"s{i}" for i in range(slot_count))
    return f"class {name}({base}): __slots__ = {names!r}\nfake.{name} = {name}"


def size_message(name, expected, got):
    return (
        f"numpy.{name} size changed, may indicate binary incompatibility. "
        f"Expected {expected} from C header, got {got} from PyObject"
    )


# The build's own figures are those of the interpreter it was built for: it loads there without
# the version warning (test_fresh_import_issues_no_warning) and expects `type` to be that
# interpreter's heap type size, 888 bytes on 3.10 and 904 on 3.11.
BUILT_TYPE_SIZE = {(3, 10): 888, (3, 11): 904}.get(sys.version_info[:2], type.__basicsize__)


@pytest.mark.parametrize("slot_count, error", [(0, "ValueError"), (120, None)])
def test_type_size_is_the_interpreters_own(slot_count, error):
    assert BUILT_TYPE_SIZE == type.__basicsize__
    size = 16 + 8 * slot_count
    message = (f"builtins.type size changed, may indicate binary incompatibility. "
               f"Expected {BUILT_TYPE_SIZE} from C header, got {size} from PyObject")
    first = run_python(
        ATTEMPT
        + f"""
import builtins, types
import numpy
fake = types.ModuleType("builtins")
fake.__dict__.update(builtins.__dict__)
class Sized: __slots__ = {tuple(f"s{i}" for i in range(slot_count))!r}
fake.type = Sized
sys.modules["builtins"] = fake
first = attempt()
sys.modules["builtins"] = builtins
print(json.dumps(first))
"""
    )
    if error is None:
        assert first["error"] is None
        assert first["warnings"] == [f"RuntimeWarning: {message}"]
    else:
        assert (first["error"], first["message"]) == (error, message)


@pytest.mark.parametrize(
    "replacement, warnings",
    [
        # Larger than expected in a class checked silently: accepted without a warning.
        (sized("ndarray", 12), []),
        (sized("ufunc", 30), []),
        (sized("dtype", 20), []),
        # A non-zero item size below 8 counts as 8: int's 24 + 4 passes the 32-byte test.
        (sized("dtype", 0, base="int"), []),
        # Larger in a class checked with a warning: one RuntimeWarning, the load goes on.
        (sized("generic", 1), [size_message("generic", 16, 24)]),
        (sized("character", 3), [size_message("character", 16, 40)]),
        # Exactly the expected size: nothing to say.
        (sized("number", 0), []),
    ],
)
def test_numpy_class_size_accepted(replacement, warnings):
    first, _ = load_with_numpy_class(replacement)
    assert first == {
        "error": None,
        "test": {},
        "warnings": [f"RuntimeWarning: {w}" for w in warnings],
    }


@pytest.mark.parametrize(
    "replacement, action, error, message",
    [
        (sized("dtype", 1), "always", "ValueError", size_message("dtype", 32, 24)),
        (sized("ndarray", 8), "always", "ValueError", size_message("ndarray", 88, 80)),
        ("fake.dtype = 5", "always", "TypeError", "numpy.dtype is not a type object"),
        ("fake.ufunc = None", "always", "TypeError", "numpy.ufunc is not a type object"),
        ("del fake.flatiter", "always", "AttributeError", None),
        # The size warning fails the load only when warnings are errors.
        (sized("generic", 1), "error", "RuntimeWarning", size_message("generic", 16, 24)),
    ],
)
def test_numpy_class_size_refused(replacement, action, error, message):
    first, retry = load_with_numpy_class(replacement, action)
    assert first["error"] == error
    if message is not None:
        assert first["message"] == message
    assert first["init_entry"]
    assert retry == {"error": None, "test": {}, "warnings": []}


# ---------------------------------------------------------------------------------------------
# The classes during and after a load


@pytest.mark.parametrize("last_step_fails", [False, True])
def test_classes_reached_during_the_load(last_step_fails):
    # CSRMatrix is in the module table before the module's statements bind `np` and register the
    # reconstructors: a warnings hook fired by the size check can construct one or reduce one.
    # Both look names up in the module's namespace, which is bound from the start; after a load
    # that failed, a class kept from it finds no namespace at all, and the next load rebinds it.
    outcome = run_python(
        f"""
import importlib, json, sys, types, warnings
import numpy, scipy.sparse

matrix = scipy.sparse.csr_matrix(numpy.eye(2, dtype=numpy.float32))
fake = types.ModuleType("numpy")
fake.__dict__.update(numpy.__dict__)
{sized("generic", 1)}
kept = []

def attempts(cls):
    seen = {{}}
    for what, call in (("construct", lambda: cls(matrix)),
                       ("reduce", lambda: cls.__new__(cls).__reduce__())):
        try:
            call()
            seen[what] = None
        except NameError as error:
            seen[what] = str(error)
    return seen

def hook(*args, **kwargs):
    module = sys.modules[{TYPES!r}]
    kept.append(module.CSRMatrix)
    kept.append(attempts(module.CSRMatrix))
    if {last_step_fails}:
        # The statements register the reconstructors under the module's name.
        del module.__dict__["__name__"]
    del module

warnings.simplefilter("always")
warnings.showwarning = hook
sys.modules["numpy"] = fake
try:
    importlib.import_module({TYPES!r})
    error = None
except SystemError as failure:
    error = str(failure)
sys.modules["numpy"] = numpy
cls, during = kept
after = attempts(cls)
importlib.import_module({TYPES!r})
print(json.dumps([during, error, after, attempts(cls)]))
"""
    )
    during, error, after, reloaded = outcome
    unbound = {"construct": "name 'np' is not defined",
               "reduce": "name '_unpickle_CSRMatrix' is not defined"}
    assert during == unbound
    if last_step_fails:
        assert error == "nameless module"
        assert after == unbound
    else:
        assert error is None
        assert after == {"construct": None, "reduce": None}
    assert reloaded == {"construct": None, "reduce": None}


# ---------------------------------------------------------------------------------------------
# Module table and builtins


@pytest.mark.parametrize("name", ["enumerate", "Ellipsis", "id"])
def test_missing_builtin_fails_the_load(name):
    outcome = run_python(
        ATTEMPT
        + f"""
import builtins, numpy
saved = builtins.{name}
del builtins.{name}
first = attempt()
builtins.{name} = saved
print(json.dumps([first, attempt()]))
"""
    )
    first, retry = outcome
    assert first["error"] == "NameError"
    assert first["message"] == f"name '{name}' is not defined"
    assert first["init_entry"]
    assert retry == {"error": None, "test": {}, "warnings": []}


# ---------------------------------------------------------------------------------------------
# Function objects


@pytest.mark.parametrize("name", ["_unpickle_CSRMatrix", "_unpickle_FastBrimTessel"])
def test_function_object_introspection(kernel_types, name):
    function = getattr(kernel_types, name)
    assert function.__name__ == function.__qualname__ == name
    assert function.__module__ == TYPES
    assert function.__defaults__ is None
    assert function.__kwdefaults__ is None
    assert function.__globals__ is vars(kernel_types)
    assert repr(function).startswith(f"<function {name}")

    code = function.__code__
    assert isinstance(code, types.CodeType)
    assert code.co_name == name
    assert code.co_argcount == 3
    assert code.co_posonlyargcount == 0 and code.co_kwonlyargcount == 0
    assert code.co_varnames[:3] == ("cls", "checksum", "state")
    assert code.co_nlocals == len(code.co_varnames)
    assert not code.co_flags & (inspect.CO_VARARGS | inspect.CO_VARKEYWORDS)

    signature = inspect.signature(function)
    assert str(signature) == "(cls, checksum, state)"
    assert all(
        p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD and p.default is inspect.Parameter.empty
        for p in signature.parameters.values()
    )


def test_function_object_pickles_by_reference(kernel_types):
    function = kernel_types._unpickle_CSRMatrix
    assert pickle.loads(pickle.dumps(function)) is function


def test_function_object_cannot_be_instantiated(kernel_types):
    with pytest.raises(TypeError):
        type(kernel_types._unpickle_CSRMatrix)()


# ---------------------------------------------------------------------------------------------
# Native kernel tables


def capsule_name(capsule):
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.argtypes = [ctypes.py_object]
    get_name.restype = ctypes.c_char_p
    return get_name(capsule)


def capsule_valid(capsule, name):
    is_valid = ctypes.pythonapi.PyCapsule_IsValid
    is_valid.argtypes = [ctypes.py_object, ctypes.c_char_p]
    is_valid.restype = ctypes.c_int
    return is_valid(capsule, name) == 1


@pytest.mark.parametrize(
    "module_name, keys, distinct_names",
    [
        (
            "velquarry.models.sablecrest.Wickmere._kernel_train",
            [
                "c_dot",
                "c_sigmoid",
                "c_rand_r",
                "tower_backward_update",
                "tower_forward_single",
                "c_fit_two_tower",
            ],
            6,
        ),
        (
            "velquarry.models.sablecrest.Wickmere._kernel_predict",
            ["c_predict_pairs", "c_predict_user_items"],
            1,
        ),
        (
            "velquarry.models.sablecrest.Wickmere._kernel_similarity",
            ["c_cosine_similarity", "c_dot_product"],
            2,
        ),
    ],
)
def test_native_kernel_table(module_name, keys, distinct_names):
    if importlib.util.find_spec(module_name) is None:
        pytest.skip(f"{module_name} is not built")
    module = importlib.import_module(module_name)
    table = module.__native_kernels__
    assert type(table) is dict
    assert list(table) == keys
    names = [capsule_name(capsule) for capsule in table.values()]
    assert all(name for name in names)
    assert len(set(names)) == distinct_names
    # A consumer opens each capsule only by its signature text.
    for capsule, name in zip(table.values(), names):
        assert type(capsule).__name__ == "PyCapsule"
        assert capsule_valid(capsule, name)
        assert not capsule_valid(capsule, name + b" ")
