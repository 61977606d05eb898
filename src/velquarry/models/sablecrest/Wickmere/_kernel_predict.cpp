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
// writes to an output over the same memory can change an id after its check.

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
#include "two_tower.hpp"

#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using velquarry::ArrayView;
using velquarry::Elem;
using velquarry::OwnedView;
using velquarry::PlainAccess;
using velquarry::Ref;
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

// Thread t's slice starts t * stride floats into the pool (64-bit offsets: no overflow).
float* slice_of(float* pool, std::int64_t stride) noexcept {
    return pool + omp_get_thread_num() * stride;
}

// One pair: both towers anew, then the score. Compiled per vector width (the forward pass runs
// hidden and output units side by side).
VELQUARRY_SIMD_CLONES
float score_pair(const TowerArrays& user, const TowerArrays& item, std::int32_t u, std::int32_t v,
                 std::int32_t d, std::int32_t h, std::int32_t o, float* slice) noexcept {
    float* user_hidden = slice;
    float* user_output = user_hidden + h;
    float* item_hidden = user_output + o;
    float* item_output = item_hidden + h;
    velquarry::two_tower::forward<PlainAccess>(user, u, d, h, o, user_hidden, user_output);
    velquarry::two_tower::forward<PlainAccess>(item, v, d, h, o, item_hidden, item_output);
    return velquarry::two_tower::dot(item_output, user_output, o);
}

// One user against every item row: the user tower runs once, each item costs one dot product.
VELQUARRY_SIMD_CLONES
void score_user_items(const TowerArrays& user, std::int32_t u, const ArrayView& item_outputs,
                      std::int32_t n_items, std::int32_t d, std::int32_t h, std::int32_t o,
                      float* slice, float* row) noexcept {
    float* user_hidden = slice;
    float* user_output = user_hidden + h;
    velquarry::two_tower::forward<PlainAccess>(user, u, d, h, o, user_hidden, user_output);
    for (std::int32_t j = 0; j < n_items; ++j) {
        row[j] = velquarry::two_tower::dot(item_outputs.row<const float>(j), user_output, o);
    }
}

// Rows scored together by the blocked paths, and the per-thread stack block that holds their
// activations (the pool's slice holds one row; wider models take the row-by-row path).
constexpr int kRows = 4;
constexpr std::int64_t kBlockFloats = 4096;

// kRows pairs at once: each weight row serves the four pairs' sums (see scoring.hpp).
VELQUARRY_SIMD_CLONES
void score_pair_block(const TowerArrays& user, const TowerArrays& item, const std::int32_t* users,
                      const std::int32_t* items, std::int32_t d, std::int32_t h, std::int32_t o,
                      float* out) noexcept {
    float block[kBlockFloats];
    float* user_hidden = block;
    float* user_output = user_hidden + kRows * h;
    float* item_hidden = user_output + kRows * o;
    float* item_output = item_hidden + kRows * h;
    velquarry::two_tower::forward_rows<kRows>(user, users, d, h, o, user_hidden, user_output);
    velquarry::two_tower::forward_rows<kRows>(item, items, d, h, o, item_hidden, item_output);
    for (int r = 0; r < kRows; ++r) {
        out[r] = velquarry::two_tower::dot(item_output + r * o, user_output + r * o, o);
    }
}

bool pairs_fit_block(std::int32_t h, std::int32_t o) noexcept {
    return 2 * kRows * (std::int64_t{h} + o) <= kBlockFloats;
}

// Users scored together against a tile of item vectors.
constexpr int kUsers = 2 * kRows;
using velquarry::two_tower::kItemBlock;

bool user_items_fit_block(std::int32_t h, std::int32_t o) noexcept {
    return kUsers * (std::int64_t{h} + o) + std::int64_t{kItemBlock} * o <= kBlockFloats;
}

// kUsers users against every item row: both user towers in blocks, then each tile of kItemBlock
// item vectors is transposed once and scored against all kUsers users with the sums in registers.
VELQUARRY_SIMD_CLONES
void score_user_block(const TowerArrays& user, const std::int32_t* users,
                      const ArrayView& item_outputs, std::int32_t n_items, std::int32_t d,
                      std::int32_t h, std::int32_t o, const ArrayView& scores_out,
                      std::int32_t first_row) noexcept {
    float block[kBlockFloats];
    float* hidden = block;
    float* outputs = hidden + kUsers * h;
    float* tile = outputs + kUsers * o;
    for (int half = 0; half < kUsers; half += kRows) {
        velquarry::two_tower::forward_rows<kRows>(user, users + half, d, h, o, hidden + half * h,
                                                  outputs + half * o);
    }
    const float* user_rows[kUsers];
    for (int u = 0; u < kUsers; ++u) {
        user_rows[u] = outputs + u * o;
    }
    std::int32_t j0 = 0;
    for (; j0 + kItemBlock <= n_items; j0 += kItemBlock) {
        for (int c = 0; c < kItemBlock; ++c) {
            const float* item = item_outputs.row<const float>(j0 + c);
            for (std::int32_t k = 0; k < o; ++k) {
                tile[static_cast<std::int64_t>(k) * kItemBlock + c] = item[k];
            }
        }
        float scores[kUsers][kItemBlock];
        velquarry::two_tower::dot_block<kUsers>(user_rows, tile, o, scores);
        for (int u = 0; u < kUsers; ++u) {
            float* row = scores_out.row<float>(first_row + u) + j0;
            for (int c = 0; c < kItemBlock; ++c) {
                row[c] = scores[u][c];
            }
        }
    }
    for (; j0 < n_items; ++j0) {
        const float* item = item_outputs.row<const float>(j0);
        for (int u = 0; u < kUsers; ++u) {
            scores_out.row<float>(first_row + u)[j0] = velquarry::two_tower::dot(item, user_rows[u], o);
        }
    }
}

void c_predict_pairs(ArrayView user_ids, ArrayView item_ids, ArrayView scores,
                     TwoTowerModelObject* model, int num_threads, float* scratch_pool,
                     int verbose) noexcept {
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
            // Static blocks of kRows positions: each thread still takes one contiguous run.
            const bool blocked = pairs_fit_block(h, o);
            const auto n_blocks = static_cast<std::int32_t>((std::int64_t{n_pairs} + kRows - 1) / kRows);
#pragma omp parallel for num_threads(velquarry::requested_team(num_threads)) schedule(static)
            for (std::int32_t b = 0; b < n_blocks; ++b) {
                const std::int32_t i0 = b * kRows;
                if (blocked && n_pairs - i0 >= kRows) {
                    score_pair_block(user, item, users + i0, items + i0, d, h, o, out + i0);
                    continue;
                }
                const std::int32_t end = n_pairs - i0 < kRows ? n_pairs : i0 + kRows;
                for (std::int32_t i = i0; i < end; ++i) {
                    out[i] = score_pair(user, item, users[i], items[i], d, h, o,
                                        slice_of(scratch_pool, stride));
                }
            }
        }
    }
    velquarry::two_tower::release_tower(user);
    velquarry::two_tower::release_tower(item);
}

void c_predict_user_items(ArrayView user_ids, ArrayView item_outputs, ArrayView scores_out,
                          TwoTowerModelObject* model, int num_threads, float* scratch_pool,
                          int verbose) noexcept {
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
            // Static blocks of kUsers users: each thread still takes one contiguous run.
            const bool blocked = user_items_fit_block(h, o);
            const auto n_blocks = static_cast<std::int32_t>((std::int64_t{n_users} + kUsers - 1) / kUsers);
#pragma omp parallel for num_threads(velquarry::requested_team(num_threads)) schedule(static)
            for (std::int32_t b = 0; b < n_blocks; ++b) {
                const std::int32_t i0 = b * kUsers;
                if (blocked && n_users - i0 >= kUsers) {
                    score_user_block(user, users + i0, item_outputs, n_items, d, h, o, scores_out,
                                     i0);
                    continue;
                }
                const std::int32_t end = n_users - i0 < kUsers ? n_users : i0 + kUsers;
                for (std::int32_t i = i0; i < end; ++i) {
                    score_user_items(user, users[i], item_outputs, n_items, d, h, o,
                                     slice_of(scratch_pool, stride), scores_out.row<float>(i));
                }
            }
        }
    }
    velquarry::two_tower::release_tower(user);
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
    velquarry::IndexSnapshot users, items;
    if (!velquarry::two_tower::check_tower_shapes("user", model->user, *model, user_rows) ||
        !velquarry::two_tower::check_tower_shapes("item", model->item, *model, item_rows) ||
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
    c_predict_pairs(users.get(), items.get(), scores.get(), model, num_threads,
                    scratch_pool, verbose ? 1 : 0);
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
    velquarry::IndexSnapshot users;
    if (!velquarry::two_tower::check_tower_shapes("user", model->user, *model, user_rows) ||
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
    c_predict_user_items(users.get(), item_outputs.get(), scores_out.get(), model, num_threads,
                         scratch_pool, verbose ? 1 : 0);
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
