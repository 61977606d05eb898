// What the two-tower modules' glue does with a TwoTowerModel besides the arithmetic: the holds
// that a kernel takes on a tower's arrays for the duration of a call, and the checks that an
// interpreter-level function makes once, before the kernel runs, so that no model and no id can
// make a kernel read outside an array.
#pragma once

#include "../../../common/module.hpp"
#include "../../../common/overlap.hpp"
#include "../../../common/views.hpp"
#include "two_tower.hpp"

#include <cstdint>
#include <cstdio>

namespace velquarry::two_tower {

// Imports TwoTowerModel from the two-tower types module with the instance-size test (a smaller
// instance fails the load, a larger one warns) into `slot`, held for the process's lifetime.
inline bool import_two_tower_model(PyTypeObject*& slot) {
    PyTypeObject* cls = import_class("velquarry.models.sablecrest.Wickmere._kernel_types",
                                     "TwoTowerModel", static_cast<Py_ssize_t>(kTwoTowerModelSize),
                                     SizeCheck::Warn);
    Py_XSETREF(slot, cls);
    return cls != nullptr;
}

// The model's twenty array fields in layout order: the user tower's five arrays, their velocity
// buffers, then the same ten for the item tower. Field k is member k % 5 of group k / 5.
inline constexpr int kFieldCount = 20;
inline constexpr const char* kFieldNames[kFieldCount] = {
    "user_embeddings", "user_w1", "user_b1", "user_w2", "user_b2",
    "user_embeddings_velocity", "user_w1_velocity", "user_b1_velocity", "user_w2_velocity",
    "user_b2_velocity",
    "item_embeddings", "item_w1", "item_b1", "item_w2", "item_b2",
    "item_embeddings_velocity", "item_w1_velocity", "item_b1_velocity", "item_w2_velocity",
    "item_b2_velocity"};
// The first field of each tower's parameters.
inline constexpr int kUserTower = 0;
inline constexpr int kItemTower = 10;

inline const ArrayView& model_field(const TwoTowerModelObject& m, int k) noexcept {
    const TowerArrays* groups[4] = {&m.user, &m.user_velocity, &m.item, &m.item_velocity};
    const TowerArrays& t = *groups[k / 5];
    const ArrayView* members[5] = {&t.embeddings, &t.w1, &t.b1, &t.w2, &t.b2};
    return *members[k % 5];
}

// The bytes that field k covers (the biases are one-dimensional).
inline ByteSpan field_span(const TwoTowerModelObject& m, int k) noexcept {
    return view_span(model_field(m, k), k % 5 == 2 || k % 5 == 4 ? 1 : 2);
}

// A copy of the tower's five views, each with its own acquisition (in layout order), so that the
// buffers stay valid even if the model's fields are replaced while the kernel runs.
inline TowerArrays hold_tower(const TowerArrays& t) noexcept {
    return {view_copy(t.embeddings), view_copy(t.w1), view_copy(t.b1), view_copy(t.w2),
            view_copy(t.b2)};
}

inline void release_tower(TowerArrays& t) noexcept {
    view_release(t.embeddings);
    view_release(t.w1);
    view_release(t.b1);
    view_release(t.w2);
    view_release(t.b2);
}

// ValueError unless a tower's five arrays have the shapes that the model's widths give them and
// the embedding table has `rows` rows. Messages name the field "model.<side>_<array><suffix>":
// `side` is "user" or "item", `suffix` "" for the parameters or "_velocity" for their velocity
// buffers. Scoring passes the table's own row count (ids are checked against it separately);
// training passes the parameter table's row count for its velocity buffer.
inline bool check_tower_shapes(const char* side, const TowerArrays& t,
                               const TwoTowerModelObject& m, std::int64_t rows,
                               const char* suffix = "") {
    const std::int64_t d = m.embedding_dim, h = m.hidden_dim, o = m.output_dim;
    struct Expected {
        const char* name;
        const ArrayView* view;
        int ndim;
        std::int64_t rows;
        std::int64_t cols;
    };
    const Expected fields[5] = {
        {"embeddings", &t.embeddings, 2, rows, d},
        {"w1", &t.w1, 2, d, h},
        {"b1", &t.b1, 1, h, 0},
        {"w2", &t.w2, 2, h, o},
        {"b2", &t.b2, 1, o, 0},
    };
    for (const Expected& f : fields) {
        const std::int64_t* have = f.view->shape;
        if (have[0] == f.rows && (f.ndim == 1 || have[1] == f.cols)) {
            continue;
        }
        char shapes[2][48];
        if (f.ndim == 1) {
            std::snprintf(shapes[0], sizeof shapes[0], "(%lld,)", static_cast<long long>(have[0]));
            std::snprintf(shapes[1], sizeof shapes[1], "(%lld,)", static_cast<long long>(f.rows));
        } else {
            std::snprintf(shapes[0], sizeof shapes[0], "(%lld, %lld)",
                          static_cast<long long>(have[0]), static_cast<long long>(have[1]));
            std::snprintf(shapes[1], sizeof shapes[1], "(%lld, %lld)",
                          static_cast<long long>(f.rows), static_cast<long long>(f.cols));
        }
        PyErr_Format(PyExc_ValueError,
                     "model.%s_%s%s has shape %s, expected %s for embedding_dim=%d, "
                     "hidden_dim=%d, output_dim=%d",
                     side, f.name, suffix, shapes[0], shapes[1], m.embedding_dim, m.hidden_dim,
                     m.output_dim);
        return false;
    }
    return true;
}

// ValueError naming the argument and the first id in ids[0 .. n) that is not a row of the
// model's `table` (which has `rows` rows).
inline bool check_ids(const char* argument, const ArrayView& ids, std::int32_t n,
                      const char* table, std::int64_t rows) {
    const std::int32_t* id = ids.elems<const std::int32_t>();
    // One pass without a branch (it runs as vectors) tells whether any id is out of range; only
    // then is the first one looked for. As unsigned, a negative id exceeds every row count.
    const std::uint32_t limit =
        rows > 0x7fffffff ? 0x80000000u : static_cast<std::uint32_t>(rows < 0 ? 0 : rows);
    std::uint32_t out_of_range = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        out_of_range |= static_cast<std::uint32_t>(static_cast<std::uint32_t>(id[i]) >= limit);
    }
    if (out_of_range == 0) return true;
    for (std::int32_t i = 0; i < n; ++i) {
        if (id[i] < 0 || id[i] >= rows) {
            PyErr_Format(PyExc_ValueError, "%s[%d] is %d, not a row of model.%s (%lld rows)",
                         argument, i, id[i], table, static_cast<long long>(rows));
            return false;
        }
    }
    return true;
}

}  // namespace velquarry::two_tower
