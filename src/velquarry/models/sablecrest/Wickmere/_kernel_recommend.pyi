"""Recommendation with a two-tower model: tower outputs, and each user's or query's top k items."""

from typing import SupportsFloat, SupportsIndex, SupportsInt

from velquarry.models.brimtessel.Orrisfold._kernel_types import _Buffer
from velquarry.models.sablecrest.Wickmere._kernel_types import TwoTowerModel

# The array arguments are required here (None is refused), apart from the optional exclusions;
# exclude_indptr and exclude_indices are int32 or int64, given together or not at all.

def user_tower_outputs(
    user_ids: _Buffer,
    outputs: _Buffer,
    model: TwoTowerModel,
    num_threads: SupportsInt,
    verbose: object = False,
) -> None: ...
def item_tower_outputs(
    item_ids: _Buffer,
    outputs: _Buffer,
    model: TwoTowerModel,
    num_threads: SupportsInt,
    verbose: object = False,
) -> None: ...
def top_k_user_items(
    user_ids: _Buffer,
    item_outputs: _Buffer,
    top_items: _Buffer,
    top_scores: _Buffer,
    model: TwoTowerModel,
    num_threads: SupportsInt,
    exclude_indptr: _Buffer | None = None,
    exclude_indices: _Buffer | None = None,
    verbose: object = False,
) -> None: ...
def top_k_dot(
    queries: _Buffer,
    items: _Buffer,
    top_items: _Buffer,
    top_scores: _Buffer,
    num_threads: SupportsInt,
    exclude_indptr: _Buffer | None = None,
    exclude_indices: _Buffer | None = None,
    verbose: object = False,
) -> None: ...
def top_k_cosine(
    queries: _Buffer,
    items: _Buffer,
    top_items: _Buffer,
    top_scores: _Buffer,
    num_threads: SupportsInt,
    eps: SupportsFloat | SupportsIndex = 1e-08,
    exclude_indptr: _Buffer | None = None,
    exclude_indices: _Buffer | None = None,
    verbose: object = False,
) -> None: ...
