// Blocked dot products for scoring users against precomputed item vectors.
//
// One user's scores against many items: the items' vectors are taken a tile at a time,
// transposed so that one vector of lanes holds the tile's k-th components, and every (user,
// item) lane adds its products one at a time in ascending k from +0.0, so each score equals bit
// for bit what dot() gives. (The blocked forward pass lives in two_tower.hpp.) Pure C++.
#pragma once

#include <cstdint>

#include "two_tower.hpp"

namespace velquarry::two_tower {

// Items handled together when scoring users against item vectors.
inline constexpr int kItemBlock = 8;

// scores[u][j] = dot(items[j], users[u], O) for U users and kItemBlock items whose vectors are
// given transposed (column k of the block is tile[k * kItemBlock + 0 .. kItemBlock - 1]): every
// (user, item) lane adds its products in ascending k from +0.0, exactly as dot().
template <int U>
inline void dot_block(const float* const* users, const float* tile, std::int32_t O,
                      float (*scores)[kItemBlock]) noexcept {
    static_assert(kItemBlock == kLanes);
    Lanes acc[U] = {};
    for (std::int32_t k = 0; k < O; ++k) {
        Lanes column;
        load_lanes(column, tile + static_cast<std::int64_t>(k) * kItemBlock);
#pragma GCC unroll 8
        for (int u = 0; u < U; ++u) {
            acc[u] = acc[u] + column * users[u][k];
        }
    }
    for (int u = 0; u < U; ++u) {
        store_lanes(scores[u], acc[u]);
    }
}

}  // namespace velquarry::two_tower
