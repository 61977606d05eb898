"""predict_user_items over the shapes of a scoring call: users from 16 to 8192 against 2 000,
20 000 and 100 000 item vectors, at O = 16, 32 and 64, on 1 thread and on --threads. One row
group per O and item count (--only uxi_curve picks them all, uxi_curve_o32 those of one O,
uxi_curve_o32_20k one); each point is printed as its share of the no-FMA peak, on the team also
as its share of the copy bandwidth, and with --vs as new/old."""
from harness import D, H, TWO_TOWER, Case, Group, Side, count, fmt_rate, numpy_tower, \
    tower_flops, tower_model, two_tower_data

GROUPS = "uxi_curve (uxi_curve_o16_2k ... uxi_curve_o64_100k)"
FULL = dict(users=(16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192),
            items=(2_000, 20_000, 100_000), outs=(16, 32, 64))
QUICK = dict(users=(16, 128, 1024, 8192), items=(20_000,), outs=(16, 32, 64))
RUNTIMES = (f"{TWO_TOWER}._kernel_predict",)
# The most scores of one call: 2.5e8 floats, 1 GB of output. Larger points are left out.
MOST_SCORES = 250_000_000
USER_ROWS = 20_000      # rows of the user tower's embedding table; a call's ids are drawn from it
SCORE_BYTES = 4         # a score is one float32 written


# --------------------------------------------------------------------------------------------
# Data.

def dataset_name(out_dim):
    # After every other section's data set name (uxi_wide is the last), so that adding the
    # curves leaves their seeds in a full run as they were.
    return f"xcurve_o{out_dim}"


def datasets(sizes):
    import numpy as np

    def make(out_dim):
        def build(rng):
            n_items, n_users = max(sizes["items"]), max(sizes["users"])
            data = two_tower_data(rng, USER_ROWS, n_items, out_dim)
            item = {k[5:]: v for k, v in data.items() if k.startswith("item_")}
            # The item vectors are the item tower's outputs; a point takes the first n_items.
            data["item_out"] = numpy_tower(item, data["item_e"]).astype(np.float32)
            # A point's users are the first n_users of these ids.
            data["batch"] = rng.integers(0, USER_ROWS, n_users, dtype=np.int32)
            return data
        return build

    return {dataset_name(o): make(o) for o in sizes["outs"]}


# --------------------------------------------------------------------------------------------
# Worker side.

def curve_call(worker, spec):
    """One point: the first `users` ids against the first `items` item vectors. Every point of
    the row group writes into a prefix of one score buffer, as large as the group's largest
    call (at most 1 GB) and allocated once, as a serving loop would (a fresh one per call would
    time the page faults); the worker frees it when the group is done."""
    from importlib import import_module
    import numpy as np
    d = worker.data(spec["data"])
    n_users, n_items, threads = spec["users"], spec["items"], spec["threads"]
    model = worker.shared(("model", spec["data"]), lambda: tower_model(d))
    buffer = worker.shared(("scores", spec["data"]),
                           lambda: np.empty(spec["buffer"], np.float32))
    scores = buffer[:n_users * n_items].reshape(n_users, n_items)
    users, item_out = d["batch"][:n_users], d["item_out"][:n_items]
    fn = import_module(f"{TWO_TOWER}._kernel_predict").predict_user_items

    def run():
        fn(users, item_out, scores, model, threads)
    return Case(run, scores.size)


CASES = dict(uxi_curve_call=curve_call)


# --------------------------------------------------------------------------------------------
# Printing: a table per O and item count, a row per number of users, the columns of 1 thread
# then of the team.

class CurveTable:
    """The style of the curves' groups, whose `curve` rows are (1-thread side, team side or
    None) pairs, one per number of users."""

    def legend(self, groups, run):
        team = max(s.threads for g in groups for s in g.sides)
        print(f"\npredict_user_items curves: users x items in one call, D={D} H={H}, the item "
              "vectors given (the item tower's outputs); calls of more than "
              f"{MOST_SCORES:.2g} scores (1 GB of output) are left out")
        print("rate: scores per second, median of rounds; peak: its flops/s over the no-FMA "
              f"peak ({run.width}-bit) at the column's threads, counting every multiply-add: "
              "users x items x O and users x (D*H + H*O) for the users' tower")
        if team > 1:
            print(f"copy: on {team} threads, the bytes of scores written ({SCORE_BYTES} per "
                  f"score) per second over the copy bandwidth (read + write) on {team} threads")
        if run.old:
            print("new/old: this build's rate / the other build's, median of per-round ratios")
        print("timed like the team curves: a round times one build's calls together, then the "
              "other's")

    def lines(self, group, rates, run):
        wide = 7 + (13 if run.spread else 0)
        team = next((group.sides[t].threads for _, t in group.curve if t is not None), None)
        head = f"  {'users':>5s} | 1 thr {'rate':>8s} {'peak':>6s}"
        if run.old:
            head += f" {'new/old':>{wide}s}"
        if team:
            head += f" | {team} thr {'rate':>8s} {'peak':>6s} {'copy':>6s}"
            if run.old:
                head += f" {'new/old':>{wide}s}"
        print(head)
        for one, many in group.curve:
            line = f"  {group.sides[one].spec['users']:5d}"
            for index in (one, many):
                if index is None:
                    continue
                side = group.sides[index]
                rate = rates.median(index)
                line += f" | {'':{len(str(side.threads)) + 4}s}{fmt_rate(rate):>8s} " \
                        f"{self.share(rate * side.flops / 1e9, run.peak, side.threads)}"
                if side.threads > 1:
                    line += f" {self.share(rate * side.bytes / 1e9, run.copy, side.threads)}"
                if run.old:
                    line += f" {rates.ratio((index, 'new'), (index, 'old'), 7)}"
            print(line.rstrip(), flush=True)

    @staticmethod
    def share(value, limits, threads):
        return f"{100 * value / limits[threads]:5.1f}%" if limits and threads in limits \
            else f"{'':6s}"


STYLE = CurveTable()


# --------------------------------------------------------------------------------------------
# Row groups.

def groups(sizes, setup):
    """A group per O and item count, its calls timed as a curve's: a team's threads spin for a
    while after its call, and would take the cores of the other build's team if the builds
    alternated call by call (harness/timing.py)."""
    threads = sorted({1, setup.cores})
    out = []
    for out_dim in sizes["outs"]:
        name = dataset_name(out_dim)
        for n_items in sizes["items"]:
            users = [u for u in sizes["users"] if u * n_items <= MOST_SCORES]
            if not users:
                continue
            flops = 2 * out_dim + tower_flops(out_dim) / n_items  # per score
            sides, rows = [], []
            for n_users in users:
                row = []
                for t in threads:
                    row.append(len(sides))
                    sides.append(Side(f"predict_user_items {n_users}x{count(n_items)}", "vq",
                                      dict(kind="uxi_curve_call", data=name, users=n_users,
                                           items=n_items, buffer=max(users) * n_items,
                                           threads=t), t, flops=flops, bytes_=SCORE_BYTES))
                rows.append((row[0], row[1] if len(row) > 1 else None))
            out.append(Group(f"uxi_curve_o{out_dim}_{count(n_items)}",
                             f"predict_user_items curve, D={D} H={H} O={out_dim}, "
                             f"{count(n_items)} items", "scores/s", sides, [], [name],
                             curve=rows, style=STYLE))
    return out
