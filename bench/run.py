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
"""
import argparse
import contextlib
import ctypes
import datetime
import json
import math
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HYBRID = "velquarry.models.brimtessel.Orrisfold"
TWO_TOWER = "velquarry.models.sablecrest.Wickmere"


# --------------------------------------------------------------------------------------------
# Sizes. The full run uses the shapes of the project's performance targets; --quick shrinks them.

FULL = dict(
    hybrid=(100_000, 20_000, 2_000_000),      # users, items, interactions
    tags=(100_000, 10_000, 2_000_000),         # the same laws over 10 000 items + 100 tags
    warp_examples=300_000, kos_users=50_000,
    uxi_small=(10_000, 20_000, 32), uxi_wide=(1_000, 100_000, 64),  # users, items, O
    pairs=(1_000_000, 20_000), distinct_pairs=200_000,
    train=(20_000, 10_000),                    # users = items, examples
    rows=2_000_000,                            # dot_product / cosine_similarity rows
    # Single calls on 1 thread and on a team, over sizes in multiply-adds (log2).
    team_sizes=range(12, 26), team_dims=(16, 64, 256),
    team_towers=((32, 64, 16), (64, 128, 32), (256, 512, 64)),  # D, H, O
    team_candidates=(((16, 32, 16), 100), ((32, 64, 32), 200), ((16, 32, 16), 256)),  # items
    team_narrow=((8, 16, 8), (16, 32, 16)),    # towers of the pairs curves with distinct ids
    team_repeated=(((32, 64, 16), 256),),      # users (and as many items) its ids come from
    team_flat=1 << 25, team_seconds=0.05,      # floats per similarity operand; per timing
    rounds=5, target_seconds=0.25,
)
QUICK = dict(
    hybrid=(20_000, 5_000, 200_000),
    tags=(20_000, 5_000, 200_000),
    warp_examples=50_000, kos_users=10_000,
    uxi_small=(1_000, 20_000, 32), uxi_wide=(200, 100_000, 64),
    pairs=(100_000, 20_000), distinct_pairs=50_000,
    train=(20_000, 1_000),
    rows=500_000,
    team_sizes=range(12, 25, 2), team_dims=(64,), team_towers=((64, 128, 32),),
    team_candidates=(((16, 32, 16), 100),), team_narrow=((8, 16, 8),),
    team_repeated=(((32, 64, 16), 256),),
    team_flat=1 << 24, team_seconds=0.02,
    rounds=3, target_seconds=0.05,
)
D, H = 64, 128          # two-tower embedding and hidden widths
TEAM_IDS, TEAM_ITEMS = 20_000, 2_000  # tower rows of a team model; precomputed item outputs
TEAM_USERS = 4096       # the most users of a call against a small candidate set
# The most pairs of a call with distinct ids (its tables grow to hold them) and of one with
# repeated ids: each curve's largest call takes a few ms on 1 thread.
TEAM_PAIRS, TEAM_REPEATS = 1 << 15, 1 << 19
# The team curves' row groups, by the kind of call: names that hold no other group's name, so
# that --only can pick each (--only teams picks them all).
TEAM_KEYS = dict(dot_product="teams_dot", cosine_similarity="teams_cosine",
                 predict_pairs="teams_pairs", predict_user_items="teams_user_items",
                 candidates="teams_candidates", narrow="teams_narrow", repeated="teams_repeated")
WIDE = 132  # characters: the widest team curve line with every team size side by side
# Seconds a curve waits before it times a call in the other build's worker: longer than the
# threads of an idle team spin under GNU libgomp's default wait policy (after a region of 8
# threads on the README's machine, the process used 5.5 to 7 cores for the next 5 ms, then none).
SETTLE_SECONDS = 0.02
N_TAGS, TAGS_PER_ITEM = 100, 3
SEED = 20240610


# --------------------------------------------------------------------------------------------
# Data, generated by the parent with a fixed seed and shared with the workers as .npy files.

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


def tower_params(rng, rows, out_dim, d=D, h=H):
    import numpy as np
    return dict(e=rng.standard_normal((rows, d), dtype=np.float32) * 0.1,
                w1=rng.standard_normal((d, h), dtype=np.float32) * 0.1,
                b1=rng.standard_normal(h, dtype=np.float32) * 0.1,
                w2=rng.standard_normal((h, out_dim), dtype=np.float32) * 0.1,
                b2=rng.standard_normal(out_dim, dtype=np.float32) * 0.1)


def numpy_tower(p, rows):
    import numpy as np
    return np.maximum(rows @ p["w1"] + p["b1"], 0) @ p["w2"] + p["b2"]


def two_tower_data(rng, n_users, n_items, out_dim, d=D, h=H):
    out = {}
    for side, rows in (("user", n_users), ("item", n_items)):
        for name, array in tower_params(rng, rows, out_dim, d, h).items():
            out[f"{side}_{name}"] = array
    return out


def team_calls(kind, shape, sizes, extra=None):
    """The calls of a team curve: one per size 2^k (in multiply-adds) that the data can hold, as
    dicts of k, the call's own multiply-adds, its shape's label and the arguments' sizes.
    `kind` is a kernel's name, or 'candidates' (predict_user_items against `extra` items),
    'narrow' (predict_pairs with distinct ids) or 'repeated' (predict_pairs with ids of `extra`
    users and `extra` items); `shape` is a row width for the similarity kernels, a tower
    (D, H, O) for the others."""
    calls = []
    if kind == "repeated":
        return repeated_calls(shape, sizes, extra)
    for k in sizes["team_sizes"]:
        size = 1 << k
        if kind in ("dot_product", "cosine_similarity"):
            rows = size // shape
            if rows < 1 or size > sizes["team_flat"]:
                continue
            calls.append(dict(k=k, madds=rows * shape, what=f"{rows} x {shape}",
                              args=dict(rows=rows, dim=shape)))
            continue
        d, h, o = shape
        tower = d * h + h * o
        if kind in ("predict_pairs", "narrow"):
            per_pair = 2 * tower + o
            pairs = round(size / per_pair)
            if kind == "narrow" and pairs > TEAM_PAIRS:
                continue
            if pairs >= 1 and pairs * per_pair <= 1.5 * size:  # else one pair is larger
                calls.append(dict(k=k, madds=pairs * per_pair,
                                  what=f"{pairs} pair{'s' if pairs > 1 else ''}",
                                  args=dict(pairs=pairs)))
            continue
        if kind == "candidates":  # as many users as make the size, against the fixed items
            items = extra
            users = round(size / (items * o + tower))
            most = TEAM_USERS
        else:
            per_user = TEAM_ITEMS * o + tower
            if per_user >= size:  # one user against as many items as make the size
                users, items = 1, max(1, round((size - tower) / o))
            else:
                users, items = round(size / per_user), TEAM_ITEMS
            most = TEAM_IDS
        madds = users * (items * o + tower)
        if 1 <= users <= most and madds <= 1.5 * size:  # else the user's tower alone is larger
            calls.append(dict(k=k, madds=madds, what=f"{users} x {items}",
                              args=dict(users=users, items=items)))
    return calls


_repeated = {}


def repeated_pairs(n_ids):
    """TEAM_REPEATS pairs of ids drawn uniformly from n_ids users and n_ids items, and for every
    prefix of them its distinct users and distinct items: the same draws each time, from a seed
    of their own, since the curve's sizes depend on them."""
    import numpy as np
    if n_ids not in _repeated:
        rng = np.random.default_rng([SEED, n_ids])
        ids = [rng.integers(0, n_ids, TEAM_REPEATS, dtype=np.int32) for _ in range(2)]
        seen = []
        for side in ids:  # 1 at each id's first pair, summed over the prefix
            first = np.zeros(side.size, np.int64)
            first[np.unique(side, return_index=True)[1]] = 1
            seen.append(np.cumsum(first))
        _repeated[n_ids] = ids + seen
    return _repeated[n_ids]


def repeated_calls(shape, sizes, n_ids):
    """The calls of a curve of pairs with repeated ids: the first n pairs of repeated_pairs, with
    n set so that a call's multiply-adds, (distinct users + distinct items) x tower + pairs x O
    (every distinct row through its tower once, and each pair's dot), make the size."""
    import numpy as np
    d, h, o = shape
    _, _, users, items = repeated_pairs(n_ids)
    madds = (users + items) * (d * h + h * o) + np.arange(1, users.size + 1) * o
    calls = []
    for k in sizes["team_sizes"]:
        size = 1 << k
        at = int(np.searchsorted(madds, size))  # the first prefix of at least the size
        if at == madds.size:
            break  # the pairs have run out
        i = min((i for i in (at - 1, at) if i >= 0),
                key=lambda i: abs(math.log2(madds[i] / size)))
        if madds[i] > 1.5 * size or calls and calls[-1]["args"]["pairs"] == i + 1:
            continue  # a single pair is larger, or the size before took the same pairs
        calls.append(dict(k=k, madds=int(madds[i]),
                          what=f"{i + 1} pair{'s' if i else ''} {users[i]}+{items[i]}",
                          args=dict(pairs=i + 1)))
    return calls


def team_curves(sizes):
    """Every team curve, in the order the section prints them: dicts of its row group's key, its
    kernel, its shape's label, its part of the data set and its calls."""
    curves = []
    for kernel in ("dot_product", "cosine_similarity"):
        for width in sizes["team_dims"]:
            curves.append(dict(key=TEAM_KEYS[kernel], kernel=kernel, what=f"rows of {width}",
                               part="rows", calls=team_calls(kernel, width, sizes)))

    def towers(kind, kernel, shapes, what, suffix=lambda extra: ""):
        for shape in shapes:
            shape, extra = shape if kind in ("candidates", "repeated") else (shape, None)
            curves.append(dict(key=TEAM_KEYS[kind], kernel=kernel,
                               what="D={} H={} O={}".format(*shape) + what.format(extra),
                               part=tower_part(shape, suffix(extra)),
                               calls=team_calls(kind, shape, sizes, extra)))
    towers("predict_pairs", "predict_pairs", sizes["team_towers"], "")
    towers("narrow", "predict_pairs", sizes["team_narrow"], ", distinct ids",
           lambda _: "_distinct")
    towers("repeated", "predict_pairs", sizes["team_repeated"],
           ", ids of {0} users and {0} items", lambda n_ids: f"_of{n_ids}")
    towers("predict_user_items", "predict_user_items", sizes["team_towers"], "")
    towers("candidates", "predict_user_items", sizes["team_candidates"], " against {} items")
    return curves


def team_data(rng, sizes):
    """The flat operands of the similarity calls (each call takes a prefix as rows of its width)
    and the towers' parts: per tower of the wide curves and the candidate sets a model of
    TEAM_IDS rows with its item outputs and the ids of the largest calls; per narrow tower a
    model with a row for every distinct id of the largest call; per repeated-id curve a model of
    as many rows as it draws ids from."""
    import numpy as np
    out = {}
    if sizes["team_dims"]:
        n = sizes["team_flat"]
        out.update({"rows/a": rng.standard_normal(n, dtype=np.float32),
                    "rows/b": rng.standard_normal(n, dtype=np.float32)})
    for shape in dict.fromkeys([*sizes["team_towers"], *(t for t, _ in sizes["team_candidates"])]):
        d, h, o = shape
        data = two_tower_data(rng, TEAM_IDS, TEAM_IDS, o, d, h)
        item = {k[5:]: v for k, v in data.items() if k.startswith("item_")}
        data["item_out"] = numpy_tower(item, data["item_e"][:TEAM_ITEMS]).astype(np.float32)
        data["batch"] = rng.integers(0, TEAM_IDS, TEAM_IDS, dtype=np.int32)
        pairs = max([c["args"]["pairs"] for c in team_calls("predict_pairs", shape, sizes)],
                    default=1)
        data["pair_users"] = rng.integers(0, TEAM_IDS, pairs, dtype=np.int32)
        data["pair_items"] = rng.integers(0, TEAM_IDS, pairs, dtype=np.int32)
        out.update({f"{tower_part(shape)}/{k}": v for k, v in data.items()})
    for shape in sizes["team_narrow"]:
        d, h, o = shape
        pairs = max([c["args"]["pairs"] for c in team_calls("narrow", shape, sizes)], default=1)
        rows = max(TEAM_IDS, pairs)
        data = two_tower_data(rng, rows, rows, o, d, h)
        data["pair_users"] = rng.permutation(rows)[:pairs].astype(np.int32)
        data["pair_items"] = rng.permutation(rows)[:pairs].astype(np.int32)
        out.update({f"{tower_part(shape, '_distinct')}/{k}": v for k, v in data.items()})
    for shape, n_ids in sizes["team_repeated"]:
        d, h, o = shape
        pairs = max([c["args"]["pairs"] for c in team_calls("repeated", shape, sizes, n_ids)],
                    default=1)
        data = two_tower_data(rng, n_ids, n_ids, o, d, h)
        users, items, _, _ = repeated_pairs(n_ids)
        data["pair_users"], data["pair_items"] = users[:pairs], items[:pairs]
        out.update({f"{tower_part(shape, f'_of{n_ids}')}/{k}": v for k, v in data.items()})
    return out


def tower_part(shape, suffix=""):
    return "tower_{}_{}_{}".format(*shape) + suffix


def build_datasets(names, sizes, directory):
    """Write every data set that the selected rows use; returns {name: directory}."""
    import numpy as np
    makers = {
        "hybrid": lambda rng: hybrid_data(rng, *sizes["hybrid"], tags=False),
        "tags": lambda rng: hybrid_data(rng, *sizes["tags"], tags=True),
    }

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

    def train(rng):
        n_ids, n_examples = sizes["train"]
        data = two_tower_data(rng, n_ids, n_ids, 64)
        data["pair_users"] = rng.integers(0, n_ids, n_examples, dtype=np.int32)
        data["pair_items"] = rng.integers(0, n_ids, n_examples, dtype=np.int32)
        data["order"] = rng.permutation(n_examples).astype(np.int32)
        return data

    def rows(rng):
        n = sizes["rows"]
        return dict(a=rng.standard_normal((n, 64), dtype=np.float32),
                    b=rng.standard_normal((n, 64), dtype=np.float32))

    # One data set (in parts, one directory each) for every team curve: a name that sorts
    # between 'rows' and 'tags' keeps the seeds of the other data sets of a full run.
    makers.update(uxi_small=uxi("uxi_small"), uxi_wide=uxi("uxi_wide"), pairs=pairs,
                  distinct=distinct, train=train, rows=rows,
                  sweep=lambda rng: team_data(rng, sizes))
    written = {}
    for index, name in enumerate(sorted(names)):
        rng = np.random.default_rng([SEED, index, len(name)])
        path = os.path.join(directory, name)
        os.makedirs(path)
        for key, array in makers[name](rng).items():
            file = os.path.join(path, key + ".npy")
            os.makedirs(os.path.dirname(file), exist_ok=True)
            np.save(file, array)
        written[name] = path
    return written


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


# --------------------------------------------------------------------------------------------
# Worker side: builds one timed case from a spec and times it on request.

class Case:
    """`run()` does the work once; `work` counts what one run does; `reset()` restores the
    inputs outside the timer; `blas` pins the BLAS threads while it runs; when `timed`, `run()`
    returns (seconds, work) as the callee measured them."""

    def __init__(self, run, work, reset=None, blas=None, timed=False):
        self.run, self.work, self.reset, self.blas, self.timed = run, work, reset, blas, timed


class Worker:
    def __init__(self):
        import numpy as np
        self.np = np
        self.datasets = {}
        self.cases = {}
        self.objects = {}
        self.libc = ctypes.CDLL(None)

    def data(self, path):
        if path not in self.datasets:
            np = self.np
            self.datasets[path] = {f[:-4]: np.load(os.path.join(path, f))
                                   for f in os.listdir(path) if f.endswith(".npy")}
        return self.datasets[path]

    # -- hybrid fits --
    def hybrid(self, spec):
        np = self.np
        import importlib
        kt = importlib.import_module(f"{HYBRID}._kernel_types")
        d = self.data(spec["data"])
        init = self.data(spec["init"])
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
        start, arrays, model = self.shared(("model", spec["init"]), new_model)
        alpha = spec.get("alpha", 0.0)
        threads = spec["threads"]
        libc = self.libc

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

    def implicit_bpr(self, spec):
        """implicit's CPU BPR, one epoch. It samples as many (user, positive) pairs as the
        matrix holds and skips a sample whose drawn negative the user has interacted with; its
        fit callback reports (epoch, seconds, correct, skipped) per epoch. Work counted: the
        samples minus the skipped ones, over the epoch's own seconds."""
        np = self.np
        import scipy.sparse as sp
        from implicit.cpu.bpr import BayesianPersonalizedRanking
        d = self.data(spec["data"])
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

    # -- two-tower model --
    def two_tower_model(self, d):
        from importlib import import_module
        np = self.np
        kt = import_module(f"{TWO_TOWER}._kernel_types")
        arrays = []
        for side in ("user", "item"):
            params = [d[f"{side}_{n}"] for n in ("e", "w1", "b1", "w2", "b2")]
            arrays += params + [np.zeros_like(a) for a in params]
        return kt.TwoTowerModel(*arrays, *d["user_w1"].shape, d["user_w2"].shape[1])

    def two_tower(self, spec):
        from importlib import import_module
        np = self.np
        d = self.data(spec["data"])
        threads = spec.get("threads", 1)
        kernel = spec["kernel"]
        user = {n: d.get(f"user_{n}") for n in ("e", "w1", "b1", "w2", "b2")}
        item = {n: d.get(f"item_{n}") for n in ("e", "w1", "b1", "w2", "b2")}
        if kernel == "fit_two_tower":
            fit = import_module(f"{TWO_TOWER}._kernel_train").fit_two_tower
            start = {k: v for k, v in d.items() if k.startswith(("user_", "item_"))}
            work = {k: v.copy() for k, v in start.items()}
            model = self.two_tower_model(work)
            users, items, order = d["pair_users"], d["pair_items"], d["order"]

            def reset():
                for key, array in start.items():
                    np.copyto(work[key], array)
                nonlocal model
                model = self.two_tower_model(work)  # fresh zero velocities

            def run():
                fit(users, items, order, model, 0.01, 0.9, threads, np.random.RandomState(2))
            return Case(run, users.size, reset)
        if kernel.startswith("predict"):  # one model (and its zero velocities) per data set
            model = self.shared(("model", spec["data"]), lambda: self.two_tower_model(d))
        if kernel == "predict_user_items":
            batch, item_out = d["batch"], d["item_out"]
            # Both sides write into a score matrix allocated once, as a serving loop would: a
            # fresh one per call would time the page faults of hundreds of megabytes.
            scores = self.shared(("scores", spec["data"]), lambda: np.empty(
                (batch.size, item_out.shape[0]), np.float32))
            if spec["side"] == "numpy":
                def run():
                    np.matmul(numpy_tower(user, user["e"][batch]), item_out.T, out=scores)
                return Case(run, scores.size, blas=threads)
            predict = import_module(f"{TWO_TOWER}._kernel_predict").predict_user_items

            def run():
                predict(batch, item_out, scores, model, threads)
            return Case(run, scores.size)
        if kernel == "predict_pairs":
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
            predict = import_module(f"{TWO_TOWER}._kernel_predict").predict_pairs
            scores = np.empty(users.size, np.float32)

            def run():
                predict(users, items, scores, model, threads)
            return Case(run, users.size)
        a, b = d["a"], d["b"]
        out = np.empty(a.shape[0], np.float32)
        if spec["side"] == "numpy":
            if kernel == "dot_product":
                def run():
                    np.einsum("ij,ij->i", a, b, out=out)
            else:
                def run():
                    np.einsum("ij,ij->i", a, b) / (
                        np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1) + 1e-8)
            return Case(run, a.shape[0], blas=threads)
        fn = getattr(import_module(f"{TWO_TOWER}._kernel_similarity"), kernel)

        def run():
            fn(a, b, out, threads)
        return Case(run, a.shape[0])

    def team_call(self, spec):
        """One call of a team curve, on a prefix of the data set's part: the sides of a size
        share their inputs and outputs, so they touch the same memory."""
        from importlib import import_module
        np = self.np
        path = os.path.join(spec["data"], spec["part"])
        d = self.data(path)
        kernel, threads, args = spec["kernel"], spec["threads"], spec["args"]
        if kernel in ("dot_product", "cosine_similarity"):
            rows, dim = args["rows"], args["dim"]
            a = d["a"][:rows * dim].reshape(rows, dim)  # views of the flat operands
            b = d["b"][:rows * dim].reshape(rows, dim)
            out = self.shared(("scores", rows), lambda: np.empty(rows, np.float32))
            fn = getattr(import_module(f"{TWO_TOWER}._kernel_similarity"), kernel)

            def run():
                fn(a, b, out, threads)
            return Case(run, 1)
        model = self.shared(("model", path), lambda: self.two_tower_model(d))
        predict = getattr(import_module(f"{TWO_TOWER}._kernel_predict"), kernel)
        if kernel == "predict_pairs":
            n = args["pairs"]
            users, items = d["pair_users"][:n], d["pair_items"][:n]
            scores = self.shared(("scores", n), lambda: np.empty(n, np.float32))

            def run():
                predict(users, items, scores, model, threads)
            return Case(run, 1)
        shape = (args["users"], args["items"])
        users, item_out = d["batch"][:shape[0]], d["item_out"][:shape[1]]
        scores = self.shared(("scores", shape), lambda: np.empty(shape, np.float32))

        def run():
            predict(users, item_out, scores, model, threads)
        return Case(run, 1)

    def shared(self, key, make):
        """One object for every case of the current row group that asks for `key`."""
        if key not in self.objects:
            self.objects[key] = make()
        return self.objects[key]

    def build(self, spec):
        key = json.dumps(spec, sort_keys=True)
        if key not in self.cases:
            kind = spec["kind"]
            self.cases[key] = getattr(self, kind)(spec)
        return self.cases[key]

    def time(self, spec, inner):
        case = self.build(spec)
        blas = contextlib.nullcontext()
        if case.blas is not None:
            with contextlib.suppress(ImportError):  # the header says when it is missing
                from threadpoolctl import threadpool_limits
                blas = threadpool_limits(limits=case.blas, user_api="blas")
        with blas:
            if case.reset is None and not case.timed:  # calls that keep their inputs: one timer
                start = time.perf_counter()
                for _ in range(inner):
                    case.run()
                seconds = time.perf_counter() - start
                return seconds, (1 if spec.get("calls") else case.work) * inner
            seconds = work = 0.0
            for _ in range(inner):
                if case.reset is not None:
                    case.reset()
                start = time.perf_counter()
                result = case.run()
                elapsed = time.perf_counter() - start
                took, did = result if case.timed else (elapsed, case.work)
                seconds += took
                work += did
            return seconds, work

    def info(self):
        out = dict(python=platform.python_version(), executable=sys.executable)
        versions = {}
        from importlib import import_module, metadata
        for name in ("velquarry", "numpy", "implicit", "scipy", "threadpoolctl"):
            try:
                versions[name] = metadata.version(name)
            except metadata.PackageNotFoundError:
                pass
        out["versions"] = versions
        for module in ("_kernel_fit_bpr", "_kernel_types"):
            import_module(f"{HYBRID}.{module}")
        for module in ("_kernel_predict", "_kernel_similarity", "_kernel_train"):
            import_module(f"{TWO_TOWER}.{module}")
        with contextlib.suppress(ImportError):  # its OpenMP runtime, if it brings its own
            import_module("implicit.cpu.bpr")
        try:
            from threadpoolctl import threadpool_info
            out["pools"] = [{k: p.get(k) for k in ("user_api", "internal_api", "version",
                                                   "num_threads", "architecture", "filepath")}
                            for p in threadpool_info()]
        except ImportError:
            out["pools"] = None
        return out


def worker_main():
    # The pipe is the original stdout; anything the kernels print goes to stderr instead.
    channel = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    worker = Worker()
    for line in sys.stdin:
        request = json.loads(line)
        try:
            op = request["op"]
            if op == "info":
                reply = worker.info()
            elif op == "time":
                reply = worker.time(request["spec"], request["inner"])
            elif op == "drop":
                worker.cases.clear()
                worker.objects.clear()
                worker.datasets.clear()
                reply = None
            else:
                raise ValueError(op)
            channel.write(json.dumps({"ok": reply}) + "\n")
        except Exception as error:  # report it to the parent, keep serving
            import traceback
            traceback.print_exc()
            channel.write(json.dumps({"error": f"{type(error).__name__}: {error}"}) + "\n")
        channel.flush()


# --------------------------------------------------------------------------------------------
# Parent side: the workers, the machine's limits, the rows and the table.

class WorkerProcess:
    def __init__(self, python, label, pythonpath=None):
        env = dict(os.environ)
        if pythonpath:
            env["PYTHONPATH"] = pythonpath + os.pathsep + env.get("PYTHONPATH", "")
        self.label = label
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([python, os.path.abspath(__file__), "--worker"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, env=env, text=True, bufsize=1)

    def call(self, **request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            self.log.seek(0)
            raise RuntimeError(f"worker {self.label} died:\n{self.log.read()[-3000:]}")
        reply = json.loads(line)
        if "error" in reply:
            raise RuntimeError(f"worker {self.label}: {reply['error']}")
        return reply["ok"]

    def close(self):
        with contextlib.suppress(Exception):
            self.proc.stdin.close()
            self.proc.wait(timeout=30)


PROBE_SOURCE = r"""
// Float throughput of separate multiplies and adds, never fused: the file is compiled with
// -ffp-contract=off, so no multiply and add pair may become an FMA (and the multiply chains and
// the add chains never feed each other anyway). Each chain depends only on itself, and there are
// more chains than (pipes x latency), so the loop is bound by the pipes' throughput, not by the
// latency of one operation. The factor 1.0 and the term 0.0 come in as arguments, so the
// compiler can neither fold them nor know that the values never change.
#define PROBE(NAME, TARGET, LANES, CHAINS)                                                    \
    typedef float NAME##_v __attribute__((vector_size(LANES * 4)));                          \
    extern "C" __attribute__((target(TARGET))) float NAME(long n, float m, float c) {       \
        NAME##_v vm, vc, p[CHAINS], s[CHAINS];                                               \
        for (int l = 0; l < LANES; ++l) { vm[l] = m; vc[l] = c; }                            \
        _Pragma("GCC unroll 16") for (int j = 0; j < CHAINS; ++j)                            \
            for (int l = 0; l < LANES; ++l) { p[j][l] = 1.5f; s[j][l] = 1.5f; }            \
        for (long i = 0; i < n; ++i) {                                                       \
            _Pragma("GCC unroll 16") for (int j = 0; j < CHAINS; ++j) p[j] = p[j] * vm;     \
            _Pragma("GCC unroll 16") for (int j = 0; j < CHAINS; ++j) s[j] = s[j] + vc;     \
        }                                                                                    \
        float total = 0.0f;                                                                  \
        _Pragma("GCC unroll 16") for (int j = 0; j < CHAINS; ++j)                            \
            total += p[j][0] + s[j][LANES - 1];                                              \
        return total;                                                                        \
    }
// 7 + 7 chains and 2 constants fill AVX2's 16 registers; AVX-512 has 32 for 12 + 12.
PROBE(mul_add_256, "avx2", 8, 7)
PROBE(mul_add_512, "avx512f", 16, 12)
"""
PROBE_FLOPS = {"256": 2 * 7 * 8, "512": 2 * 12 * 16}  # flops per loop iteration


def cpu_flags():
    with contextlib.suppress(OSError), open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def cpu_model():
    with contextlib.suppress(OSError), open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or platform.machine()


def in_threads(count, fn):
    """Runs fn(t) on `count` threads at once (the callees release the interpreter lock);
    returns the wall seconds."""
    barrier = threading.Barrier(count + 1)

    def body(t):
        barrier.wait()
        fn(t)
    threads = [threading.Thread(target=body, args=(t,)) for t in range(count)]
    for thread in threads:
        thread.start()
    start = time.perf_counter()
    barrier.wait()
    for thread in threads:
        thread.join()
    return time.perf_counter() - start


def measure_limits(thread_counts, directory, target, repeats):
    """{'256': {t: GFLOP/s}, '512': {...}, 'copy': {t: GB/s}, 'notes': [...]}: the best of
    `repeats` runs at each thread count (a peak: load from elsewhere only lowers it)."""
    import numpy as np
    limits = {"notes": []}
    compiler = shutil.which("g++")
    flags = cpu_flags()
    if compiler:
        source = os.path.join(directory, "probe.cpp")
        library = os.path.join(directory, "probe.so")
        with open(source, "w") as f:
            f.write(PROBE_SOURCE)
        build = subprocess.run([compiler, "-O2", "-std=c++17", "-ffp-contract=off", "-fPIC",
                                "-shared", source, "-o", library], capture_output=True, text=True)
        if build.returncode:
            limits["notes"].append("peak probe: g++ failed: " + build.stderr.strip()[:200])
        else:
            objdump = shutil.which("objdump")
            if objdump:
                text = subprocess.run([objdump, "-d", library], capture_output=True,
                                      text=True).stdout
                limits["notes"].append("peak probe: " + (
                    "FMA found in the probe!" if "vfmadd" in text else "no FMA in the probe"))
            lib = ctypes.CDLL(library)
            for width, needed in (("256", "avx2"), ("512", "avx512f")):
                if needed not in flags:
                    continue
                fn = getattr(lib, f"mul_add_{width}")
                fn.argtypes, fn.restype = [ctypes.c_long, ctypes.c_float, ctypes.c_float], \
                    ctypes.c_float
                n = 1 << 16
                while True:  # calibrate one thread's run to about `target` seconds
                    seconds = in_threads(1, lambda _: fn(n, 1.0, 0.0))
                    if seconds > target / 4:
                        break
                    n *= 4
                n = max(1, int(n * target / seconds))
                limits[width] = {}
                for t in thread_counts:
                    best = min(in_threads(t, lambda _: fn(n, 1.0, 0.0)) for _ in range(repeats))
                    limits[width][t] = t * n * PROBE_FLOPS[width] / best / 1e9
    else:
        limits["notes"].append("peak probe: no g++ found, no share of peak")
    # Copy bandwidth: bytes read plus bytes written per second by np.copyto on arrays far
    # larger than the caches, each thread copying its own slice.
    size = 1 << 26  # floats: 256 MiB per array
    src = np.ones(size, np.float32)
    dst = np.zeros(size, np.float32)
    limits["copy"] = {}
    for t in thread_counts:
        bounds = np.linspace(0, size, t + 1).astype(int)

        def copy(i):
            np.copyto(dst[bounds[i]:bounds[i + 1]], src[bounds[i]:bounds[i + 1]])
        best = min(in_threads(t, copy) for _ in range(repeats))
        limits["copy"][t] = 2 * size * 4 / best / 1e9
    # t threads can always do what fewer did: a lower figure is load from other work.
    for table in ("256", "512", "copy"):
        if table in limits:
            values = limits[table]
            for low, high in zip(thread_counts, thread_counts[1:]):
                values[high] = max(values[high], values[low])
    return limits


class Side:
    """One timed thing: `where` is 'vq' (velquarry, run in every build's worker) or 'ref'
    (reference code, run in this interpreter's worker)."""

    def __init__(self, label, where, spec, threads, flops=None, bytes_=None):
        self.label, self.where, self.spec, self.threads = label, where, spec, threads
        self.flops, self.bytes = flops, bytes_  # per unit of work, for the share of the limits


class Group:
    """Sides timed together, round after round; `lines` pairs a side with its reference
    (None: the side alone). A group with a `curve` prints it instead of table lines: per size,
    a dict of its label fields, the index of its 1-thread side ('one') and the indices of its
    sides by thread count ('team'). `target`: seconds per timing, if not the run's."""

    def __init__(self, key, title, unit, sides, lines, data, curve=None, target=None):
        self.key, self.title, self.unit, self.sides, self.lines = key, title, unit, sides, lines
        self.data = data  # data sets used
        self.curve, self.target = curve, target


def thread_counts(cores):
    counts, t = [], 1
    while t < cores:
        counts.append(t)
        t *= 2
    return counts + [cores]


def make_groups(sizes, cores, peer, teams=None):
    """Every row group, naming the data sets it needs by their keys in build_datasets; `peer`:
    whether implicit's BPR can run here; `teams`: the team sizes of the team curves (default:
    `cores` alone)."""
    counts = thread_counts(cores)
    top = cores
    groups = []

    # Hybrid fits: fit_bpr against implicit's BPR, thread scaling, WARP examples per second.
    for k in (32, 64, 128):
        sides = []
        team = counts if k == 64 else sorted({1, top})
        for t in team:
            sides.append(Side(f"fit_bpr k={k}", "vq",
                              dict(kind="hybrid", kernel="fit_bpr", data="hybrid", k=k,
                                   threads=t), t))
        for t in sorted({1, top}) if peer else []:
            sides.append(Side(f"implicit BPR k={k}", "ref",
                              dict(kind="implicit_bpr", data="hybrid", k=k, threads=t), t))
        vq = {s.threads: i for i, s in enumerate(sides) if s.where == "vq"}
        ref = {s.threads: i for i, s in enumerate(sides) if s.where == "ref"}
        lines = [(vq[t], ref[t]) for t in sorted({1, top})] if peer else [(vq[1], None)]
        for t in team[1:]:
            lines.append((vq[t], vq[1]))
        if peer and top > 1:
            lines.append((ref[top], ref[1]))
        groups.append(Group("fit_bpr", f"fit_bpr vs implicit BPR, k={k}" if peer else
                            f"fit_bpr, k={k}", "updates/s", sides, lines, ["hybrid"]))
    sides = [Side("fit_bpr tags k=30", "vq",
                  dict(kind="hybrid", kernel="fit_bpr", data="tags", k=30, alpha=1e-6,
                       threads=t), t) for t in counts]
    groups.append(Group("fit_bpr_tags", "fit_bpr with shared tag features, k=30, "
                        "alpha 1e-6", "updates/s", sides,
                        [(0, None)] + [(i, 0) for i in range(1, len(sides))], ["tags"]))
    sides = [Side("fit_warp k=64", "vq",
                  dict(kind="hybrid", kernel="fit_warp", data="hybrid", k=64, threads=1,
                       examples=sizes["warp_examples"]), 1),
             Side("fit_warp_kos k=64", "vq",
                  dict(kind="hybrid", kernel="fit_warp_kos", data="hybrid", k=64, threads=1,
                       examples=sizes["kos_users"]), 1)]
    groups.append(Group("fit_warp", "fit_warp, fit_warp_kos (k=5, n=10)", "examples/s",
                        sides, [(0, None), (1, None)], ["hybrid"]))

    # Two-tower scoring, training and similarity against NumPy, thread scaling.
    def tower_flops(out_dim):
        return 2 * D * H + 2 * H * out_dim

    for key in ("uxi_small", "uxi_wide"):
        n_users, n_items, out_dim = sizes[key]
        flops = 2 * out_dim + tower_flops(out_dim) / n_items  # per score
        team = counts if key == "uxi_small" else sorted({1, top})
        sides = []
        for t in team:
            sides.append(Side(f"predict_user_items {count(n_users)}x{count(n_items)}", "vq",
                              dict(kind="two_tower", kernel="predict_user_items", data=key,
                                   side="vq", threads=t), t, flops=flops))
        for t in sorted({1, top}):
            sides.append(Side("numpy matmul(tower(users), items.T)", "ref",
                              dict(kind="two_tower", kernel="predict_user_items", data=key,
                                   side="numpy", threads=t), t, flops=flops))
        vq = {s.threads: i for i, s in enumerate(sides) if s.where == "vq"}
        ref = {s.threads: i for i, s in enumerate(sides) if s.where == "ref"}
        lines = [(vq[t], ref[t]) for t in sorted({1, top})] + \
            [(vq[t], vq[1]) for t in team[1:]]
        groups.append(Group("predict_user_items",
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
                      dict(kind="two_tower", kernel="predict_pairs", data=key, side="vq",
                           threads=t), t, flops=flops) for t in team]
        refs = [(1, "numpy"), (1, "numpy_distinct")]
        if key == "pairs" and top > 1:
            refs.append((top, "numpy_distinct"))
        for t, side in refs:
            label = "numpy both towers per pair" if side == "numpy" else \
                "numpy once per distinct id"
            sides.append(Side(label, "ref", dict(kind="two_tower", kernel="predict_pairs",
                                                 data=key, side=side, threads=t), t,
                              flops=flops))
        index = {(s.where, s.spec["side"], s.threads): i for i, s in enumerate(sides)}
        lines = [(index["vq", "vq", 1], index["ref", "numpy", 1]),
                 (index["vq", "vq", 1], index["ref", "numpy_distinct", 1])]
        if key == "pairs" and top > 1:
            lines.append((index["vq", "vq", top], index["ref", "numpy_distinct", top]))
        lines += [(index["vq", "vq", t], index["vq", "vq", 1]) for t in team[1:]]
        groups.append(Group("predict_pairs", "predict_pairs, D=64 H=128 O=32 (share: "
                            "flops of each distinct id's towers and the dots)", "pairs/s",
                            sides,
                            lines, [key]))

    n_ids, n_examples = sizes["train"]
    flops = 3 * 3 * tower_flops(64)  # user, positive, negative rows; ~3x a forward pass each
    sides = [Side(f"fit_two_tower {count(n_examples)} examples", "vq",
                  dict(kind="two_tower", kernel="fit_two_tower", data="train", threads=t), t,
                  flops=flops) for t in counts]
    groups.append(Group("fit_two_tower", f"fit_two_tower, D={D} H={H} O=64 (share: 3x "
                        "forward flops)", "examples/s", sides,
                        [(0, None)] + [(i, 0) for i in range(1, len(sides))], ["train"]))

    n_rows = sizes["rows"]
    for kernel, label in (("dot_product", "np.einsum('ij,ij->i')"),
                          ("cosine_similarity", "numpy einsum / (norm*norm + eps)")):
        team = counts if kernel == "dot_product" else sorted({1, top})
        sides = [Side(f"{kernel} {count(n_rows)}x64", "vq",
                      dict(kind="two_tower", kernel=kernel, data="rows", side="vq", threads=t),
                      t, bytes_=2 * 64 * 4 + 4) for t in team]
        sides.append(Side(label, "ref", dict(kind="two_tower", kernel=kernel, data="rows",
                                             side="numpy", threads=1), 1, bytes_=2 * 64 * 4 + 4))
        lines = [(0, len(sides) - 1)]
        if top > 1:
            lines.append((len(team) - 1, len(sides) - 1))
        lines += [(i, 0) for i in range(1, len(team))]
        groups.append(Group(kernel, f"{kernel} vs NumPy (NumPy on 1 thread)", "rows/s",
                            sides, lines, ["rows"]))

    # Teams: one call on each team size against the same call on 1, over sizes doubling.
    teams = teams or [top]
    vs = f"{', '.join(map(str, teams))} threads vs 1"
    for curve in team_curves(sizes) if top > 1 else ():
        sides, rows = [], []
        for call in curve["calls"]:
            row = dict(call, one=len(sides), team={})
            for t in [1] + teams:
                row["team"][t] = len(sides)
                sides.append(Side(f"{curve['kernel']} {call['what']}", "vq",
                                  dict(kind="team_call", kernel=curve["kernel"], data="sweep",
                                       part=curve["part"], args=call["args"], threads=t,
                                       calls=True), t))
            rows.append(row)
        if rows:
            groups.append(Group(curve["key"], f"{curve['kernel']}, {curve['what']}: {vs}",
                                "calls", sides, [], ["sweep"], curve=rows,
                                target=sizes["team_seconds"]))
    return groups


def count(n):
    """10000 -> '10k', 1000000 -> '1M' (exact multiples only)."""
    for scale, suffix in ((1_000_000, "M"), (1_000, "k")):
        if n >= scale and n % scale == 0:
            return f"{n // scale}{suffix}"
    return str(n)


def fmt_rate(value):
    for scale, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= scale:
            return f"{value / scale:.3g}{suffix}"
    return f"{value:.3g}"


def where_from(path):
    """'numpy.libs/libscipy_openblas64_-1234.so' from a library's full path."""
    return os.path.join(*os.path.normpath(path).split(os.sep)[-2:]) if path else "?"


def fmt_ratio(value):
    return f"{value:.2g}" if value < 0.1 else f"{value:.2f}" if value < 100 else f"{value:.0f}"


def main():
    parser = argparse.ArgumentParser(
        description="velquarry benchmarks: one table of ratios measured in the same run.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="row groups: fit_bpr fit_bpr_tags fit_warp predict_user_items predict_pairs "
               "fit_two_tower dot_product cosine_similarity teams (teams_dot teams_cosine "
               "teams_pairs teams_narrow teams_repeated teams_user_items teams_candidates)")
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
        worker_main()
        return

    sizes = dict(QUICK if args.quick else FULL)
    rounds = args.rounds or sizes["rounds"]
    cores = max(1, args.threads)
    try:
        teams = sorted({int(t) for t in args.team_threads.split(",")}) if args.team_threads \
            else [cores]
    except ValueError:
        parser.error(f"--team-threads {args.team_threads}: not a list of numbers")
    if cores > 1 and not all(2 <= t <= cores for t in teams):
        parser.error(f"--team-threads {args.team_threads}: each from 2 to {cores} (--threads)")
    wanted = [w.strip() for w in args.only.split(",") if w.strip()]
    tmp = tempfile.mkdtemp(prefix="velquarry-bench-")
    workers = []
    try:
        from importlib.util import find_spec
        peer = all(find_spec(name) for name in ("implicit", "scipy"))
        groups = make_groups(sizes, cores, peer, teams)
        groups = [g for g in groups if not wanted or any(w in g.key for w in wanted)]
        if not groups:
            parser.error(f"--only {args.only}: no such row group")
        new = WorkerProcess(sys.executable, "new")
        workers.append(new)
        old = None
        if args.vs or args.vs_path:
            old = WorkerProcess(args.vs or sys.executable, "old", pythonpath=args.vs_path)
            workers.append(old)
        started = time.perf_counter()

        # Header: the machine, the runtimes, the versions, the date.
        print(f"velquarry bench  {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} "
              f"UTC  {'quick' if args.quick else 'full'} run, {rounds} rounds, "
              f"threads up to {cores}")
        print(f"machine: {cpu_model()}, {os.cpu_count()} cores ({cores} used), "
              f"{platform.system()} {platform.release()}, load average "
              f"{os.getloadavg()[0]:.1f} at start")
        flags = cpu_flags()
        units = [u for u in ("avx2", "fma", "avx512f", "avx512vl") if u in flags]
        settings = [f"{name}={os.environ[name]}" for name in (
            "VELQUARRY_ISA", "OMP_NUM_THREADS", "OMP_WAIT_POLICY", "GOMP_SPINCOUNT",
            "OPENBLAS_NUM_THREADS", "OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE") if name in os.environ]
        print(f"vector units: {' '.join(units) or 'none of avx2/avx512f'}; environment: "
              f"{' '.join(settings) or 'no thread or vector-unit settings'}")
        infos = [(w.label, w.call(op="info")) for w in workers]
        commit = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)),
                                 "describe", "--always", "--dirty"], capture_output=True,
                                text=True).stdout.strip()
        for label, info in infos:
            versions = " ".join(f"{k} {v}" for k, v in info["versions"].items())
            name = f"{label} build" if old else "build"
            where = f" ({info['executable']})" if old else ""
            print(f"{name}: python {info['python']}{where}: {versions}"
                  + (f", source {commit}" if label == "new" and commit else ""))
            for pool in info["pools"] or []:
                arch = f" {pool['architecture']}" if pool.get("architecture") else ""
                version = f" {pool['version']}" if pool.get("version") else ""
                print(f"  {pool['user_api']:7s} {pool['internal_api']}{version}{arch}, "
                      f"{pool['num_threads']} threads: {where_from(pool['filepath'])}")
            if info["pools"] is None:
                print("  threadpoolctl not installed there: runtimes not listed"
                      + ("" if label == "old" else ", NumPy's BLAS threads not pinned"))
        if not peer:
            print("implicit (or scipy) not installed: no implicit rows (pip install '.[bench]')")

        counts = sorted({s.threads for g in groups for s in g.sides} | {1, cores})
        limits = measure_limits(counts, tmp, sizes["target_seconds"], 3)
        for width in ("256", "512"):
            if width in limits:
                per = ", ".join(f"{t}: {v:.0f}" for t, v in limits[width].items())
                print(f"no-FMA float peak, {width}-bit, GFLOP/s by threads: {per}")
        print("copy bandwidth, read + write, GB/s by threads: " +
              ", ".join(f"{t}: {v:.1f}" for t, v in limits["copy"].items()))
        for note in limits["notes"]:
            print(note)
        sys.stdout.flush()
        # Cores compute independently: the machine's float peak on t threads is t times one
        # core's (what the probe measures on more threads only adds the load of other work).
        # Copy bandwidth is shared between the cores, so it is taken as measured.
        peak = limits.get("512") or limits.get("256")
        if peak:
            peak = {t: t * peak[1] for t in peak}

        needed = sorted({name for g in groups for name in g.data})
        dirs = build_datasets(needed, sizes, tmp)
        print(f"data generated (seed {SEED}) in {time.perf_counter() - started:.0f} s")
        width = "512" if "512" in limits else "256"
        print("[unit; N s] after a group's title: what its rates count, and the seconds its "
              "timed rounds took")
        if any(not g.curve for g in groups):
            print("rate: work per second, median of rounds; ratio: rate / the rate of the row's "
                  "'vs', median of per-round ratios")
            print("vs: what the ratio compares with, run on xN threads; 'x1' alone: the row's "
                  "own kernel on 1 thread")
            print("no-FMA peak: the float multiplies and adds per second measured above, as "
                  "separate instructions (velquarry fuses none)")
            print(f"share: flops/s over the no-FMA peak ({width}-bit, one core's x threads) or "
                  "bytes/s over the copy bandwidth, at the row's threads")
            if old:
                print("new/old: this build's rate / the other build's, median of per-round "
                      "ratios")
            print()
            wide = 7 + (13 if args.spread else 0)
            head = f"{'row':42s} {'thr':>3s} {'rate':>8s} {'share':>6s}  {'vs':38s} " \
                   f"{'its rate':>8s} {'ratio':>{wide}s}"
            if old:
                head += f" {'old rate':>8s} {'new/old':>{wide}s}"
            print(head)
            print("-" * len(head))
        step = sizes["team_sizes"].step
        # The team curves' columns: every team size's side by side when they fit in WIDE
        # characters, else one block per team size; the call column as wide as its longest.
        call = max([14] + [len(row["what"]) for g in groups for row in g.curve or ()])
        layout = dict(teams=teams, call=call, spread=args.spread, blocks=len(teams) > 1 and len(
            curve_columns(teams, step, old, args.spread, call)) > WIDE)
        curves = False
        for group in groups:
            if group.curve and not curves:  # the teams section's legend and heading, once
                curves = True
                n = str(teams[0]) if len(teams) == 1 else "N"
                print(f"\nteams: one call on {', '.join(map(str, teams))} threads vs the same "
                      "call on 1, as its caller times it (the Python call included)")
                print("mult-adds: the call's multiply-adds, 2^k (with a decimal: not a power of "
                      "two; with repeated ids, each distinct id's tower counted once)")
                print("call: its rows x width, users x items, pairs, or pairs and their distinct "
                      "users+items")
                print(f"1 thread, {n} threads: time per call, median of rounds; {n}/1: the "
                      f"{n}-thread time / the 1-thread time, median of per-round ratios (above 1: "
                      "the team made the call slower)")
                print(f"x{1 << step} step: the {n}-thread time / the row before's, median of "
                      "per-round ratios (below 1: the larger call finished sooner)")
                if old:
                    print(f"old {n} thr, old {n}/1: the other build's; new/old: its {n}-thread "
                          "time / this build's, median of per-round ratios (above 1: this build "
                          "is faster)")
                if layout["blocks"]:
                    print(f"one block per team size: side by side, their columns would be wider "
                          f"than {WIDE} characters")
                else:
                    head = curve_columns(teams, step, old, args.spread, call)
                    print(head)
                    print("-" * len(head))
            try:
                run_group(group, dirs, tmp, new, old, rounds, sizes["target_seconds"], peak,
                          limits["copy"], args.spread, step, layout)
            except RuntimeError as error:  # a build that cannot run a row: say so, go on
                print(f"{group.title}: not measured: {error}", flush=True)
                for worker in workers:
                    if worker.proc.poll() is not None:
                        raise
                    worker.call(op="drop")
        print(f"\ntotal {time.perf_counter() - started:.0f} s")
    finally:
        for worker in workers:
            worker.close()
        shutil.rmtree(tmp, ignore_errors=True)


def run_group(group, dirs, tmp, new, old, rounds, target, peak, copy, spread, step=1,
              layout=None):
    # Resolve data paths into the specs.
    for side in group.sides:
        spec = side.spec
        spec["data"] = dirs[spec["data"]] if not os.path.isabs(spec["data"]) else spec["data"]
        if spec["kind"] == "hybrid":
            name = os.path.basename(spec["data"])
            spec["init"] = model_init(tmp, name, spec["k"])
    # The timed jobs: every velquarry side in every build, every reference side once.
    jobs = []
    for index, side in enumerate(group.sides):
        builds = [new] + ([old] if old and side.where == "vq" else [])
        for worker in builds:
            jobs.append((index, worker))
    if group.curve:
        # A team's threads keep spinning for a while after its call (GNU libgomp's default wait
        # policy), holding cores that a team in the other build's worker would need: a curve
        # times one build's sides together, and waits SETTLE_SECONDS whenever the worker changes.
        jobs.sort(key=lambda job: job[1] is not new)
    # Warm-up (first touch of data and model pages, thread start) and calibration: calls too
    # short for the clock are repeated `inner` times within one timing, a count that each build
    # sets for itself (a slow build's count would make a fast one's timing too short to read,
    # and the reverse would keep the slow one busy for minutes).
    # Fits restore (and so touch) their model before every epoch and run for seconds: one epoch
    # per round, no warm-up, and two rounds fewer (at least 3).
    # A curve's calls take microseconds, and a call on a team now and then waits milliseconds
    # for a thread (its start, or a wake-up on a busy machine): a count set by such a call would
    # make the timings a few calls long. Its count comes from the fastest of three short timings.
    target = group.target or target
    inner = {}
    fits = all(s.spec["kind"] in ("hybrid", "implicit_bpr") for s in group.sides)
    for index, worker in jobs:
        if fits:
            inner[index, worker.label] = 1
            continue
        spec = group.sides[index].spec
        seconds, _ = worker.call(op="time", spec=spec, inner=1)
        if group.curve:
            calls = max(1, min(10_000, math.ceil(target / 20 / max(seconds, 1e-7))))
            seconds = min(worker.call(op="time", spec=spec, inner=calls)[0]
                          for _ in range(3)) / calls
        inner[index, worker.label] = max(1, min(100_000, math.ceil(target / max(seconds, 1e-7))))
    if fits:
        rounds = max(3, rounds - 2)
    rates = {}
    started = time.perf_counter()
    last = None
    for r in range(rounds):
        order = jobs if r % 2 == 0 else jobs[::-1]
        for index, worker in order:
            if group.curve and last is not None and worker is not last:
                time.sleep(SETTLE_SECONDS)
            last = worker
            seconds, work = worker.call(op="time", spec=group.sides[index].spec,
                                        inner=inner[index, worker.label])
            rates.setdefault((index, worker.label), []).append(work / seconds)
    for worker in (new, old):
        if worker:
            worker.call(op="drop")

    def ratio(a, b, width):
        values = [x / y for x, y in zip(rates[a], rates[b])]
        text = fmt_ratio(statistics.median(values))
        if spread:
            text += f" [{fmt_ratio(min(values))}-{fmt_ratio(max(values))}]"
        return f"{text:>{width + (13 if spread else 0)}s}"

    print(f"{group.title} [{group.unit}; {time.perf_counter() - started:.0f} s]")
    if group.curve:
        print_curve(group, rates, old, ratio, step, layout)
        return
    for index, ref in group.lines:
        side = group.sides[index]
        label = f"  {side.label}"
        rate = statistics.median(rates[index, "new"])
        share = ""
        if side.flops and peak and side.threads in peak:
            share = f"{100 * rate * side.flops / 1e9 / peak[side.threads]:5.1f}%"
        elif side.bytes and side.threads in copy:
            share = f"{100 * rate * side.bytes / 1e9 / copy[side.threads]:5.1f}%"
        line = f"{label[:42]:42s} {side.threads:3d} {fmt_rate(rate):>8s} {share:>6s}  "
        if ref is not None:
            other = group.sides[ref]
            what = f"x{other.threads}" if other.label == side.label else \
                f"{other.label} x{other.threads}"
            line += f"{what[:38]:38s} {fmt_rate(statistics.median(rates[ref, 'new'])):>8s} " \
                    f"{ratio((index, 'new'), (ref, 'new'), 7)}"
        else:
            line += f"{'':38s} {'':>8s} {'':>{7 + (13 if spread else 0)}s}"
        if old and side.where == "vq":
            line += f" {fmt_rate(statistics.median(rates[index, 'old'])):>8s} " \
                    f"{ratio((index, 'new'), (index, 'old'), 7)}"
        print(line.rstrip(), flush=True)


def curve_columns(teams, step, old, spread, call=14):
    """The heading of the team curves' columns, those of the team sizes `teams` side by side;
    `step`: the log2 of one row's size over the row's before; `call`: the call column's width."""
    wide = 13 if spread else 0
    head = f"  {'mult-adds':9s} {'call':{call}s} {'1 thread':>9s}"
    for t in teams:
        head += f" {f'{t} threads':>10s} {f'{t}/1':>{6 + wide}s} " \
                f"{f'x{1 << step} step':>{8 + wide}s}"
        if old:
            head += f" {f'old {t} thr':>10s} {f'old {t}/1':>{8 + wide}s} " \
                    f"{'new/old':>{7 + wide}s}"
    return head


def print_curve(group, rates, old, ratio, step, layout):
    """One line per size: the times per call on 1 thread and on each team, and ratios of them as
    medians of per-round ratios (of rates, the inverse times: a time ratio is the rates' ratio
    the other way round). With `layout['blocks']`, the lines of one team size after another."""
    teams = layout["teams"]
    for block in [[t] for t in teams] if layout["blocks"] else [teams]:
        if layout["blocks"]:
            print(curve_columns(block, step, old, layout["spread"], layout["call"]))
        previous = None
        for row in group.curve:
            one = row["one"]
            madds = math.log2(row["madds"])
            power = f"2^{madds:.0f}" if row["madds"] == 1 << round(madds) else f"2^{madds:.1f}"
            line = f"  {power:9s} {row['what']:{layout['call']}s} " \
                   f"{fmt_time(1 / statistics.median(rates[one, 'new'])):>9s}"
            for t in block:
                team = row["team"][t]
                line += f" {fmt_time(1 / statistics.median(rates[team, 'new'])):>10s} " \
                        f"{ratio((one, 'new'), (team, 'new'), 6)} "
                if previous is not None and row["k"] - previous["k"] == step:
                    line += ratio((previous["team"][t], "new"), (team, "new"), 8)
                else:
                    line += " " * len(ratio((team, "new"), (team, "new"), 8))
                if old:
                    line += f" {fmt_time(1 / statistics.median(rates[team, 'old'])):>10s} " \
                            f"{ratio((one, 'old'), (team, 'old'), 8)} " \
                            f"{ratio((team, 'new'), (team, 'old'), 7)}"
            print(line.rstrip(), flush=True)
            previous = row


def fmt_time(seconds):
    """Three significant digits in µs, ms or s."""
    for scale, unit in ((1e6, "µs"), (1e3, "ms"), (1, "s")):
        if seconds * scale < 999.5 or scale == 1:
            return f"{seconds * scale:#.3g}".rstrip(".") + f" {unit}"


if __name__ == "__main__":
    main()
