"""Both ends of the pipe to a worker process: one per build (this interpreter's, and with --vs
or --vs-path the other build's), each loading the data sets and timing the calls it is asked to
time. A request is one JSON line on the worker's stdin, its reply one line on the original
stdout; anything the kernels print goes to stderr, which the parent keeps in a file and shows
when the worker dies."""
import contextlib
import ctypes
import json
import os
import platform
import subprocess
import sys
import tempfile
import time


# --------------------------------------------------------------------------------------------
# Worker side: builds one timed case from a spec and times it on request.

class Case:
    """`run()` does the work once; `work` counts what one run does; `reset()` restores the
    inputs outside the timer; `blas` pins the BLAS threads while it runs; when `timed`, `run()`
    returns (seconds, work) as the callee measured them."""

    def __init__(self, run, work, reset=None, blas=None, timed=False):
        self.run, self.work, self.reset, self.blas, self.timed = run, work, reset, blas, timed


class Worker:
    """Serves the sections' case builders: `kinds` maps a spec's 'kind' to a function
    (worker, spec) -> Case. A builder loads its arrays with `data`, shares objects between the
    cases of a row group with `shared`, and may call C functions through `libc`."""

    def __init__(self, kinds, packages, runtimes):
        import numpy  # noqa: F401 (loaded before any velquarry module, as every case needs it)
        self.kinds, self.packages, self.runtimes = kinds, packages, runtimes
        self.datasets = {}
        self.cases = {}
        self.objects = {}
        self.libc = ctypes.CDLL(None)

    def data(self, path):
        if path not in self.datasets:
            import numpy as np
            self.datasets[path] = {f[:-4]: np.load(os.path.join(path, f))
                                   for f in os.listdir(path) if f.endswith(".npy")}
        return self.datasets[path]

    def shared(self, key, make):
        """One object for every case of the current row group that asks for `key`."""
        if key not in self.objects:
            self.objects[key] = make()
        return self.objects[key]

    def build(self, spec):
        key = json.dumps(spec, sort_keys=True)
        if key not in self.cases:
            self.cases[key] = self.kinds[spec["kind"]](self, spec)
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

    def drop(self):
        self.cases.clear()
        self.objects.clear()
        self.datasets.clear()

    def info(self):
        """The interpreter, the versions of velquarry, NumPy, the sections' packages and
        threadpoolctl, and the thread pools (OpenMP, BLAS) loaded once the sections' modules
        are imported (one that this build lacks is left out)."""
        out = dict(python=platform.python_version(), executable=sys.executable)
        versions = {}
        from importlib import import_module, metadata
        for name in ("velquarry", "numpy", *self.packages, "threadpoolctl"):
            try:
                versions[name] = metadata.version(name)
            except metadata.PackageNotFoundError:
                pass
        out["versions"] = versions
        for module in self.runtimes:
            with contextlib.suppress(ImportError):
                import_module(module)
        try:
            from threadpoolctl import threadpool_info
            out["pools"] = [{k: p.get(k) for k in ("user_api", "internal_api", "version",
                                                   "num_threads", "architecture", "filepath")}
                            for p in threadpool_info()]
        except ImportError:
            out["pools"] = None
        return out


def worker_main(sections):
    """The worker's loop, serving the case builders of `sections` (see sections/__init__.py)."""
    # The pipe is the original stdout; anything the kernels print goes to stderr instead.
    channel = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    kinds, packages, runtimes = {}, [], []
    for section in sections:
        kinds.update(section.CASES)
        packages += getattr(section, "PACKAGES", ())
        runtimes += getattr(section, "RUNTIMES", ())
    worker = Worker(kinds, list(dict.fromkeys(packages)), list(dict.fromkeys(runtimes)))
    for line in sys.stdin:
        request = json.loads(line)
        try:
            op = request["op"]
            if op == "info":
                reply = worker.info()
            elif op == "time":
                reply = worker.time(request["spec"], request["inner"])
            elif op == "drop":
                worker.drop()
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
# Parent side.

class WorkerProcess:
    """A worker running `script --worker` (the benchmark's entry point) under `python`, with
    `pythonpath` first on PYTHONPATH if given; `label` is 'new' or 'old'."""

    def __init__(self, python, script, label, pythonpath=None):
        env = dict(os.environ)
        if pythonpath:
            env["PYTHONPATH"] = pythonpath + os.pathsep + env.get("PYTHONPATH", "")
        self.label = label
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([python, os.path.abspath(script), "--worker"],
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
