// The module _kernel_train: fit_two_tower, one epoch of pairwise (BPR) two-tower training on an
// OpenMP thread team, and the native kernel table through which the module publishes its six
// kernels (c_dot, c_sigmoid, c_rand_r, tower_backward_update, tower_forward_single,
// c_fit_two_tower) to other native modules.
//
// The native kernels are thin wrappers over two_tower.hpp: they take array views by value, never
// touch the interpreter (c_fit_two_tower only releases and re-takes its lock) and have no error
// path. fit_two_tower binds and converts its arguments, draws one seed per thread from the
// caller's random_state, checks once that everything the epoch will read is in range, allocates
// the per-thread scratch pool and runs c_fit_two_tower.

#include "../../../common/convert.hpp"
#include "../../../common/gil.hpp"
#include "../../../common/module.hpp"
#include "../../../common/index_snapshot.hpp"
#include "../../../common/overlap.hpp"
#include "../../../common/shared_access.hpp"
#include "../../../common/simd.hpp"
#include "../../../common/views.hpp"
#include "../../../common/team.hpp"
#include "kernel_signatures.hpp"
#include "model_views.hpp"
#include "two_tower.hpp"

#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

using velquarry::ArrayView;
using velquarry::Elem;
using velquarry::OwnedView;
using velquarry::Ref;
using velquarry::PlainAccess;
using velquarry::SharedAccess;
using velquarry::two_tower::EpochViews;
using velquarry::two_tower::TowerArrays;
using velquarry::two_tower::TwoTowerModelObject;

constexpr const char* kFunctionName =
    "velquarry.models.sablecrest.Wickmere._kernel_train.fit_two_tower";
constexpr const char* kFileName = "_kernel_train.cpp";
constexpr int kFirstLine = 1;
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// The imported TwoTowerModel class, held for the life of the process.
PyTypeObject* two_tower_model_type = nullptr;
// The module's namespace, where `np` is looked up at each use.
PyObject* module_globals = nullptr;

// =============================================================================================
// Native kernels

float c_dot(float* a, float* b, int n) noexcept { return velquarry::two_tower::dot(a, b, n); }

float c_sigmoid(float x) noexcept { return velquarry::two_tower::sigmoid(x); }

unsigned int c_rand_r(unsigned int* state) noexcept {
    return velquarry::two_tower::rand_r_step(state);
}

// Published kernels may be called by several threads on one model, so they use the shared
// accesses of the training team. The backward update fills the whole hidden gradient q.
void tower_backward_update(ArrayView embeddings, ArrayView w1, ArrayView b1, ArrayView w2,
                           ArrayView b2, ArrayView embeddings_velocity, ArrayView w1_velocity,
                           ArrayView b1_velocity, ArrayView w2_velocity, ArrayView b2_velocity,
                           int row, float* hidden, float* output_grad, int embedding_dim,
                           int hidden_dim, int output_dim, double learning_rate, double momentum,
                           float* hidden_grad) noexcept {
    const TowerArrays params{embeddings, w1, b1, w2, b2};
    const TowerArrays velocity{embeddings_velocity, w1_velocity, b1_velocity, w2_velocity,
                               b2_velocity};
    velquarry::simd::dispatch([&](auto lanes) {
        velquarry::two_tower::backward_update_shared<decltype(lanes)>(
            params, velocity, row, hidden, output_grad, embedding_dim, hidden_dim, output_dim,
            learning_rate, momentum, hidden_grad, true);
    });
}

void tower_forward_single(ArrayView embeddings, ArrayView w1, ArrayView b1, ArrayView w2,
                          ArrayView b2, int row, int embedding_dim, int hidden_dim,
                          int output_dim, float* hidden, float* output) noexcept {
    const TowerArrays tower{embeddings, w1, b1, w2, b2};
    velquarry::simd::dispatch([&](auto) {
        velquarry::two_tower::forward<SharedAccess>(tower, row, embedding_dim, hidden_dim,
                                                    output_dim, hidden, output);
    });
}

// One position of the epoch on the vector unit chosen for the module. Access is SharedAccess on
// a team of several threads, which update the same arrays without locks, and PlainAccess on a
// team of one, which shares the model with no other thread; the lanes and the arithmetic are the
// same.
template <class Access>
void train_position(const EpochViews& in, std::int64_t i, float* slice,
                    std::uint32_t* seed) noexcept {
    velquarry::simd::dispatch([&](auto lanes) {
        velquarry::two_tower::epoch<Access, decltype(lanes)>(in, i, slice, seed);
    });
}

// One BPR epoch over the examples in shuffle order, thread t working in the `slice_stride`
// floats of the pool from t * slice_stride on. The model's twenty views are held for the call,
// so replacing a model field meanwhile neither redirects the loop nor frees its buffers. Thread t
// uses seed_values[t] and its slice only; the model is shared without locks.
void run_epoch(ArrayView user_ids, ArrayView positive_item_ids, ArrayView shuffle_indices,
               TwoTowerModelObject* model, double learning_rate, double momentum_coef,
               int num_threads, ArrayView seed_values, float* scratch_pool,
               std::int64_t slice_stride, int verbose) noexcept {
    EpochViews in{user_ids.elems<const std::int32_t>(),
                  positive_item_ids.elems<const std::int32_t>(),
                  shuffle_indices.elems<const std::int32_t>(),
                  velquarry::two_tower::hold_tower(model->user),
                  velquarry::two_tower::hold_tower(model->user_velocity),
                  velquarry::two_tower::hold_tower(model->item),
                  velquarry::two_tower::hold_tower(model->item_velocity),
                  model->embedding_dim,
                  model->hidden_dim,
                  model->output_dim,
                  static_cast<std::int32_t>(model->item.embeddings.shape[0]),
                  learning_rate,
                  momentum_coef};
    const auto no_examples = static_cast<std::int32_t>(user_ids.shape[0]);
    if (verbose != 0) {
        std::fprintf(stderr,
                     "[DEBUG] c_fit_two_tower: no_examples=%d num_threads=%d "
                     "learning_rate=%.5f momentum=%.3f\n",
                     no_examples, num_threads, learning_rate, momentum_coef);
    }
    {
        velquarry::GilReleaseIfHeld unlocked;
        // Without items there is no negative to draw (and the modulo has no result).
        if (no_examples > 0 && in.n_items > 0) {
            const int team = velquarry::requested_team(num_threads);
            const bool alone = team == 1;
            std::uint32_t* seeds = seed_values.elems<std::uint32_t>();
#pragma omp parallel num_threads(team)
            {
                const int t = omp_get_thread_num();
                float* slice = scratch_pool + t * slice_stride;
                // The thread's random state is its own: it stays in a local for the loop and
                // goes back to its entry after the thread's last position, so the entries of
                // neighbouring threads, which share cache lines, are not written per position.
                std::uint32_t seed = seeds[t];
#pragma omp for schedule(dynamic, 1) nowait
                for (std::int32_t i = 0; i < no_examples; ++i) {
                    if (alone) {
                        train_position<PlainAccess>(in, i, slice, &seed);
                    } else {
                        train_position<SharedAccess>(in, i, slice, &seed);
                    }
                }
                seeds[t] = seed;
            }
        }
    }
    velquarry::two_tower::release_tower(in.user);
    velquarry::two_tower::release_tower(in.user_velocity);
    velquarry::two_tower::release_tower(in.item);
    velquarry::two_tower::release_tower(in.item_velocity);
}

// The published epoch kernel: slice t at t * stride floats of the pool, stride = 4H + 6O.
void c_fit_two_tower(ArrayView user_ids, ArrayView positive_item_ids, ArrayView shuffle_indices,
                     TwoTowerModelObject* model, double learning_rate, double momentum_coef,
                     int num_threads, ArrayView seed_values, float* scratch_pool,
                     int verbose) noexcept {
    run_epoch(user_ids, positive_item_ids, shuffle_indices, model, learning_rate, momentum_coef,
              num_threads, seed_values, scratch_pool,
              velquarry::two_tower::training_stride(model->hidden_dim, model->output_dim),
              verbose);
}

namespace sig = velquarry::two_tower::signature;

inline constexpr auto kDotSignature = sig::spell(sig::kFlt, sig::kFltPtr, sig::kFltPtr, sig::kInt);
inline constexpr auto kSigmoidSignature = sig::spell(sig::kFlt, sig::kFlt);
inline constexpr auto kRandSignature = sig::spell(sig::kUInt, sig::kUIntPtr);
inline constexpr auto kBackwardSignature =
    sig::spell(sig::kVoid, sig::kView, sig::kView, sig::kView, sig::kView, sig::kView,
               sig::kView, sig::kView, sig::kView, sig::kView, sig::kView, sig::kInt,
               sig::kFltPtr, sig::kFltPtr, sig::kInt, sig::kInt, sig::kInt, sig::kDouble,
               sig::kDouble, sig::kFltPtr);
inline constexpr auto kForwardSignature =
    sig::spell(sig::kVoid, sig::kView, sig::kView, sig::kView, sig::kView, sig::kView,
               sig::kInt, sig::kInt, sig::kInt, sig::kInt, sig::kFltPtr, sig::kFltPtr);
inline constexpr auto kFitSignature =
    sig::spell(sig::kVoid, sig::kView, sig::kView, sig::kView, sig::kModelPtr, sig::kDouble,
               sig::kDouble, sig::kInt, sig::kView, sig::kFltPtr, sig::kInt);

const velquarry::KernelEntry kKernels[] = {
    {"c_dot", velquarry::kernel_address(&c_dot), kDotSignature.c_str()},
    {"c_sigmoid", velquarry::kernel_address(&c_sigmoid), kSigmoidSignature.c_str()},
    {"c_rand_r", velquarry::kernel_address(&c_rand_r), kRandSignature.c_str()},
    {"tower_backward_update", velquarry::kernel_address(&tower_backward_update), kBackwardSignature.c_str()},
    {"tower_forward_single", velquarry::kernel_address(&tower_forward_single), kForwardSignature.c_str()},
    {"c_fit_two_tower", velquarry::kernel_address(&c_fit_two_tower), kFitSignature.c_str()},
};

// =============================================================================================
// The entry point

PyObject* fail() {
    velquarry::add_traceback(kFunctionName, kFileName, kFirstLine);
    return nullptr;
}

// hasattr(obj, name): an AttributeError means no, any other error propagates (-1).
int has_attribute(PyObject* obj, const char* name) {
    Ref value = Ref::steal(PyObject_GetAttrString(obj, name));
    if (value) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

// np.uint32, with `np` looked up in the module's namespace and then among the builtins.
Ref numpy_uint32() {
    Ref np = Ref::steal(velquarry::lookup_global(module_globals, "np"));
    if (!np) return {};
    return Ref::steal(PyObject_GetAttrString(np.get(), "uint32"));
}

// random_state.integers(1, 2147483647, size=n, dtype=np.uint32) when it has `integers`, else
// random_state.randint(1, 2147483647, size=n).astype(np.uint32). The bounds keep every seed
// non-zero: xorshift32 would stay at 0 for ever.
Ref draw_seeds(PyObject* random_state, std::int32_t n) {
    Ref low = Ref::steal(PyLong_FromLong(1));
    Ref high = Ref::steal(PyLong_FromLong(2147483647));
    Ref size = Ref::steal(PyLong_FromLong(n));
    if (!low || !high || !size) return {};
    const int has_integers = has_attribute(random_state, "integers");
    if (has_integers < 0) return {};
    if (has_integers == 1) {
        Ref integers = Ref::steal(PyObject_GetAttrString(random_state, "integers"));
        if (!integers) return {};
        Ref dtype = numpy_uint32();
        if (!dtype) return {};
        Ref kwnames = Ref::steal(Py_BuildValue("(ss)", "size", "dtype"));
        if (!kwnames) return {};
        PyObject* args[] = {low.get(), high.get(), size.get(), dtype.get()};
        return Ref::steal(PyObject_Vectorcall(integers.get(), args, 2, kwnames.get()));
    }
    Ref randint = Ref::steal(PyObject_GetAttrString(random_state, "randint"));
    if (!randint) return {};
    Ref kwnames = Ref::steal(Py_BuildValue("(s)", "size"));
    if (!kwnames) return {};
    PyObject* args[] = {low.get(), high.get(), size.get()};
    Ref drawn = Ref::steal(PyObject_Vectorcall(randint.get(), args, 2, kwnames.get()));
    if (!drawn) return {};
    Ref astype = Ref::steal(PyObject_GetAttrString(drawn.get(), "astype"));
    if (!astype) return {};
    Ref dtype = numpy_uint32();
    if (!dtype) return {};
    return Ref::steal(PyObject_CallOneArg(astype.get(), dtype.get()));
}

// ---------------------------------------------------------------------------------------------
// Input checks: everything the epoch reads must be there, so that no argument can make the
// kernel read or write outside an array. They run once, after the last call into Python code
// (the seed draw), so nothing can change the model between the checks and the loop; the ids are
// checked in private copies, which no other thread can write.

// Every field must have the shape its widths give (which also rules out negative widths); an
// embedding table's row count is free, and its velocity buffer must match it.
bool check_shapes(const TwoTowerModelObject& m) {
    using velquarry::two_tower::check_tower_shapes;
    const std::int64_t user_rows = m.user.embeddings.shape[0];
    const std::int64_t item_rows = m.item.embeddings.shape[0];
    return check_tower_shapes("user", m.user, m, user_rows) &&
           check_tower_shapes("user", m.user_velocity, m, user_rows, "_velocity") &&
           check_tower_shapes("item", m.item, m, item_rows) &&
           check_tower_shapes("item", m.item_velocity, m, item_rows, "_velocity");
}

// The loop writes the seeds and the model while it reads the ids: an id array over the same
// memory would change under the loop after it was checked.
bool check_no_aliasing(const OwnedView* ids[3], const TwoTowerModelObject& m,
                       const OwnedView& seed_values, std::int32_t num_threads,
                       std::int32_t no_examples) {
    static constexpr const char* kIdNames[3] = {"user_ids", "positive_item_ids",
                                                "shuffle_indices"};
    const velquarry::ByteSpan seeds = velquarry::prefix_span(seed_values.get(), num_threads);
    for (int a = 0; a < 3; ++a) {
        const velquarry::ByteSpan read = velquarry::prefix_span(ids[a]->get(), no_examples);
        if (velquarry::overlap(read, seeds)) {
            PyErr_Format(PyExc_ValueError,
                         "%s shares memory with the seeds drawn from random_state, which "
                         "training writes",
                         kIdNames[a]);
            return false;
        }
        for (int k = 0; k < velquarry::two_tower::kFieldCount; ++k) {
            if (velquarry::overlap(read, velquarry::two_tower::field_span(m, k))) {
                PyErr_Format(PyExc_ValueError,
                             "%s shares memory with model.%s, which training writes",
                             kIdNames[a], velquarry::two_tower::kFieldNames[k]);
                return false;
            }
        }
    }
    return true;
}

// The ids are checked in the private copies that the epoch then reads (see index_snapshot.hpp).
bool check_inputs(const velquarry::IndexSnapshot& user_ids,
                  const velquarry::IndexSnapshot& positive_item_ids,
                  const velquarry::IndexSnapshot& shuffle_indices, const TwoTowerModelObject& model,
                  std::int32_t no_examples, std::int32_t num_threads,
                  const OwnedView& seed_values) {
    if (seed_values.len() < num_threads) {
        PyErr_Format(PyExc_ValueError,
                     "random_state gave %lld seeds, fewer than num_threads=%d",
                     static_cast<long long>(seed_values.len()), num_threads);
        return false;
    }
    if (!check_shapes(model)) return false;
    const std::int64_t user_rows = model.user.embeddings.shape[0];
    const std::int64_t item_rows = model.item.embeddings.shape[0];
    if (item_rows < 1 || item_rows > kInt32Max) {
        PyErr_Format(PyExc_ValueError,
                     "model.item_embeddings has %lld rows; negative items need between 1 and "
                     "2147483647",
                     static_cast<long long>(item_rows));
        return false;
    }
    const std::int64_t stride =
        velquarry::two_tower::training_stride(model.hidden_dim, model.output_dim);
    if (stride * num_threads > kInt32Max) {
        PyErr_Format(PyExc_ValueError,
                     "num_threads=%d with hidden_dim=%d and output_dim=%d needs a scratch pool "
                     "of %lld floats, more than 2147483647",
                     num_threads, model.hidden_dim, model.output_dim,
                     static_cast<long long>(stride * num_threads));
        return false;
    }
    if (positive_item_ids.len() < no_examples) {
        PyErr_Format(PyExc_ValueError,
                     "positive_item_ids has %lld entries, fewer than the %d examples",
                     static_cast<long long>(positive_item_ids.len()), no_examples);
        return false;
    }
    if (shuffle_indices.len() < no_examples) {
        PyErr_Format(PyExc_ValueError,
                     "shuffle_indices has %lld entries, fewer than the %d examples",
                     static_cast<long long>(shuffle_indices.len()), no_examples);
        return false;
    }
    const auto* users = user_ids->elems<const std::int32_t>();
    const auto* positives = positive_item_ids->elems<const std::int32_t>();
    const auto* order = shuffle_indices->elems<const std::int32_t>();
    for (std::int32_t i = 0; i < no_examples; ++i) {
        const std::int32_t e = order[i];
        if (e < 0 || e >= no_examples) {
            PyErr_Format(PyExc_ValueError,
                         "shuffle_indices[%d] is %d, outside the %d examples", i, e,
                         no_examples);
            return false;
        }
        if (users[e] < 0 || users[e] >= user_rows) {
            PyErr_Format(PyExc_ValueError,
                         "user_ids[%d] is %d, not a row of model.user_embeddings (%lld rows)", e,
                         users[e], static_cast<long long>(user_rows));
            return false;
        }
        if (positives[e] < 0 || positives[e] >= item_rows) {
            PyErr_Format(PyExc_ValueError,
                         "positive_item_ids[%d] is %d, not a row of model.item_embeddings "
                         "(%lld rows)",
                         e, positives[e], static_cast<long long>(item_rows));
            return false;
        }
    }
    return true;
}

PyObject* fit_two_tower_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {
        "user_ids",     "positive_item_ids", "shuffle_indices", "model",  "learning_rate",
        "momentum_coef", "num_threads",      "random_state",    "verbose"};
    PyObject* a[9] = {};
    if (!velquarry::bind_arguments("fit_two_tower", names, 8, args, nargs, kwnames, a)) {
        return fail();
    }
    OwnedView user_ids, positive_item_ids, shuffle_indices;
    if (!user_ids.convert(a[0], names[0], Elem::Int32, 1)) return fail();
    if (!positive_item_ids.convert(a[1], names[1], Elem::Int32, 1)) return fail();
    if (!shuffle_indices.convert(a[2], names[2], Elem::Int32, 1)) return fail();
    double learning_rate = 0.0, momentum_coef = 0.0;
    if (!velquarry::to_double(a[4], &learning_rate)) return fail();
    if (!velquarry::to_double(a[5], &momentum_coef)) return fail();
    std::int32_t num_threads = 0;
    if (!velquarry::to_int32(a[6], &num_threads)) return fail();
    bool verbose = false;
    if (a[8] != nullptr && !velquarry::to_flag(a[8], &verbose)) return fail();
    if (!velquarry::check_class(a[3], two_tower_model_type, "model")) return fail();
    PyObject* random_state = a[7];

    // The low 32 bits of the length, as the kernel counts them.
    const auto no_examples = static_cast<std::int32_t>(user_ids.len());
    if (no_examples == 0) {
        if (verbose) {
            std::fprintf(stderr, "[WARN] fit_two_tower: no_examples=0, skipping\n");
        }
        Py_RETURN_NONE;
    }
    if (num_threads <= 0) {
        PyErr_SetString(PyExc_ValueError, "num_threads must be > 0");
        return fail();
    }
    // Beyond what the OpenMP runtime can start, it would end the process.
    if (!velquarry::check_team_size(num_threads)) return fail();
    if (a[3] == Py_None) {
        PyErr_Format(PyExc_ValueError,
                     "model is None; training %d examples needs a TwoTowerModel", no_examples);
        return fail();
    }
    auto* model = reinterpret_cast<TwoTowerModelObject*>(a[3]);

    Ref random_states = draw_seeds(random_state, num_threads);
    if (!random_states) return fail();
    OwnedView seed_values;
    if (!seed_values.convert(random_states.get(), "the seed array drawn from random_state",
                             Elem::UInt32, 1)) {
        return fail();
    }

    velquarry::IndexSnapshot users, positives, order;
    if (!users.take(user_ids.get(), no_examples) ||
        !positives.take(positive_item_ids.get(), no_examples) ||
        !order.take(shuffle_indices.get(), no_examples)) {
        return fail();
    }
    const OwnedView* ids[3] = {&user_ids, &positive_item_ids, &shuffle_indices};
    if (!check_inputs(users, positives, order, *model, no_examples, num_threads, seed_values) ||
        !check_no_aliasing(ids, *model, seed_values, num_threads, no_examples)) {
        return fail();
    }
    // The widths are read after the draw: the kernel sizes its slices from them.
    const std::int64_t stride =
        velquarry::two_tower::training_stride(model->hidden_dim, model->output_dim);
    // A team gets slices of whole cache lines, each starting on its own line, so that no two
    // threads write one line of scratch. If that block cannot be had, the plain pool below
    // serves as well.
    if (num_threads > 1) {
        constexpr std::int64_t kLineFloats = 64 / sizeof(float);
        const std::int64_t padded = (stride + kLineFloats - 1) / kLineFloats * kLineFloats;
        const auto line_bytes = static_cast<std::size_t>(
            num_threads * (padded > 0 ? padded : kLineFloats) * sizeof(float));
        if (void* lines = std::aligned_alloc(64, line_bytes)) {
            run_epoch(users.get(), positives.get(), order.get(), model, learning_rate,
                      momentum_coef, num_threads, seed_values.get(), static_cast<float*>(lines),
                      padded, verbose ? 1 : 0);
            std::free(lines);
            Py_RETURN_NONE;
        }
    }
    const auto bytes = static_cast<std::size_t>(num_threads * stride) * sizeof(float);
    // A pool of zero floats (both widths 0) still gets a block, so null only means failure.
    auto* scratch_pool = static_cast<float*>(std::malloc(bytes > 0 ? bytes : 1));
    if (scratch_pool == nullptr) {
        PyErr_SetString(PyExc_MemoryError,
                        "Failed to allocate thread scratch buffer for fit_two_tower");
        return fail();
    }
    c_fit_two_tower(users.get(), positives.get(), order.get(), model,
                    learning_rate, momentum_coef, num_threads, seed_values.get(), scratch_pool,
                    verbose ? 1 : 0);
    std::free(scratch_pool);
    Py_RETURN_NONE;
}

// =============================================================================================
// Registration

constexpr const char* kVarnames[] = {
    "user_ids",      "positive_item_ids", "shuffle_indices", "model",       "learning_rate",
    "momentum_coef", "num_threads",       "random_state",    "verbose",     "no_examples",
    "hidden_dim",    "output_dim",        "stride",          "seed_values", "random_states",
    "scratch_pool"};
static_assert(std::size(kVarnames) == 16);

constexpr const char* kDoc =
    "fit_two_tower(int[::1] user_ids, int[::1] positive_item_ids, int[::1] shuffle_indices, "
    "TwoTowerModel model, double learning_rate, double momentum_coef, int num_threads, "
    "random_state, bool verbose=False)\n"
    "\n"
    "One epoch of pairwise two-tower training (BPR loss).\n"
    "Allocates thread-safe contiguous scratch space prior to parallel execution.";

bool class_imports(PyObject*) {
    return velquarry::two_tower::import_two_tower_model(two_tower_model_type);
}

bool statements(PyObject* module) {
    if (!velquarry::bind_numpy(module)) return false;
    Ref defaults = Ref::steal(PyTuple_Pack(1, Py_False));
    if (!defaults) return false;
    const velquarry::FunctionSpec spec{"fit_two_tower", kDoc,      kVarnames,           9,
                                       kFileName,       kFirstLine, &fit_two_tower_entry};
    return velquarry::add_function(module, spec, defaults.get());
}

const velquarry::ModuleHooks hooks{
    .short_name = "_kernel_train",
    .full_name = "velquarry.models.sablecrest.Wickmere._kernel_train",
    .kernels = kKernels,
    .class_imports = &class_imports,
    .statements = &statements,
    .globals = &module_globals,
};

}  // namespace

VELQUARRY_MODULE(_kernel_train, hooks)
