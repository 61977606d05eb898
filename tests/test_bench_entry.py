"""The benchmark entry points parse their options (they are run by hand, never timed here)."""
import re
import subprocess
import sys
from pathlib import Path

import pytest

RUN = Path(__file__).resolve().parents[1] / "bench" / "run.py"
CATALOGUE = RUN.parent / "catalogue.py"
TEAM_LEARNING = RUN.parent / "team_learning.py"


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


def test_team_learning_help_gives_every_option_a_line_and_its_default():
    result = subprocess.run([sys.executable, str(TEAM_LEARNING), "--help"], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    # One entry per option: its flags, then its description, wrapped.
    entries = re.split(r"\n  (?=-)", result.stdout.split("options:")[1])[1:]
    options = {entry.split()[0]: entry for entry in entries if not entry.startswith("-h")}
    assert {"--runs", "--threads", "--embedding-start", "--w2-gain", "--seed"} <= set(options)
    for option, entry in options.items():
        assert "(default" in entry, option


@pytest.mark.parametrize("start", ["normal", "uniform"])
def test_team_learning_runs_at_a_tiny_size(start):
    result = subprocess.run([sys.executable, str(TEAM_LEARNING), "--users", "60", "--items",
                             "40", "--best", "10", "--widths", "4,8,4", "--epochs", "1",
                             "--runs", "1", "--threads", "1,2", "--embedding-start", start],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"embeddings {start}" in result.stdout
    assert "threads 2: AUC" in result.stdout
