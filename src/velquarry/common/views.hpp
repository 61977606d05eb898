// Array views over caller-owned buffers: the holder object that owns one buffer export, the
// acquisition count that lets kernels take and drop views without the interpreter lock, the
// conversion of an interpreter object into a view, and the view objects that array attributes
// return.
#pragma once

#include "array_view.hpp"
#include "pyref.hpp"

#include <cstdint>
#include <type_traits>

namespace velquarry {

static_assert(sizeof(PyObject) == sizeof(ObjectHeader), "model layouts assume a 16-byte header");
static_assert(std::is_same_v<Py_ssize_t, std::int64_t> || sizeof(Py_ssize_t) == 8);

enum class Elem { Int32, UInt32, Flt };

// How a buffer must be laid out: contiguous row-major as a whole, or only each row contiguous
// (two-dimensional views over wider buffers, addressed through their row stride).
enum class Layout { Contiguous, ContiguousRows };

// Adds one acquisition of the view's buffer (a no-op for the None view).
void view_acquire(const ArrayView& view) noexcept;
// Drops one acquisition and resets the record to the None view. Dropping the last acquisition
// releases the holder; a thread without the interpreter lock takes it for that moment.
void view_release(ArrayView& view) noexcept;
// A copy of the record with its own acquisition.
ArrayView view_copy(const ArrayView& view) noexcept;
// Replaces a field's view by a copy of `source` (acquiring the new one before releasing the old).
void view_assign(ArrayView& field, const ArrayView& source) noexcept;

// Converts an interpreter object to a writable view of `elem` with `ndim` dimensions (None gives
// the None view). `name` is what messages call the array (an argument or attribute name).
// Returns false with the interpreter error set.
bool view_convert(PyObject* value, Elem elem, int ndim, Layout layout, const char* name,
                  ArrayView* out);

// A new view object over a field (None for the None view and for a never-assigned field).
PyObject* view_object_new(const ArrayView& field, Elem elem, int ndim);

// Readies the holder and view-object classes of this module (idempotent).
bool view_types_ready();

// A converted argument or temporary: holds one acquisition and drops it when it goes out of scope.
class OwnedView {
public:
    OwnedView() noexcept = default;
    OwnedView(const OwnedView&) = delete;
    OwnedView& operator=(const OwnedView&) = delete;
    ~OwnedView() { view_release(view_); }

    bool convert(PyObject* value, const char* name, Elem elem, int ndim,
                 Layout layout = Layout::Contiguous) {
        view_release(view_);
        return view_convert(value, elem, ndim, layout, name, &view_);
    }
    const ArrayView& get() const noexcept { return view_; }
    const ArrayView* operator->() const noexcept { return &view_; }
    // First extent (0 for the None view).
    std::int64_t len() const noexcept { return view_.shape[0]; }

private:
    ArrayView view_;
};

}  // namespace velquarry
