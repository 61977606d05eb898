// The module _kernel_fit_bpr: fit_bpr, one epoch of BPR-loss training of a hybrid model on an
// OpenMP thread team with the interpreter lock released.
//
// The entry point binds and converts its arguments, draws one seed per thread from the caller's
// random_state, checks once that every index the epoch can reach is in range, and then hands the
// examples out one at a time to the team. For each positive example a thread draws a negative
// from the positive items of other examples, scores both against the user, and applies the
// pairwise update with a sigmoid loss. The threads update the one shared model without locks
// (every element access a relaxed atomic load or store); reg_lock serialises only the folding of
// the regularisation scales.

#include "../../../common/gil.hpp"
#include "../../../common/shared_access.hpp"
#include "../../../common/team.hpp"
#include "../../../common/views.hpp"
#include "fit_inputs.hpp"
#include "fit_module.hpp"
#include "fitting.hpp"

#include <omp.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>

namespace {

using velquarry::OwnedView;
using velquarry::PlainAccess;
using velquarry::RelaxedAccess;
using velquarry::hybrid::CSRMatrixObject;
using velquarry::hybrid::FastBrimTesselObject;
using velquarry::hybrid::HeldPairwiseInputs;
using velquarry::hybrid::PairwiseFitArguments;

constexpr velquarry::hybrid::FitSource kSource{
    "velquarry.models.brimtessel.Orrisfold._kernel_fit_bpr.fit_bpr", "_kernel_fit_bpr.cpp", 21};

velquarry::hybrid::FitModuleState loaded;

PyObject* fail() { return velquarry::hybrid::fail_with_traceback(kSource); }

// =============================================================================================
// The epoch

// Everything the team shares. Only the model and the seeds are written: entry t of
// random_states by thread t alone.
struct BprEpoch : velquarry::hybrid::PairwiseEpochInputs {
    std::uint32_t* random_states;
    omp_lock_t* reg_lock;
};

// MT19937's output tempering, in 32-bit unsigned arithmetic.
std::uint32_t temper(std::uint32_t y) noexcept {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

// Draws candidates (the positive items of uniformly chosen examples) until one is not in the
// user's interaction row, at most no_examples times; when every one is, the last one stands.
// Each draw advances the calling thread's state by one LCG step and stores it untempered.
std::int32_t draw_negative(const BprEpoch& epoch, std::int32_t user_id) noexcept {
    const auto count = static_cast<std::uint32_t>(epoch.no_examples);
    CSRMatrixObject* interactions = epoch.interactions;
    std::int32_t candidate = 0;
    for (std::int32_t j = 0; j < epoch.no_examples; ++j) {
        std::uint32_t& state = epoch.random_states[omp_get_thread_num()];
        state = state * 1103515245u + 12345u;
        candidate = epoch.item_ids[(temper(state) >> 1) % count];
        const std::int32_t start = interactions->methods->get_row_start(interactions, user_id);
        const std::int32_t stop = interactions->methods->get_row_end(interactions, user_id);
        if (!velquarry::hybrid::row_contains(interactions, start, stop, candidate)) {
            break;
        }
    }
    return candidate;
}

// The weight times one minus the sigmoid of the score margin. exp overflowing to infinity
// gives a sigmoid of 0 and the whole weight, never NaN.
double bpr_loss(double positive_prediction, double negative_prediction, float weight) noexcept {
    const auto x = static_cast<float>(positive_prediction - negative_prediction);
    const auto sigma = static_cast<float>(1.0 / (std::exp(static_cast<double>(-x)) + 1.0));
    return (1.0 - static_cast<double>(sigma)) * static_cast<double>(weight);
}

// One example. Access is RelaxedAccess on a team of several threads, which update the model
// without locks; a team of one shares it with nobody and takes plain accesses, which let the
// update run its independent lanes side by side. The arithmetic is the same.
template <class Access>
void process_example(const BprEpoch& epoch, std::int32_t i, float* user_repr, float* pos_it_repr,
                     float* neg_it_repr) noexcept {
    using namespace velquarry::hybrid;
    const std::int32_t row = epoch.shuffle_indices[i];
    if (!(epoch.y[row] > 0.0f)) {
        return;
    }
    const float weight = epoch.sample_weight[row];
    const std::int32_t user_id = epoch.user_ids[row];
    const std::int32_t positive_item_id = epoch.item_ids[row];
    const std::int32_t negative_item_id = draw_negative(epoch, user_id);

    // Each scale is read as its representation is built: another thread may be changing it.
    FastBrimTesselObject* model = epoch.model;
    row_representation<Access>(epoch.user_features, model->user_features,
                                      model->user_biases, model, user_id,
                                      Access::load(&model->user_scale), user_repr);
    row_representation<Access>(epoch.item_features, model->item_features,
                                      model->item_biases, model, positive_item_id,
                                      Access::load(&model->item_scale), pos_it_repr);
    row_representation<Access>(epoch.item_features, model->item_features,
                                      model->item_biases, model, negative_item_id,
                                      Access::load(&model->item_scale), neg_it_repr);
    const auto positive_prediction =
        static_cast<double>(representation_score(user_repr, pos_it_repr, model->no_components));
    const auto negative_prediction =
        static_cast<double>(representation_score(user_repr, neg_it_repr, model->no_components));
    const double loss = bpr_loss(positive_prediction, negative_prediction, weight);

    pairwise_update<Access>(epoch.item_features, epoch.user_features, model, user_repr,
                                   pos_it_repr, neg_it_repr, user_id, positive_item_id,
                                   negative_item_id, loss, epoch.item_alpha, epoch.user_alpha);
    rescale_if_needed<Access>(model, epoch.reg_lock, loaded.max_scale);
}

// One thread of the team. Positions come from a shared counter, one per hand-out, rather than
// from a worksharing loop: every thread of a team must reach a worksharing loop, but a thread
// that could not get its buffers must take no position at all. No barrier: a thread leaves as
// soon as no position is left for it.
void run_thread(const BprEpoch& epoch, std::atomic<std::int64_t>& next_position) noexcept {
    const velquarry::hybrid::Representations buffers(epoch.model);
    if (!buffers) {
        std::fprintf(stderr, "[ERROR] fit_bpr: malloc failed for thread buffer\n");
        return;
    }
    const bool alone = omp_get_num_threads() == 1;
    // 64-bit, so that the threads' last fetches past the end cannot wrap.
    for (std::int64_t i = next_position.fetch_add(1, std::memory_order_relaxed);
         i < epoch.no_examples; i = next_position.fetch_add(1, std::memory_order_relaxed)) {
        if (alone) {
            process_example<PlainAccess>(epoch, static_cast<std::int32_t>(i), buffers.user.get(),
                                         buffers.positive.get(), buffers.negative.get());
        } else {
            process_example<RelaxedAccess>(epoch, static_cast<std::int32_t>(i),
                                           buffers.user.get(), buffers.positive.get(),
                                           buffers.negative.get());
        }
    }
}

// Lock, team, join, teardown and the final fold. Called with the interpreter lock held; the
// team runs without it.
void run_epoch(BprEpoch epoch, std::int32_t team, bool verbose) noexcept {
    omp_lock_t reg_lock;
    omp_init_lock(&reg_lock);
    if (verbose) {
        std::fprintf(stderr, "[DEBUG] fit_bpr: OMP lock initialised\n");
    }
    epoch.reg_lock = &reg_lock;
    std::atomic<std::int64_t> next_position{0};
    {
        velquarry::GilRelease unlocked;
#pragma omp parallel num_threads(team)
        run_thread(epoch, next_position);
    }
    omp_destroy_lock(&reg_lock);
    velquarry::hybrid::fold_scales<PlainAccess>(epoch.model);
    if (verbose) {
        std::fprintf(stderr, "[DEBUG] fit_bpr: epoch complete\n");
    }
}

// =============================================================================================
// The entry point

// Everything the epoch reads is in range: the matrices' row pointers, the example arrays at the
// positions visited (user_ids and sample_weight only where Y > 0; item_ids everywhere, since
// any example's item can be drawn as a negative), the users' interaction rows, one seed per
// thread, and the model arrays at the feature ids. Runs only for a non-empty epoch.
bool check_inputs(const PairwiseFitArguments& arguments, HeldPairwiseInputs& held,
                  std::int32_t no_examples, std::int32_t team, const OwnedView& random_states) {
    using namespace velquarry::hybrid;
    if (!check_not_none("model", arguments.model) ||
        !check_ids("shuffle_indices", held.shuffle_indices.get(), no_examples, no_examples)) {
        return false;
    }
    const std::int32_t* order = held.shuffle_indices->elems<std::int32_t>();
    const float* values = held.y->elems<float>();
    bool any_positive = false;
    for (std::int32_t i = 0; i < no_examples && !any_positive; ++i) {
        any_positive = values[order[i]] > 0.0f;
    }
    if (!any_positive) {
        // Nothing is drawn or updated: only the final fold reads the model.
        return check_model(arguments.model, nullptr, nullptr, ModelUse::Fold);
    }

    CSRMatrixObject* item_features = held.item_features.get();
    CSRMatrixObject* user_features = held.user_features.get();
    const CSRMatrixObject* interactions = held.interactions.get();
    if (!check_matrix("item_features", item_features, true) ||
        !check_matrix("user_features", user_features, true) ||
        !check_matrix("interactions", interactions, false)) {
        return false;
    }
    // The user of every positive example has its interaction row searched.
    std::int64_t user_bound = user_features->rows;
    if (interactions->rows < user_bound) {
        user_bound = interactions->rows;
    }
    if (!check_ids("item_ids", held.item_ids.get(), no_examples, item_features->rows)) {
        return false;
    }
    for (std::int32_t i = 0; i < no_examples; ++i) {
        const std::int32_t row = order[i];
        if (!(values[row] > 0.0f)) continue;
        if (!check_id_at("user_ids", held.user_ids.get(), row, user_bound) ||
            !check_index("sample_weight", arguments.sample_weight.get(), row)) {
            return false;
        }
    }
    // Thread t draws with seed t, and a team never has more threads than it asked for.
    if (random_states.len() < team) {
        PyErr_Format(PyExc_ValueError,
                     "random_state.randint gave %lld seeds, fewer than the %d threads of the team",
                     static_cast<long long>(random_states.len()), team);
        return false;
    }
    return check_model(arguments.model, item_features, user_features, ModelUse::Update) &&
           check_pairwise_aliasing(arguments, no_examples, &random_states.get());
}

PyObject* fit_bpr_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PairwiseFitArguments arguments;
    if (!velquarry::hybrid::bind_pairwise_fit("fit_bpr", args, nargs, kwnames, &arguments)) {
        return fail();
    }
    if (!velquarry::hybrid::check_example_count("Y", arguments.y.get())) return fail();
    const auto no_examples = static_cast<std::int32_t>(arguments.y.len());
    const std::int32_t num_threads = arguments.num_threads;
    if (arguments.verbose) {
        std::fprintf(stderr, "[DEBUG] fit_bpr: no_examples=%d num_threads=%d\n", no_examples,
                     num_threads);
    }

    // A team size no runtime could form is refused before it sizes the draw.
    if (!velquarry::check_team_bound(num_threads)) return fail();
    // One seed per thread of the team: with num_threads 0 the team takes the OpenMP default
    // size, so that many seeds are drawn. A negative count goes to randint unchanged.
    const std::int32_t team = velquarry::requested_team(num_threads);
    OwnedView random_states;
    if (!velquarry::hybrid::draw_random_states(loaded.globals, arguments.random_state, team,
                                               "uint32", &random_states)) {
        return fail();
    }

    if (no_examples == 0) {
        std::fprintf(stderr, "[WARN] fit_bpr: no_examples=0, skipping\n");
        Py_RETURN_NONE;
    }
    // NumPy's randint refuses a negative count; another random_state may not, and the OpenMP
    // runtime ends the process on a team it cannot form.
    if (!velquarry::check_team_size(num_threads)) return fail();
    // The checks and the team read private copies of the indices, and the team, which runs
    // without the interpreter lock, a held copy of the model.
    HeldPairwiseInputs held;
    if (!held.take(arguments, no_examples) ||
        !check_inputs(arguments, held, no_examples, team, random_states)) {
        return fail();
    }
    auto* model = reinterpret_cast<FastBrimTesselObject*>(arguments.model);
    velquarry::hybrid::HeldModel held_model(*model);
    run_epoch(BprEpoch{velquarry::hybrid::pairwise_epoch_inputs(arguments, held, held_model.get(),
                                                                no_examples),
                       random_states->elems<std::uint32_t>(), nullptr},
              team, arguments.verbose);
    held_model.hand_back_scales(model);
    Py_RETURN_NONE;
}

// =============================================================================================
// Registration

constexpr const char* kVarnames[] = {
    "item_features", "user_features", "interactions", "user_ids", "item_ids", "Y",
    "sample_weight", "shuffle_indices", "model", "learning_rate", "item_alpha", "user_alpha",
    "num_threads", "random_state", "verbose", "i", "j", "no_examples", "user_id",
    "positive_item_id", "negative_item_id", "sampled", "row", "positive_prediction",
    "negative_prediction", "weight", "user_repr", "pos_it_repr", "neg_it_repr", "random_states",
    "reg_lock"};
static_assert(std::size(kVarnames) == 31);

constexpr const char* kDoc =
    "fit_bpr(CSRMatrix item_features, CSRMatrix user_features, CSRMatrix interactions, "
    "int[::1] user_ids, int[::1] item_ids, flt[::1] Y, flt[::1] sample_weight, "
    "int[::1] shuffle_indices, FastBrimTessel model, double learning_rate, double item_alpha, "
    "double user_alpha, int num_threads, random_state, bint verbose=False)\n"
    "\n"
    "One epoch of BPR-loss collaborative filtering.\n"
    "\n"
    "For each positive, one hard negative is sampled and a pairwise\n"
    "gradient update (same kernel as WARP) is applied with a sigmoid loss.";

bool statements(PyObject* module) {
    const velquarry::FunctionSpec spec{"fit_bpr", kDoc, kVarnames, 15, kSource.file_name,
                                       kSource.first_line, &fit_bpr_entry};
    return velquarry::hybrid::fit_module_statements(module, spec, &loaded);
}

const velquarry::ModuleHooks hooks{
    .short_name = "_kernel_fit_bpr",
    .full_name = "velquarry.models.brimtessel.Orrisfold._kernel_fit_bpr",
    .class_imports = &velquarry::hybrid::import_hybrid_classes,
    .statements = &statements,
};

}  // namespace

VELQUARRY_MODULE(_kernel_fit_bpr, hooks)
