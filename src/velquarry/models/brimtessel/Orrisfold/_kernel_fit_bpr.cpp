// The module _kernel_fit_bpr: fit_bpr, one epoch of BPR-loss training of a hybrid model on an
// OpenMP thread team with the interpreter lock released.
//
// The entry point binds and converts its arguments, draws one seed per thread from the caller's
// random_state, checks once that every index the epoch can reach is in range, and then hands the
// examples out one at a time to the team. For each positive example a thread draws a negative
// from the positive items of other examples, scores both against the user, and applies the
// pairwise update with a sigmoid loss. The threads update the one shared model without locks
// (every access to it goes through SharedAccess, whole vectors of components at a time);
// reg_lock serialises only the folding of the regularisation scales.

#include "../../../common/gil.hpp"
#include "../../../common/shared_access.hpp"
#include "../../../common/simd.hpp"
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

// Everything the team shares. Only the model is written during the epoch; entry t of
// random_states is read by thread t when it starts and written back by it when it leaves.
struct BprEpoch : velquarry::hybrid::PairwiseEpochInputs {
    std::uint32_t* random_states;
    omp_lock_t* reg_lock;
    // Whether any visited example has a positive Y: only then were the matrices, item_ids and
    // the model checked for updates, and only then does the epoch read them.
    bool updates;
};

// The negative draw's linear congruential step, and the step that jumps `steps` draws ahead.
constexpr std::uint32_t kMultiplier = 1103515245u;
constexpr std::uint32_t kIncrement = 12345u;

struct LcgJump {
    std::uint32_t multiplier;
    std::uint32_t increment;
};

constexpr LcgJump lcg_jump(int steps) noexcept {
    LcgJump jump{1u, 0u};
    for (int k = 0; k < steps; ++k) {
        jump = {jump.multiplier * kMultiplier, jump.increment * kMultiplier + kIncrement};
    }
    return jump;
}

// MT19937's output tempering, in 32-bit unsigned arithmetic.
std::uint32_t temper(std::uint32_t y) noexcept {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

// The example position of the candidate that state `state` draws.
std::uint32_t candidate_position(std::uint32_t state, std::uint32_t count) noexcept {
    return (temper(state) >> 1) % count;
}

// Draws candidates (the positive items of uniformly chosen examples) until one is not in the
// user's interaction row, at most no_examples times; when every one is, the last one stands.
// Each draw advances the thread's state by one LCG step. The state lives in the caller's
// register, not in random_states, which other threads' entries share a cache line with.
std::int32_t draw_negative(const BprEpoch& epoch, std::int32_t user_id,
                           std::uint32_t& state) noexcept {
    const auto count = static_cast<std::uint32_t>(epoch.no_examples);
    CSRMatrixObject* interactions = epoch.interactions;
    std::int32_t candidate = 0;
    for (std::int32_t j = 0; j < epoch.no_examples; ++j) {
        state = state * kMultiplier + kIncrement;
        candidate = epoch.item_ids[candidate_position(state, count)];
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

// One example. Access is SharedAccess on a team of several threads, which update the model
// without locks; a team of one shares it with nobody and takes plain accesses. Both run the
// same lane-wise arithmetic, so the bits are the same.
template <class Lanes, class Access>
void process_example(const BprEpoch& epoch, std::int32_t i, std::uint32_t& state,
                     float* user_repr, float* pos_it_repr, float* neg_it_repr,
                     bool by_lanes) noexcept {
    using namespace velquarry::hybrid;
    const std::int32_t row = epoch.shuffle_indices[i];
    if (!(epoch.y[row] > 0.0f)) {
        return;
    }
    const float weight = epoch.sample_weight[row];
    const std::int32_t user_id = epoch.user_ids[row];
    const std::int32_t positive_item_id = epoch.item_ids[row];
    const std::int32_t negative_item_id = draw_negative(epoch, user_id, state);

    // Each scale is read as its representation is built: another thread may be changing it.
    FastBrimTesselObject* model = epoch.model;
    row_representation<Lanes, Access>(epoch.user_features, model->user_features,
                                      model->user_biases, model, user_id,
                                      Access::load(&model->user_scale), user_repr);
    row_representation<Lanes, Access>(epoch.item_features, model->item_features,
                                      model->item_biases, model, positive_item_id,
                                      Access::load(&model->item_scale), pos_it_repr);
    row_representation<Lanes, Access>(epoch.item_features, model->item_features,
                                      model->item_biases, model, negative_item_id,
                                      Access::load(&model->item_scale), neg_it_repr);
    float positive_score;
    float negative_score;
    representation_scores(user_repr, pos_it_repr, neg_it_repr, model->no_components,
                          &positive_score, &negative_score);
    const auto positive_prediction = static_cast<double>(positive_score);
    const auto negative_prediction = static_cast<double>(negative_score);
    const double loss = bpr_loss(positive_prediction, negative_prediction, weight);

    pairwise_update<Lanes, Access>(epoch.item_features, epoch.user_features, model, user_repr,
                                   pos_it_repr, neg_it_repr, user_id, positive_item_id,
                                   negative_item_id, loss, epoch.item_alpha, epoch.user_alpha,
                                   by_lanes);
    rescale_if_needed<Access>(model, epoch.reg_lock, loaded.max_scale);
}

// The positions a thread has been handed and not yet processed, oldest first. Positions come
// from the shared counter one per hand-out, as with a dynamic schedule of one iteration; a
// thread asks for its next one while it still holds a few, so that it knows which examples
// come next and can prefetch what they read. A team of one is handed 0, 1, 2, ... in order.
class HandedPositions {
public:
    static constexpr int kSlots = 16;  // a power of two above the farthest prefetch distance
    static_assert(kSlots > velquarry::hybrid::kAheadExample);

    HandedPositions(std::atomic<std::int64_t>& next, std::int64_t end) noexcept
        : next_(next), end_(end) {
        refill();
    }
    bool empty() const noexcept { return count_ == 0; }
    std::int64_t front() const noexcept { return slots_[head_]; }
    // The position `distance` after the front, or -1 when none is held that far.
    std::int64_t ahead(int distance) const noexcept {
        return distance < count_ ? slots_[(head_ + distance) & (kSlots - 1)] : -1;
    }
    void pop() noexcept {
        head_ = (head_ + 1) & (kSlots - 1);
        --count_;
        refill();
    }

private:
    void refill() noexcept {
        // 64-bit, so that the threads' last fetches past the end cannot wrap.
        while (count_ < kSlots && !drained_) {
            const std::int64_t i = next_.fetch_add(1, std::memory_order_relaxed);
            if (i >= end_) {
                drained_ = true;
            } else {
                slots_[(head_ + count_) & (kSlots - 1)] = i;
                ++count_;
            }
        }
    }

    std::atomic<std::int64_t>& next_;
    const std::int64_t end_;
    std::int64_t slots_[kSlots];
    int head_ = 0;
    int count_ = 0;
    bool drained_ = false;
};

// The negative side of the prefetch: at each stage's distance d, the candidate that the d-th
// draw after the current state will take (the state jumped d LCG steps ahead). Most examples
// make one draw, so the distance in draws is the distance in examples; when an example makes
// more, or has no positive Y and makes none, these prefetches are merely wasted.
void prefetch_candidate(const BprEpoch& epoch, const velquarry::hybrid::PairwiseAhead& ahead,
                        std::uint32_t state) noexcept {
    using namespace velquarry::hybrid;
    constexpr LcgJump to_example = lcg_jump(kAheadExample);
    constexpr LcgJump to_pointers = lcg_jump(kAheadPointers);
    constexpr LcgJump to_entries = lcg_jump(kAheadEntries);
    constexpr LcgJump to_parameters = lcg_jump(kAheadParameters);
    const auto count = static_cast<std::uint32_t>(epoch.no_examples);
    const auto candidate = [&](LcgJump jump) noexcept {
        return epoch.item_ids[candidate_position(state * jump.multiplier + jump.increment,
                                                 count)];
    };
    prefetch_read(epoch.item_ids +
                  candidate_position(state * to_example.multiplier + to_example.increment, count));
    prefetch_feature_row(AheadStage::Pointers, epoch.item_features, candidate(to_pointers),
                         ahead.items, ahead.n, ahead.adadelta);
    prefetch_feature_row(AheadStage::Entries, epoch.item_features, candidate(to_entries),
                         ahead.items, ahead.n, ahead.adadelta);
    prefetch_feature_row(AheadStage::Parameters, epoch.item_features, candidate(to_parameters),
                         ahead.items, ahead.n, ahead.adadelta);
}

// A thread's examples on the vector unit `Lanes`, with what holds for the whole epoch decided
// once: plain or shared accesses, and whether the embedding steps may run lane-wise.
template <class Lanes>
void run_positions(const BprEpoch& epoch, HandedPositions& positions, std::uint32_t& state,
                   const velquarry::hybrid::Representations& buffers, bool alone) noexcept {
    using namespace velquarry::hybrid;
    FastBrimTesselObject* model = epoch.model;
    const bool by_lanes = detail::lanes_are_independent(
        model, epoch.item_features, epoch.user_features, model->no_components, model->adadelta);
    const PairwiseAhead ahead(epoch, true);
    const auto loop = [&](auto access) {
        using Access = decltype(access);
        std::uint32_t s = state;
        while (!positions.empty()) {
            ahead.stages(epoch, [&](int distance) { return positions.ahead(distance); });
            prefetch_candidate(epoch, ahead, s);
            process_example<Lanes, Access>(epoch, static_cast<std::int32_t>(positions.front()),
                                           s, buffers.user.get(), buffers.positive.get(),
                                           buffers.negative.get(), by_lanes);
            positions.pop();
        }
        state = s;
    };
    if (alone) {
        loop(velquarry::PlainAccess{});
    } else {
        loop(velquarry::SharedAccess{});
    }
}

// One thread of the team. Positions come from a shared counter, one per hand-out, rather than
// from a worksharing loop: every thread of a team must reach a worksharing loop, but a thread
// that could not get its buffers must take no position at all. No barrier: a thread leaves as
// soon as no position is left for it. The thread's random state is entry t of random_states,
// kept in a register while the thread runs and stored back when it leaves.
void run_thread(const BprEpoch& shared_epoch, std::atomic<std::int64_t>& next_position) noexcept {
    // The thread's own copy of the epoch's fields, which it reads at every example: the shared
    // one lies on the calling thread's stack, next to what that thread writes.
    const BprEpoch epoch = shared_epoch;
    const velquarry::hybrid::Representations buffers(epoch.model);
    if (!buffers) {
        std::fprintf(stderr, "[ERROR] fit_bpr: malloc failed for thread buffer\n");
        return;
    }
    HandedPositions positions(next_position, epoch.no_examples);
    if (!epoch.updates) {
        // Nothing is drawn or updated (and there may be no seeds): every position is passed over.
        while (!positions.empty()) positions.pop();
        return;
    }
    const bool alone = omp_get_num_threads() == 1;
    std::uint32_t& seed = epoch.random_states[omp_get_thread_num()];
    std::uint32_t state = seed;
    velquarry::simd::dispatch([&](auto lanes) {
        run_positions<decltype(lanes)>(epoch, positions, state, buffers, alone);
    });
    seed = state;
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
    // The counter alone on its cache line: every hand-out writes it, and the epoch's fields,
    // which every thread reads all the time, must not share the line.
    struct alignas(64) {
        std::atomic<std::int64_t> next{0};
    } counter;
    {
        velquarry::GilRelease unlocked;
#pragma omp parallel num_threads(team)
        run_thread(epoch, counter.next);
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
                  std::int32_t no_examples, std::int32_t team, const OwnedView& random_states,
                  bool* updates) {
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
    *updates = any_positive;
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
    // The rows come in shuffled order, so each test waits on scattered reads of Y, user_ids
    // and sample_weight: they are fetched kAheadChecked rows ahead, which keeps many misses in
    // flight where the loop would otherwise take them one at a time. This loop runs before the
    // team starts, so its time is not divided among the threads.
    constexpr std::int32_t kAheadChecked = 16;
    const velquarry::ArrayView& user_ids = held.user_ids.get();
    const velquarry::ArrayView& sample_weight = arguments.sample_weight.get();
    for (std::int32_t i = 0; i < no_examples; ++i) {
        if (i < no_examples - kAheadChecked) {
            const std::int32_t ahead = order[i + kAheadChecked];
            prefetch_read(values + ahead);
            if (ahead < user_ids.shape[0]) prefetch_read(user_ids.elems<std::int32_t>() + ahead);
            if (ahead < sample_weight.shape[0]) {
                prefetch_read(sample_weight.elems<float>() + ahead);
            }
        }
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

    // One seed per thread of the team: with num_threads 0 the team takes the OpenMP default
    // size, so that many seeds are drawn. Any other count goes to randint unchanged, even for an
    // empty epoch, so randint's own refusals (a negative size, an array beyond memory) come first.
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
    // Bounded only here, where the team is about to form: the OpenMP runtime ends the process on
    // a team it cannot form. NumPy's randint has refused a negative count; another random_state
    // may not.
    if (!velquarry::check_team_size(num_threads)) return fail();
    // The checks and the team read private copies of the indices, and the team, which runs
    // without the interpreter lock, a held copy of the model.
    HeldPairwiseInputs held;
    bool updates = false;
    if (!held.take(arguments, no_examples) ||
        !check_inputs(arguments, held, no_examples, team, random_states, &updates)) {
        return fail();
    }
    auto* model = reinterpret_cast<FastBrimTesselObject*>(arguments.model);
    velquarry::hybrid::HeldModel held_model(*model);
    run_epoch(BprEpoch{velquarry::hybrid::pairwise_epoch_inputs(arguments, held, held_model.get(),
                                                                no_examples),
                       random_states->elems<std::uint32_t>(), nullptr, updates},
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
    .globals = &loaded.globals,
};

}  // namespace

VELQUARRY_MODULE(_kernel_fit_bpr, hooks)
