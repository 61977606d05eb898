// Whether two array views share memory.
//
// A kernel that writes some arrays while it reads indices from others must not be handed an
// index array over memory that it writes: an update could change an index after the call
// checked it. The glue tests the byte ranges once per call. Pure C++.
#pragma once

#include <cstdint>

#include "array_view.hpp"

namespace velquarry {

// The bytes [begin, end) that a view's elements occupy; empty when it has none.
struct ByteSpan {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};

// The first `count` elements of a one-dimensional view.
inline ByteSpan prefix_span(const ArrayView& v, std::int64_t count) noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(v.data);
    return count > 0 ? ByteSpan{begin, begin + static_cast<std::uintptr_t>(count) * 4}
                     : ByteSpan{};
}

// Every element of a one- or two-dimensional view of 4-byte elements (rows may run backwards).
inline ByteSpan view_span(const ArrayView& v, int ndim) noexcept {
    if (ndim == 1) {
        return prefix_span(v, v.shape[0]);
    }
    if (v.shape[0] <= 0 || v.shape[1] <= 0) {
        return {};
    }
    const auto first = reinterpret_cast<std::intptr_t>(v.data);
    const std::intptr_t last = first + (v.shape[0] - 1) * v.strides[0];
    const auto low = static_cast<std::uintptr_t>(first < last ? first : last);
    const auto high = static_cast<std::uintptr_t>(first < last ? last : first);
    return {low, high + static_cast<std::uintptr_t>(v.shape[1]) * 4};
}

inline bool overlap(ByteSpan a, ByteSpan b) noexcept {
    return a.begin < a.end && b.begin < b.end && a.begin < b.end && b.begin < a.end;
}

}  // namespace velquarry
