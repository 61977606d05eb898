// The module _kernel_recommend of the two-tower model: tower outputs and each user's (or
// query's) k best items, with exactly the scores the scoring module writes.
//
// user_tower_outputs and item_tower_outputs run rows through a tower with two_tower.hpp's forward
// pass, the one training and predict_pairs run, so each output is bit for bit theirs.
// top_k_user_items is predict_user_items with another ending: the same driver (user_items.hpp)
// runs the users' towers in chunks and scores them against packed panels of the item vectors,
// and where predict_user_items stores a register block of scores, the top-k ending
// (common/top_k_sink.hpp) compares it with each user's k-th best and keeps the candidates, so no
// users x items matrix is ever made. top_k_dot and top_k_cosine rank rows of precomputed vectors
// the same way, with the scores of dot_product and cosine_similarity.
//
// Like every recommendation function: caller-owned arrays filled in place and None returned;
// num_threads, 0 asking for the OpenMP default; every argument checked before anything is written
// and before the interpreter lock is released; one OpenMP region per call, whose team comes from
// the same estimates as predict_user_items' (a small call stays on the calling thread); verbose
// last, printing one [DEBUG] line. No team size and no vector unit changes a value.

#include "../../../common/array_arguments.hpp"
#include "../../../common/convert.hpp"
#include "../../../common/gil.hpp"
#include "../../../common/index_snapshot.hpp"
#include "../../../common/item_grid.hpp"
#include "../../../common/lane_scores.hpp"
#include "../../../common/module.hpp"
#include "../../../common/shares.hpp"
#include "../../../common/simd.hpp"
#include "../../../common/team.hpp"
#include "../../../common/top_k.hpp"
#include "../../../common/top_k_arguments.hpp"
#include "../../../common/top_k_sink.hpp"
#include "model_views.hpp"
#include "tower_teams.hpp"
#include "two_tower.hpp"
#include "user_items.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

namespace top_k = velquarry::top_k;
namespace tt = velquarry::two_tower;
namespace grid = velquarry::grid;
using velquarry::ArrayArgument;
using velquarry::ArrayView;
using velquarry::Direction;
using velquarry::NamedSpan;
using velquarry::Ref;
using velquarry::Share;
using tt::TowerArrays;
using tt::TowerShape;
using tt::TwoTowerModelObject;

constexpr const char* kFileName = "_kernel_recommend.cpp";
constexpr const char* kModule = "velquarry.models.sablecrest.Wickmere._kernel_recommend";

// The imported TwoTowerModel class, held for the life of the process.
PyTypeObject* two_tower_model_type = nullptr;

long long ll(std::int64_t v) noexcept { return static_cast<long long>(v); }

PyObject* fail(const char* function, int line) {
    velquarry::add_traceback(function, kFileName, line);
    return nullptr;
}

// The model argument: a TwoTowerModel (TypeError otherwise), not None (ValueError).
bool take_model(PyObject* value, const char* function, TwoTowerModelObject** model) {
    if (!velquarry::check_class(value, two_tower_model_type, "model")) return false;
    if (value == Py_None) {
        PyErr_Format(PyExc_ValueError, "model is None; %s needs a TwoTowerModel", function);
        return false;
    }
    *model = reinterpret_cast<TwoTowerModelObject*>(value);
    return true;
}

// A private copy of an int32 id array, every id a row of the model's `table` (`rows` rows).
bool take_ids(const ArrayArgument& ids, const char* table, std::int64_t rows,
              velquarry::IndexSnapshot* copy) {
    ArrayView view;
    view.data = ids.data<char>();
    view.shape[0] = ids.len();
    view.strides[0] = 4;
    return copy->take(view, ids.len()) &&
           tt::check_ids(ids.name(), copy->get(), static_cast<std::int32_t>(ids.len()), table,
                         rows);
}

// A tower's five arrays, named for the overlap test.
void tower_spans(const TwoTowerModelObject& m, int first, NamedSpan* out) {
    static char names[tt::kFieldCount][40];
    for (int k = 0; k < 5; ++k) {
        std::snprintf(names[first + k], sizeof names[0], "model.%s", tt::kFieldNames[first + k]);
        out[k] = {names[first + k], tt::field_span(m, first + k)};
    }
}

// =============================================================================================
// Tower outputs

// The team that runs `n` rows through a tower of `shape`: the fewest threads whose estimate
// (each thread's share of rows at the team's speed, plus the region) is the shortest, or the
// calling thread alone when no team is shorter.
int tower_rows_team(std::int64_t n, TowerShape shape, std::int32_t num_threads) noexcept {
    const tt::TowerCosts& c = tt::kTowerCosts;
    const int most = velquarry::requested_team(num_threads);
    int best = 1;
    double best_ns = tt::tower_rows_ns(n, shape);
    for (int team = 2; team <= most; ++team) {
        const std::int64_t step = tt::tower_rows_step(n, team);
        const std::int64_t units = (n + step - 1) / step;
        if (units < team) break;
        const std::int64_t share = (units + team - 1) / team * step;
        const double ns = tt::tower_rows_ns(share, shape) / c.team_speed + tt::region_ns(most);
        if (ns < best_ns) {
            best = team;
            best_ns = ns;
        }
    }
    return best;
}

struct TowerSide {
    bool item;
    const char* function;
    const char* ids;    // the parameter's name
    const char* table;  // the model's embedding field
};

constexpr TowerSide kUserSide{false, "user_tower_outputs", "user_ids", "user_embeddings"};
constexpr TowerSide kItemSide{true, "item_tower_outputs", "item_ids", "item_embeddings"};

PyObject* tower_outputs(const TowerSide& side, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    const char* const names[] = {side.ids, "outputs", "model", "num_threads", "verbose"};
    PyObject* a[5] = {};
    if (!velquarry::bind_arguments(side.function, names, 4, args, nargs, kwnames, a)) {
        return fail(side.function, __LINE__);
    }
    ArrayArgument ids, out;
    TwoTowerModelObject* model = nullptr;
    std::int32_t num_threads = 0;
    bool verbose = false;
    if (!ids.take(a[0], names[0], velquarry::kInt32, 1, Direction::In) ||
        !out.take(a[1], names[1], velquarry::kFloat32, 2, Direction::Out) ||
        !take_model(a[2], side.function, &model) ||
        !velquarry::take_int32(a[3], "num_threads", &num_threads) ||
        (a[4] != nullptr && !velquarry::take_flag(a[4], "verbose", &verbose)) ||
        !velquarry::check_team_size(num_threads)) {
        return fail(side.function, __LINE__);
    }
    const TowerArrays& tower = side.item ? model->item : model->user;
    const std::int64_t rows = tower.embeddings.shape[0];
    const std::int64_t n = ids.len();
    const std::int32_t o = model->output_dim;
    if (n > 0x7fffffff) {
        PyErr_Format(PyExc_ValueError, "%s has %lld ids, more than 2^31 - 1", side.ids, ll(n));
        return fail(side.function, __LINE__);
    }
    if (out.shape(0) != n || out.shape(1) != o) {
        PyErr_Format(PyExc_ValueError,
                     "outputs has shape (%lld, %lld), expected (len(%s), model.output_dim) = "
                     "(%lld, %d)",
                     ll(out.shape(0)), ll(out.shape(1)), side.ids, ll(n), o);
        return fail(side.function, __LINE__);
    }
    NamedSpan read[6];
    tower_spans(*model, side.item ? tt::kItemTower : tt::kUserTower, read);
    read[5] = {side.ids, ids.span()};
    velquarry::IndexSnapshot copy;
    if (!tt::check_tower_shapes(side.item ? "item" : "user", tower, *model, rows) ||
        !velquarry::check_apart(out, read, 6) || !take_ids(ids, side.table, rows, &copy)) {
        return fail(side.function, __LINE__);
    }
    if (verbose) {
        std::fprintf(stderr, "[DEBUG] %s: n=%lld num_threads=%d\n", side.function, ll(n),
                     num_threads);
    }
    if (n == 0) Py_RETURN_NONE;
    const TowerShape shape{model->embedding_dim, model->hidden_dim, o};
    const int team = tower_rows_team(n, shape, num_threads);
    float* hidden = tt::allocate_lines(team * tt::hidden_stride(shape.h));
    if (hidden == nullptr) {
        PyErr_NoMemory();
        return fail(side.function, __LINE__);
    }
    TowerArrays held = tt::hold_tower(tower);
    const std::int32_t* rows_of = copy->elems<const std::int32_t>();
    float* outputs = out.data<float>();
    {
        const velquarry::GilRelease unlocked;
        velquarry::run_team(num_threads, team, [&](int t, int threads) {
            const Share share =
                velquarry::grouped_share(n, tt::tower_rows_step(n, threads), t, threads);
            velquarry::simd::dispatch([&](auto) {
                tt::forward_many(held, rows_of + share.begin, share.end - share.begin, shape.d,
                                 shape.h, shape.o, hidden + t * tt::hidden_stride(shape.h),
                                 outputs + share.begin * shape.o);
            });
        });
    }
    tt::release_tower(held);
    std::free(hidden);
    Py_RETURN_NONE;
}

PyObject* user_tower_outputs_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return tower_outputs(kUserSide, args, nargs, kwnames);
}

PyObject* item_tower_outputs_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return tower_outputs(kItemSide, args, nargs, kwnames);
}

// =============================================================================================
// Top k

// The cosine of a query and an item from their dot product, as cosine_similarity computes it:
// the norms, their product plus eps and the quotient in double, rounded to flt. The norms' square
// roots are computed once per row (the same double values), the quotients lane by lane.
struct CosineTransform {
    const double* query_roots;  // per row of the call
    const double* item_roots;   // per item, padded with 1.0 to whole tiles
    double eps;

    template <class L, int U>
    [[gnu::always_inline]] void operator()(std::int64_t row, std::int64_t j,
                                           velquarry::lanes::BlockSums<L, U>& acc) const noexcept {
        constexpr int n = L::float_lanes;
        constexpr int nv = velquarry::lanes::ScoreBlock<L>::item_vectors;
        using F = velquarry::simd::Vector<float, n>;
        using D = velquarry::simd::Vector<double, n>;
#pragma GCC unroll 8
        for (int u = 0; u < U; ++u) {
            const double q = query_roots[row + u];
#pragma GCC unroll 4
            for (int v = 0; v < nv; ++v) {
                D roots;
                std::memcpy(&roots, item_roots + j + v * n, sizeof roots);
                const D denominator = roots * q + eps;
                acc[u][v] = __builtin_convertvector(__builtin_convertvector(acc[u][v], D) /
                                                        denominator,
                                                    F);
            }
        }
    }
};

// Square roots of the rows' squared norms: each sum in ascending k from +0.0 in flt, as
// cosine_similarity adds it, then its double square root.
void row_roots(const ArrayView& rows, std::int64_t begin, std::int64_t end, std::int32_t dim,
               double* out) noexcept {
    for (std::int64_t r = begin; r < end; ++r) {
        const float* x = rows.row<const float>(r);
        float s = 0.0f;
        for (std::int32_t k = 0; k < dim; ++k) {
            s = s + x[k] * x[k];
        }
        out[r] = std::sqrt(static_cast<double>(s));
    }
}

// A cosine's extra prologue: each thread the roots of its share of the rows and of the items.
struct CosineRoots {
    const ArrayView* queries;
    const ArrayView* items;
    std::int64_t n_rows;
    std::int64_t n_items;
    std::int32_t dim;
    double* query_roots;
    double* item_roots;

    void operator()(int t, int threads) const noexcept {
        const Share rows = velquarry::static_share(n_rows, t, threads);
        row_roots(*queries, rows.begin, rows.end, dim, query_roots);
        const Share mine = velquarry::static_share(n_items, t, threads);
        row_roots(*items, mine.begin, mine.end, dim, item_roots);
    }
};

// Plans the call and allocates its memory: the route (towers, panels) and the buffers. With
// `tower` false, the rows are given (a tower of no layers). The grid may split the items only
// where the users are too few to give every thread two register blocks: elsewhere the users hold
// the work, and a split would only add the merge (its offers) and a buffer per share for every
// user. False with MemoryError set.
bool prepare_top_k(std::int64_t n_rows, std::int64_t n_items, TowerShape shape,
                   std::int32_t k, std::int32_t num_threads, tt::UserItemsMemory* memory,
                   top_k::TopKBuffers* buffers) {
    const auto rows = static_cast<std::int32_t>(n_rows);
    const auto items = static_cast<std::int32_t>(n_items);
    const int most = velquarry::requested_team(num_threads);
    const bool may_split =
        n_rows < 2 * std::int64_t{most} * grid::active_block_sizes().users &&
        top_k::TopKBuffers::bytes(most, n_rows, k) <= grid::kSplitBuffersBytes;
    const std::int64_t most_chunk =
        grid::kChunkBuffersBytes / top_k::TopKBuffers::bytes(1, 1, k);
    if (!memory->prepare(rows, items, shape.d, shape.h, shape.o, num_threads, may_split,
                         most_chunk > 0 ? most_chunk : 1)) {
        PyErr_NoMemory();
        return false;
    }
    const bool ok = grid::allocate_top_k_buffers(memory->route().grid, n_rows, k, buffers);
    if (!ok) PyErr_NoMemory();
    return ok;
}

PyObject* top_k_user_items_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    constexpr const char* kName = "top_k_user_items";
    static constexpr const char* names[] = {
        "user_ids",    "item_outputs",   "top_items",       "top_scores", "model",
        "num_threads", "exclude_indptr", "exclude_indices", "verbose"};
    PyObject* a[9] = {};
    if (!velquarry::bind_arguments(kName, names, 6, args, nargs, kwnames, a)) {
        return fail(kName, __LINE__);
    }
    ArrayArgument user_ids, item_outputs;
    top_k::TopKArguments outputs;
    TwoTowerModelObject* model = nullptr;
    std::int32_t num_threads = 0;
    bool verbose = false;
    if (!user_ids.take(a[0], names[0], velquarry::kInt32, 1, Direction::In) ||
        !item_outputs.take(a[1], names[1], velquarry::kFloat32, 2, Direction::In) ||
        !outputs.take(a[2], a[3], a[6], a[7]) || !take_model(a[4], kName, &model) ||
        !velquarry::take_int32(a[5], "num_threads", &num_threads) ||
        (a[8] != nullptr && !velquarry::take_flag(a[8], "verbose", &verbose)) ||
        !velquarry::check_team_size(num_threads)) {
        return fail(kName, __LINE__);
    }
    const std::int64_t n_users = user_ids.len();
    const std::int64_t n_items = item_outputs.shape(0);
    const std::int32_t o = model->output_dim;
    const std::int64_t user_rows = model->user.embeddings.shape[0];
    if (n_users > 0x7fffffff || n_items > 0x7fffffff) {
        PyErr_Format(PyExc_ValueError, "%s has more than 2^31 - 1 rows",
                     n_users > 0x7fffffff ? names[0] : names[1]);
        return fail(kName, __LINE__);
    }
    if (item_outputs.shape(1) != o) {
        PyErr_Format(PyExc_ValueError,
                     "item_outputs has %lld columns, expected model.output_dim = %d",
                     ll(item_outputs.shape(1)), o);
        return fail(kName, __LINE__);
    }
    NamedSpan read[7];
    tower_spans(*model, tt::kUserTower, read);
    read[5] = {names[0], user_ids.span()};
    read[6] = {names[1], item_outputs.span()};
    velquarry::IndexSnapshot users;
    if (!tt::check_tower_shapes("user", model->user, *model, user_rows) ||
        !take_ids(user_ids, "user_embeddings", user_rows, &users) ||
        !outputs.check(n_users, "len(user_ids)", n_items, names[1], read, 7)) {
        return fail(kName, __LINE__);
    }
    if (verbose) {
        std::fprintf(stderr,
                     "[DEBUG] top_k_user_items: n_users=%lld n_items=%lld k=%d num_threads=%d\n",
                     ll(n_users), ll(n_items), outputs.k(), num_threads);
    }
    if (outputs.empty()) Py_RETURN_NONE;
    if (n_items == 0) {
        top_k::write_empty(n_users, outputs.k(), outputs.items_out(), outputs.scores_out());
        Py_RETURN_NONE;
    }
    const TowerShape shape{model->embedding_dim, model->hidden_dim, o};
    tt::UserItemsMemory memory;
    top_k::TopKBuffers buffers;
    if (!prepare_top_k(n_users, n_items, shape, outputs.k(), num_threads, &memory, &buffers)) {
        return fail(kName, __LINE__);
    }
    const ArrayView items = item_outputs.rows_view();
    grid::TopKEnding<> ending{&memory.route().grid, &buffers,           &outputs.exclusions(),
                              n_users,              outputs.items_out(), outputs.scores_out()};
    TowerArrays user = tt::hold_tower(model->user);
    {
        const velquarry::GilRelease unlocked;
        tt::run_user_items(memory.route(), user, users->elems<const std::int32_t>(),
                           static_cast<std::int32_t>(n_users), items,
                           static_cast<std::int32_t>(n_items), shape, num_threads, ending);
    }
    tt::release_tower(user);
    Py_RETURN_NONE;
}

// top_k_dot and top_k_cosine: rows of `queries` against rows of `items`.
PyObject* top_k_rows(bool cosine, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const char* const function = cosine ? "top_k_cosine" : "top_k_dot";
    static constexpr const char* dot_names[] = {
        "queries",        "items",           "top_items", "top_scores", "num_threads",
        "exclude_indptr", "exclude_indices", "verbose"};
    static constexpr const char* cosine_names[] = {
        "queries", "items",          "top_items",       "top_scores", "num_threads",
        "eps",     "exclude_indptr", "exclude_indices", "verbose"};
    PyObject* a[9] = {};
    const int extra = cosine ? 1 : 0;
    if (cosine ? !velquarry::bind_arguments(function, cosine_names, 5, args, nargs, kwnames, a)
               : !velquarry::bind_arguments(function, dot_names, 5, args, nargs, kwnames, a)) {
        return fail(function, __LINE__);
    }
    ArrayArgument queries, items;
    top_k::TopKArguments outputs;
    std::int32_t num_threads = 0;
    float eps = 1e-08f;
    bool verbose = false;
    if (!queries.take(a[0], "queries", velquarry::kFloat32, 2, Direction::In) ||
        !items.take(a[1], "items", velquarry::kFloat32, 2, Direction::In) ||
        !outputs.take(a[2], a[3], a[5 + extra], a[6 + extra]) ||
        !velquarry::take_int32(a[4], "num_threads", &num_threads) ||
        (cosine && a[5] != nullptr && !velquarry::take_flt(a[5], "eps", &eps)) ||
        (a[7 + extra] != nullptr && !velquarry::take_flag(a[7 + extra], "verbose", &verbose)) ||
        !velquarry::check_team_size(num_threads)) {
        return fail(function, __LINE__);
    }
    const std::int64_t n_rows = queries.shape(0);
    const std::int64_t n_items = items.shape(0);
    const std::int64_t dim = queries.shape(1);
    if (n_rows > 0x7fffffff || n_items > 0x7fffffff || dim > 0x7fffffff) {
        PyErr_Format(PyExc_ValueError, "%s is larger than 2^31 - 1 in a dimension",
                     n_items > 0x7fffffff ? "items" : "queries");
        return fail(function, __LINE__);
    }
    if (items.shape(1) != dim) {
        PyErr_Format(PyExc_ValueError,
                     "items has %lld columns, queries %lld: the rows must have one width",
                     ll(items.shape(1)), ll(dim));
        return fail(function, __LINE__);
    }
    const NamedSpan read[2] = {{"queries", queries.span()}, {"items", items.span()}};
    if (!outputs.check(n_rows, "queries.shape[0]", n_items, "items", read, 2)) {
        return fail(function, __LINE__);
    }
    if (verbose) {
        std::fprintf(stderr, "[DEBUG] %s: n_queries=%lld n_items=%lld dim=%lld k=%d "
                     "num_threads=%d\n", function, ll(n_rows), ll(n_items), ll(dim), outputs.k(),
                     num_threads);
    }
    if (outputs.empty()) Py_RETURN_NONE;
    if (n_items == 0) {
        top_k::write_empty(n_rows, outputs.k(), outputs.items_out(), outputs.scores_out());
        Py_RETURN_NONE;
    }
    const auto width = static_cast<std::int32_t>(dim);
    const TowerShape shape{0, 0, width};
    tt::UserItemsMemory memory;
    top_k::TopKBuffers buffers;
    if (!prepare_top_k(n_rows, n_items, shape, outputs.k(), num_threads, &memory, &buffers)) {
        return fail(function, __LINE__);
    }
    const ArrayView query_view = queries.rows_view();
    const ArrayView item_view = items.rows_view();
    const auto row_of = [&](std::int64_t i) { return query_view.row<const float>(i); };
    if (!cosine) {
        grid::TopKEnding<> ending{&memory.route().grid, &buffers,           &outputs.exclusions(),
                                  n_rows,               outputs.items_out(), outputs.scores_out()};
        {
            const velquarry::GilRelease unlocked;
            grid::run_given_rows<false>(memory.route().grid, row_of, n_rows, item_view, n_items,
                                        width, num_threads, ending);
        }
        Py_RETURN_NONE;
    }
    // The roots of every row and of every item, the items' padded to whole tiles.
    const std::int64_t padded = (n_items + velquarry::lanes::kMaxTileItems - 1) /
                                velquarry::lanes::kMaxTileItems * velquarry::lanes::kMaxTileItems;
    auto* roots = static_cast<double*>(std::malloc(static_cast<std::size_t>(n_rows + padded) * 8));
    if (roots == nullptr) {
        PyErr_NoMemory();
        return fail(function, __LINE__);
    }
    double* item_roots = roots + n_rows;
    for (std::int64_t j = n_items; j < padded; ++j) item_roots[j] = 1.0;
    grid::TopKEnding<CosineTransform, CosineRoots> ending{
        &memory.route().grid,
        &buffers,
        &outputs.exclusions(),
        n_rows,
        outputs.items_out(),
        outputs.scores_out(),
        {roots, item_roots, static_cast<double>(eps)},
        {&query_view, &item_view, n_rows, n_items, width, roots, item_roots}};
    {
        const velquarry::GilRelease unlocked;
        grid::run_given_rows<false>(memory.route().grid, row_of, n_rows, item_view, n_items,
                                    width, num_threads, ending);
    }
    std::free(roots);
    Py_RETURN_NONE;
}

PyObject* top_k_dot_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return top_k_rows(false, args, nargs, kwnames);
}

PyObject* top_k_cosine_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return top_k_rows(true, args, nargs, kwnames);
}

// =============================================================================================
// Registration

constexpr const char* kUserTowerVarnames[] = {"user_ids", "outputs", "model", "num_threads",
                                              "verbose"};
constexpr const char* kItemTowerVarnames[] = {"item_ids", "outputs", "model", "num_threads",
                                              "verbose"};
constexpr const char* kTopKUserItemsVarnames[] = {
    "user_ids",    "item_outputs",   "top_items",       "top_scores", "model",
    "num_threads", "exclude_indptr", "exclude_indices", "verbose"};
constexpr const char* kTopKDotVarnames[] = {
    "queries",        "items",           "top_items", "top_scores", "num_threads",
    "exclude_indptr", "exclude_indices", "verbose"};
constexpr const char* kTopKCosineVarnames[] = {
    "queries", "items",          "top_items",       "top_scores", "num_threads",
    "eps",     "exclude_indptr", "exclude_indices", "verbose"};

constexpr const char* kUserTowerDoc =
    "user_tower_outputs(int[::1] user_ids, flt[:, ::1] outputs, TwoTowerModel model, "
    "int num_threads, bool verbose=False)\n"
    "\n"
    "Writes the user tower's output of each id into the rows of outputs, "
    "(len(user_ids), model.output_dim): bit for bit the vector that training and "
    "predict_pairs compute.";

constexpr const char* kItemTowerDoc =
    "item_tower_outputs(int[::1] item_ids, flt[:, ::1] outputs, TwoTowerModel model, "
    "int num_threads, bool verbose=False)\n"
    "\n"
    "Writes the item tower's output of each id into the rows of outputs, "
    "(len(item_ids), model.output_dim): bit for bit the vector that training and "
    "predict_pairs compute, and the item vectors that predict_user_items and "
    "top_k_user_items take.";

constexpr const char* kTopKUserItemsDoc =
    "top_k_user_items(int[::1] user_ids, flt[:, ::1] item_outputs, int[:, ::1] top_items, "
    "flt[:, ::1] top_scores, TwoTowerModel model, int num_threads, exclude_indptr=None, "
    "exclude_indices=None, bool verbose=False)\n"
    "\n"
    "For each user, writes the k = top_items.shape[1] best items (rows of item_outputs) and "
    "their scores, best first: bit for bit the scores predict_user_items writes. Equal scores "
    "rank by the lower item; a NaN ranks below every number; slots left over hold item -1 and "
    "score -inf. exclude_indptr and exclude_indices, a CSR pair with one row per user of the "
    "call (int32 or int64, e.g. SciPy's interactions[user_ids]), leave items out.";

constexpr const char* kTopKDotDoc =
    "top_k_dot(flt[:, ::1] queries, flt[:, ::1] items, int[:, ::1] top_items, "
    "flt[:, ::1] top_scores, int num_threads, exclude_indptr=None, exclude_indices=None, "
    "bool verbose=False)\n"
    "\n"
    "For each row of queries, the k = top_items.shape[1] rows of items with the largest dot "
    "product, best first, with dot_product's scores bit for bit; ranking and exclusions as in "
    "top_k_user_items (an identity CSR leaves each row's own item out).";

constexpr const char* kTopKCosineDoc =
    "top_k_cosine(flt[:, ::1] queries, flt[:, ::1] items, int[:, ::1] top_items, "
    "flt[:, ::1] top_scores, int num_threads, flt eps=1e-08, exclude_indptr=None, "
    "exclude_indices=None, bool verbose=False)\n"
    "\n"
    "For each row of queries, the k = top_items.shape[1] rows of items with the largest cosine, "
    "best first, with cosine_similarity's scores bit for bit; ranking and exclusions as in "
    "top_k_user_items.";

// The default eps as an interpreter float: the double 1e-08, as cosine_similarity's.
constexpr double kDefaultEps = 1e-08;

bool class_imports(PyObject*) { return tt::import_two_tower_model(two_tower_model_type); }

bool statements(PyObject* module) {
    Ref verbose_default = Ref::steal(PyTuple_Pack(1, Py_False));
    Ref top_k_defaults = Ref::steal(PyTuple_Pack(3, Py_None, Py_None, Py_False));
    Ref eps = Ref::steal(PyFloat_FromDouble(kDefaultEps));
    if (!verbose_default || !top_k_defaults || !eps) return false;
    Ref cosine_defaults = Ref::steal(PyTuple_Pack(4, eps.get(), Py_None, Py_None, Py_False));
    if (!cosine_defaults) return false;
    const velquarry::FunctionSpec user{"user_tower_outputs", kUserTowerDoc, kUserTowerVarnames, 5,
                                       kFileName, __LINE__, &user_tower_outputs_entry};
    const velquarry::FunctionSpec item{"item_tower_outputs", kItemTowerDoc, kItemTowerVarnames, 5,
                                       kFileName, __LINE__, &item_tower_outputs_entry};
    const velquarry::FunctionSpec user_items{"top_k_user_items", kTopKUserItemsDoc,
                                             kTopKUserItemsVarnames, 9, kFileName, __LINE__,
                                             &top_k_user_items_entry};
    const velquarry::FunctionSpec dot{"top_k_dot", kTopKDotDoc, kTopKDotVarnames, 8, kFileName,
                                      __LINE__, &top_k_dot_entry};
    const velquarry::FunctionSpec cosine{"top_k_cosine", kTopKCosineDoc, kTopKCosineVarnames, 9,
                                         kFileName, __LINE__, &top_k_cosine_entry};
    return velquarry::add_function(module, user, verbose_default.get()) &&
           velquarry::add_function(module, item, verbose_default.get()) &&
           velquarry::add_function(module, user_items, top_k_defaults.get()) &&
           velquarry::add_function(module, dot, top_k_defaults.get()) &&
           velquarry::add_function(module, cosine, cosine_defaults.get());
}

const velquarry::ModuleHooks hooks{
    .short_name = "_kernel_recommend",
    .full_name = kModule,
    .class_imports = &class_imports,
    .statements = &statements,
};

}  // namespace

VELQUARRY_MODULE(_kernel_recommend, hooks)
