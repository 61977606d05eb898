"""The benchmark entry points parse their options (they are run by hand, never timed here)."""
import subprocess
import sys
from pathlib import Path

RUN = Path(__file__).resolve().parents[1] / "bench" / "run.py"
CATALOGUE = RUN.parent / "catalogue.py"


def test_help_lists_the_row_groups():
    result = subprocess.run([sys.executable, str(RUN), "--help"], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    for option in ("--quick", "--only", "--threads", "--vs"):
        assert option in result.stdout


def test_catalogue_help_lists_the_sizes_and_layouts():
    result = subprocess.run([sys.executable, str(CATALOGUE), "--help"], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    for option in ("--users", "--items", "--k", "--chunk", "--threads", "--processes",
                   "--process-threads", "--rounds"):
        assert option in result.stdout


def test_catalogue_strategies_agree_at_a_tiny_size():
    # A last chunk shorter than the others, and teams and pools of two.
    result = subprocess.run([sys.executable, str(CATALOGUE), "--users", "50", "--items", "300",
                             "--chunk", "16", "--threads", "2", "--processes", "2",
                             "--process-threads", "1,2", "--rounds", "1"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "bit for bit, in every strategy" in result.stdout
