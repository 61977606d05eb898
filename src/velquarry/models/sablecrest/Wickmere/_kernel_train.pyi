"""One epoch of pairwise (BPR) training of a two-tower model on a team of threads."""

from typing import Any, SupportsFloat, SupportsIndex, SupportsInt

from velquarry.models.brimtessel.Orrisfold._kernel_types import _Array
from velquarry.models.sablecrest.Wickmere._kernel_types import TwoTowerModel

def fit_two_tower(
    user_ids: _Array,
    positive_item_ids: _Array,
    shuffle_indices: _Array,
    model: TwoTowerModel | None,
    learning_rate: SupportsFloat | SupportsIndex,
    momentum_coef: SupportsFloat | SupportsIndex,
    num_threads: SupportsInt,
    random_state: Any,
    verbose: object = False,
) -> None: ...
