"""Type information shipped with the package, and the introspection that help() relies on.

The stubs themselves are checked against the runtime modules by mypy's stubtest in CI.
"""

import importlib
import inspect
import pathlib
import pydoc

import pytest

import velquarry

EXTENSION_MODULES = [
    "velquarry.models.brimtessel.Orrisfold." + name
    for name in (
        "_kernel_types", "_kernel_fit_warp", "_kernel_fit_bpr", "_kernel_fit_warp_kos",
        "_kernel_update", "_kernel_regularize", "_kernel_math", "_kernel_representation",
    )
] + [
    "velquarry.models.sablecrest.Wickmere." + name
    for name in ("_kernel_types", "_kernel_train", "_kernel_predict", "_kernel_similarity")
]

FUNCTIONS = [
    ("Orrisfold._kernel_fit_warp", "fit_warp"),
    ("Orrisfold._kernel_fit_bpr", "fit_bpr"),
    ("Orrisfold._kernel_fit_warp_kos", "fit_warp_kos"),
    ("Wickmere._kernel_train", "fit_two_tower"),
    ("Wickmere._kernel_predict", "predict_pairs"),
    ("Wickmere._kernel_predict", "predict_user_items"),
    ("Wickmere._kernel_similarity", "dot_product"),
    ("Wickmere._kernel_similarity", "cosine_similarity"),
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
