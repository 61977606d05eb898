// The two-tower types module: the class TwoTowerModel over the instance layout that the
// training, scoring and similarity modules read directly (two_tower.hpp).
//
// An instance is built from the twenty parameter and velocity arrays in layout order and the
// three layer widths. The constructor checks everything the kernels rely on and never test
// again: every array is a writable flt view (two-dimensional ones need only contiguous rows,
// so views over wider buffers work), none is None, every shape agrees with the widths and no
// width is negative. The arrays and widths are readable; nothing else is offered.
#include "../../../common/convert.hpp"
#include "../../../common/module.hpp"
#include "../../../common/views.hpp"
#include "two_tower.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

namespace {

using velquarry::ArrayView;
using velquarry::Elem;
using velquarry::Layout;
using velquarry::OwnedView;
using velquarry::Ref;
using velquarry::two_tower::TowerArrays;
using velquarry::two_tower::TwoTowerModelObject;

constexpr const char* kFullName = "velquarry.models.sablecrest.Wickmere._kernel_types";
constexpr const char* kInitName =
    "velquarry.models.sablecrest.Wickmere._kernel_types.TwoTowerModel.__init__";
constexpr int kArrayCount = 20;

// Constructor parameters: the twenty arrays in layout order, then the three widths.
constexpr const char* kParameterNames[kArrayCount + 3] = {
    "user_embeddings", "user_w1", "user_b1", "user_w2", "user_b2",
    "user_embeddings_velocity", "user_w1_velocity", "user_b1_velocity", "user_w2_velocity",
    "user_b2_velocity",
    "item_embeddings", "item_w1", "item_b1", "item_w2", "item_b2",
    "item_embeddings_velocity", "item_w1_velocity", "item_b1_velocity", "item_w2_velocity",
    "item_b2_velocity",
    "embedding_dim", "hidden_dim", "output_dim",
};

// Field k is member k % 5 of tower group k / 5 (user, user velocity, item, item velocity).
constexpr std::array<TowerArrays TwoTowerModelObject::*, 4> kGroups = {
    &TwoTowerModelObject::user, &TwoTowerModelObject::user_velocity,
    &TwoTowerModelObject::item, &TwoTowerModelObject::item_velocity};
constexpr std::array<ArrayView TowerArrays::*, 5> kMembers = {
    &TowerArrays::embeddings, &TowerArrays::w1, &TowerArrays::b1, &TowerArrays::w2,
    &TowerArrays::b2};

ArrayView& field(TwoTowerModelObject& model, int k) noexcept {
    return model.*kGroups[k / 5].*kMembers[k % 5];
}

int field_ndim(int k) noexcept { return k % 5 == 2 || k % 5 == 4 ? 1 : 2; }

TwoTowerModelObject& as_model(PyObject* self) noexcept {
    return *reinterpret_cast<TwoTowerModelObject*>(self);
}

struct ShapeText {
    char text[48];
};

ShapeText shape_text(const std::int64_t* shape, int ndim) {
    ShapeText out;
    if (ndim == 1) {
        std::snprintf(out.text, sizeof out.text, "(%lld,)", static_cast<long long>(shape[0]));
    } else {
        std::snprintf(out.text, sizeof out.text, "(%lld, %lld)", static_cast<long long>(shape[0]),
                      static_cast<long long>(shape[1]));
    }
    return out;
}

// The shape that field k must have for the widths; the row count of an embedding table is free,
// and its velocity buffer must match that table's row count.
std::array<std::int64_t, 2> expected_shape(int k, const OwnedView* arrays, std::int32_t d,
                                           std::int32_t h, std::int32_t o) {
    switch (k % 5) {
        case 0: return {arrays[k - k % 10].len(), d};
        case 1: return {d, h};
        case 2: return {h, 0};
        case 3: return {h, o};
        default: return {o, 0};
    }
}

int fail_init(int line) {
    velquarry::add_traceback(kInitName, __FILE__, line);
    return -1;
}

int model_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* values[kArrayCount + 3] = {};
    velquarry::VectorcallArguments call;
    if (!velquarry::bind_arguments_tuple("__init__", kParameterNames, kArrayCount + 3, args, kwargs,
                                         values, &call)) {
        return fail_init(__LINE__);
    }
    OwnedView arrays[kArrayCount];
    for (int k = 0; k < kArrayCount; ++k) {
        const int ndim = field_ndim(k);
        if (!arrays[k].convert(values[k], kParameterNames[k], Elem::Flt, ndim,
                               ndim == 2 ? Layout::ContiguousRows : Layout::Contiguous)) {
            return fail_init(__LINE__);
        }
    }
    std::int32_t widths[3];
    for (int w = 0; w < 3; ++w) {
        if (!velquarry::to_int32(values[kArrayCount + w], &widths[w])) {
            return fail_init(__LINE__);
        }
    }
    for (int w = 0; w < 3; ++w) {
        if (widths[w] < 0) {
            PyErr_Format(PyExc_ValueError, "%s must be >= 0, got %d",
                         kParameterNames[kArrayCount + w], widths[w]);
            return fail_init(__LINE__);
        }
    }
    const auto [d, h, o] = widths;
    for (int k = 0; k < kArrayCount; ++k) {
        if (values[k] == Py_None) {
            PyErr_Format(PyExc_ValueError, "%s must be an array, not None", kParameterNames[k]);
            return fail_init(__LINE__);
        }
        const int ndim = field_ndim(k);
        const auto want = expected_shape(k, arrays, d, h, o);
        const std::int64_t* have = arrays[k]->shape;
        if (have[0] != want[0] || (ndim == 2 && have[1] != want[1])) {
            PyErr_Format(PyExc_ValueError, "%s has shape %s, expected %s", kParameterNames[k],
                         shape_text(have, ndim).text, shape_text(want.data(), ndim).text);
            return fail_init(__LINE__);
        }
    }
    TwoTowerModelObject& model = as_model(self);
    for (int k = 0; k < kArrayCount; ++k) {
        velquarry::view_assign(field(model, k), arrays[k].get());
    }
    model.embedding_dim = d;
    model.hidden_dim = h;
    model.output_dim = o;
    return 0;
}

void model_dealloc(PyObject* self) {
    TwoTowerModelObject& model = as_model(self);
    for (int k = 0; k < kArrayCount; ++k) {
        velquarry::view_release(field(model, k));
    }
    Py_TYPE(self)->tp_free(self);
}

// Getter closures carry the field number (0-19) or the width number (20-22).
PyObject* get_array(PyObject* self, void* closure) {
    const int k = static_cast<int>(reinterpret_cast<std::intptr_t>(closure));
    return velquarry::view_object_new(field(as_model(self), k), Elem::Flt, field_ndim(k));
}

PyObject* get_width(PyObject* self, void* closure) {
    const TwoTowerModelObject& model = as_model(self);
    switch (reinterpret_cast<std::intptr_t>(closure)) {
        case kArrayCount: return PyLong_FromLong(model.embedding_dim);
        case kArrayCount + 1: return PyLong_FromLong(model.hidden_dim);
        default: return PyLong_FromLong(model.output_dim);
    }
}

constexpr std::array<PyGetSetDef, kArrayCount + 4> make_getset() {
    std::array<PyGetSetDef, kArrayCount + 4> table{};
    for (int k = 0; k < kArrayCount + 3; ++k) {
        table[k].name = kParameterNames[k];
        table[k].get = k < kArrayCount ? get_array : get_width;
        table[k].closure = reinterpret_cast<void*>(static_cast<std::intptr_t>(k));
    }
    return table;
}

std::array<PyGetSetDef, kArrayCount + 4> model_getset = make_getset();

PyTypeObject model_type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "velquarry.models.sablecrest.Wickmere._kernel_types.TwoTowerModel";
    t.tp_basicsize = sizeof(TwoTowerModelObject);
    t.tp_dealloc = model_dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = PyDoc_STR(
        "TwoTowerModel(user_embeddings, user_w1, user_b1, user_w2, user_b2, "
        "user_embeddings_velocity, user_w1_velocity, user_b1_velocity, user_w2_velocity, "
        "user_b2_velocity, item_embeddings, item_w1, item_b1, item_w2, item_b2, "
        "item_embeddings_velocity, item_w1_velocity, item_b1_velocity, item_w2_velocity, "
        "item_b2_velocity, embedding_dim, hidden_dim, output_dim)\n\n"
        "Parameters of a two-tower model as views over the caller's float32 arrays.");
    t.tp_getset = model_getset.data();
    t.tp_init = model_init;
    t.tp_new = PyType_GenericNew;
    return t;
}();

bool own_classes(PyObject* module) {
    if (PyType_Ready(&model_type) < 0) {
        return false;
    }
    return PyModule_AddObjectRef(module, "TwoTowerModel",
                                 reinterpret_cast<PyObject*>(&model_type)) == 0;
}

const velquarry::ModuleHooks hooks = {
    .short_name = "_kernel_types",
    .full_name = kFullName,
    .own_classes = own_classes,
};

}  // namespace

VELQUARRY_MODULE(_kernel_types, hooks)
