// The top-k ending of the user-by-item core (lane_scores.hpp), shared by both models' top-k
// kernels: each register block of scores is compared with each user's bar at once (one vector
// compare per user and item vector, into a mask of lanes); only the lanes past it are tested
// exactly, looked up among the user's exclusions, and offered to its buffer (top_k.hpp). Past
// the first panels almost no block has a candidate, so the ending costs a few compares per block.
// Pure C++.
//
// TopKSink<L, Transform> takes the block's sums through Transform first (Identity for the dot
// product and the models' scores; a cosine turns the sums into its quotients, lane by lane), so
// the buffers rank the values the call returns.
//
// TopKBuffers holds the buffers of a call: `parts` groups of `rows` buffers of k entries each.
// A team that splits the users gives each thread a group for the chunk of users it is scoring;
// one that splits the items gives each item share a group for all of its users, and merge_rows()
// then folds a user's groups into the first in share order. The order is total, so the merged k
// are the same whatever the split.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lane_scores.hpp"
#include "simd.hpp"
#include "top_k.hpp"

namespace velquarry::top_k {

// The candidates of one user: the items first_item + c for the set bits c of `lanes` (scores
// not below the buffer's bar when the block was tested), each tested exactly (the bar rises as
// entries come in), then looked up among the row's exclusions, then offered. Out of line: most
// blocks have none.
[[gnu::noinline]] inline void offer_candidates(Buffer& buffer, const Exclusions& excluded,
                                               std::int64_t row, std::int64_t first_item,
                                               const float* scores, std::uint64_t lanes) noexcept {
    while (lanes != 0) {
        const int c = __builtin_ctzll(lanes);
        lanes &= lanes - 1;
        const float s = scores[c];
        if (!buffer.may_enter(s)) continue;
        const auto item = static_cast<std::int32_t>(first_item + c);
        if (excluded.contains(row, item)) continue;
        buffer.offer(s, item);
    }
}

// The sums as they are.
struct Identity {
    template <class L, int U>
    [[gnu::always_inline]] void operator()(std::int64_t, std::int64_t,
                                           lanes::BlockSums<L, U>&) const noexcept {}
};

template <class L, class Transform = Identity>
struct TopKSink {
    Buffer* buffers;          // of users 0 .. of the rows the core scores
    std::int64_t first_row;   // the call's row (its exclusion row) of user 0
    const Exclusions* excluded;
    Transform transform{};

    template <int U>
    [[gnu::always_inline]] void block(std::int64_t b, std::int64_t j, int cols,
                                      const lanes::BlockSums<L, U>& sums) const noexcept {
        constexpr int n = L::float_lanes;
        constexpr int nv = lanes::ScoreBlock<L>::item_vectors;
        constexpr int nr = lanes::ScoreBlock<L>::items;
        lanes::BlockSums<L, U> acc;
        std::memcpy(&acc, &sums, sizeof acc);
        transform.template operator()<L, U>(first_row + b, j, acc);
        // A mask of the lanes not below each user's bar: one compare per user and vector.
        const std::uint64_t real = cols >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << cols) - 1;
#pragma GCC unroll 8
        for (int u = 0; u < U; ++u) {
            const float bar = buffers[b + u].bar();
            std::uint64_t lanes = 0;
#pragma GCC unroll 4
            for (int v = 0; v < nv; ++v) {
                lanes |= std::uint64_t{simd::lanes_not_below<L>(acc[u][v], bar)} << (v * n);
            }
            lanes &= real;
            if (lanes == 0) continue;
            float scores[nr];
            for (int v = 0; v < nv; ++v) {
                lanes::store_vector(scores + v * n, acc[u][v]);
            }
            offer_candidates(buffers[b + u], *excluded, first_row + b + u, j, scores, lanes);
        }
    }
};

// The buffers of a call, over one block of memory that the glue allocates before the kernel.
class TopKBuffers {
public:
    TopKBuffers() = default;
    TopKBuffers(const TopKBuffers&) = delete;
    TopKBuffers& operator=(const TopKBuffers&) = delete;
    ~TopKBuffers() { std::free(block_); }

    // Bytes of `parts` x `rows` buffers of k entries.
    static std::int64_t bytes(std::int64_t parts, std::int64_t rows, std::int32_t k) noexcept {
        return parts * rows * (std::int64_t{k} * std::int64_t{sizeof(Entry)} +
                               std::int64_t{sizeof(Buffer)});
    }

    // False when the memory cannot be had.
    bool allocate(std::int64_t parts, std::int64_t rows, std::int32_t k) noexcept {
        const std::int64_t n = bytes(parts, rows, k);
        block_ = std::malloc(static_cast<std::size_t>(n > 0 ? n : 1));
        if (block_ == nullptr) return false;
        rows_ = rows;
        k_ = k;
        buffers_ = static_cast<Buffer*>(block_);
        entries_ = reinterpret_cast<Entry*>(buffers_ + parts * rows);
        return true;
    }

    // Buffers `first` .. first + count - 1 of group `part`, emptied.
    Buffer* start(std::int64_t part, std::int64_t first, std::int64_t count) const noexcept {
        Buffer* group = buffers_ + part * rows_ + first;
        for (std::int64_t i = 0; i < count; ++i) {
            group[i] = Buffer(entries_ + (part * rows_ + first + i) * k_, k_);
        }
        return group;
    }

    // Writes `count` buffers from `group` into output rows first .. (k each).
    void write(Buffer* group, std::int64_t first, std::int64_t count, std::int32_t* items,
               float* scores) const noexcept {
        for (std::int64_t i = 0; i < count; ++i) {
            group[i].write(items + (first + i) * k_, scores + (first + i) * k_);
        }
    }

    // Rows [begin, end): groups 1 .. parts - 1 folded into group 0 in order, then written.
    void merge_rows(std::int64_t begin, std::int64_t end, int parts, std::int32_t* items,
                    float* scores) const noexcept {
        for (std::int64_t r = begin; r < end; ++r) {
            for (int p = 1; p < parts; ++p) {
                buffers_[r].absorb(buffers_[p * rows_ + r]);
            }
            buffers_[r].write(items + r * k_, scores + r * k_);
        }
    }

private:
    void* block_ = nullptr;
    Buffer* buffers_ = nullptr;
    Entry* entries_ = nullptr;
    std::int64_t rows_ = 0;
    std::int32_t k_ = 0;
};

// Every slot of rows [0, rows) empty: item -1 and score -inf (a call with no item at all).
inline void write_empty(std::int64_t rows, std::int32_t k, std::int32_t* items,
                        float* scores) noexcept {
    for (std::int64_t i = 0; i < rows * k; ++i) {
        items[i] = -1;
        scores[i] = -__builtin_inff();
    }
}

}  // namespace velquarry::top_k
