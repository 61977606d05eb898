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
#include <cstring>
#include <type_traits>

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
// Blocked layers: several rows at once
//
// The forward pass over R rows takes a block of units at a time so that each weight row loaded
// from memory serves all R rows while their partial sums stay in registers. Each lane (one row,
// one unit) still adds its own terms one rounded product at a time in ascending k from its bias,
// so every value equals bit for bit the per-unit formula below. Used wherever the model is not
// written concurrently (scoring, and training on a team of one).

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
// while k runs, each weight chunk loaded once for all R rows. The weights, the bias and the
// inputs are read through Access (a training team shares them); `out` is private.
template <int R, class Access = PlainAccess>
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
                acc[r][v] = Access::template load_vector<Lanes>(bias + i0 + v * kLanes);
            }
        }
        for (std::int32_t k = 0; k < K; ++k) {
            const float* wk = w.row<const float>(k) + i0;
            Lanes weights[kVectors];
#pragma GCC unroll 4
            for (int v = 0; v < kVectors; ++v) {
                weights[v] = Access::template load_vector<Lanes>(wk + v * kLanes);
            }
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                const float x = Access::load(in[r] + k);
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
            float s = Access::load(bias + i0);
            for (std::int32_t k = 0; k < K; ++k) {
                s = s + Access::load(in[r] + k) * Access::load(w.row<const float>(k) + i0);
            }
            out[r * N + i0] = relu ? (s > 0.0f ? s : 0.0f) : s;
        }
    }
}

// The forward pass of R rows of one tower: hidden holds R x H activations, out R x O outputs,
// each row equal bit for bit to forward() of that row alone.
template <int R, class Access = PlainAccess>
inline void forward_rows(const TowerArrays& t, const std::int32_t* rows, std::int32_t D,
                         std::int32_t H, std::int32_t O, float* hidden, float* out) noexcept {
    const float* inputs[R];
    for (int r = 0; r < R; ++r) {
        inputs[r] = t.embeddings.row<const float>(rows[r]);
    }
    layer_rows<R, Access>(inputs, D, t.w1, t.b1, H, true, hidden);
    const float* activations[R];
    for (int r = 0; r < R; ++r) {
        activations[r] = hidden + r * H;
    }
    layer_rows<R, Access>(activations, H, t.w2, t.b2, O, false, out);
}

// ---------------------------------------------------------------------------------------------
// Forward pass of one tower for row r.
//
// hidden[i] = relu(b1[i] + sum_k E[r,k] * W1[k,i]) and out[j] = b2[j] + sum_k W2[k,j] * hidden[k],
// each sum from its bias in ascending k. The layers run k outermost so that the inner loop walks
// a contiguous row of W1 (or W2) across independent lanes i (or j); each lane still adds its
// terms in ascending k, exactly as the per-unit formula. On a training team (SharedAccess) the
// same lanes are read as whole vectors through the shared-access layer.
template <class Access>
inline void forward(const TowerArrays& t, std::int32_t r, std::int32_t D, std::int32_t H,
                    std::int32_t O, float* hidden, float* out) noexcept {
    forward_rows<1, Access>(t, &r, D, H, O, hidden, out);
}

// =============================================================================================
// Training: the backward update of one tower and one position of a BPR epoch (_kernel_train).
// Everything between this banner and the end of the namespace belongs to the training module.

// One momentum step on parameter p with velocity v: the velocity is computed in double and
// rounded, stored, and the stored value is what moves the parameter.
template <class Access>
inline void velocity_step(float* p, float* v, double t, double momentum) noexcept {
    const float velocity = static_cast<float>(static_cast<double>(Access::load(v)) * momentum - t);
    Access::store(v, velocity);
    Access::store(p, Access::load(p) + velocity);
}

// One step of classical momentum SGD on all of a tower's parameters for row r, given the row's
// hidden activations h (as the forward pass left them) and the loss gradient g at the output.
// q (H floats) receives the gradient at the hidden activations.
//
// The order is part of the arithmetic: q is taken through W2 before W2 moves; the first layer
// moves only for active units (h > 0; an inactive unit's velocities do not even decay) and sees
// row r of E as it was on entry; the embedding row then moves along W1 as just updated. Element
// updates within one step are independent, so they run row by row across contiguous lanes.
template <class Access>
inline void backward_update(const TowerArrays& p, const TowerArrays& v, std::int32_t r,
                            const float* h, const float* g, std::int32_t D, std::int32_t H,
                            std::int32_t O, double learning_rate, double momentum,
                            float* q) noexcept {
    for (std::int32_t j = 0; j < H; ++j) {
        q[j] = 0.0f;
    }
    // Each q[j] adds its terms in ascending output order; lanes j are independent.
    for (std::int32_t i = 0; i < O; ++i) {
        const float gi = g[i];
        for (std::int32_t j = 0; j < H; ++j) {
            q[j] = q[j] + gi * Access::load(p.w2.row<const float>(j) + i);
        }
    }

    for (std::int32_t j = 0; j < H; ++j) {
        const double hj = static_cast<double>(h[j]);
        float* w2_row = p.w2.row<float>(j);
        float* vw2_row = v.w2.row<float>(j);
        for (std::int32_t i = 0; i < O; ++i) {
            const double m = static_cast<double>(g[i]) * learning_rate;
            velocity_step<Access>(w2_row + i, vw2_row + i, hj * m, momentum);
        }
    }
    float* b2 = p.b2.elems<float>();
    float* vb2 = v.b2.elems<float>();
    for (std::int32_t i = 0; i < O; ++i) {
        velocity_step<Access>(b2 + i, vb2 + i, static_cast<double>(g[i]) * learning_rate,
                              momentum);
    }

    // First layer. Inactive means h <= 0 here and active means h > 0 in the embedding step; the
    // two agree on everything the forward pass produces and differ only for a NaN activation
    // from a direct caller (active here, inactive below).
    const float* e_row = p.embeddings.row<const float>(r);
    for (std::int32_t j = 0; j < D; ++j) {
        const double e = static_cast<double>(Access::load(e_row + j));
        float* w1_row = p.w1.row<float>(j);
        float* vw1_row = v.w1.row<float>(j);
        for (std::int32_t i = 0; i < H; ++i) {
            if (h[i] <= 0.0f) {
                continue;
            }
            const double n = static_cast<double>(q[i]) * learning_rate;
            velocity_step<Access>(w1_row + i, vw1_row + i, e * n, momentum);
        }
    }
    float* b1 = p.b1.elems<float>();
    float* vb1 = v.b1.elems<float>();
    for (std::int32_t i = 0; i < H; ++i) {
        if (h[i] <= 0.0f) {
            continue;
        }
        velocity_step<Access>(b1 + i, vb1 + i, static_cast<double>(q[i]) * learning_rate,
                              momentum);
    }

    // Embedding row: each input's gradient sums over the active units in ascending order,
    // reading W1 as the first-layer step left it.
    float* e_row_w = p.embeddings.row<float>(r);
    float* ve_row = v.embeddings.row<float>(r);
    for (std::int32_t k = 0; k < D; ++k) {
        const float* w1_row = p.w1.row<const float>(k);
        float s = 0.0f;
        for (std::int32_t j = 0; j < H; ++j) {
            if (h[j] > 0.0f) {
                s = s + Access::load(w1_row + j) * q[j];
            }
        }
        velocity_step<Access>(e_row_w + k, ve_row + k, static_cast<double>(s) * learning_rate,
                              momentum);
    }
}

// Number of flt in one thread's slice of the training scratch pool: four hidden-width and six
// output-width segments. 64-bit so that callers can test it against the 32-bit range.
inline std::int64_t training_stride(std::int32_t H, std::int32_t O) noexcept {
    return 4 * static_cast<std::int64_t>(H) + 6 * static_cast<std::int64_t>(O);
}

// What one training call works on: the example arrays, the model's twenty arrays (records held
// by the caller for the call) and the values fixed before the loop.
struct EpochViews {
    const std::int32_t* user_ids;
    const std::int32_t* positive_item_ids;
    const std::int32_t* shuffle_indices;
    TowerArrays user;
    TowerArrays user_velocity;
    TowerArrays item;
    TowerArrays item_velocity;
    std::int32_t embedding_dim;
    std::int32_t hidden_dim;
    std::int32_t output_dim;
    std::int32_t n_items;
    double learning_rate;
    double momentum;
};

// One position of a BPR epoch on the calling thread: draw a negative with the thread's own
// xorshift state, run the user tower once and the item tower twice, take the logistic of the
// score difference, and apply the three momentum steps (user, positive, negative) in that
// order. All activations and gradients are computed before any update. `slice` is the thread's
// private scratch (training_stride floats); every segment is written before it is read.
template <class Access>
inline void epoch(const EpochViews& in, std::int64_t position, float* slice,
                  std::uint32_t* seed) noexcept {
    const std::int32_t D = in.embedding_dim;
    const std::int32_t H = in.hidden_dim;
    const std::int32_t O = in.output_dim;
    float* user_hidden = slice;
    float* user_output = user_hidden + H;
    float* pos_hidden = user_output + O;
    float* pos_output = pos_hidden + H;
    float* neg_hidden = pos_output + O;
    float* neg_output = neg_hidden + H;
    float* user_output_grad = neg_output + O;
    float* pos_output_grad = user_output_grad + O;
    float* neg_output_grad = pos_output_grad + O;
    float* hidden_grad = neg_output_grad + O;

    const std::int32_t e = in.shuffle_indices[position];
    const std::int32_t u = in.user_ids[e];
    const std::int32_t p = in.positive_item_ids[e];
    // Any item may come up as the negative, the positive included.
    const auto neg =
        static_cast<std::int32_t>(rand_r_step(seed) % static_cast<std::uint32_t>(in.n_items));

    forward<Access>(in.user, u, D, H, O, user_hidden, user_output);
    forward<Access>(in.item, p, D, H, O, pos_hidden, pos_output);
    forward<Access>(in.item, neg, D, H, O, neg_hidden, neg_output);

    const float x = dot(pos_output, user_output, O) - dot(neg_output, user_output, O);
    const float s = sigmoid(x);
    const float g = static_cast<float>(1.0 - static_cast<double>(s));
    // Gradients of -ln(sigmoid(x)) at the three outputs.
    for (std::int32_t k = 0; k < O; ++k) {
        user_output_grad[k] = (-g) * pos_output[k] + g * neg_output[k];
        pos_output_grad[k] = (-g) * user_output[k];
        neg_output_grad[k] = g * user_output[k];
    }

    backward_update<Access>(in.user, in.user_velocity, u, user_hidden, user_output_grad, D, H, O,
                            in.learning_rate, in.momentum, hidden_grad);
    backward_update<Access>(in.item, in.item_velocity, p, pos_hidden, pos_output_grad, D, H, O,
                            in.learning_rate, in.momentum, hidden_grad);
    backward_update<Access>(in.item, in.item_velocity, neg, neg_hidden, neg_output_grad, D, H, O,
                            in.learning_rate, in.momentum, hidden_grad);
}

}  // namespace velquarry::two_tower
