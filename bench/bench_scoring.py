"""Two-tower scoring and row similarity against the NumPy code a user would write instead.

Prints seconds per call and the ratio NumPy / velquarry (above 1: velquarry is faster). The
NumPy versions use BLAS and reorder sums, so they are not bit-exact; velquarry keeps every sum in
its fixed order and gets its speed from independent lanes and threads.
Usage: python bench/bench_scoring.py [num_threads]
"""
import os
import sys
import time

# Give NumPy's BLAS the same number of threads as velquarry (set before NumPy loads it).
THREADS = int(sys.argv[1]) if len(sys.argv) > 1 else 0
os.environ["OPENBLAS_NUM_THREADS"] = str(THREADS or os.cpu_count())
os.environ["OMP_NUM_THREADS"] = str(THREADS or os.cpu_count())

import numpy as np  # noqa: E402

from velquarry.models.sablecrest.Wickmere._kernel_predict import (  # noqa: E402
    predict_pairs, predict_user_items)
from velquarry.models.sablecrest.Wickmere._kernel_similarity import (  # noqa: E402
    cosine_similarity, dot_product)
from velquarry.models.sablecrest.Wickmere._kernel_types import TwoTowerModel  # noqa: E402


def best_of(fn, repeat=5):
    fn()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def make_model(rng, n_users, n_items, d, h, o):
    def tower(rows):
        arrays = [rng.standard_normal((rows, d), dtype=np.float32) * 0.1,
                  rng.standard_normal((d, h), dtype=np.float32) * 0.1,
                  rng.standard_normal(h, dtype=np.float32) * 0.1,
                  rng.standard_normal((h, o), dtype=np.float32) * 0.1,
                  rng.standard_normal(o, dtype=np.float32) * 0.1]
        return arrays + [np.zeros_like(a) for a in arrays]
    return TwoTowerModel(*tower(n_users), *tower(n_items), d, h, o)


def numpy_tower(e, w1, b1, w2, b2):
    return np.maximum(e @ w1 + b1, 0) @ w2 + b2


def report(name, ours, theirs):
    print(f"{name:28s} velquarry {ours * 1e3:9.3f} ms   numpy {theirs * 1e3:9.3f} ms   "
          f"ratio {theirs / ours:6.2f}")


def main():
    threads = THREADS
    rng = np.random.default_rng(0)
    n_users, n_items, d, h, o = 20000, 20000, 64, 128, 32
    model = make_model(rng, n_users, n_items, d, h, o)
    ue, uw1, ub1, uw2, ub2 = (np.asarray(getattr(model, n)) for n in
                              ("user_embeddings", "user_w1", "user_b1", "user_w2", "user_b2"))
    ie, iw1, ib1, iw2, ib2 = (np.asarray(getattr(model, n)) for n in
                              ("item_embeddings", "item_w1", "item_b1", "item_w2", "item_b2"))

    n_pairs = 100000
    users = rng.integers(0, n_users, n_pairs, dtype=np.int32)
    items = rng.integers(0, n_items, n_pairs, dtype=np.int32)
    scores = np.empty(n_pairs, np.float32)
    ours = best_of(lambda: predict_pairs(users, items, scores, model, threads))
    theirs = best_of(lambda: np.einsum(
        "ij,ij->i", numpy_tower(ue[users], uw1, ub1, uw2, ub2),
        numpy_tower(ie[items], iw1, ib1, iw2, ib2)))
    report("predict_pairs", ours, theirs)

    batch_users = rng.integers(0, n_users, 512, dtype=np.int32)
    item_out = numpy_tower(ie[:5000], iw1, ib1, iw2, ib2).astype(np.float32)
    grid = np.empty((batch_users.size, item_out.shape[0]), np.float32)
    ours = best_of(lambda: predict_user_items(batch_users, item_out, grid, model, threads))
    theirs = best_of(lambda: numpy_tower(ue[batch_users], uw1, ub1, uw2, ub2) @ item_out.T)
    report("predict_user_items", ours, theirs)

    a = rng.standard_normal((200000, o), dtype=np.float32)
    b = rng.standard_normal((200000, o), dtype=np.float32)
    out = np.empty(a.shape[0], np.float32)
    ours = best_of(lambda: dot_product(a, b, out, threads))
    theirs = best_of(lambda: np.einsum("ij,ij->i", a, b))
    report("dot_product", ours, theirs)
    ours = best_of(lambda: cosine_similarity(a, b, out, threads))
    theirs = best_of(lambda: np.einsum("ij,ij->i", a, b) /
                     (np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1) + 1e-8))
    report("cosine_similarity", ours, theirs)


if __name__ == "__main__":
    main()
