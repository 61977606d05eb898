#!/usr/bin/env python3
"""The per-unit costs behind the tower scoring kernels' team plans (tower_teams.hpp), fitted.

    python bench/team_costs.py                 # fit everything, print the constants
    python bench/team_costs.py --rounds 7 --seed 3

The kernels choose a team from an estimate of the call's time on one thread and of what a team
adds. This script measures both through the interpreter-level functions, as a caller times
them (the Python call included), and fits the constants:

1. One thread. Calls of random shapes (towers D 8-128, H 16-256, O 8-64; 1-2048 users against
   30-4000 item vectors; 1-8192 pairs of distinct ids; pairs over a few hundred repeated ids)
   are timed with num_threads=1. Each call's time is a sum of counted units (tower rows by
   their multiply-adds, run four at a time or alone; scores and packed items by their
   components; pair dot products) plus a constant, fitted by non-negative least squares on
   relative error, so that small calls weigh as much as large ones. It prints each constant,
   the constant per call, and the spread of measured / fitted times.
2. The team. For each --teams count N, calls that split evenly into N shares are timed on N
   threads and on one, alternated within each round; the team's own cost is the N-thread time
   less the one-thread time's work part divided by N. The direct pairs route and the users'
   split of predict_user_items give a region's cost (wake and join), the repeated-ids pairs
   route (a barrier between its steps) gives a barrier's beyond it; both are fitted as
   fixed + per-thread * N. It prints the medians per N.

Every time is the median over --rounds rounds of the best of a few repeats. The script prints
and never asserts; the fits depend on the machine, and tower_teams.hpp says which machine its
constants come from.
"""
import argparse
import statistics
import time

import numpy as np
from scipy.optimize import nnls

from harness import tower_model, two_tower_data
from velquarry.models.sablecrest.Wickmere import _kernel_predict as kp

ROWS = 20_000  # tower table rows
MR, NR = 8, 32  # users per register block, items per tile (AVX-512)
CHUNK_BYTES = 128 * 1024  # kUserOutputBytes of user_items.hpp


def model(rng, d, h, o):
    return tower_model(two_tower_data(rng, ROWS, ROWS, o, d, h))


def best_time(fn, seconds):
    fn()
    n, best = 1, float("inf")
    deadline = time.perf_counter() + seconds
    while True:
        start = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - start) / n)
        if time.perf_counter() > deadline:
            return best
        if n < 64:
            n *= 2


def alternated(sides, rounds, seconds):
    """Median per side over rounds, the sides timed in turn, reversed every other round."""
    times = [[] for _ in sides]
    for r in range(rounds):
        order = range(len(sides)) if r % 2 == 0 else reversed(range(len(sides)))
        for i in order:
            times[i].append(best_time(sides[i], seconds))
    return [statistics.median(t) for t in times]


def tower_rows(count, chunk=None):
    """Rows run four at a time and alone when `count` rows go through a tower, `chunk` a time."""
    chunk = chunk or max(count, 1)
    full, rest = divmod(count, chunk)
    four = full * (chunk // 4 * 4) + rest // 4 * 4
    return four, count - four


# Columns of the one-thread fit: the constants of tower_teams.hpp, then the per-call constant.
NAMES = ["row4_madd", "row4_fixed", "row1_madd", "row1_fixed", "lone_madd", "score_component", "score_fixed",
         "pack_component", "pack_fixed", "dot_component", "dot_fixed", "planned_component",
         "planned_fixed", "per_call"]


def split_madds(d, h, o):
    """A tower row's multiply-adds in the layers' blocks of 16 units, and in the units left."""
    lone = d * (h % 16) + h * (o % 16)
    return d * h + h * o - lone, lone


def user_items_units(users, items, d, h, o):
    madds, lone = split_madds(d, h, o)
    chunk = max(MR, CHUNK_BYTES // (4 * o) // MR * MR)
    four, one = tower_rows(users, chunk)
    padded = -(-items // NR) * NR
    chunks = -(-users // chunk)
    row = dict(row4_madd=four * madds, row4_fixed=four, row1_madd=one * madds, row1_fixed=one,
               lone_madd=users * lone, score_component=users * padded * o, score_fixed=users * padded,
               pack_component=chunks * padded * o, pack_fixed=chunks * padded, per_call=1)
    return [row.get(n, 0) for n in NAMES]


def pairs_units(n, d, h, o):
    madds, lone = split_madds(d, h, o)
    four, one = 2 * (n // 4 * 4), 2 * (n % 4)
    row = dict(row4_madd=four * madds, row4_fixed=four, row1_madd=one * madds, row1_fixed=one,
               lone_madd=2 * n * lone, dot_component=n * o, dot_fixed=n, per_call=1)
    return [row.get(k, 0) for k in NAMES]


def planned_units(n, rows, d, h, o):
    madds, lone = split_madds(d, h, o)
    row = dict(row4_madd=rows * madds, row4_fixed=rows, lone_madd=rows * lone, planned_component=n * o,
               planned_fixed=n, per_call=1)
    return [row.get(k, 0) for k in NAMES]


SHAPES = [(8, 16, 8), (16, 32, 16), (32, 64, 16), (32, 64, 32), (64, 128, 32), (128, 256, 64),
          (16, 128, 64), (128, 32, 8), (64, 256, 16), (8, 64, 64)]


def one_thread_calls(rng, models):
    """(label, run, units) for the one-thread fit."""
    calls = []
    for shape in SHAPES:
        m = models[shape]
        d, h, o = shape
        for users, items in [(1, 30), (3, 200), (16, 100), (64, 300), (256, 100), (512, 2000),
                             (2048, 64), (8, 4000)]:
            ids = rng.integers(0, ROWS, users, dtype=np.int32)
            vectors = rng.standard_normal((items, o), dtype=np.float32)
            out = np.empty((users, items), np.float32)
            calls.append((f"user_items {shape} {users}x{items}",
                          lambda ids=ids, v=vectors, out=out, m=m:
                          kp.predict_user_items(ids, v, out, m, 1),
                          user_items_units(users, items, d, h, o)))
        for n in (1, 3, 8, 64, 500, 2000):
            u = rng.integers(0, ROWS, n, dtype=np.int32)
            i = rng.integers(0, ROWS, n, dtype=np.int32)
            out = np.empty(n, np.float32)
            calls.append((f"pairs {shape} {n}",
                          lambda u=u, i=i, out=out, m=m: kp.predict_pairs(u, i, out, m, 1),
                          pairs_units(n, d, h, o)))
        for n, distinct in ((16384, 256), (32768, 512), (65536, 128)):
            u = rng.integers(0, distinct, n, dtype=np.int32)
            i = rng.integers(0, distinct, n, dtype=np.int32)
            rows = len(np.unique(u)) + len(np.unique(i))
            out = np.empty(n, np.float32)
            calls.append((f"planned {shape} {n} over {distinct}",
                          lambda u=u, i=i, out=out, m=m: kp.predict_pairs(u, i, out, m, 1),
                          planned_units(n, rows, d, h, o)))
    return calls


def fit_one_thread(calls, rounds, seconds):
    times = []
    for label, run, _ in calls:
        times.append(alternated([run], rounds, seconds)[0])
    a = np.array([units for _, _, units in calls], dtype=float)
    t = np.array(times) * 1e9
    coef, _ = nnls(a / t[:, None], np.ones(len(t)))
    fitted = a @ coef
    ratio = t / fitted
    print("one thread: constants (ns), fitted on", len(calls), "calls")
    for name, value in zip(NAMES, coef):
        print(f"  {name:18s} {value:10.4f}")
    print(f"  measured / fitted: median {np.median(ratio):.3f}, 10th percentile "
          f"{np.percentile(ratio, 10):.3f}, 90th {np.percentile(ratio, 90):.3f}, "
          f"min {ratio.min():.3f}, max {ratio.max():.3f}")
    worst = np.argsort(np.abs(np.log(ratio)))[-6:]
    for w in worst:
        print(f"    {calls[w][0]:40s} {t[w] / 1e3:9.2f} us, fitted {fitted[w] / 1e3:9.2f} us")
    return dict(zip(NAMES, coef))


def regress(points):
    """Least-squares line through (x, y) points: (intercept, slope)."""
    x, y = np.array(points).T
    slope, intercept = np.polyfit(x, y, 1)
    return intercept, slope


def team_costs(rng, models, teams, rounds, seconds, coef):
    """Per N: N-thread time against one thread's work, over calls that split evenly, fitted as
    fixed + slope * work. The fixed part is the team's own cost; 1 / (N * slope) is how much of
    N threads' speed the work gets."""
    per_call = coef["per_call"] * 1e-9
    split = {n: [] for n in teams}
    shared = {n: [] for n in teams}  # time beyond the estimated share, per call

    def measure(n, one_call, team_call, into):
        one, team = alternated([one_call, team_call], rounds, seconds)
        into[n].append((one - per_call, team - per_call))

    for n in teams:
        for shape in [(16, 32, 16), (32, 64, 32), (64, 128, 32), (128, 256, 64)]:
            m = models[shape]
            d, h, o = shape
            for size in (1, 2, 4):
                # Users in whole blocks per thread, a few hundred items: users split evenly.
                users = MR * n * size
                ids = rng.integers(0, ROWS, users, dtype=np.int32)
                vectors = rng.standard_normal((200, o), dtype=np.float32)
                out = np.empty((users, 200), np.float32)
                measure(n, lambda: kp.predict_user_items(ids, vectors, out, m, 1),
                        lambda: kp.predict_user_items(ids, vectors, out, m, n), split)
                # Pairs in whole groups of four per thread, distinct ids: the direct route.
                pairs = 4 * n * size * 2
                u = rng.integers(0, ROWS, pairs, dtype=np.int32)
                i = rng.integers(0, ROWS, pairs, dtype=np.int32)
                scores = np.empty(pairs, np.float32)
                measure(n, lambda: kp.predict_pairs(u, i, scores, m, 1),
                        lambda: kp.predict_pairs(u, i, scores, m, n), split)
        for shape in [(128, 256, 64), (64, 256, 16)]:
            m = models[shape]
            d, h, o = shape
            madds, lone = split_madds(d, h, o)
            row = coef["row1_madd"] * madds + coef["row1_fixed"] + coef["lone_madd"] * lone
            for items in (1000, 2000, 4000, 8000):
                # As many users as threads, wide towers: every thread runs one user's tower
                # alone, a barrier, then each scores every user against its share of the tiles.
                # The work of a thread's share comes from the one-thread constants.
                ids = rng.integers(0, ROWS, n, dtype=np.int32)
                vectors = rng.standard_normal((items, o), dtype=np.float32)
                out = np.empty((n, items), np.float32)
                tiles = -(-(-(-items // NR)) // n)
                share = (row + n * tiles * NR * (coef["score_component"] * o
                                                 + coef["score_fixed"])
                         + tiles * NR * coef["pack_component"] * o) * 1e-9
                one, team = alternated(
                    [lambda: kp.predict_user_items(ids, vectors, out, m, 1),
                     lambda: kp.predict_user_items(ids, vectors, out, m, n)], rounds, seconds)
                shared[n].append(team - per_call - share)
    # Repeated ids: the planned route runs the distinct rows' towers on every thread, a barrier,
    # then each thread reads the outputs of its pairs' rows, most of them from other cores. The
    # CPU time the team spends beyond one thread's, less its fixed cost, over the cache lines of
    # outputs that cross cores (every thread reads every row, all but 1 / N of them remote).
    crossing = {n: [] for n in teams}
    for n in teams:
        fixed, _ = regress(split[n])
        for shape, pairs, pool in [((8, 16, 64), 8192, 1200), ((16, 32, 64), 16384, 2000),
                                   ((8, 16, 32), 8192, 1200)]:
            m = models.get(shape) or models.setdefault(shape, model(rng, *shape))
            u = rng.integers(0, pool, pairs, dtype=np.int32)
            i = rng.integers(0, pool, pairs, dtype=np.int32)
            scores = np.empty(pairs, np.float32)
            one, team = alternated(
                [lambda: kp.predict_pairs(u, i, scores, m, 1),
                 lambda: kp.predict_pairs(u, i, scores, m, n)], rounds, seconds)
            rows = len(np.unique(u)) + len(np.unique(i))
            lines = n * rows * -(-shape[2] // 16) * (n - 1) / n
            extra = n * (team - per_call - fixed) - (one - per_call)
            crossing[n].append(extra / lines)
    print("team: N-thread time = fixed + slope * one thread's (us; the Python call left out)")
    rows = []
    for n in teams:
        fixed, slope = regress(split[n])
        two_steps = statistics.median(shared[n])
        rows.append((n, fixed, two_steps - fixed))
        print(f"  N={n}: split calls: fixed {fixed * 1e6:5.2f}, speed {1 / (n * slope):.2f} of N "
              f"threads; towers first: beyond the estimated share {two_steps * 1e6:5.2f} "
              f"[{min(shared[n]) * 1e6:.2f}, {max(shared[n]) * 1e6:.2f}]")
    for n in teams:
        print(f"  N={n}: a line of outputs crossing cores on the repeated-ids route: "
              f"{statistics.median(crossing[n]) * 1e9:.1f} ns [{min(crossing[n]) * 1e9:.1f}, "
              f"{max(crossing[n]) * 1e9:.1f}]")
    if len(rows) > 1:
        ns, fixed, barrier = np.array(rows).T
        for label, ys in (("region", fixed), ("barrier and the outputs' crossing", barrier)):
            slope, intercept = np.polyfit(ns, ys, 1)
            print(f"  {label}: {intercept * 1e9:.0f} ns + {slope * 1e9:.0f} ns per requested "
                  f"thread")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5, help="rounds per timing (default 5)")
    parser.add_argument("--seconds", type=float, default=0.004,
                        help="seconds per timing within a round (default 0.004)")
    parser.add_argument("--teams", default="2,4,8", help="team sizes (default 2,4,8)")
    parser.add_argument("--seed", type=int, default=1, help="data seed (default 1)")
    parser.add_argument("--skip-team", action="store_true", help="fit the one-thread costs only")
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    models = {s: model(rng, *s) for s in SHAPES}
    coef = fit_one_thread(one_thread_calls(rng, models), args.rounds, args.seconds)
    if not args.skip_team:
        team_costs(rng, models, [int(t) for t in args.teams.split(",")], args.rounds,
                   args.seconds, coef)


if __name__ == "__main__":
    main()
