"""Two-tower training throughput: examples per second of fit_two_tower by team size.

Prints throughput and the speed-up over one thread; never asserts. Usage:
python bench/bench_two_tower.py [examples]
"""
import sys
import time

import numpy as np

from velquarry.models.sablecrest.Wickmere._kernel_train import fit_two_tower
from velquarry.models.sablecrest.Wickmere._kernel_types import TwoTowerModel


def make_model(rng, n_users, n_items, d, h, o):
    def tower(rows):
        arrays = [rng.standard_normal((rows, d), dtype=np.float32) * 0.1,
                  rng.standard_normal((d, h), dtype=np.float32) * 0.1,
                  np.zeros(h, np.float32),
                  rng.standard_normal((h, o), dtype=np.float32) * 0.1,
                  np.zeros(o, np.float32)]
        return arrays + [np.zeros_like(a) for a in arrays]
    return TwoTowerModel(*tower(n_users), *tower(n_items), d, h, o)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    rng = np.random.default_rng(0)
    n_users, n_items, d, h, o = 5000, 5000, 64, 128, 64
    users = rng.integers(0, n_users, n, dtype=np.int32)
    items = rng.integers(0, n_items, n, dtype=np.int32)
    order = rng.permutation(n).astype(np.int32)
    base = None
    for threads in (1, 2, 4, 8):
        model = make_model(np.random.default_rng(1), n_users, n_items, d, h, o)
        start = time.perf_counter()
        fit_two_tower(users, items, order, model, 0.01, 0.9, threads, np.random.default_rng(2))
        seconds = time.perf_counter() - start
        base = base or seconds
        print(f"threads {threads}: {n / seconds:10.0f} examples/s   speed-up {base / seconds:5.2f}")


if __name__ == "__main__":
    main()
