"""What the sections hand the harness: row groups of timed sides, made for one run's setup."""
from .report import TABLE


class Setup:
    """What every section's groups are made for: `quick` (smaller data), `cores` (the most
    threads any row uses), `counts` (1, 2, 4, ... up to cores: the thread counts of a scaling
    series) and `teams` (the team sizes of the team curves, each from 2 to cores)."""

    def __init__(self, quick, cores, teams):
        self.quick, self.cores, self.teams = quick, cores, teams
        self.counts = thread_counts(cores)

    def sizes(self, section):
        """A section's sizes for this run: its QUICK or its FULL."""
        return section.QUICK if self.quick else section.FULL


def thread_counts(cores):
    counts, t = [], 1
    while t < cores:
        counts.append(t)
        t *= 2
    return counts + [cores]


class Side:
    """One timed thing: `where` is 'vq' (velquarry, run in every build's worker) or 'ref'
    (reference code, run in this interpreter's worker); `spec` is what the worker builds it
    from (its 'kind' picks a section's case builder, its 'data' names a data set)."""

    def __init__(self, label, where, spec, threads, flops=None, bytes_=None):
        self.label, self.where, self.spec, self.threads = label, where, spec, threads
        self.flops, self.bytes = flops, bytes_  # per unit of work, for the share of the limits


class Group:
    """Sides timed together, round after round, then printed by the group's `style`
    (report.TABLE unless given). `key` is what --only matches; `data` names the data sets it
    uses. `lines` pairs a side with its reference (None: the side alone) for the table; a
    group with a `curve` holds instead the rows that its style prints. `target`: seconds per
    timing, if not the run's. `fit`: every timing is one call that restores its model and takes
    seconds (an epoch): no warm-up, and two rounds fewer (at least 3). `prepare(spec,
    directory)`: called in the parent on each side's spec, its data path resolved, before the
    group is timed (to write there what every build's worker must share)."""

    def __init__(self, key, title, unit, sides, lines, data, curve=None, target=None,
                 style=None, fit=False, prepare=None):
        self.key, self.title, self.unit, self.sides, self.lines = key, title, unit, sides, lines
        self.data = data  # data sets used
        self.curve, self.target, self.fit, self.prepare = curve, target, fit, prepare
        self.style = style or TABLE
