// Per-row top-k selection, shared by the top-k kernels of every model: the order of entries, a
// buffer of a row's k best entries, and the items each row leaves out. Pure C++ (no Python), no
// allocation: every buffer lies in memory the caller hands in.
//
// API
//   Entry{score, item}, ranks_before(a, b)
//       The order: higher score first; equal scores (+0.0 == -0.0) by lower item index; a NaN
//       after every number, NaNs among themselves by index. It is total over distinct items, so
//       the k best of any set of items are one set, whatever order they are offered in.
//   Buffer(slots, k)
//       A row's best entries so far, over `slots` (k entries of the caller's memory), as a heap
//       whose root is the worst entry held (four children per node). offer(score, item) inserts
//       an entry when the buffer is not full or the entry ranks before the worst (O(log k) either
//       way, so filling it costs O(k log k)). A kernel that visits a row's items in ascending
//       index, each after every item already offered, tests a score first:
//         - may_enter(score), exactly: not full, or the worst is a NaN and the score is not, or
//           the score is above the worst's;
//         - vectorised: a score can enter only where !(score <= bar()); bar() is a NaN until the
//           buffer is full, then the worst's score, so one compare of a whole vector against it
//           passes every score that may enter (and a NaN, which offer() then refuses).
//       absorb(other) offers every entry of another buffer of the same row (a thread's share of
//       the items): whatever the split, the buffers that absorb the others in any order end with
//       the same k entries. write(items, scores) writes the entries best first, the slots left
//       over as item -1 and score -inf, and leaves the buffer empty for another row.
//   Exclusions
//       The items that each row of a call leaves out, from a CSR pair whose entries may be
//       unsorted and may repeat. Built by the caller (the argument glue) over memory it holds:
//       its copy of the row pointers as int64, one int64 per row that says where the row is
//       searched (-1: in place, in the caller's sorted indices; else the offset of its sorted copy)
//       and room for those copies. plan_rows() fills that per-row table and counts the copies.
//       prepare(begin, end) copies and sorts the copied rows among [begin, end), so that each
//       thread of a team prepares its own share; contains(row, item) is a binary search, made
//       only for the candidates that would otherwise enter a buffer.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace velquarry::top_k {

// ---------------------------------------------------------------------------------------------
// Order

struct Entry {
    float score;
    std::int32_t item;
};

// An integer that orders entries as ranks_before does, the larger first: the score's order in
// the high half (every NaN lowest, +0.0 and -0.0 one value), the complement of the item in the
// low half. Formed without a branch, so that a heap's comparisons do not depend on predictions.
[[gnu::always_inline]] inline std::uint64_t rank_key(Entry e) noexcept {
    const auto bits = std::bit_cast<std::uint32_t>(e.score);
    const std::uint32_t magnitude = bits & 0x7fffffffu;
    std::uint32_t order = (bits >> 31) != 0 ? ~bits : bits | 0x80000000u;
    order = magnitude == 0 ? 0x80000000u : order;
    order = magnitude > 0x7f800000u ? 0u : order;
    return (std::uint64_t{order} << 32) | (0xffffffffu - static_cast<std::uint32_t>(e.item));
}

// Whether `a` ranks before `b` (items are not negative).
[[gnu::always_inline]] inline bool ranks_before(Entry a, Entry b) noexcept {
    return rank_key(a) > rank_key(b);
}

// ---------------------------------------------------------------------------------------------
// A row's k best entries

class Buffer {
public:
    Buffer() noexcept = default;
    // An empty buffer over slots[0 .. k).
    Buffer(Entry* slots, std::int32_t k) noexcept : slots_(slots), k_(k), bar_(empty_bar(k)) {}

    std::int32_t size() const noexcept { return size_; }
    bool full() const noexcept { return size_ == k_; }

    // NaN until the buffer is full, then the worst entry's score (+inf when k is 0, which only a
    // NaN passes and offer() refuses).
    float bar() const noexcept { return bar_; }

    // Whether an entry with this score, for an item above every item offered so far, would enter.
    bool may_enter(float score) const noexcept {
        if (size_ < k_) return true;
        if (k_ == 0) return false;
        const float worst = slots_[0].score;
        return worst != worst ? score == score : score > worst;
    }

    void offer(float score, std::int32_t item) noexcept {
        const Entry entry{score, item};
        const std::uint64_t key = rank_key(entry);
        if (size_ < k_) {
            std::int32_t i = size_++;
            while (i > 0) {
                const std::int32_t parent = (i - 1) / kArity;
                if (!(rank_key(slots_[parent]) > key)) break;
                slots_[i] = slots_[parent];
                i = parent;
            }
            slots_[i] = entry;
            if (size_ == k_) bar_ = slots_[0].score;
            return;
        }
        if (k_ == 0 || !(key > rank_key(slots_[0]))) return;
        sift_down(entry, key, size_);
        bar_ = slots_[0].score;
    }

    // Offers every entry of `other`, which is left as it was.
    void absorb(const Buffer& other) noexcept {
        for (std::int32_t i = 0; i < other.size_; ++i) {
            offer(other.slots_[i].score, other.slots_[i].item);
        }
    }

    // items[0 .. k) and scores[0 .. k): the entries best first, then item -1 and score -inf.
    // The buffer is empty afterwards.
    void write(std::int32_t* items, float* scores) noexcept {
        // Heap sort: the worst of the n left goes to position n - 1.
        for (std::int32_t n = size_; n > 1; --n) {
            const Entry worst = slots_[0];
            sift_down(slots_[n - 1], rank_key(slots_[n - 1]), n - 1);
            slots_[n - 1] = worst;
        }
        for (std::int32_t i = 0; i < size_; ++i) {
            items[i] = slots_[i].item;
            scores[i] = slots_[i].score;
        }
        for (std::int32_t i = size_; i < k_; ++i) {
            items[i] = -1;
            scores[i] = -std::numeric_limits<float>::infinity();
        }
        size_ = 0;
        bar_ = empty_bar(k_);
    }

private:
    static float empty_bar(std::int32_t k) noexcept {
        return k > 0 ? std::numeric_limits<float>::quiet_NaN()
                     : std::numeric_limits<float>::infinity();
    }

    // Puts `entry` (whose key is `key`) at the root of the first n slots and moves it down to
    // its place: below every child that ranks after it, at each level the worst of them.
    void sift_down(Entry entry, std::uint64_t key, std::int32_t n) noexcept {
        std::int32_t i = 0;
        for (;;) {
            const std::int32_t first = kArity * i + 1;
            if (first >= n) break;
            const std::int32_t last = n - first < kArity ? n : first + kArity;
            std::int32_t worst = first;
            std::uint64_t worst_key = rank_key(slots_[first]);
            for (std::int32_t c = first + 1; c < last; ++c) {
                const std::uint64_t c_key = rank_key(slots_[c]);
                const bool worse = c_key < worst_key;
                worst = worse ? c : worst;
                worst_key = worse ? c_key : worst_key;
            }
            if (!(key > worst_key)) break;
            slots_[i] = slots_[worst];
            i = worst;
        }
        slots_[i] = entry;
    }

    // Children per node: four halve the depth of a binary heap, and a node's children lie in one
    // cache line or two.
    static constexpr std::int32_t kArity = 4;

    Entry* slots_ = nullptr;
    std::int32_t k_ = 0;
    std::int32_t size_ = 0;
    float bar_ = std::numeric_limits<float>::infinity();
};

// ---------------------------------------------------------------------------------------------
// Exclusions

namespace detail {

template <class Idx>
bool sorted_contains(const Idx* row, std::int64_t count, std::int32_t item) noexcept {
    const Idx key = static_cast<Idx>(item);
    if (count == 0 || key < row[0] || row[count - 1] < key) return false;
    return std::binary_search(row, row + count, key);
}

}  // namespace detail

// For rows [0, rows) of a CSR pair whose row pointers `indptr` (as int64, rows + 1 of them) the
// caller has checked: placed[r] = -1 for a row whose entries are in ascending order (searched in
// place), else the offset of its copy among the copies, which follow each other in row order.
// Returns the number of entries copied.
template <class Idx>
std::int64_t plan_rows(const std::int64_t* indptr, const Idx* indices, std::int64_t rows,
                       std::int64_t* placed) noexcept {
    std::int64_t copied = 0;
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::int64_t begin = indptr[r];
        const std::int64_t end = indptr[r + 1];
        std::int64_t i = begin + 1;
        while (i < end && !(indices[i] < indices[i - 1])) ++i;
        if (i >= end) {
            placed[r] = -1;
        } else {
            placed[r] = copied;
            copied += end - begin;
        }
    }
    return copied;
}

class Exclusions {
public:
    // No row excludes anything.
    Exclusions() noexcept = default;

    // Rows of the CSR pair (indptr as int64, indices of int32 or int64), with placed[] as
    // plan_rows() filled it and `copies` holding as many entries as it counted.
    template <class Idx>
    Exclusions(const std::int64_t* indptr, const Idx* indices, const std::int64_t* placed,
               Idx* copies) noexcept
        : indptr_(indptr),
          indices_(indices),
          placed_(placed),
          copies_(copies),
          wide_(sizeof(Idx) == 8) {
        static_assert(std::is_same_v<Idx, std::int32_t> || std::is_same_v<Idx, std::int64_t>);
    }

    bool any() const noexcept { return indptr_ != nullptr; }

    // Copies and sorts the rows among [begin, end) that are not searched in place.
    void prepare(std::int64_t begin, std::int64_t end) const noexcept {
        if (indptr_ == nullptr) return;
        if (wide_) {
            prepare_rows<std::int64_t>(begin, end);
        } else {
            prepare_rows<std::int32_t>(begin, end);
        }
    }

    // Whether row `row` (prepared) leaves out `item`.
    bool contains(std::int64_t row, std::int32_t item) const noexcept {
        if (indptr_ == nullptr) return false;
        return wide_ ? row_contains<std::int64_t>(row, item)
                     : row_contains<std::int32_t>(row, item);
    }

private:
    template <class Idx>
    void prepare_rows(std::int64_t begin, std::int64_t end) const noexcept {
        const Idx* indices = static_cast<const Idx*>(indices_);
        Idx* copies = static_cast<Idx*>(copies_);
        for (std::int64_t r = begin; r < end; ++r) {
            if (placed_[r] < 0) continue;
            const Idx* first = indices + indptr_[r];
            const Idx* last = indices + indptr_[r + 1];
            Idx* copy = copies + placed_[r];
            std::copy(first, last, copy);
            std::sort(copy, copy + (last - first));
        }
    }

    template <class Idx>
    bool row_contains(std::int64_t row, std::int32_t item) const noexcept {
        const std::int64_t count = indptr_[row + 1] - indptr_[row];
        const Idx* entries = placed_[row] < 0
                                 ? static_cast<const Idx*>(indices_) + indptr_[row]
                                 : static_cast<const Idx*>(copies_) + placed_[row];
        return detail::sorted_contains(entries, count, item);
    }

    const std::int64_t* indptr_ = nullptr;
    const void* indices_ = nullptr;
    const std::int64_t* placed_ = nullptr;
    void* copies_ = nullptr;
    bool wide_ = false;
};

}  // namespace velquarry::top_k
