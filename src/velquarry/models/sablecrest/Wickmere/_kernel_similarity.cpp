// The module _kernel_similarity: row-by-row comparison of two batches of precomputed vectors.
// dot_product writes the dot product of row i of user_out and row i of item_out into scores[i],
// cosine_similarity their cosine with a stabilising eps. Each checks the three shapes and calls
// its native kernel (c_dot_product, c_cosine_similarity), which runs one OpenMP loop with the
// interpreter lock released; the kernels are also published in the module's native kernel table.
//
// No model is read here; the module imports TwoTowerModel only to test at load that the class is
// there with the expected instance size.

#include "../../../common/convert.hpp"
#include "../../../common/gil.hpp"
#include "../../../common/module.hpp"
#include "../../../common/simd.hpp"
#include "../../../common/team.hpp"
#include "../../../common/views.hpp"
#include "kernel_signatures.hpp"
#include "model_views.hpp"
#include "scoring.hpp"
#include "scoring_arguments.hpp"
#include "two_tower.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

using velquarry::ArrayView;
using velquarry::Elem;
using velquarry::OwnedView;
using velquarry::Ref;

constexpr const char* kFileName = "_kernel_similarity.cpp";
constexpr const char* kDotName =
    "velquarry.models.sablecrest.Wickmere._kernel_similarity.dot_product";
constexpr const char* kCosineName =
    "velquarry.models.sablecrest.Wickmere._kernel_similarity.cosine_similarity";

// The default eps as an interpreter float (the double 1e-08); a call that omits eps uses the same
// number rounded to flt.
constexpr double kDefaultEps = 1e-08;

// The imported TwoTowerModel class: only its presence and size matter (tested at load).
PyTypeObject* two_tower_model_type = nullptr;

// =============================================================================================
// Native kernels

// Team sizes by multiply-adds; see team_for in common/team.hpp. A row pair counts its sums' terms
// (width x 1 for a dot product, width x 3 for a cosine) and a weight for what it costs beyond
// them: the transposition of its block and its store (kDotRowCost), and for a cosine also the
// square roots and the division in double (kCosineRowCost), which make narrow rows cost more
// than their terms. The weights and the floor were set together, so that a team starts where the
// curves of each width show it pays, from bench/run.py --only teams_dot,teams_cosine: rows of
// 16, 64 and 256, num_threads=8, on the 8-core Xeon with AVX-512 of docs/performance.md. A build
// that formed teams from 2^12 multiply-adds, one thread per 2^11, took 1.4 to 2.1 times one
// thread's time for some calls of 2^12 and 2^13 (64 and 128 rows of 64, 256 rows of 16 and 32
// rows of 256 for dot_product, 64 rows of 64 for the cosine). With this rule no call took more
// than 1.02 times one thread's time, from 2^15 (rows x width) no more than 0.59 and from 2^19 no
// more than 0.19.
constexpr velquarry::TeamRule kRowTeam{std::int64_t{3} << 13, std::int64_t{3} << 10};
constexpr std::int64_t kDotRowCost = 8;
constexpr std::int64_t kCosineRowCost = 96;

// The frame of both kernels: the [DEBUG] line (an empty batch prints it too), then, when there
// are rows, one parallel region with the interpreter lock released when held, each thread taking
// a contiguous share of whole row blocks. block(lanes, first, count, u, v) scores rows first ..
// first + count - 1, at most one row block of them side by side, compiled for the active vector
// unit; u[r] and v[r] point to row first + r of user_out and item_out. The team is sized to the
// batch (team_for, kRowTeam), a row pair counting `sums` multiply-adds per component and
// `row_cost` more: a small batch runs on the calling thread.
template <class Block>
void score_rows(const char* kernel, const ArrayView& user_out, const ArrayView& item_out,
                int num_threads, int verbose, int sums, std::int64_t row_cost,
                const Block& block) noexcept {
    const auto batch = static_cast<std::int32_t>(user_out.shape[0]);
    const auto dim = static_cast<std::int32_t>(user_out.shape[1]);
    if (verbose != 0) {
        std::fprintf(stderr, "[DEBUG] %s: batch=%d dim=%d num_threads=%d\n", kernel, batch, dim,
                     num_threads);
    }
    if (batch == 0) {
        return;
    }
    const velquarry::GilReleaseIfHeld unlocked;
    constexpr int rows = velquarry::two_tower::kMaxBlockRows;
    const std::int64_t work = std::int64_t{batch} * (std::int64_t{dim} * sums + row_cost);
    const int team = velquarry::team_for(num_threads, work, (std::int64_t{batch} + rows - 1) / rows,
                                         kRowTeam);
    velquarry::run_team(num_threads, team, [&](int t, int threads) {
        velquarry::simd::dispatch([&](auto lanes) {
            constexpr int n = velquarry::two_tower::RowBlock<decltype(lanes)>::rows;
            const velquarry::Share share = velquarry::grouped_share(batch, n, t, threads);
            for (std::int64_t i = share.begin; i < share.end; i += n) {
                const int count = share.end - i < n ? static_cast<int>(share.end - i) : n;
                const float* u[n] = {};
                const float* v[n] = {};
                for (int r = 0; r < count; ++r) {
                    u[r] = user_out.row<const float>(i + r);
                    v[r] = item_out.row<const float>(i + r);
                }
                block(lanes, i, count, u, v);
            }
        });
    });
}

void c_dot_product(ArrayView user_out, ArrayView item_out, ArrayView scores, int num_threads,
                   int verbose) noexcept {
    const auto dim = static_cast<std::int32_t>(user_out.shape[1]);
    float* out = scores.elems<float>();
    score_rows("c_dot_product", user_out, item_out, num_threads, verbose, 1, kDotRowCost,
               [&](auto lanes, std::int64_t first, int count, const float* const* u,
                   const float* const* v) {
                   using L = decltype(lanes);
                   velquarry::two_tower::dot_rows<L>(u, v, count, dim, out + first);
               });
}

void c_cosine_similarity(ArrayView user_out, ArrayView item_out, ArrayView scores,
                         int num_threads, float eps, int verbose) noexcept {
    const auto dim = static_cast<std::int32_t>(user_out.shape[1]);
    float* out = scores.elems<float>();
    score_rows("c_cosine_similarity", user_out, item_out, num_threads, verbose, 3, kCosineRowCost,
               [&](auto lanes, std::int64_t first, int count, const float* const* u,
                   const float* const* v) {
                   using L = decltype(lanes);
                   constexpr int n = velquarry::two_tower::RowBlock<L>::rows;
                   // The three flt sums of each row pair in one pass, each term rounded first.
                   float dot[n];
                   float uu[n];
                   float vv[n];
                   velquarry::two_tower::cosine_sums_rows<L>(u, v, count, dim, dot, uu, vv);
                   for (int r = 0; r < count; ++r) {
                       // Norms, denominator and quotient in double; eps is added after the
                       // product. A zero denominator is not guarded: 0/0 gives NaN.
                       const double denominator = std::sqrt(static_cast<double>(vv[r])) *
                                                      std::sqrt(static_cast<double>(uu[r])) +
                                                  static_cast<double>(eps);
                       out[first + r] = static_cast<float>(static_cast<double>(dot[r]) / denominator);
                   }
               });
}

namespace sig = velquarry::two_tower::signature;

const velquarry::KernelEntry kKernels[] = {
    {"c_cosine_similarity", velquarry::kernel_address(&c_cosine_similarity),
     sig::kCosineSimilarity.c_str()},
    {"c_dot_product", velquarry::kernel_address(&c_dot_product), sig::kDotProduct.c_str()},
};

// =============================================================================================
// Interpreter-level functions

PyObject* fail(const char* function, int line) {
    velquarry::add_traceback(function, kFileName, line);
    return nullptr;
}

// The three shape tests in their order, then (for a batch that reaches the OpenMP runtime) the
// team size. False with ValueError set on the first failure.
bool check_shapes(const OwnedView& user_out, const OwnedView& item_out, const OwnedView& scores,
                  std::int32_t num_threads) {
    const auto n = static_cast<std::int32_t>(user_out.len());
    if (item_out.len() != n) {
        PyErr_Format(PyExc_ValueError, "Batch size mismatch: user_out (%d) != item_out (%lld)", n,
                     static_cast<long long>(item_out.len()));
        return false;
    }
    if (item_out->shape[1] != user_out->shape[1]) {
        PyErr_Format(PyExc_ValueError, "Dimension mismatch: user_out (%lld) != item_out (%lld)",
                     static_cast<long long>(user_out->shape[1]),
                     static_cast<long long>(item_out->shape[1]));
        return false;
    }
    if (scores.len() != n) {
        PyErr_Format(PyExc_ValueError, "Scores output buffer size (%lld) != batch size (%d)",
                     static_cast<long long>(scores.len()), n);
        return false;
    }
    // An empty batch returns before the loop, so only a real one needs a team it can create.
    return n == 0 || velquarry::check_team_size(num_threads);
}

// scores must not share memory with the rows that the kernel reads.
bool check_scores_apart(const char* function, const OwnedView& user_out,
                        const OwnedView& item_out, const OwnedView& scores) {
    const velquarry::two_tower::ReadArray read[2] = {
        {"", "user_out", velquarry::view_span(user_out.get(), 2)},
        {"", "item_out", velquarry::view_span(item_out.get(), 2)}};
    return velquarry::two_tower::check_output_apart(function, "scores",
                                                    velquarry::view_span(scores.get(), 1), read);
}

// Both functions compare rows of two flt matrices and write one flt per row.
constexpr velquarry::two_tower::ArrayParameter kRowArrays[3] = {
    {Elem::Flt, 2}, {Elem::Flt, 2}, {Elem::Flt, 1}};

PyObject* dot_product_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {"user_out", "item_out", "scores", "num_threads",
                                            "verbose"};
    velquarry::two_tower::ScoringArguments in;
    if (!velquarry::two_tower::bind_scoring("dot_product", names, kRowArrays, nullptr, false, 0.0f,
                                            args, nargs, kwnames, &in)) {
        return fail(kDotName, __LINE__);
    }
    const OwnedView& user_out = in.arrays[0];
    const OwnedView& item_out = in.arrays[1];
    const OwnedView& scores = in.arrays[2];
    const std::int32_t num_threads = in.num_threads;
    const bool verbose = in.verbose;

    if (!check_shapes(user_out, item_out, scores, num_threads) ||
        !check_scores_apart("dot_product", user_out, item_out, scores)) {
        return fail(kDotName, __LINE__);
    }
    c_dot_product(user_out.get(), item_out.get(), scores.get(), num_threads, verbose ? 1 : 0);
    Py_RETURN_NONE;
}

PyObject* cosine_similarity_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {"user_out",    "item_out", "scores",
                                            "num_threads", "eps",      "verbose"};
    velquarry::two_tower::ScoringArguments in;
    if (!velquarry::two_tower::bind_scoring("cosine_similarity", names, kRowArrays, nullptr, true,
                                            static_cast<float>(kDefaultEps), args, nargs, kwnames,
                                            &in)) {
        return fail(kCosineName, __LINE__);
    }
    const OwnedView& user_out = in.arrays[0];
    const OwnedView& item_out = in.arrays[1];
    const OwnedView& scores = in.arrays[2];
    const std::int32_t num_threads = in.num_threads;
    const float eps = in.eps;
    const bool verbose = in.verbose;

    if (!check_shapes(user_out, item_out, scores, num_threads) ||
        !check_scores_apart("cosine_similarity", user_out, item_out, scores)) {
        return fail(kCosineName, __LINE__);
    }
    c_cosine_similarity(user_out.get(), item_out.get(), scores.get(), num_threads, eps,
                        verbose ? 1 : 0);
    Py_RETURN_NONE;
}

// =============================================================================================
// Registration

constexpr const char* kDotVarnames[] = {"user_out", "item_out", "scores", "num_threads",
                                        "verbose",  "n"};

constexpr const char* kCosineVarnames[] = {"user_out", "item_out", "scores", "num_threads",
                                           "eps",      "verbose",  "n"};

constexpr const char* kDotDoc =
    "dot_product(flt[:, ::1] user_out, flt[:, ::1] item_out, flt[::1] scores, int num_threads, "
    "bool verbose=False)\n"
    "\n"
    "Row-wise dot products of user_out and item_out into scores: wraps c_dot_product with "
    "guardrail shape checks.";

constexpr const char* kCosineDoc =
    "cosine_similarity(flt[:, ::1] user_out, flt[:, ::1] item_out, flt[::1] scores, "
    "int num_threads, flt eps=1e-8, bool verbose=False)\n"
    "\n"
    "Row-wise cosine similarities of user_out and item_out into scores: wraps "
    "c_cosine_similarity with guardrail shape checks.";

bool class_imports(PyObject*) {
    return velquarry::two_tower::import_two_tower_model(two_tower_model_type);
}

bool statements(PyObject* module) {
    Ref dot_defaults = Ref::steal(PyTuple_Pack(1, Py_False));
    Ref eps = Ref::steal(PyFloat_FromDouble(kDefaultEps));
    if (!dot_defaults || !eps) return false;
    Ref cosine_defaults = Ref::steal(PyTuple_Pack(2, eps.get(), Py_False));
    if (!cosine_defaults) return false;
    const velquarry::FunctionSpec dot{"dot_product", kDotDoc,  kDotVarnames,      5,
                                      kFileName,     __LINE__, &dot_product_entry};
    const velquarry::FunctionSpec cosine{"cosine_similarity", kCosineDoc, kCosineVarnames, 6,
                                         kFileName,           __LINE__,   &cosine_similarity_entry};
    return velquarry::add_function(module, dot, dot_defaults.get()) &&
           velquarry::add_function(module, cosine, cosine_defaults.get());
}

const velquarry::ModuleHooks hooks{
    .short_name = "_kernel_similarity",
    .full_name = "velquarry.models.sablecrest.Wickmere._kernel_similarity",
    .kernels = kKernels,
    .class_imports = &class_imports,
    .statements = &statements,
};

}  // namespace

VELQUARRY_MODULE(_kernel_similarity, hooks)
