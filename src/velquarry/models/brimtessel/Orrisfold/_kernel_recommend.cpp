// The module _kernel_recommend of the hybrid model: representations, pair scores and each user's
// k best items, bit for bit the representations and scores that the fits compute.
//
// user_representations and item_representations build rows of a feature matrix with the fits'
// own row_representation (fitting.hpp) and the model's current scale. score_pairs and top_k_items
// score two representations as the fits' representation_score does (both biases first, then the
// components' products in ascending order, in flt), side by side in the lanes of the vector unit:
// one lane per pair in score_pairs, one per item in top_k_items, whose scoring core is the
// user-by-item one of common/lane_scores.hpp and whose ending keeps each user's best k
// (common/top_k.hpp), as the two-tower top k does.
//
// Like every recommendation function: caller-owned arrays filled in place and None returned;
// num_threads, 0 asking for the OpenMP default; every argument checked before anything is written
// and before the interpreter lock is released; one OpenMP region per call, whose team is sized to
// the call's work (a small call stays on the calling thread); verbose last, printing one [DEBUG]
// line. No team size and no vector unit changes a value.

#include "../../../common/array_arguments.hpp"
#include "../../../common/item_grid.hpp"
#include "../../../common/convert.hpp"
#include "../../../common/gil.hpp"
#include "../../../common/lane_scores.hpp"
#include "../../../common/module.hpp"
#include "../../../common/overlap.hpp"
#include "../../../common/shared_access.hpp"
#include "../../../common/shares.hpp"
#include "../../../common/simd.hpp"
#include "../../../common/team.hpp"
#include "../../../common/top_k.hpp"
#include "../../../common/top_k_arguments.hpp"
#include "../../../common/top_k_sink.hpp"
#include "fit_inputs.hpp"
#include "fit_module.hpp"
#include "fitting.hpp"
#include "hybrid_classes.hpp"
#include "layout.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

namespace {

using velquarry::ArrayArgument;
using velquarry::ArrayView;
using velquarry::Direction;
using velquarry::NamedSpan;
using velquarry::Ref;
using velquarry::Share;
using velquarry::hybrid::CSRMatrixObject;
using velquarry::hybrid::FastBrimTesselObject;
using velquarry::simd::dispatch;

constexpr const char* kFileName = "_kernel_recommend.cpp";
constexpr const char* kModule = "velquarry.models.brimtessel.Orrisfold._kernel_recommend";

long long ll(std::int64_t v) noexcept { return static_cast<long long>(v); }

// =============================================================================================
// Representations

// Team sizes by multiply-adds (common/team.hpp): a row costs its entries times the width of a
// representation, plus kRepresentationRowCost per row for clearing it and fetching its bounds. The
// floors were set from calls timed on one thread and on teams of 2 and 4 (the fastest of 40 calls
// each, on the 8-core AVX-512 development machine while other benchmarks kept most of its cores
// busy, so that teams of 8 could not be timed): a team of 2 was slower than one thread on 200 rows
// of four features and 32 components (36 K: 7 us against 6), faster on 500 (90 K: 12 us against
// 14).
constexpr std::int64_t kRepresentationRowCost = 16;
constexpr velquarry::TeamRule kRepresentationTeam{std::int64_t{1} << 16, std::int64_t{1} << 13};

// The work of the rows before row r of a feature matrix: each thread of a team takes the rows
// whose work falls in its equal share of the whole, so that rows of many features and rows of
// few spread evenly.
struct RowWork {
    const std::int32_t* indptr;
    std::int64_t width;

    std::int64_t before(std::int64_t r) const noexcept {
        return (std::int64_t{indptr[r]} - indptr[0]) * width + r * (width + kRepresentationRowCost);
    }
    // The first row of thread t's share among `threads` of rows [0, rows).
    std::int64_t first_row(std::int64_t rows, int t, int threads) const noexcept {
        const auto target = static_cast<std::int64_t>(
            static_cast<__int128>(before(rows)) * t / threads);
        std::int64_t low = 0;
        std::int64_t high = rows;
        while (low < high) {
            const std::int64_t mid = low + (high - low) / 2;
            if (before(mid) < target) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        return low;
    }
};

// Every row of `features` into out (rows of no_components + 1 floats), with the fits' own
// row_representation; the model is only read.
void represent_rows(CSRMatrixObject* features, const ArrayView& embeddings,
                    const ArrayView& biases, const FastBrimTesselObject* model, double scale,
                    float* out, std::int32_t num_threads) noexcept {
    const std::int64_t rows = features->rows;
    const std::int64_t width = std::int64_t{model->no_components} + 1;
    const RowWork work{features->indptr.elems<const std::int32_t>(), width};
    const int team = velquarry::team_for(num_threads, work.before(rows), rows, kRepresentationTeam);
    velquarry::run_team(num_threads, team, [&](int t, int threads) {
        const std::int64_t begin = work.first_row(rows, t, threads);
        const std::int64_t end = work.first_row(rows, t + 1, threads);
        dispatch([&](auto unit) {
            for (std::int64_t r = begin; r < end; ++r) {
                velquarry::hybrid::row_representation<decltype(unit), velquarry::PlainAccess>(
                    features, embeddings, biases, model, static_cast<std::int32_t>(r), scale,
                    out + r * width);
            }
        });
    });
}

// =============================================================================================
// Pair scores

// Pairs go side by side in vectors of W = min(8, the unit's lanes), two groups of W at a time so
// that two chains of additions overlap. Each pair's products are formed along its rows (lane =
// component) and transposed so that one vector holds component k of W pairs (lane = pair); each
// lane starts from the pair's two biases and adds its products in ascending k.
template <class L>
struct PairBlock {
    static constexpr int width = velquarry::lanes::kTransposeLanes<L>;
    static constexpr int groups = 2;
    static constexpr int pairs = width * groups;
};

// out[r] = representation_score(a[r], b[r], n) for r < count (1 <= count <= pairs).
template <class L>
void score_pair_block(const float* const* a, const float* const* b, int count, std::int32_t n,
                      float* out) noexcept {
    constexpr int w = PairBlock<L>::width;
    constexpr int g = PairBlock<L>::groups;
    using V = velquarry::simd::Vector<float, w>;
    // Missing pairs repeat the last one; their lanes are computed and dropped.
    const int last = count > 1 ? count - 1 : 0;
    const float* ra[w * g];
    const float* rb[w * g];
    for (int r = 0; r < w * g; ++r) {
        ra[r] = a[r < count ? r : last];
        rb[r] = b[r < count ? r : last];
    }
    float biases[w * g];
    for (int r = 0; r < w * g; ++r) {
        biases[r] = ra[r][n] + rb[r][n];
    }
    V acc[g];
    for (int group = 0; group < g; ++group) {
        acc[group] = velquarry::lanes::load_vector<V>(biases + group * w);
    }
    std::int32_t k = 0;
    for (; n - k >= w; k += w) {
#pragma GCC unroll 2
        for (int group = 0; group < g; ++group) {
            V p[w];
#pragma GCC unroll 8
            for (int r = 0; r < w; ++r) {
                p[r] = velquarry::lanes::load_vector<V>(ra[group * w + r] + k) *
                       velquarry::lanes::load_vector<V>(rb[group * w + r] + k);
            }
            velquarry::lanes::transpose(p);
#pragma GCC unroll 8
            for (int j = 0; j < w; ++j) {
                acc[group] = acc[group] + p[j];
            }
        }
    }
    float sums[w * g];
    for (int group = 0; group < g; ++group) {
        velquarry::lanes::store_vector(sums + group * w, acc[group]);
    }
    for (int r = 0; r < count; ++r) {
        float s = sums[r];
        for (std::int32_t j = k; j < n; ++j) {
            s = s + ra[r][j] * rb[r][j];
        }
        out[r] = s;
    }
}

// A pair costs its n products plus kPairCost for its two row fetches, its start and its store. The
// floors were set from calls timed on one thread and on teams of 2 and 4 (the fastest of 40 calls
// each, on the 8-core AVX-512 development machine while other benchmarks kept most of its cores
// busy, so that teams of 8 could not be timed): 1,000 pairs of 32 components (48 K) took 9 us on
// one thread and on 2, 2,000 (96 K) 18 us on one and 14 on 2.
constexpr std::int64_t kPairCost = 16;
constexpr velquarry::TeamRule kPairTeam{std::int64_t{1} << 16, std::int64_t{1} << 13};

struct PairInputs {
    const std::int32_t* users;
    const std::int32_t* items;
    std::int64_t n_pairs;
    const float* user_representations;
    const float* item_representations;
    std::int32_t n;  // no_components
    float* scores;
};

void score_pairs_kernel(const PairInputs& in, std::int32_t num_threads) noexcept {
    const std::int64_t width = std::int64_t{in.n} + 1;
    constexpr int most = PairBlock<velquarry::simd::Avx512>::pairs;
    const int team = velquarry::team_for(num_threads, in.n_pairs * (in.n + kPairCost),
                                         (in.n_pairs + most - 1) / most, kPairTeam);
    velquarry::run_team(num_threads, team, [&](int t, int threads) {
        dispatch([&](auto unit) {
            using L = decltype(unit);
            constexpr int block = PairBlock<L>::pairs;
            const Share share = velquarry::grouped_share(in.n_pairs, block, t, threads);
            for (std::int64_t i = share.begin; i < share.end; i += block) {
                const int count = share.end - i < block ? static_cast<int>(share.end - i) : block;
                const float* a[block] = {};
                const float* b[block] = {};
                for (int r = 0; r < count; ++r) {
                    a[r] = in.user_representations + in.users[i + r] * width;
                    b[r] = in.item_representations + in.items[i + r] * width;
                }
                score_pair_block<L>(a, b, count, in.n, in.scores + i);
            }
        });
    });
}

// =============================================================================================
// Top k
//
// The user-by-item driver of common/item_grid.hpp with its top-k ending, biased: each lane
// starts from the user's bias plus the item's, then adds the components' products in ascending
// order. This call plans the driver's grid from its own estimate.

namespace grid = velquarry::grid;
namespace lanes = velquarry::lanes;
namespace top_k = velquarry::top_k;

// Team sizes by multiply-adds: a score costs no_components + 1. A team's threads each pack their
// items, fill their buffers and write or merge them, so a team pays later than the scoring's.
// The floors were set from calls timed on one thread and on teams of 2 and 4 (the fastest of 40
// calls each, on the 8-core AVX-512 development machine while other benchmarks kept most of its
// cores busy, so that teams of 8 could not be timed): 8 users against 1,000 items of 16
// components (0.14 M) took 13 us on one thread and 18 on 2; 16 users against 2,000 items of 32
// (1.1 M) 49 us on one, 33 on 2 and 27 on 4.
constexpr velquarry::TeamRule kTopKTeam{std::int64_t{1} << 19, std::int64_t{1} << 16};
// Estimates that weigh the grids against each other (not measured): packing an item into a tile
// costs about what scoring it against four users does (per W components of W items, W loads, a
// W x W transposition and W stores, against a multiply and an add per component and user), so
// the grid splits the items rather than the users where every thread would pack every item for
// few users; merging a buffer's entry costs about 64 multiply-adds (an offer into a heap).
constexpr std::int64_t kPackScores = 4;
constexpr std::int64_t kMergeEntryCost = 64;
// The grid for `team` threads whose estimated time is least: every thread packs the tiles of its
// item share and scores its users against them; with more than one share, each user's buffers
// are merged. `max_parts` bounds the shares (by memory).
grid::Grid plan_grid(std::int64_t n_users, std::int64_t n_items, std::int64_t width,
                     std::int64_t k, int team, std::int64_t max_parts) noexcept {
    const grid::BlockSizes sizes = grid::active_block_sizes();
    const std::int64_t blocks = (n_users + sizes.users - 1) / sizes.users;
    const std::int64_t tiles = (n_items + sizes.items - 1) / sizes.items;
    grid::Grid best{1, 1};
    double best_time = -1.0;
    for (int parts = 1; parts <= team && parts <= tiles && parts <= max_parts; ++parts) {
        const int groups = static_cast<int>(std::min<std::int64_t>(team / parts, blocks));
        if (groups < 1) break;
        const double users = double((blocks + groups - 1) / groups * sizes.users);
        const double items = double((tiles + parts - 1) / parts * sizes.items);
        const double merge =
            parts > 1 ? double(n_users) * double(parts) * double(std::min(k, n_items)) *
                            kMergeEntryCost / team
                      : 0.0;
        const double time = (users + double(kPackScores)) * items * double(width) + merge;
        if (best_time < 0.0 || time < best_time) {
            best_time = time;
            best = {groups, parts};
        }
    }
    return best;
}

// A call's plan, with the threads' panels and the buffers.
class TopKMemory {
public:
    TopKMemory() noexcept = default;
    TopKMemory(const TopKMemory&) = delete;
    TopKMemory& operator=(const TopKMemory&) = delete;
    ~TopKMemory() { std::free(plan_.panels); }

    // False with MemoryError set.
    bool prepare(std::int64_t n_users, std::int64_t n_items, std::int32_t n, std::int32_t k,
                 std::int32_t num_threads) {
        const std::int64_t width = std::int64_t{n} + 1;
        const grid::BlockSizes sizes = grid::active_block_sizes();
        const double scores = double(n_users) * double(n_items) * double(width);
        const std::int64_t work = scores < 9.0e18 ? static_cast<std::int64_t>(scores) : INT64_MAX;
        const std::int64_t blocks = (n_users + sizes.users - 1) / sizes.users;
        const std::int64_t units = blocks * ((n_items + sizes.items - 1) / sizes.items);
        const int team = velquarry::team_for(num_threads, work, units, kTopKTeam);
        const std::int64_t max_parts = std::max<std::int64_t>(
            1, grid::kSplitBuffersBytes / top_k::TopKBuffers::bytes(1, n_users, k));
        const grid::Grid shape = plan_grid(n_users, n_items, width, k, team, max_parts);
        // Splitting the users, a thread keeps the buffers of a chunk of whole register blocks;
        // splitting the items, every user's (one chunk: the users are few).
        std::int64_t chunk = blocks * sizes.users;
        if (shape.tile_groups == 1) {
            const std::int64_t fit =
                grid::kChunkBuffersBytes / top_k::TopKBuffers::bytes(1, 1, k);
            chunk = std::max<std::int64_t>(1, std::min(fit, chunk) / sizes.users) * sizes.users;
        }
        const int threads = shape.user_groups * shape.tile_groups;
        const std::int64_t stride =
            grid::whole_lines(lanes::panel_floats(static_cast<std::int32_t>(width), n_items));
        plan_ = {threads, shape.user_groups, shape.tile_groups, chunk,
                 grid::allocate_lines(threads * stride), stride};
        if (plan_.panels == nullptr ||
            !grid::allocate_top_k_buffers(plan_, n_users, k, &buffers_)) {
            PyErr_NoMemory();
            return false;
        }
        return true;
    }

    const grid::GridPlan& plan() const noexcept { return plan_; }
    const top_k::TopKBuffers& buffers() const noexcept { return buffers_; }

private:
    grid::GridPlan plan_{};
    top_k::TopKBuffers buffers_;
};

// =============================================================================================
// Interpreter-level functions

// Imported classes (hybrid_classes.hpp binds them at load).
using velquarry::hybrid::csr_matrix_type;
using velquarry::hybrid::fast_brim_tessel_type;

// Adds the traceback entry of `function` (its failing line) to the pending error.
PyObject* fail(const char* function, int line) {
    char qualified[128];
    std::snprintf(qualified, sizeof qualified, "%s.%s", kModule, function);
    velquarry::add_traceback(qualified, kFileName, line);
    return nullptr;
}

// A representation of a model of n components holds n + 1 floats: at least one column.
bool check_representations(const ArrayArgument& users, const ArrayArgument& items) {
    if (users.shape(1) < 1) {
        PyErr_Format(PyExc_ValueError, "%s has 0 columns; a representation holds "
                     "no_components + 1 >= 1 floats", users.name());
        return false;
    }
    if (items.shape(1) != users.shape(1)) {
        PyErr_Format(PyExc_ValueError,
                     "%s has %lld columns, but %s has %lld: both hold no_components + 1 floats",
                     items.name(), ll(items.shape(1)), users.name(), ll(users.shape(1)));
        return false;
    }
    if (users.shape(1) - 1 > 2147483647) {
        PyErr_Format(PyExc_ValueError, "%s has %lld columns; no_components can be at most "
                     "2147483647", users.name(), ll(users.shape(1)));
        return false;
    }
    return true;
}

// A private copy of an int32 id array, every id a row of `table` (which has `rows` rows): the
// kernel reads the copy, which nothing else can change once it is checked.
class CheckedIds {
public:
    CheckedIds() noexcept = default;
    CheckedIds(const CheckedIds&) = delete;
    CheckedIds& operator=(const CheckedIds&) = delete;
    ~CheckedIds() { std::free(ids_); }

    bool take(const ArrayArgument& ids, const char* table, std::int64_t rows) {
        const std::int64_t n = ids.len();
        ids_ = static_cast<std::int32_t*>(std::malloc(n > 0 ? static_cast<std::size_t>(n) * 4 : 1));
        if (ids_ == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        if (n > 0) {
            std::memcpy(ids_, ids.data<const std::int32_t>(), static_cast<std::size_t>(n) * 4);
        }
        // One pass without a branch (as vectors) says whether an id is out of range; as
        // unsigned, a negative id exceeds every row count.
        const auto limit = static_cast<std::uint64_t>(rows);
        std::uint32_t outside = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            outside |= static_cast<std::uint32_t>(
                static_cast<std::uint64_t>(static_cast<std::uint32_t>(ids_[i])) >= limit);
        }
        if (outside == 0) return true;
        for (std::int64_t i = 0; i < n; ++i) {
            if (ids_[i] < 0 || ids_[i] >= rows) {
                PyErr_Format(PyExc_ValueError, "%s[%lld] is %d, not a row of %s (%lld rows)",
                             ids.name(), ll(i), ids_[i], table, ll(rows));
                return false;
            }
        }
        return true;
    }

    const std::int32_t* get() const noexcept { return ids_; }

private:
    std::int32_t* ids_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// user_representations, item_representations

// The one side of the model whose rows a representation function builds.
struct SideSpec {
    bool item;
    const char* function;
    const char* features;  // the parameter's name, also the model's embedding field
    const char* biases;    // the model's bias field
};

constexpr SideSpec kUserSide{false, "user_representations", "user_features", "user_biases"};
constexpr SideSpec kItemSide{true, "item_representations", "item_features", "item_biases"};

PyObject* representations(const SideSpec& side, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    const char* const names[] = {side.features, "representations", "model", "num_threads",
                                 "verbose"};
    PyObject* a[5] = {};
    if (!velquarry::bind_arguments(side.function, names, 4, args, nargs, kwnames, a)) {
        return fail(side.function, __LINE__);
    }
    ArrayArgument out;
    std::int32_t num_threads = 0;
    bool verbose = false;
    if (!out.take(a[1], "representations", velquarry::kFloat32, 2, Direction::Out) ||
        !velquarry::take_int32(a[3], "num_threads", &num_threads) ||
        (a[4] != nullptr && !velquarry::take_flag(a[4], "verbose", &verbose)) ||
        !velquarry::check_class(a[0], csr_matrix_type, side.features) ||
        !velquarry::check_class(a[2], fast_brim_tessel_type, "model") ||
        !velquarry::check_team_size(num_threads) ||
        !velquarry::hybrid::check_not_none(side.features, a[0]) ||
        !velquarry::hybrid::check_not_none("model", a[2])) {
        return fail(side.function, __LINE__);
    }
    // The checks and the kernel read private copies of the matrix's row pointers and indices.
    velquarry::hybrid::HeldMatrix held;
    if (!held.take(a[0])) return fail(side.function, __LINE__);
    CSRMatrixObject* features = held.get();
    if (!velquarry::hybrid::check_matrix(side.features, features, true) ||
        !velquarry::hybrid::check_model_side(a[2], features, side.item)) {
        return fail(side.function, __LINE__);
    }
    auto* model = reinterpret_cast<FastBrimTesselObject*>(a[2]);
    const std::int64_t width = std::int64_t{model->no_components} + 1;
    if (out.shape(0) != features->rows || out.shape(1) != width) {
        PyErr_Format(PyExc_ValueError,
                     "representations has shape (%lld, %lld), expected (%s.rows, "
                     "model.no_components + 1) = (%d, %lld)",
                     ll(out.shape(0)), ll(out.shape(1)), side.features, features->rows,
                     ll(width));
        return fail(side.function, __LINE__);
    }
    const ArrayView& embeddings = side.item ? model->item_features : model->user_features;
    const ArrayView& biases = side.item ? model->item_biases : model->user_biases;
    char embeddings_name[40];
    char biases_name[40];
    char data_name[40];
    std::snprintf(embeddings_name, sizeof embeddings_name, "model.%s", side.features);
    std::snprintf(biases_name, sizeof biases_name, "model.%s", side.biases);
    std::snprintf(data_name, sizeof data_name, "%s.data", side.features);
    const NamedSpan read[3] = {{embeddings_name, velquarry::view_span(embeddings, 2)},
                               {biases_name, velquarry::view_span(biases, 1)},
                               {data_name, velquarry::view_span(features->data, 1)}};
    if (!velquarry::check_apart(out, read, 3)) return fail(side.function, __LINE__);

    if (verbose) {
        std::fprintf(stderr, "[DEBUG] %s: rows=%d no_components=%d num_threads=%d\n",
                     side.function, features->rows, model->no_components, num_threads);
    }
    // The kernel runs without the interpreter lock on a held copy of the model: another thread
    // that replaces one of its arrays meanwhile frees nothing the kernel reads.
    velquarry::hybrid::HeldModel held_model(*model);
    const FastBrimTesselObject* m = held_model.get();
    {
        const velquarry::GilRelease unlocked;
        represent_rows(features, side.item ? m->item_features : m->user_features,
                       side.item ? m->item_biases : m->user_biases, m,
                       side.item ? m->item_scale : m->user_scale, out.data<float>(), num_threads);
    }
    Py_RETURN_NONE;
}

PyObject* user_representations_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return representations(kUserSide, args, nargs, kwnames);
}

PyObject* item_representations_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return representations(kItemSide, args, nargs, kwnames);
}

// ---------------------------------------------------------------------------------------------
// score_pairs

PyObject* score_pairs_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    constexpr const char* kName = "score_pairs";
    static constexpr const char* names[] = {"user_ids",    "item_ids",
                                            "user_representations", "item_representations",
                                            "scores",      "num_threads", "verbose"};
    PyObject* a[7] = {};
    if (!velquarry::bind_arguments(kName, names, 6, args, nargs, kwnames, a)) {
        return fail(kName, __LINE__);
    }
    ArrayArgument user_ids, item_ids, users, items, scores;
    std::int32_t num_threads = 0;
    bool verbose = false;
    if (!user_ids.take(a[0], names[0], velquarry::kInt32, 1, Direction::In) ||
        !item_ids.take(a[1], names[1], velquarry::kInt32, 1, Direction::In) ||
        !users.take(a[2], names[2], velquarry::kFloat32, 2, Direction::In) ||
        !items.take(a[3], names[3], velquarry::kFloat32, 2, Direction::In) ||
        !scores.take(a[4], names[4], velquarry::kFloat32, 1, Direction::Out) ||
        !velquarry::take_int32(a[5], "num_threads", &num_threads) ||
        (a[6] != nullptr && !velquarry::take_flag(a[6], "verbose", &verbose)) ||
        !velquarry::check_team_size(num_threads)) {
        return fail(kName, __LINE__);
    }
    const std::int64_t n_pairs = user_ids.len();
    if (item_ids.len() != n_pairs) {
        PyErr_Format(PyExc_ValueError, "item_ids has %lld entries, but user_ids has %lld",
                     ll(item_ids.len()), ll(n_pairs));
        return fail(kName, __LINE__);
    }
    if (scores.len() != n_pairs) {
        PyErr_Format(PyExc_ValueError, "scores has %lld entries, expected len(user_ids) = %lld",
                     ll(scores.len()), ll(n_pairs));
        return fail(kName, __LINE__);
    }
    const NamedSpan read[4] = {{names[0], user_ids.span()},
                               {names[1], item_ids.span()},
                               {names[2], users.span()},
                               {names[3], items.span()}};
    CheckedIds user_rows, item_rows;
    if (!check_representations(users, items) || !velquarry::check_apart(scores, read, 4) ||
        !user_rows.take(user_ids, names[2], users.shape(0)) ||
        !item_rows.take(item_ids, names[3], items.shape(0))) {
        return fail(kName, __LINE__);
    }
    const auto n = static_cast<std::int32_t>(users.shape(1) - 1);
    if (verbose) {
        std::fprintf(stderr, "[DEBUG] score_pairs: n_pairs=%lld no_components=%d num_threads=%d\n",
                     ll(n_pairs), n, num_threads);
    }
    if (n_pairs == 0) Py_RETURN_NONE;
    const PairInputs in{user_rows.get(), item_rows.get(), n_pairs, users.data<const float>(),
                        items.data<const float>(), n, scores.data<float>()};
    {
        const velquarry::GilRelease unlocked;
        score_pairs_kernel(in, num_threads);
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------
// top_k_items

PyObject* top_k_items_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    constexpr const char* kName = "top_k_items";
    static constexpr const char* names[] = {
        "user_ids",    "user_representations", "item_representations", "top_items", "top_scores",
        "num_threads", "exclude_indptr",       "exclude_indices",      "verbose"};
    PyObject* a[9] = {};
    if (!velquarry::bind_arguments(kName, names, 6, args, nargs, kwnames, a)) {
        return fail(kName, __LINE__);
    }
    ArrayArgument user_ids, users, items;
    top_k::TopKArguments outputs;
    std::int32_t num_threads = 0;
    bool verbose = false;
    if (!user_ids.take(a[0], names[0], velquarry::kInt32, 1, Direction::In) ||
        !users.take(a[1], names[1], velquarry::kFloat32, 2, Direction::In) ||
        !items.take(a[2], names[2], velquarry::kFloat32, 2, Direction::In) ||
        !outputs.take(a[3], a[4], a[6], a[7]) ||
        !velquarry::take_int32(a[5], "num_threads", &num_threads) ||
        (a[8] != nullptr && !velquarry::take_flag(a[8], "verbose", &verbose)) ||
        !velquarry::check_team_size(num_threads)) {
        return fail(kName, __LINE__);
    }
    const std::int64_t n_users = user_ids.len();
    const std::int64_t n_items = items.shape(0);
    const NamedSpan read[3] = {
        {names[0], user_ids.span()}, {names[1], users.span()}, {names[2], items.span()}};
    CheckedIds user_rows;
    if (!check_representations(users, items) ||
        !user_rows.take(user_ids, names[1], users.shape(0)) ||
        !outputs.check(n_users, "len(user_ids)", n_items, names[2], read, 3)) {
        return fail(kName, __LINE__);
    }
    const auto n = static_cast<std::int32_t>(users.shape(1) - 1);
    if (verbose) {
        std::fprintf(stderr,
                     "[DEBUG] top_k_items: n_users=%lld n_items=%lld k=%d no_components=%d "
                     "num_threads=%d\n",
                     ll(n_users), ll(n_items), outputs.k(), n, num_threads);
    }
    if (outputs.empty()) Py_RETURN_NONE;
    if (n_items == 0) {
        top_k::write_empty(n_users, outputs.k(), outputs.items_out(), outputs.scores_out());
        Py_RETURN_NONE;
    }
    TopKMemory memory;
    if (!memory.prepare(n_users, n_items, n, outputs.k(), num_threads)) {
        return fail(kName, __LINE__);
    }
    const ArrayView item_view = items.rows_view();
    const float* user_rows_base = users.data<const float>();
    const std::int32_t* ids = user_rows.get();
    const auto row_of = [&](std::int64_t i) {
        return user_rows_base + std::int64_t{ids[i]} * (n + std::int64_t{1});
    };
    grid::TopKEnding<> ending{&memory.plan(),  &memory.buffers(),  &outputs.exclusions(),
                              n_users,         outputs.items_out(), outputs.scores_out()};
    {
        const velquarry::GilRelease unlocked;
        grid::run_given_rows<true>(memory.plan(), row_of, n_users, item_view, n_items, n,
                                   num_threads, ending);
    }
    Py_RETURN_NONE;
}

// =============================================================================================
// Registration

constexpr const char* kUserRepresentationsVarnames[] = {
    "user_features", "representations", "model", "num_threads", "verbose"};
constexpr const char* kItemRepresentationsVarnames[] = {
    "item_features", "representations", "model", "num_threads", "verbose"};
constexpr const char* kScorePairsVarnames[] = {
    "user_ids", "item_ids", "user_representations", "item_representations", "scores",
    "num_threads", "verbose"};
constexpr const char* kTopKItemsVarnames[] = {
    "user_ids",    "user_representations", "item_representations", "top_items", "top_scores",
    "num_threads", "exclude_indptr",       "exclude_indices",      "verbose"};

constexpr const char* kUserRepresentationsDoc =
    "user_representations(CSRMatrix user_features, flt[:, ::1] representations, "
    "FastBrimTessel model, int num_threads, bool verbose=False)\n"
    "\n"
    "Writes the representation of every row of user_features into the rows of "
    "representations, (user_features.rows, model.no_components + 1): the embedding part, then "
    "the bias, each row bit for bit what the fits build for it with the model's current "
    "user_scale. Slice the SciPy matrix first for a subset of the users.";

constexpr const char* kItemRepresentationsDoc =
    "item_representations(CSRMatrix item_features, flt[:, ::1] representations, "
    "FastBrimTessel model, int num_threads, bool verbose=False)\n"
    "\n"
    "Writes the representation of every row of item_features into the rows of "
    "representations, (item_features.rows, model.no_components + 1): the embedding part, then "
    "the bias, each row bit for bit what the fits build for it with the model's current "
    "item_scale. Slice the SciPy matrix first for a subset of the items.";

constexpr const char* kScorePairsDoc =
    "score_pairs(int[::1] user_ids, int[::1] item_ids, flt[:, ::1] user_representations, "
    "flt[:, ::1] item_representations, flt[::1] scores, int num_threads, bool verbose=False)\n"
    "\n"
    "Writes into scores[i] the score of the pair (user_ids[i], item_ids[i]), ids being rows of "
    "the representations: both biases first, then the components' products in ascending order, "
    "in float32, bit for bit the fits' score.";

constexpr const char* kTopKItemsDoc =
    "top_k_items(int[::1] user_ids, flt[:, ::1] user_representations, "
    "flt[:, ::1] item_representations, int[:, ::1] top_items, flt[:, ::1] top_scores, "
    "int num_threads, exclude_indptr=None, exclude_indices=None, bool verbose=False)\n"
    "\n"
    "For each user (a row of user_representations), writes the k = top_items.shape[1] best "
    "items (rows of item_representations) and their scores, best first, with the fits' "
    "scores. Equal scores rank by the lower item; a NaN ranks below every number; slots "
    "left over hold item -1 and score -inf. exclude_indptr and exclude_indices, a CSR pair "
    "with one row per user of the call (int32 or int64, e.g. SciPy's interactions[user_ids]), "
    "leave items out.";

bool statements(PyObject* module) {
    Ref verbose_default = Ref::steal(PyTuple_Pack(1, Py_False));
    if (!verbose_default) return false;
    Ref top_k_defaults = Ref::steal(PyTuple_Pack(3, Py_None, Py_None, Py_False));
    if (!top_k_defaults) return false;
    const velquarry::FunctionSpec specs[] = {
        {"user_representations", kUserRepresentationsDoc, kUserRepresentationsVarnames, 5,
         kFileName, __LINE__, &user_representations_entry},
        {"item_representations", kItemRepresentationsDoc, kItemRepresentationsVarnames, 5,
         kFileName, __LINE__, &item_representations_entry},
        {"score_pairs", kScorePairsDoc, kScorePairsVarnames, 7, kFileName, __LINE__,
         &score_pairs_entry},
    };
    for (const velquarry::FunctionSpec& spec : specs) {
        if (!velquarry::add_function(module, spec, verbose_default.get())) return false;
    }
    const velquarry::FunctionSpec top_k_items{"top_k_items", kTopKItemsDoc, kTopKItemsVarnames, 9,
                                              kFileName, __LINE__, &top_k_items_entry};
    return velquarry::add_function(module, top_k_items, top_k_defaults.get());
}

const velquarry::ModuleHooks hooks{
    .short_name = "_kernel_recommend",
    .full_name = kModule,
    .class_imports = &velquarry::hybrid::import_hybrid_classes,
    .statements = &statements,
};

}  // namespace

VELQUARRY_MODULE(_kernel_recommend, hooks)
