"""Outputs over memory that a scoring or similarity kernel reads are refused.

The kernels write their scores while the team still reads the inputs: scores over an input
change rows that are still to be read (results that depend on the thread count, or wrong on one
thread) and corrupt the input. Every function refuses such an output before its kernel runs,
naming both arrays. Memory that the call does not read stays a valid place for the output: the
id arrays (scored from private copies) and the model arrays that the function never reads.
"""
import importlib
import re

import numpy as np
import pytest

from two_tower_reference import F32, bits

WICKMERE = "velquarry.models.sablecrest.Wickmere"


@pytest.fixture(scope="module")
def kernels():
    predict = importlib.import_module(f"{WICKMERE}._kernel_predict")
    similarity = importlib.import_module(f"{WICKMERE}._kernel_similarity")
    return {name: getattr(module, name) for module, names in
            ((predict, ("predict_pairs", "predict_user_items")),
             (similarity, ("dot_product", "cosine_similarity"))) for name in names}


def inside(array, shape):
    """A C-contiguous float32 array of `shape` over the memory of `array` (or of the padded
    buffer whose rows it views), from the second element on."""
    flat = (array if array.flags.c_contiguous else array.base).reshape(-1)
    return flat.view(F32)[1: 1 + int(np.prod(shape))].reshape(shape)


def build_call(two_tower_model, function, target, wide=False):
    """A small call of `function` whose output lies over `target`: an argument, a model field
    (of a model over padded rows when `wide`), or "behind user_out" (touching the end of
    user_out in one buffer, not sharing it). Returns (arguments, name of the output, the array
    it lies over, every array the call could change)."""
    rng = np.random.default_rng(1)
    if function in ("dot_product", "cosine_similarity"):
        storage = rng.standard_normal(16).astype(F32)
        arguments = dict(user_out=storage[:12].reshape(3, 4),
                         item_out=rng.standard_normal((3, 4)).astype(F32), num_threads=1)
        behind = target == "behind user_out"
        under = arguments["user_out" if behind else target]
        scores = storage[12:15] if behind else inside(under, (3,))
        return dict(arguments, scores=scores), "scores", under, [storage, arguments["item_out"]]
    model, arrays, _ = two_tower_model(seed=2, wide=wide)
    if function == "predict_pairs":
        arguments = dict(user_ids=np.array([0, 6, 3], np.int32),
                         item_ids=np.array([8, 0, 4], np.int32), model=model, num_threads=1)
        output, shape = "scores", (3,)
    else:
        arguments = dict(user_ids=np.array([5, 1], np.int32),
                         item_outputs=rng.standard_normal((2, 4)).astype(F32), model=model,
                         num_threads=1)
        output, shape = "scores_out", (2, 2)
    under = arguments[target] if target in arguments else arrays[target]
    if under.dtype == np.int32:
        # the output over the ids (and beyond them, into memory of their own buffer)
        ids = np.zeros(int(np.prod(shape)), np.int32)
        ids[: len(under)] = under
        arguments[target] = under = ids[: len(under)]
        arguments[output] = ids.view(F32).reshape(shape)
    else:
        arguments[output] = inside(under, shape)
    changed = [a for a in arguments.values() if isinstance(a, np.ndarray)] + list(arrays.values())
    return arguments, output, under, changed


REFUSED = [
    (f, target, False, f"scores shares memory with {target}, which {f} reads while it writes "
     "scores")
    for f in ("dot_product", "cosine_similarity") for target in ("user_out", "item_out")
] + [
    ("predict_pairs", field, wide, f"scores shares memory with model.{field}, which "
     "predict_pairs reads while it writes scores")
    for field, wide in (("user_embeddings", False), ("user_w1", False), ("user_b2", False),
                        ("item_embeddings", False), ("item_w2", False), ("item_b1", False),
                        ("user_w1", True), ("item_embeddings", True))
] + [
    ("predict_user_items", target, wide, f"scores_out shares memory with {target}, which "
     "predict_user_items reads while it writes scores_out")
    for target, wide in (("item_outputs", False), ("model.user_embeddings", False),
                         ("model.user_b1", False), ("model.user_w2", False),
                         ("model.user_embeddings", True))
]

ACCEPTED = [
    ("dot_product", "behind user_out"),
    ("cosine_similarity", "behind user_out"),
    ("predict_pairs", "user_ids"),
    ("predict_pairs", "item_ids"),
    ("predict_pairs", "user_embeddings_velocity"),  # scoring never reads the velocity buffers
    ("predict_user_items", "user_ids"),
    ("predict_user_items", "item_embeddings"),  # nor predict_user_items the item tower
    ("predict_user_items", "user_w2_velocity"),
]


@pytest.mark.parametrize("function, target, wide, message", REFUSED,
                         ids=[f"{f}-{t}" + ("-padded" if w else "") for f, t, w, _ in REFUSED])
def test_output_over_what_the_kernel_reads_is_refused(kernels, two_tower_model, function,
                                                      target, wide, message):
    arguments, output, under, changed = build_call(two_tower_model, function,
                                                   target.removeprefix("model."), wide)
    assert np.shares_memory(arguments[output], under)
    before = [a.copy() for a in changed]
    with pytest.raises(ValueError, match=re.escape(message)):
        kernels[function](**arguments)
    for was, now in zip(before, changed):
        assert was.tobytes() == now.tobytes()


@pytest.mark.parametrize("function, target", ACCEPTED)
def test_output_over_memory_the_call_does_not_read(kernels, two_tower_model, function, target):
    arguments, output, under, _ = build_call(two_tower_model, function, target)
    assert np.shares_memory(arguments[output], under) != (target == "behind user_out")
    separate = np.full_like(arguments[output], np.nan)
    kernels[function](**dict(arguments, **{output: separate}))
    kernels[function](**arguments)
    assert np.array_equal(bits(arguments[output]), bits(separate))
