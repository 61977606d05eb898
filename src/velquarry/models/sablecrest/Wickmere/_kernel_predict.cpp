// The module _kernel_predict: scoring with a two-tower model. predict_pairs scores paired user
// and item ids; predict_user_items scores a batch of users against precomputed item vectors.
// Both hand their work to a native kernel (c_predict_pairs, c_predict_user_items) that runs one
// OpenMP loop with the interpreter lock released; the kernels are also published in the
// module's native kernel table.
//
// The forward pass and the dot product are those of two_tower.hpp, the same code that training
// runs, so a pair gets bit for bit the score that training computes for it. The interpreter-level
// functions check everything the kernels will read (the model's shapes, every id) before they
// allocate the per-thread scratch pool, so no argument can make a kernel read out of bounds. The
// ids are checked and scored from private copies: neither another thread nor the kernel's own
// writes to an output over the same memory can change an id after its check. An output over
// anything else that the kernel reads (the model's arrays, the item vectors) is refused.
//
// The published kernels keep to the pool (and a stack block per thread). The interpreter-level
// functions allocate more before the kernel runs, for a faster route with the same bits:
// predict_user_items keeps each thread's users' tower outputs, so that a thread packs each tile
// once per chunk of its users, and a team splits users, item tiles or both (or runs a few users'
// towers across the team first); predict_pairs counts the distinct ids of its first pairs (one
// block of slot maps) and, when they repeat enough, runs every distinct user and item through its
// tower once (one block of outputs), and a team with few pairs runs each pair's two towers as
// separate units the same way. Without that memory they take the kernel's own route, whose team
// shares whole blocks of users or pairs only. Each call's route and team come from estimates of
// its time (tower_teams.hpp).

#include "../../../common/convert.hpp"
#include "../../../common/gil.hpp"
#include "../../../common/index_snapshot.hpp"
#include "../../../common/module.hpp"
#include "../../../common/simd.hpp"
#include "../../../common/team.hpp"
#include "../../../common/views.hpp"
#include "kernel_signatures.hpp"
#include "model_views.hpp"
#include "scoring.hpp"
#include "scoring_arguments.hpp"
#include "tower_teams.hpp"
#include "two_tower.hpp"
#include "user_items.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using velquarry::ArrayView;
using velquarry::Elem;
using velquarry::OwnedView;
using velquarry::Ref;
using velquarry::two_tower::ReadArray;
using velquarry::two_tower::TowerArrays;
using velquarry::two_tower::TwoTowerModelObject;

constexpr const char* kFileName = "_kernel_predict.cpp";
constexpr const char* kPairsName =
    "velquarry.models.sablecrest.Wickmere._kernel_predict.predict_pairs";
constexpr const char* kUserItemsName =
    "velquarry.models.sablecrest.Wickmere._kernel_predict.predict_user_items";

// The imported TwoTowerModel class, held for the life of the process.
PyTypeObject* two_tower_model_type = nullptr;

// =============================================================================================
// Native kernels
//
// Each kernel runs one parallel region; inside it every thread takes its contiguous share of the
// work and runs it through simd::dispatch, so the arithmetic is compiled for the widest vector
// unit (AVX-512, AVX2 or the baseline) from one template source. The team is sized to the call's
// estimated time and to the units it can split (tower_teams.hpp): a small call runs on the
// calling thread. Every score depends only on its own pair, never on the team or the unit.

// Thread t's slice starts t * stride floats into the pool (64-bit offsets: no overflow).
float* slice_of(float* pool, std::int64_t stride, int t) noexcept {
    return pool + t * stride;
}

using velquarry::simd::dispatch;
using velquarry::lanes::ScoreBlock;

using velquarry::grid::active_block_sizes;
using velquarry::grid::allocate_lines;
using velquarry::grid::BlockSizes;
using velquarry::two_tower::forward_many;
using velquarry::two_tower::hidden_stride;
using velquarry::two_tower::kBlockFloats;
using velquarry::two_tower::kRows;
using velquarry::two_tower::UserItemsRoute;
using velquarry::two_tower::user_items_shape;

// ---------------------------------------------------------------------------------------------
// Pairs

// What the interpreter-level function prepares when ids repeat enough: every distinct user and
// item row goes through its tower once, then each pair costs one dot product. The function
// numbers the distinct ids of the first pairs itself (it needs their count to choose the route);
// the team marks the ids first seen in the pairs after them, in a slot map entry each, then
// numbers the marked entries in parallel, each thread those of its share of the table rows. A
// team with fewer pairs than threads gets the same plan without slot maps, the rows being the
// pairs' own ids, so that a pair's two towers can run on two threads.
struct DistinctPlan {
    std::int32_t* user_slot;         // user id -> row of user_outputs; null: pair i -> row i
    std::int32_t* item_slot;         // item id -> row of item_outputs; null: pair i -> row i
    std::int32_t* user_rows;         // distinct user ids, by slot
    std::int32_t* item_rows;         // distinct item ids, by slot
    std::int32_t n_user_rows;        // ids numbered before the kernel
    std::int32_t n_item_rows;
    std::int64_t user_table_rows;    // slot map lengths
    std::int64_t item_table_rows;
    std::int64_t counted;            // pairs whose ids are numbered; the team marks the rest
    std::int64_t* marked;            // per thread of the team: users, then items, it numbered
    float* user_outputs;             // a row of O per distinct user
    float* item_outputs;             // a row of O per distinct item
    float* hidden;                   // kRows x H per thread of the team, hidden_stride apart
    int team;                        // threads the call runs on
};

// A slot map entry: a row's slot, -1 for an id not seen, kMarked for one the team has seen in
// the pairs left to it and not numbered yet.
constexpr std::int32_t kMarked = -2;

using velquarry::two_tower::TowerShape;

// The direct route's team: both towers of every pair.
velquarry::two_tower::PairsTeam direct_pairs_team(std::int32_t num_threads, std::int32_t n_pairs,
                                                  TowerShape shape) noexcept {
    return velquarry::two_tower::plan_direct_pairs(n_pairs, shape,
                                                   velquarry::requested_team(num_threads));
}

// The planned routes' team: n_user_rows and n_item_rows rows through their towers, then the
// pairs' dot products from their outputs.
velquarry::two_tower::PairsTeam planned_pairs_team(std::int32_t num_threads, std::int32_t n_pairs,
                                                   std::int64_t n_user_rows,
                                                   std::int64_t n_item_rows,
                                                   TowerShape shape) noexcept {
    return velquarry::two_tower::plan_planned_pairs(
        n_pairs, n_user_rows, n_item_rows, velquarry::two_tower::kMaxBlockRows, shape,
        velquarry::requested_team(num_threads));
}

// Pairs whose two towers' activations fit the stack block are scored kRows at a time.
bool pairs_fit_block(std::int32_t h, std::int32_t o) noexcept {
    return 2 * kRows * (std::int64_t{h} + o) <= kBlockFloats;
}

// Pairs [begin, end) with both towers run anew for every pair.
template <class L>
void score_pairs_anew(const TowerArrays& user, const TowerArrays& item, const std::int32_t* users,
                      const std::int32_t* items, std::int64_t begin, std::int64_t end,
                      std::int32_t d, std::int32_t h, std::int32_t o, float* slice,
                      float* out) noexcept {
    std::int64_t i = begin;
    if (pairs_fit_block(h, o)) {
        float block[kBlockFloats];
        float* user_hidden = block;
        float* user_output = user_hidden + kRows * h;
        float* item_hidden = user_output + kRows * o;
        float* item_output = item_hidden + kRows * h;
        for (; i + kRows <= end; i += kRows) {
            velquarry::two_tower::forward_rows<kRows>(user, users + i, d, h, o, user_hidden,
                                                      user_output);
            velquarry::two_tower::forward_rows<kRows>(item, items + i, d, h, o, item_hidden,
                                                      item_output);
            for (int r = 0; r < kRows; ++r) {
                out[i + r] = velquarry::two_tower::dot(item_output + r * o, user_output + r * o, o);
            }
        }
    }
    float* user_hidden = slice;
    float* user_output = user_hidden + h;
    float* item_hidden = user_output + o;
    float* item_output = item_hidden + h;
    for (; i < end; ++i) {
        velquarry::two_tower::forward_rows<1>(user, users + i, d, h, o, user_hidden, user_output);
        velquarry::two_tower::forward_rows<1>(item, items + i, d, h, o, item_hidden, item_output);
        out[i] = velquarry::two_tower::dot(item_output, user_output, o);
    }
}

// Pairs [begin, end) from the distinct rows' outputs: lanes are pairs.
template <class L>
void score_pairs_distinct(const DistinctPlan& plan, const std::int32_t* users,
                          const std::int32_t* items, std::int64_t begin, std::int64_t end,
                          std::int32_t o, float* out) noexcept {
    constexpr int n = velquarry::two_tower::RowBlock<L>::rows;
    for (std::int64_t i = begin; i < end; i += n) {
        const int count = end - i < n ? static_cast<int>(end - i) : n;
        const float* a[n] = {};
        const float* b[n] = {};
        for (int r = 0; r < count; ++r) {
            const std::int64_t item_row =
                plan.item_slot != nullptr ? plan.item_slot[items[i + r]] : i + r;
            const std::int64_t user_row =
                plan.user_slot != nullptr ? plan.user_slot[users[i + r]] : i + r;
            a[r] = plan.item_outputs + item_row * o;
            b[r] = plan.user_outputs + user_row * o;
        }
        velquarry::two_tower::dot_rows<L>(a, b, count, o, out + i);
    }
}

// Marks a slot map entry of an id seen for the first time. Threads of a team mark entries at
// once, each storing the same value, so every access is a relaxed atomic one.
void mark(std::int32_t& entry) noexcept {
    std::atomic_ref<std::int32_t> slot(entry);
    if (slot.load(std::memory_order_relaxed) == -1) {
        slot.store(kMarked, std::memory_order_relaxed);
    }
}

// Marked entries of a slot map among thread t's share of its `rows` entries.
std::int64_t count_marked(const std::int32_t* slot, std::int64_t rows, int t,
                          int threads) noexcept {
    const velquarry::Share share = velquarry::static_share(rows, t, threads);
    std::int64_t count = 0;
    for (std::int64_t r = share.begin; r < share.end; ++r) {
        count += slot[r] == kMarked;
    }
    return count;
}

// Numbers the marked entries of thread t's share from `next` on, and lists their rows.
void number_marked(std::int32_t* slot, std::int64_t rows, std::int32_t* list, std::int64_t next,
                   int t, int threads) noexcept {
    const velquarry::Share share = velquarry::static_share(rows, t, threads);
    for (std::int64_t r = share.begin; r < share.end; ++r) {
        if (slot[r] == kMarked) {
            slot[r] = static_cast<std::int32_t>(next);
            list[next++] = static_cast<std::int32_t>(r);
        }
    }
}

// Ids of one side (0: users, 1: items) that threads 0 .. upto - 1 of the team numbered.
std::int64_t marked_before(const DistinctPlan& plan, int side, int upto, int threads) noexcept {
    std::int64_t count = 0;
    for (int s = 0; s < upto; ++s) {
        count += plan.marked[side * threads + s];
    }
    return count;
}

// Thread t's share of the distinct rows through their towers, the users' rows, then the items',
// in groups of kRows rows while every thread gets one.
void distinct_rows_step(const DistinctPlan& plan, const TowerArrays& user,
                        const TowerArrays& item, std::int64_t user_rows, std::int64_t item_rows,
                        std::int32_t d, std::int32_t h, std::int32_t o, int t,
                        int threads) noexcept {
    const std::int64_t step = velquarry::share_step(
        velquarry::two_tower::planned_row_groups(user_rows, item_rows), kRows, threads);
    const std::int64_t user_units = (user_rows + step - 1) / step;
    const std::int64_t item_units = (item_rows + step - 1) / step;
    const velquarry::Share units = velquarry::static_share(user_units + item_units, t, threads);
    float* hidden = plan.hidden + t * hidden_stride(h);
    dispatch([&](auto) {
        for (std::int64_t g = units.begin; g < units.end; ++g) {
            const bool is_user = g < user_units;
            const std::int64_t first = (is_user ? g : g - user_units) * step;
            const std::int64_t side = is_user ? user_rows : item_rows;
            const std::int64_t count = side - first < step ? side - first : step;
            forward_many(is_user ? user : item, (is_user ? plan.user_rows : plan.item_rows) + first,
                         count, d, h, o, hidden,
                         (is_user ? plan.user_outputs : plan.item_outputs) + first * o);
        }
    });
}

// Thread t's share of the pairs from their rows' outputs.
void distinct_pairs_step(const DistinctPlan& plan, const std::int32_t* users,
                         const std::int32_t* items, std::int32_t n_pairs, std::int32_t o,
                         float* out, int t, int threads) noexcept {
    dispatch([&](auto lanes) {
        using L = decltype(lanes);
        const velquarry::Share pairs = velquarry::grouped_share(
            n_pairs, velquarry::two_tower::RowBlock<L>::rows, t, threads);
        score_pairs_distinct<L>(plan, users, items, pairs.begin, pairs.end, o, out);
    });
}

void predict_pairs_kernel(ArrayView user_ids, ArrayView item_ids, ArrayView scores,
                          TwoTowerModelObject* model, int num_threads, float* scratch_pool,
                          int verbose, const DistinctPlan* plan) noexcept {
    const auto n_pairs = static_cast<std::int32_t>(user_ids.shape[0]);
    TowerArrays user = velquarry::two_tower::hold_tower(model->user);
    TowerArrays item = velquarry::two_tower::hold_tower(model->item);
    const std::int32_t d = model->embedding_dim;
    const std::int32_t h = model->hidden_dim;
    const std::int32_t o = model->output_dim;
    const std::int64_t stride = 2 * (std::int64_t{h} + o);
    if (verbose != 0) {
        std::fprintf(stderr, "[DEBUG] c_predict_pairs: n_pairs=%d num_threads=%d\n", n_pairs,
                     num_threads);
    }
    {
        const velquarry::GilReleaseIfHeld unlocked;
        if (n_pairs > 0) {
            const auto* users = user_ids.elems<const std::int32_t>();
            const auto* items = item_ids.elems<const std::int32_t>();
            float* out = scores.elems<float>();
            const int team =
                plan == nullptr ? direct_pairs_team(num_threads, n_pairs, {d, h, o}).team
                                : plan->team;
            if (plan == nullptr) {
                // Whole blocks of kRows pairs while every thread gets one.
                velquarry::run_team(num_threads, team, [&](int t, int threads) {
                    const velquarry::Share share =
                        velquarry::grouped_share(n_pairs, kRows, t, threads);
                    dispatch([&](auto lanes) {
                        score_pairs_anew<decltype(lanes)>(user, item, users, items, share.begin,
                                                          share.end, d, h, o,
                                                          slice_of(scratch_pool, stride, t), out);
                    });
                });
            } else if (plan->counted < n_pairs) {
                // The ids left uncounted marked, the marked entries counted and numbered, then
                // the rows and the pairs as below.
                velquarry::run_team(
                    num_threads, team,
                    [&](int t, int threads) {
                        const velquarry::Share share =
                            velquarry::static_share(n_pairs - plan->counted, t, threads);
                        for (std::int64_t i = plan->counted + share.begin;
                             i < plan->counted + share.end; ++i) {
                            mark(plan->user_slot[users[i]]);
                            mark(plan->item_slot[items[i]]);
                        }
                    },
                    [&](int t, int threads) {
                        plan->marked[t] =
                            count_marked(plan->user_slot, plan->user_table_rows, t, threads);
                        plan->marked[threads + t] =
                            count_marked(plan->item_slot, plan->item_table_rows, t, threads);
                    },
                    [&](int t, int threads) {
                        number_marked(plan->user_slot, plan->user_table_rows, plan->user_rows,
                                      plan->n_user_rows + marked_before(*plan, 0, t, threads), t,
                                      threads);
                        number_marked(plan->item_slot, plan->item_table_rows, plan->item_rows,
                                      plan->n_item_rows + marked_before(*plan, 1, t, threads), t,
                                      threads);
                    },
                    [&](int t, int threads) {
                        const std::int64_t user_rows =
                            plan->n_user_rows + marked_before(*plan, 0, threads, threads);
                        const std::int64_t item_rows =
                            plan->n_item_rows + marked_before(*plan, 1, threads, threads);
                        distinct_rows_step(*plan, user, item, user_rows, item_rows, d, h, o, t,
                                           threads);
                    },
                    [&](int t, int threads) {
                        distinct_pairs_step(*plan, users, items, n_pairs, o, out, t, threads);
                    });
            } else {
                // Every distinct row through its tower once, then the pairs from the outputs.
                velquarry::run_team(
                    num_threads, team,
                    [&](int t, int threads) {
                        distinct_rows_step(*plan, user, item, plan->n_user_rows,
                                           plan->n_item_rows, d, h, o, t, threads);
                    },
                    [&](int t, int threads) {
                        distinct_pairs_step(*plan, users, items, n_pairs, o, out, t, threads);
                    });
            }
        }
    }
    velquarry::two_tower::release_tower(user);
    velquarry::two_tower::release_tower(item);
}

void c_predict_pairs(ArrayView user_ids, ArrayView item_ids, ArrayView scores,
                     TwoTowerModelObject* model, int num_threads, float* scratch_pool,
                     int verbose) noexcept {
    predict_pairs_kernel(user_ids, item_ids, scores, model, num_threads, scratch_pool, verbose,
                         nullptr);
}

// ---------------------------------------------------------------------------------------------
// Users x items

// Users [begin, end) (positions of user_ids) with no room beyond the stack: each block of users
// runs its towers, then every item tile is packed anew for it. Models too wide for the stack block
// take one user at a time through the pool's slice, items side by side as lanes.
template <class L>
void score_user_items_unpacked(const TowerArrays& user, const std::int32_t* users,
                               std::int64_t begin, std::int64_t end,
                               const ArrayView& item_outputs, std::int32_t n_items,
                               std::int32_t d, std::int32_t h, std::int32_t o,
                               const ArrayView& scores_out, float* slice) noexcept {
    constexpr int mr = ScoreBlock<L>::users;
    constexpr int nr = ScoreBlock<L>::items;
    if (std::int64_t{kRows} * h + std::int64_t{mr + nr} * o <= kBlockFloats) {
        float block[kBlockFloats];
        float* hidden = block;
        float* outputs = hidden + kRows * h;
        float* tile = outputs + mr * o;
        const auto rows = [&](std::int64_t u) { return outputs + u * o; };
        for (std::int64_t i = begin; i < end; i += mr) {
            const int count = end - i < mr ? static_cast<int>(end - i) : mr;
            forward_many(user, users + i, count, d, h, o, hidden, outputs);
            velquarry::lanes::StoreSink<L> sink{&scores_out, i};
            for (std::int32_t j = 0, cols = 0; j < n_items; j += cols) {
                cols = n_items - j < nr ? n_items - j : nr;
                velquarry::lanes::pack_tile<L>(item_outputs, j, cols, o, tile);
                velquarry::lanes::score_panel<L, false>(rows, count, tile, j, cols, o, sink);
            }
        }
        return;
    }
    constexpr int n = velquarry::two_tower::RowBlock<L>::rows;
    float* user_hidden = slice;
    float* user_output = user_hidden + h;
    for (std::int64_t i = begin; i < end; ++i) {
        velquarry::two_tower::forward_rows<1>(user, users + i, d, h, o, user_hidden, user_output);
        float* row = scores_out.row<float>(i);
        for (std::int32_t j = 0, count = 0; j < n_items; j += count) {
            count = n_items - j < n ? n_items - j : n;
            const float* a[n];
            const float* b[n];
            for (int r = 0; r < count; ++r) {
                a[r] = item_outputs.row<const float>(j + r);
                b[r] = user_output;
            }
            velquarry::two_tower::dot_rows<L>(a, b, count, o, row + j);
        }
    }
}

void predict_user_items_kernel(ArrayView user_ids, ArrayView item_outputs, ArrayView scores_out,
                               TwoTowerModelObject* model, int num_threads, float* scratch_pool,
                               int verbose, const UserItemsRoute* route) noexcept {
    const auto n_users = static_cast<std::int32_t>(user_ids.shape[0]);
    const auto n_items = static_cast<std::int32_t>(item_outputs.shape[0]);
    TowerArrays user = velquarry::two_tower::hold_tower(model->user);
    const std::int32_t d = model->embedding_dim;
    const std::int32_t h = model->hidden_dim;
    const std::int32_t o = model->output_dim;
    const std::int64_t stride = std::int64_t{h} + o;
    if (verbose != 0) {
        std::fprintf(stderr, "[DEBUG] c_predict_user_items: n_users=%d n_items=%d num_threads=%d\n",
                     n_users, n_items, num_threads);
    }
    {
        const velquarry::GilReleaseIfHeld unlocked;
        if (n_users > 0) {
            const auto* users = user_ids.elems<const std::int32_t>();
            if (route == nullptr) {
                // Without the prepared memory, the team shares whole blocks of users only.
                const BlockSizes sizes = active_block_sizes();
                const int team =
                    velquarry::two_tower::plan_user_items(
                        user_items_shape(n_users, n_items, {d, h, o}, sizes.users),
                        velquarry::requested_team(num_threads), false, false)
                        .team;
                velquarry::run_team(num_threads, team, [&](int t, int threads) {
                    dispatch([&](auto lanes) {
                        using L = decltype(lanes);
                        const velquarry::Share share =
                            velquarry::grouped_share(n_users, ScoreBlock<L>::users, t, threads);
                        score_user_items_unpacked<L>(user, users, share.begin, share.end,
                                                     item_outputs, n_items, d, h, o, scores_out,
                                                     slice_of(scratch_pool, stride, t));
                    });
                });
            } else {
                velquarry::two_tower::StoreEnding ending{&scores_out};
                velquarry::two_tower::run_user_items(*route, user, users, n_users, item_outputs,
                                                     n_items, {d, h, o}, num_threads, ending);
            }
        }
    }
    velquarry::two_tower::release_tower(user);
}

void c_predict_user_items(ArrayView user_ids, ArrayView item_outputs, ArrayView scores_out,
                          TwoTowerModelObject* model, int num_threads, float* scratch_pool,
                          int verbose) noexcept {
    predict_user_items_kernel(user_ids, item_outputs, scores_out, model, num_threads,
                              scratch_pool, verbose, nullptr);
}

namespace sig = velquarry::two_tower::signature;

// Both kernels carry one text: their views differ only in what the spelling does not show.
const velquarry::KernelEntry kKernels[] = {
    {"c_predict_pairs", velquarry::kernel_address(&c_predict_pairs), sig::kPredict.c_str()},
    {"c_predict_user_items", velquarry::kernel_address(&c_predict_user_items), sig::kPredict.c_str()},
};

// =============================================================================================
// Interpreter-level functions

PyObject* fail(const char* function, int line) {
    velquarry::add_traceback(function, kFileName, line);
    return nullptr;
}

// The per-thread pool: one slice of `stride` floats for every thread the kernel will run
// (num_threads, or the OpenMP default for 0). A negative request asks for a negative byte count,
// which no allocation satisfies; with empty slices it would instead reach the OpenMP runtime, so
// it is refused like a team too large to create. `stride` is not negative (the widths passed the
// shape checks), and the byte count is formed in 64-bit arithmetic.
float* allocate_pool(const char* function, std::int32_t num_threads, std::int64_t stride) {
    const std::int64_t slices = num_threads == 0 ? omp_get_max_threads() : num_threads;
    if (slices < 0 && stride > 0) {
        PyErr_Format(PyExc_MemoryError, "Failed to allocate thread scratch pool for %s", function);
        return nullptr;
    }
    if (!velquarry::check_team_size(num_threads)) {
        return nullptr;
    }
    const std::int64_t bytes = slices * stride * static_cast<std::int64_t>(sizeof(float));
    // Empty slices (both widths 0) still get a block, so null only means failure.
    void* pool = std::malloc(bytes > 0 ? static_cast<std::size_t>(bytes) : 1);
    if (pool == nullptr) {
        PyErr_Format(PyExc_MemoryError, "Failed to allocate thread scratch pool for %s", function);
    }
    return static_cast<float*>(pool);
}

// ---------------------------------------------------------------------------------------------
// Faster routes of the interpreter-level functions. Each needs memory beyond the pool, taken
// before the kernel runs; when it cannot be had, the call takes the kernel's own route, which
// gives the same bits.

// Pairs whose ids the interpreter-level function counts itself, on the calling thread, before it
// chooses the route: a 1 / kProbeShare share of the batch, and at least kProbePairs pairs.
constexpr std::int64_t kProbePairs = 4096;
constexpr std::int64_t kProbeShare = 64;

// Repeats among the first `count` ids (count less the distinct ones), found in `set`, an
// open-addressing set of `capacity` entries (a power of two, at least twice count), which it
// clears first.
std::int64_t sample_repeats(const std::int32_t* ids, std::int64_t count, std::uint32_t* set,
                            std::int64_t capacity) noexcept {
    std::memset(set, 0xff, static_cast<std::size_t>(capacity) * 4);  // ids are never 0xffffffff
    const std::uint64_t mask = static_cast<std::uint64_t>(capacity) - 1;
    std::int64_t repeats = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto id = static_cast<std::uint32_t>(ids[i]);
        std::uint64_t at = (std::uint64_t{id} * 0x9e3779b97f4a7c15u >> 32) & mask;
        while (set[at] != 0xffffffffu && set[at] != id) at = (at + 1) & mask;
        if (set[at] == id) {
            ++repeats;
        } else {
            set[at] = id;
        }
    }
    return repeats;
}

// Repeats among the first `count` user ids plus those among the first `count` item ids, or -1
// when the set cannot be allocated.
std::int64_t pair_sample_repeats(const std::int32_t* users, const std::int32_t* items,
                                 std::int64_t count) noexcept {
    std::int64_t capacity = 64;
    while (capacity < 2 * count) capacity *= 2;
    auto* set = static_cast<std::uint32_t*>(std::malloc(static_cast<std::size_t>(capacity) * 4));
    if (set == nullptr) return -1;
    const std::int64_t repeats = sample_repeats(users, count, set, capacity) +
                                 sample_repeats(items, count, set, capacity);
    std::free(set);
    return repeats;
}

// The slot maps hold a slot per table row: beyond this many rows, only for a batch of at least a
// quarter as many pairs, so that their memory stays within a small multiple of the batch's.
constexpr std::int64_t kSlotRowsAlways = std::int64_t{1} << 20;

// Every distinct user and item of a pairs call through its tower once. prepare() counts the
// distinct ids and, when that saves enough tower passes, allocates their outputs.
class DistinctRoute {
public:
    DistinctRoute() = default;
    DistinctRoute(const DistinctRoute&) = delete;
    DistinctRoute& operator=(const DistinctRoute&) = delete;
    ~DistinctRoute() {
        std::free(slots_);
        std::free(outputs_);
    }

    // True with plan() ready; false when the direct route is as fast or memory is short.
    bool prepare(const std::int32_t* users, const std::int32_t* items, std::int32_t n_pairs,
                 std::int64_t user_table_rows, std::int64_t item_table_rows, std::int32_t d,
                 std::int32_t h, std::int32_t o, std::int32_t num_threads) noexcept {
        const std::int64_t n = n_pairs;
        // Ids drawn at random from pools of K rows repeat about sample^2 / (2 K) times on each
        // side among the first `sample` pairs (two draws of that many meet by chance). Running
        // each distinct row once saves a fifth of the rows or more while K is at most about
        // twice the batch; with fewer repeats than pools of 4n would give, the pools are larger
        // and the ids are not counted at all.
        const TowerShape shape{d, h, o};
        const std::int64_t sample =
            std::min(n, std::max<std::int64_t>(
                            64, static_cast<std::int64_t>(6.0 * std::sqrt(double(n)))));
        const std::int64_t seen = pair_sample_repeats(users, items, sample);
        if (seen < 0 || double(seen) < double(sample) * double(sample) / (4.0 * double(n)) ||
            user_table_rows + item_table_rows > std::max(4 * n, kSlotRowsAlways)) {
            return false;
        }
        const std::int64_t user_list = user_table_rows < n ? user_table_rows : n;
        const std::int64_t item_list = item_table_rows < n ? item_table_rows : n;
        const std::int64_t team_most = std::max(velquarry::requested_team(num_threads), 1);
        // The slots, then (8-byte aligned) the per-thread counts of marked ids.
        const std::int64_t slot_count =
            (user_table_rows + item_table_rows + user_list + item_list + 1) / 2 * 2;
        slots_ = static_cast<std::int32_t*>(
            std::malloc(static_cast<std::size_t>(slot_count) * 4 +
                        static_cast<std::size_t>(2 * team_most) * sizeof(std::int64_t)));
        if (slots_ == nullptr) {
            return false;
        }
        std::int32_t* user_slot = slots_;
        std::int32_t* item_slot = user_slot + user_table_rows;
        std::int32_t* user_rows = item_slot + item_table_rows;
        std::int32_t* item_rows = user_rows + user_list;
        std::memset(slots_, 0xff, static_cast<std::size_t>(user_table_rows + item_table_rows) * 4);
        // The first pairs are counted here. Ids that are nearly all new over them will not repeat
        // enough: the direct route. Otherwise the team marks the ids of the rest, and the route
        // is chosen from the distinct rows that the rate of new ids over the second half of the
        // counted pairs foretells (the rate falls as ids repeat, so this overestimates them).
        const std::int64_t probe = std::min(n, std::max(n / kProbeShare, kProbePairs));
        std::int32_t n_users = 0;
        std::int32_t n_items = 0;
        std::int32_t half_users = 0;
        std::int32_t half_items = 0;
        // Numbers the ids of pair i that are seen for the first time.
        const auto count = [&](std::int64_t i) {
            if (user_slot[users[i]] < 0) {
                user_slot[users[i]] = n_users;
                user_rows[n_users++] = users[i];
            }
            if (item_slot[items[i]] < 0) {
                item_slot[items[i]] = n_items;
                item_rows[n_items++] = items[i];
            }
        };
        for (std::int64_t i = 0; i < probe; ++i) {
            if (i == probe / 2) {
                half_users = n_users;
                half_items = n_items;
            }
            count(i);
        }
        if (probe < n && 10 * (std::int64_t{n_users} + n_items) > 19 * probe) {
            return false;
        }
        const double second_half = double(std::max<std::int64_t>(probe - probe / 2, 1));
        const auto foretold = [&](std::int32_t counted, std::int32_t at_half, std::int64_t most) {
            const double more = double(counted - at_half) / second_half * double(n - probe);
            return std::min<std::int64_t>(most, counted + static_cast<std::int64_t>(more));
        };
        // The planned route when its estimate is no longer than the direct one's (the ids are
        // counted already).
        const velquarry::two_tower::PairsTeam planned = planned_pairs_team(
            num_threads, n_pairs, foretold(n_users, half_users, user_list),
            foretold(n_items, half_items, item_list), shape);
        if (planned.estimate_ns > direct_pairs_team(num_threads, n_pairs, shape).estimate_ns) {
            return false;
        }
        // One thread counts the rest here, without marks.
        std::int64_t counted = probe;
        if (planned.team <= 1) {
            for (; counted < n; ++counted) {
                count(counted);
            }
        }
        auto* marked = reinterpret_cast<std::int64_t*>(slots_ + slot_count);
        return take({user_slot, item_slot, user_rows, item_rows, n_users, n_items,
                     user_table_rows, item_table_rows, counted, marked},
                    user_list, item_list, h, o, planned.team);
    }

    // For a team with few pairs: every pair's user row and item row through its tower as
    // separate units, without slot maps, when the estimate says that finishes sooner than whole
    // pairs shared among the team. True with plan() ready.
    bool prepare_pairs(const std::int32_t* users, const std::int32_t* items,
                       std::int32_t n_pairs, std::int32_t d, std::int32_t h, std::int32_t o,
                       std::int32_t num_threads) noexcept {
        const TowerShape shape{d, h, o};
        const velquarry::two_tower::PairsTeam planned =
            planned_pairs_team(num_threads, n_pairs, n_pairs, n_pairs, shape);
        return planned.team > 1 &&
               planned.estimate_ns < direct_pairs_team(num_threads, n_pairs, shape).estimate_ns &&
               take({nullptr, nullptr, const_cast<std::int32_t*>(users),
                     const_cast<std::int32_t*>(items), n_pairs, n_pairs, 0, 0, n_pairs, nullptr},
                    n_pairs, n_pairs, h, o, planned.team);
    }

    const DistinctPlan* plan() const noexcept { return &plan_; }

private:
    // Allocates the tower outputs of up to user_capacity and item_capacity rows and the team's
    // activations, and completes the plan; false when the memory cannot be had.
    bool take(DistinctPlan plan, std::int64_t user_capacity, std::int64_t item_capacity,
              std::int32_t h, std::int32_t o, int team) noexcept {
        const std::int64_t hidden = team * hidden_stride(h);
        outputs_ = allocate_lines(hidden + (user_capacity + item_capacity) * o);
        if (outputs_ == nullptr) {
            return false;
        }
        plan.user_outputs = outputs_ + hidden;
        plan.item_outputs = outputs_ + hidden + user_capacity * o;
        plan.hidden = outputs_;
        plan.team = team;
        plan_ = plan;
        return true;
    }

    std::int32_t* slots_ = nullptr;
    float* outputs_ = nullptr;
    DistinctPlan plan_{};
};

PyObject* predict_pairs_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {"user_ids", "item_ids",    "scores",
                                            "model",    "num_threads", "verbose"};
    using velquarry::two_tower::ArrayParameter;
    static constexpr ArrayParameter arrays[3] = {{Elem::Int32, 1}, {Elem::Int32, 1}, {Elem::Flt, 1}};
    velquarry::two_tower::ScoringArguments in;
    if (!velquarry::two_tower::bind_scoring("predict_pairs", names, arrays, two_tower_model_type,
                                            false, 0.0f, args, nargs, kwnames, &in)) {
        return fail(kPairsName, __LINE__);
    }
    const OwnedView& user_ids = in.arrays[0];
    const OwnedView& item_ids = in.arrays[1];
    const OwnedView& scores = in.arrays[2];
    const std::int32_t num_threads = in.num_threads;
    const bool verbose = in.verbose;

    const auto n_pairs = static_cast<std::int32_t>(user_ids.len());
    if (n_pairs == 0) {
        Py_RETURN_NONE;
    }
    if (item_ids.len() != n_pairs) {
        PyErr_Format(PyExc_ValueError,
                     "Shape mismatch: user_ids length (%d) != item_ids length (%lld)", n_pairs,
                     static_cast<long long>(item_ids.len()));
        return fail(kPairsName, __LINE__);
    }
    if (scores.len() != n_pairs) {
        PyErr_Format(PyExc_ValueError,
                     "Shape mismatch: scores output length (%lld) != n_pairs (%d)",
                     static_cast<long long>(scores.len()), n_pairs);
        return fail(kPairsName, __LINE__);
    }
    if (in.model == Py_None) {
        PyErr_Format(PyExc_ValueError, "model is None; scoring %d pairs needs a TwoTowerModel",
                     n_pairs);
        return fail(kPairsName, __LINE__);
    }
    auto* model = reinterpret_cast<TwoTowerModelObject*>(in.model);
    const std::int64_t user_rows = model->user.embeddings.shape[0];
    const std::int64_t item_rows = model->item.embeddings.shape[0];
    // Both towers are read while scores is written.
    ReadArray read[10];
    velquarry::two_tower::tower_reads(*model, velquarry::two_tower::kUserTower, read);
    velquarry::two_tower::tower_reads(*model, velquarry::two_tower::kItemTower, read + 5);
    velquarry::IndexSnapshot users, items;
    if (!velquarry::two_tower::check_tower_shapes("user", model->user, *model, user_rows) ||
        !velquarry::two_tower::check_tower_shapes("item", model->item, *model, item_rows) ||
        !velquarry::two_tower::check_output_apart("predict_pairs", "scores",
                                                  velquarry::view_span(scores.get(), 1), read) ||
        !users.take(user_ids.get(), n_pairs) || !items.take(item_ids.get(), n_pairs) ||
        !velquarry::two_tower::check_ids("user_ids", users.get(), n_pairs, "user_embeddings",
                                         user_rows) ||
        !velquarry::two_tower::check_ids("item_ids", items.get(), n_pairs, "item_embeddings",
                                         item_rows)) {
        return fail(kPairsName, __LINE__);
    }

    const std::int64_t stride = 2 * (std::int64_t{model->hidden_dim} + model->output_dim);
    float* scratch_pool = allocate_pool("predict_pairs", num_threads, stride);
    if (scratch_pool == nullptr) {
        return fail(kPairsName, __LINE__);
    }
    DistinctRoute distinct;
    const bool repeated =
        distinct.prepare(users.get().elems<const std::int32_t>(),
                         items.get().elems<const std::int32_t>(), n_pairs, user_rows, item_rows,
                         model->embedding_dim, model->hidden_dim, model->output_dim,
                         num_threads) ||
        distinct.prepare_pairs(users.get().elems<const std::int32_t>(),
                               items.get().elems<const std::int32_t>(), n_pairs,
                               model->embedding_dim, model->hidden_dim, model->output_dim,
                               num_threads);
    predict_pairs_kernel(users.get(), items.get(), scores.get(), model, num_threads, scratch_pool,
                         verbose ? 1 : 0, repeated ? distinct.plan() : nullptr);
    std::free(scratch_pool);
    Py_RETURN_NONE;
}

PyObject* predict_user_items_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {"user_ids", "item_outputs", "scores_out",
                                            "model",    "num_threads",  "verbose"};
    using velquarry::two_tower::ArrayParameter;
    static constexpr ArrayParameter arrays[3] = {{Elem::Int32, 1}, {Elem::Flt, 2}, {Elem::Flt, 2}};
    velquarry::two_tower::ScoringArguments in;
    if (!velquarry::two_tower::bind_scoring("predict_user_items", names, arrays,
                                            two_tower_model_type, false, 0.0f, args, nargs,
                                            kwnames, &in)) {
        return fail(kUserItemsName, __LINE__);
    }
    const OwnedView& user_ids = in.arrays[0];
    const OwnedView& item_outputs = in.arrays[1];
    const OwnedView& scores_out = in.arrays[2];
    const std::int32_t num_threads = in.num_threads;
    const bool verbose = in.verbose;

    const auto n_users = static_cast<std::int32_t>(user_ids.len());
    const auto n_items = static_cast<std::int32_t>(item_outputs.len());
    if (n_users == 0 || n_items == 0) {
        Py_RETURN_NONE;
    }
    if (scores_out->shape[0] != n_users || scores_out->shape[1] != n_items) {
        PyErr_Format(PyExc_ValueError,
                     "Scores matrix shape (%lld, %lld) must match (n_users=%d, n_items=%d)",
                     static_cast<long long>(scores_out->shape[0]),
                     static_cast<long long>(scores_out->shape[1]), n_users, n_items);
        return fail(kUserItemsName, __LINE__);
    }
    if (in.model == Py_None) {
        PyErr_Format(PyExc_ValueError, "model is None; scoring %d users needs a TwoTowerModel",
                     n_users);
        return fail(kUserItemsName, __LINE__);
    }
    auto* model = reinterpret_cast<TwoTowerModelObject*>(in.model);
    if (item_outputs->shape[1] != model->output_dim) {
        PyErr_Format(PyExc_ValueError,
                     "Item output representation dimension (%lld) does not match model "
                     "output_dim (%d)",
                     static_cast<long long>(item_outputs->shape[1]), model->output_dim);
        return fail(kUserItemsName, __LINE__);
    }
    const std::int64_t user_rows = model->user.embeddings.shape[0];
    // The item vectors and the user tower are read while scores_out is written.
    ReadArray read[6] = {{"", "item_outputs", velquarry::view_span(item_outputs.get(), 2)}};
    velquarry::two_tower::tower_reads(*model, velquarry::two_tower::kUserTower, read + 1);
    velquarry::IndexSnapshot users;
    if (!velquarry::two_tower::check_tower_shapes("user", model->user, *model, user_rows) ||
        !velquarry::two_tower::check_output_apart("predict_user_items", "scores_out",
                                                  velquarry::view_span(scores_out.get(), 2),
                                                  read) ||
        !users.take(user_ids.get(), n_users) ||
        !velquarry::two_tower::check_ids("user_ids", users.get(), n_users, "user_embeddings",
                                         user_rows)) {
        return fail(kUserItemsName, __LINE__);
    }

    const std::int64_t stride = std::int64_t{model->hidden_dim} + model->output_dim;
    float* scratch_pool = allocate_pool("predict_user_items", num_threads, stride);
    if (scratch_pool == nullptr) {
        return fail(kUserItemsName, __LINE__);
    }
    velquarry::two_tower::UserItemsMemory packed;
    const bool many = packed.prepare(n_users, n_items, model->embedding_dim, model->hidden_dim,
                                     model->output_dim, num_threads, true);
    predict_user_items_kernel(users.get(), item_outputs.get(), scores_out.get(), model,
                              num_threads, scratch_pool, verbose ? 1 : 0,
                              many ? &packed.route() : nullptr);
    std::free(scratch_pool);
    Py_RETURN_NONE;
}

// =============================================================================================
// Registration

constexpr const char* kPairsVarnames[] = {
    "user_ids", "item_ids",   "scores",     "model",  "num_threads", "verbose",
    "n_pairs",  "hidden_dim", "output_dim", "stride", "scratch_pool"};

constexpr const char* kUserItemsVarnames[] = {
    "user_ids", "item_outputs", "scores_out", "model",      "num_threads", "verbose",
    "n_users",  "n_items",      "hidden_dim", "output_dim", "stride",      "scratch_pool"};

constexpr const char* kPairsDoc =
    "predict_pairs(int[::1] user_ids, int[::1] item_ids, flt[::1] scores, TwoTowerModel model, "
    "int num_threads, bool verbose=False)\n"
    "\n"
    "Scores the paired arrays (user_id[i], item_id[i]) with the model's two towers, writing "
    "scores[i].";

constexpr const char* kUserItemsDoc =
    "predict_user_items(int[::1] user_ids, flt[:, ::1] item_outputs, flt[:, ::1] scores_out, "
    "TwoTowerModel model, int num_threads, bool verbose=False)\n"
    "\n"
    "Computes affinity scores between a batch of users and precomputed item tower vectors.\n"
    "`scores_out` shape must be (len(user_ids), item_outputs.shape[0]).";

bool class_imports(PyObject*) {
    return velquarry::two_tower::import_two_tower_model(two_tower_model_type);
}

bool statements(PyObject* module) {
    Ref defaults = Ref::steal(PyTuple_Pack(1, Py_False));
    if (!defaults) return false;
    const velquarry::FunctionSpec pairs{"predict_pairs", kPairsDoc,          kPairsVarnames, 6,
                                        kFileName,       __LINE__,          &predict_pairs_entry};
    const velquarry::FunctionSpec user_items{
        "predict_user_items", kUserItemsDoc, kUserItemsVarnames, 6, kFileName, __LINE__,
        &predict_user_items_entry};
    return velquarry::add_function(module, pairs, defaults.get()) &&
           velquarry::add_function(module, user_items, defaults.get());
}

const velquarry::ModuleHooks hooks{
    .short_name = "_kernel_predict",
    .full_name = "velquarry.models.sablecrest.Wickmere._kernel_predict",
    .kernels = kKernels,
    .class_imports = &class_imports,
    .statements = &statements,
};

}  // namespace

VELQUARRY_MODULE(_kernel_predict, hooks)
