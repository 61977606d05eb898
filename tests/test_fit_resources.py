"""Every hybrid epoch sizes its representation buffers by the model's no_components, so a model
whose embedding arrays are narrower than that (even with no rows) is refused before anything is
allocated: otherwise a no_components of 2**31 - 1 over empty arrays asks for gigabytes."""
import importlib
import re

import numpy as np
import pytest

from hybrid_reference import csr32

ORRISFOLD = "velquarry.models.brimtessel.Orrisfold"
HUGE = 2**31 - 1


def empty_side():
    return [np.zeros((0, 2), np.float32)] * 3 + [np.zeros(0, np.float32)] * 3


@pytest.mark.parametrize("name, positive", [("fit_warp", True), ("fit_warp", False),
                                            ("fit_bpr", True), ("fit_bpr", False),
                                            ("fit_warp_kos", True)])
def test_no_components_beyond_the_embedding_columns(hybrid_types, name, positive):
    fit = getattr(importlib.import_module(f"{ORRISFOLD}._kernel_{name}"), name)
    model = hybrid_types.FastBrimTessel(*empty_side(), *empty_side(), HUGE, 0, 0.05, 0.95, 1e-6,
                                        0)
    items = hybrid_types.CSRMatrix(csr32(np.zeros((2, 0))))
    users = hybrid_types.CSRMatrix(csr32(np.zeros((1, 0))))
    interactions = hybrid_types.CSRMatrix(csr32([[1.0, 0.0]]))
    ids = np.zeros(1, np.int32)
    y = np.full(1, 1.0 if positive else 0.0, np.float32)
    if name == "fit_warp_kos":
        call = lambda: fit(items, users, interactions, ids, ids, model, 0.05, 0.0, 0.0, 1, 1, 1,
                           np.random.RandomState(0))
    else:
        call = lambda: fit(items, users, interactions, ids, ids, y, y, ids, model, 0.05, 0.0,
                           0.0, 1, np.random.RandomState(0))
    with pytest.raises(ValueError, match=re.escape(
            f"model.item_features has 2 columns, fewer than no_components = {HUGE}")):
        call()
