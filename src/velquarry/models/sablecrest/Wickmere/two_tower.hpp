// The two-tower model: the TwoTowerModel instance layout and the tower arithmetic shared by the
// training module and the scoring modules.
//
// One source of truth: training and scoring compile these same templates, so a pair scored by
// predict_pairs gets bit for bit the score that training computes for it. Every sum runs one
// rounded flt product at a time in ascending index order from its stated start; speed comes
// from running independent lanes (hidden units, outputs) side by side, never from reordering
// one lane's sum. Pure C++: no Python headers.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "../../../common/array_view.hpp"
#include "../../../common/shared_access.hpp"

namespace velquarry::two_tower {

// One tower's five parameter arrays (or their five velocity buffers), in layout order.
struct TowerArrays {
    ArrayView embeddings;  // rows x D
    ArrayView w1;          // D x H, [input, hidden]
    ArrayView b1;          // H
    ArrayView w2;          // H x O, [hidden, output]
    ArrayView b2;          // O
};
static_assert(sizeof(TowerArrays) == 5 * sizeof(ArrayView));

struct TwoTowerModelObject {
    ObjectHeader header;
    TowerArrays user;
    TowerArrays user_velocity;
    TowerArrays item;
    TowerArrays item_velocity;
    std::int32_t embedding_dim;
    std::int32_t hidden_dim;
    std::int32_t output_dim;
    std::int32_t unused;  // never read or written by the kernels
};

inline constexpr std::size_t kTwoTowerModelSize = 4192;
static_assert(sizeof(TwoTowerModelObject) == kTwoTowerModelSize);
static_assert(offsetof(TwoTowerModelObject, user) == 16);
static_assert(offsetof(TwoTowerModelObject, item) == 16 + 10 * 208);
static_assert(offsetof(TwoTowerModelObject, embedding_dim) == 4176);

// ---------------------------------------------------------------------------------------------
// Scalar kernels

// Logistic function; the branch keeps the argument of exp at or below zero.
inline float sigmoid(float x) noexcept {
    const double d = static_cast<double>(x);
    if (d > 0) {
        return static_cast<float>(1.0 / (std::exp(-d) + 1.0));
    }
    const double e = std::exp(d);
    return static_cast<float>(e / (e + 1.0));
}

// One xorshift32 step (shifts 13, 17, 5); the new state is stored and returned.
inline std::uint32_t rand_r_step(std::uint32_t* state) noexcept {
    std::uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

// flt dot product: one rounded product at a time, ascending, from +0.0.
inline float dot(const float* a, const float* b, std::int32_t n) noexcept {
    float s = 0.0f;
    for (std::int32_t i = 0; i < n; ++i) {
        s = s + a[i] * b[i];
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Forward pass of one tower for row r.
//
// hidden[i] = relu(b1[i] + sum_k E[r,k] * W1[k,i]) and out[j] = b2[j] + sum_k W2[k,j] * hidden[k],
// each sum from its bias in ascending k. The loops run k outermost so that the inner loop walks
// a contiguous row of W1 (or W2) across independent lanes i (or j); each lane still adds its
// terms in ascending k, exactly as the per-unit formula.
template <class Access>
inline void forward(const TowerArrays& t, std::int32_t r, std::int32_t D, std::int32_t H,
                    std::int32_t O, float* hidden, float* out) noexcept {
    const float* e_row = t.embeddings.row<const float>(r);
    const float* b1 = t.b1.elems<const float>();
    for (std::int32_t i = 0; i < H; ++i) {
        hidden[i] = Access::load(b1 + i);
    }
    for (std::int32_t k = 0; k < D; ++k) {
        const float e = Access::load(e_row + k);
        const float* w1_row = t.w1.row<const float>(k);
        for (std::int32_t i = 0; i < H; ++i) {
            hidden[i] = hidden[i] + e * Access::load(w1_row + i);
        }
    }
    for (std::int32_t i = 0; i < H; ++i) {
        // Strictly positive keeps the sum; zero, negative zero and NaN give +0.0.
        hidden[i] = hidden[i] > 0.0f ? hidden[i] : 0.0f;
    }
    const float* b2 = t.b2.elems<const float>();
    for (std::int32_t j = 0; j < O; ++j) {
        out[j] = Access::load(b2 + j);
    }
    for (std::int32_t k = 0; k < H; ++k) {
        const float h = hidden[k];
        const float* w2_row = t.w2.row<const float>(k);
        for (std::int32_t j = 0; j < O; ++j) {
            out[j] = out[j] + Access::load(w2_row + j) * h;
        }
    }
}

}  // namespace velquarry::two_tower
