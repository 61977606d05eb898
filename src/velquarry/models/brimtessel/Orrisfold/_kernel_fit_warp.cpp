// The module _kernel_fit_warp: fit_warp, one epoch of WARP-loss training of a hybrid model on
// the calling thread.
//
// The entry point binds and converts its arguments, draws from the caller's random_state,
// checks once that every index the epoch can reach is in range, and then visits the examples in
// the shuffled order: for each positive it samples negatives with rand() until one violates the
// margin, weighs the pair by the log of the estimated rank and applies the pairwise update.
// The interpreter lock is held throughout; reg_lock exists for the rescale test alone.

#include "../../../common/convert.hpp"
#include "../../../common/module.hpp"
#include "../../../common/shared_access.hpp"
#include "../../../common/views.hpp"
#include "fit_inputs.hpp"
#include "fitting.hpp"
#include "hybrid_classes.hpp"

#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace {

using velquarry::Elem;
using velquarry::OwnedView;
using velquarry::PlainAccess;
using velquarry::Ref;
using velquarry::hybrid::CSRMatrixObject;
using velquarry::hybrid::FastBrimTesselObject;

constexpr const char* kFunctionName =
    "velquarry.models.brimtessel.Orrisfold._kernel_fit_warp.fit_warp";
constexpr const char* kFileName = "_kernel_fit_warp.cpp";
constexpr int kFirstLine = 25;

// The rescale threshold, stored at load.
double max_scale = 0.0;
// The module's namespace, where `np` is looked up at each use.
PyObject* module_globals = nullptr;

PyObject* fail() {
    velquarry::add_traceback(kFunctionName, kFileName, kFirstLine);
    return nullptr;
}

// =============================================================================================
// The epoch

struct WarpEpoch {
    CSRMatrixObject* item_features;
    CSRMatrixObject* user_features;
    CSRMatrixObject* interactions;
    const std::int32_t* user_ids;
    const std::int32_t* item_ids;
    const float* y;
    const float* sample_weight;
    const std::int32_t* shuffle_indices;
    FastBrimTesselObject* model;
    double item_alpha;
    double user_alpha;
    std::int32_t no_examples;
};

void process_example(const WarpEpoch& epoch, std::int32_t i, omp_lock_t* reg_lock,
                     float* user_repr, float* pos_it_repr, float* neg_it_repr) noexcept {
    using namespace velquarry::hybrid;
    const std::int32_t row = epoch.shuffle_indices[i];
    if (!(epoch.y[row] > 0.0f)) {
        return;
    }
    const std::int32_t user_id = epoch.user_ids[row];
    const std::int32_t positive_item_id = epoch.item_ids[row];
    const float weight = epoch.sample_weight[row];

    FastBrimTesselObject* model = epoch.model;
    row_representation<PlainAccess>(epoch.user_features, model->user_features, model->user_biases,
                                    model, user_id, model->user_scale, user_repr);
    row_representation<PlainAccess>(epoch.item_features, model->item_features, model->item_biases,
                                    model, positive_item_id, model->item_scale, pos_it_repr);
    const auto positive_prediction =
        static_cast<double>(representation_score(user_repr, pos_it_repr, model->no_components));

    std::int32_t negative_item_id = 0;
    std::int32_t sampled = 0;
    if (sample_warp_negative<PlainAccess>(epoch.item_features, epoch.interactions, model,
                                          user_repr, neg_it_repr, user_id, positive_prediction,
                                          &negative_item_id, &sampled)) {
        double loss = warp_log_rank(epoch.item_features->rows, sampled) *
                      static_cast<double>(weight);
        if (loss > kMaxLoss) {
            loss = kMaxLoss;
        }
        pairwise_update<PlainAccess>(epoch.item_features, epoch.user_features, model, user_repr,
                                     pos_it_repr, neg_it_repr, user_id, positive_item_id,
                                     negative_item_id, loss, epoch.item_alpha, epoch.user_alpha);
    }
    rescale_if_needed<PlainAccess>(model, reg_lock, max_scale);
}

// Lock, buffers, the examples in order, teardown and the final fold. Returns false (after the
// [ERROR] line, with the model untouched) when the buffers cannot be had.
bool run_epoch(const WarpEpoch& epoch, bool verbose) noexcept {
    omp_lock_t reg_lock;
    omp_init_lock(&reg_lock);
    if (verbose) {
        std::fprintf(stderr, "[DEBUG] fit_warp: OMP lock initialised\n");
    }
    const std::size_t bytes =
        (static_cast<std::size_t>(epoch.model->no_components) + 1) * sizeof(float);
    auto* user_repr = static_cast<float*>(std::malloc(bytes));
    auto* pos_it_repr = static_cast<float*>(std::malloc(bytes));
    auto* neg_it_repr = static_cast<float*>(std::malloc(bytes));
    if (user_repr == nullptr || pos_it_repr == nullptr || neg_it_repr == nullptr) {
        std::fprintf(stderr, "[ERROR] fit_warp: malloc failed for thread buffer\n");
        std::free(user_repr);
        std::free(pos_it_repr);
        std::free(neg_it_repr);
        omp_destroy_lock(&reg_lock);
        return false;
    }
    for (std::int32_t i = 0; i < epoch.no_examples; ++i) {
        process_example(epoch, i, &reg_lock, user_repr, pos_it_repr, neg_it_repr);
    }
    std::free(user_repr);
    std::free(pos_it_repr);
    std::free(neg_it_repr);
    omp_destroy_lock(&reg_lock);
    velquarry::hybrid::fold_scales<PlainAccess>(epoch.model);
    return true;
}

// =============================================================================================
// The entry point

// Everything the epoch reads is in range: the matrices' row pointers, the example arrays at the
// positions visited (user_ids, item_ids and sample_weight only where Y > 0) and the model arrays
// at the feature ids. Runs only for a non-empty epoch.
bool check_inputs(PyObject* const* a, const OwnedView& user_ids, const OwnedView& item_ids,
                  const OwnedView& y, const OwnedView& sample_weight,
                  const OwnedView& shuffle_indices, std::int32_t no_examples) {
    using namespace velquarry::hybrid;
    if (!check_matrix("item_features", a[0], true) || !check_matrix("user_features", a[1], true) ||
        !check_matrix("interactions", a[2], false) || !check_not_none("model", a[8])) {
        return false;
    }
    auto* item_features = reinterpret_cast<CSRMatrixObject*>(a[0]);
    auto* user_features = reinterpret_cast<CSRMatrixObject*>(a[1]);
    const auto* interactions = reinterpret_cast<const CSRMatrixObject*>(a[2]);
    const auto* model = reinterpret_cast<const FastBrimTesselObject*>(a[8]);
    const bool samples = model->max_sampled > 0;
    // A user's interaction row is searched only when negatives are drawn.
    std::int64_t user_bound = user_features->rows;
    if (samples && interactions->rows < user_bound) {
        user_bound = interactions->rows;
    }

    if (!check_ids("shuffle_indices", shuffle_indices.get(), no_examples, no_examples)) {
        return false;
    }
    const std::int32_t* order = shuffle_indices->elems<std::int32_t>();
    const float* values = y->elems<float>();
    bool any_positive = false;
    for (std::int32_t i = 0; i < no_examples; ++i) {
        const std::int32_t row = order[i];
        if (!(values[row] > 0.0f)) continue;
        if (!any_positive && !check_negative_pool(item_features, model)) return false;
        any_positive = true;
        if (!check_id_at("user_ids", user_ids.get(), row, user_bound) ||
            !check_id_at("item_ids", item_ids.get(), row, item_features->rows) ||
            !check_index("sample_weight", sample_weight.get(), row)) {
            return false;
        }
    }
    const ModelUse use = !any_positive ? ModelUse::Fold
                         : samples     ? ModelUse::Update
                                       : ModelUse::Represent;
    return check_model(a[8], item_features, user_features, use);
}

PyObject* fit_warp_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {
        "item_features", "user_features", "interactions", "user_ids", "item_ids",
        "Y", "sample_weight", "shuffle_indices", "model", "learning_rate",
        "item_alpha", "user_alpha", "num_threads", "random_state", "verbose"};
    PyObject* a[15] = {};
    if (!velquarry::bind_arguments("fit_warp", names, 14, args, nargs, kwnames, a)) return fail();

    OwnedView user_ids, item_ids, y, sample_weight, shuffle_indices;
    if (!user_ids.convert(a[3], Elem::Int32, 1)) return fail();
    if (!item_ids.convert(a[4], Elem::Int32, 1)) return fail();
    if (!y.convert(a[5], Elem::Flt, 1)) return fail();
    if (!sample_weight.convert(a[6], Elem::Flt, 1)) return fail();
    if (!shuffle_indices.convert(a[7], Elem::Int32, 1)) return fail();
    // learning_rate is converted like every double and then unused: the model's own rate rules.
    double learning_rate = 0.0, item_alpha = 0.0, user_alpha = 0.0;
    if (!velquarry::to_double(a[9], &learning_rate)) return fail();
    if (!velquarry::to_double(a[10], &item_alpha)) return fail();
    if (!velquarry::to_double(a[11], &user_alpha)) return fail();
    std::int32_t num_threads = 0;
    if (!velquarry::to_int32(a[12], &num_threads)) return fail();
    bool verbose = false;
    if (a[14] != nullptr && !velquarry::to_flag(a[14], &verbose)) return fail();
    using velquarry::hybrid::csr_matrix_type;
    using velquarry::hybrid::fast_brim_tessel_type;
    if (!velquarry::check_class(a[0], csr_matrix_type, "item_features")) return fail();
    if (!velquarry::check_class(a[1], csr_matrix_type, "user_features")) return fail();
    if (!velquarry::check_class(a[2], csr_matrix_type, "interactions")) return fail();
    if (!velquarry::check_class(a[8], fast_brim_tessel_type, "model")) return fail();
    PyObject* random_state = a[13];

    if (!velquarry::hybrid::check_example_count("Y", y.get())) return fail();
    const auto no_examples = static_cast<std::int32_t>(y.len());

    if (verbose) {
        std::fprintf(stderr, "[DEBUG] fit_warp: no_examples=%d num_threads=%d\n", no_examples,
                     num_threads);
    }
    // Only the draw's effect on random_state matters; the values are never read.
    OwnedView random_states;
    if (!velquarry::hybrid::draw_random_states(module_globals, random_state, num_threads, "uintc",
                                               &random_states)) {
        return fail();
    }
    if (no_examples == 0) {
        std::fprintf(stderr, "[WARN] fit_warp: no_examples=0, skipping\n");
        Py_RETURN_NONE;
    }
    // Checked after the draw: randint is the caller's code and may change what the epoch reads.
    if (!check_inputs(a, user_ids, item_ids, y, sample_weight, shuffle_indices, no_examples)) {
        return fail();
    }

    const WarpEpoch epoch{reinterpret_cast<CSRMatrixObject*>(a[0]),
                          reinterpret_cast<CSRMatrixObject*>(a[1]),
                          reinterpret_cast<CSRMatrixObject*>(a[2]),
                          user_ids->elems<std::int32_t>(),
                          item_ids->elems<std::int32_t>(),
                          y->elems<float>(),
                          sample_weight->elems<float>(),
                          shuffle_indices->elems<std::int32_t>(),
                          reinterpret_cast<FastBrimTesselObject*>(a[8]),
                          item_alpha,
                          user_alpha,
                          no_examples};
    if (run_epoch(epoch, verbose) && verbose) {
        std::fprintf(stderr, "[DEBUG] fit_warp: epoch complete\n");
    }
    Py_RETURN_NONE;
}

// =============================================================================================
// Registration

constexpr const char* kVarnames[] = {
    "item_features", "user_features", "interactions", "user_ids", "item_ids", "Y",
    "sample_weight", "shuffle_indices", "model", "learning_rate", "item_alpha", "user_alpha",
    "num_threads", "random_state", "verbose", "i", "no_examples", "user_id", "positive_item_id",
    "negative_item_id", "sampled", "sampled_local", "row", "local_seed_index",
    "positive_prediction", "negative_prediction", "loss", "MAX_LOSS", "weight", "user_repr",
    "pos_it_repr", "neg_it_repr", "random_states", "reg_lock"};
static_assert(std::size(kVarnames) == 34);

constexpr const char* kDoc =
    "fit_warp(CSRMatrix item_features, CSRMatrix user_features, CSRMatrix interactions, "
    "int[::1] user_ids, int[::1] item_ids, flt[::1] Y, flt[::1] sample_weight, "
    "int[::1] shuffle_indices, FastBrimTessel model, double learning_rate, double item_alpha, "
    "double user_alpha, int num_threads, random_state, bint verbose=False)\n"
    "\n"
    "One epoch of WARP-loss collaborative filtering.\n"
    "\n"
    "The loop over examples stays sequential and the inner sampling loop is not\n"
    "parallelised, which avoids reduction errors on the counters sampled and sampled_local.";

bool statements(PyObject* module) {
    if (!velquarry::bind_numpy(module)) return false;
    max_scale = 1000000.0;
    Ref defaults = Ref::steal(PyTuple_Pack(1, Py_False));
    if (!defaults) return false;
    const velquarry::FunctionSpec spec{"fit_warp", kDoc, kVarnames, 15, kFileName, kFirstLine,
                                       &fit_warp_entry};
    if (!velquarry::add_function(module, spec, defaults.get())) return false;
    module_globals = PyModule_GetDict(module);
    return true;
}

const velquarry::ModuleHooks hooks{
    .short_name = "_kernel_fit_warp",
    .full_name = "velquarry.models.brimtessel.Orrisfold._kernel_fit_warp",
    .numpy_interface = true,
    .class_imports = &velquarry::hybrid::import_hybrid_classes,
    .statements = &statements,
};

}  // namespace

VELQUARRY_MODULE(_kernel_fit_warp, hooks)
