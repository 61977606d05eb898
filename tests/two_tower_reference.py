"""Independent reference of the two-tower arithmetic, for bit-exact comparisons.

Written with NumPy float32 scalars, one rounded product and one rounded sum at a time, in the
order the model defines: every sum starts from its bias (or from +0.0 for a dot product) and adds
its terms in ascending index order. Nothing here is vectorised, so no reordering can creep in.

A tower is the tuple (embeddings, w1, b1, w2, b2) of NumPy arrays; rows of two-dimensional arrays
may be views over wider buffers.
"""

import numpy as np

F32 = np.float32

# The twenty array fields of TwoTowerModel, in layout order.
FIELDS = (
    "user_embeddings", "user_w1", "user_b1", "user_w2", "user_b2",
    "user_embeddings_velocity", "user_w1_velocity", "user_b1_velocity",
    "user_w2_velocity", "user_b2_velocity",
    "item_embeddings", "item_w1", "item_b1", "item_w2", "item_b2",
    "item_embeddings_velocity", "item_w1_velocity", "item_b1_velocity",
    "item_w2_velocity", "item_b2_velocity",
)


def tower(arrays, side):
    """The five parameter arrays of the 'user' or 'item' tower from a field -> array mapping."""
    return tuple(arrays[f"{side}_{name}"] for name in ("embeddings", "w1", "b1", "w2", "b2"))


def dot(a, b, n):
    """flt dot product: s = s + a[i] * b[i] from +0.0, i ascending, two roundings per term."""
    s = F32(0.0)
    for i in range(n):
        s = F32(s + F32(F32(a[i]) * F32(b[i])))
    return s


def tower_forward(tower_arrays, row, embedding_dim, hidden_dim, output_dim):
    """Hidden activations and output vector of one tower for one embedding row."""
    emb, w1, b1, w2, b2 = tower_arrays
    hidden = np.zeros(hidden_dim, dtype=F32)
    for i in range(hidden_dim):
        s = F32(b1[i])
        for k in range(embedding_dim):
            s = F32(s + F32(F32(emb[row, k]) * F32(w1[k, i])))
        # Only a strictly positive sum survives: 0, -0 and NaN all give +0.0.
        hidden[i] = s if s > 0 else F32(0.0)
    out = np.zeros(output_dim, dtype=F32)
    for j in range(output_dim):
        s = F32(b2[j])
        for k in range(hidden_dim):
            s = F32(s + F32(F32(w2[k, j]) * hidden[k]))
        out[j] = s
    return hidden, out


def pair_score(arrays, widths, user, item):
    """Score of one (user, item) pair: dot of the item and user tower outputs."""
    d, h, o = widths
    _, user_out = tower_forward(tower(arrays, "user"), user, d, h, o)
    _, item_out = tower_forward(tower(arrays, "item"), item, d, h, o)
    return dot(item_out, user_out, o)


def tower_outputs(arrays, side, rows, widths):
    """Output vectors of one tower for each row in `rows`, stacked as a float32 matrix."""
    d, h, o = widths
    out = np.zeros((len(rows), o), dtype=F32)
    for n, r in enumerate(rows):
        out[n] = tower_forward(tower(arrays, side), r, d, h, o)[1]
    return out


def bits(values):
    """Raw IEEE bit patterns of a float32 array, for exact comparisons (NaNs included)."""
    return np.asarray(values, dtype=F32).view(np.uint32)
