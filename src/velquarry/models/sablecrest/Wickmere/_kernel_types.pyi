"""The two-tower model: twenty float32 arrays and three layer widths."""

from typing import SupportsInt

from typing_extensions import disjoint_base

from velquarry.models.brimtessel.Orrisfold._kernel_types import ArrayView1D, ArrayView2D, _Buffer

@disjoint_base
class TwoTowerModel:
    """Parameters of a two-tower model as views over the caller's float32 arrays.

    Shapes, with D = embedding_dim, H = hidden_dim, O = output_dim: embeddings (rows, D),
    w1 (D, H), b1 (H,), w2 (H, O), b2 (O,); each velocity buffer has its parameter's shape.
    Two-dimensional arrays need contiguous rows only, each starting at a multiple of 4 bytes.
    """

    def __init__(
        self,
        user_embeddings: _Buffer,
        user_w1: _Buffer,
        user_b1: _Buffer,
        user_w2: _Buffer,
        user_b2: _Buffer,
        user_embeddings_velocity: _Buffer,
        user_w1_velocity: _Buffer,
        user_b1_velocity: _Buffer,
        user_w2_velocity: _Buffer,
        user_b2_velocity: _Buffer,
        item_embeddings: _Buffer,
        item_w1: _Buffer,
        item_b1: _Buffer,
        item_w2: _Buffer,
        item_b2: _Buffer,
        item_embeddings_velocity: _Buffer,
        item_w1_velocity: _Buffer,
        item_b1_velocity: _Buffer,
        item_w2_velocity: _Buffer,
        item_b2_velocity: _Buffer,
        embedding_dim: SupportsInt,
        hidden_dim: SupportsInt,
        output_dim: SupportsInt,
    ) -> None: ...
    @property
    def user_embeddings(self) -> ArrayView2D[float]: ...
    @property
    def user_w1(self) -> ArrayView2D[float]: ...
    @property
    def user_b1(self) -> ArrayView1D[float]: ...
    @property
    def user_w2(self) -> ArrayView2D[float]: ...
    @property
    def user_b2(self) -> ArrayView1D[float]: ...
    @property
    def user_embeddings_velocity(self) -> ArrayView2D[float]: ...
    @property
    def user_w1_velocity(self) -> ArrayView2D[float]: ...
    @property
    def user_b1_velocity(self) -> ArrayView1D[float]: ...
    @property
    def user_w2_velocity(self) -> ArrayView2D[float]: ...
    @property
    def user_b2_velocity(self) -> ArrayView1D[float]: ...
    @property
    def item_embeddings(self) -> ArrayView2D[float]: ...
    @property
    def item_w1(self) -> ArrayView2D[float]: ...
    @property
    def item_b1(self) -> ArrayView1D[float]: ...
    @property
    def item_w2(self) -> ArrayView2D[float]: ...
    @property
    def item_b2(self) -> ArrayView1D[float]: ...
    @property
    def item_embeddings_velocity(self) -> ArrayView2D[float]: ...
    @property
    def item_w1_velocity(self) -> ArrayView2D[float]: ...
    @property
    def item_b1_velocity(self) -> ArrayView1D[float]: ...
    @property
    def item_w2_velocity(self) -> ArrayView2D[float]: ...
    @property
    def item_b2_velocity(self) -> ArrayView1D[float]: ...
    @property
    def embedding_dim(self) -> int: ...
    @property
    def hidden_dim(self) -> int: ...
    @property
    def output_dim(self) -> int: ...
