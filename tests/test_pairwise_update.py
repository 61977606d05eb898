"""The single-threaded pairwise update, which steps all components of a feature entry at once,
bit for bit against the component-by-component reference in hybrid_reference.py, through
fit_warp's epoch: component counts below, at and beyond the vector widths and the block of
components the update works in, rows that repeat a feature, positive and negative rows that
share features, both optimisers with non-zero alphas, and model arrays or feature weights that
share storage (where stepping all components at once would change the result, so the update must
keep the component order).
"""

import types

import numpy as np
import pytest
import scipy.sparse as sp

from hybrid_reference import RefModel, assert_model_equal, libc
from test_fit_warp import arguments, reference_epoch, run_both

ALPHAS = (0.01, 0.02)


@pytest.fixture(scope="module")
def fit_warp():
    from velquarry.models.brimtessel.Orrisfold._kernel_fit_warp import fit_warp

    return fit_warp


@pytest.fixture
def shared_rows_problem(hybrid_problem, hybrid_types):
    """hybrid_problem(**options) with item rows rebuilt: row r holds its own feature twice and a
    feature common to every item, odd rows a second common feature, so that every update's
    positive and negative rows share a feature and every item row repeats one."""

    def build(**options):
        p = hybrid_problem(**options)
        n_items = p.item_matrix.shape[0]
        rows = [[r, r, n_items] + ([n_items + 1] if r % 2 else []) for r in range(n_items)]
        indptr = np.cumsum([0] + [len(row) for row in rows]).astype(np.int32)
        indices = np.array([f for row in rows for f in row], dtype=np.int32)
        data = np.random.default_rng(options.get("seed", 0)).uniform(0.25, 1.5, indices.size)
        p.item_matrix = sp.csr_matrix((data.astype(np.float32), indices, indptr),
                                      shape=(n_items, n_items + 2))
        p.item_features = hybrid_types.CSRMatrix(p.item_matrix)
        return p

    return build


@pytest.mark.parametrize("adadelta", [False, True], ids=["adagrad", "adadelta"])
@pytest.mark.parametrize("no_components", [1, 3, 7, 8, 9, 17, 70])
def test_component_counts_match_reference(fit_warp, shared_rows_problem, no_components,
                                          adadelta):
    p = shared_rows_problem(seed=no_components, no_components=no_components, adadelta=adadelta)
    run_both(fit_warp, p, *ALPHAS, seed=500 + no_components)


# ---------------------------------------------------------------------------------------------
# Shared storage


def user_side_on_item_arrays(p, reference):
    # Both sides update one set of arrays: an element is still one component in both.
    for name in ("features", "feature_gradients", "feature_momentum", "biases", "bias_gradients",
                 "bias_momentum"):
        setattr(p.model, f"user_{name}", np.asarray(getattr(p.model, f"item_{name}")))
        setattr(reference, f"user_{name}", getattr(reference, f"item_{name}"))
    return p


def overlapping_accumulators(p, reference):
    # The momentum array starts one element after the gradient array in one buffer: component j's
    # momentum is component j + 1's accumulator.
    for model in (p.model, reference):
        gradients = np.asarray(model.item_feature_gradients)
        buffer = np.empty(gradients.size + 1, np.float32)
        buffer[:-1] = gradients.ravel()
        buffer[-1] = 0.5
        model.item_feature_gradients = buffer[:-1].reshape(gradients.shape)
        model.item_feature_momentum = buffer[1:].reshape(gradients.shape)
    assert np.shares_memory(np.asarray(p.model.item_feature_gradients),
                            np.asarray(p.model.item_feature_momentum))
    return p


def weights_in_accumulators(p, reference):
    # The item rows' weights are the first entries of the item accumulators: every step of an
    # earlier component changes the weights that later components read.
    nnz = p.item_matrix.nnz
    native = np.asarray(p.model.item_feature_gradients)
    assert native.size >= nnz
    shared = types.SimpleNamespace(**vars(p))
    for target, gradients in ((p, native), (shared, reference.item_feature_gradients)):
        flat = gradients.reshape(-1)
        flat[:nnz] = target.item_matrix.data
        target.item_matrix = target.item_matrix.copy()
        target.item_matrix.data = flat[:nnz]
        assert np.shares_memory(target.item_matrix.data, gradients)
    p.item_features = type(p.item_features)(p.item_matrix)
    assert np.shares_memory(np.asarray(p.item_features.data), native)
    return shared


@pytest.mark.parametrize("adadelta", [False, True], ids=["adagrad", "adadelta"])
@pytest.mark.parametrize("share", [user_side_on_item_arrays, overlapping_accumulators,
                                   weights_in_accumulators])
def test_shared_storage_matches_reference(fit_warp, shared_rows_problem, share, adadelta):
    if share is overlapping_accumulators and not adadelta:
        pytest.skip("AdaGrad never touches the momentum array")
    p = shared_rows_problem(seed=21, no_components=9, adadelta=adadelta, n_users=6)
    reference = RefModel.from_native(p.model)
    reference_problem = share(p, reference)
    libc.srand(31)
    fit_warp(**arguments(p, item_alpha=ALPHAS[0], user_alpha=ALPHAS[1]))
    libc.srand(31)
    reference_epoch(reference_problem, reference, *ALPHAS)
    assert_model_equal(p.model, reference)
