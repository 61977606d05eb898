// Users x items scores with one lane per item: the core that every user-by-item kernel of both
// models runs (two-tower grids and top k, hybrid top k), so that they differ only in where a
// block of scores goes. Pure C++.
//
// The items' vectors are packed into tiles of NR items, transposed (element (k, c) at k * NR + c),
// so that one run of NR floats holds component k of NR items; component k of U users is broadcast
// against it and U x NR sums stay in registers while k runs (8 users x 32 items with 512-bit
// vectors, 4 x 16 with 256-bit, 4 x 8 on the baseline). Every lane adds its rounded products one
// at a time in ascending k, from +0.0 (a tower score, as dot() adds) or from the user's bias plus
// the item's bias (a hybrid score: both biases first, then the components), so a lane's value is
// bit for bit the scalar sum's and no vector width changes it.
//
// Blocking. A thread packs a panel of consecutive tiles (kPanelBytes of them) and, for each
// register block of its users, sweeps the panel's tiles in item order. The panel stays in the
// core's second-level cache while every block of users runs over it, and each block writes its
// users' rows in runs of a panel's width (8 KB of scores per row for O = 32), which the memory
// system streams. The route before this one packed one tile and scored every user of a 64 KB
// chunk against it: each tile then wrote 128 bytes to each of hundreds of rows in turn, a row
// 80 KB from the next for 20 000 items, and the stores, not the arithmetic, set the pace:
// bench/run.py's user_items curve gave 0.53 G scores/s for 10 000 x 20 000 at O = 32 on one
// thread (31% of the no-FMA peak), against 1.3 for the panels.
//
// A sink receives each register block of sums and does the call's ending: stores them into a
// score matrix, or keeps each user's best items. It sees users in the order of its block index
// and, for one user, items in ascending order within one panel and panels in the order given.
#pragma once

#include <cstdint>
#include <cstring>

#include "array_view.hpp"
#include "simd.hpp"

namespace velquarry::lanes {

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

// The lanes of a register transposition: min(8, the unit's float lanes).
template <class L>
inline constexpr int kTransposeLanes = L::float_lanes < 8 ? L::float_lanes : 8;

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

// The sums of one register block: U users by the tile's item vectors.
template <class L, int U>
using BlockSums = simd::Vector<float, L::float_lanes>[U][ScoreBlock<L>::item_vectors];

// Bytes of packed item vectors that a thread scores every block of its users against before it
// packs the next panel: an eighth of the 2 MB second-level cache of the machine of the bench run
// in docs/performance.md, so that the panel, the users' vectors and the runs of rows being
// written stay in it together. On one thread, 256 KB and 512 KB panels ran within the machine's
// noise of each other on 256-4096 users against 2 000-200 000 items (O 16-64); 64 users against
// 20 000 items at O = 32 ran about 10% faster with 256 KB, and 128 KB panels were slower against
// 100 000 items.
inline constexpr std::int64_t kPanelBytes = 256 * 1024;

// Items of one panel for vectors of `width` floats (a whole number of tiles, at least one).
inline std::int64_t panel_items(std::int32_t width) noexcept {
    const std::int64_t tile_bytes = std::int64_t{kMaxTileItems} * (width > 0 ? width : 1) * 4;
    const std::int64_t tiles = kPanelBytes / tile_bytes;
    return (tiles > 0 ? tiles : 1) * kMaxTileItems;
}

// Floats of a panel buffer that holds the panels of a call with `n_items` items on every unit:
// panel_items(width) items, or all of the call's in whole tiles when they are fewer. A small
// call's panel then stays small: a buffer of 256 KB came from mmap and its first touch faulted
// in every page, which added about 0.8 us to a call of one user against 256 items.
inline std::int64_t panel_floats(std::int32_t width, std::int64_t n_items) noexcept {
    const std::int64_t tiles = (n_items + kMaxTileItems - 1) / kMaxTileItems;
    const std::int64_t items = tiles * kMaxTileItems < panel_items(width)
                                   ? tiles * kMaxTileItems
                                   : panel_items(width);
    return items * (width > 0 ? width : 0);
}

// Packs `count` <= NR item vectors (rows first .. first + count - 1 of `items`, `width` floats)
// into one tile: component k of item c at tile[k * NR + c]; columns past count are +0.0. Groups
// of W items go through a register transposition, W components at a time.
template <class L>
inline void pack_tile(const ArrayView& items, std::int64_t first, int count, std::int32_t width,
                      float* tile) noexcept {
    constexpr int nr = ScoreBlock<L>::items;
    constexpr int w = kTransposeLanes<L>;
    static_assert(nr % w == 0);
    using V = simd::Vector<float, w>;
    int c0 = 0;
    for (; c0 + w <= count; c0 += w) {
        const float* rows[w];
        for (int r = 0; r < w; ++r) {
            rows[r] = items.row<const float>(first + c0 + r);
        }
        std::int32_t k = 0;
        for (; width - k >= w; k += w) {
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
        for (; k < width; ++k) {
            for (int r = 0; r < w; ++r) {
                tile[static_cast<std::int64_t>(k) * nr + c0 + r] = rows[r][k];
            }
        }
    }
    for (int c = c0; c < count; ++c) {
        const float* item = items.row<const float>(first + c);
        for (std::int32_t k = 0; k < width; ++k) {
            tile[static_cast<std::int64_t>(k) * nr + c] = item[k];
        }
    }
    for (int c = count; c < nr; ++c) {
        for (std::int32_t k = 0; k < width; ++k) {
            tile[static_cast<std::int64_t>(k) * nr + c] = 0.0f;
        }
    }
}

// Packs items [first, first + count) into consecutive tiles of `panel`, tile t at
// panel + t * NR * width.
template <class L>
inline void pack_panel(const ArrayView& items, std::int64_t first, std::int64_t count,
                       std::int32_t width, float* panel) noexcept {
    constexpr int nr = ScoreBlock<L>::items;
    for (std::int64_t j = 0; j < count; j += nr) {
        const int cols = count - j < nr ? static_cast<int>(count - j) : nr;
        pack_tile<L>(items, first + j, cols, width, panel + j * width);
    }
}

// The sums of U users against one tile of vectors of `dim` components: acc[u][v] lane c is
// the score of user u and item v * n + c. Biased: the tile and each user's vector have one more
// entry, the bias, after the components, and every sum starts from user bias + item bias.
template <class L, int U, bool Biased>
[[gnu::always_inline]] inline void block_sums(const float* const* users, const float* tile,
                                              std::int32_t dim, BlockSums<L, U>& acc) noexcept {
    constexpr int n = L::float_lanes;
    constexpr int nv = ScoreBlock<L>::item_vectors;
    constexpr int nr = ScoreBlock<L>::items;
    using V = simd::Vector<float, n>;
    if constexpr (Biased) {
        V bias[nv];
#pragma GCC unroll 4
        for (int v = 0; v < nv; ++v) {
            bias[v] = load_vector<V>(tile + static_cast<std::int64_t>(dim) * nr + v * n);
        }
#pragma GCC unroll 8
        for (int u = 0; u < U; ++u) {
            const float b = users[u][dim];
#pragma GCC unroll 4
            for (int v = 0; v < nv; ++v) {
                acc[u][v] = b + bias[v];
            }
        }
    } else {
#pragma GCC unroll 8
        for (int u = 0; u < U; ++u) {
#pragma GCC unroll 4
            for (int v = 0; v < nv; ++v) {
                acc[u][v] = V{};
            }
        }
    }
    for (std::int32_t k = 0; k < dim; ++k) {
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
}

// Users rows(b) .. rows(b + count - 1) (1 <= count <= ScoreBlock<L>::users) against the tiles of
// a panel holding `items` items from `first_item` on: block sums, then
// sink.template block<U>(b, j, cols, acc), item j being the tile's first and cols <= NR of its
// items real.
template <class L, bool Biased, class Rows, class Sink, int U = ScoreBlock<L>::users>
inline void score_block_row(int count, const Rows& rows, std::int64_t b, const float* panel,
                            std::int64_t first_item, std::int64_t items, std::int32_t dim,
                            Sink& sink) noexcept {
    if constexpr (U > 1) {
        if (count < U) {
            score_block_row<L, Biased, Rows, Sink, U - 1>(count, rows, b, panel, first_item,
                                                          items, dim, sink);
            return;
        }
    }
    constexpr int nr = ScoreBlock<L>::items;
    const float* users[U];
    for (int u = 0; u < U; ++u) {
        users[u] = rows(b + u);
    }
    const std::int64_t tile_floats = std::int64_t{nr} * (dim + (Biased ? 1 : 0));
    for (std::int64_t j = 0; j < items; j += nr) {
        BlockSums<L, U> acc;
        block_sums<L, U, Biased>(users, panel + j / nr * tile_floats, dim, acc);
        const int cols = items - j < nr ? static_cast<int>(items - j) : nr;
        sink.template block<U>(b, first_item + j, cols, acc);
    }
}

// Users rows(0) .. rows(n_users - 1) (rows(b) is user b's vector) against a packed panel: for
// each register block of users, the panel's tiles in item order.
template <class L, bool Biased, class Rows, class Sink>
inline void score_panel(const Rows& rows, std::int64_t n_users, const float* panel,
                        std::int64_t first_item, std::int64_t items, std::int32_t dim,
                        Sink& sink) noexcept {
    constexpr int mr = ScoreBlock<L>::users;
    for (std::int64_t b = 0; b < n_users; b += mr) {
        const int count = n_users - b < mr ? static_cast<int>(n_users - b) : mr;
        score_block_row<L, Biased, Rows, Sink>(count, rows, b, panel, first_item, items, dim,
                                               sink);
    }
}

// Users rows(0) .. rows(n_users - 1) against items [begin, end) of `items` (rows of dim floats,
// and the bias after them when Biased), a panel at a time: each packed into `panel`
// (panel_floats(dim + Biased, end - begin) floats), then scored against every user.
template <class L, bool Biased, class Rows, class Sink>
inline void score_items(const Rows& rows, std::int64_t n_users, const ArrayView& items,
                        std::int64_t begin, std::int64_t end, std::int32_t dim, float* panel,
                        Sink& sink) noexcept {
    const std::int32_t width = dim + (Biased ? 1 : 0);
    const std::int64_t step = panel_items(width);
    for (std::int64_t first = begin; first < end; first += step) {
        const std::int64_t count = end - first < step ? end - first : step;
        pack_panel<L>(items, first, count, width, panel);
        score_panel<L, Biased>(rows, n_users, panel, first, count, dim, sink);
    }
}

// A sink that stores each block into rows of a score matrix: users b .. of the block into rows
// first_row + b .., items at their own columns.
template <class L>
struct StoreSink {
    const ArrayView* scores;
    std::int64_t first_row;

    template <int U>
    [[gnu::always_inline]] void block(std::int64_t b, std::int64_t j, int cols,
                                      const BlockSums<L, U>& acc) const noexcept {
        constexpr int n = L::float_lanes;
        constexpr int nv = ScoreBlock<L>::item_vectors;
        constexpr int nr = ScoreBlock<L>::items;
        if (cols == nr) {
#pragma GCC unroll 8
            for (int u = 0; u < U; ++u) {
                float* out = scores->row<float>(first_row + b + u) + j;
#pragma GCC unroll 4
                for (int v = 0; v < nv; ++v) {
                    store_vector(out + v * n, acc[u][v]);
                }
            }
            return;
        }
        for (int u = 0; u < U; ++u) {
            float row[nr];
            for (int v = 0; v < nv; ++v) {
                store_vector(row + v * n, acc[u][v]);
            }
            float* out = scores->row<float>(first_row + b + u) + j;
            for (int c = 0; c < cols; ++c) {
                out[c] = row[c];
            }
        }
    }
};

}  // namespace velquarry::lanes
