#!/usr/bin/env python3
"""The top k items of every user of a catalogue too large to score in one call: the wall time
of three ways to spread the work over the cores, and a check that all three give the same bits.

    python bench/catalogue.py                                # 5k users x 50k items
    python bench/catalogue.py --users 20000 --items 200000 --rounds 3

What each strategy does. Every one scores the users in chunks of --chunk users with
predict_user_items into a buffer of chunk x items floats, and keeps each user's --k best items
(np.argpartition, then a sort of those k): the route that top_k_user_items replaces (bench/run.py's
recommend section compares the two), still the one for every score of each user:

  team         one process, one buffer: each chunk is one call on a team of --threads threads,
               and the top k is taken between calls, on the calling thread;
  thread pool  --threads Python threads, each with its own buffer, taking chunks in turn and
               scoring them with one-thread calls (the kernel releases the interpreter lock);
  fork pool    a multiprocessing pool of --processes processes made with the fork start method,
               each with its own buffer, taking chunks in turn and scoring them on a team of N
               threads, for each N of --process-threads; the parent collects the top k arrays.

How it measures. The model (D=64, H=128, as bench/run.py's) and the item tower's outputs are
made once from a fixed seed, before any timing. A round runs every strategy once, in the reverse
order in the next round; a time is the wall time of the whole job, pools and buffers included,
and the table shows the median over --rounds rounds with the lowest and highest, and each
strategy's speed-up over the team as the median of the per-round ratios. Run it with nothing
else on the machine, or compare the speed-ups rather than the seconds: the header gives the load
average before and after. The script prints and never asserts; it exits with status 1 when the
strategies' top k items or scores differ in any bit.
"""
import argparse
import datetime
import importlib.metadata
import multiprocessing
import os
import platform
import statistics
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from harness import D, H, SEED, cpu_model, fmt_rate, numpy_tower, tower_model, two_tower_data
from velquarry.models.sablecrest.Wickmere._kernel_predict import predict_user_items

# What every strategy reads, set before any pool starts (forked children inherit it).
JOB = {}


def make_job(args):
    data = two_tower_data(np.random.default_rng(SEED), args.users, args.items, args.output_dim)
    item = {k[5:]: v for k, v in data.items() if k.startswith("item_")}
    JOB.update(model=tower_model(data), users=np.arange(args.users, dtype=np.int32),
               item_outputs=np.ascontiguousarray(numpy_tower(item, item["e"]), dtype=np.float32),
               chunk=args.chunk, k=args.k)


def score(start, buffer, threads):
    """The scores of the chunk of users that begins at `start`, in the first rows of buffer."""
    users = JOB["users"][start:start + JOB["chunk"]]
    scores = buffer[:len(users)]
    predict_user_items(users, JOB["item_outputs"], scores, JOB["model"], threads)
    return scores


def top_k(scores):
    """Each row's k best items and their scores, best first."""
    k = JOB["k"]
    best = np.argpartition(scores, -k, axis=1)[:, -k:]
    best_scores = np.take_along_axis(scores, best, axis=1)
    order = np.argsort(-best_scores, axis=1, kind="stable")
    return np.take_along_axis(best, order, axis=1), np.take_along_axis(best_scores, order, axis=1)


def new_buffer():
    return np.empty((JOB["chunk"], len(JOB["item_outputs"])), np.float32)


def new_result():
    shape = (len(JOB["users"]), JOB["k"])
    return np.empty(shape, np.int64), np.empty(shape, np.float32)


def chunk_starts():
    return range(0, len(JOB["users"]), JOB["chunk"])


def team(threads, in_calls):
    """Appends to in_calls the seconds spent in the calls, the rest being the top k's."""
    top_items, top_scores = new_result()
    buffer = new_buffer()
    seconds = 0.0
    for start in chunk_starts():
        begin = time.perf_counter()
        scores = score(start, buffer, threads)
        seconds += time.perf_counter() - begin
        items, scores = top_k(scores)
        top_items[start:start + len(items)], top_scores[start:start + len(items)] = items, scores
    in_calls.append(seconds)
    return top_items, top_scores


def thread_pool(threads):
    top_items, top_scores = new_result()
    local = threading.local()

    def task(start):
        if not hasattr(local, "buffer"):
            local.buffer = new_buffer()
        items, scores = top_k(score(start, local.buffer, 1))
        top_items[start:start + len(items)], top_scores[start:start + len(items)] = items, scores

    with ThreadPoolExecutor(max_workers=threads) as pool:
        for call in [pool.submit(task, start) for start in chunk_starts()]:
            call.result()
    return top_items, top_scores


def start_fork_worker(threads):
    JOB.update(buffer=new_buffer(), threads=threads)


def fork_task(start):
    return (start,) + top_k(score(start, JOB["buffer"], JOB["threads"]))


def fork_pool(processes, threads):
    top_items, top_scores = new_result()
    context = multiprocessing.get_context("fork")
    with context.Pool(processes, initializer=start_fork_worker, initargs=(threads,)) as pool:
        for start, items, scores in pool.imap_unordered(fork_task, chunk_starts()):
            top_items[start:start + len(items)] = items
            top_scores[start:start + len(items)] = scores
    return top_items, top_scores


def main():
    cores = len(os.sched_getaffinity(0))
    parser = argparse.ArgumentParser(
        description="Top k items per user in chunks: one call on a team, a thread pool of "
                    "one-thread calls, a fork pool; wall times and a bit-for-bit check.")
    parser.add_argument("--users", type=int, default=5_000, help="users scored (default 5000)")
    parser.add_argument("--items", type=int, default=50_000,
                        help="items in the catalogue (default 50000)")
    parser.add_argument("--output-dim", type=int, default=64,
                        help="output width O of the towers (default 64)")
    parser.add_argument("--k", type=int, default=10, help="items kept per user (default 10)")
    parser.add_argument("--chunk", type=int, default=128,
                        help="users per call, the rows of each score buffer (default 128)")
    parser.add_argument("--threads", type=int, default=cores,
                        help="the team's threads and the thread pool's (default: all cores)")
    parser.add_argument("--processes", type=int, default=cores,
                        help="processes of the fork pool (default: all cores)")
    parser.add_argument("--process-threads", default="1,2",
                        help="comma-separated team sizes in each forked process, a row each "
                             "(default 1,2)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds (default 3)")
    args = parser.parse_args()
    if not 0 < args.k < args.items:
        parser.error("--k must be at least 1 and below --items")
    process_threads = [int(t) for t in args.process_threads.split(",") if t.strip()]

    started = time.perf_counter()
    commit = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)),
                             "describe", "--always", "--dirty"], capture_output=True,
                            text=True).stdout.strip()
    now = datetime.datetime.now(datetime.timezone.utc)
    print(f"velquarry catalogue bench  {now:%Y-%m-%d %H:%M} UTC  {args.rounds} rounds")
    print(f"machine: {cpu_model()}, {os.cpu_count()} cores ({cores} usable), "
          f"{platform.system()} {platform.release()}, load average {os.getloadavg()[0]:.1f} "
          "at start")
    print(f"build: python {platform.python_version()}: velquarry "
          f"{importlib.metadata.version('velquarry')} numpy {np.__version__}"
          + (f", source {commit}" if commit else ""))
    print(f"job: top {args.k} of {args.items} items for each of {args.users} users "
          f"(D={D} H={H} O={args.output_dim}), in calls of {args.chunk} users, each into its own "
          f"{args.chunk} x {args.items} buffer ({args.chunk * args.items * 4 / 1e6:.0f} MB)",
          flush=True)

    make_job(args)
    # (label, calls at once, threads per call, the job)
    team_in_calls = []
    strategies = [("team", 1, args.threads, lambda: team(args.threads, team_in_calls)),
                  ("thread pool of one-thread calls", args.threads, 1,
                   lambda: thread_pool(args.threads))]
    for t in process_threads:
        strategies.append(("fork pool", args.processes, t,
                           lambda t=t: fork_pool(args.processes, t)))
    seconds = [[] for _ in strategies]
    results = [None] * len(strategies)
    for r in range(args.rounds):
        order = range(len(strategies)) if r % 2 == 0 else reversed(range(len(strategies)))
        for s in order:
            begin = time.perf_counter()
            results[s] = strategies[s][3]()
            seconds[s].append(time.perf_counter() - begin)

    print(f"measured in {time.perf_counter() - started:.0f} s, load average "
          f"{os.getloadavg()[0]:.1f} at end")
    print("calls x threads: calls running at once (processes for the fork pool) x each "
          "call's team;\nseconds: wall time of the whole job, pools and buffers included, "
          "median of rounds [lowest-highest];\nscores/s: users x items / seconds; speed-up: the "
          "team's seconds / the row's, median of per-round ratios")
    print()
    head = f"{'strategy':32s} {'calls x threads':>15s} {'seconds':>22s} {'scores/s':>9s} " \
           f"{'speed-up':>9s}"
    print(head)
    print("-" * len(head))
    for (label, calls, threads, _), times in zip(strategies, seconds):
        median = statistics.median(times)
        spread = f"{median:.2f} [{min(times):.2f}-{max(times):.2f}]"
        speedup = statistics.median(a / b for a, b in zip(seconds[0], times))
        layout = f"{calls} x {threads}"
        print(f"{label:32s} {layout:>15s} {spread:>22s} "
              f"{fmt_rate(args.users * args.items / median):>9s} {speedup:9.2f}")
    print(f"team: {statistics.median(team_in_calls):.2f} s in the calls (median of rounds); the "
          "rest is the top k, picked between them on one thread")

    differ = [f"{label} {calls} x {threads}"
              for (label, calls, threads, _), (items, scores) in zip(strategies, results)
              if not (np.array_equal(items, results[0][0]) and
                      np.array_equal(scores.view(np.uint32), results[0][1].view(np.uint32)))]
    if differ:
        print(f"\nresults: top {args.k} items or scores differ from the team's: "
              f"{', '.join(differ)}")
        sys.exit(1)
    print(f"\nresults: the same top {args.k} items and scores, bit for bit, in every strategy")


if __name__ == "__main__":
    main()
