// The arguments that every top-k function shares, taken and checked once for both models' modules:
// the outputs top_items (n, k) int32 and top_scores (n, k) float32, and the optional exclusions
// exclude_indptr / exclude_indices, a CSR pair with one row per ranked row (SciPy's
// interactions[user_ids]).
//
// A function takes its own arguments and these (take), checks its own, then calls check() with
// the call's row and item counts and the arrays its kernel reads. Nothing is written before every
// check has passed, so a refused call leaves the outputs as they were; an empty call (no rows, or
// k = 0) is checked in full and then writes nothing.
//
//   TopKArguments args;
//   if (!args.take(top_items, top_scores, exclude_indptr, exclude_indices)) ...
//   if (!args.check(n_rows, "len(user_ids)", n_items, "item_representations", inputs, count)) ...
//   if (args.empty()) return None;
//   kernel(args.items_out(), args.scores_out(), args.k(), args.exclusions(), ...);
//
// The exclusions' row pointers are copied (as int64) before they are checked, so that nothing
// another thread writes meanwhile can move a row's bounds past the indices; the indices are read
// where they are, and the rows that are not in ascending order get room for a sorted copy, which
// the kernel's team makes (top_k.hpp). All of it is one block, owned here.
#pragma once

#include "array_arguments.hpp"
#include "pyref.hpp"
#include "top_k.hpp"

#include <cstdint>

namespace velquarry::top_k {

class TopKArguments {
public:
    TopKArguments() noexcept = default;
    TopKArguments(const TopKArguments&) = delete;
    TopKArguments& operator=(const TopKArguments&) = delete;
    ~TopKArguments();

    // Takes the four arguments (an exclusion array may be null, for an omitted argument, or
    // None): their types, element types and dimensions.
    bool take(PyObject* top_items, PyObject* top_scores, PyObject* exclude_indptr,
              PyObject* exclude_indices);

    // Checks the arguments against a call that ranks `n_items` items (the rows of the array
    // called `items_name`) for each of `n_rows` rows (`rows_name` says what counts them, e.g.
    // "len(user_ids)"), and that neither output shares memory with the other, with the
    // exclusions or with one of `inputs`. Then makes the exclusions' table of rows. False with
    // ValueError naming the argument (MemoryError when the table cannot be had).
    bool check(std::int64_t n_rows, const char* rows_name, std::int64_t n_items,
               const char* items_name, const NamedSpan* inputs, int count);

    // k = top_items.shape[1].
    std::int32_t k() const noexcept { return k_; }
    // No row, or k = 0: the call writes nothing.
    bool empty() const noexcept { return k_ == 0 || n_rows_ == 0; }
    // Row r's k results start at r * k.
    std::int32_t* items_out() const noexcept { return top_items_.data<std::int32_t>(); }
    float* scores_out() const noexcept { return top_scores_.data<float>(); }
    bool has_exclusions() const noexcept { return exclusions_.any(); }
    const Exclusions& exclusions() const noexcept { return exclusions_; }

private:
    bool check_outputs(std::int64_t n_rows, const char* rows_name);
    bool check_exclusion_rows(std::int64_t n_rows, const char* rows_name);
    bool check_excluded_items(std::int64_t n_items, const char* items_name) const;
    bool plan_exclusions();

    ArrayArgument top_items_, top_scores_, indptr_, indices_;
    std::int64_t n_rows_ = 0;
    std::int32_t k_ = 0;
    // The int64 copy of the row pointers (n_rows + 1), the rows' places (n_rows), then the room
    // for sorted copies of the rows not in ascending order.
    void* block_ = nullptr;
    Exclusions exclusions_;
};

}  // namespace velquarry::top_k
