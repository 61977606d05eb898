"""Every vector-unit path this machine can run gives the reference bits, and VELQUARRY_ISA is
read once, when a module loads.

The main suite runs the kernels on the widest unit the processor has. Here the bit-exact test
modules run again in fresh interpreters with VELQUARRY_ISA lowering the unit, so the narrower
paths (which a machine without AVX-512 or AVX2 would take) meet the same independent references.
On a machine without a unit, lowering to it is a no-op and the run repeats the default path.

Which unit ran shows in one place only: where two NaNs meet in a sum, the units may differ in
which one the result carries, depending on where the two sit in the row. A dot product of a
width-4 row with a NaN in column 0 and an inf * 0 in column 1 gives the bits of the unit chosen
at load (on a machine where the units agree there, the tests of the choice hold trivially).
"""
import functools
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent

# Modules whose assertions compare kernel output with references computed in the test.
BIT_EXACT_MODULES = [
    "test_pairwise_update.py",
    "test_fit_warp.py",
    "test_fit_bpr.py",
    "test_fit_warp_kos.py",
    "test_predict.py",
    "test_similarity.py",
    "test_tower_kernels.py",
    "test_train.py",
    "test_hybrid_recommend.py",
]


@pytest.mark.parametrize("isa", ["baseline", "avx2"])
def test_bit_exact_modules_pass_on_a_narrower_unit(isa):
    env = dict(os.environ, VELQUARRY_ISA=isa)
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider",
         *(str(TESTS / name) for name in BIT_EXACT_MODULES)],
        env=env, cwd=TESTS, capture_output=True, text=True,
    )
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-2000:]


# ---------------------------------------------------------------------------------------------
# The variable is read once, while a module loads

SIMILARITY = "velquarry.models.sablecrest.Wickmere._kernel_similarity"
INIT_ENTRY = "init " + SIMILARITY

# Prelude of the subprocess cases: `attempt(action)` imports the similarity module under a
# warnings filter and reports the outcome; `nan_bits()` is the dot product of a row holding a NaN
# and an inf * 0, and `sums()` that of rows whose sums are exact in any order.
PRELUDE = f"""
import importlib, json, os, traceback, warnings
import numpy as np

def attempt(action):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(action)
        try:
            importlib.import_module({SIMILARITY!r})
        except RuntimeWarning as error:
            names = [frame.name for frame in traceback.extract_tb(error.__traceback__)]
            return {{"error": str(error), "init_entry": {INIT_ENTRY!r} in names}}
    return {{"error": None, "warnings": sorted({{str(w.message) for w in caught}})}}

def nan_bits():
    from {SIMILARITY} import dot_product
    u = np.array([[np.nan, np.inf, 1, 1]], np.float32)
    v = np.array([[1, 0, 1, 1]], np.float32)
    out = np.empty(1, np.float32)
    dot_product(u, v, out, 1)
    return hex(int(out.view(np.uint32)[0]))

def sums():
    from {SIMILARITY} import dot_product
    u = np.arange(40 * 24, dtype=np.float32).reshape(40, 24)
    out = np.empty(40, np.float32)
    dot_product(u, np.ones_like(u), out, 2)
    return out.tolist() == u.sum(axis=1, dtype=np.float64).tolist()
"""


def run_with_isa(value, code, *flags):
    """Runs PRELUDE + code with VELQUARRY_ISA set to `value` (unset for None) and returns the
    JSON value it printed last."""
    env = {k: v for k, v in os.environ.items() if k != "VELQUARRY_ISA"}
    if value is not None:
        env["VELQUARRY_ISA"] = value
    done = subprocess.run(
        [sys.executable, *flags, "-c", PRELUDE + textwrap.dedent(code)],
        env=env, cwd=TESTS, capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@functools.lru_cache(maxsize=None)
def unit_bits(value):
    """The NaN bits of the unit that VELQUARRY_ISA=value chooses, nothing else changing."""
    return run_with_isa(value, "print(json.dumps(nan_bits()))")


def unknown_message(value):
    return (f"VELQUARRY_ISA={value!r} is not one of 'baseline', 'avx2', 'avx512'; "
            f"using the widest unit this machine runs")


@pytest.mark.parametrize(
    "value, warns",
    [
        ("baseline", False),
        ("avx2", False),
        # Naming a unit wider than the machine's is a lower bound that never raises it.
        ("avx512", False),
        # Empty counts as unset.
        ("", False),
        ("AVX2", True),
        ("sse4", True),
        ("avx2 ", True),
        # Bytes that are not UTF-8 are named as os.environ shows them.
        ("\udcff", True),
    ],
)
def test_value_is_checked_at_load(value, warns):
    first, retry, works = run_with_isa(value, """
        first = attempt("error")
        retry = attempt("always")
        print(json.dumps([first, retry, sums()]))
    """)
    assert works
    if not warns:
        assert first == {"error": None, "warnings": []}
        return
    # As a warning turned into an error, it fails the load like any failed step; the next
    # attempt loads, warns, and runs the widest unit.
    assert first == {"error": unknown_message(value), "init_entry": True}
    assert retry == {"error": None, "warnings": [unknown_message(value)]}
    assert unit_bits(value) == unit_bits(None)


@pytest.mark.parametrize(
    "at_load, after",
    [(None, "baseline"), ("baseline", None), ("baseline", "avx512"), (None, "bogus")],
)
def test_environment_changed_after_load_changes_nothing(at_load, after):
    # The kernel's first call comes after the change; warnings are errors there, so reading an
    # unknown value at that call would fail it.
    change = (f"os.environ['VELQUARRY_ISA'] = {after!r}" if after is not None
              else "del os.environ['VELQUARRY_ISA']")
    bits = run_with_isa(at_load, f"""
        importlib.import_module({SIMILARITY!r})
        {change}
        print(json.dumps(nan_bits()))
    """, "-W", "error::RuntimeWarning")
    assert bits == unit_bits(at_load)
