// Private copies of the index arrays that a kernel reads without the interpreter lock.
//
// An id checked in the caller's array can be changed by another thread before the kernel reads
// it (an interpreter thread while the lock is released, or a NumPy operation that released the
// lock itself), and the kernel would then index outside the model. A function copies the entries
// it will read, checks the copy and hands the copy to the kernel: nothing else can write there.
#pragma once

#include "array_view.hpp"
#include "pyref.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace velquarry {

class IndexSnapshot {
public:
    IndexSnapshot() noexcept = default;
    IndexSnapshot(const IndexSnapshot&) = delete;
    IndexSnapshot& operator=(const IndexSnapshot&) = delete;
    ~IndexSnapshot() { std::free(copy_); }

    // Copies the first `count` entries of a one-dimensional contiguous 4-byte view (all of them
    // when it has fewer). The copy's view has no holder: it is never acquired or released; a
    // copy of the None view is the None view (no holder, no elements). False with MemoryError
    // set when the copy cannot be allocated.
    bool take(const ArrayView& source, std::int64_t count) {
        std::free(copy_);
        copy_ = nullptr;
        view_ = ArrayView{};
        if (source.holder == nullptr && source.data == nullptr) {
            return true;  // the None view stays the None view
        }
        const std::int64_t n = source.shape[0] < count ? source.shape[0] : count;
        const std::size_t bytes = n > 0 ? static_cast<std::size_t>(n) * 4 : 0;
        copy_ = static_cast<char*>(std::malloc(bytes > 0 ? bytes : 1));
        if (copy_ == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        if (bytes > 0) {
            std::memcpy(copy_, source.data, bytes);
        }
        view_.data = copy_;
        view_.shape[0] = n > 0 ? n : 0;
        view_.strides[0] = 4;
        view_.suboffsets[0] = -1;
        return true;
    }

    const ArrayView& get() const noexcept { return view_; }
    const ArrayView* operator->() const noexcept { return &view_; }
    std::int64_t len() const noexcept { return view_.shape[0]; }

private:
    char* copy_ = nullptr;
    ArrayView view_;
};

}  // namespace velquarry
