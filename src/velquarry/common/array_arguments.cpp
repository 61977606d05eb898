// Array arguments of the recommendation functions (see array_arguments.hpp).
#include "array_arguments.hpp"

#include "convert.hpp"

#include <cstdio>

namespace velquarry {

namespace {

enum class Kind { Signed, Unsigned, Float, Bool, Other };

// The element kind of a buffer's format: one native or little-endian standard code, no count.
Kind format_kind(const char* format) noexcept {
    // A null format means unsigned bytes under the buffer protocol, so it is read as "B" and
    // classed Unsigned.
    const char* p = format != nullptr ? format : "B";
    // Only one native or little-endian prefix is skipped; '>' and '!' stay in place, so a
    // big-endian format such as ">i" ends as Other.
    if (*p == '@' || *p == '=' || *p == '<') ++p;
    // Exactly one code must remain: "" and a counted or compound format such as "2i" or "T{...}"
    // are Other.
    if (p[0] == '\0' || p[1] != '\0') return Kind::Other;
    switch (*p) {
        case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
            return Kind::Signed;
        case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N':
            return Kind::Unsigned;
        case 'e': case 'f': case 'd':
            return Kind::Float;
        case '?':
            return Kind::Bool;
        default:
            return Kind::Other;
    }
}

// NumPy's name for a buffer's element type (the format itself when it has none).
void dtype_name(const Py_buffer& b, char* out, std::size_t size) noexcept {
    // The width comes from itemsize, not the code, so 'l' with itemsize 8 is named "int64" and 'd'
    // is named "float64".
    const int bits = static_cast<int>(b.itemsize * 8);
    switch (format_kind(b.format)) {
        case Kind::Signed: std::snprintf(out, size, "int%d", bits); return;
        case Kind::Unsigned: std::snprintf(out, size, "uint%d", bits); return;
        case Kind::Float: std::snprintf(out, size, "float%d", bits); return;
        case Kind::Bool: std::snprintf(out, size, "bool"); return;
        // The format is cut to 40 characters, so the text fits the 64-byte buffer that take passes
        // in.
        case Kind::Other: std::snprintf(out, size, "format '%.40s'", b.format ? b.format : "B");
    }
}

// Tries int32, int64, float32 in that order and keeps the first accepted one whose kind and width
// match. For example, format 'l' with itemsize 8 and mask kInt32|kInt64 skips int32 (4 ≠ 8) and
// yields kInt64. Unsigned, bool and 8-byte float buffers never match.
bool dtype_of(const Py_buffer& b, unsigned accepted, Dtype* out) noexcept {
    const Kind kind = format_kind(b.format);
    const Dtype candidates[] = {kInt32, kInt64, kFloat32};
    for (Dtype d : candidates) {
        if ((accepted & d) == 0) continue;
        const Py_ssize_t size = d == kInt64 ? 8 : 4;
        const bool match =
            (d == kFloat32 ? kind == Kind::Float : kind == Kind::Signed) && b.itemsize == size;
        if (match) {
            *out = d;
            return true;
        }
    }
    // No accepted type matched; *out is left as it was.
    return false;
}

// Only these exact masks get their own wording; any other combination, kInt32|kFloat32 for one,
// falls back to the generic phrase.
const char* accepted_names(unsigned dtypes) noexcept {
    switch (dtypes) {
        case kInt32: return "int32";
        case kInt64: return "int64";
        case kFloat32: return "float32";
        case kInt32 | kInt64: return "int32 or int64";
        default: return "the accepted element types";
    }
}

// Walks the dimensions from last to first, expecting each stride to be itemsize times the extents
// after it. For shape (3, 4) and itemsize 4, dimension 1 must have stride 4 and dimension 0 stride
// 16. An extent of 0 or 1 may have any stride. Null strides mean C-contiguous under the protocol.
bool c_contiguous(const Py_buffer& b) noexcept {
    if (b.strides == nullptr) return true;
    Py_ssize_t expected = b.itemsize;
    for (int d = b.ndim - 1; d >= 0; --d) {
        if (b.shape[d] > 1 && b.strides[d] != expected) return false;
        expected *= b.shape[d];
    }
    return true;
}

// Replaces the pending error of a refused buffer export by a TypeError naming the argument,
// with the exporter's reason in its message.
void raise_unreadable(const char* name, const char* accepted) {
#if PY_VERSION_HEX >= 0x030C0000
    Ref error = Ref::steal(PyErr_GetRaisedException());
#else
    // Before 3.12 the error arrives as a triple; normalizing turns value into an exception
    // instance whose str gives the reason, and only that instance is kept.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref error = Ref::steal(value);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
#endif
    // With no pending error, or when str() itself fails, the reason becomes "no buffer"; if even
    // that string cannot be made, its error stays pending.
    Ref reason = Ref::steal(error ? PyObject_Str(error.get()) : nullptr);
    if (!reason) {
        PyErr_Clear();
        reason = Ref::steal(PyUnicode_FromString("no buffer"));
        if (!reason) return;
    }
    PyErr_Format(PyExc_TypeError, "%s cannot be read as an array of %s: %U", name, accepted,
                 reason.get());
}

}  // namespace

// held_ is set only after a successful export, so the buffer is released exactly when one was
// acquired, including for the failures that take reports later.
ArrayArgument::~ArrayArgument() {
    if (held_) PyBuffer_Release(&buffer_);
}

bool ArrayArgument::take(PyObject* value, const char* name, unsigned dtypes, int ndim,
                         Direction direction, bool none_ok) {
    name_ = name;
    // name_ is set before this return, so an absent argument still reports its name; held_ stays
    // false, so absent() is true and shape() is 0.
    if (value == Py_None && none_ok) return true;
    if (!PyObject_CheckBuffer(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be an array of %s, not %.200s", name,
                     accepted_names(dtypes), Py_TYPE(value)->tp_name);
        return false;
    }
    // PyBUF_RECORDS_RO asks for format and strides and also accepts read-only exporters;
    // writability is tested separately below, only for outputs.
    if (PyObject_GetBuffer(value, &buffer_, PyBUF_RECORDS_RO) < 0) {
        // An exporter that refuses a strided view with its format (an array of objects, say).
        raise_unreadable(name, accepted_names(dtypes));
        return false;
    }
    // Set before the remaining checks, so each later failure still releases the buffer in the
    // destructor.
    held_ = true;
    if (!dtype_of(buffer_, dtypes, &dtype_)) {
        char got[64];
        dtype_name(buffer_, got, sizeof got);
        PyErr_Format(PyExc_TypeError, "%s must be an array of %s, got %s", name,
                     accepted_names(dtypes), got);
        return false;
    }
    if (buffer_.ndim != ndim) {
        PyErr_Format(PyExc_ValueError, "%s must have %d dimension%s, got %d", name, ndim,
                     ndim == 1 ? "" : "s", buffer_.ndim);
        return false;
    }
    if (!c_contiguous(buffer_)) {
        PyErr_Format(PyExc_ValueError, "%s must be C-contiguous; pass numpy.ascontiguousarray(%s)",
                     name, name);
        return false;
    }
    const auto address = reinterpret_cast<std::uintptr_t>(buffer_.buf);
    // Alignment is only tested when the buffer has bytes, since an empty array's pointer is never
    // read. For example, an address ending in 4 with itemsize 8 gives remainder 4 and is refused.
    if (buffer_.len > 0 && address % static_cast<std::uintptr_t>(buffer_.itemsize) != 0) {
        PyErr_Format(PyExc_ValueError,
                     "%s is not aligned to its %zd-byte elements; pass an aligned copy such as "
                     "numpy.array(%s)",
                     name, buffer_.itemsize, name);
        return false;
    }
    if (direction == Direction::Out && buffer_.readonly) {
        PyErr_Format(PyExc_ValueError, "%s is read-only, but the results are written into it",
                     name);
        return false;
    }
    return true;
}

ByteSpan ArrayArgument::span() const noexcept {
    // An absent or zero-length argument gives the default span; otherwise the span is [buf, buf +
    // len) as integer addresses.
    if (!held_ || buffer_.len <= 0) return {};
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer_.buf);
    return {begin, begin + static_cast<std::uintptr_t>(buffer_.len)};
}

// Reports only the first overlapping input, in the order given; with count 0 nothing is tested and
// the result is true.
bool check_apart(const ArrayArgument& output, const NamedSpan* inputs, int count) {
    const ByteSpan written = output.span();
    for (int i = 0; i < count; ++i) {
        if (overlap(written, inputs[i].span)) {
            PyErr_Format(PyExc_ValueError, "%s shares memory with %s", output.name(),
                         inputs[i].name);
            return false;
        }
    }
    return true;
}

namespace {

// A conversion's result, with a TypeError's message put after the argument's name.
bool named(bool converted, const char* name) {
    // Successes and errors other than TypeError pass through unchanged; only a TypeError gets the
    // argument's name put in front.
    if (converted || !PyErr_ExceptionMatches(PyExc_TypeError)) return converted;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Fetching clears the error; the three Refs below release the fetched references on every
    // return path.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    const Ref held_type = Ref::steal(type);
    const Ref held_value = Ref::steal(value);
    const Ref held_traceback = Ref::steal(traceback);
    const Ref message = Ref::steal(value != nullptr ? PyObject_Str(value) : nullptr);
    // If str() of the message fails, that failure is left pending in place of the TypeError.
    if (!message) return false;
    // For example, "an integer is required" for num_threads becomes "num_threads: an integer is
    // required".
    PyErr_Format(PyExc_TypeError, "%s: %U", name, message.get());
    return false;
}

}  // namespace

bool take_int32(PyObject* value, const char* name, std::int32_t* out) {
    return named(to_int32(value, out), name);
}

bool take_flt(PyObject* value, const char* name, float* out) {
    return named(to_flt(value, out), name);
}

bool take_flag(PyObject* value, const char* name, bool* out) {
    return named(to_flag(value, out), name);
}

}  // namespace velquarry
