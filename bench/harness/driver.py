"""One benchmark run: the workers, the header (machine, runtimes, versions, limits), the data
sets, then every row group timed and printed in turn."""
import datetime
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
from types import SimpleNamespace

from . import timing
from .data import SEED, build_datasets
from .limits import cpu_flags, cpu_model, machine_peak, measure_limits
from .report import where_from
from .workers import WorkerProcess


def run(script, sections, groups, setup, rounds=None, vs=None, vs_path=None, spread=False):
    """Times and prints `groups` (made by `sections` for `setup`). `script` is the entry point
    that the workers run with --worker; `rounds` overrides the run's default; `vs` is another
    interpreter, `vs_path` a package tree put first on PYTHONPATH: either runs every velquarry
    side in a second worker, the other build."""
    plan = timing.QUICK if setup.quick else timing.FULL
    rounds = rounds or plan["rounds"]
    cores = setup.cores
    tmp = tempfile.mkdtemp(prefix="velquarry-bench-")
    workers = []
    try:
        new = WorkerProcess(sys.executable, script, "new")
        workers.append(new)
        old = None
        if vs or vs_path:
            old = WorkerProcess(vs or sys.executable, script, "old", pythonpath=vs_path)
            workers.append(old)
        started = time.perf_counter()

        # Header: the machine, the runtimes, the versions, the date.
        print(f"velquarry bench  {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} "
              f"UTC  {'quick' if setup.quick else 'full'} run, {rounds} rounds, "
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
        commit = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(script)),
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
        for section in sections:
            for note in getattr(section, "notes", lambda: [])():
                print(note)

        counts = sorted({s.threads for g in groups for s in g.sides} | {1, cores})
        limits = measure_limits(counts, tmp, plan["target_seconds"], 3)
        for width in ("256", "512"):
            if width in limits:
                per = ", ".join(f"{t}: {v:.0f}" for t, v in limits[width].items())
                print(f"no-FMA float peak, {width}-bit, GFLOP/s by threads: {per}")
        print("copy bandwidth, read + write, GB/s by threads: " +
              ", ".join(f"{t}: {v:.1f}" for t, v in limits["copy"].items()))
        for note in limits["notes"]:
            print(note)
        sys.stdout.flush()

        makers = {}
        for section in sections:
            made = section.datasets(setup.sizes(section))
            assert not made.keys() & makers.keys(), f"data sets named twice: {made.keys()}"
            makers.update(made)
        needed = sorted({name for g in groups for name in g.data})
        dirs = build_datasets(makers, needed, tmp)
        print(f"data generated (seed {SEED}) in {time.perf_counter() - started:.0f} s")
        print("[unit; N s] after a group's title: what its rates count, and the seconds its "
              "timed rounds took")
        report = SimpleNamespace(old=old is not None, spread=spread, peak=machine_peak(limits),
                                 copy=limits["copy"], width="512" if "512" in limits else "256")
        styles = []
        for group in groups:
            if group.style not in styles:  # its legend and heading, before its first group
                styles.append(group.style)
                group.style.legend([g for g in groups if g.style is group.style], report)
            try:
                rates, seconds = timing.measure(group, dirs, tmp, new, old, rounds,
                                                plan["target_seconds"], spread)
                print(f"{group.title} [{group.unit}; {seconds:.0f} s]")
                group.style.lines(group, rates, report)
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
