"""Throughput of the hybrid model's one-epoch fits: fit_warp, fit_warp_kos and fit_bpr (one and
several threads), in examples per second, on a synthetic problem of realistic size.

The problem: 20000 users and 10000 items with identity features, every item also carrying three
of 100 shared tag features (so positive and negative rows often share a feature), 30 components
(--components), about ten interactions per user. Each fit runs a warm-up epoch and then the best
of a few timed epochs, each on a fresh copy of the same model, so that every run does the same
work (a single-threaded fit is fully determined by its inputs).

Prints examples per second, and ratios: fit_bpr's team against its single thread and, with
--baseline, this build against another build's package tree (for example the build of an earlier
commit), both run here on identical problems. Never asserts.

Usage: python bench/bench_fitting.py [--threads 4] [--repeat 3] [--components 30]
                                     [--baseline /path/to/build/pkg [--rounds 3]]
"""
import argparse
import ctypes
import importlib
import json
import os
import subprocess
import sys
import time

# NumPy's BLAS threads must not compete with the fits for the cores (set before NumPy loads).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

ORRISFOLD = "velquarry.models.brimtessel.Orrisfold"

N_USERS, N_ITEMS, N_TAGS, TAGS_PER_ITEM = 20000, 10000, 100, 3
NO_COMPONENTS = 30  # default of --components
INTERACTIONS_PER_USER = 10
MAX_SAMPLED = 10

libc = ctypes.CDLL(None)
libc.srand.argtypes = [ctypes.c_uint]


def csr(matrix):
    matrix = sp.csr_matrix(matrix, dtype=np.float32)
    matrix.sort_indices()
    matrix.indices = matrix.indices.astype(np.int32)
    matrix.indptr = matrix.indptr.astype(np.int32)
    return matrix


def make_problem(rng):
    user_matrix = csr(sp.identity(N_USERS, format="csr"))
    tags = rng.integers(0, N_TAGS, (N_ITEMS, TAGS_PER_ITEM))
    rows = np.repeat(np.arange(N_ITEMS), TAGS_PER_ITEM)
    tag_part = sp.csr_matrix((np.full(rows.size, 0.5, np.float32), (rows, tags.ravel())),
                             shape=(N_ITEMS, N_TAGS))
    item_matrix = csr(sp.hstack([sp.identity(N_ITEMS, format="csr"), tag_part]))
    users = np.repeat(np.arange(N_USERS), INTERACTIONS_PER_USER)
    # Popularity skew: items drawn from a Zipf-like law.
    items = np.minimum(rng.zipf(1.3, users.size) - 1, N_ITEMS - 1)
    interactions = csr(sp.coo_matrix((np.ones(users.size, np.float32), (users, items)),
                                     shape=(N_USERS, N_ITEMS)))
    interactions.data[:] = 1.0
    return user_matrix, item_matrix, interactions


def model_arrays(rng, item_matrix, user_matrix, no_components):
    arrays = {}
    for side, rows in (("item", item_matrix.shape[1]), ("user", user_matrix.shape[1])):
        arrays[f"{side}_features"] = (
            (rng.random((rows, no_components)) - 0.5) / no_components).astype(np.float32)
        arrays[f"{side}_feature_gradients"] = np.ones((rows, no_components), np.float32)
        arrays[f"{side}_feature_momentum"] = np.zeros((rows, no_components), np.float32)
        arrays[f"{side}_biases"] = np.zeros(rows, np.float32)
        arrays[f"{side}_bias_gradients"] = np.ones(rows, np.float32)
        arrays[f"{side}_bias_momentum"] = np.zeros(rows, np.float32)
    order = [f"{side}_{name}" for side in ("item", "user") for name in (
        "features", "feature_gradients", "feature_momentum", "biases", "bias_gradients",
        "bias_momentum")]
    return [arrays[name] for name in order]


def run_benchmarks(threads, repeat, no_components):
    """Examples per second of each case, measured in this interpreter's build."""
    kt = importlib.import_module(f"{ORRISFOLD}._kernel_types")
    fit_warp = importlib.import_module(f"{ORRISFOLD}._kernel_fit_warp").fit_warp
    fit_warp_kos = importlib.import_module(f"{ORRISFOLD}._kernel_fit_warp_kos").fit_warp_kos
    fit_bpr = importlib.import_module(f"{ORRISFOLD}._kernel_fit_bpr").fit_bpr

    rng = np.random.default_rng(0)
    user_matrix, item_matrix, interactions = make_problem(rng)
    item_features, user_features = kt.CSRMatrix(item_matrix), kt.CSRMatrix(user_matrix)
    interactions_csr = kt.CSRMatrix(interactions)
    arrays = model_arrays(rng, item_matrix, user_matrix, no_components)

    coo = interactions.tocoo()
    user_ids = coo.row.astype(np.int32)
    item_ids = coo.col.astype(np.int32)
    y = np.ones(user_ids.size, np.float32)
    weights = np.ones(user_ids.size, np.float32)
    shuffle = rng.permutation(user_ids.size).astype(np.int32)
    kos_users = rng.permutation(N_USERS).astype(np.int32)
    kos_shuffle = np.arange(N_USERS, dtype=np.int32)

    def new_model(adadelta):
        return kt.FastBrimTessel(*(a.copy() for a in arrays), no_components, int(adadelta),
                                 0.05, 0.95, 1e-6, MAX_SAMPLED)

    def pair_fit(fit, num_threads):
        def run(model):
            fit(item_features, user_features, interactions_csr, user_ids, item_ids, y, weights,
                shuffle, model, 0.05, 1e-6, 1e-6, num_threads, np.random.RandomState(1))
        return run, user_ids.size

    def kos_fit(model):
        fit_warp_kos(item_features, user_features, interactions_csr, kos_users, kos_shuffle,
                     model, 0.05, 1e-6, 1e-6, 5, 10, 1, np.random.RandomState(1))

    cases = []
    for adadelta in (False, True):
        optimiser = "adadelta" if adadelta else "adagrad"
        run, count = pair_fit(fit_warp, 1)
        cases.append((f"fit_warp {optimiser}", adadelta, run, count))
        cases.append((f"fit_warp_kos {optimiser}", adadelta, kos_fit, kos_shuffle.size))
        for team in sorted({1, threads}):
            run, count = pair_fit(fit_bpr, team)
            cases.append((f"fit_bpr {optimiser} x{team}", adadelta, run, count))

    results = {}
    for name, adadelta, run, count in cases:
        model = new_model(adadelta)
        libc.srand(1)
        run(model)  # warm-up: the first touch of the problem's and the model's pages
        best = float("inf")
        for _ in range(repeat):
            model = new_model(adadelta)
            libc.srand(1)  # fit_warp and fit_warp_kos draw their negatives with rand()
            start = time.perf_counter()
            run(model)
            best = min(best, time.perf_counter() - start)
        results[name] = count / best
    return results


def print_results(results, baseline=None):
    for name, rate in results.items():
        line = f"{name:28s} {rate / 1e3:10.1f} k examples/s"
        if baseline is not None and name in baseline:
            line += (f"   baseline {baseline[name] / 1e3:10.1f} k/s"
                     f"   ratio {rate / baseline[name]:5.2f}")
        print(line)
    for optimiser in ("adagrad", "adadelta"):
        team = [n for n in results if n.startswith(f"fit_bpr {optimiser} x") and
                not n.endswith(" x1")]
        single = results.get(f"fit_bpr {optimiser} x1")
        for name in team:
            print(f"{name} / x1: {results[name] / single:5.2f}")


def child_run(pkg, threads, repeat, no_components):
    """run_benchmarks in a fresh interpreter over the package tree `pkg` (None: this one's)."""
    env = dict(os.environ)
    if pkg is not None:
        env["PYTHONPATH"] = pkg
    out = subprocess.run([sys.executable, __file__, "--json", "--threads", str(threads),
                          "--repeat", str(repeat), "--components", str(no_components)],
                         env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.splitlines()[-1])


def best(runs):
    return {name: max(run[name] for run in runs) for name in runs[0]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=min(4, os.cpu_count() or 1))
    parser.add_argument("--repeat", type=int, default=3, help="timed epochs per case and round")
    parser.add_argument("--components", type=int, default=NO_COMPONENTS)
    parser.add_argument("--rounds", type=int, default=3,
                        help="with --baseline: rounds alternating the two builds")
    parser.add_argument("--baseline", help="package tree of another build to compare against")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.json:  # child run: results only
        print(json.dumps(run_benchmarks(args.threads, args.repeat, args.components)))
        return
    print(f"{N_USERS} users, {N_ITEMS} items (+{N_TAGS} shared tags), "
          f"{args.components} components, threads {args.threads}")
    if not args.baseline:
        print_results(run_benchmarks(args.threads, args.repeat, args.components))
        return
    # Alternate the builds and keep each case's best, so that load from other work on the
    # machine weighs on both alike.
    ours, theirs = [], []
    for _ in range(args.rounds):
        theirs.append(child_run(args.baseline, args.threads, args.repeat, args.components))
        ours.append(child_run(None, args.threads, args.repeat, args.components))
    print_results(best(ours), best(theirs))


if __name__ == "__main__":
    main()
