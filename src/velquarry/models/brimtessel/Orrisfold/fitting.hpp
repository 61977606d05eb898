// The hybrid model's fitting kernels: representations and scores, the AdaGrad/AdaDelta steps
// with their lazy L2 factor, the folding of the regularisation scales, the pairwise update of
// one (user, positive, negative) triple, the rescale test, and the WARP negative sampling that
// fit_warp and fit_warp_kos share.
//
// Pure C++ (no Python): every fit module and any native benchmark can include it. The kernels
// check no index; the fit entry points validate their inputs once per call (fit_inputs.hpp).
// Every model-array element and both scales are accessed through an Access policy: PlainAccess
// on a single thread, SharedAccess where fit_bpr's team shares the model without locks.
//
// The arithmetic is fixed to the bit. flt(...) in the model's notation is written
// static_cast<float>(double expression); a double square is written x * x (the exact square);
// every sum runs in ascending index order, one term at a time.
//
// Representations and embedding steps run across components at once, as lanes of the vector unit
// that the fit's simd::dispatch chose (the Lanes tag): each component remains its own lane, with
// its own sums in their own order, so every unit and every access policy gives the same bits.
// A team reaches the elements through SharedAccess whole-vector loads and stores.
#pragma once

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "../../../common/shared_access.hpp"
#include "../../../common/simd.hpp"
#include "layout.hpp"

namespace velquarry::hybrid {

// ---------------------------------------------------------------------------------------------
// Row lookup

// Three-way comparison of two int32 for bsearch. Compared, never subtracted, so that extreme
// values cannot overflow.
inline int compare_ints(const void* a, const void* b) noexcept {
    const std::int32_t x = *static_cast<const std::int32_t*>(a);
    const std::int32_t y = *static_cast<const std::int32_t*>(b);
    if (x > y) return 1;
    if (x < y) return -1;
    return 0;
}

// Whether `item` is among entries [start, stop) of `interactions->indices`, which the caller
// keeps sorted ascending.
inline bool row_contains(CSRMatrixObject* interactions, std::int32_t start, std::int32_t stop,
                         std::int32_t item) noexcept {
    if (stop <= start) return false;  // also keeps a null base away from bsearch
    const std::int32_t* row = interactions->indices.elems<std::int32_t>() + start;
    return std::bsearch(&item, row, static_cast<std::size_t>(stop - start), sizeof(std::int32_t),
                        compare_ints) != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Representations

namespace detail {

// Lanes of one chunk of components: a scalar for a chunk of one, else a vector of W lanes.
template <class T, int W>
struct LaneType {
    using type = simd::Vector<T, W>;
};
template <class T>
struct LaneType<T, 1> {
    using type = T;
};
template <class T, int W>
using Lane = typename LaneType<T, W>::type;

template <int W, class Access, class T>
[[gnu::always_inline]] inline Lane<T, W> load_lanes(const T* p) noexcept {
    if constexpr (W == 1) {
        return Access::load(p);
    } else {
        return Access::template load_vector<Lane<T, W>>(p);
    }
}

template <int W, class Access, class T>
[[gnu::always_inline]] inline void store_lanes(T* p, Lane<T, W> v) noexcept {
    if constexpr (W == 1) {
        Access::store(p, v);
    } else {
        Access::template store_vector<Lane<T, W>>(p, v);
    }
}

// Each lane rounded (or widened) to To's element type.
template <class To, class From>
[[gnu::always_inline]] inline To convert_lanes(From v) noexcept {
    if constexpr (std::is_arithmetic_v<From>) {
        return static_cast<To>(v);
    } else {
        return __builtin_convertvector(v, To);
    }
}

// The correctly rounded square root of each lane (one vector instruction: the fits do not set
// errno).
template <class V>
[[gnu::always_inline]] inline V sqrt_lanes(V v) noexcept {
    if constexpr (std::is_arithmetic_v<V>) {
        return std::sqrt(v);
    } else {
        for (int l = 0; l < static_cast<int>(sizeof v / sizeof v[0]); ++l) {
            v[l] = std::sqrt(v[l]);
        }
        return v;
    }
}

template <int W, class Body>
[[gnu::always_inline]] inline void remaining_chunks(std::int32_t& j, std::int32_t n,
                                                    Body& body) noexcept {
    if (n - j >= W) {
        body(std::integral_constant<int, W>{}, j);
        j += W;
    }
    if constexpr (W > 1) {
        remaining_chunks<W / 2>(j, n, body);
    }
}

// Covers components [0, n) by chunks: body(std::integral_constant<int, W>, j) for chunks of
// Width lanes, then at most one chunk of each narrower power of two down to a single lane. The
// bounds test the components left, n - j, since j + Width could pass 2^31 - 1.
template <int Width, class Body>
[[gnu::always_inline]] inline void over_chunks(std::int32_t n, Body&& body) noexcept {
    std::int32_t j = 0;
    for (; n - j >= Width; j += Width) {
        body(std::integral_constant<int, Width>{}, j);
    }
    if constexpr (Width > 1) {
        remaining_chunks<Width / 2>(j, n, body);
    }
}

// Entries whose weights a representation forms at a time, before it runs them through every
// chunk of components.
inline constexpr std::int32_t kRepresentationBatch = 16;

// Adds the weighted embedding rows and biases of entries [start, stop) into `out` (private to
// the caller). Independent lanes: each component keeps its own sum in entry order. A chunk of
// components stays in registers while a batch of entries runs through it, so that no sum waits
// for its own store to be read back at every entry.
template <class Lanes, class Access>
void accumulate_representation(const CSRMatrixObject* features, std::int32_t start,
                               std::int32_t stop, const ArrayView& embeddings,
                               const ArrayView& biases, double scale, std::int32_t n,
                               float* out) noexcept {
    const std::int32_t* indices = features->indices.elems<std::int32_t>();
    const float* data = features->data.elems<float>();
    const float* bias = biases.elems<float>();
    float weights[kRepresentationBatch];
    const float* rows[kRepresentationBatch];
    for (std::int32_t first = start; first < stop;) {
        const std::int32_t count =
            stop - first < kRepresentationBatch ? stop - first : kRepresentationBatch;
        for (std::int32_t c = 0; c < count; ++c) {
            weights[c] = static_cast<float>(static_cast<double>(data[first + c]) * scale);
            rows[c] = embeddings.row<float>(indices[first + c]);
        }
        over_chunks<Lanes::float_lanes>(n, [&](auto width, std::int32_t j) {
            constexpr int W = decltype(width)::value;
            Lane<float, W> sum = load_lanes<W, PlainAccess>(out + j);
            for (std::int32_t c = 0; c < count; ++c) {
                sum = weights[c] * load_lanes<W, Access>(rows[c] + j) + sum;
            }
            store_lanes<W, PlainAccess>(out + j, sum);
        });
        float b = out[n];
        for (std::int32_t c = 0; c < count; ++c) {
            b = weights[c] * Access::load(&bias[indices[first + c]]) + b;
        }
        out[n] = b;
        first += count;
    }
}

}  // namespace detail

// Weighted sum of the embedding rows (entries 0..n-1) and biases (entry n) of the features of
// one matrix row, the feature weights multiplied by `scale`. `out` holds no_components + 1 flt.
template <class Lanes, class Access>
void row_representation(CSRMatrixObject* features, const ArrayView& embeddings,
                        const ArrayView& biases, const FastBrimTesselObject* model,
                        std::int32_t row, double scale, float* out) noexcept {
    const std::int32_t start = features->methods->get_row_start(features, row);
    const std::int32_t stop = features->methods->get_row_end(features, row);
    const std::int32_t n = model->no_components;
    if (static_cast<std::int64_t>(n) + 1 > 0) {
        // Zeros stored as the chunks' vectors: no call for a row of a few dozen floats.
        detail::over_chunks<Lanes::float_lanes>(n, [&](auto width, std::int32_t j) {
            constexpr int W = decltype(width)::value;
            detail::store_lanes<W, PlainAccess>(out + j, detail::Lane<float, W>{});
        });
        out[n] = 0.0f;
    }
    detail::accumulate_representation<Lanes, Access>(features, start, stop, embeddings, biases,
                                                     scale, n, out);
}

// Bias parts first, then the component products in ascending order, all in flt.
inline float representation_score(const float* a, const float* b, std::int32_t n) noexcept {
    float s = a[n] + b[n];
    for (std::int32_t i = 0; i < n; ++i) {
        s = s + a[i] * b[i];
    }
    return s;
}

// representation_score(a, b, n) and representation_score(a, c, n) in one pass: each sum keeps
// its own order, and the two chains of additions overlap instead of waiting for each other.
inline void representation_scores(const float* a, const float* b, const float* c,
                                   std::int32_t n, float* ab, float* ac) noexcept {
    float s = a[n] + b[n];
    float t = a[n] + c[n];
    for (std::int32_t i = 0; i < n; ++i) {
        s = s + a[i] * b[i];
        t = t + a[i] * c[i];
    }
    *ab = s;
    *ac = t;
}

// ---------------------------------------------------------------------------------------------
// Optimiser steps

namespace detail {

// One AdaGrad or AdaDelta step on parameter *p with accumulators *g (squared gradients) and *u
// (squared updates, AdaDelta only), followed by the lazy L2 factor. Returns the rate used.
// `c` is 1 - rho in double, computed once per kernel call.
template <class Access>
double adaptive_step(float* p, float* g, float* u, double w, double gradient,
                     std::int32_t adadelta, double learning_rate, double alpha, float rho,
                     float eps, double c) noexcept {
    if (adadelta == 0) {
        const float g_old = Access::load(g);
        const double rate = learning_rate / std::sqrt(static_cast<double>(g_old));
        const float stepped =
            Access::load(p) - static_cast<float>((rate * w) * gradient);
        Access::store(p, stepped);
        const double wg = w * gradient;
        Access::store(g, static_cast<float>(wg * wg) + g_old);
        Access::store(p, static_cast<float>(rate * alpha + 1.0) * stepped);
        return rate;
    }
    const double wg = w * gradient;
    const float g_new =
        static_cast<float>(static_cast<double>(rho * Access::load(g)) + c * (wg * wg));
    Access::store(g, g_new);
    const float u_old = Access::load(u);
    const double rate = std::sqrt(static_cast<double>(u_old + eps)) /
                        std::sqrt(static_cast<double>(g_new + eps));
    const double step = (rate * gradient) * w;
    Access::store(u, static_cast<float>(c * (step * step) + static_cast<double>(u_old * rho)));
    Access::store(p, static_cast<float>(rate * alpha + 1.0) *
                         (Access::load(p) - static_cast<float>(step)));
    return rate;
}

}  // namespace detail

// The step on the bias of every feature of entries [start, stop); returns the sum of the rates.
template <class Access>
double apply_bias_update(CSRMatrixObject* features, std::int32_t start, std::int32_t stop,
                         const ArrayView& biases, const ArrayView& gradients,
                         const ArrayView& momentum, double gradient, std::int32_t adadelta,
                         double learning_rate, double alpha, float rho, float eps) noexcept {
    const double c = 1.0 - static_cast<double>(rho);
    const std::int32_t* indices = features->indices.elems<std::int32_t>();
    const float* data = features->data.elems<float>();
    float* p = biases.elems<float>();
    float* g = gradients.elems<float>();
    float* u = momentum.elems<float>();
    double sum = 0.0;
    for (std::int32_t i = start; i < stop; ++i) {
        const std::int32_t f = indices[i];
        sum = sum + detail::adaptive_step<Access>(p + f, g + f, u + f,
                                                  static_cast<double>(data[i]), gradient,
                                                  adadelta, learning_rate, alpha, rho, eps, c);
    }
    return sum;
}

// The step on component `component` of the embedding of every feature of entries [start, stop);
// returns the sum of the rates.
template <class Access>
double apply_embedding_update(CSRMatrixObject* features, const ArrayView& embeddings,
                              const ArrayView& gradients, const ArrayView& momentum,
                              std::int32_t component, std::int32_t start, std::int32_t stop,
                              double gradient, std::int32_t adadelta, double learning_rate,
                              double alpha, float rho, float eps) noexcept {
    const double c = 1.0 - static_cast<double>(rho);
    const std::int32_t* indices = features->indices.elems<std::int32_t>();
    const float* data = features->data.elems<float>();
    double sum = 0.0;
    for (std::int32_t i = start; i < stop; ++i) {
        const std::int32_t f = indices[i];
        // The momentum row is only formed when AdaDelta will use it (it may be a None view).
        float* u = adadelta != 0 ? momentum.row<float>(f) + component : nullptr;
        sum = sum + detail::adaptive_step<Access>(
                        embeddings.row<float>(f) + component, gradients.row<float>(f) + component,
                        u, static_cast<double>(data[i]), gradient, adadelta, learning_rate,
                        alpha, rho, eps, c);
    }
    return sum;
}

// ---------------------------------------------------------------------------------------------
// Scales

// Divides every stored embedding and bias by its side's scale and resets both scales to 1.0.
// The row counts come from the embedding arrays (as int32), read before anything changes.
template <class Access>
void fold_scales(FastBrimTesselObject* model) noexcept {
    const auto ni = static_cast<std::int32_t>(model->item_features.shape[0]);
    const auto nu = static_cast<std::int32_t>(model->user_features.shape[0]);
    const std::int32_t n = model->no_components;
    const double item_scale = Access::load(&model->item_scale);
    const double user_scale = Access::load(&model->user_scale);
    const auto fold_side = [n](const ArrayView& embeddings, const ArrayView& biases,
                               std::int32_t rows, double scale) noexcept {
        float* bias = biases.elems<float>();
        for (std::int32_t i = 0; i < rows; ++i) {
            float* embedding = embeddings.row<float>(i);
            for (std::int32_t j = 0; j < n; ++j) {
                Access::store(&embedding[j], static_cast<float>(
                                  static_cast<double>(Access::load(&embedding[j])) / scale));
            }
            Access::store(&bias[i],
                          static_cast<float>(static_cast<double>(Access::load(&bias[i])) / scale));
        }
    };
    fold_side(model->item_features, model->item_biases, ni, item_scale);
    fold_side(model->user_features, model->user_biases, nu, user_scale);
    Access::store(&model->item_scale, 1.0);
    Access::store(&model->user_scale, 1.0);
}

// Folds under `reg_lock` once either scale exceeds `max_scale`; only the test made while the
// lock is held decides, the unlocked one only spares the lock.
template <class Access>
void rescale_if_needed(FastBrimTesselObject* model, omp_lock_t* reg_lock,
                       double max_scale) noexcept {
    const auto exceeded = [model, max_scale]() noexcept {
        return Access::load(&model->item_scale) > max_scale ||
               Access::load(&model->user_scale) > max_scale;
    };
    if (!exceeded()) return;
    omp_set_lock(reg_lock);
    if (exceeded()) {
        fold_scales<Access>(model);
    }
    omp_unset_lock(reg_lock);
}

// ---------------------------------------------------------------------------------------------
// Embedding steps of the pairwise update

namespace detail {

// The inputs that every embedding step of one pairwise update shares.
struct StepSettings {
    std::int32_t adadelta;
    double learning_rate;
    float rho;
    float eps;
};

// One feature row of the pairwise update: its entries [start, stop), the side's three
// embedding-shaped arrays and the side's alpha.
struct UpdateRow {
    CSRMatrixObject* features;
    std::int32_t start;
    std::int32_t stop;
    const ArrayView* embeddings;
    const ArrayView* gradients;
    const ArrayView* momentum;
    double alpha;
};

// Per component j ascending, the steps of the positive, negative and user rows, each row's rate
// sum added to s as it returns: the update's own order. Taken when the model's arrays share
// storage between components (lanes_are_independent fails), where the lanes could not keep it.
template <class Access>
double embedding_steps_by_component(const UpdateRow (&rows)[3], const float* user_repr,
                                    const float* pos_it_repr, const float* neg_it_repr,
                                    std::int32_t n, double loss, const StepSettings& k,
                                    double s) noexcept {
    for (std::int32_t j = 0; j < n; ++j) {
        const float u = user_repr[j];
        const float p = pos_it_repr[j];
        const float q = neg_it_repr[j];
        const double gradients[3] = {static_cast<double>(u) * -loss,
                                     static_cast<double>(u) * loss,
                                     static_cast<double>(q - p) * loss};
        for (int call = 0; call < 3; ++call) {
            const UpdateRow& row = rows[call];
            s = apply_embedding_update<Access>(row.features, *row.embeddings, *row.gradients,
                                               *row.momentum, j, row.start, row.stop,
                                               gradients[call], k.adadelta, k.learning_rate,
                                               row.alpha, k.rho, k.eps) + s;
        }
    }
    return s;
}

// Components per block of the lane-wise steps: the per-component gradients and rate sums of a
// block live on the stack.
inline constexpr std::int32_t kLaneBlock = 64;

// The steps of one row on components [j0, j0 + lanes): entry by entry, all components of an
// entry at once (the lanes), each lane the scalar step's operations in the scalar step's order
// (adaptive_step), its loads and stores whole vectors through Access. rates[k] accumulates
// component j0 + k's rates in entry order.
template <class Lanes, class Access>
void row_steps_by_lanes(const UpdateRow& row, std::int32_t j0, std::int32_t lanes,
                        const double* gradients, const StepSettings& k, double* rates) noexcept {
    // Doubles carry the steps: half as many lanes as the unit holds floats.
    constexpr int kWidth = Lanes::float_lanes / 2;
    const double c = 1.0 - static_cast<double>(k.rho);
    const double learning_rate = k.learning_rate;
    const double alpha = row.alpha;
    const float rho = k.rho;
    const float eps = k.eps;
    const std::int32_t* indices = row.features->indices.elems<std::int32_t>();
    const float* data = row.features->data.elems<float>();
    for (std::int32_t i = row.start; i < row.stop; ++i) {
        const std::int32_t f = indices[i];
        const double w = static_cast<double>(data[i]);
        float* p = row.embeddings->row<float>(f) + j0;
        float* g = row.gradients->row<float>(f) + j0;
        // AdaGrad never forms the momentum row (it may be a None view).
        if (k.adadelta == 0) {
            over_chunks<kWidth>(lanes, [&](auto width, std::int32_t l) {
                constexpr int W = decltype(width)::value;
                using F = Lane<float, W>;
                using D = Lane<double, W>;
                const D gradient = load_lanes<W, PlainAccess>(gradients + l);
                const F g_old = load_lanes<W, Access>(g + l);
                const D rate = learning_rate / sqrt_lanes(convert_lanes<D>(g_old));
                const F stepped =
                    load_lanes<W, Access>(p + l) - convert_lanes<F>((rate * w) * gradient);
                store_lanes<W, Access>(p + l, stepped);
                const D wg = w * gradient;
                store_lanes<W, Access>(g + l, convert_lanes<F>(wg * wg) + g_old);
                store_lanes<W, Access>(p + l, convert_lanes<F>(rate * alpha + 1.0) * stepped);
                store_lanes<W, PlainAccess>(rates + l,
                                            load_lanes<W, PlainAccess>(rates + l) + rate);
            });
        } else {
            float* u = row.momentum->row<float>(f) + j0;
            over_chunks<kWidth>(lanes, [&](auto width, std::int32_t l) {
                constexpr int W = decltype(width)::value;
                using F = Lane<float, W>;
                using D = Lane<double, W>;
                const D gradient = load_lanes<W, PlainAccess>(gradients + l);
                const D wg = w * gradient;
                const F g_new = convert_lanes<F>(
                    convert_lanes<D>(rho * load_lanes<W, Access>(g + l)) + c * (wg * wg));
                store_lanes<W, Access>(g + l, g_new);
                const F u_old = load_lanes<W, Access>(u + l);
                const D rate = sqrt_lanes(convert_lanes<D>(u_old + eps)) /
                               sqrt_lanes(convert_lanes<D>(g_new + eps));
                const D step = (rate * gradient) * w;
                store_lanes<W, Access>(
                    u + l, convert_lanes<F>(c * (step * step) + convert_lanes<D>(u_old * rho)));
                store_lanes<W, Access>(p + l, convert_lanes<F>(rate * alpha + 1.0) *
                                                  (load_lanes<W, Access>(p + l) -
                                                   convert_lanes<F>(step)));
                store_lanes<W, PlainAccess>(rates + l,
                                            load_lanes<W, PlainAccess>(rates + l) + rate);
            });
        }
    }
}

// Whether rates[c][0..lanes) are all finite, for c = 0, 1, 2: r - r is 0 for a finite r and
// NaN otherwise.
template <class Lanes>
bool all_finite(const double (&rates)[3][kLaneBlock], std::int32_t lanes) noexcept {
    constexpr int kWidth = Lanes::float_lanes / 2;
    bool finite = true;
    for (int call = 0; call < 3; ++call) {
        over_chunks<kWidth>(lanes, [&](auto width, std::int32_t l) {
            constexpr int W = decltype(width)::value;
            const Lane<double, W> r = load_lanes<W, PlainAccess>(rates[call] + l);
            const auto zero = (r - r) == 0.0;
            if constexpr (W == 1) {
                finite = finite & zero;
            } else {
                for (int lane = 0; lane < W; ++lane) finite = finite & (zero[lane] != 0);
            }
        });
    }
    return finite;
}

// The same steps as embedding_steps_by_component, regrouped: for each row in turn (positive,
// negative, user), entry by entry, all components at once. An element [f][j] is touched only by
// component j's steps, and those keep their order (positive entries, negative entries, user
// entries, each in entry order), so every element goes through the same operations. The rate
// sums keep theirs too: each row's sum per component runs in entry order from 0.0 in its own
// lane, and the sums enter s per component ascending, positive, negative, user. Valid only when
// no element is shared between components (lanes_are_independent); on a team each thread's
// steps are the same whole-vector sequence, which other threads may interleave with theirs.
//
// With `exact_sum` false the caller needs only to know whether the sum is finite, and which
// non-finite value it is when it is not (both alphas 0: a finite mean rate leaves both scales as
// they are). Every term before the first non-finite one is finite, and a finite partial sum
// cannot overflow (a rate is at most learning_rate / sqrt of the least positive flt), so a
// finite stand-in for that prefix gives the same result as the exact prefix: the blocks whose
// rates are all finite are then only tested, lane-wise, and the exact order resumes at the first
// block holding a non-finite rate.
template <class Lanes, class Access>
double embedding_steps_by_lanes(const UpdateRow (&rows)[3], const float* user_repr,
                                const float* pos_it_repr, const float* neg_it_repr,
                                std::int32_t n, double loss, const StepSettings& k, double s,
                                bool exact_sum) noexcept {
    double gradients[3][kLaneBlock];
    double rates[3][kLaneBlock];
    for (std::int32_t j0 = 0, lanes = 0; j0 < n; j0 += lanes) {
        lanes = n - j0 < kLaneBlock ? n - j0 : kLaneBlock;
        for (std::int32_t l = 0; l < lanes; ++l) {
            const float u = user_repr[j0 + l];
            const float p = pos_it_repr[j0 + l];
            const float q = neg_it_repr[j0 + l];
            gradients[0][l] = static_cast<double>(u) * -loss;
            gradients[1][l] = static_cast<double>(u) * loss;
            gradients[2][l] = static_cast<double>(q - p) * loss;
            rates[0][l] = 0.0;
            rates[1][l] = 0.0;
            rates[2][l] = 0.0;
        }
        for (int call = 0; call < 3; ++call) {
            row_steps_by_lanes<Lanes, Access>(rows[call], j0, lanes, gradients[call], k,
                                              rates[call]);
        }
        if (!exact_sum) {
            if (all_finite<Lanes>(rates, lanes)) continue;
            exact_sum = true;
        }
        for (std::int32_t l = 0; l < lanes; ++l) {
            s = rates[0][l] + s;
            s = rates[1][l] + s;
            s = rates[2][l] + s;
        }
    }
    return s;
}

// The bytes of an array that the steps may touch or read: [lo, hi), and the row stride when
// the array is addressed by rows and components (0 for a one-dimensional array).
struct Footprint {
    std::uintptr_t lo;
    std::uintptr_t hi;
    std::int64_t stride;
};

// Components [0, n) of every row of a two-dimensional array.
inline Footprint embedding_footprint(const ArrayView& array, std::int32_t n) noexcept {
    const auto base = reinterpret_cast<std::uintptr_t>(array.data);
    const std::int64_t rows = array.shape[0];
    const std::int64_t stride = array.strides[0];
    if (rows <= 0 || n <= 0) return {base, base, stride};
    const std::int64_t last = (rows - 1) * stride;
    const std::int64_t lo = last < 0 ? last : 0;
    const std::int64_t hi = (last > 0 ? last : 0) + static_cast<std::int64_t>(n) * 4;
    return {base + static_cast<std::uintptr_t>(lo), base + static_cast<std::uintptr_t>(hi),
            stride};
}

// Every element of a one-dimensional array of 4-byte elements.
inline Footprint flat_footprint(const ArrayView& array) noexcept {
    const auto base = reinterpret_cast<std::uintptr_t>(array.data);
    const std::int64_t length = array.shape[0] > 0 ? array.shape[0] : 0;
    return {base, base + static_cast<std::uintptr_t>(length) * 4, 0};
}

// Whether no byte of `a` and `b` belongs to different components: they are disjoint, or both are
// addressed by rows of one stride (at least a row of components wide) from bases a whole number
// of rows apart, so that a shared element is the same component in both.
inline bool same_components(const Footprint& a, const Footprint& b, std::int32_t n) noexcept {
    if (a.hi <= b.lo || b.hi <= a.lo) return true;
    if (a.stride != b.stride || a.stride < static_cast<std::int64_t>(n) * 4) return false;
    const std::uintptr_t apart = a.lo > b.lo ? a.lo - b.lo : b.lo - a.lo;
    return apart % static_cast<std::uint64_t>(a.stride) == 0;
}

// Whether the lane-wise order gives the same result as the component order for this model and
// these matrices: every element that the steps write belongs to one component only, and the
// matrices' ids and weights, which the steps read, are not among them. Arrays that share
// storage in other ways (possible from Python, never in a model built normally) take the
// component order.
inline bool lanes_are_independent(const FastBrimTesselObject* model,
                                  const CSRMatrixObject* item_features,
                                  const CSRMatrixObject* user_features, std::int32_t n,
                                  std::int32_t adadelta) noexcept {
    Footprint written[6];
    int count = 0;
    written[count++] = embedding_footprint(model->item_features, n);
    written[count++] = embedding_footprint(model->item_feature_gradients, n);
    written[count++] = embedding_footprint(model->user_features, n);
    written[count++] = embedding_footprint(model->user_feature_gradients, n);
    if (adadelta != 0) {
        written[count++] = embedding_footprint(model->item_feature_momentum, n);
        written[count++] = embedding_footprint(model->user_feature_momentum, n);
    }
    const Footprint read[4] = {flat_footprint(item_features->indices),
                               flat_footprint(item_features->data),
                               flat_footprint(user_features->indices),
                               flat_footprint(user_features->data)};
    for (int a = 0; a < count; ++a) {
        for (int b = a + 1; b < count; ++b) {
            if (!same_components(written[a], written[b], n)) return false;
        }
        for (const Footprint& r : read) {
            if (!(written[a].hi <= r.lo || r.hi <= written[a].lo)) return false;
        }
    }
    return true;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Pairwise update

// Bias steps, then per component the embedding steps of the positive, negative and user rows,
// then the growth of both scales by the mean rate. The representations were built before the
// update and are not rebuilt. Three empty rows give no rate and no count: both scales then stay
// as they are (a 0/0 factor would poison every parameter at the next fold). A scale whose new
// bits equal its old ones is not stored again (with alpha 0 it never changes), so that a team
// does not pass the scales' cache line around for nothing. `by_lanes` is the epoch's
// lanes_are_independent: whether the embedding steps may run lane-wise.
template <class Lanes, class Access>
void pairwise_update(CSRMatrixObject* item_features, CSRMatrixObject* user_features,
                     FastBrimTesselObject* model, const float* user_repr,
                     const float* pos_it_repr, const float* neg_it_repr, std::int32_t user_id,
                     std::int32_t positive_item_id, std::int32_t negative_item_id, double loss,
                     double item_alpha, double user_alpha, bool by_lanes) noexcept {
    const CSRMatrixMethods* items = item_features->methods;
    const CSRMatrixMethods* users = user_features->methods;
    const std::int32_t pos_start = items->get_row_start(item_features, positive_item_id);
    const std::int32_t pos_stop = items->get_row_end(item_features, positive_item_id);
    const std::int32_t neg_start = items->get_row_start(item_features, negative_item_id);
    const std::int32_t neg_stop = items->get_row_end(item_features, negative_item_id);
    const std::int32_t user_start = users->get_row_start(user_features, user_id);
    const std::int32_t user_stop = users->get_row_end(user_features, user_id);

    const std::int32_t adadelta = model->adadelta;
    const double learning_rate = static_cast<double>(model->learning_rate);
    const float rho = model->rho;
    const float eps = model->eps;

    double s = apply_bias_update<Access>(item_features, pos_start, pos_stop, model->item_biases,
                                         model->item_bias_gradients, model->item_bias_momentum,
                                         -loss, adadelta, learning_rate, item_alpha, rho, eps);
    s = apply_bias_update<Access>(item_features, neg_start, neg_stop, model->item_biases,
                                  model->item_bias_gradients, model->item_bias_momentum, loss,
                                  adadelta, learning_rate, item_alpha, rho, eps) + s;
    s = apply_bias_update<Access>(user_features, user_start, user_stop, model->user_biases,
                                  model->user_bias_gradients, model->user_bias_momentum, loss,
                                  adadelta, learning_rate, user_alpha, rho, eps) + s;

    const std::int32_t n = model->no_components;
    const detail::StepSettings settings{adadelta, learning_rate, rho, eps};
    const detail::UpdateRow rows[3] = {
        {item_features, pos_start, pos_stop, &model->item_features,
         &model->item_feature_gradients, &model->item_feature_momentum, item_alpha},
        {item_features, neg_start, neg_stop, &model->item_features,
         &model->item_feature_gradients, &model->item_feature_momentum, item_alpha},
        {user_features, user_start, user_stop, &model->user_features,
         &model->user_feature_gradients, &model->user_feature_momentum, user_alpha}};
    // With both alphas 0 a finite mean rate leaves both scales as they are: the sum of the
    // embedding rates then matters only through whether it is finite.
    const bool exact_sum = !(item_alpha == 0.0 && user_alpha == 0.0);
    if (by_lanes) {
        s = detail::embedding_steps_by_lanes<Lanes, Access>(rows, user_repr, pos_it_repr,
                                                            neg_it_repr, n, loss, settings, s,
                                                            exact_sum);
    } else {
        s = detail::embedding_steps_by_component<Access>(rows, user_repr, pos_it_repr,
                                                         neg_it_repr, n, loss, settings, s);
    }

    // The count in 32-bit arithmetic; formed in unsigned so that it wraps instead of overflowing.
    const auto length = [](std::int32_t start, std::int32_t stop) noexcept {
        return static_cast<std::uint32_t>(stop) - static_cast<std::uint32_t>(start);
    };
    const std::uint32_t entries =
        length(user_start, user_stop) + length(neg_start, neg_stop) + length(pos_start, pos_stop);
    const auto count = static_cast<std::int32_t>(
        (static_cast<std::uint32_t>(model->no_components) + 1u) * entries);
    if (count == 0) return;
    const double mean_rate = s / static_cast<double>(count);
    const auto grow = [mean_rate](double* scale, double alpha) noexcept {
        const double old_scale = Access::load(scale);
        const double new_scale = (mean_rate * alpha + 1.0) * old_scale;
        std::uint64_t old_bits;
        std::uint64_t new_bits;
        std::memcpy(&old_bits, &old_scale, sizeof old_bits);
        std::memcpy(&new_bits, &new_scale, sizeof new_bits);
        if (new_bits != old_bits) {
            Access::store(scale, new_scale);
        }
    };
    grow(&model->user_scale, user_alpha);
    grow(&model->item_scale, item_alpha);
}

// ---------------------------------------------------------------------------------------------
// Prefetching what coming examples read

// An epoch's examples read scattered memory: the example arrays at shuffled rows, the feature
// matrices' row pointers and ids, the model rows of those ids and the user's interaction row.
// The epochs fetch them into the cache a few examples ahead, in stages, so that each stage reads
// only what an earlier stage fetched: row pointers first, then a row's entries, then the model
// rows they name. A prefetch is a hint: it changes no value and faults on no address, and every
// index these functions read was checked by the fit before the epoch.

// Distances, in examples, of the stages.
inline constexpr int kAheadExample = 12;  // the example arrays at the shuffled row
inline constexpr int kAheadPointers = 8;  // the matrices' row pointers of its user and items
inline constexpr int kAheadEntries = 4;   // the rows' feature ids and the interaction row
inline constexpr int kAheadParameters = 2;  // the model rows of those feature ids

// Feature entries of one row whose model rows are prefetched.
inline constexpr std::int32_t kPrefetchedEntries = 4;
// Cache lines of an interaction row prefetched: the whole row up to this many lines, else the
// lines of the binary search's first three levels of probes.
inline constexpr std::int32_t kPrefetchedInteractionLines = 8;

// The empty volatile asm marks each prefetch as an effect: GCC otherwise takes a function that
// only prefetches for one without effects and drops its calls.
[[gnu::always_inline]] inline void prefetch_read(const void* p) noexcept {
    __builtin_prefetch(p, 0, 3);
    asm volatile("" : : "r"(p));
}
[[gnu::always_inline]] inline void prefetch_write(const void* p) noexcept {
    __builtin_prefetch(p, 1, 3);
    asm volatile("" : : "r"(p));
}

// Every cache line of bytes [p, p + bytes), for writing.
inline void prefetch_span_for_write(const void* p, std::size_t bytes) noexcept {
    const auto first = reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{63};
    const auto end = reinterpret_cast<std::uintptr_t>(p) + bytes;
    for (std::uintptr_t line = first; line < end; line += 64) {
        prefetch_write(reinterpret_cast<const void*>(line));
    }
}

// One side's arrays, as the prefetches address them.
struct SideArrays {
    const ArrayView* embeddings;
    const ArrayView* gradients;
    const ArrayView* momentum;  // read only under AdaDelta
    const ArrayView* biases;
    const ArrayView* bias_gradients;
    const ArrayView* bias_momentum;
};

inline SideArrays item_side(const FastBrimTesselObject* model) noexcept {
    return {&model->item_features, &model->item_feature_gradients, &model->item_feature_momentum,
            &model->item_biases,   &model->item_bias_gradients,    &model->item_bias_momentum};
}
inline SideArrays user_side(const FastBrimTesselObject* model) noexcept {
    return {&model->user_features, &model->user_feature_gradients, &model->user_feature_momentum,
            &model->user_biases,   &model->user_bias_gradients,    &model->user_bias_momentum};
}

// The row pointers of `row` (a checked row of `matrix`).
inline void prefetch_row_pointers(const CSRMatrixObject* matrix, std::int32_t row) noexcept {
    prefetch_read(matrix->indptr.elems<std::int32_t>() + row);
}

// The first entries of feature row `row`: its ids and its weights.
inline void prefetch_row_entries(const CSRMatrixObject* matrix, std::int32_t row) noexcept {
    const std::int32_t* indptr = matrix->indptr.elems<std::int32_t>();
    const std::int32_t start = indptr[row];
    if (indptr[row + 1] <= start) return;
    prefetch_read(matrix->indices.elems<std::int32_t>() + start);
    prefetch_read(matrix->data.elems<float>() + start);
}

// The ids of interaction row `row` that its binary search reads first.
inline void prefetch_searched_row(const CSRMatrixObject* matrix, std::int32_t row) noexcept {
    const std::int32_t* indptr = matrix->indptr.elems<std::int32_t>();
    const std::int32_t start = indptr[row];
    const std::int32_t length = indptr[row + 1] - start;
    if (length <= 0) return;
    const std::int32_t* ids = matrix->indices.elems<std::int32_t>() + start;
    constexpr std::int32_t kIdsPerLine = 16;
    if (length <= kPrefetchedInteractionLines * kIdsPerLine) {
        for (std::int32_t i = 0; i < length; i += kIdsPerLine) prefetch_read(ids + i);
        prefetch_read(ids + length - 1);
        return;
    }
    for (int eighth = 1; eighth < 8; ++eighth) {
        prefetch_read(ids + static_cast<std::int64_t>(length) * eighth / 8);
    }
}

// The model rows that the first entries of feature row `row` name: the embedding row over n
// components and the bias, and when the row will be `updated` (its accumulators were checked
// for that) the gradient (and AdaDelta's momentum) rows and entries too.
inline void prefetch_row_parameters(const CSRMatrixObject* features, std::int32_t row,
                                    const SideArrays& side, std::int32_t n, bool adadelta,
                                    bool updated) noexcept {
    const std::int32_t* indptr = features->indptr.elems<std::int32_t>();
    const std::int32_t start = indptr[row];
    std::int32_t stop = indptr[row + 1];
    if (stop - start > kPrefetchedEntries) stop = start + kPrefetchedEntries;
    const std::int32_t* ids = features->indices.elems<std::int32_t>();
    const auto bytes = static_cast<std::size_t>(n > 0 ? n : 0) * sizeof(float);
    for (std::int32_t i = start; i < stop; ++i) {
        const std::int32_t f = ids[i];
        prefetch_span_for_write(side.embeddings->row<float>(f), bytes);
        prefetch_write(side.biases->elems<float>() + f);
        if (!updated) continue;
        prefetch_span_for_write(side.gradients->row<float>(f), bytes);
        prefetch_write(side.bias_gradients->elems<float>() + f);
        if (adadelta) {
            prefetch_span_for_write(side.momentum->row<float>(f), bytes);
            prefetch_write(side.bias_momentum->elems<float>() + f);
        }
    }
}

// The stages for one feature row at a given distance.
enum class AheadStage { Pointers, Entries, Parameters };

inline void prefetch_feature_row(AheadStage stage, const CSRMatrixObject* features,
                                 std::int32_t row, const SideArrays& side, std::int32_t n,
                                 bool adadelta, bool updated = true) noexcept {
    switch (stage) {
        case AheadStage::Pointers:
            prefetch_row_pointers(features, row);
            return;
        case AheadStage::Entries:
            prefetch_row_entries(features, row);
            return;
        case AheadStage::Parameters:
            prefetch_row_parameters(features, row, side, n, adadelta, updated);
            return;
    }
}

// The same for an interaction row, which is only searched (its ids).
inline void prefetch_interaction_row(AheadStage stage, const CSRMatrixObject* interactions,
                                     std::int32_t row) noexcept {
    switch (stage) {
        case AheadStage::Pointers:
            prefetch_row_pointers(interactions, row);
            return;
        case AheadStage::Entries:
            prefetch_searched_row(interactions, row);
            return;
        case AheadStage::Parameters:
            return;
    }
}

// What fit_warp and fit_bpr prefetch of the example at `position` for a pairwise epoch (an
// Epoch with the fields of PairwiseEpochInputs): the example arrays at distance kAheadExample,
// then, for a positive example, the stages of its user's and positive item's feature rows and,
// when the epoch `samples` negatives (and so searches interaction rows and updates the model),
// of the user's interaction row and the rows' accumulators. Ids are read only where Y > 0, as
// the fits check them.
struct PairwiseAhead {
    SideArrays items;
    SideArrays users;
    std::int32_t n;
    bool adadelta;
    bool samples;

    template <class Epoch>
    PairwiseAhead(const Epoch& epoch, bool draws_negatives) noexcept
        : items(item_side(epoch.model)),
          users(user_side(epoch.model)),
          n(epoch.model->no_components),
          adadelta(epoch.model->adadelta != 0),
          samples(draws_negatives) {}

    template <class Epoch>
    void example(const Epoch& epoch, std::int64_t position) const noexcept {
        const std::int32_t row = epoch.shuffle_indices[position];
        prefetch_read(epoch.y + row);
        prefetch_read(epoch.user_ids + row);
        prefetch_read(epoch.item_ids + row);
        prefetch_read(epoch.sample_weight + row);
    }

    template <class Epoch>
    void rows(const Epoch& epoch, AheadStage stage, std::int64_t position) const noexcept {
        const std::int32_t row = epoch.shuffle_indices[position];
        if (!(epoch.y[row] > 0.0f)) return;
        const std::int32_t user_id = epoch.user_ids[row];
        prefetch_feature_row(stage, epoch.user_features, user_id, users, n, adadelta, samples);
        prefetch_feature_row(stage, epoch.item_features, epoch.item_ids[row], items, n, adadelta,
                             samples);
        if (samples) prefetch_interaction_row(stage, epoch.interactions, user_id);
    }

    // Every stage for the examples at their distances from `position` (the one about to be
    // processed); `at(d)` gives the position d ahead, or a negative value when there is none.
    template <class Epoch, class At>
    void stages(const Epoch& epoch, At&& at) const noexcept {
        if (const std::int64_t p = at(kAheadExample); p >= 0) example(epoch, p);
        if (const std::int64_t p = at(kAheadPointers); p >= 0) {
            rows(epoch, AheadStage::Pointers, p);
        }
        if (const std::int64_t p = at(kAheadEntries); p >= 0) rows(epoch, AheadStage::Entries, p);
        if (const std::int64_t p = at(kAheadParameters); p >= 0) {
            rows(epoch, AheadStage::Parameters, p);
        }
    }
};

// ---------------------------------------------------------------------------------------------
// WARP negative sampling (fit_warp, fit_warp_kos)

// Losses above this are clamped.
inline constexpr double kMaxLoss = 10.0;

// Draws up to model->max_sampled candidates with rand() % item_features->rows until one scores
// above positive_prediction - 1.0 and is not in the user's row of `interactions` (the bounds
// are fetched anew for each lookup). Returns whether one was accepted; *negative_item_id and
// neg_it_repr then hold it and *sampled counts every draw. item_features->rows >= 1 whenever
// max_sampled > 0.
template <class Lanes, class Access>
bool sample_warp_negative(CSRMatrixObject* item_features, CSRMatrixObject* interactions,
                          FastBrimTesselObject* model, const float* user_repr, float* neg_it_repr,
                          std::int32_t user_id, double positive_prediction,
                          std::int32_t* negative_item_id, std::int32_t* sampled) noexcept {
    const double threshold = positive_prediction - 1.0;
    *sampled = 0;
    while (*sampled < model->max_sampled) {
        *sampled = *sampled + 1;
        const std::int32_t candidate = std::rand() % item_features->rows;
        row_representation<Lanes, Access>(item_features, model->item_features,
                                          model->item_biases, model, candidate,
                                          Access::load(&model->item_scale), neg_it_repr);
        const double negative_prediction =
            static_cast<double>(representation_score(user_repr, neg_it_repr, model->no_components));
        if (negative_prediction > threshold &&
            !row_contains(interactions, interactions->methods->get_row_start(interactions, user_id),
                          interactions->methods->get_row_end(interactions, user_id), candidate)) {
            *negative_item_id = candidate;
            return true;
        }
    }
    return false;
}

// log(max(floor((rows - 1) / sampled), 1.0)): the WARP rank estimate's log, before any weight
// and before the clamp.
inline double warp_log_rank(std::int32_t item_rows, std::int32_t sampled) noexcept {
    const double estimate =
        std::floor(static_cast<double>(item_rows - 1) / static_cast<double>(sampled));
    return std::log(estimate > 1.0 ? estimate : 1.0);
}

}  // namespace velquarry::hybrid
