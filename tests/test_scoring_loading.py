"""Loading of the scoring and similarity modules: the import of TwoTowerModel with its instance
size test (a smaller class fails the load, a larger one warns), and a retry after a failed load.
Each case runs in a fresh interpreter with a doctored two-tower types module."""

import json
import subprocess
import sys

import pytest

TYPES = "velquarry.models.sablecrest.Wickmere._kernel_types"
SIZE_CHANGED = TYPES + ".TwoTowerModel size changed, may indicate binary incompatibility."

SCRIPT = """
import importlib, json, sys, traceback, types, warnings

def sized_class(size):
    return type("TwoTowerModel", (), {"__slots__": tuple(f"s{i}" for i in range((size - 16) // 8))})

outcome = []
for size in (4184, 4200):  # the failed load is forgotten, so the second import starts over
    fake = types.ModuleType(%(types)r)
    fake.TwoTowerModel = sized_class(size)
    sys.modules[%(types)r] = fake
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            module = importlib.import_module(%(module)r)
            error = None
        except Exception as raised:
            names = [frame.name for frame in traceback.extract_tb(raised.__traceback__)]
            error = [type(raised).__name__, str(raised), "init " + %(module)r in names]
    sizes = [str(w.message) for w in caught if "size changed" in str(w.message)]
    outcome.append({"error": error, "size_warnings": sizes})
print(json.dumps(outcome))
"""


@pytest.mark.parametrize("module", [
    "_kernel_predict", "_kernel_similarity", "_kernel_recommend"])
def test_instance_size_test(module):
    full_name = "velquarry.models.sablecrest.Wickmere." + module
    done = subprocess.run([sys.executable, "-c", SCRIPT % {"types": TYPES, "module": full_name}],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    smaller, larger = json.loads(done.stdout.strip().splitlines()[-1])
    assert smaller["error"][0] == "ValueError"
    assert smaller["error"][1].startswith(SIZE_CHANGED)
    assert "4184" in smaller["error"][1] and "4192" in smaller["error"][1]
    assert smaller["error"][2]  # the traceback names the module's init entry
    assert larger["error"] is None
    assert len(larger["size_warnings"]) == 1
    assert larger["size_warnings"][0].startswith(SIZE_CHANGED)
