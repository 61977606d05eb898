// Lane-wise scoring kernels: dot products (and cosines) of many independent vector pairs.
//
// Every kernel here is written once as a template over a lane tag of common/simd.hpp (Baseline,
// Avx2, Avx512) and runs independent sums side by side, one per lane. A lane is one (user, item)
// score or one row pair; it adds its rounded products one at a time in ascending k from +0.0,
// exactly as dot() does, so every lane's value equals bit for bit the scalar sum and no path
// depends on the vector width. Loops compare k with dim - w, or the components left (dim - k) with
// w, never k + w with dim, which could pass 2^31 - 1 for a row that long. Pure C++.
//
// Row pairs (dot_rows, cosine_sums_rows) go two groups of W at a time (W = 8, or 4 on the
// baseline unit). A row is contiguous in k, so a W x W block of products is formed row by row
// (lane = k), then transposed in registers so that one vector holds the k-th product of all W
// rows (lane = row), and the W vectors are added in ascending k. Users x items, one lane per
// item, live in common/lane_scores.hpp, shared with the hybrid model.
#pragma once

#include <cstdint>
#include <cstring>

#include "../../../common/array_view.hpp"
#include "../../../common/lane_scores.hpp"
#include "../../../common/simd.hpp"
#include "two_tower.hpp"

namespace velquarry::two_tower {

// ---------------------------------------------------------------------------------------------
// Row pairs
//
// Rows go side by side in vectors of W = min(8, N) lanes, in two independent groups of W rows so
// that two chains of additions overlap (each lane's own sum is one chain of dependent adds).
// Eight lanes at most, because the transposition of a W x W block then needs only shuffles within
// 128-bit halves and one exchange of halves, which cost far less than the cross-lane permutes of a
// 16 x 16 block.

template <class L>
struct RowBlock {
    static constexpr int width = L::float_lanes < 8 ? L::float_lanes : 8;
    static constexpr int groups = 2;
    static constexpr int rows = width * groups;
};

template <class L>
using RowLanes = simd::Vector<float, RowBlock<L>::width>;

// The most row pairs of any lane tag's block: a batch has at most this many rows per block.
inline constexpr int kMaxBlockRows = RowBlock<simd::Avx512>::rows;

using lanes::load_vector;
using lanes::store_vector;
using lanes::transpose;

// The rows of a block, count <= rows of them; the missing ones repeat the last (their lanes are
// computed and discarded).
template <int R>
[[gnu::always_inline]] inline void block_rows(const float* const* a, const float* const* b,
                                              int count, const float* (&ra)[R],
                                              const float* (&rb)[R]) noexcept {
    const int last = count > 1 ? count - 1 : 0;
    for (int r = 0; r < R; ++r) {
        ra[r] = a[r < count ? r : last];
        rb[r] = b[r < count ? r : last];
    }
}

// Components of each row that one pass of the row kernels reads: the block's rows are read one
// after the other over this many components each, so that memory is walked in address order (the
// hardware prefetchers follow that, not a walk down the block's columns); the values wait in a
// stack block until the pass transposes them.
inline constexpr int kPassFloats = 64;

// out[r] = dot(a[r], b[r], dim) for r < count (1 <= count <= RowBlock<L>::rows).
template <class L>
inline void dot_rows(const float* const* a, const float* const* b, int count, std::int32_t dim,
                     float* out) noexcept {
    constexpr int w = RowBlock<L>::width;
    constexpr int g = RowBlock<L>::groups;
    using V = RowLanes<L>;
    const float* ra[w * g];
    const float* rb[w * g];
    block_rows(a, b, count, ra, rb);
    V acc[g] = {};
    std::int32_t k = 0;
    while (k <= dim - w) {
        const int chunks = (dim - k) / w < kPassFloats / w ? (dim - k) / w : kPassFloats / w;
        // The products, row by row: staged[r][c] holds components k + c*w .. of row r.
        V staged[w * g][kPassFloats / w];
        for (int r = 0; r < w * g; ++r) {
            for (int c = 0; c < chunks; ++c) {
                staged[r][c] = load_vector<V>(ra[r] + k + c * w) * load_vector<V>(rb[r] + k + c * w);
            }
        }
        for (int c = 0; c < chunks; ++c) {
#pragma GCC unroll 2
            for (int group = 0; group < g; ++group) {
                V p[w];
#pragma GCC unroll 8
                for (int r = 0; r < w; ++r) {
                    p[r] = staged[group * w + r][c];
                }
                transpose(p);
#pragma GCC unroll 8
                for (int j = 0; j < w; ++j) {
                    acc[group] = acc[group] + p[j];
                }
            }
        }
        k += chunks * w;
    }
    float sums[w * g];
    for (int group = 0; group < g; ++group) {
        store_vector(sums + group * w, acc[group]);
    }
    for (int r = 0; r < count; ++r) {
        float s = sums[r];
        for (std::int32_t j = k; j < dim; ++j) {
            s = s + ra[r][j] * rb[r][j];
        }
        out[r] = s;
    }
}

// The three sums of a cosine for count <= RowBlock<L>::rows row pairs, in one pass over each row
// pair: dot[r] = sum a*b, aa[r] = sum a*a, bb[r] = sum b*b, each in ascending k from +0.0.
template <class L>
inline void cosine_sums_rows(const float* const* a, const float* const* b, int count,
                             std::int32_t dim, float* dot, float* aa, float* bb) noexcept {
    constexpr int w = RowBlock<L>::width;
    constexpr int g = RowBlock<L>::groups;
    using V = RowLanes<L>;
    const float* ra[w * g];
    const float* rb[w * g];
    block_rows(a, b, count, ra, rb);
    V acc[3][g] = {};
    std::int32_t k = 0;
    while (dim - k >= w) {
        const int chunks = (dim - k) / w < kPassFloats / w ? (dim - k) / w : kPassFloats / w;
        V staged_a[w * g][kPassFloats / w];
        V staged_b[w * g][kPassFloats / w];
        for (int r = 0; r < w * g; ++r) {
            for (int c = 0; c < chunks; ++c) {
                staged_a[r][c] = load_vector<V>(ra[r] + k + c * w);
            }
            for (int c = 0; c < chunks; ++c) {
                staged_b[r][c] = load_vector<V>(rb[r] + k + c * w);
            }
        }
        for (int c = 0; c < chunks; ++c) {
#pragma GCC unroll 2
            for (int group = 0; group < g; ++group) {
                V p[3][w];
#pragma GCC unroll 8
                for (int r = 0; r < w; ++r) {
                    const V x = staged_a[group * w + r][c];
                    const V y = staged_b[group * w + r][c];
                    p[0][r] = x * y;
                    p[1][r] = x * x;
                    p[2][r] = y * y;
                }
#pragma GCC unroll 3
                for (int s = 0; s < 3; ++s) {
                    transpose(p[s]);
#pragma GCC unroll 8
                    for (int j = 0; j < w; ++j) {
                        acc[s][group] = acc[s][group] + p[s][j];
                    }
                }
            }
        }
        k += chunks * w;
    }
    float sums[3][w * g];
    for (int s = 0; s < 3; ++s) {
        for (int group = 0; group < g; ++group) {
            store_vector(sums[s] + group * w, acc[s][group]);
        }
    }
    for (int r = 0; r < count; ++r) {
        float x = sums[0][r];
        float y = sums[1][r];
        float z = sums[2][r];
        for (std::int32_t j = k; j < dim; ++j) {
            const float u = ra[r][j];
            const float v = rb[r][j];
            x = x + u * v;
            y = y + u * u;
            z = z + v * v;
        }
        dot[r] = x;
        aa[r] = y;
        bb[r] = z;
    }
}

}  // namespace velquarry::two_tower
