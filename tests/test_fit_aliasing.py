"""Index arrays over memory that an epoch writes are refused before the epoch runs.

A hybrid epoch reads ids, row pointers and Y (which decides where ids are read) while it writes
the model's arrays (and fit_bpr its random states). An index array over the same memory would
change under the epoch after its values were checked, so every fit refuses it, naming both.
"""
import importlib
import re

import numpy as np
import pytest

from hybrid_reference import assert_unchanged, pairwise_arguments, snapshot

ORRISFOLD = "velquarry.models.brimtessel.Orrisfold"


@pytest.fixture(scope="module")
def fits():
    return {name: getattr(importlib.import_module(f"{ORRISFOLD}._kernel_{name}"), name)
            for name in ("fit_warp", "fit_bpr", "fit_warp_kos")}


def alias_of(array, values):
    """An int32 array over the first len(values) elements of `array`'s memory, holding `values`."""
    alias = array.reshape(-1).view(np.int32)[: len(values)]
    alias[:] = values
    return alias


def feature_matrix_over(kt, matrix, storage):
    """A CSRMatrix equal to `matrix` whose indices live in `storage`'s memory."""
    wrapped = kt.CSRMatrix(matrix)
    wrapped.indices = alias_of(storage, matrix.indices)
    return wrapped


def shuffle_over_user_biases(p, kt):
    return {"shuffle_indices": alias_of(p.arrays["user_biases"], p.shuffle_indices)}, \
        "shuffle_indices shares memory with model.user_biases, which the epoch writes"


def y_over_item_biases(p, kt):
    values = p.arrays["item_biases"]
    values[:] = 1.0
    return {"Y": values[: len(p.Y)]}, "Y shares memory with model.item_biases, which the epoch writes"


def user_indices_over_gradients(p, kt):
    matrix = feature_matrix_over(kt, p.user_matrix, p.arrays["user_feature_gradients"])
    return {"user_features": matrix}, \
        "user_features.indices shares memory with model.user_feature_gradients, which the " \
        "epoch writes"


@pytest.mark.parametrize("name", ["fit_warp", "fit_bpr"])
@pytest.mark.parametrize("case", [shuffle_over_user_biases, y_over_item_biases,
                                  user_indices_over_gradients])
def test_pairwise_fits_refuse_index_arrays_over_model_memory(fits, hybrid_problem, hybrid_types,
                                                             name, case):
    p = hybrid_problem(n_examples=6)
    overrides, message = case(p, hybrid_types)
    before = snapshot(p.model)
    with pytest.raises(ValueError, match=re.escape(message)):
        fits[name](**pairwise_arguments(p, **overrides))
    assert_unchanged(p.model, before)


class SeedsOver:
    """A random_state whose seeds come back over the memory of `target` (viewed as uint32)."""

    def __init__(self, target):
        self.target = target

    def randint(self, *args, **kwargs):
        return self

    def astype(self, dtype):
        return self.target.view(np.uint32)


def test_fit_bpr_refuses_ids_over_its_random_states(fits, hybrid_problem):
    p = hybrid_problem(n_examples=6)
    with pytest.raises(ValueError, match=re.escape(
            "shuffle_indices shares memory with random_states, which the epoch writes")):
        fits["fit_bpr"](**pairwise_arguments(p, random_state=SeedsOver(p.shuffle_indices)))


def test_fit_warp_kos_refuses_index_arrays_over_model_memory(fits, hybrid_problem):
    p = hybrid_problem(n_examples=6)
    arguments = dict(item_features=p.item_features, user_features=p.user_features,
                     data=p.interactions_csr, user_ids=p.user_ids,
                     shuffle_indices=alias_of(p.arrays["item_bias_momentum"], p.shuffle_indices),
                     model=p.model, learning_rate=0.05, item_alpha=0.0, user_alpha=0.0, k=1, n=3,
                     num_threads=1, random_state=np.random.RandomState(0))
    with pytest.raises(ValueError, match=re.escape(
            "shuffle_indices shares memory with model.item_bias_momentum, which the epoch "
            "writes")):
        fits["fit_warp_kos"](**arguments)


def test_separate_copies_of_the_same_values_are_accepted(fits, hybrid_problem):
    # Only shared memory is refused, not equal contents.
    p = hybrid_problem(n_examples=6)
    copy = alias_of(p.arrays["user_biases"], p.shuffle_indices).copy()
    fits["fit_warp"](**pairwise_arguments(p, shuffle_indices=copy))
