"""The hybrid model's fits: fit_bpr against implicit's BPR (when installed) and its thread
scaling, fit_bpr with shared tag features, and fit_warp and fit_warp_kos examples per second.
Every timed epoch starts from the same model copy; for implicit's BPR the work is its epoch's
samples less the ones it skipped, over the epoch's seconds as its fit callback reports them."""
import os

from harness import HYBRID, SEED, Case, Group, Side

GROUPS = "fit_bpr fit_bpr_tags fit_warp"
FULL = dict(
    hybrid=(100_000, 20_000, 2_000_000),      # users, items, interactions
    tags=(100_000, 10_000, 2_000_000),         # the same laws over 10 000 items + 100 tags
    warp_examples=300_000, kos_users=50_000,
)
QUICK = dict(
    hybrid=(20_000, 5_000, 200_000),
    tags=(20_000, 5_000, 200_000),
    warp_examples=50_000, kos_users=10_000,
)
N_TAGS, TAGS_PER_ITEM = 100, 3
PACKAGES = ("implicit", "scipy")
RUNTIMES = (f"{HYBRID}._kernel_fit_bpr", f"{HYBRID}._kernel_types",
            "implicit.cpu.bpr")  # its OpenMP runtime, if it brings its own


def peer():
    """Whether implicit's BPR can run here."""
    from importlib.util import find_spec
    return all(find_spec(name) for name in ("implicit", "scipy"))


def notes():
    return [] if peer() else [
        "implicit (or scipy) not installed: no implicit rows (pip install '.[bench]')"]


# --------------------------------------------------------------------------------------------
# Data.

def interactions(rng, n_users, n_items, n_interactions):
    """Distinct (user, item) pairs sorted by user then item: lognormal user activity, item
    popularity ~ 1/(rank + 10) over a random ranking of the items."""
    import numpy as np
    activity = rng.lognormal(0.0, 1.0, n_users)
    activity /= activity.sum()
    popularity = 1.0 / (rng.permutation(n_items) + 10.0)
    popularity /= popularity.sum()
    keys = np.empty(0, np.int64)
    while keys.size < n_interactions:
        draw = n_interactions - keys.size
        users = rng.choice(n_users, int(draw * 1.3) + 1000, p=activity)
        items = rng.choice(n_items, users.size, p=popularity)
        new = users.astype(np.int64) * n_items + items
        keys = np.concatenate([keys, new])
        _, first = np.unique(keys, return_index=True)
        keys = keys[np.sort(first)]
    keys = np.sort(keys[:n_interactions])
    users, items = (keys // n_items).astype(np.int32), (keys % n_items).astype(np.int32)
    indptr = np.zeros(n_users + 1, np.int32)
    np.cumsum(np.bincount(users, minlength=n_users), out=indptr[1:])
    return users, items, indptr


def hybrid_data(rng, n_users, n_items, n_interactions, tags):
    import numpy as np
    users, items, indptr = interactions(rng, n_users, n_items, n_interactions)
    out = dict(users=users, items=items, indptr=indptr,
               shuffle=rng.permutation(users.size).astype(np.int32),
               kos_order=rng.permutation(n_users).astype(np.int32),
               shape=np.array([n_users, n_items], np.int64))
    if tags:  # item features: the item's own column, then 3 of 100 shared tags at weight 0.5
        cols = np.empty((n_items, 1 + TAGS_PER_ITEM), np.int32)
        cols[:, 0] = np.arange(n_items)
        for i in range(n_items):
            cols[i, 1:] = n_items + np.sort(rng.choice(N_TAGS, TAGS_PER_ITEM, replace=False))
        vals = np.full(cols.shape, 0.5, np.float32)
        vals[:, 0] = 1.0
        out.update(item_feat_indices=cols.ravel(), item_feat_data=vals.ravel(),
                   item_feat_indptr=np.arange(0, cols.size + 1, cols.shape[1], dtype=np.int32))
    return out


def datasets(sizes):
    return dict(hybrid=lambda rng: hybrid_data(rng, *sizes["hybrid"], tags=False),
                tags=lambda rng: hybrid_data(rng, *sizes["tags"], tags=True))


def model_init(directory, dataset, k):
    """Initial embeddings of a hybrid model, shared by every build (written once per k)."""
    import numpy as np
    path = os.path.join(directory, f"{dataset}-k{k}")
    if not os.path.isdir(path):
        os.makedirs(path)
        shape = np.load(os.path.join(directory, dataset, "shape.npy"))
        n_item_rows = shape[1] + (N_TAGS if dataset == "tags" else 0)
        rng = np.random.default_rng([SEED, k, n_item_rows])
        for side, rows in (("item", n_item_rows), ("user", shape[0])):
            np.save(os.path.join(path, side + ".npy"),
                    ((rng.random((rows, k)) - 0.5) / k).astype(np.float32))
    return path


def prepare(spec, directory):
    if spec["kind"] == "hybrid":
        spec["init"] = model_init(directory, os.path.basename(spec["data"]), spec["k"])


# --------------------------------------------------------------------------------------------
# Worker side.

def hybrid(worker, spec):
    import importlib
    import numpy as np
    kt = importlib.import_module(f"{HYBRID}._kernel_types")
    d = worker.data(spec["data"])
    init = worker.data(spec["init"])
    n_users, n_items = (int(x) for x in d["shape"])
    k = spec["k"]

    def csr(indptr, indices, data, shape):
        from types import SimpleNamespace
        return kt.CSRMatrix(SimpleNamespace(indptr=indptr, indices=indices, data=data,
                                            shape=shape))

    def identity(n):
        return csr(np.arange(n + 1, dtype=np.int32), np.arange(n, dtype=np.int32),
                   np.ones(n, np.float32), (n, n))

    users, items = d["users"], d["items"]
    inter = csr(d["indptr"], items, np.ones(items.size, np.float32), (n_users, n_items))
    if "item_feat_indices" in d:
        item_f = csr(d["item_feat_indptr"], d["item_feat_indices"], d["item_feat_data"],
                     (n_items, n_items + N_TAGS))
    else:
        item_f = identity(n_items)
    user_f = identity(n_users)

    def new_model():
        start = []
        for side in ("item", "user"):
            emb = init[side]
            rows = emb.shape[0]
            start += [emb, np.ones((rows, k), np.float32), np.zeros((rows, k), np.float32),
                      np.zeros(rows, np.float32), np.ones(rows, np.float32),
                      np.zeros(rows, np.float32)]
        arrays = [a.copy() for a in start]
        return start, arrays, kt.FastBrimTessel(*arrays, k, 0, 0.05, 0.95, 1e-6, 10)
    # One model for every side of the data set and k: each run restores it first.
    start, arrays, model = worker.shared(("model", spec["init"]), new_model)
    alpha = spec.get("alpha", 0.0)
    threads = spec["threads"]
    libc = worker.libc

    def reset():
        for a, s in zip(arrays, start):
            np.copyto(a, s)
        model.item_scale = 1.0
        model.user_scale = 1.0
        libc.srand(1)  # fit_warp and fit_warp_kos draw their negatives with rand()

    kernel = spec["kernel"]
    if kernel in ("fit_bpr", "fit_warp"):
        n = users.size if kernel == "fit_bpr" else min(users.size, spec["examples"])
        order = d["shuffle"]
        if n < users.size:  # the first n positions of the shuffled epoch
            pick = order[:n]
            ex_users, ex_items = users[pick].copy(), items[pick].copy()
            order = np.arange(n, dtype=np.int32)
        else:
            ex_users, ex_items = users, items
        y, w = np.ones(n, np.float32), np.ones(n, np.float32)
        fit = getattr(importlib.import_module(f"{HYBRID}._kernel_{kernel}"), kernel)

        def run():
            fit(item_f, user_f, inter, ex_users, ex_items, y, w, order, model, 0.05,
                alpha, alpha, threads, np.random.RandomState(1))
        return Case(run, n, reset)
    fit = importlib.import_module(f"{HYBRID}._kernel_fit_warp_kos").fit_warp_kos
    kos_users = d["kos_order"][:spec["examples"]].copy()
    kos_order = np.arange(kos_users.size, dtype=np.int32)

    def run():
        fit(item_f, user_f, inter, kos_users, kos_order, model, 0.05, alpha, alpha, 5, 10,
            1, np.random.RandomState(1))
    return Case(run, kos_users.size, reset)


def implicit_bpr(worker, spec):
    """implicit's CPU BPR, one epoch. It samples as many (user, positive) pairs as the matrix
    holds and skips a sample whose drawn negative the user has interacted with; its fit
    callback reports (epoch, seconds, correct, skipped) per epoch. Work counted: the samples
    minus the skipped ones, over the epoch's own seconds."""
    import numpy as np
    import scipy.sparse as sp
    from implicit.cpu.bpr import BayesianPersonalizedRanking
    d = worker.data(spec["data"])
    n_users, n_items = (int(x) for x in d["shape"])
    matrix = sp.csr_matrix((np.ones(d["items"].size, np.float32), d["items"], d["indptr"]),
                           shape=(n_users, n_items))

    def run():
        epoch = []
        model = BayesianPersonalizedRanking(
            factors=spec["k"], learning_rate=0.05, regularization=0.0, iterations=1,
            num_threads=spec["threads"], random_state=1)
        model.fit(matrix, show_progress=False,
                  callback=lambda _, seconds, correct, skipped: epoch.append(
                      (seconds, matrix.nnz - skipped)))
        return epoch[0]
    return Case(run, matrix.nnz, blas=1, timed=True)


CASES = dict(hybrid=hybrid, implicit_bpr=implicit_bpr)


# --------------------------------------------------------------------------------------------
# Row groups.

def groups(sizes, setup):
    """fit_bpr against implicit's BPR, thread scaling, WARP examples per second."""
    counts, top, have_peer = setup.counts, setup.cores, peer()
    out = []
    for k in (32, 64, 128):
        sides = []
        team = counts if k == 64 else sorted({1, top})
        for t in team:
            sides.append(Side(f"fit_bpr k={k}", "vq",
                              dict(kind="hybrid", kernel="fit_bpr", data="hybrid", k=k,
                                   threads=t), t))
        for t in sorted({1, top}) if have_peer else []:
            sides.append(Side(f"implicit BPR k={k}", "ref",
                              dict(kind="implicit_bpr", data="hybrid", k=k, threads=t), t))
        vq = {s.threads: i for i, s in enumerate(sides) if s.where == "vq"}
        ref = {s.threads: i for i, s in enumerate(sides) if s.where == "ref"}
        lines = [(vq[t], ref[t]) for t in sorted({1, top})] if have_peer else [(vq[1], None)]
        for t in team[1:]:
            lines.append((vq[t], vq[1]))
        if have_peer and top > 1:
            lines.append((ref[top], ref[1]))
        out.append(Group("fit_bpr", f"fit_bpr vs implicit BPR, k={k}" if have_peer else
                         f"fit_bpr, k={k}", "updates/s", sides, lines, ["hybrid"], fit=True,
                         prepare=prepare))
    sides = [Side("fit_bpr tags k=30", "vq",
                  dict(kind="hybrid", kernel="fit_bpr", data="tags", k=30, alpha=1e-6,
                       threads=t), t) for t in counts]
    out.append(Group("fit_bpr_tags", "fit_bpr with shared tag features, k=30, "
                     "alpha 1e-6", "updates/s", sides,
                     [(0, None)] + [(i, 0) for i in range(1, len(sides))], ["tags"], fit=True,
                     prepare=prepare))
    sides = [Side("fit_warp k=64", "vq",
                  dict(kind="hybrid", kernel="fit_warp", data="hybrid", k=64, threads=1,
                       examples=sizes["warp_examples"]), 1),
             Side("fit_warp_kos k=64", "vq",
                  dict(kind="hybrid", kernel="fit_warp_kos", data="hybrid", k=64, threads=1,
                       examples=sizes["kos_users"]), 1)]
    out.append(Group("fit_warp", "fit_warp, fit_warp_kos (k=5, n=10)", "examples/s",
                     sides, [(0, None), (1, None)], ["hybrid"], fit=True, prepare=prepare))
    return out
