#!/usr/bin/env python3
"""What changing the team size from one call to the next costs under GNU libgomp.

    python bench/team_pool.py                 # rows of 64, 1024 rows, 2000 calls per round
    python bench/team_pool.py --rows 256 --teams 2,4,8
    python bench/team_pool.py --teams 1,8 --busy 4   # beside 4 processes that keep a core busy

The OpenMP runtime keeps the workers of a thread's last parallel region for its next one. This
script times dot_product calls of one size in three orders, in the same process, rounds
alternated: every call with num_threads set to each of the --teams alone, then the calls
cycling through those teams one call at a time. It prints each team's median time per call and
its 90th percentile in each order. The scoring kernels ask every region for the whole requested
team for this reason (common/team.hpp): a caller whose calls alternate between sizes keeps one
num_threads, and the runtime never sees the team size change.

With --busy N the timings run beside N processes that each keep one core busy, as other work
on a shared machine would: a team's region ends only when every one of its threads has passed
through it, so a thread that the system has put aside for another process holds up the call.
The script prints and never asserts.
"""
import argparse
import multiprocessing
import statistics
import time

import numpy as np

from velquarry.models.sablecrest.Wickmere._kernel_similarity import dot_product


def spin():
    while True:
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=1024, help="rows per call (default 1024)")
    parser.add_argument("--dim", type=int, default=64, help="row width (default 64)")
    parser.add_argument("--teams", default="4,8", help="num_threads values (default 4,8)")
    parser.add_argument("--calls", type=int, default=2000, help="calls per order and round")
    parser.add_argument("--rounds", type=int, default=3, help="rounds (default 3)")
    parser.add_argument("--busy", type=int, default=0,
                        help="processes that keep a core busy while the calls are timed")
    args = parser.parse_args()
    teams = [int(t) for t in args.teams.split(",")]
    rng = np.random.default_rng(0)
    a = rng.standard_normal((args.rows, args.dim), dtype=np.float32)
    b = rng.standard_normal((args.rows, args.dim), dtype=np.float32)
    out = np.empty(args.rows, np.float32)

    def timed(order):
        times = {t: [] for t in set(order)}
        for _ in range(args.calls):
            for t in order:
                start = time.perf_counter()
                dot_product(a, b, out, t)
                times[t].append(time.perf_counter() - start)
        return times

    orders = [("alone", [t]) for t in teams] + [("alternating", teams)]
    results = {}
    busy = [multiprocessing.Process(target=spin, daemon=True) for _ in range(args.busy)]
    for process in busy:
        process.start()
    try:
        for r in range(args.rounds):
            for name, order in (orders if r % 2 == 0 else orders[::-1]):
                for t, values in timed(order).items():
                    results.setdefault((name, t), []).extend(values)
    finally:
        for process in busy:
            process.terminate()
    print(f"dot_product, {args.rows} rows of {args.dim}: time per call over {args.rounds} "
          f"rounds of {args.calls} calls per order"
          + (f", beside {args.busy} busy processes" if args.busy else ""))
    print(f"{'order':12s} {'num_threads':>11s} {'median':>10s} {'90th pct':>10s}")
    for (name, t), values in results.items():
        values.sort()
        print(f"{name:12s} {t:11d} {statistics.median(values) * 1e6:8.1f} us "
              f"{values[int(len(values) * 0.9)] * 1e6:8.1f} us")


if __name__ == "__main__":
    main()
