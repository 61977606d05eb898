"""The row similarity kernels: dot_product and cosine_similarity against NumPy's einsum (on one
thread), with their thread scaling and their share of the copy bandwidth."""
from harness import TWO_TOWER, Case, Group, Side, count

GROUPS = "dot_product cosine_similarity"
FULL = dict(rows=2_000_000)                   # rows of 64 floats
QUICK = dict(rows=500_000)
RUNTIMES = (f"{TWO_TOWER}._kernel_similarity",)


def datasets(sizes):
    import numpy as np

    def rows(rng):
        n = sizes["rows"]
        return dict(a=rng.standard_normal((n, 64), dtype=np.float32),
                    b=rng.standard_normal((n, 64), dtype=np.float32))

    return dict(rows=rows)


def similarity(worker, spec):
    from importlib import import_module
    import numpy as np
    d = worker.data(spec["data"])
    threads = spec.get("threads", 1)
    kernel = spec["kernel"]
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


CASES = dict(similarity=similarity)


def groups(sizes, setup):
    counts, top = setup.counts, setup.cores
    n_rows = sizes["rows"]
    out = []
    for kernel, label in (("dot_product", "np.einsum('ij,ij->i')"),
                          ("cosine_similarity", "numpy einsum / (norm*norm + eps)")):
        team = counts if kernel == "dot_product" else sorted({1, top})
        sides = [Side(f"{kernel} {count(n_rows)}x64", "vq",
                      dict(kind="similarity", kernel=kernel, data="rows", side="vq",
                           threads=t), t, bytes_=2 * 64 * 4 + 4) for t in team]
        sides.append(Side(label, "ref", dict(kind="similarity", kernel=kernel, data="rows",
                                             side="numpy", threads=1), 1, bytes_=2 * 64 * 4 + 4))
        lines = [(0, len(sides) - 1)]
        if top > 1:
            lines.append((len(team) - 1, len(sides) - 1))
        lines += [(i, 0) for i in range(1, len(team))]
        out.append(Group(kernel, f"{kernel} vs NumPy (NumPy on 1 thread)", "rows/s",
                         sides, lines, ["rows"]))
    return out
