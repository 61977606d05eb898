"""examples/distributed_recommend.py on a real LocalCluster of two worker processes: the blocks'
top k, gathered, are one process's bit for bit, and each user's best unseen items by scores
computed here in NumPy. Skipped without the [distributed] extra."""

import importlib.util
import os
import pathlib
import sys

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "distributed_recommend.py"
# 150 users in blocks of 32: four whole blocks and a short one.
SIZES = dict(n_users=150, n_items=90, k=7, block_users=32, per_user=6, epochs=1)
F32 = np.float32


@pytest.fixture(scope="module")
def example():
    spec = importlib.util.spec_from_file_location("distributed_recommend", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # its dataclasses look their module up by name
    spec.loader.exec_module(module)
    yield module
    del sys.modules[spec.name]


@pytest.fixture(scope="module")
def client(example):
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        # The tasks name the example's functions by module, as they do for this process: the
        # workers import the same file.
        client.upload_file(str(EXAMPLE))
        yield client


@pytest.fixture(scope="module")
def rankings(example, client):
    return {ranking.model: ranking for ranking in example.run(client, **SIZES)}


def two_tower_scores(users, items):
    """Each user's dot product with each item: products and sums one float32 rounding at a time,
    components in ascending order from +0.0."""
    scores = np.zeros((len(users), len(items)), F32)
    for c in range(users.shape[1]):
        scores = scores + users[:, c:c + 1] * items[:, c]
    return scores


def hybrid_scores(users, items):
    """Each user's score of each item: the two biases (the last column) added first, then the
    components' products in ascending order, one float32 rounding at a time."""
    n = users.shape[1] - 1
    scores = users[:, n:] + items[:, n]
    for c in range(n):
        scores = scores + users[:, c:c + 1] * items[:, c]
    return scores


def top_k(scores, k, indptr, indices):
    """Each row's k best items, best first, equal scores by the lower item; a row's
    indices[indptr[r]:indptr[r + 1]] left out."""
    rows, n_items = scores.shape
    top_items, top_scores = np.empty((rows, k), np.int32), np.empty((rows, k), F32)
    for r in range(rows):
        items = np.setdiff1d(np.arange(n_items), indices[indptr[r]:indptr[r + 1]])
        order = items[np.lexsort((items, -scores[r, items]))][:k]
        top_items[r], top_scores[r] = order, scores[r, order]
    return top_items, top_scores


SCORES = {"two-tower": two_tower_scores, "hybrid": hybrid_scores}


def test_each_worker_runs_one_task_at_a_time_on_its_share_of_the_cores(example, client):
    threads = example.threads_per_task(client)
    assert set(client.nthreads().values()) == {1}
    assert set(threads) == set(client.nthreads())
    assert set(threads.values()) == {max(1, len(os.sched_getaffinity(0)) // 2)}


@pytest.mark.parametrize("other_items, other_scores, same", [
    ([[3, 1]], [[np.nan, 0.0]], True),  # a NaN is its own bits
    ([[1, 3]], [[np.nan, 0.0]], False),
    ([[3, 1]], [[np.nan, -0.0]], False),  # equal as numbers, not as bits
])
def test_the_check_compares_items_and_the_bits_of_scores(example, other_items, other_scores,
                                                         same):
    ranked = (np.array([[3, 1]], np.int32), np.array([[np.nan, 0.0]], F32))
    other = (np.array(other_items, np.int32), np.array(other_scores, F32))
    assert example.same_bits(ranked, other) is same


@pytest.mark.parametrize("model", sorted(SCORES))
def test_the_clusters_top_k_is_one_process_s_bit_for_bit(rankings, model):
    ranking = rankings[model]
    assert ranking.equal
    assert ranking.blocks == 5
    assert ranking.top_items.shape == ranking.top_scores.shape == (SIZES["n_users"], SIZES["k"])


@pytest.mark.parametrize("model", sorted(SCORES))
def test_the_clusters_top_k_is_each_users_best_unseen_items(rankings, model):
    ranking = rankings[model]
    scores = SCORES[model](ranking.users, ranking.items)
    expected = top_k(scores, SIZES["k"], ranking.exclude.indptr, ranking.exclude.indices)
    assert ranking.exclude.indices.size > 0
    np.testing.assert_array_equal(ranking.top_items, expected[0])
    np.testing.assert_array_equal(ranking.top_scores.view(np.uint32), expected[1].view(np.uint32))
