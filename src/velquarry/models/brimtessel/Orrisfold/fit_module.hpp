// The interpreter-level scaffolding that the three hybrid fit modules (_kernel_fit_warp,
// _kernel_fit_bpr, _kernel_fit_warp_kos) share around their epochs: the traceback entry a failed
// call adds, what a module keeps from its load and the statements step that stores it and
// registers the fit function, the per-thread representation buffers, and the argument layer of
// the fifteen-parameter signature that fit_warp and fit_bpr have in common, with the epoch
// inputs it yields.
//
// Each module is its own extension and includes this once: nothing here is shared between
// modules at run time.
#pragma once

#include "../../../common/convert.hpp"
#include "../../../common/index_snapshot.hpp"
#include "../../../common/module.hpp"
#include "../../../common/views.hpp"
#include "fit_inputs.hpp"
#include "hybrid_classes.hpp"
#include "layout.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace velquarry::hybrid {

// ---------------------------------------------------------------------------------------------
// Tracebacks, load state and the statements step

// Where a fit function's traceback entries point: its full dotted name, and the file name and
// first line that its function object's code data shows as well.
struct FitSource {
    const char* qualified_name;
    const char* file_name;
    int first_line;
};

// Adds `source`'s entry to the pending exception's traceback; returns null for the entry point
// to return.
inline PyObject* fail_with_traceback(const FitSource& source) {
    add_traceback(source.qualified_name, source.file_name, source.first_line);
    return nullptr;
}

// What a fit module keeps from its load. Written by its statements, before the fit function
// exists; fit_bpr's threads read max_scale without the interpreter lock.
struct FitModuleState {
    double max_scale = 0.0;       // the rescale threshold
    PyObject* globals = nullptr;  // the module's namespace (borrowed), where `np` is looked up;
                                  // bound when execution starts, null after a failed load
};

inline constexpr double kMaxScale = 1000000.0;

// A fit module's statements, in order: binds `np`, stores the rescale threshold, registers the
// fit function with `verbose=False` as its one default. The loading sequence binds `globals`.
inline bool fit_module_statements(PyObject* module, const FunctionSpec& spec,
                                  FitModuleState* state) {
    if (!bind_numpy(module)) return false;
    state->max_scale = kMaxScale;
    Ref defaults = Ref::steal(PyTuple_Pack(1, Py_False));
    if (!defaults) return false;
    if (!add_function(module, spec, defaults.get())) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Per-thread buffers

// malloc rather than new: a failed allocation is reported by the epoch's own [ERROR] line.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using MallocBuffer = std::unique_ptr<T, FreeDeleter>;

// A flt buffer from malloc that starts on a cache line of its own and fills its last one, so
// that the buffers of different threads never share a line. Tests false when malloc failed.
class LineBuffer {
public:
    static constexpr std::size_t kLine = 64;

    explicit LineBuffer(std::size_t count) noexcept
        : block_(std::malloc(count * sizeof(float) + 2 * kLine)) {}
    explicit operator bool() const noexcept { return block_ != nullptr; }
    float* get() const noexcept {
        const auto address = reinterpret_cast<std::uintptr_t>(block_.get());
        return reinterpret_cast<float*>((address + kLine - 1) & ~std::uintptr_t{kLine - 1});
    }

private:
    MallocBuffer<void> block_;
};

// The three representations one thread builds (no_components + 1 flt each): the user's, the
// positive item's and the negative item's. Tests false when any allocation failed.
struct Representations {
    LineBuffer user;
    LineBuffer positive;
    LineBuffer negative;

    explicit Representations(const FastBrimTesselObject* model) noexcept
        : user(length(model)), positive(length(model)), negative(length(model)) {}
    explicit operator bool() const noexcept { return user && positive && negative; }

private:
    static std::size_t length(const FastBrimTesselObject* model) noexcept {
        return static_cast<std::size_t>(model->no_components) + 1;
    }
};

// ---------------------------------------------------------------------------------------------
// The signature of fit_warp and fit_bpr

// One call's arguments: the class-typed ones bound and tested (borrowed; None passes), the
// others converted.
struct PairwiseFitArguments {
    PyObject* item_features = nullptr;
    PyObject* user_features = nullptr;
    PyObject* interactions = nullptr;
    OwnedView user_ids, item_ids, y, sample_weight, shuffle_indices;
    PyObject* model = nullptr;
    // Converted like every double and then unused: the model's own rate rules.
    double learning_rate = 0.0;
    double item_alpha = 0.0;
    double user_alpha = 0.0;
    std::int32_t num_threads = 0;
    PyObject* random_state = nullptr;
    bool verbose = false;
};

// Binds a call of `function_name`, converts the native-kind parameters in parameter order, then
// tests the class-typed ones in order. Returns false with the error set; the caller adds its
// traceback entry.
inline bool bind_pairwise_fit(const char* function_name, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames, PairwiseFitArguments* out) {
    static constexpr const char* names[] = {
        "item_features", "user_features", "interactions", "user_ids", "item_ids",
        "Y", "sample_weight", "shuffle_indices", "model", "learning_rate",
        "item_alpha", "user_alpha", "num_threads", "random_state", "verbose"};
    PyObject* a[15] = {};
    if (!bind_arguments(function_name, names, 14, args, nargs, kwnames, a)) return false;

    if (!out->user_ids.convert(a[3], names[3], Elem::Int32, 1) ||
        !out->item_ids.convert(a[4], names[4], Elem::Int32, 1) ||
        !out->y.convert(a[5], names[5], Elem::Flt, 1) ||
        !out->sample_weight.convert(a[6], names[6], Elem::Flt, 1) ||
        !out->shuffle_indices.convert(a[7], names[7], Elem::Int32, 1)) {
        return false;
    }
    if (!to_double(a[9], &out->learning_rate) || !to_double(a[10], &out->item_alpha) ||
        !to_double(a[11], &out->user_alpha) || !to_int32(a[12], &out->num_threads)) {
        return false;
    }
    if (a[14] != nullptr && !to_flag(a[14], &out->verbose)) return false;
    if (!check_class(a[0], csr_matrix_type, "item_features") ||
        !check_class(a[1], csr_matrix_type, "user_features") ||
        !check_class(a[2], csr_matrix_type, "interactions") ||
        !check_class(a[8], fast_brim_tessel_type, "model")) {
        return false;
    }
    out->item_features = a[0];
    out->user_features = a[1];
    out->interactions = a[2];
    out->model = a[8];
    out->random_state = a[13];
    return true;
}

// The aliasing test of a WARP or BPR epoch (after its matrices and model were checked): its
// index arrays, and Y, which decides at which rows they are read, must not share memory with
// the model's arrays or with `seeds`.
inline bool check_pairwise_aliasing(const PairwiseFitArguments& args, std::int32_t no_examples,
                                    const ArrayView* seeds) {
    const IndexArray ids[] = {{"user_ids", &args.user_ids.get(), no_examples},
                              {"item_ids", &args.item_ids.get(), no_examples},
                              {"Y", &args.y.get(), no_examples},
                              {"shuffle_indices", &args.shuffle_indices.get(), no_examples}};
    return check_no_aliasing({reinterpret_cast<CSRMatrixObject*>(args.item_features),
                              reinterpret_cast<CSRMatrixObject*>(args.user_features),
                              reinterpret_cast<CSRMatrixObject*>(args.interactions)},
                             {"item_features", "user_features", "interactions"}, ids,
                             reinterpret_cast<FastBrimTesselObject*>(args.model), seeds);
}

// A CSRMatrix as an epoch reads it: a copy of the instance whose row pointers and column
// indices are private copies, taken before the checks. The checks and the epoch read only these:
// nothing that another thread writes meanwhile (into the caller's arrays, or into the instance's
// fields while the interpreter lock is released) can change an index after its check. The data
// view keeps its own acquisition.
class HeldMatrix {
public:
    HeldMatrix() noexcept = default;
    HeldMatrix(const HeldMatrix&) = delete;
    HeldMatrix& operator=(const HeldMatrix&) = delete;
    ~HeldMatrix() { view_release(copy_.data); }

    // Copies `matrix`; None holds nothing and get() gives null. False with MemoryError set.
    bool take(PyObject* matrix) {
        if (matrix == Py_None) {
            return true;
        }
        const auto* original = reinterpret_cast<const CSRMatrixObject*>(matrix);
        if (!indptr_.take(original->indptr, original->indptr.shape[0]) ||
            !indices_.take(original->indices, original->indices.shape[0])) {
            return false;
        }
        copy_ = *original;
        copy_.indptr = indptr_.get();
        copy_.indices = indices_.get();
        view_acquire(copy_.data);
        held_ = true;
        return true;
    }

    CSRMatrixObject* get() noexcept { return held_ ? &copy_ : nullptr; }

private:
    bool held_ = false;
    CSRMatrixObject copy_{};
    IndexSnapshot indptr_, indices_;
};

// A copy of the model whose array views each take their own acquisition, for an epoch that runs
// without the interpreter lock: another interpreter thread that replaces an array field
// meanwhile neither redirects the epoch nor frees a buffer it uses. The copy's buffers are the
// model's own, so every update lands in the caller's arrays; only the two scales live in the
// copy, and are handed back afterwards.
class HeldModel {
public:
    explicit HeldModel(const FastBrimTesselObject& model) noexcept : copy_(model) {
        for (const auto& field : kModelArrayFields) {
            view_acquire(copy_.*field.member);
        }
    }
    HeldModel(const HeldModel&) = delete;
    HeldModel& operator=(const HeldModel&) = delete;
    ~HeldModel() {
        for (const auto& field : kModelArrayFields) {
            view_release(copy_.*field.member);
        }
    }

    FastBrimTesselObject* get() noexcept { return &copy_; }

    // The scales as the epoch left them, into the caller's model.
    void hand_back_scales(FastBrimTesselObject* model) const noexcept {
        model->item_scale = copy_.item_scale;
        model->user_scale = copy_.user_scale;
    }

private:
    FastBrimTesselObject copy_;
};

// What a WARP or BPR epoch reads as indices, copied before the checks: the three matrices, and
// the first no_examples entries of user_ids, item_ids, Y (which decides where ids are read) and
// shuffle_indices. The checks run on these copies and the epoch reads them.
struct HeldPairwiseInputs {
    HeldMatrix item_features, user_features, interactions;
    IndexSnapshot user_ids, item_ids, y, shuffle_indices;

    bool take(const PairwiseFitArguments& args, std::int32_t no_examples) {
        return item_features.take(args.item_features) &&
               user_features.take(args.user_features) && interactions.take(args.interactions) &&
               user_ids.take(args.user_ids.get(), no_examples) &&
               item_ids.take(args.item_ids.get(), no_examples) &&
               y.take(args.y.get(), no_examples) &&
               shuffle_indices.take(args.shuffle_indices.get(), no_examples);
    }
};

// What a WARP or BPR epoch reads, once the entry point has checked it.
struct PairwiseEpochInputs {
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

inline PairwiseEpochInputs pairwise_epoch_inputs(const PairwiseFitArguments& args,
                                                 HeldPairwiseInputs& held,
                                                 FastBrimTesselObject* model,
                                                 std::int32_t no_examples) noexcept {
    return {held.item_features.get(),
            held.user_features.get(),
            held.interactions.get(),
            held.user_ids->elems<std::int32_t>(),
            held.item_ids->elems<std::int32_t>(),
            held.y->elems<float>(),
            args.sample_weight->elems<float>(),
            held.shuffle_indices->elems<std::int32_t>(),
            model,
            args.item_alpha,
            args.user_alpha,
            no_examples};
}

}  // namespace velquarry::hybrid
