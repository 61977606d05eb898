// Blocked forms of the tower arithmetic for read-only scoring.
//
// Scoring runs the forward pass and the dot product over many rows. These kernels take several
// rows at once so that each weight (or item vector) loaded from memory serves every row of the
// block while the partial sums stay in registers. Each lane (one row and one unit, or one user
// and one item) still adds its own terms one rounded product at a time in ascending index order
// from its stated start, so every value equals bit for bit what forward() and dot() give for
// that row alone. Pure C++: no Python headers.
#pragma once

#include <cstdint>
#include <cstring>

#include "two_tower.hpp"

namespace velquarry::two_tower {

// Eight flt lanes. Each lane's arithmetic is the plain flt arithmetic of one sum (no fusing:
// the build forbids contraction); writing the blocks with whole vectors keeps their partial sums
// in registers, where arrays indexed by loop counters would live in memory.
using Lanes = float __attribute__((vector_size(32)));
inline constexpr int kLanes = 8;

// Loads and stores go through memcpy (rows need not be aligned) and take vectors by reference,
// so no vector crosses a function boundary by value in the baseline clone.
inline void load_lanes(Lanes& v, const float* p) noexcept { std::memcpy(&v, p, sizeof v); }

inline void store_lanes(float* p, const Lanes& v) noexcept { std::memcpy(p, &v, sizeof v); }

// Units handled together in one register block of a layer.
inline constexpr int kUnitBlock = 16;

// One dense layer for R input rows: out[r*N + i] = start[i] + sum_k in[r][k] * w[k, i], with the
// ReLU when `relu`. Within a block of kUnitBlock units the R x kUnitBlock sums live in registers
// while k runs, each weight chunk loaded once for all R rows.
template <int R>
inline void layer_rows(const float* const* in, std::int32_t K, const ArrayView& w,
                       const ArrayView& start, std::int32_t N, bool relu, float* out) noexcept {
    const float* bias = start.elems<const float>();
    std::int32_t i0 = 0;
    constexpr int kVectors = kUnitBlock / kLanes;
    for (; i0 + kUnitBlock <= N; i0 += kUnitBlock) {
        Lanes acc[R][kVectors];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
            for (int v = 0; v < kVectors; ++v) {
                load_lanes(acc[r][v], bias + i0 + v * kLanes);
            }
        }
        for (std::int32_t k = 0; k < K; ++k) {
            const float* wk = w.row<const float>(k) + i0;
            Lanes weights[kVectors];
#pragma GCC unroll 4
            for (int v = 0; v < kVectors; ++v) {
                load_lanes(weights[v], wk + v * kLanes);
            }
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                const float x = in[r][k];
#pragma GCC unroll 4
                for (int v = 0; v < kVectors; ++v) {
                    acc[r][v] = acc[r][v] + x * weights[v];
                }
            }
        }
        for (int r = 0; r < R; ++r) {
            for (int v = 0; v < kVectors; ++v) {
                Lanes sum = acc[r][v];
                if (relu) {
                    // Strictly positive keeps the sum; zero, negative zero and NaN give +0.0.
                    for (int c = 0; c < kLanes; ++c) {
                        sum[c] = sum[c] > 0.0f ? sum[c] : 0.0f;
                    }
                }
                store_lanes(out + r * N + i0 + v * kLanes, sum);
            }
        }
    }
    // The last units, fewer than a block: one lane per row.
    for (; i0 < N; ++i0) {
        for (int r = 0; r < R; ++r) {
            float s = bias[i0];
            for (std::int32_t k = 0; k < K; ++k) {
                s = s + in[r][k] * w.row<const float>(k)[i0];
            }
            out[r * N + i0] = relu ? (s > 0.0f ? s : 0.0f) : s;
        }
    }
}

// The forward pass of R rows of one tower: hidden holds R x H activations, out R x O outputs,
// each row equal bit for bit to forward() of that row alone.
template <int R>
inline void forward_rows(const TowerArrays& t, const std::int32_t* rows, std::int32_t D,
                         std::int32_t H, std::int32_t O, float* hidden, float* out) noexcept {
    const float* inputs[R];
    for (int r = 0; r < R; ++r) {
        inputs[r] = t.embeddings.row<const float>(rows[r]);
    }
    layer_rows<R>(inputs, D, t.w1, t.b1, H, true, hidden);
    const float* activations[R];
    for (int r = 0; r < R; ++r) {
        activations[r] = hidden + r * H;
    }
    layer_rows<R>(activations, H, t.w2, t.b2, O, false, out);
}

// Items handled together when scoring users against item vectors.
inline constexpr int kItemBlock = 8;

// scores[u][j] = dot(items[j], users[u], O) for U users and kItemBlock items whose vectors are
// given transposed (column k of the block is tile[k * kItemBlock + 0 .. kItemBlock - 1]): every
// (user, item) lane adds its products in ascending k from +0.0, exactly as dot().
template <int U>
inline void dot_block(const float* const* users, const float* tile, std::int32_t O,
                      float (*scores)[kItemBlock]) noexcept {
    static_assert(kItemBlock == kLanes);
    Lanes acc[U] = {};
    for (std::int32_t k = 0; k < O; ++k) {
        Lanes column;
        load_lanes(column, tile + static_cast<std::int64_t>(k) * kItemBlock);
#pragma GCC unroll 8
        for (int u = 0; u < U; ++u) {
            acc[u] = acc[u] + column * users[u][k];
        }
    }
    for (int u = 0; u < U; ++u) {
        store_lanes(scores[u], acc[u]);
    }
}

}  // namespace velquarry::two_tower
