"""The teams section: single calls of the four scoring kernels on 1 thread and on each team
size of --team-threads, at sizes that double in multiply-adds (run.py's docstring lists the
curves). A size's sides, 1 thread, every team size and with --vs every build, are timed
alternated within a round; report.TeamCurves prints them."""
import math
import os

from harness import SEED, TWO_TOWER, Case, Group, Side, TeamCurves, numpy_tower, tower_model, \
    two_tower_data

GROUPS = ("teams (teams_dot teams_cosine teams_pairs teams_narrow teams_repeated "
          "teams_user_items teams_candidates)")
# Single calls on 1 thread and on a team, over sizes in multiply-adds (log2).
FULL = dict(
    team_sizes=range(12, 26), team_dims=(16, 64, 256),
    team_towers=((32, 64, 16), (64, 128, 32), (256, 512, 64)),  # D, H, O
    team_candidates=(((16, 32, 16), 100), ((32, 64, 32), 200), ((16, 32, 16), 256)),  # items
    team_narrow=((8, 16, 8), (16, 32, 16)),    # towers of the pairs curves with distinct ids
    team_repeated=(((32, 64, 16), 256),),      # users (and as many items) its ids come from
    team_flat=1 << 25, team_seconds=0.05,      # floats per similarity operand; per timing
)
QUICK = dict(
    team_sizes=range(12, 25, 2), team_dims=(64,), team_towers=((64, 128, 32),),
    team_candidates=(((16, 32, 16), 100),), team_narrow=((8, 16, 8),),
    team_repeated=(((32, 64, 16), 256),),
    team_flat=1 << 24, team_seconds=0.02,
)
RUNTIMES = (f"{TWO_TOWER}._kernel_predict", f"{TWO_TOWER}._kernel_similarity")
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
# What a row's multiply-adds and call count, for the legend.
ABOUT = ("mult-adds: the call's multiply-adds, 2^k (with a decimal: not a power of two; with "
         "repeated ids, each distinct id's tower counted once)",
         "call: its rows x width, users x items, pairs, or pairs and their distinct users+items")


# --------------------------------------------------------------------------------------------
# The calls of each curve, and their data.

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


def datasets(sizes):
    # One data set (in parts, one directory each) for every team curve: a name that sorts
    # between 'rows' and 'tags' (other sections' data sets) keeps the seeds of the other data
    # sets of a full run.
    return dict(sweep=lambda rng: team_data(rng, sizes))


# --------------------------------------------------------------------------------------------
# Worker side.

def team_call(worker, spec):
    """One call of a team curve, on a prefix of the data set's part: the sides of a size
    share their inputs and outputs, so they touch the same memory."""
    from importlib import import_module
    import numpy as np
    path = os.path.join(spec["data"], spec["part"])
    d = worker.data(path)
    kernel, threads, args = spec["kernel"], spec["threads"], spec["args"]
    if kernel in ("dot_product", "cosine_similarity"):
        rows, dim = args["rows"], args["dim"]
        a = d["a"][:rows * dim].reshape(rows, dim)  # views of the flat operands
        b = d["b"][:rows * dim].reshape(rows, dim)
        out = worker.shared(("scores", rows), lambda: np.empty(rows, np.float32))
        fn = getattr(import_module(f"{TWO_TOWER}._kernel_similarity"), kernel)

        def run():
            fn(a, b, out, threads)
        return Case(run, 1)
    model = worker.shared(("model", path), lambda: tower_model(d))
    predict = getattr(import_module(f"{TWO_TOWER}._kernel_predict"), kernel)
    if kernel == "predict_pairs":
        n = args["pairs"]
        users, items = d["pair_users"][:n], d["pair_items"][:n]
        scores = worker.shared(("scores", n), lambda: np.empty(n, np.float32))

        def run():
            predict(users, items, scores, model, threads)
        return Case(run, 1)
    shape = (args["users"], args["items"])
    users, item_out = d["batch"][:shape[0]], d["item_out"][:shape[1]]
    scores = worker.shared(("scores", shape), lambda: np.empty(shape, np.float32))

    def run():
        predict(users, item_out, scores, model, threads)
    return Case(run, 1)


CASES = dict(team_call=team_call)


# --------------------------------------------------------------------------------------------
# Row groups.

def groups(sizes, setup):
    """Teams: one call on each team size against the same call on 1, over sizes doubling (none
    with a single thread)."""
    teams = setup.teams
    style = TeamCurves(teams, sizes["team_sizes"].step, ABOUT)
    vs = f"{', '.join(map(str, teams))} threads vs 1"
    out = []
    for curve in team_curves(sizes) if setup.cores > 1 else ():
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
            out.append(Group(curve["key"], f"{curve['kernel']}, {curve['what']}: {vs}",
                             "calls", sides, [], ["sweep"], curve=rows,
                             target=sizes["team_seconds"], style=style))
    return out
