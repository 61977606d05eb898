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
#include "../../../common/simd.hpp"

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
// so every value equals bit for bit the per-unit formula below. Used by scoring and training
// alike; a training team reads the weights through its shared-access policy.
//
// Widths may come close to 2^31 in scoring: a row's offset r * N is formed in 64 bits (four rows
// of 715,827,883 units already pass 2^31 floats), and here as in the training step below a loop
// tests the units left (N - i0 >= block), never i0 + block, which could pass 2^31 - 1.

// Eight flt lanes. Each lane's arithmetic is the plain flt arithmetic of one sum (no fusing:
// the build forbids contraction); writing the blocks with whole vectors keeps their partial sums
// in registers, where arrays indexed by loop counters would live in memory.
using Lanes = float __attribute__((vector_size(32)));
inline constexpr int kLanes = 8;

// Loads and stores go through memcpy (rows need not be aligned) and take vectors by reference,
// so no vector crosses a function boundary by value in the baseline clone.
inline void load_lanes(Lanes& v, const float* p) noexcept { std::memcpy(&v, p, sizeof v); }

inline void store_lanes(float* p, const Lanes& v) noexcept { std::memcpy(p, &v, sizeof v); }

// Units handled together in one register block of a layer: R x (block / kLanes) partial sums
// live in registers while k runs. A block of kUnitBlock units serves several rows; one or two
// rows take wider blocks, so that enough independent sums are in flight to cover the latency of
// each lane's chain of additions.
inline constexpr int kUnitBlock = 16;

template <int R>
inline constexpr int kWideBlock = R == 1 ? 64 : R == 2 ? 32 : kUnitBlock;

// The units [i0, i0 + V * kLanes) of one dense layer for R input rows.
template <int R, int V, class Access>
[[gnu::always_inline]] inline void layer_block(const float* const* in, std::int32_t K,
                                               const ArrayView& w, const float* bias,
                                               std::int32_t N, bool relu, std::int32_t i0,
                                               float* out) noexcept {
    Lanes acc[R][V];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) {
            acc[r][v] = Access::template load_vector<Lanes>(bias + i0 + v * kLanes);
        }
    }
    for (std::int32_t k = 0; k < K; ++k) {
        const float* wk = w.row<const float>(k) + i0;
        Lanes weights[V];
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) {
            weights[v] = Access::template load_vector<Lanes>(wk + v * kLanes);
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const float x = Access::load(in[r] + k);
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v) {
                acc[r][v] = acc[r][v] + x * weights[v];
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        for (int v = 0; v < V; ++v) {
            Lanes sum = acc[r][v];
            if (relu) {
                // Strictly positive keeps the sum; zero, negative zero and NaN give +0.0.
                for (int c = 0; c < kLanes; ++c) {
                    sum[c] = sum[c] > 0.0f ? sum[c] : 0.0f;
                }
            }
            store_lanes(out + std::int64_t{r} * N + i0 + v * kLanes, sum);
        }
    }
}

// One dense layer for R input rows: out[r*N + i] = start[i] + sum_k in[r][k] * w[k, i], with the
// ReLU when `relu`, each weight chunk loaded once for all R rows. The weights, the bias and the
// inputs are read through Access (a training team shares them); `out` is private.
template <int R, class Access = PlainAccess>
inline void layer_rows(const float* const* in, std::int32_t K, const ArrayView& w,
                       const ArrayView& start, std::int32_t N, bool relu, float* out) noexcept {
    const float* bias = start.elems<const float>();
    std::int32_t i0 = 0;
    if constexpr (kWideBlock<R> > kUnitBlock) {
        for (; N - i0 >= kWideBlock<R>; i0 += kWideBlock<R>) {
            layer_block<R, kWideBlock<R> / kLanes, Access>(in, K, w, bias, N, relu, i0, out);
        }
    }
    for (; N - i0 >= kUnitBlock; i0 += kUnitBlock) {
        layer_block<R, kUnitBlock / kLanes, Access>(in, K, w, bias, N, relu, i0, out);
    }
    // The last units, fewer than a block: one lane per row.
    for (; i0 < N; ++i0) {
        for (int r = 0; r < R; ++r) {
            float s = Access::load(bias + i0);
            for (std::int32_t k = 0; k < K; ++k) {
                s = s + Access::load(in[r] + k) * Access::load(w.row<const float>(k) + i0);
            }
            out[std::int64_t{r} * N + i0] = relu ? (s > 0.0f ? s : 0.0f) : s;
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
        activations[r] = hidden + std::int64_t{r} * H;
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

// The same step on W independent lanes at once. Each lane is the scalar step: its float widened
// to double, one double product and one double difference, rounded back to float, then one float
// sum. The build forbids contraction, so no lane fuses its multiply and subtract.
template <int W>
using FloatLanes = simd::Vector<float, W>;
template <int W>
using DoubleLanes = simd::Vector<double, W>;

template <int W>
[[gnu::always_inline]] inline DoubleLanes<W> widen(FloatLanes<W> x) noexcept {
    return __builtin_convertvector(x, DoubleLanes<W>);
}

template <int W>
[[gnu::always_inline]] inline FloatLanes<W> new_velocity(FloatLanes<W> v, DoubleLanes<W> t,
                                                         double momentum) noexcept {
    return __builtin_convertvector(widen<W>(v) * momentum - t, FloatLanes<W>);
}

// W contiguous parameters p[0..W) with their velocities v[0..W).
template <class Access, int W>
[[gnu::always_inline]] inline void velocity_step_lanes(float* p, float* v, DoubleLanes<W> t,
                                                       double momentum) noexcept {
    const FloatLanes<W> velocity =
        new_velocity<W>(Access::template load_vector<FloatLanes<W>>(v), t, momentum);
    Access::template store_vector<FloatLanes<W>>(v, velocity);
    Access::template store_vector<FloatLanes<W>>(
        p, Access::template load_vector<FloatLanes<W>>(p) + velocity);
}

// W elements of one column of a two-dimensional array, lane c at row c (rows `stride` bytes
// apart): one 32-bit access per element, through Access.
template <class Access, int W>
[[gnu::always_inline]] inline FloatLanes<W> load_column(const float* p,
                                                        std::int64_t stride) noexcept {
    FloatLanes<W> x;
    const char* at = reinterpret_cast<const char*>(p);
    for (int c = 0; c < W; ++c) {
        x[c] = Access::load(reinterpret_cast<const float*>(at + c * stride));
    }
    return x;
}

template <class Access, int W>
[[gnu::always_inline]] inline void store_column(float* p, std::int64_t stride,
                                                FloatLanes<W> x) noexcept {
    char* at = reinterpret_cast<char*>(p);
    for (int c = 0; c < W; ++c) {
        Access::store(reinterpret_cast<float*>(at + c * stride), x[c]);
    }
}

// Hidden units handled per pass of the first-layer update and outputs per pass of the
// second-layer update: their indices, and the outputs' gradient steps, live on the stack.
inline constexpr std::int32_t kUnitChunk = 1024;
inline constexpr std::int32_t kOutputChunk = 512;

// Lanes of a vector gathered from (or scattered to) strided elements: a first-layer column
// across inputs, a second-layer element across a group of units. Such a vector costs a shuffle
// per lane to assemble whatever its width, while narrow ones keep more independent sums in
// flight. Contiguous rows use the unit's full width. Timed on one thread's fit_two_tower epochs
// (data made as bench/run.py makes its training set: 20,000 ids, 10,000 examples; D,H,O of
// 32,64,32, 64,128,64 and 128,256,128; a Xeon with AVX-512), the best width across inputs
// depends on the unit and the widths: against four lanes, eight took up to 8% less time on
// AVX-512 and 9-10% more on AVX2, two 3-8% less on AVX2. Four vectors per block took as long
// as two and up to 7% less than one; eight lanes across units took as long as four and up to
// 6% less than sixteen.
inline constexpr int kColumnLanes = 4;
inline constexpr int kColumnBlocks = 4;
inline constexpr int kRowGroupLanes = 8;

// The units in [begin, end) that a step visits, ascending, written to `units`; returns how many.
// `all` takes every unit; otherwise a unit is taken unless h <= 0, so that a NaN activation (only
// a direct caller can pass one) counts as active, as the first-layer step treats it.
inline std::int32_t select_units(const float* h, std::int32_t begin, std::int32_t end, bool all,
                                 std::int32_t* units) noexcept {
    std::int32_t m = 0;
    for (std::int32_t a = begin; a < end; ++a) {
        units[m] = a;
        m += (all || !(h[a] <= 0.0f)) ? 1 : 0;
    }
    return m;
}

// q[a] = sum over outputs i ascending of g[i] * W2[a, i], from +0.0, for the m units listed.
// Lanes are units: each lane gathers its row's element i, so every lane adds its terms in the
// order of the scalar sum.
template <class Access, int W>
inline void hidden_gradient_lanes(const ArrayView& w2, const std::int32_t* units,
                                  const float* g, std::int32_t O, float* q) noexcept {
    const float* rows[W];
    for (int c = 0; c < W; ++c) {
        rows[c] = w2.row<const float>(units[c]);
    }
    FloatLanes<W> acc = {};
    for (std::int32_t i = 0; i < O; ++i) {
        FloatLanes<W> column;
        for (int c = 0; c < W; ++c) {
            column[c] = Access::load(rows[c] + i);
        }
        acc = acc + g[i] * column;
    }
    for (int c = 0; c < W; ++c) {
        q[units[c]] = acc[c];
    }
}

// Steps 4 and 5 for the inputs [k, k + W * V): the first-layer columns of the listed units move
// (lanes are inputs, so each column is gathered and scattered through its row stride), and each
// input's embedding-gradient sum adds the unit's term as soon as its column has moved. Units are
// visited in ascending order, so each sum adds its terms in the order of the per-input formula
// and reads W1 as the first-layer step leaves it. `e` holds the inputs' embedding values on
// entry, widened; `s` the sums.
template <class Access, int W, int V>
inline void first_layer_lanes(const TowerArrays& p, const TowerArrays& v, std::int32_t k,
                              const std::int32_t* units, std::int32_t m, const float* h,
                              const float* q, double learning_rate, double momentum,
                              const DoubleLanes<W>* e, FloatLanes<W>* s) noexcept {
    const std::int64_t w1_stride = p.w1.strides[0];
    const std::int64_t vw1_stride = v.w1.strides[0];
    for (std::int32_t u = 0; u < m; ++u) {
        const std::int32_t a = units[u];
        const float qa = q[a];
        const double n = static_cast<double>(qa) * learning_rate;
        // The embedding step sums over h > 0 only; it differs from the listing (not h <= 0) for
        // a NaN activation alone.
        const bool in_sum = h[a] > 0.0f;
#pragma GCC unroll 4
        for (int b = 0; b < V; ++b) {
            float* w1 = p.w1.row<float>(k + b * W) + a;
            float* vw1 = v.w1.row<float>(k + b * W) + a;
            const FloatLanes<W> velocity = new_velocity<W>(
                load_column<Access, W>(vw1, vw1_stride), e[b] * n, momentum);
            store_column<Access, W>(vw1, vw1_stride, velocity);
            const FloatLanes<W> weight = load_column<Access, W>(w1, w1_stride) + velocity;
            store_column<Access, W>(w1, w1_stride, weight);
            if (in_sum) {
                s[b] = s[b] + weight * qa;
            }
        }
    }
}

// Steps 1 and 2 of a backward update: q, the loss gradient at the hidden activations, through
// W2 before W2 moves. Every unit's q when `all_units`, otherwise only the units the first layer
// uses (not h <= 0), which is all the update reads. W2 is only read here.
template <class Access, class Tag>
inline void hidden_gradient(const ArrayView& w2, const float* h, const float* g, std::int32_t H,
                            std::int32_t O, float* q, bool all_units) noexcept {
    constexpr int N = Tag::float_lanes;
    constexpr int QN = N < kRowGroupLanes ? N : kRowGroupLanes;
    // Room for a chunk's units and the copies that fill up its last group of lanes.
    std::int32_t units[kUnitChunk + QN];
    for (std::int32_t c0 = 0, c1 = 0; c0 < H; c0 = c1) {
        c1 = H - c0 < kUnitChunk ? H : c0 + kUnitChunk;
        const std::int32_t m = select_units(h, c0, c1, all_units, units);
        // The last group is filled up with copies of the last unit: those lanes compute and
        // store the same value again.
        for (std::int32_t u = m; u > 0 && u < m + QN; ++u) {
            units[u] = units[m - 1];
        }
        for (std::int32_t u = 0; u < m; u += QN) {
            hidden_gradient_lanes<Access, QN>(w2, units + u, g, O, q);
        }
    }
}

// One step of classical momentum SGD on all of a tower's parameters for row r, given the row's
// hidden activations h (as the forward pass left them) and the loss gradient g at the output,
// by a thread that shares the model with no other (PlainAccess). q receives the gradient at the
// hidden activations (see hidden_gradient for which units).
//
// The order is part of the arithmetic: q is taken through W2 before W2 moves; the first layer
// moves only for active units (h > 0; an inactive unit's velocities do not even decay) and sees
// row r of E as it was on entry; the embedding row then moves along W1 as just updated. Inactive
// units are never visited: the per-unit formulas skip them, so no term is dropped that a sum
// would have added. Every element takes exactly one step and no step reads another element's
// new value except the embedding sums (which read W1 after its step), so a thread alone may run
// the element steps in any order that keeps those reads: W lanes at a time across outputs for
// the second layer (a row of W2 at a time), across inputs for the first layer and the embedding
// row, across listed units for q. A team runs backward_update_shared instead.
template <class Tag>
inline void backward_update_alone(const TowerArrays& p, const TowerArrays& v, std::int32_t r,
                                  const float* h, const float* g, std::int32_t D, std::int32_t H,
                                  std::int32_t O, double learning_rate, double momentum,
                                  float* q) noexcept {
    using Access = PlainAccess;
    constexpr int N = Tag::float_lanes;
    hidden_gradient<Access, Tag>(p.w2, h, g, H, O, q, false);

    // Step 3: every element of W2 and b2, lanes across outputs, a chunk of outputs at a time so
    // that their m = g * learning_rate are computed once for all rows.
    float* b2 = p.b2.elems<float>();
    float* vb2 = v.b2.elems<float>();
    double steps[kOutputChunk];
    for (std::int32_t i0 = 0, width = 0; i0 < O; i0 += width) {
        width = O - i0 < kOutputChunk ? O - i0 : kOutputChunk;
        for (std::int32_t i = 0; i < width; ++i) {
            steps[i] = static_cast<double>(g[i0 + i]) * learning_rate;
        }
        const auto step_row = [&](float* row, float* velocity_row, double hj, bool scaled) {
            std::int32_t i = 0;
            for (; i + N <= width; i += N) {
                const auto mi = PlainAccess::load_vector<DoubleLanes<N>>(steps + i);
                velocity_step_lanes<Access, N>(row + i0 + i, velocity_row + i0 + i,
                                               scaled ? hj * mi : mi, momentum);
            }
            for (; i < width; ++i) {
                velocity_step<Access>(row + i0 + i, velocity_row + i0 + i,
                                      scaled ? hj * steps[i] : steps[i], momentum);
            }
        };
        for (std::int32_t j = 0; j < H; ++j) {
            step_row(p.w2.row<float>(j), v.w2.row<float>(j), static_cast<double>(h[j]), true);
        }
        step_row(b2, vb2, 0.0, false);
    }

    // Steps 4 and 5, a block of inputs at a time: every listed unit's column moves, then the
    // block's embedding elements take their step. The block's sums live in registers, so the
    // unit lists are made once when they fit one chunk and again per block otherwise.
    constexpr int NF = N < kColumnLanes ? N : kColumnLanes;
    std::int32_t units[kUnitChunk];
    float* b1 = p.b1.elems<float>();
    float* vb1 = v.b1.elems<float>();
    const bool one_chunk = H <= kUnitChunk;
    std::int32_t m_first = 0;
    if (one_chunk) {
        m_first = select_units(h, 0, H, false, units);
        // The biases of the listed units: independent of the weights and the embedding row.
        for (std::int32_t u = 0; u < m_first; ++u) {
            const std::int32_t a = units[u];
            velocity_step<Access>(b1 + a, vb1 + a, static_cast<double>(q[a]) * learning_rate,
                                  momentum);
        }
    } else {
        for (std::int32_t a = 0; a < H; ++a) {
            if (!(h[a] <= 0.0f)) {
                velocity_step<Access>(b1 + a, vb1 + a,
                                      static_cast<double>(q[a]) * learning_rate, momentum);
            }
        }
    }
    float* e_row = p.embeddings.row<float>(r);
    float* ve_row = v.embeddings.row<float>(r);
    const auto inputs = [&]<int W, int V>(std::int32_t k) {
        DoubleLanes<W> e[V];
        FloatLanes<W> s[V];
        for (int b = 0; b < V; ++b) {
            e[b] = widen<W>(Access::template load_vector<FloatLanes<W>>(e_row + k + b * W));
            s[b] = FloatLanes<W>{};
        }
        if (one_chunk) {
            first_layer_lanes<Access, W, V>(p, v, k, units, m_first, h, q, learning_rate,
                                            momentum, e, s);
        } else {
            for (std::int32_t c0 = 0, c1 = 0; c0 < H; c0 = c1) {
                c1 = H - c0 < kUnitChunk ? H : c0 + kUnitChunk;
                const std::int32_t m = select_units(h, c0, c1, false, units);
                first_layer_lanes<Access, W, V>(p, v, k, units, m, h, q, learning_rate,
                                                momentum, e, s);
            }
        }
        for (int b = 0; b < V; ++b) {
            velocity_step_lanes<Access, W>(e_row + k + b * W, ve_row + k + b * W,
                                           widen<W>(s[b]) * learning_rate, momentum);
        }
    };
    std::int32_t k = 0;
    for (; D - k >= kColumnBlocks * NF; k += kColumnBlocks * NF) {
        inputs.template operator()<NF, kColumnBlocks>(k);
    }
    for (; D - k >= NF; k += NF) {
        inputs.template operator()<NF, 1>(k);
    }
    for (; k < D; ++k) {
        inputs.template operator()<1, 1>(k);
    }
}

// W parameters with their velocities, each `p_stride` (and `v_stride`) bytes after the last: a
// column of a two-dimensional array, or 4 for consecutive elements. Each lane is velocity_step,
// and every element is read and written by its own 32-bit access.
template <class Access, int W>
[[gnu::always_inline]] inline void velocity_step_elements(float* p, std::int64_t p_stride,
                                                          float* v, std::int64_t v_stride,
                                                          DoubleLanes<W> t,
                                                          double momentum) noexcept {
    const FloatLanes<W> velocity =
        new_velocity<W>(load_column<Access, W>(v, v_stride), t, momentum);
    store_column<Access, W>(v, v_stride, velocity);
    store_column<Access, W>(p, p_stride, load_column<Access, W>(p, p_stride) + velocity);
}

// The backward update of backward_update_alone, for a member of a training team: the same
// values on a thread alone, but made in the form that, on the problems measured below, kept a
// team's model finite where the row-wise whole-vector form went NaN.
//
// A team steps the shared layers without locks, so a step that another thread's step overlaps
// can be lost. The item tower takes two steps per example (positive and negative) whose
// gradients nearly cancel, so what it learns is a small difference of large steps, and every
// lost step shows in full. This form differs from the whole-vector one in two ways. Every
// element is read and written by its own 32-bit access (SharedAccess; no whole-vector
// read-modify-write, which would widen each overlap to a vector of elements), and the steps run
// in their listed order: for each output i, column i of W2 then b2[i]; for each active unit i,
// column i of W1 then b1[i]; then row r of E, each input's sum reading W1 again after the first
// layer has moved. Lanes still run side by side down a column or along the row, one element
// access each.
//
// Measured with bench/team_learning.py, teams of 4 and 8 threads on planted problems: on its
// default problem the row-wise whole-vector form went NaN in 6 of 10 runs. This form went
// non-finite in no run; with the embeddings started normal (the default) the teams' median
// held-out AUC stayed within 0.012 of one thread's, but with the embeddings started small every
// team's median fell below one thread's. So a team can learn worse than one thread: the figures
// are in docs/guide.md, "The two-tower model".
template <class Tag>
inline void backward_update_shared(const TowerArrays& p, const TowerArrays& v, std::int32_t r,
                                   const float* h, const float* g, std::int32_t D,
                                   std::int32_t H, std::int32_t O, double learning_rate,
                                   double momentum, float* q, bool all_units) noexcept {
    using Access = SharedAccess;
    constexpr int W = Tag::float_lanes < kColumnLanes ? Tag::float_lanes : kColumnLanes;
    hidden_gradient<Access, Tag>(p.w2, h, g, H, O, q, all_units);

    // Step 3: column i of W2, then b2[i], for each output in turn.
    const std::int64_t w2_stride = p.w2.strides[0];
    const std::int64_t vw2_stride = v.w2.strides[0];
    float* b2 = p.b2.elems<float>();
    float* vb2 = v.b2.elems<float>();
    for (std::int32_t i = 0; i < O; ++i) {
        const double m = static_cast<double>(g[i]) * learning_rate;
        std::int32_t j = 0;
        for (; H - j >= W; j += W) {
            const DoubleLanes<W> hj = widen<W>(PlainAccess::load_vector<FloatLanes<W>>(h + j));
            velocity_step_elements<Access, W>(p.w2.row<float>(j) + i, w2_stride,
                                              v.w2.row<float>(j) + i, vw2_stride, hj * m,
                                              momentum);
        }
        for (; j < H; ++j) {
            velocity_step<Access>(p.w2.row<float>(j) + i, v.w2.row<float>(j) + i,
                                  static_cast<double>(h[j]) * m, momentum);
        }
        velocity_step<Access>(b2 + i, vb2 + i, m, momentum);
    }

    // Step 4: column i of W1, then b1[i], for each active unit in turn; the embedding row is
    // read as the step finds it (this update changes it only in step 5).
    const std::int64_t w1_stride = p.w1.strides[0];
    const std::int64_t vw1_stride = v.w1.strides[0];
    float* b1 = p.b1.elems<float>();
    float* vb1 = v.b1.elems<float>();
    float* e_row = p.embeddings.row<float>(r);
    float* ve_row = v.embeddings.row<float>(r);
    for (std::int32_t a = 0; a < H; ++a) {
        if (h[a] <= 0.0f) {
            continue;
        }
        const double n = static_cast<double>(q[a]) * learning_rate;
        std::int32_t j = 0;
        for (; D - j >= W; j += W) {
            const DoubleLanes<W> e =
                widen<W>(Access::template load_vector<FloatLanes<W>>(e_row + j));
            velocity_step_elements<Access, W>(p.w1.row<float>(j) + a, w1_stride,
                                              v.w1.row<float>(j) + a, vw1_stride, e * n,
                                              momentum);
        }
        for (; j < D; ++j) {
            velocity_step<Access>(p.w1.row<float>(j) + a, v.w1.row<float>(j) + a,
                                  static_cast<double>(Access::load(e_row + j)) * n, momentum);
        }
        velocity_step<Access>(b1 + a, vb1 + a, n, momentum);
    }

    // Step 5: each input's sum over the active units (h > 0) in ascending order, lanes across
    // inputs, then its velocity step.
    std::int32_t k = 0;
    for (; D - k >= W; k += W) {
        FloatLanes<W> s = {};
        for (std::int32_t j = 0; j < H; ++j) {
            if (h[j] > 0.0f) {
                s = s + load_column<Access, W>(p.w1.row<const float>(k) + j, w1_stride) * q[j];
            }
        }
        velocity_step_elements<Access, W>(e_row + k, sizeof(float), ve_row + k, sizeof(float),
                                          widen<W>(s) * learning_rate, momentum);
    }
    for (; k < D; ++k) {
        float s = 0.0f;
        for (std::int32_t j = 0; j < H; ++j) {
            if (h[j] > 0.0f) {
                s = s + Access::load(p.w1.row<const float>(k) + j) * q[j];
            }
        }
        velocity_step<Access>(e_row + k, ve_row + k, static_cast<double>(s) * learning_rate,
                              momentum);
    }
}

// The backward update of a thread alone (PlainAccess) or of a team member (SharedAccess).
template <class Access, class Tag>
inline void backward_update(const TowerArrays& p, const TowerArrays& v, std::int32_t r,
                            const float* h, const float* g, std::int32_t D, std::int32_t H,
                            std::int32_t O, double learning_rate, double momentum,
                            float* q) noexcept {
    if constexpr (std::is_same_v<Access, SharedAccess>) {
        backward_update_shared<Tag>(p, v, r, h, g, D, H, O, learning_rate, momentum, q, false);
    } else {
        backward_update_alone<Tag>(p, v, r, h, g, D, H, O, learning_rate, momentum, q);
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
template <class Access, class Tag>
inline void epoch(const EpochViews& in, std::int64_t position, float* slice,
                  std::uint32_t* seed) noexcept {
    const std::int32_t D = in.embedding_dim;
    const std::int32_t H = in.hidden_dim;
    const std::int32_t O = in.output_dim;
    // The item tower's two rows run through the layers together, so their activations and
    // outputs lie side by side: pos_hidden, neg_hidden, pos_output, neg_output.
    float* user_hidden = slice;
    float* user_output = user_hidden + H;
    float* pos_hidden = user_output + O;
    float* neg_hidden = pos_hidden + H;
    float* pos_output = neg_hidden + H;
    float* neg_output = pos_output + O;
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
    // Each weight row read once serves both item rows; each row's values are forward()'s.
    const std::int32_t item_rows[2] = {p, neg};
    forward_rows<2, Access>(in.item, item_rows, D, H, O, pos_hidden, pos_output);

    const float x = dot(pos_output, user_output, O) - dot(neg_output, user_output, O);
    const float s = sigmoid(x);
    const float g = static_cast<float>(1.0 - static_cast<double>(s));
    // Gradients of -ln(sigmoid(x)) at the three outputs.
    for (std::int32_t k = 0; k < O; ++k) {
        user_output_grad[k] = (-g) * pos_output[k] + g * neg_output[k];
        pos_output_grad[k] = (-g) * user_output[k];
        neg_output_grad[k] = g * user_output[k];
    }

    backward_update<Access, Tag>(in.user, in.user_velocity, u, user_hidden, user_output_grad, D,
                                 H, O, in.learning_rate, in.momentum, hidden_grad);
    backward_update<Access, Tag>(in.item, in.item_velocity, p, pos_hidden, pos_output_grad, D, H,
                                 O, in.learning_rate, in.momentum, hidden_grad);
    backward_update<Access, Tag>(in.item, in.item_velocity, neg, neg_hidden, neg_output_grad, D,
                                 H, O, in.learning_rate, in.momentum, hidden_grad);
}

}  // namespace velquarry::two_tower
