"""The two-tower types module: TwoTowerModel's instance size, its constructor's checks, read
access to its arrays and widths, subclassing and the release of its views."""

import re
import sys

import numpy as np
import pytest

from two_tower_reference import FIELDS

TYPES = "velquarry.models.sablecrest.Wickmere._kernel_types"


@pytest.fixture(scope="module")
def TwoTowerModel():
    from velquarry.models.sablecrest.Wickmere._kernel_types import TwoTowerModel

    return TwoTowerModel


def construct(cls, arrays, widths, **replace):
    values = {**arrays, **replace}
    return cls(*(values[f] for f in FIELDS), *widths)


def test_class_layout(TwoTowerModel):
    assert TwoTowerModel.__basicsize__ == 4192
    assert TwoTowerModel.__itemsize__ == 0
    assert TwoTowerModel.__module__ == TYPES
    assert TwoTowerModel.__name__ == "TwoTowerModel"


@pytest.mark.parametrize("wide", [False, True])
def test_arrays_and_widths_read_back_as_shared_views(two_tower_model, wide):
    model, arrays, widths = two_tower_model(n_users=4, n_items=3, embedding_dim=2,
                                            hidden_dim=5, output_dim=3, wide=wide)
    assert (model.embedding_dim, model.hidden_dim, model.output_dim) == widths
    for field in FIELDS:
        view = np.asarray(getattr(model, field))
        assert view.dtype == np.float32
        assert view.shape == arrays[field].shape
        assert view.strides == arrays[field].strides
        assert np.shares_memory(view, arrays[field])
    # Writes through the caller's array are what the model sees, and back.
    arrays["item_b2"][1] = 7.5
    assert getattr(model, "item_b2")[1] == 7.5
    np.asarray(model.user_w1)[0, 0] = -2.0
    assert arrays["user_w1"][0, 0] == -2.0


def test_attributes_are_read_only(two_tower_model):
    model, _, _ = two_tower_model()
    with pytest.raises(AttributeError):
        model.hidden_dim = 3
    with pytest.raises(AttributeError):
        model.user_w1 = np.zeros((5, 6), np.float32)


def test_zero_widths_and_empty_tables(two_tower_model):
    model, arrays, _ = two_tower_model(n_users=0, n_items=0, embedding_dim=0, hidden_dim=0,
                                       output_dim=0)
    assert (model.embedding_dim, model.hidden_dim, model.output_dim) == (0, 0, 0)
    assert np.asarray(model.user_embeddings).shape == (0, 0)


def test_subclass_is_a_model(two_tower_model, TwoTowerModel):
    class Tuned(TwoTowerModel):
        pass

    _, arrays, widths = two_tower_model()
    model = construct(Tuned, arrays, widths)
    model.note = "subclasses get a namespace"
    assert isinstance(model, TwoTowerModel)
    assert model.output_dim == widths[2]
    assert np.shares_memory(np.asarray(model.item_w2), arrays["item_w2"])


def test_uninitialised_instance_reads_none(TwoTowerModel):
    model = TwoTowerModel.__new__(TwoTowerModel)
    assert all(getattr(model, field) is None for field in FIELDS)
    assert (model.embedding_dim, model.hidden_dim, model.output_dim) == (0, 0, 0)
    del model


def test_views_are_released_with_the_model(two_tower_model, TwoTowerModel):
    _, arrays, widths = two_tower_model()
    before = {f: sys.getrefcount(arrays[f]) for f in FIELDS}
    model = construct(TwoTowerModel, arrays, widths)
    held = {f: sys.getrefcount(arrays[f]) for f in FIELDS}
    del model
    after = {f: sys.getrefcount(arrays[f]) for f in FIELDS}
    assert held == {f: n + 1 for f, n in before.items()}
    assert after == before


def test_reinitialisation_replaces_the_views(two_tower_model, TwoTowerModel):
    _, first, widths = two_tower_model(seed=1)
    _, second, _ = two_tower_model(seed=2)
    model = construct(TwoTowerModel, first, widths)
    held = sys.getrefcount(first["user_w1"])
    construct_args = [second[f] for f in FIELDS]
    model.__init__(*construct_args, *widths)
    after = sys.getrefcount(first["user_w1"])
    assert after == held - 1
    assert np.shares_memory(np.asarray(model.user_w1), second["user_w1"])


def test_argument_count(TwoTowerModel):
    with pytest.raises(TypeError, match=re.escape(
            "__init__() takes exactly 23 positional arguments (0 given)")):
        TwoTowerModel()


@pytest.mark.parametrize("field", ["user_embeddings", "user_b2", "item_w1_velocity",
                                   "item_b2_velocity"])
def test_none_array_is_refused(two_tower_model, TwoTowerModel, field):
    _, arrays, widths = two_tower_model()
    with pytest.raises(ValueError, match=re.escape(f"{field} must be an array, not None")):
        construct(TwoTowerModel, arrays, widths, **{field: None})


# Widths (5, 6, 4), 7 users, 9 items.
@pytest.mark.parametrize("field, shape, expected", [
    ("user_embeddings", (7, 4), "(7, 5)"),
    ("user_w1", (5, 7), "(5, 6)"),
    ("user_w1", (4, 6), "(5, 6)"),
    ("user_b1", (5,), "(6,)"),
    ("user_w2", (6, 3), "(6, 4)"),
    ("user_b2", (6,), "(4,)"),
    ("user_embeddings_velocity", (6, 5), "(7, 5)"),
    ("item_embeddings", (9, 6), "(9, 5)"),
    ("item_embeddings_velocity", (7, 5), "(9, 5)"),
    ("item_w1_velocity", (6, 5), "(5, 6)"),
    ("item_b1_velocity", (4,), "(6,)"),
    ("item_w2_velocity", (6, 5), "(6, 4)"),
    ("item_b2", (3,), "(4,)"),
])
def test_shape_disagreeing_with_widths(two_tower_model, TwoTowerModel, field, shape, expected):
    _, arrays, widths = two_tower_model()
    bad = np.zeros(shape, np.float32)
    message = f"{field} has shape {shape}, expected {expected}"
    with pytest.raises(ValueError, match=re.escape(message)):
        construct(TwoTowerModel, arrays, widths, **{field: bad})


@pytest.mark.parametrize("position, name", [(0, "embedding_dim"), (1, "hidden_dim"),
                                            (2, "output_dim")])
def test_negative_width(two_tower_model, TwoTowerModel, position, name):
    _, arrays, widths = two_tower_model()
    widths = list(widths)
    widths[position] = -1
    with pytest.raises(ValueError, match=re.escape(f"{name} must be >= 0, got -1")):
        construct(TwoTowerModel, arrays, widths)


@pytest.mark.parametrize("make_bad, error", [
    (lambda a: a.astype(np.float64), "Buffer dtype mismatch, expected 'flt' but got 'double'"),
    (lambda a: a.reshape(-1), "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (lambda a: np.asfortranarray(a).T.copy().T, None),
    (lambda a: np.repeat(a, 2, axis=1)[:, ::2], None),
])
def test_array_conversion_errors(two_tower_model, TwoTowerModel, make_bad, error):
    _, arrays, widths = two_tower_model()
    with pytest.raises(ValueError) as raised:
        construct(TwoTowerModel, arrays, widths, user_w1=make_bad(arrays["user_w1"]))
    if error is not None:
        assert str(raised.value) == error


def test_read_only_array_is_refused(two_tower_model, TwoTowerModel):
    _, arrays, widths = two_tower_model()
    frozen = arrays["item_b1"].copy()
    frozen.flags.writeable = False
    with pytest.raises(ValueError):
        construct(TwoTowerModel, arrays, widths, item_b1=frozen)
