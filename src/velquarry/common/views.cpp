// Array views: the holder object that owns one buffer export, acquisition counting, the
// conversion of interpreter objects into views (with the element-format parser and its
// messages), and the view objects that array attributes return.
#include "views.hpp"

#include "convert.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

namespace velquarry {

// One buffer export. The record's `holder` points here; the holder keeps one interpreter
// reference for as long as any record holds an acquisition of it.
struct ViewHolder {
    PyObject_HEAD
    Py_buffer buffer;
    // Counts the ArrayView records that share this export. The holder keeps one interpreter
    // reference while the count is above zero: view_acquire takes it on the step from 0 to 1, and
    // view_release drops it on the step from 1 to 0. The count is atomic because those two
    // functions may run without the GIL.
    std::atomic<Py_ssize_t> acquisitions;
};

namespace {

// ---------------------------------------------------------------------------------------------
// Holder type

void holder_dealloc(PyObject* self) {
    auto* holder = reinterpret_cast<ViewHolder*>(self);
    // Hands the export taken in view_convert back to its exporter. When that export failed,
    // view_convert cleared buffer.obj first, so there is no exporter to hand anything back to.
    PyBuffer_Release(&holder->buffer);
    // The atomic was placement-constructed in view_convert, because PyObject_New runs no C++
    // constructors, so it is destroyed by hand before tp_free returns the memory.
    holder->acquisitions.~atomic();
    Py_TYPE(self)->tp_free(self);
}

// Only the name and instance size are set here. ViewTypeSetup fills in the slots during static
// initialization, which runs before view_types_ready calls PyType_Ready.
PyTypeObject holder_type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "velquarry.common.ViewHolder",  // tp_name
    sizeof(ViewHolder),             // tp_basicsize
};

// ---------------------------------------------------------------------------------------------
// View object type

struct ViewObject {
    PyObject_HEAD
    ArrayView view;  // holds one acquisition
    // view_convert adopts a view object's record directly only when `elem` matches, and then it
    // still checks `ndim` against the call.
    Elem elem;
    int ndim;
};

// As with holder_type, the slots come from ViewTypeSetup. Instances are only made through
// make_view_object, since no tp_new is set.
PyTypeObject view_object_type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "velquarry.common.ArrayViewObject",  // tp_name
    sizeof(ViewObject),                  // tp_basicsize
};

// The two classes that views are made of in this process. Every module links its own copy of
// this file; the first to ready its classes publishes them, and the later ones use those, so
// that a view object made by one module is taken over as such by every other. They are
// published as a named capsule in a namespace of the module table: interpreter code cannot make
// such a capsule, so nothing but a genuine copy of these classes can be adopted (anything else
// under that name is ignored and the module keeps its own classes).
struct ViewTypes {
    // Both instance sizes folded into one value; an adopting module compares it with its own
    // kViewLayout before using the published classes.
    std::size_t layout;  // the instance sizes, so that only an identical layout is shared
    PyTypeObject* holder;
    PyTypeObject* view_object;
};

// PyImport_AddModule creates an empty module under this name for the first caller, so the registry
// exists even though no real module by that name is ever imported.
constexpr const char* kSharedTypesModule = "_velquarry_views";
// PyCapsule_IsValid in adopt_types accepts only a capsule that carries exactly this name.
constexpr const char* kSharedTypesCapsule = "velquarry.common.view_types";
constexpr std::size_t kViewLayout = sizeof(ViewHolder) * 4096 + sizeof(ViewObject);
ViewTypes own_types = {kViewLayout, &holder_type, &view_object_type};
// Null until view_types_ready succeeds, so a failed attempt is retried on the next call.
const ViewTypes* shared_types = nullptr;  // set once view_types_ready succeeds

// The classes published in the registry when they are a genuine copy of this layout; else this
// module's own, published when nothing valid is there yet.
const ViewTypes* adopt_types(PyObject* registry) {
    // Reads the registry's "types" attribute; a failure other than AttributeError propagates as
    // nullptr.
    Ref published = Ref::steal(PyObject_GetAttrString(registry, "types"));
    if (!published) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return nullptr;
        }
        // No attribute means no module has published yet, so control falls through and this module
        // publishes its own classes.
        PyErr_Clear();
    } else if (PyCapsule_IsValid(published.get(), kSharedTypesCapsule)) {
        const auto* types = static_cast<const ViewTypes*>(
            PyCapsule_GetPointer(published.get(), kSharedTypesCapsule));
        // A capsule with a different layout is left in place. This module then keeps its own
        // classes, and view objects from that publisher are not recognised here.
        return types->layout == kViewLayout ? types : &own_types;
    } else {
        // Something that is not our capsule sits under the name. It is neither used nor
        // overwritten.
        return &own_types;
    }
    // The capsule points at the static own_types and has no destructor, since it owns nothing.
    Ref capsule = Ref::steal(PyCapsule_New(&own_types, kSharedTypesCapsule, nullptr));
    if (!capsule || PyObject_SetAttrString(registry, "types", capsule.get()) < 0) {
        return nullptr;
    }
    return &own_types;
}

// The element names used in mismatch messages, in the item-size message and in repr.
const char* elem_name(Elem elem) {
    switch (elem) {
        case Elem::Int32:
            return "int";
        case Elem::UInt32:
            return "unsigned int";
        case Elem::Flt:
            return "flt";
    }
    return "?";
}

// ---------------------------------------------------------------------------------------------
// Element format parsing

enum class Kind { Signed, Unsigned, Float, Other };

struct FormatCode {
    Kind kind = Kind::Other;
    // T, P, s, p and O set no size, so it keeps its prior value. A fresh FormatCode has 0, so
    // those codes can never pass check_format's 4-byte test.
    Py_ssize_t size = 0;
    const char* name = nullptr;  // quoted in messages, or a phrase such as "a struct"
    // False for phrases such as "a struct", which set_mismatch prints without quotes.
    bool quoted = true;
};

// Reads one element code at *p (after any prefix). Returns false with ValueError set when the
// character is not a code.
bool read_code(const char*& p, bool standard_sizes, FormatCode* code) {
    const char c = *p;
    // Picks the struct module's standard size after an '=' or '<' prefix, and the platform's
    // native size otherwise. For example, 'l' is 8 bytes natively on LP64 platforms but 4 bytes
    // standard, so "<l" matches a 32-bit element there while "l" does not.
    auto set = [&](Kind kind, Py_ssize_t native, Py_ssize_t standard, const char* name) {
        code->kind = kind;
        code->size = standard_sizes ? standard : native;
        code->name = name;
        code->quoted = true;
    };
    switch (c) {
        case 'b': set(Kind::Signed, 1, 1, "signed char"); break;
        case 'B': set(Kind::Unsigned, 1, 1, "unsigned char"); break;
        case 'c': set(Kind::Other, 1, 1, "char"); break;
        case '?': set(Kind::Other, 1, 1, "bool"); break;
        case 'h': set(Kind::Signed, sizeof(short), 2, "short"); break;
        case 'H': set(Kind::Unsigned, sizeof(short), 2, "unsigned short"); break;
        case 'i': set(Kind::Signed, sizeof(int), 4, "int"); break;
        case 'I': set(Kind::Unsigned, sizeof(int), 4, "unsigned int"); break;
        case 'l': set(Kind::Signed, sizeof(long), 4, "long"); break;
        case 'L': set(Kind::Unsigned, sizeof(long), 4, "unsigned long"); break;
        case 'q': set(Kind::Signed, sizeof(long long), 8, "long long"); break;
        case 'Q': set(Kind::Unsigned, sizeof(long long), 8, "unsigned long long"); break;
        case 'n': set(Kind::Signed, sizeof(Py_ssize_t), 8, "Py_ssize_t"); break;
        case 'N': set(Kind::Unsigned, sizeof(size_t), 8, "size_t"); break;
        case 'e': set(Kind::Float, 2, 2, "half"); break;
        case 'f': set(Kind::Float, sizeof(float), 4, "float"); break;
        case 'd': set(Kind::Float, sizeof(double), 8, "double"); break;
        case 'g': set(Kind::Float, sizeof(long double), sizeof(long double), "long double"); break;
        // Complex codes take two characters. The ++p below skips the second, and the shared ++p at
        // the end skips the first.
        case 'Z': {
            const char z = p[1];
            if (z == 'f') {
                set(Kind::Other, 2 * sizeof(float), 8, "complex float");
            } else if (z == 'd') {
                set(Kind::Other, 2 * sizeof(double), 16, "complex double");
            } else if (z == 'g') {
                set(Kind::Other, 2 * sizeof(long double), 32, "complex long double");
            } else {
                PyErr_Format(PyExc_ValueError, "Unexpected format string character: 'Z%c'", z);
                return false;
            }
            ++p;
            break;
        }
        case 'T':
            code->kind = Kind::Other;
            code->name = "a struct";
            code->quoted = false;
            break;
        case 'P':
            code->kind = Kind::Other;
            code->name = "a pointer";
            code->quoted = false;
            break;
        case 's':
        case 'p':
            code->kind = Kind::Other;
            code->name = "a string";
            code->quoted = false;
            break;
        case 'O':
            code->kind = Kind::Other;
            code->name = "Python object";
            break;
        default:
            // A NUL means the string ended before any code, as after a bare prefix such as "<".
            if (c == '\0') {
                PyErr_SetString(PyExc_ValueError, "Buffer dtype format string is empty");
            } else {
                PyErr_Format(PyExc_ValueError, "Unexpected format string character: '%c'", c);
            }
            return false;
    }
    ++p;
    return true;
}

void skip_spaces(const char*& p) {
    while (*p == ' ') {
        ++p;
    }
}

// Produces messages such as "Buffer dtype mismatch, expected 'int' but got 'long long'" for an
// Int32 field given a "q" buffer.
void set_mismatch(const char* expected, bool quoted, const FormatCode& got) {
    const char* q = quoted ? "'" : "";
    const char* gq = got.quoted ? "'" : "";
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s%s%s", q,
                 expected, q, gq, got.name, gq);
}

// Tests that `format` describes exactly one element of `elem`.
bool check_format(const char* format, Elem elem) {
    // An export without a format reads as "B" (one unsigned byte). Its size of 1 fails the 4-byte
    // test for all three element kinds, so such a buffer is always refused with a mismatch
    // message.
    const char* p = format != nullptr ? format : "B";  // no format means unsigned bytes
    skip_spaces(p);
    bool standard_sizes = false;
    // Only one byte-order or size prefix is read. '=' and '<' switch read_code to standard sizes,
    // while '@' and '^' keep native sizes.
    switch (*p) {
        case '>':
        case '!':
            PyErr_SetString(PyExc_ValueError,
                            "Big-endian buffer not supported on little-endian compiler");
            return false;
        case '=':
        case '<':
            standard_sizes = true;
            ++p;
            break;
        case '@':
        case '^':
            ++p;
            break;
        default:
            break;
    }
    skip_spaces(p);
    // The repeat count defaults to 1 when no digits come before the code.
    long count = 1;
    if (*p >= '0' && *p <= '9') {
        // Only whether the count is 1 matters: saturate at 2 so that a long run of digits
        // cannot overflow.
        count = 0;
        while (*p >= '0' && *p <= '9') {
            // For example, "12" gives 1 after the first digit, then min(12, 2) = 2. "0" gives 0,
            // which is refused below just like any count other than 1.
            count = std::min(count * 10 + (*p - '0'), 2L);
            ++p;
        }
    }
    FormatCode code;
    if (!read_code(p, standard_sizes, &code)) {
        return false;
    }
    // Int32 needs a signed code, UInt32 an unsigned one and Flt a floating one, and each must be 4
    // bytes. So "<i" passes for Int32, while "h" (2 bytes) and "f" (wrong kind) do not.
    const Kind wanted = elem == Elem::Flt ? Kind::Float
                        : elem == Elem::UInt32 ? Kind::Unsigned
                                               : Kind::Signed;
    if (code.kind != wanted || code.size != 4) {
        set_mismatch(elem_name(elem), true, code);
        return false;
    }
    skip_spaces(p);
    // Anything after the one code is refused. With a count other than 1, as in "2i", the message
    // names the code itself. Otherwise the next code is read so that it can be named, e.g. "ii"
    // gives "expected end but got 'int'". An unreadable next character keeps read_code's own error
    // instead.
    if (count != 1 || *p != '\0') {
        FormatCode next = code;
        if (count == 1 && !read_code(p, standard_sizes, &next)) {
            return false;
        }
        set_mismatch("end", false, next);
        return false;
    }
    return true;
}

bool check_layout(const Py_buffer& buf, Layout layout) {
    // An empty buffer is never read, so any layout is accepted.
    if (buf.len == 0) {
        return true;
    }
    const int nd = buf.ndim;
    for (int d = 0; d < nd; ++d) {
        // A non-negative suboffset marks an indirect (pointer-following) dimension, which the
        // kernels cannot walk by strides alone.
        if (buf.suboffsets != nullptr && buf.suboffsets[d] >= 0) {
            PyErr_Format(PyExc_ValueError, "Buffer not compatible with direct access in dimension %d.",
                         d);
            return false;
        }
    }
    if (buf.strides == nullptr) {
        return true;  // the exporter states a C-contiguous layout
    }
    // The last dimension must step by exactly one element unless its extent is 1, whose stride is
    // never used.
    if (nd >= 1 && buf.shape[nd - 1] > 1 && buf.strides[nd - 1] != buf.itemsize) {
        PyErr_SetString(PyExc_ValueError,
                        "Buffer and memoryview are not contiguous in the same dimension.");
        return false;
    }
    // A row stride whose magnitude is below one element, e.g. 0 for rows broadcast from one, would
    // make rows overlap. Negative row strides pass this test and are left to the layout rule.
    if (nd == 2 && buf.shape[0] > 1) {
        const Py_ssize_t row = buf.strides[0] < 0 ? -buf.strides[0] : buf.strides[0];
        if (row < buf.itemsize) {
            PyErr_SetString(PyExc_ValueError,
                            "Buffer and memoryview are not contiguous in the same dimension.");
            return false;
        }
        // Contiguous layout also requires rows to be packed exactly, e.g. shape (3, 5) with 4-byte
        // items needs a row stride of 20.
        if (layout == Layout::Contiguous && buf.strides[0] != buf.shape[1] * buf.itemsize) {
            PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
            return false;
        }
    }
    return true;
}

// The kernels load and store whole elements, so the first element, and every step along a
// dimension with more than one element (a row stride above all), must fall on a multiple of the
// element size. A misaligned buffer (an array taken from a bytearray at an odd offset, say) is
// refused with the way to an aligned one: numpy.array copies into fresh, aligned memory, which
// numpy.ascontiguousarray does not (it keeps a contiguous array as it is).
bool check_alignment(const Py_buffer& buf, const char* name) {
    if (buf.len == 0) {
        return true;  // nothing is ever loaded
    }
    const auto address = reinterpret_cast<std::uintptr_t>(buf.buf);
    // For example, data at an address ending in 0x1001 with 4-byte items leaves remainder 1 and is
    // refused.
    bool aligned = address % static_cast<std::uintptr_t>(buf.itemsize) == 0;
    for (int d = 0; aligned && buf.strides != nullptr && d < buf.ndim; ++d) {
        // Dimensions with extent 0 or 1 are skipped because their stride is never stepped.
        aligned = buf.shape[d] <= 1 || buf.strides[d] % buf.itemsize == 0;
    }
    if (!aligned) {
        PyErr_Format(PyExc_ValueError,
                     "%s is not aligned to its %zd-byte elements; pass an aligned copy such as "
                     "numpy.array(x)",
                     name, buf.itemsize);
    }
    return aligned;
}

// Layout test for a view taken over from a view object (which may be a slice).
bool check_record_layout(const ArrayView& v, int ndim, Layout layout) {
    // Builds a Py_buffer from the record so that check_layout can judge it. len is 4 times the
    // element count, so an empty slice gets len 0 and passes just like an empty export.
    Py_buffer buf{};
    buf.len = 4;
    for (int d = 0; d < ndim; ++d) {
        buf.len *= v.shape[d];
    }
    buf.ndim = ndim;
    buf.itemsize = 4;
    buf.shape = const_cast<Py_ssize_t*>(reinterpret_cast<const Py_ssize_t*>(v.shape));
    // Strides are always given here, so unlike an export without strides, a slice is tested stride
    // by stride, e.g. v[:, ::2] fails the last-dimension test.
    buf.strides = const_cast<Py_ssize_t*>(reinterpret_cast<const Py_ssize_t*>(v.strides));
    return check_layout(buf, layout);
}

ViewObject* as_view_object(PyObject* obj) {
    // Tests against the shared classes, so a view object made by any module that adopted them is
    // recognised. view_types_ready must have succeeded before this runs.
    return PyObject_TypeCheck(obj, shared_types->view_object) ? reinterpret_cast<ViewObject*>(obj)
                                                                : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Acquisitions

void view_acquire(const ArrayView& view) noexcept {
    // A null holder is the empty record (None), and nothing is counted for it.
    if (view.holder == nullptr) {
        return;
    }
    // Only the first acquisition takes the interpreter reference. The GIL is ensured because
    // callers may run without it, and PyGILState_Ensure works whether or not it is already held.
    if (view.holder->acquisitions.fetch_add(1, std::memory_order_acq_rel) == 0) {
        const PyGILState_STATE gil = PyGILState_Ensure();
        Py_INCREF(reinterpret_cast<PyObject*>(view.holder));
        PyGILState_Release(gil);
    }
}

void view_release(ArrayView& view) noexcept {
    if (view.holder != nullptr) {
        ViewHolder* holder = view.holder;
        // The last release drops the reference, which may deallocate the holder and so release the
        // export.
        if (holder->acquisitions.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // Skips PyGILState_Ensure when the calling thread already holds the GIL.
            if (PyGILState_Check()) {
                Py_DECREF(reinterpret_cast<PyObject*>(holder));
            } else {
                const PyGILState_STATE gil = PyGILState_Ensure();
                Py_DECREF(reinterpret_cast<PyObject*>(holder));
                PyGILState_Release(gil);
            }
        }
    }
    // Clears the record so that releasing it again does nothing.
    view = ArrayView{};
}

ArrayView view_copy(const ArrayView& view) noexcept {
    ArrayView copy = view;
    view_acquire(copy);
    return copy;
}

void view_assign(ArrayView& field, const ArrayView& source) noexcept {
    // Acquires the source before releasing the field. When both share a holder, including
    // self-assignment, the count therefore never reaches zero in between, and the holder is not
    // freed under the new value.
    ArrayView replacement = view_copy(source);
    view_release(field);
    field = replacement;
}

// ---------------------------------------------------------------------------------------------
// Conversion

bool view_types_ready() {
    if (shared_types != nullptr) {
        return true;
    }
    // Readies this copy's classes even when another module's classes end up adopted, so that
    // own_types is usable if it is published.
    if (PyType_Ready(&holder_type) < 0 || PyType_Ready(&view_object_type) < 0) {
        return false;
    }
    // A borrowed reference, so nothing is released here.
    PyObject* registry = PyImport_AddModule(kSharedTypesModule);  // borrowed
    if (registry == nullptr) {
        return false;
    }
    shared_types = adopt_types(registry);
    return shared_types != nullptr;
}

// Every failure returns false with an error set and leaves *out as the empty record. None converts
// successfully to the empty record.
bool view_convert(PyObject* value, Elem elem, int ndim, Layout layout, const char* name,
                  ArrayView* out) {
    *out = ArrayView{};
    if (value == Py_None) {
        return true;
    }
    if (!view_types_ready()) {
        return false;
    }
    // A view object of the same element kind shares its holder without a new export; it is checked
    // for ndim and layout only. A view object of another element kind goes through the buffer
    // protocol below, where its exported format fails check_format.
    if (ViewObject* source = as_view_object(value); source != nullptr && source->elem == elem) {
        if (source->ndim != ndim) {
            PyErr_Format(PyExc_ValueError,
                         "Buffer has wrong number of dimensions (expected %d, got %d)", ndim,
                         source->ndim);
            return false;
        }
        // A view object's record was converted and aligned before, and slicing moves it only by
        // whole element steps, so alignment is not checked again.
        if (!check_record_layout(source->view, ndim, layout)) {
            return false;
        }
        // Aligned already: its view is a converted one moved by whole (aligned) steps.
        *out = view_copy(source->view);
        return true;
    }

    // Asks the exporter for a writable, formatted buffer. Contiguous layout asks for C contiguity;
    // any other layout accepts strides.
    const int flags = PyBUF_FORMAT | PyBUF_WRITABLE |
                      (layout == Layout::Contiguous ? PyBUF_C_CONTIGUOUS : PyBUF_STRIDES);
    auto* holder = PyObject_New(ViewHolder, shared_types->holder);
    if (holder == nullptr) {
        return false;
    }
    // Constructed before anything can fail, because holder_dealloc destroys this atomic on every
    // path.
    new (&holder->acquisitions) std::atomic<Py_ssize_t>(0);
    std::memset(&holder->buffer, 0, sizeof(Py_buffer));
    // From here on, every early return drops the holder through holder_ref, and its deallocation
    // releases whatever export it holds.
    Ref holder_ref = Ref::steal(reinterpret_cast<PyObject*>(holder));
    if (PyObject_GetBuffer(value, &holder->buffer, flags) < 0) {
        holder->buffer.obj = nullptr;  // nothing to release in the holder's dealloc
        return false;
    }
    const Py_buffer& buf = holder->buffer;
    if (buf.ndim != ndim) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                     ndim, buf.ndim);
        return false;
    }
    if (!check_format(buf.format, elem)) {
        return false;
    }
    // The exporter's own itemsize is checked separately from the size that the format code
    // implies.
    if (buf.itemsize != 4) {
        PyErr_Format(PyExc_ValueError,
                     "Item size of buffer (%zd byte%s) does not match size of '%s' (%d byte%s)",
                     buf.itemsize, buf.itemsize > 1 ? "s" : "", elem_name(elem), 4, "s");
        return false;
    }
    if (!check_layout(buf, layout) || !check_alignment(buf, name)) {
        return false;
    }
    ArrayView view;
    view.holder = holder;
    view.data = static_cast<char*>(buf.buf);
    // Without strides the buffer is C-contiguous, so strides are built from the last dimension
    // outward. For example, shape (3, 5) gives strides (20, 4).
    Py_ssize_t stride = buf.itemsize;
    for (int d = ndim - 1; d >= 0; --d) {
        view.shape[d] = buf.shape != nullptr ? buf.shape[d] : buf.len / buf.itemsize;
        view.strides[d] = buf.strides != nullptr ? buf.strides[d] : stride;
        view.suboffsets[d] = -1;
        stride *= view.shape[d];
    }
    // The count goes from 0 to 1 and takes the holder's lasting reference. holder_ref then drops
    // the creating reference on return, leaving the acquisition as the only owner.
    view_acquire(view);  // the record's acquisition now owns the holder
    *out = view;
    return true;
}

// ---------------------------------------------------------------------------------------------
// View objects

namespace {

Py_ssize_t element_count(const ViewObject* self) {
    // The product of the extents; 1 for a zero-dimensional view, and 0 when any extent is 0.
    Py_ssize_t n = 1;
    for (int d = 0; d < self->ndim; ++d) {
        n *= self->view.shape[d];
    }
    return n;
}

// Extents of 1 are skipped, as in check_layout. For example, shape (3, 5) is C-contiguous with
// strides (20, 4).
bool is_c_contiguous(const ViewObject* self) {
    Py_ssize_t expected = 4;
    for (int d = self->ndim - 1; d >= 0; --d) {
        if (self->view.shape[d] > 1 && self->view.strides[d] != expected) {
            return false;
        }
        expected *= self->view.shape[d];
    }
    return true;
}

// Checks the same rule from the first dimension, so shape (3, 5) is Fortran-contiguous with
// strides (4, 12).
bool is_f_contiguous(const ViewObject* self) {
    Py_ssize_t expected = 4;
    for (int d = 0; d < self->ndim; ++d) {
        if (self->view.shape[d] > 1 && self->view.strides[d] != expected) {
            return false;
        }
        expected *= self->view.shape[d];
    }
    return true;
}

PyObject* make_view_object(const ArrayView& view, Elem elem, int ndim) {
    if (!view_types_ready()) {
        return nullptr;
    }
    auto* obj = PyObject_New(ViewObject, shared_types->view_object);
    if (obj == nullptr) {
        return nullptr;
    }
    // view_copy takes the object's own acquisition, so the holder lives as long as the object,
    // whatever becomes of the field it was made from.
    obj->view = view_copy(view);
    obj->elem = elem;
    obj->ndim = ndim;
    return reinterpret_cast<PyObject*>(obj);
}

void view_object_dealloc(PyObject* self) {
    view_release(reinterpret_cast<ViewObject*>(self)->view);
    Py_TYPE(self)->tp_free(self);
}

Py_ssize_t view_object_length(PyObject* self) {
    auto* v = reinterpret_cast<ViewObject*>(self);
    // The first extent, or 0 for a zero-dimensional view.
    return v->ndim > 0 ? v->view.shape[0] : 0;
}

PyObject* read_element(const ViewObject* self, const char* ptr) {
    switch (self->elem) {
        case Elem::Int32: {
            std::int32_t x;
            // memcpy reads the four bytes without type punning.
            std::memcpy(&x, ptr, 4);
            return PyLong_FromLong(x);
        }
        case Elem::UInt32: {
            std::uint32_t x;
            std::memcpy(&x, ptr, 4);
            return PyLong_FromUnsignedLong(x);
        }
        case Elem::Flt: {
            float x;
            std::memcpy(&x, ptr, 4);
            return PyFloat_FromDouble(static_cast<double>(x));
        }
    }
    return nullptr;
}

bool write_element(const ViewObject* self, char* ptr, PyObject* value);

// Resolves an index (int, slice, or a tuple of them) into a sub-view. Returns false with an
// error set; `result_ndim` is the number of dimensions left (0: a single element).
bool resolve_index(const ViewObject* self, PyObject* key, ArrayView* result, int* result_ndim) {
    // A lone key is treated as a one-item tuple. Tuple items are borrowed.
    PyObject* single[1] = {key};
    PyObject* const* items = single;
    Py_ssize_t count = 1;
    if (PyTuple_Check(key)) {
        items = &PyTuple_GET_ITEM(key, 0);
        count = PyTuple_GET_SIZE(key);
    }
    if (count > self->ndim) {
        PyErr_Format(PyExc_IndexError, "too many indices for a view of %d dimension%s",
                     self->ndim, self->ndim == 1 ? "" : "s");
        return false;
    }
    ArrayView out{};
    // The sub-view names the holder without acquiring it. make_view_object acquires for a view
    // result, and a single element is read at once.
    out.holder = self->view.holder;
    out.data = self->view.data;
    int nd = 0;
    for (int d = 0; d < self->ndim; ++d) {
        // Dimensions past the given indices behave like a full slice, e.g. v[1] of a (3, 5) view
        // is its 5-element row.
        PyObject* item = d < count ? items[d] : nullptr;
        const Py_ssize_t extent = self->view.shape[d];
        const Py_ssize_t stride = self->view.strides[d];
        if (item != nullptr && PyIndex_Check(item)) {
            // An index too large for Py_ssize_t raises IndexError rather than OverflowError.
            Py_ssize_t i = PyNumber_AsSsize_t(item, PyExc_IndexError);
            if (i == -1 && PyErr_Occurred()) {
                return false;
            }
            // Negative indices count from the end, e.g. -1 with extent 5 becomes 4.
            if (i < 0) {
                i += extent;
            }
            if (i < 0 || i >= extent) {
                PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", d);
                return false;
            }
            out.data += i * stride;
        } else if (item == nullptr || PySlice_Check(item)) {
            Py_ssize_t start = 0, stop = extent, step = 1, length = extent;
            if (item != nullptr) {
                if (PySlice_Unpack(item, &start, &stop, &step) < 0) {
                    return false;
                }
                // For example, extent 5 and slice 1:4:2 give start 1 and length 2. With stride 4,
                // data moves 4 bytes and the new stride is 8.
                length = PySlice_AdjustIndices(extent, &start, &stop, step);
            }
            // The start of an empty slice may lie past the end, so data is not moved for it.
            if (length > 0) {
                out.data += start * stride;
            }
            out.shape[nd] = length;
            // Only a slice of two or more elements steps through memory, and then |step| is
            // below the extent, so the product stays inside the buffer. A shorter slice keeps the
            // stride: a huge step (v[::2**62]) must not overflow it.
            out.strides[nd] = length > 1 ? stride * step : stride;
            // An integer index removes its dimension, while a slice keeps one.
            out.suboffsets[nd] = -1;
            ++nd;
        } else {
            PyErr_Format(PyExc_TypeError, "view indices must be integers or slices, not %.200s",
                         Py_TYPE(item)->tp_name);
            return false;
        }
    }
    *result = out;
    *result_ndim = nd;
    return true;
}

PyObject* view_object_subscript(PyObject* self_obj, PyObject* key) {
    auto* self = reinterpret_cast<ViewObject*>(self_obj);
    ArrayView sub;
    int nd = 0;
    if (!resolve_index(self, key, &sub, &nd)) {
        return nullptr;
    }
    if (nd == 0) {
        // All dimensions were indexed, so this reads one element as a Python number.
        return read_element(self, sub.data);
    }
    return make_view_object(sub, self->elem, nd);
}

int view_object_ass_subscript(PyObject* self_obj, PyObject* key, PyObject* value) {
    auto* self = reinterpret_cast<ViewObject*>(self_obj);
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "cannot delete elements of an array view");
        return -1;
    }
    ArrayView sub;
    int nd = 0;
    if (!resolve_index(self, key, &sub, &nd)) {
        return -1;
    }
    // Slice assignment is refused. Only an index that reaches a single element can be written.
    if (nd != 0) {
        PyErr_SetString(PyExc_TypeError, "only single elements of an array view can be assigned");
        return -1;
    }
    return write_element(self, sub.data, value) ? 0 : -1;
}

int view_object_getbuffer(PyObject* self_obj, Py_buffer* buf, int flags) {
    auto* self = reinterpret_cast<ViewObject*>(self_obj);
    const bool c_contig = is_c_contiguous(self);
    // Each contiguity request is refused when the view does not satisfy it, e.g. a view sliced
    // with a step.
    if ((flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS && !c_contig) {
        PyErr_SetString(PyExc_BufferError, "array view is not C-contiguous");
        return -1;
    }
    if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && !is_f_contiguous(self)) {
        PyErr_SetString(PyExc_BufferError, "array view is not Fortran contiguous");
        return -1;
    }
    if ((flags & PyBUF_ANY_CONTIGUOUS) == PyBUF_ANY_CONTIGUOUS && !c_contig &&
        !is_f_contiguous(self)) {
        PyErr_SetString(PyExc_BufferError, "array view is not contiguous");
        return -1;
    }
    // A consumer that takes no strides assumes C order, so a view of another layout cannot be
    // exported that way.
    if ((flags & PyBUF_STRIDES) != PyBUF_STRIDES && !c_contig) {
        PyErr_SetString(PyExc_BufferError, "array view needs strides to be exported");
        return -1;
    }
    buf->buf = self->view.data;
    // The export references the view object, which keeps the record, and with it the holder and
    // the original export, alive while the export is in use.
    buf->obj = Py_NewRef(self_obj);
    buf->len = element_count(self) * 4;
    buf->readonly = 0;
    buf->itemsize = 4;
    const char* format = self->view.holder->buffer.format;
    // Re-exports the source's format, e.g. "<i", so a view object converted again passes
    // check_format. Without a source format it reports "B".
    buf->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(format != nullptr ? format : "B")
                                         : nullptr;
    // A request without shape (PyBUF_SIMPLE, as hashlib makes) sees the contiguous bytes as one
    // dimension, as the interpreter's own exporters present them.
    const bool with_shape = (flags & PyBUF_ND) == PyBUF_ND;
    buf->ndim = with_shape ? self->ndim : 1;
    buf->shape = with_shape ? reinterpret_cast<Py_ssize_t*>(self->view.shape) : nullptr;
    buf->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES
                       ? reinterpret_cast<Py_ssize_t*>(self->view.strides)
                       : nullptr;
    buf->suboffsets = nullptr;
    buf->internal = nullptr;
    return 0;
}

PyObject* int64_tuple(const std::int64_t* values, int n) {
    // On any failure, the Ref drops the partly filled tuple.
    Ref t = Ref::steal(PyTuple_New(n));
    if (!t) {
        return nullptr;
    }
    for (int i = 0; i < n; ++i) {
        PyObject* x = PyLong_FromLongLong(values[i]);
        if (x == nullptr) {
            return nullptr;
        }
        PyTuple_SET_ITEM(t.get(), i, x);
    }
    return t.release();
}

PyObject* get_shape(PyObject* self, void*) {
    auto* v = reinterpret_cast<ViewObject*>(self);
    return int64_tuple(v->view.shape, v->ndim);
}
PyObject* get_strides(PyObject* self, void*) {
    auto* v = reinterpret_cast<ViewObject*>(self);
    return int64_tuple(v->view.strides, v->ndim);
}
PyObject* get_ndim(PyObject* self, void*) {
    return PyLong_FromLong(reinterpret_cast<ViewObject*>(self)->ndim);
}
PyObject* get_itemsize(PyObject*, void*) { return PyLong_FromLong(4); }
PyObject* get_size(PyObject* self, void*) {
    return PyLong_FromSsize_t(element_count(reinterpret_cast<ViewObject*>(self)));
}
PyObject* get_nbytes(PyObject* self, void*) {
    return PyLong_FromSsize_t(4 * element_count(reinterpret_cast<ViewObject*>(self)));
}
PyObject* get_base(PyObject* self, void*) {
    // The object originally exported, or None if the exporter set none.
    PyObject* base = reinterpret_cast<ViewObject*>(self)->view.holder->buffer.obj;
    return Py_NewRef(base != nullptr ? base : Py_None);
}

PyObject* view_object_reduce(PyObject*, PyObject*) {
    // Pickling is refused outright.
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ for array view objects");
    return nullptr;
}

PyObject* view_object_repr(PyObject* self_obj) {
    auto* self = reinterpret_cast<ViewObject*>(self_obj);
    Ref shape = Ref::steal(get_shape(self_obj, nullptr));
    if (!shape) {
        return nullptr;
    }
    return PyUnicode_FromFormat("<array view of '%s', shape %R>", elem_name(self->elem),
                                shape.get());
}

// Every attribute is read-only, since none has a setter.
PyGetSetDef view_object_getset[] = {
    {"shape", get_shape, nullptr, "Extent of each dimension.", nullptr},
    {"strides", get_strides, nullptr, "Stride of each dimension, in bytes.", nullptr},
    {"ndim", get_ndim, nullptr, "Number of dimensions.", nullptr},
    {"itemsize", get_itemsize, nullptr, "Size of one element, in bytes.", nullptr},
    {"nbytes", get_nbytes, nullptr, "Size of all elements, in bytes.", nullptr},
    {"size", get_size, nullptr, "Number of elements.", nullptr},
    {"base", get_base, nullptr, "The object whose buffer is viewed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef view_object_methods[] = {
    {"__reduce__", view_object_reduce, METH_NOARGS, "Array views cannot be pickled."},
    {nullptr, nullptr, 0, nullptr},
};

PyMappingMethods view_object_mapping = {
    view_object_length,
    view_object_subscript,
    view_object_ass_subscript,
};

// Item access by position, which also makes view objects iterable.
PyObject* view_object_item(PyObject* self, Py_ssize_t index) {
    // sq_item lets iteration step through indices until resolve_index raises IndexError at the
    // first extent.
    Ref key = Ref::steal(PyLong_FromSsize_t(index));
    return key ? view_object_subscript(self, key.get()) : nullptr;
}

PySequenceMethods view_object_sequence = {
    view_object_length,  // sq_length
    nullptr,             // sq_concat
    nullptr,             // sq_repeat
    view_object_item,    // sq_item
};

// No releasebuffer is needed, since an export allocates nothing; the reference in buf->obj is all
// it holds.
PyBufferProcs view_object_buffer = {
    view_object_getbuffer,
    nullptr,
};

bool write_element(const ViewObject* self, char* ptr, PyObject* value) {
    switch (self->elem) {
        case Elem::Int32: {
            std::int32_t x;
            // to_int32 converts the value and reports its own error, which is passed on.
            if (!to_int32(value, &x)) {
                return false;
            }
            std::memcpy(ptr, &x, 4);
            return true;
        }
        case Elem::UInt32: {
            const unsigned long x = PyLong_AsUnsignedLong(value);
            // PyLong_AsUnsignedLong raises OverflowError for negative numbers, which ends up here.
            if (x == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
                return false;
            }
            // unsigned long can be 64 bits wide, so values above 2**32 - 1 are refused explicitly.
            if (x > 0xffffffffUL) {
                PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
                return false;
            }
            const auto y = static_cast<std::uint32_t>(x);
            std::memcpy(ptr, &y, 4);
            return true;
        }
        case Elem::Flt: {
            float x;
            if (!to_flt(value, &x)) {
                return false;
            }
            std::memcpy(ptr, &x, 4);
            return true;
        }
    }
    return false;
}

struct ViewTypeSetup {
    // Runs during static initialization, before module init calls view_types_ready and
    // PyType_Ready, so the classes are complete when they are readied.
    ViewTypeSetup() {
        holder_type.tp_dealloc = holder_dealloc;
        holder_type.tp_flags = Py_TPFLAGS_DEFAULT;
        holder_type.tp_doc = "Owner of one buffer export shared by array views.";

        view_object_type.tp_dealloc = view_object_dealloc;
        view_object_type.tp_repr = view_object_repr;
        view_object_type.tp_as_sequence = &view_object_sequence;
        view_object_type.tp_as_mapping = &view_object_mapping;
        view_object_type.tp_as_buffer = &view_object_buffer;
        view_object_type.tp_flags = Py_TPFLAGS_DEFAULT;
        view_object_type.tp_doc = "A view over the storage of a model's array field.";
        view_object_type.tp_methods = view_object_methods;
        view_object_type.tp_getset = view_object_getset;
    }
} view_type_setup;

}  // namespace

PyObject* view_object_new(const ArrayView& field, Elem elem, int ndim) {
    // An empty field (holder null) is shown as None. Otherwise a new object takes its own
    // acquisition of the field's holder.
    if (field.holder == nullptr) {
        Py_RETURN_NONE;
    }
    return make_view_object(field, elem, ndim);
}

}  // namespace velquarry
