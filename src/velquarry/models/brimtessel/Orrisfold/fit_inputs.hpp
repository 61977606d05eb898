// Input checks shared by the hybrid fit entry points, and the draw from the caller's random state.
//
// The fitting kernels index without checks, so each fit validates, once per call and before
// any work (and before fit_bpr releases the interpreter lock), everything its epoch will read:
// the matrices' row pointers, the model arrays against the feature ids that index them, and the
// example arrays at the positions the epoch visits. Each check returns false with a ValueError
// whose message names the argument and the bad value. They reject only what the epoch would
// really read out of bounds; an empty epoch runs none of them.
#pragma once

#include "../../../common/views.hpp"
#include "layout.hpp"

#include <cstdint>
#include <span>

namespace velquarry::hybrid {

// What an epoch does with the model: the final fold reads the embeddings and biases row by
// row; representations also read them at the feature ids of both feature matrices; updates
// also write the gradient arrays (and the momentum arrays under AdaDelta) at those ids.
enum class ModelUse { Fold, Represent, Update };

// A class-typed argument that the epoch reads: not None.
bool check_not_none(const char* name, PyObject* value);

// A matrix the epoch reads (null for None): not None; `rows` >= 0; indptr has rows + 1 entries, starts >= 0,
// non-decreasing, ends within `indices` and (when `needs_data`) within `data`.
bool check_matrix(const char* name, const CSRMatrixObject* matrix, bool needs_data);

// The model (after check_matrix on both feature matrices): not None; no_components >= 0; the
// arrays that `use` touches cover every element it reads: embedding arrays with rows have at
// least no_components columns, bias arrays at least as many entries as their embedding array
// has rows, and every array of a side has a row for every feature id of that side's matrix.
bool check_model(PyObject* model, CSRMatrixObject* item_features, CSRMatrixObject* user_features,
                 ModelUse use = ModelUse::Update);

// The model for the representations of one side's rows (after check_matrix on `features`), as
// check_model checks that side for ModelUse::Represent: the item side when `item`, else the user
// side.
bool check_model_side(PyObject* model, const CSRMatrixObject* features, bool item);

// An id array: at least `needed` entries, every one of the first `needed` in [0, bound).
bool check_ids(const char* name, const ArrayView& ids, std::int64_t needed, std::int64_t bound);

// An array at least `needed` long.
bool check_length(const char* name, const ArrayView& array, std::int64_t needed);

// Entry `index` of an id array exists and lies in [0, bound): for arrays read only at some
// positions.
bool check_id_at(const char* name, const ArrayView& ids, std::int64_t index, std::int64_t bound);

// Entry `index` of an array exists.
bool check_index(const char* name, const ArrayView& array, std::int64_t index);

// An index array that the epoch reads (its first `length` entries), with the name messages use.
struct IndexArray {
    const char* name;
    const ArrayView* view;
    std::int64_t length;
};

// Nothing the epoch reads as an index (the matrices' indices and row pointers, the arrays in
// `ids`) shares memory with what it writes (the model's twelve arrays, and `seeds` when not
// null): an update would otherwise change an index after it was checked. `matrices` are the
// epoch's three CSRMatrix arguments with their names.
bool check_no_aliasing(const CSRMatrixObject* const (&matrices)[3],
                       const char* const (&matrix_names)[3], std::span<const IndexArray> ids,
                       const FastBrimTesselObject* model, const ArrayView* seeds);

// The number of examples (an array's length) fits the epoch's 32-bit counters.
bool check_example_count(const char* name, const ArrayView& array);

// Negative items are drawn with rand() % item_features.rows: it must not be 0 when the epoch
// samples (model.max_sampled > 0).
bool check_negative_pool(const CSRMatrixObject* item_features, const FastBrimTesselObject* model);

// random_state.randint(0, np.iinfo(np.int32).max, size=size).astype(np.<dtype>), as a
// one-dimensional view of unsigned 32-bit integers. `np` is looked up in `globals` (then the
// builtins) at each of its three uses; every error propagates.
bool draw_random_states(PyObject* globals, PyObject* random_state, std::int32_t size,
                        const char* dtype, OwnedView* out);

}  // namespace velquarry::hybrid
