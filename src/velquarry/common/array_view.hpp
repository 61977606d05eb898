// The array view record: the fixed 208-byte description of one strided array that every
// model object embeds per array field and that every kernel takes by value.
//
// This header is pure C++ (no Python headers) so that kernels, benchmarks and native tests can
// include it. The record's first member points at the holder object that keeps the exporter's
// buffer acquired; only common/ (which sees the Python headers) ever dereferences it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velquarry {

struct ViewHolder;  // defined in views.hpp: a Python object owning one buffer export

inline constexpr int kMaxDims = 8;

struct ArrayView {
    ViewHolder* holder = nullptr;  // keeps the buffer alive; null for the None view and for empty fields
    char* data = nullptr;          // address of element 0
    std::int64_t shape[kMaxDims] = {};
    std::int64_t strides[kMaxDims] = {};
    std::int64_t suboffsets[kMaxDims] = {};

    // Element [r, c] of a two-dimensional view: the row through its own stride, contiguous within.
    template <class T>
    T* row(std::int64_t r) const noexcept {
        return reinterpret_cast<T*>(data + r * strides[0]);
    }
    // Element i of a one-dimensional contiguous view.
    template <class T>
    T* elems() const noexcept {
        return reinterpret_cast<T*>(data);
    }
};

static_assert(sizeof(ArrayView) == 208, "the view record is a cross-module contract");
static_assert(offsetof(ArrayView, data) == 8);
static_assert(offsetof(ArrayView, shape) == 16);
static_assert(offsetof(ArrayView, strides) == 80);
static_assert(offsetof(ArrayView, suboffsets) == 144);

// The 16 bytes of the interpreter's object header (reference count, class pointer), so that the
// model layouts can be declared here without the Python headers. views.hpp checks it against
// PyObject.
struct ObjectHeader {
    std::intptr_t refcnt;
    void* type;
};
static_assert(sizeof(ObjectHeader) == 16);

}  // namespace velquarry
