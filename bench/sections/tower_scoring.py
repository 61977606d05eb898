"""The two-tower model's scoring: predict_user_items against NumPy's towers and matmul, and
predict_pairs against NumPy running both towers per pair or once per distinct id, with their
thread scaling and their share of the no-FMA peak."""
from harness import (D, H, TWO_TOWER, Case, Group, Side, count, numpy_tower, tower_flops,
                     tower_model, two_tower_data)

GROUPS = "predict_user_items predict_pairs"
FULL = dict(uxi_small=(10_000, 20_000, 32), uxi_wide=(1_000, 100_000, 64),  # users, items, O
            pairs=(1_000_000, 20_000), distinct_pairs=200_000)
QUICK = dict(uxi_small=(1_000, 20_000, 32), uxi_wide=(200, 100_000, 64),
             pairs=(100_000, 20_000), distinct_pairs=50_000)
RUNTIMES = (f"{TWO_TOWER}._kernel_predict",)


# --------------------------------------------------------------------------------------------
# Data.

def datasets(sizes):
    import numpy as np

    def uxi(key):
        def make(rng):
            n_users, n_items, out_dim = sizes[key]
            data = two_tower_data(rng, 20_000, n_items, out_dim)
            item = {k[5:]: v for k, v in data.items() if k.startswith("item_")}
            data["item_out"] = numpy_tower(item, data["item_e"]).astype(np.float32)
            data["batch"] = rng.integers(0, 20_000, n_users, dtype=np.int32)
            return data
        return make

    def pairs(rng):
        n_pairs, n_ids = sizes["pairs"]
        data = two_tower_data(rng, n_ids, n_ids, 32)
        data["pair_users"] = rng.integers(0, n_ids, n_pairs, dtype=np.int32)
        data["pair_items"] = rng.integers(0, n_ids, n_pairs, dtype=np.int32)
        return data

    def distinct(rng):
        n = sizes["distinct_pairs"]
        data = two_tower_data(rng, n, n, 32)
        data["pair_users"] = rng.permutation(n).astype(np.int32)
        data["pair_items"] = rng.permutation(n).astype(np.int32)
        return data

    return dict(uxi_small=uxi("uxi_small"), uxi_wide=uxi("uxi_wide"), pairs=pairs,
                distinct=distinct)


# --------------------------------------------------------------------------------------------
# Worker side.

def predict(worker, spec):
    from importlib import import_module
    import numpy as np
    d = worker.data(spec["data"])
    threads = spec.get("threads", 1)
    kernel = spec["kernel"]
    user = {n: d.get(f"user_{n}") for n in ("e", "w1", "b1", "w2", "b2")}
    item = {n: d.get(f"item_{n}") for n in ("e", "w1", "b1", "w2", "b2")}
    # One model (and its zero velocities) per data set.
    model = worker.shared(("model", spec["data"]), lambda: tower_model(d))
    if kernel == "predict_user_items":
        batch, item_out = d["batch"], d["item_out"]
        # Both sides write into a score matrix allocated once, as a serving loop would: a
        # fresh one per call would time the page faults of hundreds of megabytes.
        scores = worker.shared(("scores", spec["data"]), lambda: np.empty(
            (batch.size, item_out.shape[0]), np.float32))
        if spec["side"] == "numpy":
            def run():
                np.matmul(numpy_tower(user, user["e"][batch]), item_out.T, out=scores)
            return Case(run, scores.size, blas=threads)
        fn = import_module(f"{TWO_TOWER}._kernel_predict").predict_user_items

        def run():
            fn(batch, item_out, scores, model, threads)
        return Case(run, scores.size)
    users, items = d["pair_users"], d["pair_items"]
    if spec["side"] == "numpy":
        def run():
            np.einsum("ij,ij->i", numpy_tower(user, user["e"][users]),
                      numpy_tower(item, item["e"][items]))
        return Case(run, users.size, blas=threads)
    if spec["side"] == "numpy_distinct":
        def run():
            u, u_at = np.unique(users, return_inverse=True)
            i, i_at = np.unique(items, return_inverse=True)
            np.einsum("ij,ij->i", numpy_tower(user, user["e"][u])[u_at],
                      numpy_tower(item, item["e"][i])[i_at])
        return Case(run, users.size, blas=threads)
    fn = import_module(f"{TWO_TOWER}._kernel_predict").predict_pairs
    scores = np.empty(users.size, np.float32)

    def run():
        fn(users, items, scores, model, threads)
    return Case(run, users.size)


CASES = dict(predict=predict)


# --------------------------------------------------------------------------------------------
# Row groups.

def groups(sizes, setup):
    counts, top = setup.counts, setup.cores
    out = []
    for key in ("uxi_small", "uxi_wide"):
        n_users, n_items, out_dim = sizes[key]
        flops = 2 * out_dim + tower_flops(out_dim) / n_items  # per score
        team = counts if key == "uxi_small" else sorted({1, top})
        sides = []
        for t in team:
            sides.append(Side(f"predict_user_items {count(n_users)}x{count(n_items)}", "vq",
                              dict(kind="predict", kernel="predict_user_items", data=key,
                                   side="vq", threads=t), t, flops=flops))
        for t in sorted({1, top}):
            sides.append(Side("numpy matmul(tower(users), items.T)", "ref",
                              dict(kind="predict", kernel="predict_user_items", data=key,
                                   side="numpy", threads=t), t, flops=flops))
        vq = {s.threads: i for i, s in enumerate(sides) if s.where == "vq"}
        ref = {s.threads: i for i, s in enumerate(sides) if s.where == "ref"}
        lines = [(vq[t], ref[t]) for t in sorted({1, top})] + \
            [(vq[t], vq[1]) for t in team[1:]]
        out.append(Group("predict_user_items",
                         f"predict_user_items, D={D} H={H} O={out_dim}", "scores/s",
                         sides, lines, [key]))

    for key in ("pairs", "distinct"):
        n_pairs = sizes["pairs"][0] if key == "pairs" else sizes["distinct_pairs"]
        n_ids = sizes["pairs"][1] if key == "pairs" else n_pairs
        distinct = 2 * min(n_ids, n_pairs) if key == "pairs" else 2 * n_pairs
        flops = 2 * 32 + distinct * tower_flops(32) / n_pairs  # useful flops per pair
        team = counts if key == "pairs" else [1]
        what = f"{count(n_pairs)} pairs, {count(n_ids)}x{count(n_ids)} ids" if key == "pairs" \
            else f"{count(n_pairs)} pairs, all distinct"
        sides = [Side(f"predict_pairs {what}", "vq",
                      dict(kind="predict", kernel="predict_pairs", data=key, side="vq",
                           threads=t), t, flops=flops) for t in team]
        refs = [(1, "numpy"), (1, "numpy_distinct")]
        if key == "pairs" and top > 1:
            refs.append((top, "numpy_distinct"))
        for t, side in refs:
            label = "numpy both towers per pair" if side == "numpy" else \
                "numpy once per distinct id"
            sides.append(Side(label, "ref", dict(kind="predict", kernel="predict_pairs",
                                                 data=key, side=side, threads=t), t,
                              flops=flops))
        index = {(s.where, s.spec["side"], s.threads): i for i, s in enumerate(sides)}
        lines = [(index["vq", "vq", 1], index["ref", "numpy", 1]),
                 (index["vq", "vq", 1], index["ref", "numpy_distinct", 1])]
        if key == "pairs" and top > 1:
            lines.append((index["vq", "vq", top], index["ref", "numpy_distinct", top]))
        lines += [(index["vq", "vq", t], index["vq", "vq", 1]) for t in team[1:]]
        out.append(Group("predict_pairs", "predict_pairs, D=64 H=128 O=32 (share: "
                         "flops of each distinct id's towers and the dots)", "pairs/s",
                         sides, lines, [key]))
    return out
