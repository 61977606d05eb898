// A team's grid over a users x items call, and the driver that runs the user-by-item core
// (lane_scores.hpp) on it with an ending: the one driver behind predict_user_items, the two-tower
// top k and the hybrid top k. Pure C++.
//
// The grid has user_groups x tile_groups threads: thread t takes share t / tile_groups of the
// users (whole register blocks) and share t % tile_groups of the item tiles, and scores its users
// chunk_users at a time against its items, a packed panel at a time, each thread packing its own
// panels (no packed item crosses cores). A call plans its grid (team size, groups, chunk) from its
// own estimate; the driver only runs it, and shrinks it when the runtime grants fewer threads.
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
// Every score is the same whatever the grid or the team: each is one lane's sum in its fixed
// order.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "array_view.hpp"
#include "lane_scores.hpp"
#include "shares.hpp"
#include "simd.hpp"
#include "team.hpp"
#include "top_k_sink.hpp"

namespace velquarry::grid {

// The users of a register block and the items of a tile on the active vector unit.
struct BlockSizes {
    std::int64_t users;
    std::int64_t items;
};

inline BlockSizes active_block_sizes() noexcept {
    BlockSizes sizes{};
    simd::dispatch([&](auto unit) {
        using L = decltype(unit);
        sizes = {lanes::ScoreBlock<L>::users, lanes::ScoreBlock<L>::items};
    });
    return sizes;
}

// A call's plan and the threads' panels.
struct GridPlan {
    int team;
    int user_groups;
    int tile_groups;
    std::int64_t chunk_users;  // a whole number of register blocks
    float* panels;             // lanes::panel_floats(width, n_items) per thread, panel_stride apart
    std::int64_t panel_stride;
};

// The grid a plan's team actually runs on `threads` threads (fewer than the plan's when the
// runtime granted fewer: the grid then shrinks to fit).
struct Grid {
    int user_groups;
    int tile_groups;
};

inline Grid granted_grid(const GridPlan& plan, int threads) noexcept {
    const int user_groups = plan.user_groups < threads ? plan.user_groups : threads;
    int tile_groups = plan.tile_groups;
    if (user_groups * tile_groups > threads) tile_groups = threads / user_groups;
    return {user_groups, tile_groups};
}

// Thread t's cell of the grid: its users [begin, end) and its tiles.
struct GridCell {
    std::int64_t begin;
    std::int64_t end;
    Share tiles;
};

// The cell of thread t in a team of `threads`; an empty cell for threads beyond the grid.
template <class L>
GridCell grid_cell(const GridPlan& plan, int t, int threads, std::int64_t n_users,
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

// Floats rounded up to whole cache lines.
inline std::int64_t whole_lines(std::int64_t floats) noexcept {
    return (floats + 15) / 16 * 16;
}

// `floats` floats starting on a cache line, or null; freed with std::free.
inline float* allocate_lines(std::int64_t floats) noexcept {
    const std::int64_t lines = (floats + 15) / 16;
    return static_cast<float*>(
        std::aligned_alloc(64, static_cast<std::size_t>(lines > 0 ? lines : 1) * 64));
}

// Users [first, first + count) of the call, whose vectors are rows(0) .., against the items of
// tiles `tiles` (rows of `items`, dim floats and the bias after them when Biased), a panel at a
// time, into the ending's sink.
template <class L, bool Biased, class Rows, class Ending>
void score_cell_users(const Rows& rows, std::int64_t first, std::int64_t count, Share tiles,
                      std::int64_t n_items, std::int32_t dim, const ArrayView& items,
                      float* panel, int t, int threads, Ending& ending) noexcept {
    constexpr int nr = lanes::ScoreBlock<L>::items;
    const std::int64_t end = tiles.end * nr < n_items ? tiles.end * nr : n_items;
    auto sink = ending.template sink<L>(t, threads, first, count);
    lanes::score_items<L, Biased>(rows, count, items, tiles.begin * nr, end, dim, panel, sink);
    ending.template done<L>(t, threads, first, count, sink);
}

// Runs the steps on the plan's team with the ending's prologue first and its merge last when it
// has them; the merge only when the granted grid splits the items.
template <class Ending, class... Steps>
void run_with_ending(std::int32_t num_threads, const GridPlan& plan, Ending& ending,
                     const Steps&... steps) noexcept {
    const auto prologue = [&](int t, int threads) { ending.prologue(t, threads); };
    const auto merge = [&](int t, int threads) {
        if (granted_grid(plan, threads).tile_groups > 1) ending.merge(t, threads);
    };
    if constexpr (Ending::prologue_step && Ending::merges) {
        run_team(num_threads, plan.team, prologue, steps..., merge);
    } else if constexpr (Ending::prologue_step) {
        run_team(num_threads, plan.team, prologue, steps...);
    } else if constexpr (Ending::merges) {
        run_team(num_threads, plan.team, steps..., merge);
    } else {
        run_team(num_threads, plan.team, steps...);
    }
}

// Rows 0 .. n_rows - 1 of the call, whose vectors are row_of(i), against every row of `items`,
// on the plan's grid, chunk_users rows at a time.
template <bool Biased, class RowOf, class Ending>
void run_given_rows(const GridPlan& plan, const RowOf& row_of, std::int64_t n_rows,
                    const ArrayView& items, std::int64_t n_items, std::int32_t dim,
                    std::int32_t num_threads, Ending& ending) noexcept {
    const auto score = [&](int t, int threads) {
        float* panel = plan.panels + t * plan.panel_stride;
        const std::int64_t chunk = plan.chunk_users;
        simd::dispatch([&](auto unit) {
            using L = decltype(unit);
            const GridCell cell = grid_cell<L>(plan, t, threads, n_rows, n_items);
            for (std::int64_t first = cell.begin; first < cell.end; first += chunk) {
                const std::int64_t count = cell.end - first < chunk ? cell.end - first : chunk;
                const auto rows = [&](std::int64_t u) { return row_of(first + u); };
                score_cell_users<L, Biased>(rows, first, count, cell.tiles, n_items, dim, items,
                                            panel, t, threads, ending);
            }
        });
    };
    run_with_ending(num_threads, plan, ending, score);
}

// ---------------------------------------------------------------------------------------------
// The top-k ending

// Each user's k best. A grid that splits only the users gives each thread a group of chunk_users
// buffers, written out after each chunk; one that splits the items gives each item share a group
// of every user's buffer, merged after a barrier. The prologue prepares the exclusions' sorted
// rows and runs the call's own `Prologue` (a cosine's norms), each thread its share of the rows.
struct NoPrologue {
    void operator()(int, int) const noexcept {}
};

template <class Transform = top_k::Identity, class Prologue = NoPrologue>
struct TopKEnding {
    static constexpr bool prologue_step = true;
    static constexpr bool merges = true;

    const GridPlan* plan;
    const top_k::TopKBuffers* buffers;
    const top_k::Exclusions* excluded;
    std::int64_t n_rows;
    std::int32_t* top_items;
    float* top_scores;
    Transform transform{};
    Prologue more{};

    void prologue(int t, int threads) const noexcept {
        const Share rows = static_share(n_rows, t, threads);
        excluded->prepare(rows.begin, rows.end);
        more(t, threads);
    }

    template <class L>
    top_k::TopKSink<L, Transform> sink(int t, int threads, std::int64_t first,
                                       std::int64_t count) const noexcept {
        top_k::Buffer* group =
            plan->tile_groups > 1
                ? buffers->start(t % granted_grid(*plan, threads).tile_groups, first, count)
                : buffers->start(t, 0, count);
        return {group, first, excluded, transform};
    }

    template <class L>
    void done(int, int threads, std::int64_t first, std::int64_t count,
              const top_k::TopKSink<L, Transform>& sink) const noexcept {
        if (granted_grid(*plan, threads).tile_groups > 1) return;
        buffers->write(sink.buffers, first, count, top_items, top_scores);
    }

    void merge(int t, int threads) const noexcept {
        const Share rows = static_share(n_rows, t, threads);
        buffers->merge_rows(rows.begin, rows.end, granted_grid(*plan, threads).tile_groups,
                            top_items, top_scores);
    }
};

// The buffers of the item shares together stay within this many bytes; a call that would need
// more splits its users only. With the panels, a chunk's tower outputs and the exclusions' copies,
// a call's memory beyond its inputs and outputs stays under 64 MB.
inline constexpr std::int64_t kSplitBuffersBytes = std::int64_t{32} << 20;

// A thread's buffers for one chunk of users stay within this many bytes, so that they share the
// second-level cache with the panel (a chunk of 1 024 users with k = 1 000 would take 8 MB).
inline constexpr std::int64_t kChunkBuffersBytes = std::int64_t{1} << 20;

// The buffers a top-k call on `plan` needs: a group of chunk_users per thread, or of every row
// per item share. False when they cannot be had.
inline bool allocate_top_k_buffers(const GridPlan& plan, std::int64_t n_rows, std::int32_t k,
                                   top_k::TopKBuffers* buffers) noexcept {
    return plan.tile_groups > 1 ? buffers->allocate(plan.tile_groups, n_rows, k)
                                : buffers->allocate(plan.team, plan.chunk_users, k);
}

}  // namespace velquarry::grid
