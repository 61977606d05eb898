// The argument layer shared by the scoring and similarity functions. Each takes three arrays,
// then (scoring) a model, num_threads, (cosine) eps and verbose; each binds them, converts the
// native kinds in parameter order and tests the model's class last. Each then keeps its output
// off the memory that its kernel reads.
#pragma once

#include "../../../common/convert.hpp"
#include "../../../common/overlap.hpp"
#include "../../../common/views.hpp"
#include "model_views.hpp"
#include "two_tower.hpp"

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

// An array that a scoring or similarity kernel reads, named in messages as prefix + name
// ("model." for a model field).
struct ReadArray {
    const char* prefix;
    const char* name;
    ByteSpan span;
};

// A tower's five parameter arrays (fields first .. first + 4 of the model), into out[0 .. 5).
inline void tower_reads(const TwoTowerModelObject& m, int first, ReadArray* out) {
    for (int k = 0; k < 5; ++k) {
        out[k] = {"model.", kFieldNames[first + k], field_span(m, first + k)};
    }
}

// A kernel writes its output while its team still reads the inputs: an output over an input's
// memory would change what later rows read (results that depend on the thread count) and
// corrupt the input. ValueError naming both when `output` (the bytes `written`) shares memory
// with an array in `read`. Id arrays need no test: the functions score private copies of them.
inline bool check_output_apart(const char* function, const char* output, ByteSpan written,
                               std::span<const ReadArray> read) {
    for (const ReadArray& r : read) {
        if (overlap(written, r.span)) {
            PyErr_Format(PyExc_ValueError, "%s shares memory with %s%s, which %s reads while it "
                         "writes %s", output, r.prefix, r.name, function, output);
            return false;
        }
    }
    return true;
}

}  // namespace velquarry::two_tower
