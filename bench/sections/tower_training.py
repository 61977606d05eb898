"""The two-tower model's training: fit_two_tower examples per second and its thread scaling,
every timed epoch from the same start with fresh zero velocities."""
from harness import D, H, TWO_TOWER, Case, Group, Side, count, tower_flops, tower_model, \
    two_tower_data

GROUPS = "fit_two_tower"
FULL = dict(train=(20_000, 10_000))           # users = items, examples
QUICK = dict(train=(20_000, 1_000))
RUNTIMES = (f"{TWO_TOWER}._kernel_train",)


def datasets(sizes):
    import numpy as np

    def train(rng):
        n_ids, n_examples = sizes["train"]
        data = two_tower_data(rng, n_ids, n_ids, 64)
        data["pair_users"] = rng.integers(0, n_ids, n_examples, dtype=np.int32)
        data["pair_items"] = rng.integers(0, n_ids, n_examples, dtype=np.int32)
        data["order"] = rng.permutation(n_examples).astype(np.int32)
        return data

    return dict(train=train)


def fit_two_tower(worker, spec):
    from importlib import import_module
    import numpy as np
    d = worker.data(spec["data"])
    threads = spec.get("threads", 1)
    fit = import_module(f"{TWO_TOWER}._kernel_train").fit_two_tower
    start = {k: v for k, v in d.items() if k.startswith(("user_", "item_"))}
    work = {k: v.copy() for k, v in start.items()}
    model = tower_model(work)
    users, items, order = d["pair_users"], d["pair_items"], d["order"]

    def reset():
        for key, array in start.items():
            np.copyto(work[key], array)
        nonlocal model
        model = tower_model(work)  # fresh zero velocities

    def run():
        fit(users, items, order, model, 0.01, 0.9, threads, np.random.RandomState(2))
    return Case(run, users.size, reset)


CASES = dict(fit_two_tower=fit_two_tower)


def groups(sizes, setup):
    n_ids, n_examples = sizes["train"]
    flops = 3 * 3 * tower_flops(64)  # user, positive, negative rows; ~3x a forward pass each
    sides = [Side(f"fit_two_tower {count(n_examples)} examples", "vq",
                  dict(kind="fit_two_tower", data="train", threads=t), t, flops=flops)
             for t in setup.counts]
    return [Group("fit_two_tower", f"fit_two_tower, D={D} H={H} O=64 (share: 3x "
                  "forward flops)", "examples/s", sides,
                  [(0, None)] + [(i, 0) for i in range(1, len(sides))], ["train"])]
