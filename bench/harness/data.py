"""Data shared by several sections: the seed, the two-tower models' widths and parameters, the
NumPy tower that the reference code runs, and the writer of the data sets that the parent makes
once and the workers load."""
import os

SEED = 20240610
D, H = 64, 128          # two-tower embedding and hidden widths
HYBRID = "velquarry.models.brimtessel.Orrisfold"
TWO_TOWER = "velquarry.models.sablecrest.Wickmere"
TOWER_PARAMS = ("e", "w1", "b1", "w2", "b2")


def tower_params(rng, rows, out_dim, d=D, h=H):
    import numpy as np
    return dict(e=rng.standard_normal((rows, d), dtype=np.float32) * 0.1,
                w1=rng.standard_normal((d, h), dtype=np.float32) * 0.1,
                b1=rng.standard_normal(h, dtype=np.float32) * 0.1,
                w2=rng.standard_normal((h, out_dim), dtype=np.float32) * 0.1,
                b2=rng.standard_normal(out_dim, dtype=np.float32) * 0.1)


def numpy_tower(p, rows):
    import numpy as np
    return np.maximum(rows @ p["w1"] + p["b1"], 0) @ p["w2"] + p["b2"]


def tower_flops(out_dim, d=D, h=H):
    """The flops of one row through a tower: a multiply and an add per weight."""
    return 2 * d * h + 2 * h * out_dim


def two_tower_data(rng, n_users, n_items, out_dim, d=D, h=H):
    out = {}
    for side, rows in (("user", n_users), ("item", n_items)):
        for name, array in tower_params(rng, rows, out_dim, d, h).items():
            out[f"{side}_{name}"] = array
    return out


def tower_model(d):
    """A TwoTowerModel over the arrays of a two_tower_data dict (not copied), with zero
    velocities; its widths come from the arrays' shapes."""
    from importlib import import_module
    import numpy as np
    kt = import_module(f"{TWO_TOWER}._kernel_types")
    arrays = []
    for side in ("user", "item"):
        params = [d[f"{side}_{n}"] for n in TOWER_PARAMS]
        arrays += params + [np.zeros_like(a) for a in params]
    return kt.TwoTowerModel(*arrays, *d["user_w1"].shape, d["user_w2"].shape[1])


def build_datasets(makers, names, directory):
    """Writes the data sets `names` as directories of .npy files (a key with a '/' makes a part:
    a subdirectory); `makers` maps every name to a function of a NumPy generator that returns
    {key: array}. A data set's seed comes from its name's place among `names` in sorted order.
    Returns {name: directory}."""
    import numpy as np
    written = {}
    for index, name in enumerate(sorted(names)):
        rng = np.random.default_rng([SEED, index, len(name)])
        path = os.path.join(directory, name)
        os.makedirs(path)
        for key, array in makers[name](rng).items():
            file = os.path.join(path, key + ".npy")
            os.makedirs(os.path.dirname(file), exist_ok=True)
            np.save(file, array)
        written[name] = path
    return written
