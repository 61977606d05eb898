// Instance layouts of the hybrid model's two classes, CSRMatrix and FastBrimTessel.
//
// _kernel_types defines the classes over these structs and the fit modules read and write the
// same fields directly, so this one declaration is the contract between separately built
// modules: the sizes below are what every fit module tests when it imports the classes.
// Pure C++: the kernels in fitting.hpp include it without the Python headers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../../../common/array_view.hpp"

namespace velquarry::hybrid {

struct CSRMatrixObject;

// CSRMatrix's method table: the two row-bound operations, in this slot order.
struct CSRMatrixMethods {
    std::int32_t (*get_row_start)(CSRMatrixObject* self, std::int32_t row);
    std::int32_t (*get_row_end)(CSRMatrixObject* self, std::int32_t row);
};

// Key under which _kernel_types publishes the method table (a capsule holding the address of a
// CSRMatrixMethods) in CSRMatrix's class dictionary; the fit modules read it at load.
inline constexpr const char* kMethodTableKey = "__method_table__";

struct CSRMatrixObject {
    ObjectHeader header;
    const CSRMatrixMethods* methods;
    ArrayView indices;  // int32
    ArrayView indptr;   // int32, rows + 1 entries
    ArrayView data;     // flt
    std::int32_t rows;
    std::int32_t cols;
    std::int32_t nnz;
};

inline constexpr std::size_t kCSRMatrixSize = 664;
static_assert(sizeof(CSRMatrixObject) == kCSRMatrixSize);
static_assert(offsetof(CSRMatrixObject, methods) == 16);
static_assert(offsetof(CSRMatrixObject, indices) == 24);
static_assert(offsetof(CSRMatrixObject, rows) == 648);

struct FastBrimTesselObject {
    ObjectHeader header;
    ArrayView item_features;           // 2-D flt
    ArrayView item_feature_gradients;  // 2-D flt
    ArrayView item_feature_momentum;   // 2-D flt
    ArrayView item_biases;             // 1-D flt
    ArrayView item_bias_gradients;     // 1-D flt
    ArrayView item_bias_momentum;      // 1-D flt
    ArrayView user_features;           // 2-D flt
    ArrayView user_feature_gradients;  // 2-D flt
    ArrayView user_feature_momentum;   // 2-D flt
    ArrayView user_biases;             // 1-D flt
    ArrayView user_bias_gradients;     // 1-D flt
    ArrayView user_bias_momentum;      // 1-D flt
    std::int32_t no_components;
    std::int32_t adadelta;
    float learning_rate;
    float rho;
    float eps;
    std::int32_t max_sampled;
    double item_scale;
    double user_scale;
};

// The twelve array fields in layout order, which is also the constructor's argument order.
struct ModelArrayField {
    const char* name;
    ArrayView FastBrimTesselObject::*member;
    int ndim;
};

inline constexpr ModelArrayField kModelArrayFields[12] = {
    {"item_features", &FastBrimTesselObject::item_features, 2},
    {"item_feature_gradients", &FastBrimTesselObject::item_feature_gradients, 2},
    {"item_feature_momentum", &FastBrimTesselObject::item_feature_momentum, 2},
    {"item_biases", &FastBrimTesselObject::item_biases, 1},
    {"item_bias_gradients", &FastBrimTesselObject::item_bias_gradients, 1},
    {"item_bias_momentum", &FastBrimTesselObject::item_bias_momentum, 1},
    {"user_features", &FastBrimTesselObject::user_features, 2},
    {"user_feature_gradients", &FastBrimTesselObject::user_feature_gradients, 2},
    {"user_feature_momentum", &FastBrimTesselObject::user_feature_momentum, 2},
    {"user_biases", &FastBrimTesselObject::user_biases, 1},
    {"user_bias_gradients", &FastBrimTesselObject::user_bias_gradients, 1},
    {"user_bias_momentum", &FastBrimTesselObject::user_bias_momentum, 1},
};

inline constexpr std::size_t kFastBrimTesselSize = 2552;
static_assert(sizeof(FastBrimTesselObject) == kFastBrimTesselSize);
static_assert(offsetof(FastBrimTesselObject, no_components) == 2512);
static_assert(offsetof(FastBrimTesselObject, item_scale) == 2536);

}  // namespace velquarry::hybrid
