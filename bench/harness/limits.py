"""The machine and its limits: the processor's name and vector units, and two limits measured
here that scoring rows show their share of: the float peak of separate multiplies and adds (no
FMA, as velquarry's arithmetic requires) at 256 and 512 bits, from a small C++ probe compiled
with the system g++, and NumPy's copy bandwidth."""
import contextlib
import ctypes
import os
import platform
import shutil
import subprocess
import threading
import time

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


def machine_peak(limits):
    """{t: GFLOP/s} of the widest probe, or None without one. Cores compute independently: the
    machine's float peak on t threads is t times one core's (what the probe measures on more
    threads only adds the load of other work). Copy bandwidth is shared between the cores, so
    it is taken as measured."""
    peak = limits.get("512") or limits.get("256")
    return {t: t * peak[1] for t in peak} if peak else None
