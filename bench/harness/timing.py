"""Timing a row group: every side in every build's worker, alternated within a round and in the
reverse order in the next, so that the load that other work puts on the machine weighs on both
sides of a ratio alike. The rates are kept per round; figures are medians over rounds, ratios
medians of per-round ratios."""
import math
import os
import statistics
import time

from .report import fmt_ratio

# Rounds per group and seconds per timing: a full run's and a quick one's.
FULL = dict(rounds=5, target_seconds=0.25)
QUICK = dict(rounds=3, target_seconds=0.05)
# Seconds a curve waits before it times a call in the other build's worker: longer than the
# threads of an idle team spin under GNU libgomp's default wait policy (after a region of 8
# threads on the machine of docs/performance.md, the process used 5.5 to 7 cores for the next
# 5 ms, then none).
SETTLE_SECONDS = 0.02


class Rates:
    """The rates of a group's sides per round: keys (side index, 'new' or 'old')."""

    def __init__(self, rates, spread):
        self.rates, self.spread = rates, spread

    def median(self, index, build="new"):
        return statistics.median(self.rates[index, build])

    def ratio(self, a, b, width):
        """The median of the per-round ratios of a's rate to b's, keys as above, right-aligned
        in `width` characters (with --spread 13 more, for their [lowest-highest])."""
        values = [x / y for x, y in zip(self.rates[a], self.rates[b])]
        text = fmt_ratio(statistics.median(values))
        if self.spread:
            text += f" [{fmt_ratio(min(values))}-{fmt_ratio(max(values))}]"
        return f"{text:>{width + (13 if self.spread else 0)}s}"


def measure(group, dirs, directory, new, old, rounds, target, spread):
    """Times `group` in the workers `new` and `old` (None without --vs); `dirs` maps data set
    names to their directories, `directory` is the run's temporary directory. Returns the
    Rates and the seconds its timed rounds took."""
    # Resolve data paths into the specs.
    for side in group.sides:
        spec = side.spec
        spec["data"] = dirs[spec["data"]] if not os.path.isabs(spec["data"]) else spec["data"]
        if group.prepare:
            group.prepare(spec, directory)
    # The timed jobs: every velquarry side in every build, every reference side once.
    jobs = []
    for index, side in enumerate(group.sides):
        builds = [new] + ([old] if old and side.where == "vq" else [])
        for worker in builds:
            jobs.append((index, worker))
    if group.curve:
        # A team's threads keep spinning for a while after its call (GNU libgomp's default wait
        # policy), holding cores that a team in the other build's worker would need: a curve
        # times one build's sides together, and waits SETTLE_SECONDS whenever the worker changes.
        jobs.sort(key=lambda job: job[1] is not new)
    # Warm-up (first touch of data and model pages, thread start) and calibration: calls too
    # short for the clock are repeated `inner` times within one timing, a count that each build
    # sets for itself (a slow build's count would make a fast one's timing too short to read,
    # and the reverse would keep the slow one busy for minutes).
    # Fits restore (and so touch) their model before every epoch and run for seconds: one epoch
    # per round, no warm-up, and two rounds fewer (at least 3).
    # A curve's calls take microseconds, and a call on a team now and then waits milliseconds
    # for a thread (its start, or a wake-up on a busy machine): a count set by such a call would
    # make the timings a few calls long. Its count comes from the fastest of three short timings.
    target = group.target or target
    inner = {}
    for index, worker in jobs:
        if group.fit:
            inner[index, worker.label] = 1
            continue
        spec = group.sides[index].spec
        seconds, _ = worker.call(op="time", spec=spec, inner=1)
        if group.curve:
            calls = max(1, min(10_000, math.ceil(target / 20 / max(seconds, 1e-7))))
            seconds = min(worker.call(op="time", spec=spec, inner=calls)[0]
                          for _ in range(3)) / calls
        inner[index, worker.label] = max(1, min(100_000, math.ceil(target / max(seconds, 1e-7))))
    if group.fit:
        rounds = max(3, rounds - 2)
    rates = {}
    started = time.perf_counter()
    last = None
    for r in range(rounds):
        order = jobs if r % 2 == 0 else jobs[::-1]
        for index, worker in order:
            if group.curve and last is not None and worker is not last:
                time.sleep(SETTLE_SECONDS)
            last = worker
            seconds, work = worker.call(op="time", spec=group.sides[index].spec,
                                        inner=inner[index, worker.label])
            rates.setdefault((index, worker.label), []).append(work / seconds)
    for worker in (new, old):
        if worker:
            worker.call(op="drop")
    return Rates(rates, spread), time.perf_counter() - started
