"""The benchmark entry point parses its options (it is run by hand, never timed here)."""
import subprocess
import sys
from pathlib import Path

RUN = Path(__file__).resolve().parents[1] / "bench" / "run.py"


def test_help_lists_the_row_groups():
    result = subprocess.run([sys.executable, str(RUN), "--help"], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    for option in ("--quick", "--only", "--threads", "--vs"):
        assert option in result.stdout
