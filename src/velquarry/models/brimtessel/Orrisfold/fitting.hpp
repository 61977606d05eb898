// The hybrid model's fitting kernels: representations and scores, the AdaGrad/AdaDelta steps
// with their lazy L2 factor, the folding of the regularisation scales, the pairwise update of
// one (user, positive, negative) triple, the rescale test, and the WARP negative sampling that
// fit_warp and fit_warp_kos share.
//
// Pure C++ (no Python): every fit module and any native benchmark can include it. The kernels
// check no index; the fit entry points validate their inputs once per call (fit_inputs.hpp).
// Every model-array element and both scales are accessed through an Access policy: PlainAccess
// on a single thread, RelaxedAccess where fit_bpr's team shares the model without locks.
//
// The arithmetic is fixed to the bit. flt(...) in the model's notation is written
// static_cast<float>(double expression); a double square is written x * x (the exact square);
// every sum runs in ascending index order, one term at a time.
//
// Single-threaded fits (PlainAccess) build representations and take the embedding steps across
// components at once, in functions compiled for the widest vector unit the processor has; each
// component remains its own lane, with its own sums in their own order.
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

// Adds the weighted embedding rows and biases of entries [start, stop) into `out`. Independent
// lanes: each component keeps its own sum in entry order.
template <class Access>
void accumulate_representation(const CSRMatrixObject* features, std::int32_t start,
                               std::int32_t stop, const ArrayView& embeddings,
                               const ArrayView& biases, double scale, std::int32_t n,
                               float* out) noexcept {
    const std::int32_t* indices = features->indices.elems<std::int32_t>();
    const float* data = features->data.elems<float>();
    const float* bias = biases.elems<float>();
    for (std::int32_t i = start; i < stop; ++i) {
        const std::int32_t f = indices[i];
        const float w = static_cast<float>(static_cast<double>(data[i]) * scale);
        const float* embedding = embeddings.row<float>(f);
        for (std::int32_t j = 0; j < n; ++j) {
            out[j] = w * Access::load(&embedding[j]) + out[j];
        }
        out[n] = w * Access::load(&bias[f]) + out[n];
    }
}

// The single-threaded accumulation, compiled for the widest vector unit available.
VELQUARRY_SIMD_CLONES
inline void accumulate_representation_by_lanes(const CSRMatrixObject* features,
                                               std::int32_t start, std::int32_t stop,
                                               const ArrayView& embeddings,
                                               const ArrayView& biases, double scale,
                                               std::int32_t n, float* out) noexcept {
    accumulate_representation<PlainAccess>(features, start, stop, embeddings, biases, scale, n,
                                           out);
}

}  // namespace detail

// Weighted sum of the embedding rows (entries 0..n-1) and biases (entry n) of the features of
// one matrix row, the feature weights multiplied by `scale`. `out` holds no_components + 1 flt.
template <class Access>
void row_representation(CSRMatrixObject* features, const ArrayView& embeddings,
                        const ArrayView& biases, const FastBrimTesselObject* model,
                        std::int32_t row, double scale, float* out) noexcept {
    const std::int32_t start = features->methods->get_row_start(features, row);
    const std::int32_t stop = features->methods->get_row_end(features, row);
    const std::int32_t n = model->no_components;
    if (static_cast<std::int64_t>(n) + 1 > 0) {
        std::memset(out, 0, (static_cast<std::size_t>(n) + 1) * sizeof(float));
    }
    if constexpr (std::is_same_v<Access, PlainAccess>) {
        detail::accumulate_representation_by_lanes(features, start, stop, embeddings, biases,
                                                   scale, n, out);
    } else {
        detail::accumulate_representation<Access>(features, start, stop, embeddings, biases,
                                                  scale, n, out);
    }
}

// Bias parts first, then the component products in ascending order, all in flt.
inline float representation_score(const float* a, const float* b, std::int32_t n) noexcept {
    float s = a[n] + b[n];
    for (std::int32_t i = 0; i < n; ++i) {
        s = s + a[i] * b[i];
    }
    return s;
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
// sum added to s as it returns: the update's own order. fit_bpr's team takes it (relaxed atomics
// leave no vector lanes), and so do single-threaded fits whose arrays share storage.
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
// entry at once (the lanes). rates[k] accumulates component j0 + k's rates in entry order.
inline void row_steps_by_lanes(const UpdateRow& row, std::int32_t j0, std::int32_t lanes,
                               const double* gradients, const StepSettings& k,
                               double* rates) noexcept {
    const double c = 1.0 - static_cast<double>(k.rho);
    const std::int32_t* indices = row.features->indices.elems<std::int32_t>();
    const float* data = row.features->data.elems<float>();
    for (std::int32_t i = row.start; i < row.stop; ++i) {
        const std::int32_t f = indices[i];
        const double w = static_cast<double>(data[i]);
        float* p = row.embeddings->row<float>(f) + j0;
        float* g = row.gradients->row<float>(f) + j0;
        // Two loops, so that each is one straight-line step per lane; AdaGrad never forms the
        // momentum row (it may be a None view).
        if (k.adadelta == 0) {
            for (std::int32_t l = 0; l < lanes; ++l) {
                rates[l] = rates[l] + adaptive_step<PlainAccess>(
                                          p + l, g + l, nullptr, w, gradients[l], 0,
                                          k.learning_rate, row.alpha, k.rho, k.eps, c);
            }
        } else {
            float* u = row.momentum->row<float>(f) + j0;
            for (std::int32_t l = 0; l < lanes; ++l) {
                rates[l] = rates[l] + adaptive_step<PlainAccess>(
                                          p + l, g + l, u + l, w, gradients[l], 1,
                                          k.learning_rate, row.alpha, k.rho, k.eps, c);
            }
        }
    }
}

// The same steps as embedding_steps_by_component, regrouped: for each row in turn (positive,
// negative, user), entry by entry, all components at once. An element [f][j] is touched only by
// component j's steps, and those keep their order (positive entries, negative entries, user
// entries, each in entry order), so every element goes through the same operations. The rate
// sums keep theirs too: each row's sum per component runs in entry order from 0.0 in its own
// lane, and the sums enter s per component ascending, positive, negative, user. Single thread
// only; the caller checks that no element is shared between components (lanes_are_independent).
VELQUARRY_SIMD_CLONES
inline double embedding_steps_by_lanes(const UpdateRow (&rows)[3], const float* user_repr,
                                       const float* pos_it_repr, const float* neg_it_repr,
                                       std::int32_t n, double loss, const StepSettings& k,
                                       double s) noexcept {
    double gradients[3][kLaneBlock];
    double rates[3][kLaneBlock];
    for (std::int32_t j0 = 0; j0 < n; j0 += kLaneBlock) {
        const std::int32_t lanes = n - j0 < kLaneBlock ? n - j0 : kLaneBlock;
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
            row_steps_by_lanes(rows[call], j0, lanes, gradients[call], k, rates[call]);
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
// as they are (a 0/0 factor would poison every parameter at the next fold).
template <class Access>
void pairwise_update(CSRMatrixObject* item_features, CSRMatrixObject* user_features,
                     FastBrimTesselObject* model, const float* user_repr,
                     const float* pos_it_repr, const float* neg_it_repr, std::int32_t user_id,
                     std::int32_t positive_item_id, std::int32_t negative_item_id, double loss,
                     double item_alpha, double user_alpha) noexcept {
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
    if constexpr (std::is_same_v<Access, PlainAccess>) {
        if (detail::lanes_are_independent(model, item_features, user_features, n, adadelta)) {
            s = detail::embedding_steps_by_lanes(rows, user_repr, pos_it_repr, neg_it_repr, n,
                                                 loss, settings, s);
        } else {
            s = detail::embedding_steps_by_component<Access>(rows, user_repr, pos_it_repr,
                                                             neg_it_repr, n, loss, settings, s);
        }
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
    double* user_scale = &model->user_scale;
    double* item_scale = &model->item_scale;
    Access::store(user_scale, (mean_rate * user_alpha + 1.0) * Access::load(user_scale));
    Access::store(item_scale, (mean_rate * item_alpha + 1.0) * Access::load(item_scale));
}

// ---------------------------------------------------------------------------------------------
// WARP negative sampling (fit_warp, fit_warp_kos)

// Losses above this are clamped.
inline constexpr double kMaxLoss = 10.0;

// Draws up to model->max_sampled candidates with rand() % item_features->rows until one scores
// above positive_prediction - 1.0 and is not in the user's row of `interactions` (the bounds
// are fetched anew for each lookup). Returns whether one was accepted; *negative_item_id and
// neg_it_repr then hold it and *sampled counts every draw. item_features->rows >= 1 whenever
// max_sampled > 0.
template <class Access>
bool sample_warp_negative(CSRMatrixObject* item_features, CSRMatrixObject* interactions,
                          FastBrimTesselObject* model, const float* user_repr, float* neg_it_repr,
                          std::int32_t user_id, double positive_prediction,
                          std::int32_t* negative_item_id, std::int32_t* sampled) noexcept {
    const double threshold = positive_prediction - 1.0;
    *sampled = 0;
    while (*sampled < model->max_sampled) {
        *sampled = *sampled + 1;
        const std::int32_t candidate = std::rand() % item_features->rows;
        row_representation<Access>(item_features, model->item_features, model->item_biases, model,
                                   candidate, Access::load(&model->item_scale), neg_it_repr);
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
