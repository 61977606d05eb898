"""Each user's top k on a Dask cluster, for a two-tower and a hybrid model: ship vectors, not
models.

No model object pickles (a TwoTowerModel, a FastBrimTessel or a CSRMatrix refuses to), so what
travels to the workers are plain arrays:

- The client computes every user's and every item's vector once, with the kernels that give the
  model's own bits: the towers' outputs, or the hybrid model's representations.
- The item vectors go to every worker once (`scatter` with `broadcast=True`).
- The users' vectors are split into blocks. A task gets one block, with the block's training
  interactions as a CSR pair (the items to leave out), ranks it against the item vectors with
  the plain top-k kernel (`top_k_dot`, whose scores are the two-tower model's bit for bit, or
  `top_k_items`, the hybrid model's) and sends back the block's top items and scores.
- Each worker process runs one task at a time (`threads_per_worker=1`) and hands the kernel the
  cores it owns as `num_threads`, so that the workers together never ask for more threads than
  the machine has.
- The client gathers the users x k results and checks that they equal, bit for bit, what one
  process computes in one call (`top_k_user_items` from the two-tower model, `top_k_items` over
  every user).

By default it starts a LocalCluster of a few worker processes on this machine; with
`--scheduler ADDRESS` it joins an existing cluster, whose workers need velquarry and NumPy
installed. Run it with `python examples/distributed_recommend.py` (it needs the package's
`[distributed]` extra: `pip install "velquarry[distributed]"`); `--help` lists the sizes.
"""

import argparse
import os
import socket
import time
from collections import Counter
from contextlib import ExitStack
from dataclasses import dataclass
from types import SimpleNamespace
from typing import TypeVar

import numpy as np
import numpy.typing as npt
from distributed import Client, LocalCluster, get_worker

from velquarry.models.brimtessel.Orrisfold._kernel_fit_bpr import fit_bpr
from velquarry.models.brimtessel.Orrisfold._kernel_recommend import (
    item_representations,
    top_k_items,
    user_representations,
)
from velquarry.models.brimtessel.Orrisfold._kernel_types import CSRMatrix, FastBrimTessel
from velquarry.models.sablecrest.Wickmere._kernel_recommend import (
    item_tower_outputs,
    top_k_dot,
    top_k_user_items,
    user_tower_outputs,
)
from velquarry.models.sablecrest.Wickmere._kernel_train import fit_two_tower
from velquarry.models.sablecrest.Wickmere._kernel_types import TwoTowerModel

N_GROUPS = 5
EMBEDDING_DIM, HIDDEN_DIM, OUTPUT_DIM = 32, 64, 64  # the two-tower model's widths
NO_COMPONENTS = 64  # the hybrid model's

Ids = npt.NDArray[np.int32]
Floats = npt.NDArray[np.float32]
Array = TypeVar("Array", Ids, Floats)
# One tower's arrays in the constructor's order: embeddings, w1, b1, w2, b2, then their velocities.
Tower = tuple[Floats, Floats, Floats, Floats, Floats, Floats, Floats, Floats, Floats, Floats]
TWO_TOWER, HYBRID = "two-tower", "hybrid"


# ---------------------------------------------------------------------------------------------
# The problem and the models, as in examples/two_tower.py and examples/quickstart.py


@dataclass
class Interactions:
    """Each user's items as a CSR pair: user u's are indices[indptr[u]:indptr[u + 1]],
    ascending."""

    indptr: Ids
    indices: Ids

    def users(self) -> Ids:
        """The user of each interaction."""
        return np.repeat(np.arange(len(self.indptr) - 1, dtype=np.int32), np.diff(self.indptr))

    def rows(self, start: int, stop: int) -> "Interactions":
        """Users start to stop - 1 as a CSR pair of their own (row pointers from 0)."""
        indptr = self.indptr[start:stop + 1]
        return Interactions(indptr - indptr[0], self.indices[indptr[0]:indptr[-1]])


def make_interactions(rng: np.random.Generator, n_users: int, n_items: int,
                      per_user: int) -> Interactions:
    """Up to per_user items a user, nine in ten from the user's own group (item i is in group
    i % N_GROUPS), each group's first items drawn more often than the rest."""
    group = rng.integers(0, N_GROUPS, n_users)
    slots = n_items // N_GROUPS
    slot = np.minimum((slots * rng.random((n_users, per_user)) ** 2).astype(np.int64), slots - 1)
    items = slot * N_GROUPS + group[:, None]
    other = rng.random((n_users, per_user)) < 0.1
    items[other] = rng.integers(0, n_items, int(other.sum()))
    items.sort(axis=1)
    first = np.ones(items.shape, bool)  # each item once per user
    first[:, 1:] = items[:, 1:] != items[:, :-1]
    indptr = np.zeros(n_users + 1, np.int32)
    np.cumsum(first.sum(axis=1), out=indptr[1:])
    return Interactions(indptr, items[first].astype(np.int32))


def new_two_tower(rng: np.random.Generator, n_users: int, n_items: int) -> TwoTowerModel:
    """A TwoTowerModel over fresh float32 arrays (the model views them, nothing is copied)."""
    d, h, o = EMBEDDING_DIM, HIDDEN_DIM, OUTPUT_DIM

    def tower(rows: int) -> Tower:
        embeddings, w1, b1, w2, b2 = (p.astype(np.float32) for p in (
            rng.normal(0, 1 / np.sqrt(d), (rows, d)),
            rng.normal(0, np.sqrt(2 / d), (d, h)),
            np.zeros(h),
            rng.normal(0, 1 / np.sqrt(h), (h, o)),
            np.zeros(o),
        ))
        return (embeddings, w1, b1, w2, b2, np.zeros_like(embeddings), np.zeros_like(w1),
                np.zeros_like(b1), np.zeros_like(w2), np.zeros_like(b2))

    return TwoTowerModel(*tower(n_users), *tower(n_items), d, h, o)


def csr(indptr: Ids, indices: Ids, shape: tuple[int, int]) -> CSRMatrix:
    """A CSRMatrix of weights 1 over the caller's indptr and indices (shared, not copied)."""
    data = np.ones(len(indices), np.float32)
    return CSRMatrix(SimpleNamespace(indptr=indptr, indices=indices, data=data, shape=shape))


def identity(n: int) -> CSRMatrix:
    return csr(np.arange(n + 1, dtype=np.int32), np.arange(n, dtype=np.int32), (n, n))


def item_features(n_items: int) -> CSRMatrix:
    """Per item, its own indicator and its group's (columns n_items to n_items + N_GROUPS - 1)."""
    items = np.arange(n_items, dtype=np.int32)
    indices = np.stack([items, n_items + items % N_GROUPS], axis=1).ravel()
    return csr(np.arange(0, 2 * n_items + 1, 2, dtype=np.int32), indices,
               (n_items, n_items + N_GROUPS))


def new_hybrid(rng: np.random.Generator, n_item_features: int,
               n_user_features: int) -> FastBrimTessel:
    """A FastBrimTessel over fresh float32 arrays, for AdaGrad."""

    def side(n_features: int) -> dict[str, Floats]:
        shape = (n_features, NO_COMPONENTS)
        return dict(
            features=((rng.random(shape, dtype=np.float32) - np.float32(0.5))
                      / np.float32(NO_COMPONENTS)),
            feature_gradients=np.ones(shape, np.float32),
            feature_momentum=np.zeros(shape, np.float32),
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


# ---------------------------------------------------------------------------------------------
# On the workers


def available_cores() -> int:
    """The cores this process may run on."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def machine() -> tuple[str, int]:
    """The name of the machine this process runs on, and the cores it may use there."""
    return socket.gethostname(), available_cores()


def ready(array: Array) -> Array:
    """The array itself when it is C-contiguous, aligned to its elements and writable, as the
    kernels require, else such a copy of it. An array unpickled from a message lies wherever its
    frame fell in that message, often off its 4-byte alignment."""
    return np.require(array, requirements=["C", "A", "W"])


class Broadcast:
    """Vectors that every worker keeps. Unpickling calls the constructor, which makes them ready
    for the kernels, so a worker copies them (when it must) once on arrival, not in each task."""

    def __init__(self, vectors: Floats) -> None:
        self.vectors = ready(vectors)

    def __reduce__(self) -> tuple[type["Broadcast"], tuple[Floats]]:
        return Broadcast, (self.vectors,)


def rank_block(model: str, users: Floats, items: Broadcast, exclude: Interactions, k: int,
               threads: dict[str, int]) -> tuple[Ids, Floats]:
    """One block of users' top k items and scores, on the cores the worker owns.

    `users` holds the block's vectors, `items` every item's; `exclude` the block's training
    items, one row per user; `threads` maps each worker's address to its cores."""
    users, indptr, indices = ready(users), ready(exclude.indptr), ready(exclude.indices)
    top_items = np.empty((len(users), k), np.int32)
    top_scores = np.empty((len(users), k), np.float32)
    num_threads = threads.get(get_worker().address, 1)  # 1 on a worker that joined since
    if model == TWO_TOWER:
        top_k_dot(users, items.vectors, top_items, top_scores, num_threads, indptr, indices)
    else:
        top_k_items(np.arange(len(users), dtype=np.int32), users, items.vectors, top_items,
                    top_scores, num_threads, indptr, indices)
    return top_items, top_scores


# ---------------------------------------------------------------------------------------------
# On the client


def threads_per_task(client: Client) -> dict[str, int]:
    """For each worker, the cores it owns: its machine's cores shared out among the tasks that
    the machine's workers run at once (each worker runs as many as it has threads)."""
    machines: dict[str, tuple[str, int]] = client.run(machine)
    slots: dict[str, int] = client.nthreads()
    tasks_at_once = Counter[str]()
    for address, (host, _) in machines.items():
        tasks_at_once[host] += slots[address]
    return {address: max(1, cores // tasks_at_once[host])
            for address, (host, cores) in machines.items()}


@dataclass
class Ranking:
    """One model's top k on the cluster, and what it was computed from."""

    model: str
    users: Floats  # the vectors ranked: one row per user
    items: Floats  # one row per item
    exclude: Interactions  # the items each user's ranking leaves out
    top_items: Ids  # users x k, gathered from the blocks in user order
    top_scores: Floats
    equal: bool  # the same items and the same score bits as one process's call
    blocks: int
    seconds: float  # to scatter the item vectors, rank every block and gather the results
    one_process_seconds: float  # the one call on this process, with all its cores


def same_bits(a: tuple[Ids, Floats], b: tuple[Ids, Floats]) -> bool:
    return bool(np.array_equal(a[0], b[0])
                and np.array_equal(a[1].view(np.uint32), b[1].view(np.uint32)))


def rank_on_cluster(client: Client, model: str, users: Floats, items: Floats,
                    exclude: Interactions, k: int,
                    block_users: int) -> tuple[tuple[Ids, Floats], int, float]:
    """Every user's top k, ranked in blocks of block_users users on the cluster's workers:
    ((top items, top scores), the number of blocks, the seconds it took)."""
    threads = threads_per_task(client)
    start = time.perf_counter()
    items_everywhere = client.scatter(Broadcast(items), broadcast=True)
    blocks = [
        client.submit(rank_block, model, users[first:first + block_users], items_everywhere,
                      exclude.rows(first, min(first + block_users, len(users))), k, threads,
                      pure=False)
        for first in range(0, len(users), block_users)
    ]
    ranked: list[tuple[Ids, Floats]] = client.gather(blocks)
    seconds = time.perf_counter() - start
    del items_everywhere  # the workers drop the item vectors
    top = (np.concatenate([r[0] for r in ranked]), np.concatenate([r[1] for r in ranked]))
    return top, len(blocks), seconds


def two_tower(client: Client, rng: np.random.Generator, train: Interactions, n_items: int,
              k: int, block_users: int, epochs: int) -> Ranking:
    n_users = len(train.indptr) - 1
    model = new_two_tower(rng, n_users, n_items)
    users_of = train.users()
    for _ in range(epochs):
        fit_two_tower(user_ids=users_of, positive_item_ids=train.indices,
                      shuffle_indices=rng.permutation(len(users_of)).astype(np.int32),
                      model=model, learning_rate=0.02, momentum_coef=0.5, num_threads=1,
                      random_state=rng)
    cores = available_cores()
    # The exact vectors, once: every user's and every item's tower output.
    user_ids, item_ids = np.arange(n_users, dtype=np.int32), np.arange(n_items, dtype=np.int32)
    users = np.empty((n_users, OUTPUT_DIM), np.float32)
    items = np.empty((n_items, OUTPUT_DIM), np.float32)
    user_tower_outputs(user_ids, users, model, cores)
    item_tower_outputs(item_ids, items, model, cores)

    top, blocks, seconds = rank_on_cluster(client, TWO_TOWER, users, items, train, k,
                                           block_users)

    # One process, from the model: its towers' outputs scored against the item vectors.
    one = (np.empty((n_users, k), np.int32), np.empty((n_users, k), np.float32))
    start = time.perf_counter()
    top_k_user_items(user_ids, items, one[0], one[1], model, cores, train.indptr, train.indices)
    one_seconds = time.perf_counter() - start
    return Ranking(TWO_TOWER, users, items, train, top[0], top[1], same_bits(top, one), blocks,
                   seconds, one_seconds)


def hybrid(client: Client, rng: np.random.Generator, train: Interactions, n_items: int, k: int,
           block_users: int, epochs: int) -> Ranking:
    n_users = len(train.indptr) - 1
    user_csr, item_csr = identity(n_users), item_features(n_items)
    interactions = csr(train.indptr, train.indices, (n_users, n_items))
    model = new_hybrid(rng, item_csr.cols, user_csr.cols)
    users_of = train.users()
    ones = np.ones(len(users_of), np.float32)
    cores = available_cores()
    random_state = np.random.RandomState(0)  # the hybrid fits draw from a legacy RandomState
    for _ in range(epochs):
        fit_bpr(item_csr, user_csr, interactions, users_of, train.indices, ones, ones,
                rng.permutation(len(users_of)).astype(np.int32), model, learning_rate=0.0,
                item_alpha=0.0, user_alpha=0.0, num_threads=cores, random_state=random_state)
    # The exact vectors, once: every user's and every item's representation.
    users = np.empty((n_users, NO_COMPONENTS + 1), np.float32)
    items = np.empty((n_items, NO_COMPONENTS + 1), np.float32)
    user_representations(user_csr, users, model, cores)
    item_representations(item_csr, items, model, cores)

    top, blocks, seconds = rank_on_cluster(client, HYBRID, users, items, train, k, block_users)

    one = (np.empty((n_users, k), np.int32), np.empty((n_users, k), np.float32))
    start = time.perf_counter()
    top_k_items(np.arange(n_users, dtype=np.int32), users, items, one[0], one[1], cores,
                train.indptr, train.indices)
    one_seconds = time.perf_counter() - start
    return Ranking(HYBRID, users, items, train, top[0], top[1], same_bits(top, one), blocks,
                   seconds, one_seconds)


def run(client: Client, n_users: int = 50_000, n_items: int = 20_000, k: int = 10,
        block_users: int = 2_048, per_user: int = 20, epochs: int = 1,
        seed: int = 0) -> list[Ranking]:
    """Each user's top k unseen items on the client's cluster, for each model, each checked
    against one process's."""
    rng = np.random.default_rng(seed)
    train = make_interactions(rng, n_users, n_items, per_user)
    return [model(client, rng, train, n_items, k, block_users, epochs)
            for model in (two_tower, hybrid)]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="join this cluster's scheduler instead of starting a LocalCluster")
    parser.add_argument("--workers", type=int, default=4,
                        help="worker processes of the LocalCluster (default 4)")
    parser.add_argument("--users", type=int, default=50_000, help="(default 50,000)")
    parser.add_argument("--items", type=int, default=20_000, help="(default 20,000)")
    parser.add_argument("-k", type=int, default=10, help="items kept per user (default 10)")
    parser.add_argument("--block-users", type=int, default=2_048,
                        help="users per task (default 2,048)")
    parser.add_argument("--epochs", type=int, default=1, help="training epochs (default 1)")
    args = parser.parse_args()

    with ExitStack() as stack:
        if args.scheduler:
            client = stack.enter_context(Client(args.scheduler))
        else:
            cluster = stack.enter_context(LocalCluster(
                n_workers=args.workers, threads_per_worker=1, processes=True,
                dashboard_address=None))
            client = stack.enter_context(Client(cluster))
        threads = threads_per_task(client)
        print(f"{len(threads)} workers, one task at a time each, num_threads "
              f"{'/'.join(map(str, sorted(set(threads.values()))))} per task; "
              f"this process: {available_cores()} cores")
        rankings = run(client, args.users, args.items, args.k, args.block_users,
                       epochs=args.epochs)
    for r in rankings:
        print(f"{r.model}: top {args.k} of {args.items:,} items for {args.users:,} users, "
              f"{r.blocks} blocks of up to {args.block_users:,} users: {r.seconds:.3f} s on the "
              f"cluster, {r.one_process_seconds:.3f} s in one call on this process")
        print(f"{r.model}: the cluster's items and scores equal one process's, bit for bit: "
              f"{'yes' if r.equal else 'NO'}")
    if not all(r.equal for r in rankings):
        raise SystemExit(1)


if __name__ == "__main__":
    main()
