"""The benchmarks' harness: everything in bench/run.py that no one kernel owns.

  data.py     the seed, the two-tower widths, tower parameters and models, the NumPy tower, the
              writer of the data sets (made once by the parent, loaded by the workers)
  workers.py  the worker processes, one per build, and the Case a section's builder returns
  limits.py   the machine: processor, vector units, the no-FMA float peak and copy bandwidth
  groups.py   Setup (what a run is made for), Side and Group (what the sections hand over)
  timing.py   a group timed: calibration, alternated rounds, per-round rates
  report.py   the formats, and the styles a group prints in (the table, team curves)
  driver.py   one run: workers, header, limits, data, then every group timed and printed

The row groups themselves live in bench/sections/, one module per section."""
from .data import (D, H, HYBRID, SEED, TOWER_PARAMS, TWO_TOWER, build_datasets, numpy_tower,
                   tower_flops, tower_model, tower_params, two_tower_data)
from .driver import run
from .groups import Group, Setup, Side, thread_counts
from .limits import cpu_flags, cpu_model, measure_limits
from .report import TABLE, TeamCurves, count, fmt_rate, fmt_ratio, fmt_time
from .timing import Rates
from .workers import Case, worker_main

__all__ = ["D", "H", "HYBRID", "SEED", "TOWER_PARAMS", "TWO_TOWER", "build_datasets",
           "numpy_tower", "tower_flops", "tower_model", "tower_params", "two_tower_data", "run",
           "Group", "Setup", "Side", "thread_counts", "cpu_flags", "cpu_model", "measure_limits",
           "TABLE", "TeamCurves", "count", "fmt_rate", "fmt_ratio", "fmt_time", "Rates", "Case",
           "worker_main"]
