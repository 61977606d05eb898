"""Train a two-tower model for ten epochs and recommend items with top_k_user_items.

The synthetic problem is the quickstart's: users and items in five groups,
users interacting mostly with their own group's items. Each epoch is one call of
fit_two_tower; recommending runs the item tower once for all items (item_tower_outputs) and
takes each user's ten best items against those item vectors with top_k_user_items, leaving out
the user's training interactions. A fifth of the interactions is held out: precision@10, the
share of a user's ten top-scored unseen items that are among its held-out ones, is printed
before and after training beside what random scores get; then how many top items come from the
user's own group, and the top items of a few users.

Run it with `python examples/two_tower.py` (it needs SciPy besides the package).
"""

import numpy as np
import numpy.typing as npt
# SciPy ships no type information of its own: to a type checker its objects are Any here.
import scipy.sparse as sp  # type: ignore[import-untyped, unused-ignore]

from velquarry.models.sablecrest.Wickmere._kernel_recommend import (item_tower_outputs,
                                                                    top_k_user_items)
from velquarry.models.sablecrest.Wickmere._kernel_train import fit_two_tower
from velquarry.models.sablecrest.Wickmere._kernel_types import TwoTowerModel

N_USERS, N_ITEMS, N_GROUPS = 300, 200, 5
EMBEDDING_DIM, HIDDEN_DIM, OUTPUT_DIM = 16, 32, 16
EPOCHS = 10

Ids = npt.NDArray[np.int32]
Floats = npt.NDArray[np.float32]
# One tower's arrays in the constructor's order: embeddings, w1, b1, w2, b2, then their velocities.
Tower = tuple[Floats, Floats, Floats, Floats, Floats, Floats, Floats, Floats, Floats, Floats]


def make_problem(
    rng: np.random.Generator,
) -> tuple[npt.NDArray[np.int64], tuple[Ids, Ids], tuple[Ids, Ids]]:
    """Each user's group, and (user, item) pairs with group structure split into train and
    held-out pairs."""
    user_group = rng.integers(0, N_GROUPS, N_USERS)
    item_group = np.arange(N_ITEMS) % N_GROUPS
    popularity = 1.0 / np.sqrt(1.0 + rng.permutation(N_ITEMS))
    user_list: list[int] = []
    item_list: list[int] = []
    for user in range(N_USERS):
        own = np.flatnonzero(item_group == user_group[user])
        other = np.flatnonzero(item_group != user_group[user])
        weights = popularity[own] / popularity[own].sum()
        chosen = np.concatenate([rng.choice(own, 15, replace=False, p=weights),
                                 rng.choice(other, 2, replace=False)])
        user_list.extend([user] * len(chosen))
        item_list.extend(chosen)
    users, items = np.array(user_list, np.int32), np.array(item_list, np.int32)
    held_out = rng.random(len(users)) < 0.2
    return (user_group, (users[~held_out], items[~held_out]),
            (users[held_out], items[held_out]))


def new_model(rng: np.random.Generator) -> TwoTowerModel:
    """A TwoTowerModel over fresh float32 arrays (the model views them, nothing is copied)."""
    d, h, o = EMBEDDING_DIM, HIDDEN_DIM, OUTPUT_DIM

    def tower(rows: int) -> Tower:
        embeddings, w1, b1, w2, b2 = (p.astype(np.float32) for p in (
            rng.normal(0, 1 / np.sqrt(d), (rows, d)),  # embeddings
            rng.normal(0, np.sqrt(2 / d), (d, h)),     # w1, [input, hidden]
            np.zeros(h),                               # b1
            rng.normal(0, 1 / np.sqrt(h), (h, o)),     # w2, [hidden, output]
            np.zeros(o),                               # b2
        ))
        # The velocities: momentum starts at rest.
        return (embeddings, w1, b1, w2, b2, np.zeros_like(embeddings), np.zeros_like(w1),
                np.zeros_like(b1), np.zeros_like(w2), np.zeros_like(b2))

    return TwoTowerModel(*tower(N_USERS), *tower(N_ITEMS), d, h, o)


def item_outputs(model: TwoTowerModel) -> Floats:
    """The item tower's output for every item, (N_ITEMS, OUTPUT_DIM): bit for bit the vectors
    that training scores against."""
    out = np.empty((N_ITEMS, OUTPUT_DIM), np.float32)
    item_tower_outputs(item_ids=np.arange(N_ITEMS, dtype=np.int32), outputs=out, model=model,
                       num_threads=1)
    return out


def recommend(model: TwoTowerModel, user_ids: npt.ArrayLike, train: sp.csr_matrix,
              k: int = 10) -> Ids:
    """The k best items of each user by the model's scores, best first, leaving out the user's
    training interactions (the user's row of `train`)."""
    ids = np.asarray(user_ids, np.int32)
    seen = train[ids]  # a CSR row per user of the call, in the order of ids
    top_items = np.empty((len(ids), k), np.int32)
    top_scores = np.empty((len(ids), k), np.float32)
    top_k_user_items(user_ids=ids, item_outputs=item_outputs(model), top_items=top_items,
                     top_scores=top_scores, model=model, num_threads=1,
                     exclude_indptr=seen.indptr, exclude_indices=seen.indices)
    return top_items


def precision_at_10(model: TwoTowerModel, train: sp.csr_matrix,
                    held_out_items: list[Ids]) -> float:
    users = [u for u in range(N_USERS) if len(held_out_items[u])]
    top = recommend(model, users, train)
    return float(np.mean([np.isin(top[i], held_out_items[u]).mean()
                          for i, u in enumerate(users)]))


def main() -> tuple[float, float]:
    rng = np.random.default_rng(42)
    user_group, (train_users, train_items), (test_users, test_items) = make_problem(rng)
    seen = [train_items[train_users == u] for u in range(N_USERS)]
    train = sp.csr_matrix((np.ones(len(train_users), np.float32), (train_users, train_items)),
                          shape=(N_USERS, N_ITEMS))
    held_out_items = [test_items[test_users == u] for u in range(N_USERS)]
    model = new_model(rng)

    # What precision@10 means here: random scores hit a user's held-out items at the rate they
    # make up its unseen items; a perfect ranking puts them all (up to 10) first.
    counts = {u: len(held_out_items[u]) for u in range(N_USERS) if len(held_out_items[u])}
    chance = np.mean([n / (N_ITEMS - len(seen[u])) for u, n in counts.items()])
    perfect = np.mean([min(n, 10) / 10 for n in counts.values()])
    print("precision@10: the share of a user's 10 top-scored unseen items that are among its "
          f"held-out\ninteractions ({np.mean(list(counts.values())):.1f} a user), averaged over "
          f"users; random scores get {chance:.3f}, a perfect ranking {perfect:.3f}")
    before = precision_at_10(model, train, held_out_items)
    print(f"precision@10 before training: {before:.3f}")
    for epoch in range(EPOCHS):
        fit_two_tower(
            user_ids=train_users, positive_item_ids=train_items,
            shuffle_indices=rng.permutation(len(train_users)).astype(np.int32),
            model=model, learning_rate=0.02, momentum_coef=0.5,
            num_threads=1,  # one thread: the epoch is repeatable bit for bit
            random_state=rng,  # a Generator or a RandomState; it seeds the threads' draws
        )
    after = precision_at_10(model, train, held_out_items)
    print(f"precision@10 after {EPOCHS} epochs: {after:.3f}")

    # Item i is in group i % 5. Random scores pick the user's own group at the rate its items
    # make up the user's unseen ones.
    top = recommend(model, range(N_USERS), train)
    own = top % N_GROUPS == user_group[:, None]
    own_chance = np.mean([np.mean(np.delete(np.arange(N_ITEMS), seen[u]) % N_GROUPS == g)
                          for u, g in enumerate(user_group)])
    print(f"share of the top 10 items from the user's own group: {own.mean():.0%} "
          f"(random scores: {own_chance:.0%})")
    for user in range(3):
        print(f"user {user} (group {user_group[user]}): top 10 items {top[user].tolist()}, "
              f"{own[user].sum()} from its group")
    return before, after


if __name__ == "__main__":
    main()
