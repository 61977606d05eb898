// The argument layer shared by the scoring and similarity functions. Each takes three arrays,
// then (scoring) a model, num_threads, (cosine) eps and verbose; each binds them, converts the
// native kinds in parameter order and tests the model's class last.
#pragma once

#include "../../../common/convert.hpp"
#include "../../../common/views.hpp"

#include <cstdint>
#include <span>

namespace velquarry::two_tower {

struct ArrayParameter {
    Elem elem;
    int ndim;
};

struct ScoringArguments {
    OwnedView arrays[3];
    PyObject* model = nullptr;  // null when the function takes no model
    std::int32_t num_threads = 0;
    float eps = 0.0f;  // cosine_similarity only
    bool verbose = false;
};

// `names` lists the parameters in order: the three arrays, the model when `model_type` is given,
// num_threads, eps when `with_eps`, verbose (optional, like eps). Returns false with the error
// set; the caller adds its traceback entry.
inline bool bind_scoring(const char* function_name, std::span<const char* const> names,
                         const ArrayParameter (&arrays)[3], PyTypeObject* model_type,
                         bool with_eps, float default_eps, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames, ScoringArguments* out) {
    PyObject* a[7] = {};
    const Py_ssize_t required = model_type != nullptr ? 5 : 4;
    if (!bind_arguments(function_name, names, required, args, nargs, kwnames, a)) {
        return false;
    }
    for (int k = 0; k < 3; ++k) {
        // Every array is contiguous as a whole, as every array argument is.
        if (!out->arrays[k].convert(a[k], names[k], arrays[k].elem, arrays[k].ndim)) {
            return false;
        }
    }
    Py_ssize_t next = model_type != nullptr ? 4 : 3;
    if (!to_int32(a[next++], &out->num_threads)) {
        return false;
    }
    out->eps = default_eps;
    if (with_eps) {
        PyObject* eps = a[next++];
        if (eps != nullptr && !to_flt(eps, &out->eps)) {
            return false;
        }
    }
    PyObject* verbose = a[next];
    if (verbose != nullptr && !to_flag(verbose, &out->verbose)) {
        return false;
    }
    if (model_type != nullptr) {
        if (!check_class(a[3], model_type, "model")) {
            return false;
        }
        out->model = a[3];
    }
    return true;
}

}  // namespace velquarry::two_tower
