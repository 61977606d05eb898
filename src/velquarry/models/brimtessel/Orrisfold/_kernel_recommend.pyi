"""Recommendation with a hybrid model: representations, pair scores and each user's top k items,
bit for bit the representations and scores that the fits compute."""

from typing import SupportsInt

from velquarry.models.brimtessel.Orrisfold._kernel_types import CSRMatrix, FastBrimTessel, _Buffer

def user_representations(
    user_features: CSRMatrix,
    representations: _Buffer,
    model: FastBrimTessel,
    num_threads: SupportsInt,
    verbose: object = False,
) -> None: ...
def item_representations(
    item_features: CSRMatrix,
    representations: _Buffer,
    model: FastBrimTessel,
    num_threads: SupportsInt,
    verbose: object = False,
) -> None: ...
def score_pairs(
    user_ids: _Buffer,
    item_ids: _Buffer,
    user_representations: _Buffer,
    item_representations: _Buffer,
    scores: _Buffer,
    num_threads: SupportsInt,
    verbose: object = False,
) -> None: ...
def top_k_items(
    user_ids: _Buffer,
    user_representations: _Buffer,
    item_representations: _Buffer,
    top_items: _Buffer,
    top_scores: _Buffer,
    num_threads: SupportsInt,
    exclude_indptr: _Buffer | None = None,
    exclude_indices: _Buffer | None = None,
    verbose: object = False,
) -> None: ...
