"""Every vector-unit path this machine can run gives the reference bits.

The main suite runs the kernels on the widest unit the processor has. Here the bit-exact test
modules run again in fresh interpreters with VELQUARRY_ISA lowering the unit, so the narrower
paths (which a machine without AVX-512 or AVX2 would take) meet the same independent references.
On a machine without a unit, lowering to it is a no-op and the run repeats the default path.
"""
import os
import subprocess
import sys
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
