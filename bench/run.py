#!/usr/bin/env python3
"""velquarry's benchmarks: one table of ratios, every figure measured in the same run.

    python bench/run.py                      # full run, a few minutes
    python bench/run.py --quick              # smaller data, fewer rounds: under a minute
    python bench/run.py --only fit_bpr,predict --threads 4 --rounds 7
    python bench/run.py --vs /path/to/other/venv/bin/python   # new/old ratios of two builds
    python bench/run.py --vs-path /path/to/other/build/tree     # the same, via PYTHONPATH
    python bench/run.py --only teams --team-threads 2,4,8       # team curves on 2, 4 and 8 threads

How it measures. The parent process generates every data set once from a fixed seed, writes it
to a temporary directory and drives worker processes over a pipe: one worker per build (this
interpreter's, and with --vs the other interpreter's), each loading the data and timing the
calls it is asked to time. The reference code a user would write instead (NumPy, the `implicit`
package) runs in this interpreter's worker. A row group's sides (velquarry at each thread count,
its references, and each build) are timed one after another within a round, in the reverse
order in the next round, for --rounds rounds (fits, whose epochs take seconds: two fewer, at
least 3); every figure is the median over rounds, and every ratio the median of the per-round
ratios (--spread adds their range), so that the load that other work puts on the machine weighs
on both sides of a ratio alike. Fits start every timed epoch from the same model copy. For
implicit's BPR the work is its epoch's samples less the ones it skipped (a drawn negative that
the user has interacted with), over the epoch's seconds as its fit callback reports them.

Before the rows it prints the machine, the OpenMP and BLAS runtimes that the worker loaded, the
versions, and two limits it measures itself: the float peak of separate multiplies and adds (no
FMA, as velquarry's arithmetic requires) at 256 and 512 bits, from a small C++ probe compiled
here with the system g++, and NumPy's copy bandwidth. Scoring rows show their share of them.

Columns: `rate` is the median work per second (updates, examples, scores or rows); `ratio` is
rate / the reference's rate (above 1: velquarry is faster); with --vs, `new/old` is this build's
rate over the other build's.

The recommend section (groups recommend_two_tower_o32_k10_1thr to
recommend_two_tower_o64_k100_8thr: O, k, threads; --only recommend picks them all) times each
user's top k items of a two-tower model, k = 10 and 100, O = 32 and 64, against 100 000 items:
2 000 users on 1 thread, 10 000 on --threads (--quick: 200 and 1 000 users, 20 000 items).
top_k_user_items, from user ids, against predict_user_items alone in chunks of 128 users, the
guide's former recipe (those chunks, then np.argpartition), faiss-cpu's IndexFlatIP.search and
implicit's topk on the same exact vectors, and against itself with 50 seen items left out per
user. Its hybrid groups (recommend_hybrid_k10_1thr to recommend_hybrid_k100_8thr, and
recommend_hybrid_repr_1thr and _8thr) time top_k_items from feature rows, the representations
included, against the guide's former SciPy and NumPy route (np.argpartition for the k),
top_k_items alone, and the representations against SciPy's products: 10 000 users x 50 000
items on --threads, 2 000 users on 1 thread, 64 components. A full run also prints each route's
peak memory beyond its inputs (bench/sections/recommend.py says how each is run and measured).

The predict_user_items curves (groups uxi_curve_o16_2k to uxi_curve_o64_100k: O, then items;
--only uxi_curve picks them all) time one call of users x items, users 16 to 8192 against
2 000, 20 000 and 100 000 item vectors (--quick: 16, 128, 1024 and 8192 users against 20 000),
O = 16, 32 and 64, on 1 thread and on --threads, leaving out calls of more than 2.5e8 scores
(1 GB of output). A table per O and item count, a row per number of users: per thread count
its rate and share of the no-FMA peak (every multiply-add counted, the users' tower as well as
the scores), on the team also the bytes of scores written over the copy bandwidth, and with
--vs new/old. Like the team curves, a round times one build's calls together, then the other's.

The teams section then times single calls of the four scoring kernels, on 1 thread and on each
team size of --team-threads (by default the most threads), at sizes that double in
multiply-adds, 2^12 to 2^25 (--quick: every other one, to 2^24). A size's sides, 1 thread, every
team size and with --vs every build, are timed alternated within a round like any group's. Its
row (columns grouped per team size N):
  mult-adds   the call's multiply-adds, 2^k (with a decimal: not a power of two)
  call        its rows x width, users x items, pairs, or pairs and their distinct users+items
  1 thread    time per call as its caller sees it (the Python call included), median of rounds
  N threads   the same on a team of N threads
  N/1         the N-thread time / the 1-thread time, median of per-round ratios (above 1:
              the team made the call slower)
  x2 step     the N-thread time / the row before's (x4 with --quick), median of per-round ratios
  old N thr, old N/1, new/old   with --vs: the other build's N-thread time, its N-thread time /
              its 1-thread time, and its N-thread time / this build's (above 1: this one faster)
When the columns of every team size side by side would be wider than 132 characters (several
team sizes with --vs or --spread), each team size gets a block of rows of its own, under its
own heading.
The curves (--only picks each group; --only teams picks them all):
  teams_dot, teams_cosine   rows of 16, 64 and 256 floats
  teams_pairs               towers (D, H, O) of three widths, random ids of 20k users and items
  teams_narrow              predict_pairs on narrow towers, (8,16,8) and (16,32,16), every id
                            distinct: pairs of 2 (D*H + H*O) + O multiply-adds, at most 32768
  teams_repeated            predict_pairs, tower (32,64,16), ids drawn from 256 users and 256
                            items (tables of that many rows), so that the kernel may run every
                            distinct row through its tower once: a call counts (distinct users +
                            distinct items) x (D*H + H*O) + pairs x O, to 2^23 (425 984 pairs)
  teams_user_items          the same towers against 2 000 item vectors (fewer for one user)
  teams_candidates          predict_user_items on a small candidate set: 1 to 4096 users against
                            100 or 256 item vectors of tower (16,32,16) and 200 of (32,64,32),
                            users x (items x O + D*H + H*O) multiply-adds
The item vectors are the item tower's outputs. --quick keeps one shape of each. The script
prints and never asserts.

This file parses the flags and lists the sections; bench/harness/ measures and prints, and
bench/sections/ holds each section's data, calls and row groups (its __init__.py says how to
add a section).
"""
import argparse
import os

import harness
from sections import hybrid_fits, recommend, similarity, teams, tower_scoring, \
    tower_training, user_items_curve

# The sections, in the order they print (sections/__init__.py says how to add one).
SECTIONS = [hybrid_fits, tower_scoring, tower_training, similarity, recommend, user_items_curve,
            teams]


def main():
    parser = argparse.ArgumentParser(
        description="velquarry benchmarks: one table of ratios measured in the same run.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="row groups: " + " ".join(section.GROUPS for section in SECTIONS))
    parser.add_argument("--quick", action="store_true",
                        help="smaller data and fewer rounds (under a minute)")
    parser.add_argument("--only", default="",
                        help="comma-separated row groups (or parts of their names) to run")
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)),
                        help="the most threads any row uses (default: all cores)")
    parser.add_argument("--team-threads", metavar="N,N,...",
                        help="comma-separated team sizes of the teams section, each timed "
                             "beside the same call on 1 thread, each from 2 to --threads "
                             "(default: --threads alone)")
    parser.add_argument("--rounds", type=int, help="rounds per group (default 5, quick 3)")
    parser.add_argument("--vs", metavar="PYTHON",
                        help="another interpreter (venv) with another build of velquarry: "
                             "times every velquarry row under both, alternated")
    parser.add_argument("--vs-path", metavar="DIR",
                        help="like --vs, with this interpreter and DIR (a package tree of "
                             "another build) first on PYTHONPATH")
    parser.add_argument("--spread", action="store_true",
                        help="also print each ratio's [lowest-highest] over the rounds")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        harness.worker_main(SECTIONS)
        return

    cores = max(1, args.threads)
    try:
        team_sizes = sorted({int(t) for t in args.team_threads.split(",")}) \
            if args.team_threads else [cores]
    except ValueError:
        parser.error(f"--team-threads {args.team_threads}: not a list of numbers")
    if cores > 1 and not all(2 <= t <= cores for t in team_sizes):
        parser.error(f"--team-threads {args.team_threads}: each from 2 to {cores} (--threads)")
    setup = harness.Setup(args.quick, cores, team_sizes)
    wanted = [w.strip() for w in args.only.split(",") if w.strip()]
    groups = [g for section in SECTIONS for g in section.groups(setup.sizes(section), setup)
              if not wanted or any(w in g.key for w in wanted)]
    if not groups:
        parser.error(f"--only {args.only}: no such row group")
    harness.run(__file__, SECTIONS, groups, setup, rounds=args.rounds, vs=args.vs,
                vs_path=args.vs_path, spread=args.spread)


if __name__ == "__main__":
    main()
