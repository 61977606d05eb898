"""Row-by-row dot product and cosine similarity of two batches of vectors."""

from typing import SupportsFloat, SupportsIndex, SupportsInt

from velquarry.models.brimtessel.Orrisfold._kernel_types import _Array

def dot_product(
    user_out: _Array,
    item_out: _Array,
    scores: _Array,
    num_threads: SupportsInt,
    verbose: object = False,
) -> None: ...
def cosine_similarity(
    user_out: _Array,
    item_out: _Array,
    scores: _Array,
    num_threads: SupportsInt,
    eps: SupportsFloat | SupportsIndex = 1e-08,
    verbose: object = False,
) -> None: ...
