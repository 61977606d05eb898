#!/usr/bin/env python3
"""Does a fit_two_tower team learn as well as one thread? Held-out AUC on a planted problem.

    python bench/team_learning.py                          # 10 runs at 1, 4 and 8 threads
    python bench/team_learning.py --widths 64,128,64       # the widths bench/run.py times
    python bench/team_learning.py --runs 3 --threads 2,4 --epochs 5
    python bench/team_learning.py --users 3000 --items 400 --rank 6 --best 40 \
        --widths 16,32,16 --epochs 8 --embedding-start uniform --w2-gain 1 \
        --learning-rate 0.005 --momentum 0.8             # a small catalogue, a small start

A team updates the shared towers without locks, so it has no exact result to compare with one
thread's, and a step that another thread's step overlaps is lost. How much that costs depends on
the problem, which is what this script measures: on some problems a team's AUC stays within the
spread of one thread's own runs, on others it falls below it. The problem is planted: every user
and item gets a random factor of --rank components, and each user interacts with about 60% of
its --best best-scoring items. A random 20% of the interactions are held out. Run r trains the
towers from one fixed start (embeddings as --embedding-start says, W1 normal with sd sqrt(2/D),
W2 normal with sd sqrt(--w2-gain/H), zero biases and velocities) for --epochs epochs with
per-epoch shuffles seeded by r, once on one thread (the reference) and once on each size in
--threads, whose negatives come from other seeds (a size of 1 there shows how far one-thread
runs that differ only in their draws fall apart), and reports per run: the held-out AUC (the
chance that a held-out item outscores an item the user never had, averaged over users), the
largest |item W2| and whether any array went non-finite (and in which epoch). The summary gives
one thread's AUC over the runs, and for each team size its AUC over the runs and its worst and
mean gap to one thread. It prints and never asserts.
"""
import argparse
import time

import numpy as np

from harness import TOWER_PARAMS, TWO_TOWER, tower_model

TRAIN = f"{TWO_TOWER}._kernel_train"


def planted(n_users, n_items, rank, best, keep, seed):
    """Train and held-out (user, item) pairs, int32, and the users x items 'seen' mask."""
    rng = np.random.default_rng(seed)
    score = rng.standard_normal((n_users, rank)) @ rng.standard_normal((n_items, rank)).T
    top = np.argpartition(-score, best, axis=1)[:, :best]
    chosen = rng.random(top.shape) < keep
    users = np.repeat(np.arange(n_users), best)[chosen.ravel()].astype(np.int32)
    items = top.ravel()[chosen.ravel()].astype(np.int32)
    held = rng.random(users.size) < 0.2
    seen = np.zeros((n_users, n_items), bool)
    seen[users, items] = True
    return (users[~held], items[~held]), (users[held], items[held]), seen


def new_model(n_users, n_items, d, h, o, embedding_start, w2_gain, seed):
    rng = np.random.default_rng(seed)

    def embeddings(rows):
        if embedding_start == "uniform":
            return rng.uniform(-0.5 / d, 0.5 / d, (rows, d))
        return rng.normal(0, 1 / np.sqrt(d), (rows, d))

    def tower(rows):
        parameters = [embeddings(rows),
                      rng.normal(0, np.sqrt(2 / d), (d, h)), np.zeros(h),
                      rng.normal(0, np.sqrt(w2_gain / h), (h, o)), np.zeros(o)]
        return [p.astype(np.float32) for p in parameters]

    arrays = {}
    for side, rows in (("user", n_users), ("item", n_items)):
        arrays.update(zip((f"{side}_{n}" for n in TOWER_PARAMS), tower(rows)))
    return tower_model(arrays)


def outputs(model, side):
    a = {n: np.asarray(getattr(model, f"{side}_{n}"), np.float64)
         for n in ("embeddings", "w1", "b1", "w2", "b2")}
    return np.maximum(a["embeddings"] @ a["w1"] + a["b1"], 0) @ a["w2"] + a["b2"]


def held_out_auc(model, held, seen):
    """Mean over users with held-out items of P(held-out item scores above an unseen item)."""
    scores = outputs(model, "user") @ outputs(model, "item").T
    if not np.all(np.isfinite(scores)):
        return 0.0
    aucs = []
    order = np.argsort(held[0], kind="stable")
    users, items = held[0][order], held[1][order]
    bounds = np.flatnonzero(np.diff(users)) + 1
    for u_items in np.split(np.arange(users.size), bounds):
        u = users[u_items[0]]
        negatives = scores[u][~seen[u]]
        positives = scores[u][items[u_items]]
        ranks = np.searchsorted(np.sort(negatives), positives, side="left")
        ties = np.searchsorted(np.sort(negatives), positives, side="right") - ranks
        aucs.append(np.mean((ranks + 0.5 * ties) / negatives.size))
    return float(np.mean(aucs))


def finite(model):
    names = [f"{side}_{n}{v}" for side in ("user", "item")
             for n in ("embeddings", "w1", "b1", "w2", "b2") for v in ("", "_velocity")]
    return all(np.all(np.isfinite(np.asarray(getattr(model, n)))) for n in names)


def train(args, train_pairs, n_users, n_items, threads, run, reference=False):
    from importlib import import_module
    fit_two_tower = import_module(TRAIN).fit_two_tower
    d, h, o = args.widths
    model = new_model(n_users, n_items, d, h, o, args.embedding_start, args.w2_gain,
                      seed=args.seed)
    shuffles = np.random.default_rng(1000 + run)
    # The reference draws its negatives from other seeds than the teams, so that a team size of 1
    # in --threads measures how far two one-thread runs that differ only in their draws fall apart.
    seeds = np.random.default_rng((2000 if reference else 3000) + run)
    broke = None
    seconds = 0.0
    for epoch in range(args.epochs):
        order = shuffles.permutation(train_pairs[0].size).astype(np.int32)
        start = time.perf_counter()
        fit_two_tower(train_pairs[0], train_pairs[1], order, model, args.learning_rate,
                      args.momentum, threads, seeds)
        seconds += time.perf_counter() - start
        if broke is None and not finite(model):
            broke = epoch + 1
    return model, broke, seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=10,
                        help="runs; each trains every team size from the same start (default 10)")
    parser.add_argument("--threads", default="1,4,8",
                        help="team sizes to compare with one thread, comma-separated; 1 is one "
                             "thread with other draws (default 1,4,8)")
    parser.add_argument("--epochs", type=int, default=10, help="epochs per run (default 10)")
    parser.add_argument("--widths", default="32,64,32",
                        help="the towers' widths D,H,O (default 32,64,32)")
    parser.add_argument("--users", type=int, default=4000, help="users (default 4000)")
    parser.add_argument("--items", type=int, default=1500, help="items (default 1500)")
    parser.add_argument("--rank", type=int, default=8,
                        help="components of the planted user and item factors (default 8)")
    parser.add_argument("--best", type=int, default=60,
                        help="each user interacts with about 60%% of its this many best-scoring "
                             "items (default 60)")
    parser.add_argument("--embedding-start", choices=("normal", "uniform"), default="normal",
                        help="embeddings start normal with sd 1/sqrt(D), or uniform in "
                             "+-0.5/D (default normal)")
    parser.add_argument("--w2-gain", type=float, default=2.0,
                        help="W2 starts normal with sd sqrt(GAIN/H): 2 is He's scale, 1 "
                             "LeCun's (default 2)")
    parser.add_argument("--learning-rate", type=float, default=0.01,
                        help="learning rate (default 0.01)")
    parser.add_argument("--momentum", type=float, default=0.5,
                        help="momentum coefficient (default 0.5)")
    parser.add_argument("--seed", type=int, default=7,
                        help="seed of the planted problem and of the start (default 7)")
    args = parser.parse_args()
    args.widths = tuple(int(w) for w in args.widths.split(","))
    teams = [int(t) for t in args.threads.split(",")]

    train_pairs, held, seen = planted(args.users, args.items, args.rank, args.best, 0.6, args.seed)
    print(f"team learning: {args.users} users x {args.items} items (rank {args.rank}, best "
          f"{args.best}), {train_pairs[0].size} training"
          f" pairs, {held[0].size} held out; D,H,O = {args.widths}; embeddings "
          f"{args.embedding_start}, W2 gain {args.w2_gain:g}; learning rate "
          f"{args.learning_rate}, momentum {args.momentum}; {args.epochs} epochs, {args.runs} runs")
    print(f"{'run':>3} {'threads':>7} {'AUC':>7} {'gap':>7} {'max|item W2|':>12} "
          f"{'non-finite':>10} {'s/epoch':>8}")
    aucs = {t: [] for t in teams}
    broken = {t: 0 for t in teams}
    alone = []
    for run in range(args.runs):
        for position, threads in enumerate([1] + teams):
            model, broke, seconds = train(args, train_pairs, args.users, args.items, threads, run,
                                          reference=position == 0)
            auc = held_out_auc(model, held, seen)
            if position == 0:
                alone.append(auc)
            else:
                aucs[threads].append(auc)
                broken[threads] += broke is not None
            w2 = np.asarray(model.item_w2)
            print(f"{run:>3} {threads:>7} {auc:>7.4f} {auc - alone[-1]:>+7.4f} "
                  f"{np.abs(w2).max():>12.3f} {broke or '-':>10} "
                  f"{seconds / args.epochs:>8.2f}", flush=True)

    def spread(values):
        return (f"AUC {min(values):.4f} to {max(values):.4f}, median {np.median(values):.4f}, "
                f"mean {np.mean(values):.4f}")

    print(f"one thread: {spread(alone)}")
    if 1 in teams:
        print(f"one thread, the reference's and size 1's runs together "
              f"({2 * args.runs}): {spread(alone + aucs[1])}")
    for threads in teams:
        # Each run's gap: the team's AUC less the reference's in the same run (same shuffles).
        gaps = np.subtract(aucs[threads], alone)
        print(f"threads {threads}: {spread(aucs[threads])}; gap to one thread worst "
              f"{gaps.min():+.4f}, mean {gaps.mean():+.4f}; non-finite in {broken[threads]} of "
              f"{args.runs} runs")


if __name__ == "__main__":
    main()
