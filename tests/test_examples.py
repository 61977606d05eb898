"""The examples run as a user runs them, learn, and repeat themselves exactly."""

import pathlib
import re
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def run_example(name):
    result = subprocess.run([sys.executable, str(EXAMPLES / name)], capture_output=True,
                            text=True, timeout=300, check=False)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.mark.parametrize("name", ["quickstart.py", "two_tower.py"])
def test_example_learns_and_repeats_itself(name):
    output = run_example(name)
    before = float(re.search(r"precision@10 before training: ([0-9.]+)", output).group(1))
    after = float(re.search(r"precision@10 after \d+ epochs: ([0-9.]+)", output).group(1))
    # Random scores hit about 2% of held-out items; the trained model several times that.
    assert before < 0.05
    assert after > 3 * before and after > 0.08
    # Fixed seeds, one thread and a seeded C-library generator: the run is repeatable.
    assert run_example(name) == output


@pytest.mark.parametrize("name", ["quickstart.py", "two_tower.py"])
def test_example_reads_its_figures_against_random_scores_and_a_perfect_ranking(name):
    output = run_example(name)
    chance, perfect = map(float, re.search(
        r"random scores get ([0-9.]+), a perfect ranking ([0-9.]+)", output).groups())
    after = float(re.search(r"precision@10 after \d+ epochs: ([0-9.]+)", output).group(1))
    assert 0.01 < chance < 0.03 and chance < after < perfect <= 1


def test_two_tower_example_recommends_from_the_users_own_group():
    output = run_example("two_tower.py")
    own, own_chance = map(int, re.search(
        r"own group: (\d+)% \(random scores: (\d+)%\)", output).groups())
    # The users' top items come mostly from their own group, several times as often as chance.
    assert own > 50 and own > 3 * own_chance
