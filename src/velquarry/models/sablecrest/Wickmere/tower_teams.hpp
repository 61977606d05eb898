// How the tower scoring kernels size and shape their teams: an estimate of each call's time on
// one thread, from per-unit costs by shape, against the same work split among a team plus what
// the team itself costs (waking its threads, a barrier between steps, the join). A call takes a
// team only where the estimate says the team finishes sooner, for the num_threads given, so a
// small call runs on the calling thread at any num_threads, and a team takes the threads that
// shorten its longest share and no more.
//
// The costs are nanoseconds on the 8-core Xeon with AVX-512 of docs/performance.md, fitted by
// bench/team_costs.py (which prints the figures each constant comes from); the comments beside
// them give the fits. A narrow tower's multiply-add costs several times what a wide one's does
// (its rows' fixed costs and its short vectors), so the estimate counts rows and units besides
// multiply-adds. The team only divides the work: every value is computed by the same code in the
// same order on every route, so no estimate can change a result, only how soon it comes.
#pragma once

#include <algorithm>
#include <cstdint>

#include "../../../common/shares.hpp"

namespace velquarry::two_tower {

// ---------------------------------------------------------------------------------------------
// Per-unit costs on one thread

struct TowerCosts {
    // A tower row run with three others (forward_rows<4>): per multiply-add and per row.
    double row4_madd;
    double row4_fixed;
    // A row run alone (forward_rows<1>).
    double row1_madd;
    double row1_fixed;
    // Multiply-adds of the units a layer has left over its blocks of 16 (one lane per row).
    double lone_madd;
    // One (user, item) score of a packed tile, per output component and per score.
    double score_component;
    double score_fixed;
    // One item vector packed into a tile, per component and per item.
    double pack_component;
    double pack_fixed;
    // One pair's dot product after its towers on the direct route (a scalar sum).
    double dot_component;
    double dot_fixed;
    // One pair scored from its rows' outputs on the planned routes (lane-wise sums, two lookups).
    double planned_component;
    double planned_fixed;
    // The team: a region that requests n threads costs region_fixed + region_thread * n, each
    // barrier inside it barrier_fixed + barrier_thread * n.
    double region_fixed;
    double region_thread;
    double barrier_fixed;
    double barrier_thread;
    // The share of its threads' speed that a team's work gets (each thread's share of the work
    // takes its one-thread time divided by this).
    double team_speed;
    // A cache line of tower outputs that one thread wrote and another reads after a barrier.
    double line_crossing;
};

// From runs of `python bench/team_costs.py` (its defaults: seed 1, 5 rounds):
// - One thread: a non-negative least-squares fit over 170 calls of random shapes (towers D 8-128,
//   H 16-256, O 8-64; 1-2048 users against 30-4000 items; 1-2000 pairs of distinct ids; pairs
//   over 128-512 ids), rounded over three runs: measured / fitted had a median of 1.00 and a 10th
//   to 90th percentile of 0.94-1.07. The per-row constants fitted to 0 (the per-call constant,
//   about 0.86 us, holds them). The worst fits are the largest calls, 512 users against 2000
//   items, which took up to 1.7 times their estimate (their 4 MB of scores leave the cache): the
//   estimate errs low only for calls far above any team's floor.
// - region: the split calls' N-thread time less their one-thread time / N (a line through sizes
//   1, 2 and 4 per shape) left 3.1-3.7 us at N = 2, 4.0-5.0 at 4, 4.3-7.9 at 8 over three runs;
//   2900 + 250 N gives 3.4, 3.9, 4.9.
// - barrier: the towers-first calls' time beyond their estimated share, less the region, came to
//   -0.1 to 2.4 us at N = 2, 4, 8 (noisy); 500 + 150 N gives 0.8, 1.1, 1.7.
// - team_speed: the same lines' slopes gave 0.94-0.99 of N threads' speed at N = 2 and 4, and
//   0.66-0.94 at 8.
// - line_crossing: the repeated-ids calls (8192-16384 pairs over 1200-2000 ids, O 32 and 64)
//   spent 11-17 ns more CPU per line of outputs that crossed cores, at N = 2, 4, 8.
inline constexpr TowerCosts kTowerCosts{
    .row4_madd = 0.033,
    .row4_fixed = 0.0,
    .row1_madd = 0.057,
    .row1_fixed = 0.0,
    .lone_madd = 0.38,
    .score_component = 0.018,
    .score_fixed = 0.17,
    .pack_component = 0.072,
    .pack_fixed = 0.0,
    .dot_component = 0.03,
    .dot_fixed = 8.1,
    .planned_component = 0.127,
    .planned_fixed = 4.1,
    .region_fixed = 2900.0,
    .region_thread = 250.0,
    .barrier_fixed = 500.0,
    .barrier_thread = 150.0,
    .team_speed = 0.95,
    .line_crossing = 12.0,
};

// Rows run through a tower together by forward_many (each weight row serves all of them).
inline constexpr int kRows = 4;

struct TowerShape {
    std::int32_t d;
    std::int32_t h;
    std::int32_t o;

    // Multiply-adds of one row in the layers' blocks of 16 units, and in the units left over.
    double lone_madds() const noexcept { return double(d) * (h % 16) + double(h) * (o % 16); }
    double block_madds() const noexcept {
        return double(d) * h + double(h) * o - lone_madds();
    }
};

// `count` rows through a tower, kRows at a time and the rest alone (forward_many runs two of the
// rest together, costed here as two alone: an upper bound).
inline double tower_rows_ns(std::int64_t count, TowerShape s, const TowerCosts& c = kTowerCosts) {
    const double groups = double(count / kRows);
    const double rest = double(count % kRows);
    return groups * kRows * (c.row4_madd * s.block_madds() + c.row4_fixed) +
           rest * (c.row1_madd * s.block_madds() + c.row1_fixed) +
           double(count) * c.lone_madd * s.lone_madds();
}

inline double region_ns(int requested, const TowerCosts& c = kTowerCosts) {
    return c.region_fixed + c.region_thread * requested;
}

inline double barrier_ns(int requested, const TowerCosts& c = kTowerCosts) {
    return c.barrier_fixed + c.barrier_thread * requested;
}

inline std::int64_t ceil_div(std::int64_t a, std::int64_t b) noexcept { return (a + b - 1) / b; }

// How many of n rows a team of `threads` threads runs through a tower at a time: groups of kRows
// while every thread gets one, else pairs, else single rows.
inline std::int64_t tower_rows_step(std::int64_t n, int threads) noexcept {
    return ceil_div(n, kRows) >= threads ? kRows : ceil_div(n, 2) >= threads ? 2 : 1;
}

// The fewest parts that split n units with no part over ceil(n / parts) units: a team of more
// threads than that has one whose share is no smaller.
inline std::int64_t trimmed_parts(std::int64_t n, std::int64_t parts) noexcept {
    return ceil_div(n, ceil_div(n, parts));
}

// ---------------------------------------------------------------------------------------------
// Users x items

// How a user-by-item call runs. The users go in blocks of `block_users` (a register block) and
// the items in tiles of `tile_items`; the team is a grid of user_groups x tile_groups threads,
// thread t taking share t / tile_groups of the blocks and share t % tile_groups of the tiles.
// With shared_towers, a first step runs every user's tower, shared among all `team` threads,
// before the grid scores; otherwise each thread runs the towers of its own users, chunk_users of
// them at a time, and scores them against its tiles in one step, with no barrier.
struct UserItemsTeam {
    int team;
    int user_groups;
    int tile_groups;
    bool shared_towers;
    std::int64_t chunk_users;
    double estimate_ns;
};

struct UserItemsShape {
    std::int64_t n_users;
    std::int64_t n_items;
    TowerShape tower;
    std::int64_t block_users;
    std::int64_t tile_items;
    // Users whose outputs a thread keeps at a time; 0 when the call scores from shared outputs
    // only (one chunk of everything).
    std::int64_t chunk_users;
};

// One thread's cell: `users` users (their towers too, when `towers`) against `tiles` tiles.
inline double user_items_cell_ns(const UserItemsShape& s, std::int64_t users, std::int64_t tiles,
                                 bool towers, const TowerCosts& c = kTowerCosts) {
    const double items = double(tiles * s.tile_items);
    const std::int64_t chunk = s.chunk_users > 0 ? s.chunk_users : users;
    const std::int64_t chunks = users > 0 ? ceil_div(users, chunk) : 0;
    double ns = double(users) * items * (c.score_component * s.tower.o + c.score_fixed) +
                double(chunks) * items * (c.pack_component * s.tower.o + c.pack_fixed);
    if (towers) {
        ns += double(users / chunk) * tower_rows_ns(chunk, s.tower, c) +
              tower_rows_ns(users % chunk, s.tower, c);
    }
    return ns;
}

// The fastest estimated way to run the call on at most `requested` threads (one thread among
// them), splitting the tiles too when `may_split_tiles` and sharing the towers in a first step
// when `may_share_towers`. Grids that leave a thread no share are never chosen: each count of
// groups is trimmed to the fewest that give the same largest share.
inline UserItemsTeam plan_user_items(const UserItemsShape& s, int requested, bool may_split_tiles,
                                     bool may_share_towers, const TowerCosts& c = kTowerCosts) {
    const std::int64_t blocks = ceil_div(s.n_users, s.block_users);
    const std::int64_t tiles = ceil_div(s.n_items, s.tile_items);
    UserItemsTeam best{1, 1, 1, false, s.chunk_users,
                       user_items_cell_ns(s, s.n_users, tiles, true, c)};
    const double region = region_ns(requested, c);
    // No team finishes before its region has cost that much: a call estimated shorter stays on
    // one thread without weighing any team.
    if (requested <= 1 || best.estimate_ns <= region) return best;
    // The towers, shared among the team before the grid: rows in groups of kRows while every
    // thread gets one, else in pairs, else single rows (as the kernel hands them out).
    double shared_towers_ns = 0.0;
    int tower_team = 1;
    if (may_share_towers) {
        const std::int64_t step = tower_rows_step(s.n_users, requested);
        const std::int64_t units = ceil_div(s.n_users, step);
        tower_team = static_cast<int>(trimmed_parts(units, requested));
        const std::int64_t rows = std::min<std::int64_t>(ceil_div(units, tower_team) * step,
                                                         s.n_users);
        shared_towers_ns =
            tower_rows_ns(rows, s.tower, c) / c.team_speed + barrier_ns(requested, c);
    }
    // Most user groups first: where two grids tie, the one that splits fewer rows of scores
    // between threads (no two threads write one line of a row but at a tile's edge) is kept.
    const std::int64_t most_user_groups = blocks < requested ? blocks : requested;
    UserItemsShape shared = s;  // the grid's cells score from outputs the team already has
    shared.chunk_users = 0;
    for (std::int64_t tu = most_user_groups; tu >= 1; --tu) {
        const std::int64_t user_groups = trimmed_parts(blocks, tu);
        if (user_groups != tu) continue;
        const std::int64_t most_tile_groups =
            may_split_tiles ? std::min<std::int64_t>(requested / tu, tiles) : 1;
        const std::int64_t tile_groups = trimmed_parts(tiles, most_tile_groups);
        const std::int64_t users =
            std::min<std::int64_t>(ceil_div(blocks, user_groups) * s.block_users, s.n_users);
        const std::int64_t cell_tiles = ceil_div(tiles, tile_groups);
        const int grid = static_cast<int>(user_groups * tile_groups);
        if (grid > 1) {
            const double own =
                region + user_items_cell_ns(s, users, cell_tiles, true, c) / c.team_speed;
            if (own < best.estimate_ns) {
                best = {grid, static_cast<int>(user_groups), static_cast<int>(tile_groups), false,
                        s.chunk_users, own};
            }
        }
        if (may_share_towers && (grid > 1 || tower_team > 1)) {
            const double ns =
                region + shared_towers_ns +
                user_items_cell_ns(shared, users, cell_tiles, false, c) / c.team_speed;
            if (ns < best.estimate_ns) {
                best = {grid > tower_team ? grid : tower_team, static_cast<int>(user_groups),
                        static_cast<int>(tile_groups), true, s.chunk_users, ns};
            }
        }
    }
    return best;
}

// ---------------------------------------------------------------------------------------------
// Pairs

// Time of `pairs` pairs on the direct route (both towers anew for every pair, kRows pairs at a
// time and the rest alone).
inline double direct_pairs_ns(std::int64_t pairs, TowerShape s, const TowerCosts& c = kTowerCosts) {
    const double dot = c.dot_component * s.o + c.dot_fixed;
    return 2.0 * tower_rows_ns(pairs, s, c) + double(pairs) * dot;
}

struct PairsTeam {
    int team;
    double estimate_ns;
};

// The direct route's team: pairs handed out in groups of kRows while every thread gets one.
inline PairsTeam plan_direct_pairs(std::int64_t n_pairs, TowerShape s, int requested,
                                   const TowerCosts& c = kTowerCosts) {
    PairsTeam best{1, direct_pairs_ns(n_pairs, s, c)};
    const double region = region_ns(requested, c);
    if (best.estimate_ns <= region) return best;
    const std::int64_t most = n_pairs < requested ? n_pairs : requested;
    for (std::int64_t t = 2; t <= most; ++t) {
        const std::int64_t step = velquarry::share_step(ceil_div(n_pairs, kRows), kRows, t);
        const std::int64_t units = ceil_div(n_pairs, step);
        if (trimmed_parts(units, t) != t) continue;
        const std::int64_t share = std::min<std::int64_t>(ceil_div(units, t) * step, n_pairs);
        const double ns = region + direct_pairs_ns(share, s, c) / c.team_speed;
        if (ns < best.estimate_ns) best = {static_cast<int>(t), ns};
    }
    return best;
}

// The groups of kRows rows that the planned routes hand out, each of one side.
inline std::int64_t planned_row_groups(std::int64_t user_rows, std::int64_t item_rows) noexcept {
    return ceil_div(user_rows, kRows) + ceil_div(item_rows, kRows);
}

// The planned routes' team: `user_rows` + `item_rows` rows through their towers (in groups of
// kRows per side while every thread gets one), a barrier, then the pairs from their outputs in
// groups of `pair_block`.
inline PairsTeam plan_planned_pairs(std::int64_t n_pairs, std::int64_t user_rows,
                                    std::int64_t item_rows, std::int64_t pair_block, TowerShape s,
                                    int requested, const TowerCosts& c = kTowerCosts) {
    const double pair = c.planned_component * s.o + c.planned_fixed;
    PairsTeam best{1, tower_rows_ns(user_rows, s, c) + tower_rows_ns(item_rows, s, c) +
                          double(n_pairs) * pair};
    const double region = region_ns(requested, c);
    if (best.estimate_ns <= region) return best;
    const double barrier = barrier_ns(requested, c);
    const std::int64_t groups = planned_row_groups(user_rows, item_rows);
    const std::int64_t most =
        std::max<std::int64_t>(user_rows + item_rows, ceil_div(n_pairs, pair_block));
    const std::int64_t top = most < requested ? most : requested;
    for (std::int64_t t = 2; t <= top; ++t) {
        // A unit holds up to `step` rows of one side.
        const std::int64_t step = velquarry::share_step(groups, kRows, t);
        const std::int64_t units = ceil_div(user_rows, step) + ceil_div(item_rows, step);
        const std::int64_t unit_rows = std::min<std::int64_t>(step, std::max(user_rows, item_rows));
        const std::int64_t rows = std::min<std::int64_t>(ceil_div(units, t) * unit_rows,
                                                         user_rows + item_rows);
        const std::int64_t pair_step =
            velquarry::share_step(ceil_div(n_pairs, pair_block), pair_block, t);
        const std::int64_t pair_share =
            std::min<std::int64_t>(ceil_div(ceil_div(n_pairs, pair_step), t) * pair_step, n_pairs);
        // The pairs' rows were run on every thread of the team: a thread reads the outputs of
        // up to two rows a pair, all but its own share of them from other cores.
        const double read_rows =
            double(std::min<std::int64_t>(user_rows + item_rows, 2 * pair_share));
        const double crossing = read_rows * double((s.o + 15) / 16) * double(t - 1) / double(t) *
                                c.line_crossing;
        const double ns = region + barrier + crossing +
                          (tower_rows_ns(rows, s, c) + double(pair_share) * pair) / c.team_speed;
        if (ns < best.estimate_ns) best = {static_cast<int>(t), ns};
    }
    return best;
}

}  // namespace velquarry::two_tower
