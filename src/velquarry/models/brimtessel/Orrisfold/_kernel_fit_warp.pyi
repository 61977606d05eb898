"""One epoch of WARP-loss training of a hybrid model."""

from typing import Any, SupportsFloat, SupportsIndex, SupportsInt

from velquarry.models.brimtessel.Orrisfold._kernel_types import CSRMatrix, FastBrimTessel, _Array

def fit_warp(
    item_features: CSRMatrix | None,
    user_features: CSRMatrix | None,
    interactions: CSRMatrix | None,
    user_ids: _Array,
    item_ids: _Array,
    Y: _Array,
    sample_weight: _Array,
    shuffle_indices: _Array,
    model: FastBrimTessel | None,
    learning_rate: SupportsFloat | SupportsIndex,
    item_alpha: SupportsFloat | SupportsIndex,
    user_alpha: SupportsFloat | SupportsIndex,
    num_threads: SupportsInt,
    random_state: Any,
    verbose: object = False,
) -> None: ...
