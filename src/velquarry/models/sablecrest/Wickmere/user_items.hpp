// The user-by-item core of the two-tower scoring modules: users' tower outputs computed in
// chunks, packed panels of item vectors, register blocks of scores (common/lane_scores.hpp), and
// the team's grid from tower_teams.hpp's plan. _kernel_predict stores every score
// (predict_user_items); _kernel_recommend keeps each user's best (top_k_user_items). They run
// this one driver and differ only in its ending. Pure C++.
//
// The grid, the driver and the endings' interface are common/item_grid.hpp's, shared with the
// hybrid model; this header adds the towers: each thread runs its own users' towers chunk by
// chunk, or the team runs every user's tower first and then scores the shared outputs.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "../../../common/array_view.hpp"
#include "../../../common/item_grid.hpp"
#include "../../../common/lane_scores.hpp"
#include "../../../common/shares.hpp"
#include "../../../common/simd.hpp"
#include "../../../common/team.hpp"
#include "tower_teams.hpp"
#include "two_tower.hpp"

namespace velquarry::two_tower {

// Per-thread stack block of the kernels that may not allocate: activations and one item tile.
inline constexpr std::int64_t kBlockFloats = 8192;

// Each thread of a team has its own kRows x H activations in the routes' memory, starting a whole
// number of cache lines apart: two threads that wrote one line would pass it between their
// cores at every write.
inline constexpr std::int64_t kLineFloats = 16;

using grid::allocate_lines;
using grid::whole_lines;

inline std::int64_t hidden_stride(std::int32_t h) noexcept {
    return whole_lines(std::int64_t{kRows} * h);
}

// Tower outputs of `count` rows into out (count x O, contiguous), kRows at a time, then the rest
// two and one at a time; `hidden` holds kRows x H floats. Each output equals forward() of that
// row alone.
inline void forward_many(const TowerArrays& t, const std::int32_t* rows, std::int64_t count,
                         std::int32_t d, std::int32_t h, std::int32_t o, float* hidden,
                         float* out) noexcept {
    std::int64_t r = 0;
    for (; r + kRows <= count; r += kRows) {
        forward_rows<kRows>(t, rows + r, d, h, o, hidden, out + r * o);
    }
    if (count - r >= 2) {
        forward_rows<2>(t, rows + r, d, h, o, hidden, out + r * o);
        r += 2;
    }
    for (; r < count; ++r) {
        forward_rows<1>(t, rows + r, d, h, o, hidden, out + r * o);
    }
}

// ---------------------------------------------------------------------------------------------
// Plans

// Bytes of user tower outputs that a thread keeps in its cache while it scores them against one
// panel after another.
inline constexpr std::int64_t kUserOutputBytes = 128 * 1024;

using grid::active_block_sizes;
using grid::BlockSizes;

// The shape of a user-by-item call for its team plan; chunk_users as the packed route keeps them.
inline UserItemsShape user_items_shape(std::int32_t n_users, std::int32_t n_items,
                                       TowerShape tower, std::int64_t chunk_users) noexcept {
    const BlockSizes sizes = active_block_sizes();
    return {n_users, n_items, tower, sizes.users, sizes.items, chunk_users};
}

// Users a thread of the packed route keeps at a time: whole register blocks whose outputs stay
// within kUserOutputBytes (at least one block).
inline std::int64_t chunk_users_for(std::int32_t o) noexcept {
    const std::int64_t block = active_block_sizes().users;
    const std::int64_t fit = kUserOutputBytes / (4 * std::int64_t{o > 0 ? o : 1});
    return fit >= block ? fit / block * block : block;
}

// What a call prepares before its kernel runs: the team's plan and the memory its threads keep
// their users' tower outputs, their activations and their panel of packed item vectors in. Each
// thread packs every panel it scores itself, once per chunk of its users, so no packed item
// crosses cores.
struct UserItemsRoute {
    grid::GridPlan grid;
    bool shared_towers;
    // Shared towers: every user's output (n_users x O). Otherwise: per thread, chunk_users x O
    // floats, outputs_stride apart.
    float* outputs;
    std::int64_t outputs_stride;
    float* hidden;  // kRows x H per thread of the team, hidden_stride apart
};

// Owns a UserItemsRoute's memory. prepare() plans the team (`may_split_tiles`: the grid may split
// the items; a thread keeps at most `most_chunk_users` users at a time, when that is fewer than
// their outputs' share of the cache allows) and allocates; false when the memory cannot be had.
class UserItemsMemory {
public:
    UserItemsMemory() = default;
    UserItemsMemory(const UserItemsMemory&) = delete;
    UserItemsMemory& operator=(const UserItemsMemory&) = delete;
    ~UserItemsMemory() { std::free(block_); }

    bool prepare(std::int32_t n_users, std::int32_t n_items, std::int32_t d, std::int32_t h,
                 std::int32_t o, std::int32_t num_threads, bool may_split_tiles,
                 std::int64_t most_chunk_users = 0) noexcept {
        std::int64_t chunk_users = chunk_users_for(o);
        if (most_chunk_users > 0 && most_chunk_users < chunk_users) {
            const std::int64_t block = active_block_sizes().users;
            chunk_users = most_chunk_users > block ? most_chunk_users / block * block : block;
        }
        const UserItemsShape shape = user_items_shape(n_users, n_items, {d, h, o}, chunk_users);
        const UserItemsTeam team =
            plan_user_items(shape, requested_team(num_threads), may_split_tiles, true);
        // Per thread: its activations, then its panel, then (own towers) its chunk of outputs,
        // each starting on a cache line; shared towers keep every user's output after them.
        const std::int64_t hidden = team.team * hidden_stride(h);
        const std::int64_t panel_stride = whole_lines(lanes::panel_floats(o, n_items));
        const std::int64_t chunk = team.chunk_users < n_users ? team.chunk_users : n_users;
        const std::int64_t outputs_stride = team.shared_towers ? 0 : whole_lines(chunk * o);
        const std::int64_t outputs =
            team.shared_towers ? std::int64_t{n_users} * o : team.team * outputs_stride;
        block_ = allocate_lines(hidden + team.team * panel_stride + outputs);
        if (block_ == nullptr) {
            return false;
        }
        float* panels = block_ + hidden;
        route_ = {{team.team, team.user_groups, team.tile_groups, chunk > 0 ? chunk : 1, panels,
                   panel_stride},
                  team.shared_towers,
                  panels + team.team * panel_stride,
                  outputs_stride,
                  block_};
        return true;
    }

    const UserItemsRoute& route() const noexcept { return route_; }

private:
    float* block_ = nullptr;
    UserItemsRoute route_{};
};

// ---------------------------------------------------------------------------------------------
// The driver

// Users `users[0 .. n_users)` of the user tower against every row of `item_outputs`, on the
// route's team. Each thread runs its own users' towers chunk by chunk against its own tiles, with
// no barrier; or, when the plan shares the towers, every user's tower shared among the team,
// then the grid scores.
template <class Ending>
void run_user_items(const UserItemsRoute& route, const TowerArrays& user,
                    const std::int32_t* users, std::int32_t n_users,
                    const ArrayView& item_outputs, std::int32_t n_items, TowerShape shape,
                    std::int32_t num_threads, Ending& ending) noexcept {
    const std::int32_t d = shape.d;
    const std::int32_t h = shape.h;
    const std::int32_t o = shape.o;
    if (!route.shared_towers) {
        const auto score = [&](int t, int threads) {
            float* hidden = route.hidden + t * hidden_stride(h);
            float* outputs = route.outputs + t * route.outputs_stride;
            float* panel = route.grid.panels + t * route.grid.panel_stride;
            const std::int64_t chunk = route.grid.chunk_users;
            const auto rows = [&](std::int64_t u) { return outputs + u * o; };
            simd::dispatch([&](auto lanes) {
                using L = decltype(lanes);
                const grid::GridCell cell =
                    grid::grid_cell<L>(route.grid, t, threads, n_users, n_items);
                for (std::int64_t first = cell.begin; first < cell.end; first += chunk) {
                    const std::int64_t count = cell.end - first < chunk ? cell.end - first : chunk;
                    forward_many(user, users + first, count, d, h, o, hidden, outputs);
                    grid::score_cell_users<L, false>(rows, first, count, cell.tiles, n_items, o,
                                                     item_outputs, panel, t, threads, ending);
                }
            });
        };
        grid::run_with_ending(num_threads, route.grid, ending, score);
        return;
    }
    const auto towers = [&](int t, int threads) {
        const Share rows = grouped_share(n_users, tower_rows_step(n_users, threads), t, threads);
        simd::dispatch([&](auto) {
            forward_many(user, users + rows.begin, rows.end - rows.begin, d, h, o,
                         route.hidden + t * hidden_stride(h), route.outputs + rows.begin * o);
        });
    };
    // The grid scores the shared outputs chunk_users at a time, as the other route does, so that
    // an ending never holds more than a chunk of users per thread.
    const auto score = [&](int t, int threads) {
        const std::int64_t chunk = route.grid.chunk_users;
        simd::dispatch([&](auto lanes) {
            using L = decltype(lanes);
            const grid::GridCell cell =
                grid::grid_cell<L>(route.grid, t, threads, n_users, n_items);
            float* panel = route.grid.panels + t * route.grid.panel_stride;
            for (std::int64_t first = cell.begin; first < cell.end; first += chunk) {
                const std::int64_t count = cell.end - first < chunk ? cell.end - first : chunk;
                const float* outputs = route.outputs + first * o;
                const auto rows = [&](std::int64_t u) { return outputs + u * o; };
                grid::score_cell_users<L, false>(rows, first, count, cell.tiles, n_items, o,
                                                 item_outputs, panel, t, threads, ending);
            }
        });
    };
    grid::run_with_ending(num_threads, route.grid, ending, towers, score);
}

// The ending of predict_user_items: every score stored into its row of the score matrix.
struct StoreEnding {
    static constexpr bool prologue_step = false;
    static constexpr bool merges = false;
    const ArrayView* scores;

    void prologue(int, int) const noexcept {}
    template <class L>
    lanes::StoreSink<L> sink(int, int, std::int64_t first, std::int64_t) const noexcept {
        return {scores, first};
    }
    template <class L>
    void done(int, int, std::int64_t, std::int64_t, const lanes::StoreSink<L>&) const noexcept {}
    void merge(int, int) const noexcept {}
};

}  // namespace velquarry::two_tower
