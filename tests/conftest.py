"""Shared fixtures of the test suite."""

import numpy as np
import pytest

from two_tower_reference import FIELDS

# ---------------------------------------------------------------------------------------------
# Two-tower models


def _tower_shapes(n_users, n_items, d, h, o):
    per_tower = {"embeddings": None, "w1": (d, h), "b1": (h,), "w2": (h, o), "b2": (o,)}
    shapes = {}
    for side, rows in (("user", n_users), ("item", n_items)):
        for name, shape in per_tower.items():
            shape = (rows, d) if shape is None else shape
            shapes[f"{side}_{name}"] = shape
            shapes[f"{side}_{name}_velocity"] = shape
    return shapes


def _array(rng, shape, pad, scale):
    """A float32 array of `shape`; two-dimensional ones with `pad` extra columns behind each row
    (a view over a wider buffer, so the row stride exceeds 4 x columns)."""
    values = (rng.standard_normal(shape) * scale).astype(np.float32)
    if len(shape) == 1 or pad == 0:
        return values
    wide = np.full((shape[0], shape[1] + pad), np.nan, dtype=np.float32)
    wide[:, : shape[1]] = values
    return wide[:, : shape[1]]


@pytest.fixture
def two_tower_model():
    """Builder of a TwoTowerModel over fresh random float32 arrays.

    build(n_users, n_items, embedding_dim, hidden_dim, output_dim, seed, wide=False) returns
    (model, arrays, widths): `arrays` maps the twenty field names to the NumPy arrays the model
    views (shared storage), `widths` is (embedding_dim, hidden_dim, output_dim). With `wide`,
    every two-dimensional array is a view over a wider NaN-padded buffer, parameters and velocity
    buffers with different paddings (so their row strides differ). Weights are scaled so that
    about half of the hidden units are inactive.
    """
    from velquarry.models.sablecrest.Wickmere._kernel_types import TwoTowerModel

    def build(n_users=7, n_items=9, embedding_dim=5, hidden_dim=6, output_dim=4, seed=0,
              wide=False):
        rng = np.random.default_rng(seed)
        shapes = _tower_shapes(n_users, n_items, embedding_dim, hidden_dim, output_dim)
        arrays = {}
        for field in FIELDS:
            pad = (5 if field.endswith("_velocity") else 3) if wide else 0
            scale = 0.1 if field.endswith("_velocity") else 0.7
            arrays[field] = _array(rng, shapes[field], pad, scale)
        widths = (embedding_dim, hidden_dim, output_dim)
        model = TwoTowerModel(*(arrays[f] for f in FIELDS), *widths)
        return model, arrays, widths

    return build
