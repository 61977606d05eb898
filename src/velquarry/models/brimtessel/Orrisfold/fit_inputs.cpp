// Input checks of the hybrid fit entry points and their random-state draw (see fit_inputs.hpp).

#include "fit_inputs.hpp"

#include "../../../common/convert.hpp"
#include "../../../common/overlap.hpp"

#include <algorithm>
#include <cstdarg>
#include <limits>

namespace velquarry::hybrid {

namespace {

// None converts to a view with neither a holder nor elements; a private copy of an array's
// indices has elements but no holder.
bool is_none_view(const ArrayView& view) noexcept {
    // A view counts as None only when both its holder and its data pointer are null, so a private
    // index copy (data but no holder) is never reported as None.
    return view.holder == nullptr && view.data == nullptr;
}

// Always sets a ValueError from the printf-style format and returns false, so every check can end
// with `return fail(...)` and the caller just propagates false.
bool fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    PyErr_FormatV(PyExc_ValueError, format, args);
    va_end(args);
    return false;
}

// Converts int64 values for the %lld conversions, since std::int64_t may be `long` rather than
// `long long`.
long long ll(std::int64_t v) noexcept { return static_cast<long long>(v); }

// The feature ids stored in a feature matrix's rows (entries indptr[0] .. indptr[rows]).
struct FeatureRange {
    // Defaults to empty, so a value-initialised `{}` means "no feature ids" and every per-id check
    // of that side is skipped.
    bool empty = true;
    std::int32_t min = 0;
    std::int32_t max = 0;
};

// Assumes check_matrix already passed for this matrix: indptr has rows + 1 entries, is
// non-decreasing from a value >= 0, and ends within indices, so every index read here is in
// bounds.
FeatureRange feature_range(const CSRMatrixObject* matrix) noexcept {
    const std::int32_t* indptr = matrix->indptr.elems<std::int32_t>();
    const std::int32_t* indices = matrix->indices.elems<std::int32_t>();
    const std::int32_t begin = indptr[0];
    const std::int32_t end = indptr[matrix->rows];
    // No stored entries (end == begin) gives an empty range; for example, rows = 0 reads only
    // indptr[0] and lands here.
    if (end <= begin) return {};
    // Plain minimum and maximum, which run as vectors.
    std::int32_t low = indices[begin];
    std::int32_t high = low;
    for (std::int32_t i = begin + 1; i < end; ++i) {
        low = std::min(low, indices[i]);
        high = std::max(high, indices[i]);
    }
    return {false, low, high};
}

// One of the model's arrays, with the name its messages give it.
struct ModelArray {
    // The name is used only in error messages, as model.<name>.
    const char* name;
    // Held by reference into the model object, so a ModelArray or Side must not outlive the model
    // it was built from.
    const ArrayView& view;
};

// One side of the model: the matrix whose feature ids index it and the six arrays.
struct Side {
    const char* matrix_name;
    FeatureRange ids;
    ModelArray embeddings;
    ModelArray biases;
    ModelArray embedding_gradients;
    ModelArray bias_gradients;
    ModelArray embedding_momentum;
    ModelArray bias_momentum;
};

// An array with rows: at least no_components columns.
bool check_columns(const ModelArray& array, std::int32_t n) {
    // shape[1] is the column count; only two-dimensional embedding-style arrays are passed here.
    if (array.view.shape[1] >= n) return true;
    return fail("model.%s has %lld columns, fewer than no_components = %d", array.name,
                ll(array.view.shape[1]), n);
}

// An array read at every feature id of a non-empty side: not None, and long enough for the
// largest id. `extent` names its first dimension ("rows" or "entries").
bool check_feature_ids(const ModelArray& array, const Side& side, const char* extent) {
    // None is reported separately so the message says None instead of "0 rows".
    if (is_none_view(array.view)) {
        return fail("%s.indices holds feature id %d, but model.%s is None", side.matrix_name,
                    side.ids.max, array.name);
    }
    // Feature id max must be strictly below the first dimension; for example, max id 9 with 9 rows
    // is refused, while 10 rows pass. The lower bound is checked once, in check_side.
    if (side.ids.max >= array.view.shape[0]) {
        return fail("%s.indices holds feature id %d, beyond the %lld %s of model.%s",
                    side.matrix_name, side.ids.max, ll(array.view.shape[0]), extent, array.name);
    }
    return true;
}

// A two-dimensional array read at every feature id of the side, columns 0 .. n-1.
bool check_embedding_array(const ModelArray& array, const Side& side, std::int32_t n) {
    // An empty side reads no rows, so even a None array passes.
    return side.ids.empty || (check_feature_ids(array, side, "rows") && check_columns(array, n));
}

// A one-dimensional array read at every feature id of the side.
bool check_bias_array(const ModelArray& array, const Side& side) {
    return side.ids.empty || check_feature_ids(array, side, "entries");
}

// Checks run from the least to the most demanding use: fold checks first, then the ids for
// Represent, then the gradient and momentum arrays for Update, and each stage returns as soon as
// the use needs nothing more.
bool check_side(const Side& side, std::int32_t n, std::int32_t adadelta, ModelUse use) {
    // The fold visits int32(rows) rows of the embeddings and the same entries of the biases.
    // Every epoch also allocates its representation buffers by no_components, so an embedding
    // array narrower than that is refused even without rows: a no_components that no array
    // backs would only size buffers of up to gigabytes.
    const auto fold_rows = static_cast<std::int32_t>(side.embeddings.view.shape[0]);
    if (!check_columns(side.embeddings, n)) {
        return false;
    }
    // Each embedding row needs a bias entry; for example, 5 embedding rows with 4 biases fails.
    // With zero rows the bias length is not looked at.
    if (fold_rows > 0 && side.biases.view.shape[0] < fold_rows) {
        return fail("model.%s has %lld entries, fewer than the %d rows of model.%s",
                    side.biases.name, ll(side.biases.view.shape[0]), fold_rows,
                    side.embeddings.name);
    }
    // The fold reads no feature ids, so nothing beyond the two row-by-row checks above applies.
    if (use == ModelUse::Fold) return true;
    // Negative ids would pass the max-only test in check_feature_ids, so the minimum is tested
    // here, once per side.
    if (!side.ids.empty && side.ids.min < 0) {
        return fail("%s.indices holds feature id %d; feature ids must be at least 0",
                    side.matrix_name, side.ids.min);
    }
    if (!check_embedding_array(side.embeddings, side, n) ||
        !check_bias_array(side.biases, side)) {
        return false;
    }
    if (use == ModelUse::Represent) return true;
    if (!check_embedding_array(side.embedding_gradients, side, n) ||
        !check_bias_array(side.bias_gradients, side)) {
        return false;
    }
    if (adadelta == 0) return true;  // AdaGrad never touches the momentum arrays
    return check_embedding_array(side.embedding_momentum, side, n) &&
           check_bias_array(side.bias_momentum, side);
}

}  // namespace

// A null pointer is treated like None, so an unbound argument fails with the same message.
bool check_not_none(const char* name, PyObject* value) {
    if (value == nullptr || value == Py_None) {
        return fail("%s is None", name);
    }
    return true;
}

bool check_matrix(const char* name, const CSRMatrixObject* m, bool needs_data) {
    if (m == nullptr) {
        return fail("%s is None", name);
    }
    if (m->rows < 0) {
        return fail("%s.rows is %d; expected at least 0", name, m->rows);
    }
    // Computed in 64 bits because rows + 1 overflows int32 when rows is 2147483647; here it
    // becomes 2147483648.
    const std::int64_t needed = static_cast<std::int64_t>(m->rows) + 1;
    if (m->indptr.shape[0] < needed) {
        return fail("%s.indptr has %lld entries, fewer than rows + 1 = %lld", name,
                    ll(m->indptr.shape[0]), ll(needed));
    }
    const std::int32_t* indptr = m->indptr.elems<std::int32_t>();
    // Together with the non-decreasing loop below, this makes every indptr entry lie between
    // indptr[0] and indptr[rows], which are both >= 0.
    if (indptr[0] < 0) {
        return fail("%s.indptr[0] is %d; expected at least 0", name, indptr[0]);
    }
    for (std::int32_t r = 0; r < m->rows; ++r) {
        if (indptr[r + 1] < indptr[r]) {
            return fail("%s.indptr[%d] is %d, less than indptr[%d] = %d", name, r + 1,
                        indptr[r + 1], r, indptr[r]);
        }
    }
    // Because indptr is non-decreasing, bounding only the last entry bounds every row's slice of
    // indices (and of data).
    const std::int32_t end = indptr[m->rows];
    if (end > m->indices.shape[0]) {
        return fail("%s.indptr[%d] is %d, beyond the %lld entries of %s.indices", name, m->rows,
                    end, ll(m->indices.shape[0]), name);
    }
    if (needs_data && end > m->data.shape[0]) {
        return fail("%s.indptr[%d] is %d, beyond the %lld entries of %s.data", name, m->rows,
                    end, ll(m->data.shape[0]), name);
    }
    return true;
}

namespace {

// The side of the model that `matrix` (null when its ids are not read) indexes.
Side model_side(const FastBrimTesselObject* m, const CSRMatrixObject* matrix, bool item) {
    // Passing no matrix gives an empty range, which switches off all the per-feature-id checks for
    // that side.
    const FeatureRange ids = matrix != nullptr ? feature_range(matrix) : FeatureRange{};
    if (item) {
        return {"item_features",
                ids,
                {"item_features", m->item_features},
                {"item_biases", m->item_biases},
                {"item_feature_gradients", m->item_feature_gradients},
                {"item_bias_gradients", m->item_bias_gradients},
                {"item_feature_momentum", m->item_feature_momentum},
                {"item_bias_momentum", m->item_bias_momentum}};
    }
    return {"user_features",
            ids,
            {"user_features", m->user_features},
            {"user_biases", m->user_biases},
            {"user_feature_gradients", m->user_feature_gradients},
            {"user_bias_gradients", m->user_bias_gradients},
            {"user_feature_momentum", m->user_feature_momentum},
            {"user_bias_momentum", m->user_bias_momentum}};
}

// Not None, and no_components >= 0.
const FastBrimTesselObject* model_with_width(PyObject* model) {
    // The object is reinterpreted as the model layout without a type test; on failure a ValueError
    // is already set and null is returned.
    if (!check_not_none("model", model)) return nullptr;
    const auto* m = reinterpret_cast<const FastBrimTesselObject*>(model);
    if (m->no_components < 0) {
        fail("model.no_components is %d; expected at least 0", m->no_components);
        return nullptr;
    }
    return m;
}

}  // namespace

bool check_model(PyObject* model, CSRMatrixObject* item_features, CSRMatrixObject* user_features,
                 ModelUse use) {
    const FastBrimTesselObject* m = model_with_width(model);
    if (m == nullptr) return false;
    // A fold never reads feature ids, so neither matrix's range is computed.
    const bool reads_ids = use != ModelUse::Fold;
    const Side item = model_side(m, reads_ids ? item_features : nullptr, true);
    const Side user = model_side(m, reads_ids ? user_features : nullptr, false);
    // The item side is checked before the user side, and && stops at the first failure, so only
    // one ValueError is ever set.
    return check_side(item, m->no_components, m->adadelta, use) &&
           check_side(user, m->no_components, m->adadelta, use);
}

bool check_model_side(PyObject* model, const CSRMatrixObject* features, bool item) {
    const FastBrimTesselObject* m = model_with_width(model);
    return m != nullptr && check_side(model_side(m, features, item), m->no_components,
                                      m->adadelta, ModelUse::Represent);
}

bool check_length(const char* name, const ArrayView& array, std::int64_t needed) {
    // A needed count of 0 always passes, so an empty epoch reads nothing and raises nothing.
    if (array.shape[0] >= needed) return true;
    // None is distinguished only to word the message differently.
    if (is_none_view(array)) {
        return fail("%s is None, but %lld entries are read", name, ll(needed));
    }
    return fail("%s has %lld entries, but %lld are read", name, ll(array.shape[0]), ll(needed));
}

bool check_index(const char* name, const ArrayView& array, std::int64_t index) {
    if (index < array.shape[0]) return true;
    if (is_none_view(array)) {
        return fail("%s is None, but entry %lld is read", name, ll(index));
    }
    return fail("%s has %lld entries, but entry %lld is read", name, ll(array.shape[0]),
                ll(index));
}

bool check_id_at(const char* name, const ArrayView& ids, std::int64_t index, std::int64_t bound) {
    if (!check_index(name, ids, index)) return false;
    // Read only after check_index confirmed that the entry exists.
    const std::int32_t id = ids.elems<std::int32_t>()[index];
    // The range is half-open; for example, with bound 10 the ids 0..9 pass, while 10 and -1 fail.
    if (id < 0 || id >= bound) {
        return fail("%s[%lld] is %d, outside [0, %lld)", name, ll(index), id, ll(bound));
    }
    return true;
}

bool check_ids(const char* name, const ArrayView& ids, std::int64_t needed, std::int64_t bound) {
    if (!check_length(name, ids, needed)) return false;
    // Stops at the first bad entry, so the message names the lowest offending position.
    for (std::int64_t i = 0; i < needed; ++i) {
        if (!check_id_at(name, ids, i, bound)) return false;
    }
    return true;
}

bool check_example_count(const char* name, const ArrayView& array) {
    // Lengths above 2147483647 are refused, because the epoch counts examples in int32; for
    // example, 2147483648 entries fail.
    if (array.shape[0] > std::numeric_limits<std::int32_t>::max()) {
        return fail("%s has %lld entries; at most 2147483647 are supported", name,
                    ll(array.shape[0]));
    }
    return true;
}

bool check_negative_pool(const CSRMatrixObject* item_features, const FastBrimTesselObject* model) {
    // Sampling takes rand() % rows, and a modulo by zero is undefined, so an empty item matrix is
    // allowed only when nothing is sampled.
    if (model->max_sampled > 0 && item_features->rows == 0) {
        return fail("item_features.rows is 0, but negative items are drawn from it "
                    "(model.max_sampled is %d)",
                    model->max_sampled);
    }
    return true;
}

bool draw_random_states(PyObject* globals, PyObject* random_state, std::int32_t size,
                        const char* dtype, OwnedView* out) {
    Ref randint = Ref::steal(PyObject_GetAttrString(random_state, "randint"));
    if (!randint) return false;
    Ref np = Ref::steal(lookup_global(globals, "np"));
    if (!np) return false;
    Ref iinfo = Ref::steal(PyObject_GetAttrString(np.get(), "iinfo"));
    if (!iinfo) return false;
    // np is looked up again instead of reusing the first result, matching the per-use lookup
    // described for this function.
    np = Ref::steal(lookup_global(globals, "np"));
    if (!np) return false;
    Ref int32 = Ref::steal(PyObject_GetAttrString(np.get(), "int32"));
    if (!int32) return false;
    // np.iinfo(np.int32).max is 2147483647, so draws fall in [0, 2147483647) and every value fits
    // in an unsigned 32-bit element.
    Ref info = Ref::steal(PyObject_CallOneArg(iinfo.get(), int32.get()));
    if (!info) return false;
    Ref high = Ref::steal(PyObject_GetAttrString(info.get(), "max"));
    if (!high) return false;
    Ref low = Ref::steal(PyLong_FromLong(0));
    if (!low) return false;
    Ref count = Ref::steal(PyLong_FromLong(size));
    if (!count) return false;
    // The one keyword name; it labels the last element of args.
    Ref kwnames = Ref::steal(Py_BuildValue("(s)", "size"));
    if (!kwnames) return false;
    PyObject* args[] = {low.get(), high.get(), count.get()};
    // nargs = 2 passes low and high positionally, and the third element is taken as the value of
    // the `size` keyword.
    Ref drawn = Ref::steal(PyObject_Vectorcall(randint.get(), args, 2, kwnames.get()));
    if (!drawn) return false;
    Ref astype = Ref::steal(PyObject_GetAttrString(drawn.get(), "astype"));
    if (!astype) return false;
    np = Ref::steal(lookup_global(globals, "np"));
    if (!np) return false;
    Ref element = Ref::steal(PyObject_GetAttrString(np.get(), dtype));
    if (!element) return false;
    Ref states = Ref::steal(PyObject_CallOneArg(astype.get(), element.get()));
    if (!states) return false;
    // The drawn array is converted to a one-dimensional UInt32 view owned by out; any conversion
    // error propagates as false.
    return out->convert(states.get(), "the seed array drawn from random_state", Elem::UInt32,
                        1);
}

bool check_no_aliasing(const CSRMatrixObject* const (&matrices)[3],
                       const char* const (&matrix_names)[3], std::span<const IndexArray> ids,
                       const FastBrimTesselObject* model, const ArrayView* seeds) {
    // The model's twelve arrays, then the random states.
    ByteSpan written[13];
    // Spans are built from each model field's view and its declared number of dimensions, in
    // kModelArrayFields order, so index k maps back to the field name in messages.
    for (int k = 0; k < 12; ++k) {
        written[k] = view_span(model->*kModelArrayFields[k].member, kModelArrayFields[k].ndim);
    }
    // Without seeds, slot 12 is an empty span and the loop still visits all 13 slots.
    written[12] = seeds != nullptr ? view_span(*seeds, 1) : ByteSpan{};
    // Returns false at the first written array that overlaps the read span, naming that array;
    // otherwise true.
    const auto refuse_if_shared = [&](const char* reader, const char* part, ByteSpan read) {
        for (int k = 0; k < 13; ++k) {
            if (!overlap(read, written[k])) {
                continue;
            }
            return k < 12 ? fail("%s%s shares memory with model.%s, which the epoch writes",
                                 reader, part, kModelArrayFields[k].name)
                          : fail("%s%s shares memory with random_states, which the epoch writes",
                                 reader, part);
        }
        return true;
    };
    // Only indices and indptr are compared, because those are what the epoch uses as indices; data
    // is not checked here.
    for (int m = 0; m < 3; ++m) {
        const CSRMatrixObject* matrix = matrices[m];
        if (!refuse_if_shared(matrix_names[m], ".indices", view_span(matrix->indices, 1)) ||
            !refuse_if_shared(matrix_names[m], ".indptr", view_span(matrix->indptr, 1))) {
            return false;
        }
    }
    for (const IndexArray& a : ids) {
        // The span is clamped to the array's real length; for example, length 100 over a 40-entry
        // view checks 40 entries, so prefix_span never reaches past the array.
        const std::int64_t length = a.length < a.view->shape[0] ? a.length : a.view->shape[0];
        if (!refuse_if_shared(a.name, "", prefix_span(*a.view, length))) {
            return false;
        }
    }
    return true;
}

}  // namespace velquarry::hybrid
