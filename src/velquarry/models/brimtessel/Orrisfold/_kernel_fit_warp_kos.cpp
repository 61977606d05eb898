// The module _kernel_fit_warp_kos: fit_warp_kos, one epoch of WARP-kOS training of a hybrid
// model on the calling thread.
//
// For each example the user's known positives are sampled (with replacement) and scored, the
// k-th best of the sample becomes the trained positive, and negatives are drawn exactly as in
// fit_warp until one violates the margin; the unweighted log-rank loss drives the pairwise
// update. The entry point refuses k or n below 1 before anything is drawn, and checks every
// index the epoch can reach once, after the draw.
// The interpreter lock is held throughout; reg_lock exists for the rescale test alone.

#include "../../../common/convert.hpp"
#include "../../../common/shared_access.hpp"
#include "../../../common/simd.hpp"
#include "../../../common/views.hpp"
#include "fit_inputs.hpp"
#include "fit_module.hpp"
#include "fitting.hpp"

#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace {

using velquarry::Elem;
using velquarry::OwnedView;
using velquarry::PlainAccess;
using velquarry::hybrid::CSRMatrixObject;
using velquarry::hybrid::FastBrimTesselObject;
using velquarry::hybrid::MallocBuffer;

constexpr velquarry::hybrid::FitSource kSource{
    "velquarry.models.brimtessel.Orrisfold._kernel_fit_warp_kos.fit_warp_kos",
    "_kernel_fit_warp_kos.cpp", 26};

velquarry::hybrid::FitModuleState loaded;

PyObject* fail() { return velquarry::hybrid::fail_with_traceback(kSource); }

// =============================================================================================
// The epoch

// One sampled positive and its score against the user.
struct ScoredItem {
    std::int32_t item_id;
    float score;
};

// qsort order: highest score first. Never 0: equal scores (and NaN) answer -1 in both orders,
// so their relative order after the sort is not fixed.
int compare_score_desc(const void* a, const void* b) noexcept {
    const float d = static_cast<const ScoredItem*>(a)->score -
                    static_cast<const ScoredItem*>(b)->score;
    return d < 0.0f ? 1 : -1;
}

struct KosEpoch {
    CSRMatrixObject* item_features;
    CSRMatrixObject* user_features;
    CSRMatrixObject* data;
    const std::int32_t* user_ids;
    const std::int32_t* shuffle_indices;
    FastBrimTesselObject* model;
    double item_alpha;
    double user_alpha;
    std::int32_t k;
    std::int32_t n;
    std::int32_t no_examples;
    // Whether the epoch can update (some visited user has positives, and negatives are drawn):
    // only then were the model's accumulators checked, and only then are they prefetched.
    bool updates;
};

// The buffers each example works in (run_epoch owns them).
struct Buffers {
    float* user_repr;
    float* pos_it_repr;
    float* neg_it_repr;
    ScoredItem* pos_pairs;
};

template <class Lanes>
void process_example(const KosEpoch& epoch, std::int32_t i, omp_lock_t* reg_lock,
                     const Buffers& buffers, bool by_lanes) noexcept {
    using namespace velquarry::hybrid;
    FastBrimTesselObject* model = epoch.model;
    CSRMatrixObject* data = epoch.data;
    const std::int32_t no_components = model->no_components;

    const std::int32_t row = epoch.shuffle_indices[i];
    const std::int32_t user_id = epoch.user_ids[row];
    row_representation<Lanes, PlainAccess>(epoch.user_features, model->user_features,
                                           model->user_biases, model, user_id, model->user_scale,
                                           buffers.user_repr);
    const std::int32_t user_pids_start = data->methods->get_row_start(data, user_id);
    const std::int32_t user_pids_stop = data->methods->get_row_end(data, user_id);
    if (user_pids_start == user_pids_stop) {
        return;
    }

    const std::int32_t no_positives = user_pids_stop - user_pids_start;
    const std::int32_t m = epoch.n < no_positives ? epoch.n : no_positives;
    const std::int32_t* positives = data->indices.elems<std::int32_t>() + user_pids_start;
    // All m draws first (nothing else calls rand() in between, so they are the same draws), so
    // that the sampled items' model rows can be fetched together before they are scored.
    const SideArrays items = item_side(model);
    for (std::int32_t j = 0; j < m; ++j) {
        const std::int32_t sampled_positive_item_id = positives[std::rand() % no_positives];
        buffers.pos_pairs[j].item_id = sampled_positive_item_id;
        prefetch_row_parameters(epoch.item_features, sampled_positive_item_id, items,
                                no_components, model->adadelta != 0, epoch.updates);
    }
    for (std::int32_t j = 0; j < m; ++j) {
        const std::int32_t sampled_positive_item_id = buffers.pos_pairs[j].item_id;
        row_representation<Lanes, PlainAccess>(epoch.item_features, model->item_features,
                                               model->item_biases, model,
                                               sampled_positive_item_id, model->item_scale,
                                               buffers.pos_it_repr);
        const float sampled_positive_prediction =
            representation_score(buffers.user_repr, buffers.pos_it_repr, no_components);
        buffers.pos_pairs[j] = {sampled_positive_item_id, sampled_positive_prediction};
    }
    std::qsort(buffers.pos_pairs, static_cast<std::size_t>(m), sizeof(ScoredItem),
               compare_score_desc);

    const std::int32_t idx = epoch.k < m ? epoch.k : m;
    const std::int32_t positive_item_id = buffers.pos_pairs[idx - 1].item_id;
    const auto positive_prediction = static_cast<double>(buffers.pos_pairs[idx - 1].score);
    // The buffer last held the m-th sampled positive.
    row_representation<Lanes, PlainAccess>(epoch.item_features, model->item_features,
                                           model->item_biases, model, positive_item_id,
                                           model->item_scale, buffers.pos_it_repr);

    std::int32_t negative_item_id = 0;
    std::int32_t sampled = 0;
    if (sample_warp_negative<Lanes, PlainAccess>(epoch.item_features, data, model,
                                                 buffers.user_repr, buffers.neg_it_repr, user_id,
                                                 positive_prediction, &negative_item_id,
                                                 &sampled)) {
        double loss = warp_log_rank(epoch.item_features->rows, sampled);
        if (loss > kMaxLoss) {
            loss = kMaxLoss;
        }
        pairwise_update<Lanes, PlainAccess>(epoch.item_features, epoch.user_features, model,
                                            buffers.user_repr, buffers.pos_it_repr,
                                            buffers.neg_it_repr, user_id, positive_item_id,
                                            negative_item_id, loss, epoch.item_alpha,
                                            epoch.user_alpha, by_lanes);
    }
    rescale_if_needed<PlainAccess>(model, reg_lock, loaded.max_scale);
}

// The examples in order, on the vector unit `Lanes`, with the lane-wise test made once for the
// epoch. The sampled positives and the negatives come from rand(), whose next values cannot be
// known ahead, so what is prefetched of a coming example is its user's feature row and
// positives row.
template <class Lanes>
void run_examples(const KosEpoch& epoch, omp_lock_t* reg_lock, const Buffers& buffers) noexcept {
    using namespace velquarry::hybrid;
    FastBrimTesselObject* model = epoch.model;
    const bool by_lanes = detail::lanes_are_independent(
        model, epoch.item_features, epoch.user_features, model->no_components, model->adadelta);
    const SideArrays users = user_side(model);
    const std::int32_t n = model->no_components;
    const bool adadelta = model->adadelta != 0;
    const std::int32_t no_examples = epoch.no_examples;
    const auto user_at = [&](std::int32_t i, int distance) -> std::int32_t {
        if (no_examples - i <= distance) return -1;
        return epoch.user_ids[epoch.shuffle_indices[i + distance]];
    };
    for (std::int32_t i = 0; i < no_examples; ++i) {
        if (no_examples - i > kAheadExample) {
            prefetch_read(epoch.user_ids + epoch.shuffle_indices[i + kAheadExample]);
        }
        const struct {
            AheadStage stage;
            int distance;
        } stages[] = {{AheadStage::Pointers, kAheadPointers},
                      {AheadStage::Entries, kAheadEntries},
                      {AheadStage::Parameters, kAheadParameters}};
        for (const auto& ahead : stages) {
            const std::int32_t user_id = user_at(i, ahead.distance);
            if (user_id < 0) continue;
            prefetch_feature_row(ahead.stage, epoch.user_features, user_id, users, n, adadelta,
                                 epoch.updates);
            prefetch_interaction_row(ahead.stage, epoch.data, user_id);
        }
        process_example<Lanes>(epoch, i, reg_lock, buffers, by_lanes);
    }
}

// Lock, buffers, the examples in order, teardown and the final fold. Returns false (after the
// [ERROR] line, with the model untouched) when the buffers cannot be had.
bool run_epoch(const KosEpoch& epoch, bool verbose) noexcept {
    omp_lock_t reg_lock;
    omp_init_lock(&reg_lock);
    if (verbose) {
        std::fprintf(stderr, "[DEBUG] fit_warp_kos: OMP lock initialised\n");
    }
    const velquarry::hybrid::Representations representations(epoch.model);
    const MallocBuffer<ScoredItem> pos_pairs(static_cast<ScoredItem*>(
        std::malloc(static_cast<std::size_t>(epoch.n) * sizeof(ScoredItem))));
    if (!representations || !pos_pairs) {
        std::fprintf(stderr, "[ERROR] fit_warp_kos: malloc failed\n");
        omp_destroy_lock(&reg_lock);
        return false;
    }
    const Buffers buffers{representations.user.get(), representations.positive.get(),
                          representations.negative.get(), pos_pairs.get()};
    velquarry::simd::dispatch([&](auto lanes) {
        run_examples<decltype(lanes)>(epoch, &reg_lock, buffers);
    });
    omp_destroy_lock(&reg_lock);
    velquarry::hybrid::fold_scales<PlainAccess>(epoch.model);
    return true;
}

// =============================================================================================
// The entry point

// What the epoch reads as indices, copied before the checks (see HeldMatrix): the three
// matrices and the first no_examples entries of user_ids and shuffle_indices.
struct HeldKosInputs {
    velquarry::hybrid::HeldMatrix item_features, user_features, data;
    velquarry::IndexSnapshot user_ids, shuffle_indices;

    bool take(PyObject* const* a, const OwnedView& users, const OwnedView& order,
              std::int32_t no_examples) {
        return item_features.take(a[0]) && user_features.take(a[1]) && data.take(a[2]) &&
               user_ids.take(users.get(), no_examples) &&
               shuffle_indices.take(order.get(), no_examples);
    }
};

// Everything the epoch reads is in range: the matrices' row pointers, the visited users (rows
// of user_features and data), the items in those users' rows of data (rows of item_features),
// and the model arrays at the feature ids. Runs only for a non-empty epoch.
bool check_inputs(PyObject* const* a, HeldKosInputs& held, const OwnedView& caller_user_ids,
                  const OwnedView& caller_shuffle_indices, std::int32_t no_examples,
                  bool* updates) {
    using namespace velquarry::hybrid;
    CSRMatrixObject* item_features = held.item_features.get();
    CSRMatrixObject* user_features = held.user_features.get();
    const CSRMatrixObject* data = held.data.get();
    if (!check_matrix("item_features", item_features, true) ||
        !check_matrix("user_features", user_features, true) ||
        !check_matrix("data", data, false) || !check_not_none("model", a[5])) {
        return false;
    }
    const velquarry::IndexSnapshot& user_ids = held.user_ids;
    const velquarry::IndexSnapshot& shuffle_indices = held.shuffle_indices;
    const auto* model = reinterpret_cast<const FastBrimTesselObject*>(a[5]);
    const std::int32_t user_bound =
        user_features->rows < data->rows ? user_features->rows : data->rows;

    if (!check_ids("shuffle_indices", shuffle_indices.get(), no_examples, no_examples)) {
        return false;
    }
    // Each visited user's row of data is checked once.
    const MallocBuffer<unsigned char> visited(static_cast<unsigned char*>(
        std::calloc(static_cast<std::size_t>(user_bound) + 1, 1)));
    if (!visited) {
        PyErr_NoMemory();
        return false;
    }
    const std::int32_t* order = shuffle_indices->elems<std::int32_t>();
    const std::int32_t* users = user_ids->elems<std::int32_t>();
    const std::int32_t* indptr = data->indptr.elems<std::int32_t>();
    bool any_positive = false;
    for (std::int32_t i = 0; i < no_examples; ++i) {
        const std::int32_t row = order[i];
        if (!check_id_at("user_ids", user_ids.get(), row, user_bound)) return false;
        const std::int32_t user_id = users[row];
        if (visited.get()[user_id] != 0) continue;
        visited.get()[user_id] = 1;
        if (indptr[user_id] == indptr[user_id + 1]) continue;
        if (!any_positive && !check_negative_pool(item_features, model)) return false;
        any_positive = true;
        for (std::int32_t e = indptr[user_id]; e < indptr[user_id + 1]; ++e) {
            if (!check_id_at("data.indices", data->indices, e, item_features->rows)) return false;
        }
    }
    *updates = any_positive && model->max_sampled > 0;
    const ModelUse use = *updates ? ModelUse::Update : ModelUse::Represent;
    if (!check_model(a[5], item_features, user_features, use)) return false;
    // Updates and folds write the model while user rows are visited.
    // Tested on the caller's arrays, which are what could share memory with the model.
    const IndexArray ids[] = {{"user_ids", &caller_user_ids.get(), no_examples},
                              {"shuffle_indices", &caller_shuffle_indices.get(), no_examples}};
    return !any_positive ||
           check_no_aliasing({reinterpret_cast<const CSRMatrixObject*>(a[0]),
                              reinterpret_cast<const CSRMatrixObject*>(a[1]),
                              reinterpret_cast<const CSRMatrixObject*>(a[2])},
                             {"item_features", "user_features", "data"}, ids, model, nullptr);
}

PyObject* fit_warp_kos_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {
        "item_features", "user_features", "data", "user_ids", "shuffle_indices", "model",
        "learning_rate", "item_alpha", "user_alpha", "k", "n", "num_threads", "random_state",
        "verbose"};
    PyObject* a[14] = {};
    if (!velquarry::bind_arguments("fit_warp_kos", names, 13, args, nargs, kwnames, a)) {
        return fail();
    }

    OwnedView user_ids, shuffle_indices;
    if (!user_ids.convert(a[3], names[3], Elem::Int32, 1)) return fail();
    if (!shuffle_indices.convert(a[4], names[4], Elem::Int32, 1)) return fail();
    // learning_rate is converted like every double and then unused: the model's own rate rules.
    double learning_rate = 0.0, item_alpha = 0.0, user_alpha = 0.0;
    if (!velquarry::to_double(a[6], &learning_rate)) return fail();
    if (!velquarry::to_double(a[7], &item_alpha)) return fail();
    if (!velquarry::to_double(a[8], &user_alpha)) return fail();
    std::int32_t k = 0, n = 0, num_threads = 0;
    if (!velquarry::to_int32(a[9], &k)) return fail();
    if (!velquarry::to_int32(a[10], &n)) return fail();
    if (!velquarry::to_int32(a[11], &num_threads)) return fail();
    bool verbose = false;
    if (a[13] != nullptr && !velquarry::to_flag(a[13], &verbose)) return fail();
    using velquarry::hybrid::csr_matrix_type;
    using velquarry::hybrid::fast_brim_tessel_type;
    if (!velquarry::check_class(a[0], csr_matrix_type, "item_features")) return fail();
    if (!velquarry::check_class(a[1], csr_matrix_type, "user_features")) return fail();
    if (!velquarry::check_class(a[2], csr_matrix_type, "data")) return fail();
    if (!velquarry::check_class(a[5], fast_brim_tessel_type, "model")) return fail();
    PyObject* random_state = a[12];

    // The trained positive is record min(k, m) - 1 of a sample of min(n, positives) records.
    if (k < 1) {
        PyErr_Format(PyExc_ValueError, "k is %d; expected at least 1", k);
        return fail();
    }
    if (n < 1) {
        PyErr_Format(PyExc_ValueError, "n is %d; expected at least 1", n);
        return fail();
    }
    if (!velquarry::hybrid::check_example_count("user_ids", user_ids.get())) return fail();
    const auto no_examples = static_cast<std::int32_t>(user_ids.len());

    if (verbose) {
        std::fprintf(stderr, "[DEBUG] fit_warp_kos: no_examples=%d k=%d n=%d num_threads=%d\n",
                     no_examples, k, n, num_threads);
    }
    // Only the draw's effect on random_state matters; the values are never read.
    OwnedView random_states;
    if (!velquarry::hybrid::draw_random_states(loaded.globals, random_state, num_threads, "uintc",
                                               &random_states)) {
        return fail();
    }
    if (no_examples == 0) {
        std::fprintf(stderr, "[WARN] fit_warp_kos: no_examples=0, skipping\n");
        Py_RETURN_NONE;
    }
    // Checked after the draw: randint is the caller's code and may change what the epoch reads.
    // The checks and the epoch read private copies of the indices.
    HeldKosInputs held;
    bool updates = false;
    if (!held.take(a, user_ids, shuffle_indices, no_examples) ||
        !check_inputs(a, held, user_ids, shuffle_indices, no_examples, &updates)) {
        return fail();
    }

    const KosEpoch epoch{held.item_features.get(),
                         held.user_features.get(),
                         held.data.get(),
                         held.user_ids->elems<std::int32_t>(),
                         held.shuffle_indices->elems<std::int32_t>(),
                         reinterpret_cast<FastBrimTesselObject*>(a[5]),
                         item_alpha,
                         user_alpha,
                         k,
                         n,
                         no_examples,
                         updates};
    if (run_epoch(epoch, verbose) && verbose) {
        std::fprintf(stderr, "[DEBUG] fit_warp_kos: epoch complete\n");
    }
    Py_RETURN_NONE;
}

// =============================================================================================
// Registration

constexpr const char* kVarnames[] = {
    "item_features", "user_features", "data", "user_ids", "shuffle_indices", "model",
    "learning_rate", "item_alpha", "user_alpha", "k", "n", "num_threads", "random_state",
    "verbose", "i", "j", "no_examples", "user_id", "positive_item_id", "negative_item_id",
    "sampled", "sampled_local", "row", "sampled_positive_item_id", "user_pids_start",
    "user_pids_stop", "no_positives", "idx", "positive_prediction", "negative_prediction",
    "sampled_positive_prediction", "loss", "MAX_LOSS", "user_repr", "pos_it_repr", "neg_it_repr",
    "pos_pairs", "random_states", "reg_lock"};
static_assert(std::size(kVarnames) == 39);

constexpr const char* kDoc =
    "fit_warp_kos(CSRMatrix item_features, CSRMatrix user_features, CSRMatrix data, "
    "int[::1] user_ids, int[::1] shuffle_indices, FastBrimTessel model, double learning_rate, "
    "double item_alpha, double user_alpha, int k, int n, int num_threads, random_state, "
    "bint verbose=False)\n"
    "\n"
    "One epoch of WARP-kOS.\n"
    "\n"
    "The loop over the examples runs sequentially: each example's sample of\n"
    "positives and its negative draws continue the one rand() sequence in order.";

bool statements(PyObject* module) {
    const velquarry::FunctionSpec spec{"fit_warp_kos", kDoc, kVarnames, 14, kSource.file_name,
                                       kSource.first_line, &fit_warp_kos_entry};
    return velquarry::hybrid::fit_module_statements(module, spec, &loaded);
}

const velquarry::ModuleHooks hooks{
    .short_name = "_kernel_fit_warp_kos",
    .full_name = "velquarry.models.brimtessel.Orrisfold._kernel_fit_warp_kos",
    .numpy_interface = true,
    .class_imports = &velquarry::hybrid::import_hybrid_classes,
    .statements = &statements,
    .globals = &loaded.globals,
};

}  // namespace

VELQUARRY_MODULE(_kernel_fit_warp_kos, hooks)
