// The module _kernel_fit_warp: fit_warp, one epoch of WARP-loss training of a hybrid model on
// the calling thread.
//
// The entry point binds and converts its arguments, draws from the caller's random_state,
// checks once that every index the epoch can reach is in range, and then visits the examples in
// the shuffled order: for each positive it samples negatives with rand() until one violates the
// margin, weighs the pair by the log of the estimated rank and applies the pairwise update.
// The interpreter lock is held throughout; reg_lock exists for the rescale test alone.

#include "../../../common/shared_access.hpp"
#include "../../../common/simd.hpp"
#include "../../../common/views.hpp"
#include "fit_inputs.hpp"
#include "fit_module.hpp"
#include "fitting.hpp"

#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <iterator>

namespace {

using velquarry::OwnedView;
using velquarry::PlainAccess;
using velquarry::hybrid::CSRMatrixObject;
using velquarry::hybrid::FastBrimTesselObject;
using velquarry::hybrid::HeldPairwiseInputs;
using velquarry::hybrid::PairwiseFitArguments;

constexpr velquarry::hybrid::FitSource kSource{
    "velquarry.models.brimtessel.Orrisfold._kernel_fit_warp.fit_warp", "_kernel_fit_warp.cpp",
    25};

velquarry::hybrid::FitModuleState loaded;

PyObject* fail() { return velquarry::hybrid::fail_with_traceback(kSource); }

// =============================================================================================
// The epoch

using WarpEpoch = velquarry::hybrid::PairwiseEpochInputs;

template <class Lanes>
void process_example(const WarpEpoch& epoch, std::int32_t i, omp_lock_t* reg_lock,
                     float* user_repr, float* pos_it_repr, float* neg_it_repr,
                     bool by_lanes) noexcept {
    using namespace velquarry::hybrid;
    const std::int32_t row = epoch.shuffle_indices[i];
    if (!(epoch.y[row] > 0.0f)) {
        return;
    }
    const std::int32_t user_id = epoch.user_ids[row];
    const std::int32_t positive_item_id = epoch.item_ids[row];
    const float weight = epoch.sample_weight[row];

    FastBrimTesselObject* model = epoch.model;
    row_representation<Lanes, PlainAccess>(epoch.user_features, model->user_features,
                                           model->user_biases, model, user_id, model->user_scale,
                                           user_repr);
    row_representation<Lanes, PlainAccess>(epoch.item_features, model->item_features,
                                           model->item_biases, model, positive_item_id,
                                           model->item_scale, pos_it_repr);
    const auto positive_prediction =
        static_cast<double>(representation_score(user_repr, pos_it_repr, model->no_components));

    std::int32_t negative_item_id = 0;
    std::int32_t sampled = 0;
    if (sample_warp_negative<Lanes, PlainAccess>(epoch.item_features, epoch.interactions, model,
                                                 user_repr, neg_it_repr, user_id,
                                                 positive_prediction, &negative_item_id,
                                                 &sampled)) {
        double loss = warp_log_rank(epoch.item_features->rows, sampled) *
                      static_cast<double>(weight);
        if (loss > kMaxLoss) {
            loss = kMaxLoss;
        }
        pairwise_update<Lanes, PlainAccess>(epoch.item_features, epoch.user_features, model,
                                            user_repr, pos_it_repr, neg_it_repr, user_id,
                                            positive_item_id, negative_item_id, loss,
                                            epoch.item_alpha, epoch.user_alpha, by_lanes);
    }
    rescale_if_needed<PlainAccess>(model, reg_lock, loaded.max_scale);
}

// The examples in order, on the vector unit `Lanes`. What holds for the whole epoch is decided
// once: whether the embedding steps may run lane-wise, and whether interaction rows are searched.
// The negatives come from rand(), whose next values cannot be known ahead, so only the positive
// side of coming examples is prefetched.
template <class Lanes>
void run_examples(const WarpEpoch& epoch, omp_lock_t* reg_lock,
                  const velquarry::hybrid::Representations& buffers) noexcept {
    using namespace velquarry::hybrid;
    FastBrimTesselObject* model = epoch.model;
    const bool by_lanes = detail::lanes_are_independent(
        model, epoch.item_features, epoch.user_features, model->no_components, model->adadelta);
    const PairwiseAhead ahead(epoch, model->max_sampled > 0);
    const std::int32_t no_examples = epoch.no_examples;
    for (std::int32_t i = 0; i < no_examples; ++i) {
        ahead.stages(epoch, [&](int distance) -> std::int64_t {
            return no_examples - i > distance ? std::int64_t{i} + distance : -1;
        });
        process_example<Lanes>(epoch, i, reg_lock, buffers.user.get(), buffers.positive.get(),
                               buffers.negative.get(), by_lanes);
    }
}

// Lock, buffers, the examples in order, teardown and the final fold. Returns false (after the
// [ERROR] line, with the model untouched) when the buffers cannot be had.
bool run_epoch(const WarpEpoch& epoch, bool verbose) noexcept {
    omp_lock_t reg_lock;
    omp_init_lock(&reg_lock);
    if (verbose) {
        std::fprintf(stderr, "[DEBUG] fit_warp: OMP lock initialised\n");
    }
    const velquarry::hybrid::Representations buffers(epoch.model);
    if (!buffers) {
        std::fprintf(stderr, "[ERROR] fit_warp: malloc failed for thread buffer\n");
        omp_destroy_lock(&reg_lock);
        return false;
    }
    velquarry::simd::dispatch([&](auto lanes) {
        run_examples<decltype(lanes)>(epoch, &reg_lock, buffers);
    });
    omp_destroy_lock(&reg_lock);
    velquarry::hybrid::fold_scales<PlainAccess>(epoch.model);
    return true;
}

// =============================================================================================
// The entry point

// Everything the epoch reads is in range: the matrices' row pointers, the example arrays at the
// positions visited (user_ids, item_ids and sample_weight only where Y > 0) and the model arrays
// at the feature ids. Runs only for a non-empty epoch.
bool check_inputs(const PairwiseFitArguments& arguments, HeldPairwiseInputs& held,
                  std::int32_t no_examples) {
    using namespace velquarry::hybrid;
    CSRMatrixObject* item_features = held.item_features.get();
    CSRMatrixObject* user_features = held.user_features.get();
    const CSRMatrixObject* interactions = held.interactions.get();
    if (!check_matrix("item_features", item_features, true) ||
        !check_matrix("user_features", user_features, true) ||
        !check_matrix("interactions", interactions, false) ||
        !check_not_none("model", arguments.model)) {
        return false;
    }
    const auto* model = reinterpret_cast<const FastBrimTesselObject*>(arguments.model);
    const bool samples = model->max_sampled > 0;
    // A user's interaction row is searched only when negatives are drawn.
    std::int64_t user_bound = user_features->rows;
    if (samples && interactions->rows < user_bound) {
        user_bound = interactions->rows;
    }

    if (!check_ids("shuffle_indices", held.shuffle_indices.get(), no_examples, no_examples)) {
        return false;
    }
    const std::int32_t* order = held.shuffle_indices->elems<std::int32_t>();
    const float* values = held.y->elems<float>();
    bool any_positive = false;
    for (std::int32_t i = 0; i < no_examples; ++i) {
        const std::int32_t row = order[i];
        if (!(values[row] > 0.0f)) continue;
        if (!any_positive && !check_negative_pool(item_features, model)) return false;
        any_positive = true;
        if (!check_id_at("user_ids", held.user_ids.get(), row, user_bound) ||
            !check_id_at("item_ids", held.item_ids.get(), row, item_features->rows) ||
            !check_index("sample_weight", arguments.sample_weight.get(), row)) {
            return false;
        }
    }
    const ModelUse use = !any_positive ? ModelUse::Fold
                         : samples     ? ModelUse::Update
                                       : ModelUse::Represent;
    return check_model(arguments.model, item_features, user_features, use) &&
           (!any_positive || check_pairwise_aliasing(arguments, no_examples, nullptr));
}

PyObject* fit_warp_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PairwiseFitArguments arguments;
    if (!velquarry::hybrid::bind_pairwise_fit("fit_warp", args, nargs, kwnames, &arguments)) {
        return fail();
    }
    if (!velquarry::hybrid::check_example_count("Y", arguments.y.get())) return fail();
    const auto no_examples = static_cast<std::int32_t>(arguments.y.len());

    if (arguments.verbose) {
        std::fprintf(stderr, "[DEBUG] fit_warp: no_examples=%d num_threads=%d\n", no_examples,
                     arguments.num_threads);
    }
    // Only the draw's effect on random_state matters; the values are never read.
    OwnedView random_states;
    if (!velquarry::hybrid::draw_random_states(loaded.globals, arguments.random_state,
                                               arguments.num_threads, "uintc", &random_states)) {
        return fail();
    }
    if (no_examples == 0) {
        std::fprintf(stderr, "[WARN] fit_warp: no_examples=0, skipping\n");
        Py_RETURN_NONE;
    }
    // Checked after the draw: randint is the caller's code and may change what the epoch reads.
    // The checks and the epoch read private copies of the indices.
    HeldPairwiseInputs held;
    if (!held.take(arguments, no_examples) || !check_inputs(arguments, held, no_examples)) {
        return fail();
    }

    const WarpEpoch epoch = velquarry::hybrid::pairwise_epoch_inputs(
        arguments, held, reinterpret_cast<FastBrimTesselObject*>(arguments.model), no_examples);
    if (run_epoch(epoch, arguments.verbose) && arguments.verbose) {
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
    const velquarry::FunctionSpec spec{"fit_warp", kDoc, kVarnames, 15, kSource.file_name,
                                       kSource.first_line, &fit_warp_entry};
    return velquarry::hybrid::fit_module_statements(module, spec, &loaded);
}

const velquarry::ModuleHooks hooks{
    .short_name = "_kernel_fit_warp",
    .full_name = "velquarry.models.brimtessel.Orrisfold._kernel_fit_warp",
    .numpy_interface = true,
    .class_imports = &velquarry::hybrid::import_hybrid_classes,
    .statements = &statements,
    .globals = &loaded.globals,
};

}  // namespace

VELQUARRY_MODULE(_kernel_fit_warp, hooks)
