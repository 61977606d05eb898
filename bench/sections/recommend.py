"""Recommendation: each user's top k items of a two-tower model, the seen ones left out.

top_k_user_items, from user ids (the users' towers run inside its time), against what a user
would run instead on the same item vectors (the item tower's outputs from item_tower_outputs,
bit for bit the model's):

  scoring alone     predict_user_items in chunks of 128 users into one reused buffer, with no
                    selection: the time the selection has to hide behind;
  chunked recipe    the guide's former route: the same chunks, each on a team of the row's
                    threads, then np.argpartition and a sort of each user's k, on one thread;
  faiss             faiss-cpu's IndexFlatIP.search (exact inner-product top k), its index built
                    and the users' exact tower outputs (user_tower_outputs) made before timing,
                    its OpenMP and BLAS threads set to the row's;
  implicit          implicit's implicit.cpu.topk.topk on the same vectors (its num_threads and
                    BLAS threads set to the row's);

and top_k_user_items again with 50 random items left out of each user's list (a CSR pair, as
SciPy's interactions[user_ids] gives), against the call without them.

One group per O (32, 64), k (10, 100) and thread count (1 and --threads): on 1 thread the first
2,000 users, on the team 10,000 (--quick: 200 and 1,000), against 100,000 items (--quick:
20,000); D=64, H=128, normal random parameters as every two-tower section. A rate counts scores,
users x items, per second. Every output array is made before timing, as a serving loop would.

After a group's lines: each route's peak resident memory beyond its inputs, measured in a fresh
process of this interpreter per route (one call, after its data, model, index and outputs are
made; the outputs' pages are first touched by the call, so they count).

The hybrid model (groups recommend_hybrid_*): each user's top k with top_k_items, from feature
rows (the representations of the call's users and of every item made inside its time), against
the guide's former SciPy and NumPy route (representations by SciPy's sparse products, the
users x items matrix by a BLAS product and two broadcast adds, then np.argpartition and a sort
of each user's k, in blocks of 1,000 users); top_k_items alone, from representations given,
with its share of the no-FMA peak (no_components multiply-adds per score); and the
representations, user_representations and item_representations, against SciPy's products.
10,000 users x 50,000 items on the team, 2,000 users on 1 thread (--quick: 1,000 and 200 users,
10,000 items), no_components 64, every row its own indicator feature and 3 of 100 shared tags
at weight 0.5; normal random embeddings and biases.
"""
import json
import os
import subprocess
import sys

from harness import D, H, HYBRID, TABLE, TWO_TOWER, Case, Group, Side, count, numpy_tower, \
    tower_flops, tower_model, two_tower_data

GROUPS = "recommend (recommend_two_tower_o32_k10_1thr ... recommend_two_tower_o64_k100_8thr, " \
    "recommend_hybrid_k10_1thr ... recommend_hybrid_k100_8thr, recommend_hybrid_repr_1thr ...)"
FULL = dict(items=100_000, users=(2_000, 10_000), outs=(32, 64), ks=(10, 100), seen=50,
            chunk=128, memory=True,
            hybrid=dict(items=50_000, users=(2_000, 10_000), components=64, tags=100,
                        tags_per_row=3, block=1_000))
QUICK = dict(items=20_000, users=(200, 1_000), outs=(32, 64), ks=(10, 100), seen=50,
             chunk=128, memory=False,
             hybrid=dict(items=10_000, users=(200, 1_000), components=64, tags=100,
                         tags_per_row=3, block=1_000))
USER_ROWS = 20_000      # rows of the user tower's embedding table; a group's users come from it
PACKAGES = ("faiss-cpu", "implicit", "scipy")
RUNTIMES = (f"{TWO_TOWER}._kernel_recommend", f"{TWO_TOWER}._kernel_predict",
            f"{HYBRID}._kernel_recommend", "faiss",
            "implicit.cpu.topk")  # faiss and implicit may bring their own OpenMP and BLAS


def peers():
    """The peers installed here: a subset of ('faiss', 'implicit')."""
    from importlib.util import find_spec
    return tuple(name for name in ("faiss", "implicit") if find_spec(name))


def notes():
    missing = [name for name in ("faiss", "implicit") if name not in peers()]
    return [f"{' and '.join(missing)} not installed: no {' or '.join(missing)} rows in the "
            "recommend section (pip install '.[bench]')"] if missing else []


# --------------------------------------------------------------------------------------------
# Data.

def dataset_name(out_dim):
    # After every other section's data set name, so that adding these leaves the seeds of the
    # others in a full run as they were.
    return f"zrecommend_o{out_dim}"


def exact_item_outputs(data):
    """The item tower's output of every item: item_tower_outputs' bits when this interpreter's
    build has it, else NumPy's tower (the same values to rounding; timing reads either)."""
    import numpy as np
    try:
        from importlib import import_module
        fn = import_module(f"{TWO_TOWER}._kernel_recommend").item_tower_outputs
    except (ImportError, AttributeError):
        item = {k[5:]: v for k, v in data.items() if k.startswith("item_")}
        return numpy_tower(item, data["item_e"]).astype(np.float32)
    n_items = data["item_e"].shape[0]
    out = np.empty((n_items, data["item_w2"].shape[1]), np.float32)
    fn(np.arange(n_items, dtype=np.int32), out, tower_model(data), 0)
    return out


def datasets(sizes):
    import numpy as np

    def make(out_dim):
        def build(rng):
            n_items, n_users = sizes["items"], max(sizes["users"])
            data = two_tower_data(rng, USER_ROWS, n_items, out_dim)
            data["item_out"] = exact_item_outputs(data)
            # Distinct users; a group takes the first n of them, and their rows of `seen`.
            data["users"] = rng.permutation(USER_ROWS)[:n_users].astype(np.int32)
            # Each user's seen items: `seen` draws, unsorted, a repeat now and then.
            data["seen_indptr"] = np.arange(0, (n_users + 1) * sizes["seen"], sizes["seen"],
                                            dtype=np.int32)
            data["seen_indices"] = rng.integers(0, n_items, n_users * sizes["seen"],
                                                dtype=np.int32)
            return data
        return build

    def hybrid(rng):
        h = sizes["hybrid"]
        data = {}
        for side, rows in (("user", max(h["users"])), ("item", h["items"])):
            # Row r: its own indicator (column r, weight 1), then tags_per_row of the tags
            # (columns rows, rows + 1, ...) at weight 0.5.
            per_row = 1 + h["tags_per_row"]
            cols = np.empty((rows, per_row), np.int32)
            cols[:, 0] = np.arange(rows)
            cols[:, 1:] = rows + np.sort(rng.random((rows, h["tags"])).argsort(axis=1)[
                :, :h["tags_per_row"]], axis=1)
            values = np.full(cols.shape, 0.5, np.float32)
            values[:, 0] = 1.0
            data[f"{side}_indptr"] = np.arange(0, cols.size + 1, per_row, dtype=np.int32)
            data[f"{side}_indices"] = cols.ravel()
            data[f"{side}_data"] = values.ravel()
            features = rows + h["tags"]
            data[f"{side}_embeddings"] = rng.standard_normal((features, h["components"]),
                                                             dtype=np.float32) * 0.1
            data[f"{side}_biases"] = rng.standard_normal(features, dtype=np.float32) * 0.1
        return data

    made = {dataset_name(o): make(o) for o in sizes["outs"]}
    made[HYBRID_DATA] = hybrid
    return made


# --------------------------------------------------------------------------------------------
# Worker side.

def top_k_in_chunks(model, users, item_vectors, k, buffer, top_items, top_scores, threads,
                    predict_user_items):
    """The guide's former recipe: chunks of buffer.shape[0] users scored into one buffer, each
    row's k best picked with np.argpartition and sorted, best first."""
    import numpy as np
    chunk_users = buffer.shape[0]
    for start in range(0, len(users), chunk_users):
        chunk = users[start:start + chunk_users]
        scores = buffer[:len(chunk)]
        predict_user_items(chunk, item_vectors, scores, model, threads)
        best = np.argpartition(scores, -k, axis=1)[:, -k:]
        best_scores = np.take_along_axis(scores, best, axis=1)
        order = np.argsort(-best_scores, axis=1)
        top_items[start:start + len(chunk)] = np.take_along_axis(best, order, axis=1)
        top_scores[start:start + len(chunk)] = np.take_along_axis(best_scores, order, axis=1)


def recommend(worker, spec):
    from importlib import import_module
    import numpy as np
    d = worker.data(spec["data"])
    threads, k, n_users, route = spec["threads"], spec["k"], spec["users"], spec["route"]
    users, item_out = d["users"][:n_users], d["item_out"]
    n_items = item_out.shape[0]
    work = n_users * n_items
    model = worker.shared(("model", spec["data"]), lambda: tower_model(d))

    if route in ("top_k", "top_k_seen"):
        fn = import_module(f"{TWO_TOWER}._kernel_recommend").top_k_user_items
        top_items = np.empty((n_users, k), np.int32)
        top_scores = np.empty((n_users, k), np.float32)
        seen = {}
        if route == "top_k_seen":
            indptr = d["seen_indptr"][:n_users + 1]
            seen = dict(exclude_indptr=indptr, exclude_indices=d["seen_indices"][:indptr[-1]])

        def run():
            fn(users, item_out, top_items, top_scores, model, threads, **seen)
        return Case(run, work)

    if route in ("scoring", "recipe"):
        predict_user_items = import_module(f"{TWO_TOWER}._kernel_predict").predict_user_items
        buffer = np.empty((spec["chunk"], n_items), np.float32)
        if route == "scoring":
            def run():
                for start in range(0, n_users, len(buffer)):
                    chunk = users[start:start + len(buffer)]
                    predict_user_items(chunk, item_out, buffer[:len(chunk)], model, threads)
            return Case(run, work)
        top_items = np.empty((n_users, k), np.intp)
        top_scores = np.empty((n_users, k), np.float32)

        def run():
            top_k_in_chunks(model, users, item_out, k, buffer, top_items, top_scores, threads,
                            predict_user_items)
        return Case(run, work)

    # The peers get the users' exact tower outputs, made before timing.
    def user_outputs():
        out = np.empty((n_users, item_out.shape[1]), np.float32)
        import_module(f"{TWO_TOWER}._kernel_recommend").user_tower_outputs(users, out, model, 0)
        return out
    queries = worker.shared(("queries", spec["data"], n_users), user_outputs)
    if route == "faiss":
        import faiss
        index = worker.shared(("faiss", spec["data"]), lambda: faiss.IndexFlatIP(
            item_out.shape[1]))
        if index.ntotal == 0:
            index.add(item_out)
        distances = np.empty((n_users, k), np.float32)
        labels = np.empty((n_users, k), np.int64)

        def run():
            faiss.omp_set_num_threads(threads)
            index.search(queries, k, D=distances, I=labels)
        return Case(run, work, blas=threads)
    from implicit.cpu.topk import topk

    def run():
        topk(item_out, queries, k, num_threads=threads)
    return Case(run, work, blas=threads)


HYBRID_DATA = "zrecommend_tags"  # after the two-tower sets: their seeds stay as they were


def hybrid_model(d):
    """A FastBrimTessel over the data set's embeddings and biases (not copied), AdaGrad state
    at its start; its scales are 1."""
    from importlib import import_module
    import numpy as np
    kt = import_module(f"{HYBRID}._kernel_types")
    arrays = []
    for side in ("item", "user"):
        emb, biases = d[f"{side}_embeddings"], d[f"{side}_biases"]
        arrays += [emb, np.ones_like(emb), np.zeros_like(emb), biases, np.ones_like(biases),
                   np.zeros_like(biases)]
    return kt.FastBrimTessel(*arrays, d["user_embeddings"].shape[1], 0, 0.05, 0.95, 1e-6, 10)


def hybrid_features(d, side, rows):
    """The first `rows` rows of a side's features, as a SciPy CSR matrix."""
    import numpy as np
    import scipy.sparse as sp
    indptr = d[f"{side}_indptr"][:rows + 1]
    return sp.csr_matrix((d[f"{side}_data"][:indptr[-1]], d[f"{side}_indices"][:indptr[-1]],
                          indptr), shape=(rows, d[f"{side}_embeddings"].shape[0]),
                         dtype=np.float32)


def hybrid(worker, spec):
    from importlib import import_module
    import numpy as np
    d = worker.data(spec["data"])
    threads, k, n_users, route = spec["threads"], spec["k"], spec["users"], spec["route"]
    n_items = d["item_indptr"].size - 1
    components = d["user_embeddings"].shape[1]
    model = worker.shared(("hybrid_model", spec["data"]), lambda: hybrid_model(d))
    user_f = hybrid_features(d, "user", n_users)
    item_f = hybrid_features(d, "item", n_items)
    user_ids = np.arange(n_users, dtype=np.int32)
    work = n_users * n_items if k else n_users + n_items  # scores, or representation rows
    top_items = np.empty((n_users, k), np.int32)
    top_scores = np.empty((n_users, k), np.float32)

    if route in ("guide", "scipy_repr"):
        def scipy_representations():
            emb_u, emb_i = d["user_embeddings"], d["item_embeddings"]
            return (user_f @ emb_u, item_f @ emb_i, user_f @ d["user_biases"],
                    item_f @ d["item_biases"])
        if route == "scipy_repr":
            def run():
                scipy_representations()
            return Case(run, work, blas=threads)
        block = spec["block"]
        best = np.empty((n_users, k), np.intp)

        def run():
            users, items, user_bias, item_bias = scipy_representations()
            scores = users @ items.T + user_bias[:, None] + item_bias[None, :]
            for start in range(0, n_users, block):
                rows = scores[start:start + block]
                top = np.argpartition(rows, -k, axis=1)[:, -k:]
                top_s = np.take_along_axis(rows, top, axis=1)
                order = np.argsort(-top_s, axis=1)
                best[start:start + block] = np.take_along_axis(top, order, axis=1)
                top_scores[start:start + block] = np.take_along_axis(top_s, order, axis=1)
        return Case(run, work, blas=threads)

    recommend_module = import_module(f"{HYBRID}._kernel_recommend")
    csr = import_module(f"{HYBRID}._kernel_types").CSRMatrix
    user_csr, item_csr = csr(user_f), csr(item_f)
    user_reps = np.empty((n_users, components + 1), np.float32)
    item_reps = np.empty((n_items, components + 1), np.float32)

    def representations():
        recommend_module.user_representations(user_csr, user_reps, model, threads)
        recommend_module.item_representations(item_csr, item_reps, model, threads)

    def top_k():
        recommend_module.top_k_items(user_ids, user_reps, item_reps, top_items, top_scores,
                                     threads)
    if route == "repr":
        return Case(representations, work)
    if route == "top_k_alone":
        representations()
        return Case(top_k, work)

    def run():
        representations()
        top_k()
    return Case(run, work)


CASES = dict(recommend=recommend, recommend_hybrid=hybrid)


# --------------------------------------------------------------------------------------------
# Memory: each route's peak resident memory beyond its inputs, one call in a fresh process.

MEMORY_PROBE = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
from harness.workers import Worker
from sections import recommend

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))

worker = Worker(recommend.CASES, (), ())
case = worker.build(json.loads(sys.argv[2]))
before = status("VmRSS:")
with open("/proc/self/clear_refs", "w") as f:  # the peak starts again from the current size
    f.write("5")
case.run()
print(status("VmHWM:") - before)
"""


def peak_memory(spec):
    """Bytes: one call's peak resident memory over the resident memory before it, in a fresh
    process (None when it cannot be measured)."""
    bench = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    result = subprocess.run([sys.executable, "-c", MEMORY_PROBE, bench, json.dumps(spec)],
                            capture_output=True, text=True, timeout=600, check=False)
    try:
        return int(result.stdout.split()[-1])
    except (IndexError, ValueError):
        return None


class RecommendTable:
    """The table's lines, then (when `memory`) a line of each route's peak memory. Its legend is
    the table's, printed again above the section's first group."""

    def __init__(self, memory):
        self.memory = memory

    def legend(self, groups, run):
        if self.memory:
            print("\nrecommend: after a group's lines, each route's peak resident memory beyond "
                  "its inputs, one call in a fresh process")
        TABLE.legend(groups, run)

    def lines(self, group, rates, run):
        TABLE.lines(group, rates, run)
        if not self.memory:
            return
        parts = []
        for side in group.sides:
            peak = peak_memory(side.spec)
            parts.append(f"{side.spec['route']} " +
                         ("?" if peak is None else f"{peak / 1e6:.1f} MB"))
        print("    peak memory beyond the inputs, one call: " + ", ".join(parts), flush=True)


# --------------------------------------------------------------------------------------------
# Row groups.

ROUTES = {  # route: (label, where)
    "top_k": ("top_k_user_items", "vq"),
    "top_k_seen": ("top_k_user_items, {seen} seen left out", "vq"),
    "scoring": ("predict_user_items, chunks of {chunk}", "ref"),
    "recipe": ("chunks of {chunk} + np.argpartition", "ref"),
    "faiss": ("faiss IndexFlatIP.search", "ref"),
    "implicit": ("implicit.cpu.topk.topk", "ref"),
}


STYLES = {}  # one style for the section's groups, so that its legend prints once


def style(memory):
    return STYLES.setdefault(memory, RecommendTable(memory))


def two_tower_groups(sizes, setup):
    have = peers()
    n_items = sizes["items"]
    threads = sorted({1, setup.cores})
    users_of = {1: sizes["users"][0], setup.cores: sizes["users"][-1]}
    out = []
    for out_dim in sizes["outs"]:
        name = dataset_name(out_dim)
        flops = 2 * out_dim + tower_flops(out_dim) / n_items  # per score, the users' tower too
        for k in sizes["ks"]:
            for t in threads:
                n_users = users_of[t]
                sides = []
                for route, (label, where) in ROUTES.items():
                    if route in ("faiss", "implicit") and route not in have:
                        continue
                    label = label.format(**sizes)
                    if route == "top_k":
                        label = f"{label} {count(n_users)}x{count(n_items)} k={k}"
                    sides.append(Side(label, where, dict(
                        kind="recommend", route=route, data=name, users=n_users, k=k,
                        chunk=sizes["chunk"], threads=t), t,
                        flops=flops if route in ("top_k", "top_k_seen", "scoring") else None))
                index = {s.spec["route"]: i for i, s in enumerate(sides)}
                lines = [(index["top_k"], index[r]) for r in
                         ("scoring", "recipe", "faiss", "implicit") if r in index]
                lines.append((index["top_k_seen"], index["top_k"]))
                title = f"recommend: two-tower top {k} of {count(n_items)} items, " \
                        f"{count(n_users)} users, D={D} H={H} O={out_dim}, {t} thread" \
                        + ("s" if t > 1 else "")
                out.append(Group(f"recommend_two_tower_o{out_dim}_k{k}_{t}thr", title,
                                 "scores/s", sides, lines, [name], style=style(sizes["memory"])))
    return out


HYBRID_ROUTES = {  # route: (label, where)
    "top_k": ("top_k_items, representations included", "vq"),
    "guide": ("SciPy + users @ items.T + argpartition", "ref"),
    "top_k_alone": ("top_k_items, representations given", "vq"),
    "repr": ("user_ and item_representations", "vq"),
    "scipy_repr": ("SciPy features @ embeddings, @ biases", "ref"),
}


def hybrid_groups(sizes, setup):
    """The hybrid model's rows: per k and thread count, top_k_items from feature rows against
    the guide's former route and top_k_items alone; per thread count, the representations against
    SciPy's products."""
    h = sizes["hybrid"]
    n_items, components = h["items"], h["components"]
    threads = sorted({1, setup.cores})
    users_of = {1: h["users"][0], setup.cores: h["users"][-1]}
    out = []
    for k in sizes["ks"]:
        for t in threads:
            n_users = users_of[t]
            sides = []
            for route in ("top_k", "guide", "top_k_alone"):
                label, where = HYBRID_ROUTES[route]
                sides.append(Side(label, where, dict(
                    kind="recommend_hybrid", route=route, data=HYBRID_DATA, users=n_users,
                    k=k, block=h["block"], threads=t), t,
                    flops=2 * components if route == "top_k_alone" else None))
            title = f"recommend: hybrid top {k} of {count(n_items)} items, {count(n_users)} " \
                    f"users, no_components={components}, {t} thread" + ("s" if t > 1 else "")
            out.append(Group(f"recommend_hybrid_k{k}_{t}thr", title, "scores/s", sides,
                             [(0, 1), (2, None)], [HYBRID_DATA], style=style(sizes["memory"])))
    for t in threads:
        n_users = users_of[t]
        sides = []
        for route in ("repr", "scipy_repr"):
            label, where = HYBRID_ROUTES[route]
            sides.append(Side(label, where, dict(
                kind="recommend_hybrid", route=route, data=HYBRID_DATA, users=n_users, k=0,
                threads=t), t))
        title = f"recommend: hybrid representations of {count(n_users)} users and " \
                f"{count(n_items)} items, {t} thread" + ("s" if t > 1 else "")
        out.append(Group(f"recommend_hybrid_repr_{t}thr", title, "rows/s", sides, [(0, 1)],
                         [HYBRID_DATA], style=style(sizes["memory"])))
    return out


def groups(sizes, setup):
    return two_tower_groups(sizes, setup) + hybrid_groups(sizes, setup)
