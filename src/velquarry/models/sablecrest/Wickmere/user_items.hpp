// The user-by-item core of the two-tower scoring modules: users' tower outputs computed in
// chunks, packed panels of item vectors, register blocks of scores (common/lane_scores.hpp), and
// the team's grid from tower_teams.hpp's plan. _kernel_predict stores every score
// (predict_user_items); _kernel_recommend keeps each user's best (top_k_user_items). They run
// this one driver and differ only in its ending. Pure C++.
//
// An ending says what a thread does with the scores of a chunk of users:
//   ending.prologue(t, threads)                a first step, before any score (Ending::prologue
//                                              true): e.g. the exclusions' sorted rows
//   ending.template sink<L>(t, threads, first, count)
//                                              a sink (lane_scores.hpp) for users
//                                              [first, first + count) of the call
//   ending.template done<L>(t, threads, first, count, sink)
//                                              after the chunk has met every item of the cell
//   ending.merge(t, threads)                   a last step after a barrier, run only when the
//                                              grid splits the items (Ending::merges true)
// Every score is the same whatever the route or the team: each is one lane's sum in its fixed
// order.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "../../../common/array_view.hpp"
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

// Floats rounded up to whole cache lines.
inline std::int64_t whole_lines(std::int64_t floats) noexcept {
    return (floats + kLineFloats - 1) / kLineFloats * kLineFloats;
}

inline std::int64_t hidden_stride(std::int32_t h) noexcept {
    return whole_lines(std::int64_t{kRows} * h);
}

// `floats` floats starting on a cache line, or null; freed with std::free.
inline float* allocate_lines(std::int64_t floats) noexcept {
    const std::int64_t lines = (floats + kLineFloats - 1) / kLineFloats;
    return static_cast<float*>(
        std::aligned_alloc(64, static_cast<std::size_t>(lines > 0 ? lines : 1) * 64));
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

// The users of a register block and the items of a tile on the active vector unit.
struct BlockSizes {
    std::int64_t users;
    std::int64_t items;
};

inline BlockSizes active_block_sizes() noexcept {
    BlockSizes sizes{};
    simd::dispatch([&](auto lanes) {
        using L = decltype(lanes);
        sizes = {lanes::ScoreBlock<L>::users, lanes::ScoreBlock<L>::items};
    });
    return sizes;
}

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

// Thread t's cell of the grid: its users [begin, end) and its tiles.
struct GridCell {
    std::int64_t begin;
    std::int64_t end;
    Share tiles;
};

// The grid a plan's team actually runs on `threads` threads (fewer than the plan's when the
// runtime granted fewer: the grid then shrinks to fit).
struct Grid {
    int user_groups;
    int tile_groups;
};

inline Grid granted_grid(const UserItemsTeam& plan, int threads) noexcept {
    const int user_groups = plan.user_groups < threads ? plan.user_groups : threads;
    int tile_groups = plan.tile_groups;
    if (user_groups * tile_groups > threads) tile_groups = threads / user_groups;
    return {user_groups, tile_groups};
}

// The cell of thread t in a team of `threads`; an empty cell for threads beyond the grid.
template <class L>
GridCell grid_cell(const UserItemsTeam& plan, int t, int threads, std::int64_t n_users,
                   std::int64_t n_items) noexcept {
    constexpr int mr = lanes::ScoreBlock<L>::users;
    constexpr int nr = lanes::ScoreBlock<L>::items;
    const Grid grid = granted_grid(plan, threads);
    if (t >= grid.user_groups * grid.tile_groups) return {0, 0, {0, 0}};
    const std::int64_t blocks = (n_users + mr - 1) / mr;
    const std::int64_t tiles = (n_items + nr - 1) / nr;
    const Share mine = static_share(blocks, t / grid.tile_groups, grid.user_groups);
    return {mine.begin * mr, mine.end * mr < n_users ? mine.end * mr : n_users,
            static_share(tiles, t % grid.tile_groups, grid.tile_groups)};
}

// What a call prepares before its kernel runs: the team's plan and the memory its threads keep
// their users' tower outputs, their activations and their panel of packed item vectors in. Each
// thread packs every panel it scores itself, once per chunk of its users, so no packed item
// crosses cores.
struct UserItemsRoute {
    UserItemsTeam team;
    // Shared towers: every user's output (n_users x O). Otherwise: per thread, chunk_users x O
    // floats, outputs_stride apart.
    float* outputs;
    std::int64_t outputs_stride;
    float* hidden;  // kRows x H per thread of the team, hidden_stride apart
    float* panels;  // lanes::panel_floats(O) per thread, panel_stride apart
    std::int64_t panel_stride;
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
        const std::int64_t panel_stride = whole_lines(lanes::panel_floats(o));
        const std::int64_t chunk = team.chunk_users < n_users ? team.chunk_users : n_users;
        const std::int64_t outputs_stride = team.shared_towers ? 0 : whole_lines(chunk * o);
        const std::int64_t outputs =
            team.shared_towers ? std::int64_t{n_users} * o : team.team * outputs_stride;
        block_ = allocate_lines(hidden + team.team * panel_stride + outputs);
        if (block_ == nullptr) {
            return false;
        }
        float* panels = block_ + hidden;
        route_ = {team, panels + team.team * panel_stride, outputs_stride, block_, panels,
                  panel_stride};
        route_.team.chunk_users = chunk > 0 ? chunk : 1;
        return true;
    }

    const UserItemsRoute& route() const noexcept { return route_; }

private:
    float* block_ = nullptr;
    UserItemsRoute route_{};
};

// ---------------------------------------------------------------------------------------------
// The driver

// Users [first, first + count), whose vectors are rows(0) .., against the items of tiles
// `tiles`, a panel at a time, into the ending's sink.
template <class L, class Rows, class Ending>
void score_cell_users(const Rows& rows, std::int64_t first, std::int64_t count, Share tiles,
                      std::int64_t n_items, std::int32_t o, const ArrayView& item_outputs,
                      float* panel, int t, int threads, Ending& ending) noexcept {
    constexpr int nr = lanes::ScoreBlock<L>::items;
    const std::int64_t end = tiles.end * nr < n_items ? tiles.end * nr : n_items;
    auto sink = ending.template sink<L>(t, threads, first, count);
    lanes::score_items<L, false>(rows, count, item_outputs, tiles.begin * nr, end, o, panel,
                                 sink);
    ending.template done<L>(t, threads, first, count, sink);
}

// Runs the steps on the route's team with the ending's prologue first and its merge last when it
// has them; the merge only when the granted grid splits the items.
template <class Ending, class... Steps>
void run_with_ending(std::int32_t num_threads, const UserItemsRoute& route, Ending& ending,
                     const Steps&... steps) noexcept {
    const auto prologue = [&](int t, int threads) { ending.prologue(t, threads); };
    const auto merge = [&](int t, int threads) {
        if (granted_grid(route.team, threads).tile_groups > 1) ending.merge(t, threads);
    };
    if constexpr (Ending::prologue_step && Ending::merges) {
        run_team(num_threads, route.team.team, prologue, steps..., merge);
    } else if constexpr (Ending::prologue_step) {
        run_team(num_threads, route.team.team, prologue, steps...);
    } else if constexpr (Ending::merges) {
        run_team(num_threads, route.team.team, steps..., merge);
    } else {
        run_team(num_threads, route.team.team, steps...);
    }
}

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
    if (!route.team.shared_towers) {
        const auto score = [&](int t, int threads) {
            float* hidden = route.hidden + t * hidden_stride(h);
            float* outputs = route.outputs + t * route.outputs_stride;
            float* panel = route.panels + t * route.panel_stride;
            const std::int64_t chunk = route.team.chunk_users;
            const auto rows = [&](std::int64_t u) { return outputs + u * o; };
            simd::dispatch([&](auto lanes) {
                using L = decltype(lanes);
                const GridCell cell = grid_cell<L>(route.team, t, threads, n_users, n_items);
                for (std::int64_t first = cell.begin; first < cell.end; first += chunk) {
                    const std::int64_t count = cell.end - first < chunk ? cell.end - first : chunk;
                    forward_many(user, users + first, count, d, h, o, hidden, outputs);
                    score_cell_users<L>(rows, first, count, cell.tiles, n_items, o, item_outputs,
                                        panel, t, threads, ending);
                }
            });
        };
        run_with_ending(num_threads, route, ending, score);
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
        const std::int64_t chunk = route.team.chunk_users;
        simd::dispatch([&](auto lanes) {
            using L = decltype(lanes);
            const GridCell cell = grid_cell<L>(route.team, t, threads, n_users, n_items);
            for (std::int64_t first = cell.begin; first < cell.end; first += chunk) {
                const std::int64_t count = cell.end - first < chunk ? cell.end - first : chunk;
                const float* outputs = route.outputs + first * o;
                const auto rows = [&](std::int64_t u) { return outputs + u * o; };
                score_cell_users<L>(rows, first, count, cell.tiles, n_items, o, item_outputs,
                                    route.panels + t * route.panel_stride, t, threads, ending);
            }
        });
    };
    run_with_ending(num_threads, route, ending, towers, score);
}

// Rows 0 .. n_rows - 1 of `queries` (vectors given, no tower) against every row of `items`, on
// the route's team (planned with a tower of no layers), chunk_users rows at a time.
template <class Ending>
void run_given_rows(const UserItemsRoute& route, const ArrayView& queries, std::int64_t n_rows,
                    const ArrayView& items, std::int64_t n_items, std::int32_t dim,
                    std::int32_t num_threads, Ending& ending) noexcept {
    const auto score = [&](int t, int threads) {
        float* panel = route.panels + t * route.panel_stride;
        const std::int64_t chunk = route.team.chunk_users;
        simd::dispatch([&](auto lanes) {
            using L = decltype(lanes);
            const GridCell cell = grid_cell<L>(route.team, t, threads, n_rows, n_items);
            for (std::int64_t first = cell.begin; first < cell.end; first += chunk) {
                const std::int64_t count = cell.end - first < chunk ? cell.end - first : chunk;
                const auto rows = [&](std::int64_t u) {
                    return queries.row<const float>(first + u);
                };
                score_cell_users<L>(rows, first, count, cell.tiles, n_items, dim, items, panel,
                                    t, threads, ending);
            }
        });
    };
    run_with_ending(num_threads, route, ending, score);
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
