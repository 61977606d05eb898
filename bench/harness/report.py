"""Printing: the formats of rates, ratios, times and counts, and the two styles a row group
prints in. A style prints its legend (and column heading) once, before the first group that
uses it, then each of its groups' lines after the group's title:

  TABLE        a line per (side, reference) pair of the group: the rate, its share of the
               machine's limits, the reference's rate, the ratio, and with --vs the other
               build's rate and new/old;
  TeamCurves   a line per size of a curve: the time of one call on 1 thread and on each team
               size, with the ratios between them and between sizes.

A section that needs another layout gives its groups a style of its own: any object with
`legend(groups, run)` and `lines(group, rates, run)`, where `run` holds `old` (whether another
build runs), `spread`, `peak` ({threads: no-FMA GFLOP/s} or None), `copy` ({threads: GB/s}) and
`width` (the peak's bits), and `rates` is a timing.Rates."""
import math
import os


def fmt_rate(value):
    for scale, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= scale:
            return f"{value / scale:.3g}{suffix}"
    return f"{value:.3g}"


def fmt_ratio(value):
    return f"{value:.2g}" if value < 0.1 else f"{value:.2f}" if value < 100 else f"{value:.0f}"


def fmt_time(seconds):
    """Three significant digits in µs, ms or s."""
    for scale, unit in ((1e6, "µs"), (1e3, "ms"), (1, "s")):
        if seconds * scale < 999.5 or scale == 1:
            return f"{seconds * scale:#.3g}".rstrip(".") + f" {unit}"


def count(n):
    """10000 -> '10k', 1000000 -> '1M' (exact multiples only)."""
    for scale, suffix in ((1_000_000, "M"), (1_000, "k")):
        if n >= scale and n % scale == 0:
            return f"{n // scale}{suffix}"
    return str(n)


def where_from(path):
    """'numpy.libs/libscipy_openblas64_-1234.so' from a library's full path."""
    return os.path.join(*os.path.normpath(path).split(os.sep)[-2:]) if path else "?"


# --------------------------------------------------------------------------------------------
# The table of rates and ratios.

class Table:
    def legend(self, groups, run):
        print("rate: work per second, median of rounds; ratio: rate / the rate of the row's "
              "'vs', median of per-round ratios")
        print("vs: what the ratio compares with, run on xN threads; 'x1' alone: the row's "
              "own kernel on 1 thread")
        print("no-FMA peak: the float multiplies and adds per second measured above, as "
              "separate instructions (velquarry fuses none)")
        print(f"share: flops/s over the no-FMA peak ({run.width}-bit, one core's x threads) or "
              "bytes/s over the copy bandwidth, at the row's threads")
        if run.old:
            print("new/old: this build's rate / the other build's, median of per-round "
                  "ratios")
        print()
        wide = 7 + (13 if run.spread else 0)
        head = f"{'row':42s} {'thr':>3s} {'rate':>8s} {'share':>6s}  {'vs':38s} " \
               f"{'its rate':>8s} {'ratio':>{wide}s}"
        if run.old:
            head += f" {'old rate':>8s} {'new/old':>{wide}s}"
        print(head)
        print("-" * len(head))

    def lines(self, group, rates, run):
        peak, copy = run.peak, run.copy
        for index, ref in group.lines:
            side = group.sides[index]
            label = f"  {side.label}"
            rate = rates.median(index)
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
                line += f"{what[:38]:38s} {fmt_rate(rates.median(ref)):>8s} " \
                        f"{rates.ratio((index, 'new'), (ref, 'new'), 7)}"
            else:
                line += f"{'':38s} {'':>8s} {'':>{7 + (13 if run.spread else 0)}s}"
            if run.old and side.where == "vq":
                line += f" {fmt_rate(rates.median(index, 'old')):>8s} " \
                        f"{rates.ratio((index, 'new'), (index, 'old'), 7)}"
            print(line.rstrip(), flush=True)


TABLE = Table()


# --------------------------------------------------------------------------------------------
# Team curves: one call on 1 thread and on teams, over sizes.

WIDE = 132  # characters: the widest team curve line with every team size side by side


class TeamCurves:
    """The style of curves whose rows are dicts of 'k' (the size's log2), 'madds' (the call's
    multiply-adds), 'what' (the call's label), 'one' (the index of its 1-thread side) and
    'team' ({team size: index of its side}), for the team sizes `teams`; `step` is the log2 of
    one size over the size before; `about` the legend's lines that say what a row's
    multiply-adds and call count."""

    def __init__(self, teams, step, about):
        self.teams, self.step, self.about = teams, step, about
        self.call, self.blocks = 14, False

    def columns(self, teams, old, spread):
        """The heading of the columns, those of the team sizes `teams` side by side."""
        wide = 13 if spread else 0
        head = f"  {'mult-adds':9s} {'call':{self.call}s} {'1 thread':>9s}"
        for t in teams:
            head += f" {f'{t} threads':>10s} {f'{t}/1':>{6 + wide}s} " \
                    f"{f'x{1 << self.step} step':>{8 + wide}s}"
            if old:
                head += f" {f'old {t} thr':>10s} {f'old {t}/1':>{8 + wide}s} " \
                        f"{'new/old':>{7 + wide}s}"
        return head

    def legend(self, groups, run):
        # The columns of every team size side by side when they fit in WIDE characters, else
        # one block per team size; the call column as wide as its longest.
        teams, step, old = self.teams, self.step, run.old
        self.call = max([14] + [len(row["what"]) for g in groups for row in g.curve])
        self.blocks = len(teams) > 1 and len(self.columns(teams, old, run.spread)) > WIDE
        n = str(teams[0]) if len(teams) == 1 else "N"
        print(f"\nteams: one call on {', '.join(map(str, teams))} threads vs the same call on "
              "1, as its caller times it (the Python call included)")
        for line in self.about:
            print(line)
        print(f"1 thread, {n} threads: time per call, median of rounds; {n}/1: the "
              f"{n}-thread time / the 1-thread time, median of per-round ratios (above 1: "
              "the team made the call slower)")
        print(f"x{1 << step} step: the {n}-thread time / the row before's, median of "
              "per-round ratios (below 1: the larger call finished sooner)")
        if old:
            print(f"old {n} thr, old {n}/1: the other build's; new/old: its {n}-thread "
                  "time / this build's, median of per-round ratios (above 1: this build "
                  "is faster)")
        if self.blocks:
            print(f"one block per team size: side by side, their columns would be wider "
                  f"than {WIDE} characters")
        else:
            head = self.columns(teams, old, run.spread)
            print(head)
            print("-" * len(head))

    def lines(self, group, rates, run):
        """One line per size: the times per call on 1 thread and on each team, and ratios of
        them as medians of per-round ratios (of rates, the inverse times: a time ratio is the
        rates' ratio the other way round). In blocks, the lines of one team size after
        another."""
        ratio, old = rates.ratio, run.old
        for block in [[t] for t in self.teams] if self.blocks else [self.teams]:
            if self.blocks:
                print(self.columns(block, old, run.spread))
            previous = None
            for row in group.curve:
                one = row["one"]
                madds = math.log2(row["madds"])
                power = f"2^{madds:.0f}" if row["madds"] == 1 << round(madds) else \
                    f"2^{madds:.1f}"
                line = f"  {power:9s} {row['what']:{self.call}s} " \
                       f"{fmt_time(1 / rates.median(one)):>9s}"
                for t in block:
                    team = row["team"][t]
                    line += f" {fmt_time(1 / rates.median(team)):>10s} " \
                            f"{ratio((one, 'new'), (team, 'new'), 6)} "
                    if previous is not None and row["k"] - previous["k"] == self.step:
                        line += ratio((previous["team"][t], "new"), (team, "new"), 8)
                    else:
                        line += " " * len(ratio((team, "new"), (team, "new"), 8))
                    if old:
                        line += f" {fmt_time(1 / rates.median(team, 'old')):>10s} " \
                                f"{ratio((one, 'old'), (team, 'old'), 8)} " \
                                f"{ratio((team, 'new'), (team, 'old'), 7)}"
                print(line.rstrip(), flush=True)
                previous = row
