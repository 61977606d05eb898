// Lane-wise scoring kernels: dot products (and cosines) of many independent vector pairs.
//
// Every kernel here is written once as a template over a lane tag of common/simd.hpp (Baseline,
// Avx2, Avx512) and runs independent sums side by side, one per lane. A lane is one (user, item)
// score or one row pair; it adds its rounded products one at a time in ascending k from +0.0,
// exactly as dot() does, so every lane's value equals bit for bit the scalar sum and no path
// depends on the vector width. Loops compare k with dim - w, or the components left (dim - k) with
// w, never k + w with dim, which could pass 2^31 - 1 for a row that long. Pure C++.
//
// Two shapes of lanes:
// - Row pairs (dot_rows, cosine_sums_rows): two groups of W row pairs at a time (W = 8, or 4 on
//   the baseline unit). A row is contiguous in k, so a W x W block of products is formed row by
//   row (lane = k), then transposed in registers so that one vector holds the k-th product of all
//   W rows (lane = row), and the W vectors are added in ascending k.
// - Users x items (score_block): the items' vectors are packed into tiles of NR items, transposed
//   (element (k, c) at k * NR + c), so one run of NR floats holds component k of NR items; the
//   k-th components of U users are broadcast against it and U x NR sums stay in registers while k
//   runs (8 users x 32 items with 512-bit vectors).
#pragma once

#include <cstdint>
#include <cstring>

#include "../../../common/array_view.hpp"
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

template <class V>
[[gnu::always_inline]] inline V load_vector(const float* p) noexcept {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
[[gnu::always_inline]] inline void store_vector(float* p, const V& v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

// In place: lane c of v[r] becomes lane r of v[c], for 4 or 8 lanes.
template <class V>
[[gnu::always_inline]] inline void transpose(V* v) noexcept {
    constexpr int n = sizeof(V) / sizeof(float);
    static_assert(n == 4 || n == 8);
    if constexpr (n == 4) {
        const V t0 = __builtin_shufflevector(v[0], v[1], 0, 4, 1, 5);
        const V t1 = __builtin_shufflevector(v[0], v[1], 2, 6, 3, 7);
        const V t2 = __builtin_shufflevector(v[2], v[3], 0, 4, 1, 5);
        const V t3 = __builtin_shufflevector(v[2], v[3], 2, 6, 3, 7);
        v[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
        v[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
        v[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
        v[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    } else {
        V t[8];
        V u[8];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            t[2 * i] = __builtin_shufflevector(v[2 * i], v[2 * i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
            t[2 * i + 1] = __builtin_shufflevector(v[2 * i], v[2 * i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
        }
#pragma GCC unroll 2
        for (int i = 0; i < 2; ++i) {
            // Components 0, 1 (and 4, 5 above) of four rows, then 2, 3 (and 6, 7).
            u[4 * i + 0] = __builtin_shufflevector(t[4 * i], t[4 * i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            u[4 * i + 1] = __builtin_shufflevector(t[4 * i], t[4 * i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
            u[4 * i + 2] = __builtin_shufflevector(t[4 * i + 1], t[4 * i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
            u[4 * i + 3] = __builtin_shufflevector(t[4 * i + 1], t[4 * i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
        }
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) {
            v[c] = __builtin_shufflevector(u[c], u[c + 4], 0, 1, 2, 3, 8, 9, 10, 11);
            v[c + 4] = __builtin_shufflevector(u[c], u[c + 4], 4, 5, 6, 7, 12, 13, 14, 15);
        }
    }
}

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

// ---------------------------------------------------------------------------------------------
// Users x items

// Items of one packed tile, and users of one register block, for a lane tag: two vectors of items
// by 8 users with 512-bit vectors (16 sums in registers), by 4 users with narrower ones.
template <class L>
struct ScoreBlock {
    static constexpr int item_vectors = 2;
    static constexpr int items = L::float_lanes * item_vectors;
    static constexpr int users = L::float_lanes >= 16 ? 8 : 4;
};

// The widest tile of any lane tag: buffers sized by it hold the tiles of every unit.
inline constexpr int kMaxTileItems = ScoreBlock<simd::Avx512>::items;

// Packs `count` <= NR item vectors (rows first .. first + count - 1 of `items`, O components) into
// one tile: component k of item c at tile[k * NR + c]; columns past count are +0.0. Groups of W
// items go through the row kernels' register transposition, W components at a time.
template <class L>
inline void pack_tile(const ArrayView& items, std::int32_t first, int count, std::int32_t O,
                      float* tile) noexcept {
    constexpr int nr = ScoreBlock<L>::items;
    constexpr int w = RowBlock<L>::width;
    static_assert(nr % w == 0);
    using V = RowLanes<L>;
    int c0 = 0;
    for (; c0 + w <= count; c0 += w) {
        const float* rows[w];
        for (int r = 0; r < w; ++r) {
            rows[r] = items.row<const float>(first + c0 + r);
        }
        std::int32_t k = 0;
        for (; O - k >= w; k += w) {
            V v[w];
#pragma GCC unroll 8
            for (int r = 0; r < w; ++r) {
                v[r] = load_vector<V>(rows[r] + k);
            }
            transpose(v);
#pragma GCC unroll 8
            for (int j = 0; j < w; ++j) {
                store_vector(tile + static_cast<std::int64_t>(k + j) * nr + c0, v[j]);
            }
        }
        for (; k < O; ++k) {
            for (int r = 0; r < w; ++r) {
                tile[static_cast<std::int64_t>(k) * nr + c0 + r] = rows[r][k];
            }
        }
    }
    for (int c = c0; c < count; ++c) {
        const float* item = items.row<const float>(first + c);
        for (std::int32_t k = 0; k < O; ++k) {
            tile[static_cast<std::int64_t>(k) * nr + c] = item[k];
        }
    }
    for (int c = count; c < nr; ++c) {
        for (std::int32_t k = 0; k < O; ++k) {
            tile[static_cast<std::int64_t>(k) * nr + c] = 0.0f;
        }
    }
}

// out[u][c] = dot(item c of the tile, users[u], O) for u < U and c < cols: each (user, item) lane
// adds item[k] * user[k] in ascending k from +0.0, as dot() does.
template <class L, int U>
inline void score_block(const float* const* users, const float* tile, std::int32_t O,
                        float* const* out, int cols) noexcept {
    constexpr int n = L::float_lanes;
    constexpr int nv = ScoreBlock<L>::item_vectors;
    constexpr int nr = ScoreBlock<L>::items;
    using V = FloatLanes<L::float_lanes>;
    V acc[U][nv];
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) {
#pragma GCC unroll 4
        for (int v = 0; v < nv; ++v) {
            acc[u][v] = V{};
        }
    }
    for (std::int32_t k = 0; k < O; ++k) {
        const float* column = tile + static_cast<std::int64_t>(k) * nr;
        V items[nv];
#pragma GCC unroll 4
        for (int v = 0; v < nv; ++v) {
            items[v] = load_vector<V>(column + v * n);
        }
#pragma GCC unroll 8
        for (int u = 0; u < U; ++u) {
            const float x = users[u][k];
#pragma GCC unroll 4
            for (int v = 0; v < nv; ++v) {
                acc[u][v] = acc[u][v] + items[v] * x;
            }
        }
    }
    if (cols == nr) {
#pragma GCC unroll 8
        for (int u = 0; u < U; ++u) {
#pragma GCC unroll 4
            for (int v = 0; v < nv; ++v) {
                store_vector(out[u] + v * n, acc[u][v]);
            }
        }
        return;
    }
    for (int u = 0; u < U; ++u) {
        float row[nr];
        for (int v = 0; v < nv; ++v) {
            store_vector(row + v * n, acc[u][v]);
        }
        for (int c = 0; c < cols; ++c) {
            out[u][c] = row[c];
        }
    }
}

// score_block for a run-time number of users, 1 <= count <= ScoreBlock<L>::users.
template <class L, int U = ScoreBlock<L>::users>
inline void score_users(int count, const float* const* users, const float* tile, std::int32_t O,
                        float* const* out, int cols) noexcept {
    if constexpr (U > 1) {
        if (count < U) {
            score_users<L, U - 1>(count, users, tile, O, out, cols);
            return;
        }
    }
    score_block<L, U>(users, tile, O, out, cols);
}

}  // namespace velquarry::two_tower
