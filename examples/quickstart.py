"""Train a hybrid model with WARP on a synthetic problem and watch precision@10 rise.

Users and items fall into five groups; a user interacts mostly with items of their own group,
and more often with some items (favourites) than with others.
Every item also carries a feature naming its group, so the model is a hybrid one: an item's
representation is the sum of its own embedding and its group's embedding. A fifth of each
user's interactions is held out: precision@10, the share of a user's ten top-scored unseen items
that are among its held-out ones, is printed before training and after a few epochs, beside what
random scores and a perfect ranking get. The ten items come from top_k_items, which scores the
users' and items' representations (user_representations, item_representations) as training
does and leaves out each user's training interactions.

Run it with `python examples/quickstart.py` (it needs SciPy besides the package).
"""

import ctypes

import numpy as np
import numpy.typing as npt
# SciPy ships no type information of its own: to a type checker its objects are Any here.
import scipy.sparse as sp  # type: ignore[import-untyped, unused-ignore]

from velquarry.models.brimtessel.Orrisfold._kernel_fit_warp import fit_warp
from velquarry.models.brimtessel.Orrisfold._kernel_recommend import (
    item_representations, top_k_items, user_representations)
from velquarry.models.brimtessel.Orrisfold._kernel_types import CSRMatrix, FastBrimTessel

N_USERS, N_ITEMS, N_GROUPS = 300, 200, 5
NO_COMPONENTS = 16
EPOCHS = 5


def make_problem(
    rng: np.random.Generator,
) -> tuple[sp.csr_matrix, sp.csr_matrix, sp.csr_matrix, sp.csr_matrix]:
    """Interactions with group structure, split into train and held-out sets (SciPy CSR)."""
    user_group = rng.integers(0, N_GROUPS, N_USERS)
    item_group = np.arange(N_ITEMS) % N_GROUPS
    popularity = 1.0 / np.sqrt(1.0 + rng.permutation(N_ITEMS))  # some items are favourites
    users: list[int] = []
    items: list[int] = []
    for user in range(N_USERS):
        own = np.flatnonzero(item_group == user_group[user])
        other = np.flatnonzero(item_group != user_group[user])
        weights = popularity[own] / popularity[own].sum()
        chosen = np.concatenate([rng.choice(own, 15, replace=False, p=weights),
                                 rng.choice(other, 2, replace=False)])
        users.extend([user] * len(chosen))
        items.extend(chosen)
    rows, cols = np.array(users), np.array(items)
    held_out = rng.random(len(rows)) < 0.2

    def csr(mask: npt.NDArray[np.bool_]) -> sp.csr_matrix:
        m = sp.csr_matrix((np.ones(mask.sum(), np.float32), (rows[mask], cols[mask])),
                          shape=(N_USERS, N_ITEMS))
        m.sort_indices()  # the fits need each user's items in ascending order
        return m

    # Item features: one indicator per item, then one per group (weight 1 each).
    item_features = sp.hstack([sp.identity(N_ITEMS, format="csr"),
                               sp.csr_matrix((np.ones(N_ITEMS), (np.arange(N_ITEMS), item_group)),
                                             shape=(N_ITEMS, N_GROUPS))], format="csr")
    user_features = sp.identity(N_USERS, format="csr")
    return csr(~held_out), csr(held_out), item_features, user_features


def new_model(rng: np.random.Generator, n_item_features: int,
              n_user_features: int) -> FastBrimTessel:
    """A FastBrimTessel over fresh float32 arrays; the model views them, nothing is copied."""

    def side(n_features: int) -> dict[str, npt.NDArray[np.float32]]:
        shape = (n_features, NO_COMPONENTS)
        return dict(
            features=((rng.random(shape, dtype=np.float32) - np.float32(0.5))
                      / np.float32(NO_COMPONENTS)),
            feature_gradients=np.ones(shape, np.float32),  # AdaGrad: 1
            feature_momentum=np.zeros(shape, np.float32),  # AdaDelta only
            biases=np.zeros(n_features, np.float32),
            bias_gradients=np.ones(n_features, np.float32),
            bias_momentum=np.zeros(n_features, np.float32),
        )

    item, user = side(n_item_features), side(n_user_features)
    return FastBrimTessel(
        **{f"item_{name}": array for name, array in item.items()},
        **{f"user_{name}": array for name, array in user.items()},
        no_components=NO_COMPONENTS, adadelta=0, learning_rate=0.05, rho=0.95, epsilon=1e-6,
        max_sampled=10,
    )


def precision_at_10(model: FastBrimTessel, item_features: CSRMatrix, user_features: CSRMatrix,
                    train: sp.csr_matrix, held_out: sp.csr_matrix) -> float:
    """Mean over users with held-out items of (hits in the top 10 unseen items) / 10."""
    # Every row's representation, the embedding part and then the bias, bit for bit the one the
    # fits build; a user's id is its row.
    user_repr = np.empty((user_features.rows, NO_COMPONENTS + 1), np.float32)
    item_repr = np.empty((item_features.rows, NO_COMPONENTS + 1), np.float32)
    user_representations(user_features, user_repr, model, num_threads=1)
    item_representations(item_features, item_repr, model, num_threads=1)

    users = np.flatnonzero(np.diff(held_out.indptr)).astype(np.int32)  # those with held-out items
    seen = train[users]  # their training interactions, a CSR row per user in the order of users
    top_items = np.empty((len(users), 10), np.int32)
    top_scores = np.empty((len(users), 10), np.float32)
    top_k_items(users, user_repr, item_repr, top_items, top_scores, num_threads=1,
                exclude_indptr=seen.indptr, exclude_indices=seen.indices)
    precisions = [np.isin(top_items[row], held_out[user].indices).mean()
                  for row, user in enumerate(users)]
    return float(np.mean(precisions))


def main() -> tuple[float, float]:
    rng = np.random.default_rng(42)
    train, held_out, item_sp, user_sp = make_problem(rng)
    item_features, user_features = CSRMatrix(item_sp), CSRMatrix(user_sp)
    interactions = CSRMatrix(train)
    model = new_model(rng, item_sp.shape[1], user_sp.shape[1])

    coo = train.tocoo()
    user_ids, item_ids = coo.row.astype(np.int32), coo.col.astype(np.int32)
    y = np.ones(coo.nnz, np.float32)
    sample_weight = np.ones(coo.nnz, np.float32)

    # fit_warp draws its negative items from the C library's rand(); seeding it makes the run
    # repeatable (random_state only gives seeds to fit_bpr's threads).
    ctypes.CDLL(None).srand(7)
    random_state = np.random.RandomState(0)

    # What precision@10 means here: random scores hit a user's held-out items at the rate they
    # make up its unseen items; a perfect ranking puts them all (up to 10) first.
    n_held_out, n_train = np.diff(held_out.indptr), np.diff(train.indptr)
    counted = n_held_out > 0  # the users precision@10 averages over
    n_held_out, n_train = n_held_out[counted], n_train[counted]
    chance = np.mean(n_held_out / (N_ITEMS - n_train))
    perfect = np.mean(np.minimum(n_held_out, 10) / 10)
    print("precision@10: the share of a user's 10 top-scored unseen items that are among its "
          f"held-out\ninteractions ({n_held_out.mean():.1f} a user), averaged over users; "
          f"random scores get {chance:.3f}, a perfect ranking {perfect:.3f}")
    before = precision_at_10(model, item_features, user_features, train, held_out)
    print(f"precision@10 before training: {before:.3f}")
    for epoch in range(EPOCHS):
        fit_warp(
            item_features=item_features, user_features=user_features, interactions=interactions,
            user_ids=user_ids, item_ids=item_ids, Y=y, sample_weight=sample_weight,
            shuffle_indices=rng.permutation(coo.nnz).astype(np.int32),
            model=model,
            learning_rate=model.learning_rate,  # not read: the model's own rate is used
            item_alpha=0.0, user_alpha=0.0, num_threads=1, random_state=random_state,
        )
    after = precision_at_10(model, item_features, user_features, train, held_out)
    print(f"precision@10 after {EPOCHS} epochs: {after:.3f}")
    return before, after


if __name__ == "__main__":
    main()
