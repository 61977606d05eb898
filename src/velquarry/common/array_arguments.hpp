// Array arguments of the recommendation functions, taken through the buffer protocol for the
// duration of one call.
//
// These functions raise TypeError for an argument of the wrong type or element type and
// ValueError for a wrong shape or value, each message naming the argument. (The older scoring
// functions convert through views.hpp, which answers an element type it does not take with
// ValueError.) Inputs may be read-only; outputs must be writable. Every array is C-contiguous
// and aligned to its elements, and int64 arrays are taken as well as int32 ones where a function
// accepts both (SciPy's index arrays of large matrices).
#pragma once

#include "array_view.hpp"
#include "overlap.hpp"
#include "pyref.hpp"

#include <cstdint>

namespace velquarry {

// Element types, as a mask of those a parameter accepts.
enum Dtype : unsigned { kInt32 = 1u, kInt64 = 2u, kFloat32 = 4u };

enum class Direction { In, Out };

class ArrayArgument {
public:
    ArrayArgument() noexcept = default;
    ArrayArgument(const ArrayArgument&) = delete;
    ArrayArgument& operator=(const ArrayArgument&) = delete;
    ~ArrayArgument();

    // Takes `value`'s buffer: `ndim` dimensions, C-contiguous, aligned, of one of the element
    // types in `dtypes`, writable for an Out argument. None is taken as absent when `none_ok`.
    // False with the error set: TypeError for None (unless none_ok), an object without the buffer
    // protocol or another element type; ValueError for another number of dimensions, a layout
    // that is not C-contiguous, a misaligned buffer or a read-only output.
    bool take(PyObject* value, const char* name, unsigned dtypes, int ndim, Direction direction,
              bool none_ok = false);

    bool absent() const noexcept { return !held_; }
    const char* name() const noexcept { return name_; }
    Dtype dtype() const noexcept { return dtype_; }
    // Extent of dimension d (0 for an absent argument).
    std::int64_t shape(int d) const noexcept { return held_ ? buffer_.shape[d] : 0; }
    std::int64_t len() const noexcept { return shape(0); }
    template <class T>
    T* data() const noexcept {
        return static_cast<T*>(buffer_.buf);
    }
    // The bytes its elements occupy (empty for an absent or empty array).
    ByteSpan span() const noexcept;
    // A two-dimensional argument as the kernels' view record (contiguous rows), without a holder:
    // the argument keeps its buffer for the call.
    ArrayView rows_view() const noexcept {
        ArrayView v;
        v.data = data<char>();
        v.shape[0] = shape(0);
        v.shape[1] = shape(1);
        v.strides[0] = shape(1) * static_cast<std::int64_t>(buffer_.itemsize);
        v.strides[1] = buffer_.itemsize;
        return v;
    }

private:
    Py_buffer buffer_{};
    bool held_ = false;
    const char* name_ = "";
    Dtype dtype_ = kInt32;
};

// An array that a function reads, by name, for the test that keeps outputs apart from inputs.
struct NamedSpan {
    const char* name;
    ByteSpan span;
};

// ValueError "<output> shares memory with <input>" for the first input whose bytes overlap the
// output's.
bool check_apart(const ArrayArgument& output, const NamedSpan* inputs, int count);

// The scalar conversions of convert.hpp (int32, flt, flag) for the recommendation functions: the
// same values, and a TypeError that names the argument ("num_threads: an integer is required").
bool take_int32(PyObject* value, const char* name, std::int32_t* out);
bool take_flt(PyObject* value, const char* name, float* out);
bool take_flag(PyObject* value, const char* name, bool* out);

}  // namespace velquarry
