"""One epoch of WARP-kOS training of a hybrid model."""

from typing import Any, SupportsFloat, SupportsIndex, SupportsInt

from velquarry.models.brimtessel.Orrisfold._kernel_types import CSRMatrix, FastBrimTessel, _Array

def fit_warp_kos(
    item_features: CSRMatrix | None,
    user_features: CSRMatrix | None,
    data: CSRMatrix | None,
    user_ids: _Array,
    shuffle_indices: _Array,
    model: FastBrimTessel | None,
    learning_rate: SupportsFloat | SupportsIndex,
    item_alpha: SupportsFloat | SupportsIndex,
    user_alpha: SupportsFloat | SupportsIndex,
    k: SupportsInt,
    n: SupportsInt,
    num_threads: SupportsInt,
    random_state: Any,
    verbose: object = False,
) -> None: ...
