// The arguments that every top-k function shares (see top_k_arguments.hpp).
#include "top_k_arguments.hpp"

#include <cstdlib>
#include <type_traits>

namespace velquarry::top_k {

namespace {

// PyErr_Format's %lld takes a long long, and std::int64_t need not be that type on every platform,
// so every int64 passed to a message goes through this cast.
long long ll(std::int64_t v) noexcept { return static_cast<long long>(v); }

// The largest int32. Item indices and k end up in int32 fields (Entry::item, top_items, Buffer's
// k), so counts above it are refused.
constexpr std::int64_t kMaxInt32 = 2147483647;

// Widens the caller's row pointers, int32 or int64, into the int64 head of block_, so that the
// checks and plan_rows read a single type.
template <class Ptr>
void copy_row_pointers(const Ptr* from, std::int64_t count, std::int64_t* to) noexcept {
    for (std::int64_t i = 0; i < count; ++i) to[i] = static_cast<std::int64_t>(from[i]);
}

// The position of the first of indices[0 .. count) outside [0, n_items), or -1. One pass
// without a branch first (it runs as vectors), then the search only when there is one.
template <class Idx>
std::int64_t first_outside(const Idx* indices, std::int64_t count, std::int64_t n_items) noexcept {
    using Unsigned = std::make_unsigned_t<Idx>;
    // check() has already refused n_items above kMaxInt32, so this limit fits even the 32-bit
    // unsigned type.
    const auto limit = static_cast<Unsigned>(n_items);
    Unsigned outside = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        // A negative index turns into a huge unsigned value, so one unsigned compare catches both
        // cases: with int32, -1 becomes 4294967295, which is >= any limit.
        outside |= static_cast<Unsigned>(static_cast<Unsigned>(indices[i]) >= limit);
    }
    if (outside == 0) return -1;
    // The second pass runs only when some index is out of range. It finds the first such position
    // with signed compares.
    for (std::int64_t i = 0; i < count; ++i) {
        if (indices[i] < 0 || indices[i] >= n_items) return i;
    }
    return -1;
}

}  // namespace

// block_ stays null when no exclusions were given, and std::free of null does nothing. A block
// left behind by a check that failed partway is freed here too.
TopKArguments::~TopKArguments() { std::free(block_); }

bool TopKArguments::take(PyObject* top_items, PyObject* top_scores, PyObject* exclude_indptr,
                         PyObject* exclude_indices) {
    // The && stops at the first argument that take() refuses. An exclusion argument that was not
    // passed (null) is handed on as None.
    return top_items_.take(top_items, "top_items", kInt32, 2, Direction::Out) &&
           top_scores_.take(top_scores, "top_scores", kFloat32, 2, Direction::Out) &&
           indptr_.take(exclude_indptr != nullptr ? exclude_indptr : Py_None, "exclude_indptr",
                        kInt32 | kInt64, 1, Direction::In, true) &&
           indices_.take(exclude_indices != nullptr ? exclude_indices : Py_None,
                         "exclude_indices", kInt32 | kInt64, 1, Direction::In, true);
}

bool TopKArguments::check_outputs(std::int64_t n_rows, const char* rows_name) {
    // The two outputs must agree in shape, because each row's k entries are written to both arrays
    // at the same positions.
    if (top_scores_.shape(0) != top_items_.shape(0) ||
        top_scores_.shape(1) != top_items_.shape(1)) {
        PyErr_Format(PyExc_ValueError, "top_scores has shape (%lld, %lld), but top_items has "
                     "shape (%lld, %lld)",
                     ll(top_scores_.shape(0)), ll(top_scores_.shape(1)), ll(top_items_.shape(0)),
                     ll(top_items_.shape(1)));
        return false;
    }
    if (top_items_.shape(0) != n_rows) {
        PyErr_Format(PyExc_ValueError, "top_items has %lld rows, expected %s = %lld",
                     ll(top_items_.shape(0)), rows_name, ll(n_rows));
        return false;
    }
    // k_ is an int32, and a Buffer is built from it, so the column count must fit.
    if (top_items_.shape(1) > kMaxInt32) {
        PyErr_Format(PyExc_ValueError, "top_items has %lld columns; k can be at most %lld",
                     ll(top_items_.shape(1)), ll(kMaxInt32));
        return false;
    }
    // These fields are set only after every output check has passed. plan_exclusions later reads
    // n_rows_.
    n_rows_ = n_rows;
    k_ = static_cast<std::int32_t>(top_items_.shape(1));
    return true;
}

// The pairing and the row pointers, checked on their int64 copy at the head of block_.
bool TopKArguments::check_exclusion_rows(std::int64_t n_rows, const char* rows_name) {
    if (indptr_.absent() != indices_.absent()) {
        const ArrayArgument& given = indptr_.absent() ? indices_ : indptr_;
        const ArrayArgument& missing = indptr_.absent() ? indptr_ : indices_;
        PyErr_Format(PyExc_ValueError, "%s is given without %s; pass both or neither",
                     given.name(), missing.name());
        return false;
    }
    if (indptr_.absent()) return true;
    // There must be one pointer per row plus the closing one.
    if (indptr_.len() != n_rows + 1) {
        PyErr_Format(PyExc_ValueError, "exclude_indptr has %lld entries, expected %s + 1 = %lld",
                     ll(indptr_.len()), rows_name, ll(n_rows + 1));
        return false;
    }
    // The block holds n_rows + 1 row pointers followed by n_rows placed[] entries. For n_rows = 3
    // that is 7 int64s, 56 bytes. calloc also rejects a product that overflows.
    block_ = std::calloc(static_cast<std::size_t>(2 * n_rows + 1), sizeof(std::int64_t));
    if (block_ == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    auto* indptr = static_cast<std::int64_t*>(block_);
    if (indptr_.dtype() == kInt64) {
        copy_row_pointers(indptr_.data<const std::int64_t>(), n_rows + 1, indptr);
    } else {
        copy_row_pointers(indptr_.data<const std::int32_t>(), n_rows + 1, indptr);
    }
    // Together with the checks below, this makes every row a non-empty or empty slice of
    // exclude_indices, never a negative or out-of-bounds one.
    if (indptr[0] != 0) {
        PyErr_Format(PyExc_ValueError, "exclude_indptr[0] is %lld; expected 0", ll(indptr[0]));
        return false;
    }
    for (std::int64_t r = 0; r < n_rows; ++r) {
        if (indptr[r + 1] < indptr[r]) {
            PyErr_Format(PyExc_ValueError,
                         "exclude_indptr[%lld] is %lld, less than exclude_indptr[%lld] = %lld",
                         ll(r + 1), ll(indptr[r + 1]), ll(r), ll(indptr[r]));
            return false;
        }
    }
    // The last pointer must equal the length of exclude_indices, so the rows cover every entry
    // exactly.
    if (indptr[n_rows] != indices_.len()) {
        PyErr_Format(PyExc_ValueError,
                     "exclude_indptr[%lld] is %lld, but exclude_indices has %lld entries",
                     ll(n_rows), ll(indptr[n_rows]), ll(indices_.len()));
        return false;
    }
    return true;
}

// Every excluded item is a row of the items (all of exclude_indices is covered by the rows).
bool TopKArguments::check_excluded_items(std::int64_t n_items, const char* items_name) const {
    if (indices_.absent()) return true;
    const std::int64_t count = indices_.len();
    std::int64_t at;
    std::int64_t value;
    if (indices_.dtype() == kInt64) {
        const auto* indices = indices_.data<const std::int64_t>();
        at = first_outside(indices, count, n_items);
        // Position 0 is read only when an index was found outside the range; otherwise value is
        // unused.
        value = at >= 0 ? indices[at] : 0;
    } else {
        const auto* indices = indices_.data<const std::int32_t>();
        at = first_outside(indices, count, n_items);
        value = at >= 0 ? indices[at] : 0;
    }
    if (at < 0) return true;
    PyErr_Format(PyExc_ValueError, "exclude_indices[%lld] is %lld, not a row of %s (%lld rows)",
                 ll(at), ll(value), items_name, ll(n_items));
    return false;
}

// The rows' places, and room for the rows to sort: block_ grows once, to its final size.
bool TopKArguments::plan_exclusions() {
    auto* indptr = static_cast<std::int64_t*>(block_);
    const bool wide = indices_.dtype() == kInt64;
    // placed[] follows the n_rows_ + 1 int64 row pointers in the block.
    std::int64_t* placed = indptr + n_rows_ + 1;
    const std::int64_t copied =
        wide ? plan_rows(indptr, indices_.data<const std::int64_t>(), n_rows_, placed)
             : plan_rows(indptr, indices_.data<const std::int32_t>(), n_rows_, placed);
    // The byte size of the head is a multiple of 8, so copies that start right after it are
    // aligned for int64 as well as int32.
    const std::size_t head = static_cast<std::size_t>(2 * n_rows_ + 1) * sizeof(std::int64_t);
    // When every row is already ascending, nothing is copied and the block keeps its size. The
    // copies pointer then marks the block's end and is never read, because every placed[] entry is
    // -1.
    if (copied > 0) {
        const std::size_t copies = static_cast<std::size_t>(copied) * (wide ? 8 : 4);
        // realloc may move the block, so indptr and placed are derived again from the new address.
        // If realloc fails, the old block is still held and is freed by the destructor.
        void* grown = std::realloc(block_, head + copies);
        if (grown == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        block_ = grown;
        indptr = static_cast<std::int64_t*>(block_);
        placed = indptr + n_rows_ + 1;
    }
    char* copies = static_cast<char*>(block_) + head;
    if (wide) {
        exclusions_ = Exclusions(indptr, indices_.data<const std::int64_t>(), placed,
                                 reinterpret_cast<std::int64_t*>(copies));
    } else {
        exclusions_ = Exclusions(indptr, indices_.data<const std::int32_t>(), placed,
                                 reinterpret_cast<std::int32_t*>(copies));
    }
    return true;
}

bool TopKArguments::check(std::int64_t n_rows, const char* rows_name, std::int64_t n_items,
                          const char* items_name, const NamedSpan* inputs, int count) {
    // Checked first, because first_outside relies on n_items fitting an int32 limit.
    if (n_items > kMaxInt32) {
        PyErr_Format(PyExc_ValueError, "%s has %lld rows; at most %lld items can be ranked",
                     items_name, ll(n_items), ll(kMaxInt32));
        return false;
    }
    // check_outputs must succeed before plan_exclusions, which uses the n_rows_ that check_outputs
    // stores.
    if (!check_outputs(n_rows, rows_name) || !check_exclusion_rows(n_rows, rows_name) ||
        !check_excluded_items(n_items, items_name)) {
        return false;
    }
    const NamedSpan exclusions[2] = {{"exclude_indptr", indptr_.span()},
                                     {"exclude_indices", indices_.span()}};
    const NamedSpan items[1] = {{"top_items", top_items_.span()}};
    // check_apart tests each output against the other output, against both exclusion arrays and
    // against the caller's inputs.
    if (!check_apart(top_scores_, items, 1) || !check_apart(top_items_, exclusions, 2) ||
        !check_apart(top_scores_, exclusions, 2) || !check_apart(top_items_, inputs, count) ||
        !check_apart(top_scores_, inputs, count)) {
        return false;
    }
    // When empty() holds or no exclusions were given, exclusions_ stays default-built, and then
    // contains() returns false for every item.
    return empty() || indptr_.absent() || plan_exclusions();
}

}  // namespace velquarry::top_k
