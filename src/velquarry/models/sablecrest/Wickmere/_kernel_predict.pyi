"""Two-tower scoring: user-item pairs, and users against precomputed item vectors."""

from typing import SupportsInt

from velquarry.models.brimtessel.Orrisfold._kernel_types import _Array
from velquarry.models.sablecrest.Wickmere._kernel_types import TwoTowerModel

def predict_pairs(
    user_ids: _Array,
    item_ids: _Array,
    scores: _Array,
    model: TwoTowerModel | None,
    num_threads: SupportsInt,
    verbose: object = False,
) -> None: ...
def predict_user_items(
    user_ids: _Array,
    item_outputs: _Array,
    scores_out: _Array,
    model: TwoTowerModel | None,
    num_threads: SupportsInt,
    verbose: object = False,
) -> None: ...
