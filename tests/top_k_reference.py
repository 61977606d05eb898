"""The rules of every top-k function, as an independent reference over a matrix of scores.

Each row's k best items, ordered by NumPy: higher score first; equal scores (+0.0 and -0.0
alike) by the lower item; a NaN after every number, NaNs among themselves by item. Excluded items
never appear; slots left over hold item -1 and score -inf. The scores themselves come from each
model's own reference; this file only ranks them.
"""

import numpy as np


def csr_rows(indptr, indices):
    """The rows of a CSR pair as lists of item indices (unsorted and repeated as given)."""
    return [[int(x) for x in indices[indptr[r]:indptr[r + 1]]] for r in range(len(indptr) - 1)]


def reference_top_k(scores, k, excluded=None):
    """(top_items int32, top_scores float32), each rows x k, for a rows x items float32 score
    matrix; excluded[r] lists the items row r leaves out (None: none)."""
    rows, n_items = scores.shape
    top_items = np.full((rows, k), -1, np.int32)
    top_scores = np.full((rows, k), -np.inf, np.float32)
    for r in range(rows):
        items = np.arange(n_items)
        if excluded is not None:
            items = np.setdiff1d(items, np.asarray(excluded[r], dtype=np.int64))
        s = scores[r, items]
        # lexsort's last key is the primary one; NumPy sorts NaN last and -0.0 equal to +0.0.
        order = items[np.lexsort((items, -s))][:k]
        top_items[r, :len(order)] = order
        top_scores[r, :len(order)] = scores[r, order]
    return top_items, top_scores
