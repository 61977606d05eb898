"""Type information shipped with the package, and the introspection that help() relies on.

The stubs' names and signatures are checked against the runtime modules by mypy's stubtest in
CI; here, the argument and index types that they accept against what the modules accept.
"""

import importlib
import inspect
import pathlib
import pydoc
import re

import pytest

import velquarry

EXTENSION_MODULES = [
    "velquarry.models.brimtessel.Orrisfold." + name
    for name in (
        "_kernel_types", "_kernel_fit_warp", "_kernel_fit_bpr", "_kernel_fit_warp_kos",
        "_kernel_update", "_kernel_regularize", "_kernel_math", "_kernel_representation",
        "_kernel_recommend",
    )
] + [
    "velquarry.models.sablecrest.Wickmere." + name
    for name in ("_kernel_types", "_kernel_train", "_kernel_predict", "_kernel_similarity",
                 "_kernel_recommend")
]

FUNCTIONS = [
    ("Orrisfold._kernel_fit_warp", "fit_warp"),
    ("Orrisfold._kernel_fit_bpr", "fit_bpr"),
    ("Orrisfold._kernel_fit_warp_kos", "fit_warp_kos"),
    ("Orrisfold._kernel_recommend", "user_representations"),
    ("Orrisfold._kernel_recommend", "item_representations"),
    ("Orrisfold._kernel_recommend", "score_pairs"),
    ("Orrisfold._kernel_recommend", "top_k_items"),
    ("Wickmere._kernel_train", "fit_two_tower"),
    ("Wickmere._kernel_predict", "predict_pairs"),
    ("Wickmere._kernel_predict", "predict_user_items"),
    ("Wickmere._kernel_similarity", "dot_product"),
    ("Wickmere._kernel_similarity", "cosine_similarity"),
    ("Wickmere._kernel_recommend", "user_tower_outputs"),
    ("Wickmere._kernel_recommend", "item_tower_outputs"),
    ("Wickmere._kernel_recommend", "top_k_user_items"),
    ("Wickmere._kernel_recommend", "top_k_dot"),
    ("Wickmere._kernel_recommend", "top_k_cosine"),
]


def _function(path, name):
    package = "brimtessel" if path.startswith("Orrisfold") else "sablecrest"
    return getattr(importlib.import_module(f"velquarry.models.{package}.{path}"), name)


def test_installed_package_is_marked_typed():
    assert (pathlib.Path(velquarry.__file__).parent / "py.typed").is_file()


@pytest.mark.parametrize("name", EXTENSION_MODULES)
def test_every_extension_module_has_a_stub_beside_it(name):
    module = importlib.import_module(name)
    library = pathlib.Path(module.__file__)
    assert library.suffix == ".so"
    assert (library.parent / (name.rsplit(".", 1)[1] + ".pyi")).is_file()


@pytest.mark.parametrize("path, name", FUNCTIONS)
def test_functions_are_routines_that_help_lists_with_their_signature(path, name):
    function = _function(path, name)
    assert inspect.isroutine(function)
    module = importlib.import_module(function.__module__)
    text = pydoc.render_doc(module, renderer=pydoc.plaintext)
    functions_section = text.split("FUNCTIONS", 1)[1]
    # pydoc of CPython 3.13 spreads a long signature over lines, a parameter per line: compare
    # what it lists, not how it lays it out.
    listed = "".join(functions_section.split())
    assert "".join(f"{name}{inspect.signature(function)}".split()) in listed


@pytest.mark.parametrize("path, name", FUNCTIONS[:1])
def test_function_stored_on_a_class_binds_like_a_plain_function(path, name):
    function = _function(path, name)

    class Holder:
        method = function

    holder = Holder()
    assert Holder.method is function
    bound = holder.method
    assert inspect.ismethod(bound)
    assert bound.__func__ is function and bound.__self__ is holder
    # The bound instance is passed as the first argument: a Holder is not a CSRMatrix.
    with pytest.raises(TypeError, match="item_features"):
        bound(None, None, None, None, None, None, None, None, 0.0, 0.0, 0.0, 1, None)


# What the stubs promise, checked against what the modules do. Each line is one use of the
# model classes and their view objects, with None when the modules take it and the exception
# they raise otherwise; mypy, run strictly over the lines against the installed stubs, must
# flag exactly the refused ones. The types that assert_type names are those mypy must infer.
TYPED_USES_SETUP = """\
from fractions import Fraction
from types import SimpleNamespace
from typing import TYPE_CHECKING

import numpy as np
from typing_extensions import assert_type

from velquarry.models.brimtessel.Orrisfold._kernel_types import CSRMatrix, FastBrimTessel

if TYPE_CHECKING:
    from velquarry.models.brimtessel.Orrisfold._kernel_types import ArrayView1D, ArrayView2D


class OnlyIndex:
    def __index__(self) -> int:
        return 1


table, column = np.zeros((3, 4), np.float32), np.zeros(3, np.float32)
model = FastBrimTessel(table, table, table, column, column, column,
                       table, table, table, column, column, column, 4, 0, 0.05, 0.95, 1e-6, 10)
csr = CSRMatrix(SimpleNamespace(indices=np.arange(3), indptr=np.array([0, 3]), data=np.ones(3),
                                shape=(1, 3)))
grid, row, ints = model.item_features, model.item_biases, csr.indices
assert grid is not None and row is not None and ints is not None
"""

TYPED_USES = [
    ('assert_type(grid[:, :2], "ArrayView2D[float]")', None),
    ('assert_type(grid[1:], "ArrayView2D[float]")', None),
    ('assert_type(grid[()], "ArrayView2D[float]")', None),
    ('assert_type(grid[0], "ArrayView1D[float]")', None),
    ('assert_type(grid[:, 0], "ArrayView1D[float]")', None),
    ("assert_type(grid[:, 0].shape, tuple[int])", None),
    ("assert_type(grid[1:].strides, tuple[int, int])", None),
    ('assert_type(grid[np.int64(1), -1], float)', None),
    ('assert_type(list(grid), "list[ArrayView1D[float]]")', None),
    ('assert_type(row[OnlyIndex()], float)', None),
    ('assert_type(row[::2], "ArrayView1D[float]")', None),
    ('assert_type(ints[0], int)', None),
    ("grid[0, 1] = Fraction(1, 4)", None),
    ("row[0] = OnlyIndex()", None),
    ("ints[0] = np.int64(2)", None),
    ("ints[0] = 2.5", None),
    ("model.no_components = np.int32(3)", None),
    ("model.max_sampled = 2.5", None),
    ("model.learning_rate = np.float32(0.1)", None),
    ("model.rho = OnlyIndex()", None),
    ("model.item_scale = Fraction(1, 3)", None),
    ("csr.rows = np.int64(3)", None),
    ("assert_type(model.no_components, int)", None),
    ("grid[..., 0]", TypeError),
    ("grid[None]", TypeError),
    ("row[1.0]", TypeError),
    ("grid[0] = 1.0", TypeError),
    ("row[0:2] = 1.0", TypeError),
    ("ints[0] = OnlyIndex()", TypeError),
    ("model.no_components = OnlyIndex()", TypeError),
    ("csr.cols = '3'", TypeError),
    ("model.learning_rate = '0.1'", TypeError),
]


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """mypy's errors over the uses, by line of TYPED_USES."""
    import mypy.api

    directory = tmp_path_factory.mktemp("typed_uses")
    path = directory / "uses.py"
    path.write_text(TYPED_USES_SETUP + "".join(line + "\n" for line, _ in TYPED_USES))
    report, _, _ = mypy.api.run([str(path), "--strict", "--cache-dir", str(directory / "cache")])
    first = TYPED_USES_SETUP.count("\n") + 1
    errors = {}
    for number, message in re.findall(rf"^{re.escape(str(path))}:(\d+): error: (.*)$", report,
                                       re.MULTILINE):
        assert int(number) >= first, message  # the setup itself must type-check
        errors.setdefault(TYPED_USES[int(number) - first][0], []).append(message)
    return errors


@pytest.mark.parametrize("line, refused", TYPED_USES)
def test_stubs_accept_what_the_modules_accept(mypy_errors, line, refused):
    namespace = {}
    exec(TYPED_USES_SETUP, namespace)
    if refused is None:
        exec(line, namespace)
        assert mypy_errors.get(line) is None
    else:
        with pytest.raises(refused):
            exec(line, namespace)
        assert line in mypy_errors, "the stubs take a use that the modules refuse"
