// _kernel_types: the hybrid model's state classes.
//
// CSRMatrix wraps one compressed-sparse-row matrix and publishes a method table of two row-bound
// operations that the fit modules call without the interpreter; FastBrimTessel holds a model's
// parameters, optimiser state, hyper-parameters and regularisation scales as views over the
// caller's arrays. Both offer read-write attributes and take part in pickle and copy through a
// reduced state with layout checksums. The instance layouts live in layout.hpp, shared with the
// fit modules.
#include "layout.hpp"

#include "../../../common/convert.hpp"
#include "../../../common/module.hpp"
#include "../../../common/views.hpp"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

namespace {

using namespace velquarry;
using hybrid::CSRMatrixMethods;
using hybrid::CSRMatrixObject;
using hybrid::FastBrimTesselObject;

constexpr const char* kModuleName = "velquarry.models.brimtessel.Orrisfold._kernel_types";
constexpr const char* kSourceFile = "_kernel_types.cpp";

// The module's namespace, for `np` and the reconstructors: bound by the loading sequence when
// execution starts, null before and after a failed load.
PyObject* module_globals = nullptr;

void traceback(const std::string& qualified) {
    add_traceback((std::string(kModuleName) + "." + qualified).c_str(), kSourceFile, 1);
}

// ---------------------------------------------------------------------------------------------
// Fields: one table per class drives the attributes, the reduced state and its restoration.

enum class FieldKind { Array, Int32, Flt, Double };

// One instance attribute. `offset` locates the value inside the instance struct, and `kind`
// selects the conversion used by the getter, the setter, reduce and state restoration.
struct Field {
    const char* name;
    FieldKind kind;
    std::size_t offset;
    Elem elem = Elem::Flt;  // arrays only
    int ndim = 1;           // arrays only
    const char* doc = nullptr;
};

// Reinterprets the bytes at the field's offset. This holds only when `self` has the layout of the
// class whose table supplied `f`, or of a subclass, which extends that layout.
template <class T>
T& field_at(PyObject* self, const Field& f) {
    return *reinterpret_cast<T*>(reinterpret_cast<char*>(self) + f.offset);
}

// Returns a new reference. An array field yields a new view object over the stored view, using the
// field's element type and dimension count. An Int32 field is widened to a Python int and a Flt
// field to a double. The final null return is reached only for a kind outside the four listed.
PyObject* field_get(PyObject* self, const Field& f) {
    switch (f.kind) {
        case FieldKind::Array:
            return view_object_new(field_at<ArrayView>(self, f), f.elem, f.ndim);
        case FieldKind::Int32:
            return PyLong_FromLong(field_at<std::int32_t>(self, f));
        case FieldKind::Flt:
            return PyFloat_FromDouble(static_cast<double>(field_at<float>(self, f)));
        case FieldKind::Double:
            return PyFloat_FromDouble(field_at<double>(self, f));
    }
    return nullptr;
}

// Converts `value` as the attribute's setter does and stores it; the field is unchanged on error.
bool field_set(PyObject* self, const Field& f, PyObject* value) {
    // The array is converted into a temporary OwnedView first, so a conversion error leaves the
    // stored view as it was. Only a successful conversion reaches view_assign.
    switch (f.kind) {
        case FieldKind::Array: {
            OwnedView view;
            if (!view.convert(value, f.name, f.elem, f.ndim)) {
                return false;
            }
            view_assign(field_at<ArrayView>(self, f), view.get());
            return true;
        }
        case FieldKind::Int32:
            return to_int32(value, &field_at<std::int32_t>(self, f));
        case FieldKind::Flt:
            return to_flt(value, &field_at<float>(self, f));
        case FieldKind::Double:
            return to_double(value, &field_at<double>(self, f));
    }
    return false;
}

// Per-class description shared by the attributes, reduce, set-state and the reconstructor.
// `member_list` is only quoted in the checksum mismatch message, and `reconstructor` names a
// module-level function that is looked up at reduce time.
struct ClassInfo {
    const char* name;
    std::span<const Field> fields;  // in alphabetical order: the order of the reduced state
    std::array<unsigned, 3> checksums;  // the first is written by reduce
    const char* member_list;
    const char* reconstructor;
};

// Attribute descriptors: the closure is the Field.
PyObject* attribute_get_for(const char* class_name, PyObject* self, void* closure) {
    // The closure points into a constexpr Field table, so it stays valid for the life of the
    // process.
    const auto& f = *static_cast<const Field*>(closure);
    PyObject* result = field_get(self, f);
    if (result == nullptr) {
        traceback(std::string(class_name) + "." + f.name + ".__get__");
    }
    return result;
}

int attribute_set_for(const char* class_name, PyObject* self, PyObject* value, void* closure) {
    const auto& f = *static_cast<const Field*>(closure);
    // A null value means `del obj.attr`. Deletion is always refused, so a field can never be left
    // unset.
    if (value == nullptr) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        traceback(std::string(class_name) + "." + f.name + ".__del__");
        return -1;
    }
    if (!field_set(self, f, value)) {
        traceback(std::string(class_name) + "." + f.name + ".__set__");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Reduced state

std::string hex_checksum(long value) {
    // Formats the sign and the magnitude separately, so the text shows the value rather than its
    // two's-complement bits. For example, 26 gives "1a" and -26 gives "-1a".
    char buffer[32];
    if (value < 0) {
        std::snprintf(buffer, sizeof buffer, "-%lx", -value);
    } else {
        std::snprintf(buffer, sizeof buffer, "%lx", value);
    }
    return buffer;
}

// Builds one of two results. Without an instance dictionary the result is (reconstructor, (type,
// checksum, state)). With one it is (reconstructor, (type, checksum, None), state), whose third
// item the interpreter hands to __setstate__ after the reconstructor returns.
PyObject* reduce_instance(PyObject* self, const ClassInfo& info) {
    const auto n = static_cast<Py_ssize_t>(info.fields.size());
    // Ref owns the tuple, so each early return drops the partly filled tuple. PyTuple_SET_ITEM
    // below steals `item`.
    Ref state = Ref::steal(PyTuple_New(n));
    if (!state) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = field_get(self, info.fields[static_cast<std::size_t>(i)]);
        if (item == nullptr) {
            return nullptr;
        }
        PyTuple_SET_ITEM(state.get(), i, item);
    }
    // An AttributeError means the instance has no dictionary, which is treated like an empty one.
    // Any other error is passed on.
    Ref dict = Ref::steal(PyObject_GetAttrString(self, "__dict__"));
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return nullptr;
        }
        PyErr_Clear();
    }
    bool with_dict = false;
    // A None dictionary or an empty one leaves the state at exactly n items.
    if (dict && dict.get() != Py_None) {
        const int truth = PyObject_IsTrue(dict.get());
        if (truth < 0) {
            return nullptr;
        }
        with_dict = truth != 0;
    }
    if (with_dict) {
        // A new n+1 tuple is built because the first tuple is not resized. Each field value gets a
        // new reference, and the dictionary's own reference moves into the last slot.
        Ref extended = Ref::steal(PyTuple_New(n + 1));
        if (!extended) {
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyTuple_SET_ITEM(extended.get(), i, Py_NewRef(PyTuple_GET_ITEM(state.get(), i)));
        }
        PyTuple_SET_ITEM(extended.get(), n, dict.release());
        state = std::move(extended);
    }
    // Resolved by name in the module namespace on each reduce, so module_globals must already be
    // bound by the loader.
    Ref reconstructor = Ref::steal(lookup_global(module_globals, info.reconstructor));
    if (!reconstructor) {
        return nullptr;
    }
    // "k" reads an unsigned long from the variadic arguments: widen the checksum to one.
    const auto checksum = static_cast<unsigned long>(info.checksums[0]);
    // The state item is placed after the argument tuple. The reconstructor then receives None and
    // skips restoration, and the interpreter applies the full tuple, dictionary included, through
    // __setstate__.
    if (with_dict) {
        return Py_BuildValue("(O(OkO)O)", reconstructor.get(), Py_TYPE(self), checksum, Py_None,
                             state.get());
    }
    // Without a dictionary, the state travels inside the reconstructor's arguments and is applied
    // there.
    return Py_BuildValue("(O(OkO))", reconstructor.get(), Py_TYPE(self), checksum, state.get());
}

// Applies a state tuple member by member, each converted as its setter converts it; then the
// instance dictionary item when present and true.
bool apply_state(PyObject* self, PyObject* state, const ClassInfo& info) {
    // Fields are assigned positionally in table order. If a conversion fails partway, the earlier
    // fields keep their new values. Only the item at index n is used beyond the fields. For
    // example, a 7-item CSRMatrix state fills six fields and then updates the dictionary from item
    // 6.
    const auto n = static_cast<Py_ssize_t>(info.fields.size());
    if (PyTuple_GET_SIZE(state) < n) {
        PyErr_Format(PyExc_TypeError, "%s state must hold at least %zd items, got %zd", info.name, n,
                     PyTuple_GET_SIZE(state));
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!field_set(self, info.fields[static_cast<std::size_t>(i)], PyTuple_GET_ITEM(state, i))) {
            return false;
        }
    }
    if (PyTuple_GET_SIZE(state) > n) {
        PyObject* extra = PyTuple_GET_ITEM(state, n);
        // A false extra item, such as None or an empty dict, is skipped without touching __dict__.
        const int truth = PyObject_IsTrue(extra);
        if (truth < 0) {
            return false;
        }
        if (truth != 0) {
            // Unlike reduce, a missing __dict__ is an error here, because the state claims there
            // is dictionary content to restore.
            Ref dict = Ref::steal(PyObject_GetAttrString(self, "__dict__"));
            if (!dict) {
                return false;
            }
            // An exact dict's `update` is dict.update itself, which takes a mapping or a
            // sequence of pairs; any other dictionary object answers through its own method.
            // The item is passed as one argument even when it is a tuple.
            Ref name = Ref::steal(PyUnicode_InternFromString("update"));
            Ref result = name ? Ref::steal(PyObject_CallMethodOneArg(dict.get(), name.get(), extra))
                              : Ref();
            return static_cast<bool>(result);
        }
    }
    return true;
}

// Accepts the state positionally or by keyword. Only an exact tuple is accepted, so tuple
// subclasses are rejected too, and None gets its own message.
PyObject* setstate_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, const ClassInfo& info) {
    static constexpr const char* names[] = {"state"};
    PyObject* state = nullptr;
    if (!bind_arguments("__setstate__", names, 1, args, nargs, kwnames, &state)) {
        traceback(std::string(info.name) + ".__setstate__");
        return nullptr;
    }
    if (!PyTuple_CheckExact(state)) {
        if (state == Py_None) {
            PyErr_SetString(PyExc_TypeError, "__setstate__() argument 'state' must be a tuple, not None");
        } else {
            PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", "tuple",
                         Py_TYPE(state)->tp_name);
        }
        traceback(std::string(info.name) + ".__setstate__");
        return nullptr;
    }
    if (!apply_state(self, state, info)) {
        traceback(std::string(info.name) + ".__setstate__");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Takes no arguments, so the protocol argument passed by `__reduce_ex__` never reaches it.
PyObject* reduce_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, const ClassInfo& info) {
    if (!bind_arguments("__reduce__", {}, 0, args, nargs, kwnames, nullptr)) {
        traceback(std::string(info.name) + ".__reduce__");
        return nullptr;
    }
    PyObject* result = reduce_instance(self, info);
    if (result == nullptr) {
        traceback(std::string(info.name) + ".__reduce__");
    }
    return result;
}

// The body of the module-level reconstructor, called as reconstructor(cls, checksum, state).
// `state` may be None, as in the dictionary form of reduce, in which case the new instance is
// returned unrestored.
PyObject* unpickle(PyTypeObject* cls_type, const ClassInfo& info, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* names[] = {"cls", "checksum", "state"};
    PyObject* a[3] = {};
    std::int32_t checksum = 0;
    const auto fail = [&]() -> PyObject* {
        traceback(info.reconstructor);
        return nullptr;
    };
    if (!bind_arguments(info.reconstructor, names, 3, args, nargs, kwnames, a) ||
        !to_int32(a[1], &checksum) || !check_tuple(a[2], "state", true)) {
        return fail();
    }
    const auto& sums = info.checksums;
    // The int32 is reinterpreted as unsigned for the comparison. All six listed checksums are
    // below 0x10000000, so each one round-trips through int32 unchanged; for example, 0x5e8b72c
    // matches sums[0] of CSRMatrix.
    const auto as_unsigned = static_cast<unsigned>(checksum);
    if (as_unsigned != sums[0] && as_unsigned != sums[1] && as_unsigned != sums[2]) {
        // `pickle` is imported only on a mismatch, to raise its PickleError.
        Ref pickle = Ref::steal(PyImport_ImportModule("pickle"));
        Ref error = pickle ? Ref::steal(PyObject_GetAttrString(pickle.get(), "PickleError")) : Ref();
        if (!error) {
            return fail();
        }
        // `checksum` is formatted as a signed value, so a negative int32 appears with a leading
        // minus sign.
        const std::string text = "Incompatible checksums (0x" + hex_checksum(checksum) + " vs (0x" +
                                 hex_checksum(sums[0]) + ", 0x" + hex_checksum(sums[1]) + ", 0x" +
                                 hex_checksum(sums[2]) + ") = (" + info.member_list + "))";
        PyErr_SetString(error.get(), text.c_str());
        return fail();
    }
    // The class's own __new__ validates that `cls` is the class or a subclass of it. `cls` is
    // passed as the one argument even when it is a tuple.
    Ref new_name = Ref::steal(PyUnicode_InternFromString("__new__"));
    // The instance comes from the class named in the pickle, so a subclass is rebuilt as itself.
    // __init__ does not run, so the fields stay zeroed until the state is applied.
    Ref result = new_name ? Ref::steal(PyObject_CallMethodOneArg(
                                reinterpret_cast<PyObject*>(cls_type), new_name.get(), a[0]))
                          : Ref();
    if (!result) {
        return fail();
    }
    // A failed restoration drops the half-built instance through `result`.
    if (a[2] != Py_None && !apply_state(result.get(), a[2], info)) {
        return fail();
    }
    return result.release();
}

// Installs the reduce and set-state operations in the class dictionary, unless the class
// defines its own __getstate__ or replaced the interpreter's __reduce_ex__.
bool install_reduction(PyTypeObject* type, PyMethodDef* reduce, PyMethodDef* setstate) {
    // Only the class's own dictionary is checked for __getstate__, so an inherited one does not
    // stop installation.
    PyObject* dict = type->tp_dict;
    if (PyDict_GetItemString(dict, "__getstate__") != nullptr) {
        return true;
    }
    // Fetching a method through a type returns the descriptor object itself. The two fetches are
    // therefore the same object exactly when no class in the chain overrides __reduce_ex__.
    Ref own_reduce_ex = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__reduce_ex__"));
    Ref base_reduce_ex = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__reduce_ex__"));
    if (!own_reduce_ex || !base_reduce_ex) {
        return false;
    }
    if (own_reduce_ex.get() != base_reduce_ex.get()) {
        return true;
    }
    Ref reduce_descr = Ref::steal(PyDescr_NewMethod(type, reduce));
    Ref setstate_descr = Ref::steal(PyDescr_NewMethod(type, setstate));
    if (!reduce_descr || !setstate_descr ||
        PyDict_SetItemString(dict, "__reduce__", reduce_descr.get()) < 0 ||
        PyDict_SetItemString(dict, "__setstate__", setstate_descr.get()) < 0) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s", type->tp_name);
        }
        return false;
    }
    // Needed because tp_dict was written directly, bypassing type attribute assignment and its
    // cache invalidation.
    PyType_Modified(type);
    return true;
}

// The class's entries for the interpreter: attribute descriptors and the two reduced-state
// methods, one instantiation per class.
template <const ClassInfo& Info>
PyObject* attribute_get(PyObject* self, void* closure) {
    return attribute_get_for(Info.name, self, closure);
}

// The getset signature carries only `closure`, which already holds the Field. The class name
// therefore comes from the template argument, giving one function per ClassInfo.
template <const ClassInfo& Info>
int attribute_set(PyObject* self, PyObject* value, void* closure) {
    return attribute_set_for(Info.name, self, value, closure);
}

template <const ClassInfo& Info>
PyObject* reduce_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return reduce_method(self, args, nargs, kwnames, Info);
}

template <const ClassInfo& Info>
PyObject* setstate_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    return setstate_method(self, args, nargs, kwnames, Info);
}

// METH_FASTCALL | METH_KEYWORDS tells the interpreter the real signature. The cast through a plain
// function pointer only satisfies the PyCFunction slot type.
template <class F>
PyCFunction as_cfunction(F* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// A variable template gives each class its own static PyMethodDef. The descriptors created in
// install_reduction keep pointers to these definitions, so they must outlive the types.
template <const ClassInfo& Info>
PyMethodDef reduce_def = {"__reduce__", as_cfunction(&reduce_entry<Info>),
                          METH_FASTCALL | METH_KEYWORDS, nullptr};

template <const ClassInfo& Info>
PyMethodDef setstate_def = {"__setstate__", as_cfunction(&setstate_entry<Info>),
                            METH_FASTCALL | METH_KEYWORDS, nullptr};

// Fills `out` (order.size() + 1 entries) with the attribute descriptors in `order`, the last one
// the table's end.
template <const ClassInfo& Info>
void fill_getset(std::span<const char* const> order, PyGetSetDef* out) {
    // Fields are matched by name, so a name in `order` with no field produces no entry. `out` must
    // have room for order.size() + 1 entries. The const_cast only fits the void* closure, and the
    // accessors read the Field through a const pointer.
    std::size_t k = 0;
    for (const char* name : order) {
        for (const Field& f : Info.fields) {
            if (std::string(f.name) == name) {
                out[k++] = {f.name, attribute_get<Info>, attribute_set<Info>, f.doc,
                            const_cast<Field*>(&f)};
            }
        }
    }
    out[k] = {nullptr, nullptr, nullptr, nullptr, nullptr};
}

// ---------------------------------------------------------------------------------------------
// Shared lifecycle

// Creation through the class's allocation slot, every byte zero; an abstract class goes to the
// base object's creation, which refuses it.
PyObject* create_instance(PyTypeObject* type) {
    // Passing an empty argument tuple lets the base object's creation raise its usual error for
    // abstract classes.
    if (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) {
        Ref empty = Ref::steal(PyTuple_New(0));
        return empty ? PyBaseObject_Type.tp_new(type, empty.get(), nullptr) : nullptr;
    }
    return type->tp_alloc(type, 0);
}

// Runs a finaliser that a subclass defines; true when the instance was resurrected.
bool run_finaliser(PyObject* self, destructor own_dealloc) {
    // Runs only when this deallocator is the instance type's own, and when a collected instance
    // has not already been finalised. When it returns true, the caller must return without
    // freeing.
    if (Py_TYPE(self)->tp_finalize != nullptr && Py_TYPE(self)->tp_dealloc == own_dealloc &&
        !(PyType_IS_GC(Py_TYPE(self)) && PyObject_GC_IsFinalized(self))) {
        return PyObject_CallFinalizerFromDealloc(self) != 0;
    }
    return false;
}

// The initialisation slot (a subclass's class call, an explicit __init__): the constructor, with
// the tuple and dict in vectorcall form, so that it binds them itself.
template <bool (*Construct)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
int init_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The constructor binds only vectorcall arguments, so the tuple and dict are converted into
    // that form first.
    VectorcallArguments call;
    return call.assign(args, kwargs) && Construct(self, call.args(), call.nargs(), call.kwnames())
               ? 0
               : -1;
}

// The class call: the exact class takes the fast path (creation, then the constructor with the
// arguments as passed); a subclass takes the interpreter's ordinary class call.
template <PyTypeObject* Type, bool (*Construct)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*),
          PyObject* (*Create)(PyTypeObject*)>
PyObject* class_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) {
    // Keyword values follow the positional values in `args`, at index nargs + k.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    auto* type = reinterpret_cast<PyTypeObject*>(callable);
    if (type != Type) {
        const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
        Ref tuple = Ref::steal(PyTuple_New(nargs));
        Ref dict = Ref::steal(nkw > 0 ? PyDict_New() : nullptr);
        if (!tuple || (nkw > 0 && !dict)) {
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
        }
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) {
                return nullptr;
            }
        }
        // The ordinary call goes through tp_new and tp_init, so a subclass's own __new__ and
        // __init__ take effect.
        return PyType_Type.tp_call(callable, tuple.get(), dict.get());
    }
    // The exact class has no overrides, so creation and the constructor run directly without
    // building a tuple or dict.
    Ref self = Ref::steal(Create(type));
    if (!self || !Construct(self.get(), args, nargs, kwnames)) {
        return nullptr;
    }
    return self.release();
}

// ---------------------------------------------------------------------------------------------
// CSRMatrix

std::int32_t get_row_start(CSRMatrixObject* self, std::int32_t row) {
    // Row r's nonzeros occupy positions [indptr[r], indptr[r+1]) of `indices` and `data`. For
    // example, with indptr = [0, 2, 2, 5], row 0 spans 0..2, row 1 is empty and row 2 spans 2..5.
    // There is no bounds check, and no interpreter call is made.
    return self->indptr.elems<const std::int32_t>()[row];
}

std::int32_t get_row_end(CSRMatrixObject* self, std::int32_t row) {
    // Widened before adding 1, so row = INT32_MAX does not overflow in int32 arithmetic.
    return self->indptr.elems<const std::int32_t>()[static_cast<std::int64_t>(row) + 1];
}

// A single table is shared by every instance through `methods`, and it is published in the class
// dictionary as a capsule.
CSRMatrixMethods csr_methods = {get_row_start, get_row_end};

// Only the head, name and size are set here. The remaining slots are filled in ready_classes
// before PyType_Ready.
PyTypeObject csr_type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "velquarry.models.brimtessel.Orrisfold._kernel_types.CSRMatrix",
    sizeof(CSRMatrixObject),
};

CSRMatrixObject* as_csr(PyObject* self) { return reinterpret_cast<CSRMatrixObject*>(self); }

// The table must stay in the order of `member_list`. The state tuple is applied by position, so
// reordering or adding fields changes which value lands in which field.
constexpr Field csr_fields[] = {
    {"cols", FieldKind::Int32, offsetof(CSRMatrixObject, cols), Elem::Int32, 0, "cols: 'int'"},
    {"data", FieldKind::Array, offsetof(CSRMatrixObject, data), Elem::Flt, 1, "data: 'flt[::1]'"},
    {"indices", FieldKind::Array, offsetof(CSRMatrixObject, indices), Elem::Int32, 1,
     "indices: 'int[::1]'"},
    {"indptr", FieldKind::Array, offsetof(CSRMatrixObject, indptr), Elem::Int32, 1,
     "indptr: 'int[::1]'"},
    {"nnz", FieldKind::Int32, offsetof(CSRMatrixObject, nnz), Elem::Int32, 0, "nnz: 'int'"},
    {"rows", FieldKind::Int32, offsetof(CSRMatrixObject, rows), Elem::Int32, 0, "rows: 'int'"},
};

const ClassInfo csr_info = {
    "CSRMatrix",
    csr_fields,
    {0x5e8b72cu, 0x14c26b2u, 0x5b63e82u},
    "cols, data, indices, indptr, nnz, rows",
    "_unpickle_CSRMatrix",
};

// The method table pointer is set at creation, so it is present even when __init__ never runs, as
// with unpickling through __new__.
PyObject* csr_new(PyTypeObject* type) {
    PyObject* self = create_instance(type);
    if (self != nullptr) {
        as_csr(self)->methods = &csr_methods;
    }
    return self;
}

// Arguments are ignored here. They are bound by the initialisation slot or by the vectorcall path.
PyObject* csr_tp_new(PyTypeObject* type, PyObject*, PyObject*) { return csr_new(type); }

// ascontiguousarray(source, dtype=np.<dtype_name>) converted to a view stored in `field`.
bool store_contiguous(PyObject* np_function, PyObject* matrix, const char* attribute,
                      const char* dtype_name, Elem elem, ArrayView& field) {
    // The result is `attribute` read from the matrix, passed through `np_function` with the
    // requested dtype, then checked as a 1-D contiguous view. Errors name the attribute as
    // "csr_matrix.<attribute>".
    Ref source = Ref::steal(PyObject_GetAttrString(matrix, attribute));
    if (!source) {
        return false;
    }
    Ref np = Ref::steal(lookup_global(module_globals, "np"));
    Ref dtype = np ? Ref::steal(PyObject_GetAttrString(np.get(), dtype_name)) : Ref();
    if (!dtype) {
        return false;
    }
    Ref kwargs = Ref::steal(Py_BuildValue("{sO}", "dtype", dtype.get()));
    Ref args = Ref::steal(PyTuple_Pack(1, source.get()));
    if (!kwargs || !args) {
        return false;
    }
    Ref converted = Ref::steal(PyObject_Call(np_function, args.get(), kwargs.get()));
    if (!converted) {
        return false;
    }
    const std::string name = std::string("csr_matrix.") + attribute;
    OwnedView view;
    if (!view.convert(converted.get(), name.c_str(), elem, 1)) {
        return false;
    }
    view_assign(field, view.get());
    return true;
}

// Reads matrix.shape[index] through the item protocol and converts it to int32.
bool shape_item(PyObject* matrix, Py_ssize_t index, std::int32_t* out) {
    Ref shape = Ref::steal(PyObject_GetAttrString(matrix, "shape"));
    if (!shape) {
        return false;
    }
    Ref key = Ref::steal(PyLong_FromSsize_t(index));
    Ref item = key ? Ref::steal(PyObject_GetItem(shape.get(), key.get())) : Ref();
    return item && to_int32(item.get(), out);
}

constexpr const char* csr_parameters[] = {"csr_matrix", "verbose"};

// Only `csr_matrix` is required, and `verbose` may be omitted. Fields are filled in this order:
// indices, indptr, data, rows, cols, and finally nnz.
bool csr_construct(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const auto& names = csr_parameters;
    PyObject* a[2] = {};
    bool verbose = false;
    if (!bind_arguments("__init__", names, 1, args, nargs, kwnames, a) ||
        (a[1] != nullptr && !to_flag(a[1], &verbose))) {
        traceback("CSRMatrix.__init__");
        return false;
    }
    CSRMatrixObject* self = as_csr(self_obj);
    PyObject* matrix = a[0];
    if (verbose) {
        std::fprintf(stderr, "[DEBUG] CSRMatrix.__init__: wrapping sparse matrix\n");
    }
    // Each step stores its field before the next begins; a failure keeps what was stored.
    const auto step = [&](const char* attribute, const char* dtype, Elem elem, ArrayView& field) {
        // `np` and its function are resolved again on each step, through the module namespace.
        Ref np = Ref::steal(lookup_global(module_globals, "np"));
        Ref function = np ? Ref::steal(PyObject_GetAttrString(np.get(), "ascontiguousarray")) : Ref();
        return function && store_contiguous(function.get(), matrix, attribute, dtype, elem, field);
    };
    if (!step("indices", "int32", Elem::Int32, self->indices) ||
        !step("indptr", "int32", Elem::Int32, self->indptr) ||
        !step("data", "float32", Elem::Flt, self->data) || !shape_item(matrix, 0, &self->rows) ||
        !shape_item(matrix, 1, &self->cols)) {
        traceback("CSRMatrix.__init__");
        return false;
    }
    // Taken from the converted data length rather than from an attribute of the matrix. For
    // example, 5 stored values give nnz = 5.
    self->nnz = static_cast<std::int32_t>(self->data.shape[0]);
    if (verbose) {
        std::fprintf(stderr, "[DEBUG] CSRMatrix.__init__: rows=%d cols=%d nnz=%d\n", self->rows,
                     self->cols, self->nnz);
    }
    return true;
}


// The finaliser runs first, because it may resurrect the instance, in which case the views must
// stay. The integer fields need no release.
void csr_dealloc(PyObject* self) {
    if (run_finaliser(self, csr_dealloc)) {
        return;
    }
    CSRMatrixObject* m = as_csr(self);
    view_release(m->indices);
    view_release(m->indptr);
    view_release(m->data);
    // Uses the free function of the instance's actual type, so a subclass's allocator is matched.
    Py_TYPE(self)->tp_free(self);
}

// Attributes in declaration order (the state table is alphabetical).
constexpr const char* csr_attribute_order[] = {"indices", "indptr", "data", "rows", "cols", "nnz"};
// Sized for one entry per name plus the terminator, and filled before PyType_Ready reads
// tp_getset.
PyGetSetDef csr_getset[std::size(csr_attribute_order) + 1];

// Bound as the module function `_unpickle_CSRMatrix`, the name in csr_info.reconstructor.
PyObject* unpickle_csr(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return unpickle(&csr_type, csr_info, args, nargs, kwnames);
}

// ---------------------------------------------------------------------------------------------
// FastBrimTessel

PyTypeObject model_type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "velquarry.models.brimtessel.Orrisfold._kernel_types.FastBrimTessel",
    sizeof(FastBrimTesselObject),
};

FastBrimTesselObject* as_model(PyObject* self) { return reinterpret_cast<FastBrimTesselObject*>(self); }

// Every array field is a float view. For numbers, the element type is a placeholder that field_get
// and field_set never read.
#define MODEL_ARRAY(name, nd, doc) \
    {#name, FieldKind::Array, offsetof(FastBrimTesselObject, name), Elem::Flt, nd, doc}
#define MODEL_NUMBER(name, kind, doc) {#name, kind, offsetof(FastBrimTesselObject, name), Elem::Flt, 0, doc}

// Alphabetical, matching model_info.member_list, because the state is applied by position. The
// attribute is named `eps`, while the constructor parameter is `epsilon`.
constexpr Field model_fields[] = {
    MODEL_NUMBER(adadelta, FieldKind::Int32, "adadelta: 'int'"),
    MODEL_NUMBER(eps, FieldKind::Flt, "eps: 'flt'"),
    MODEL_ARRAY(item_bias_gradients, 1, "item_bias_gradients: 'flt[::1]'"),
    MODEL_ARRAY(item_bias_momentum, 1, "item_bias_momentum: 'flt[::1]'"),
    MODEL_ARRAY(item_biases, 1, "item_biases: 'flt[::1]'"),
    MODEL_ARRAY(item_feature_gradients, 2, "item_feature_gradients: 'flt[:, ::1]'"),
    MODEL_ARRAY(item_feature_momentum, 2, "item_feature_momentum: 'flt[:, ::1]'"),
    MODEL_ARRAY(item_features, 2, "item_features: 'flt[:, ::1]'"),
    MODEL_NUMBER(item_scale, FieldKind::Double, "item_scale: 'double'"),
    MODEL_NUMBER(learning_rate, FieldKind::Flt, "learning_rate: 'flt'"),
    MODEL_NUMBER(max_sampled, FieldKind::Int32, "max_sampled: 'int'"),
    MODEL_NUMBER(no_components, FieldKind::Int32, "no_components: 'int'"),
    MODEL_NUMBER(rho, FieldKind::Flt, "rho: 'flt'"),
    MODEL_ARRAY(user_bias_gradients, 1, "user_bias_gradients: 'flt[::1]'"),
    MODEL_ARRAY(user_bias_momentum, 1, "user_bias_momentum: 'flt[::1]'"),
    MODEL_ARRAY(user_biases, 1, "user_biases: 'flt[::1]'"),
    MODEL_ARRAY(user_feature_gradients, 2, "user_feature_gradients: 'flt[:, ::1]'"),
    MODEL_ARRAY(user_feature_momentum, 2, "user_feature_momentum: 'flt[:, ::1]'"),
    MODEL_ARRAY(user_features, 2, "user_features: 'flt[:, ::1]'"),
    MODEL_NUMBER(user_scale, FieldKind::Double, "user_scale: 'double'"),
};

#undef MODEL_ARRAY
#undef MODEL_NUMBER

const ClassInfo model_info = {
    "FastBrimTessel",
    model_fields,
    {0x82f3a52u, 0xc75e51fu, 0xddf264au},
    "adadelta, eps, item_bias_gradients, item_bias_momentum, item_biases, item_feature_gradients, "
    "item_feature_momentum, item_features, item_scale, learning_rate, max_sampled, no_components, "
    "rho, user_bias_gradients, user_bias_momentum, user_biases, user_feature_gradients, "
    "user_feature_momentum, user_features, user_scale",
    "_unpickle_FastBrimTessel",
};

// Unlike CSRMatrix, there is no method table to attach, so creation alone suffices.
PyObject* model_new(PyTypeObject* type) { return create_instance(type); }

PyObject* model_tp_new(PyTypeObject* type, PyObject*, PyObject*) { return model_new(type); }

// The first twelve names are indexed together with hybrid::kModelArrayFields by `i`, so both must
// list the arrays in the same order. All parameters except `verbose` are required.
constexpr const char* model_parameters[] = {
    "item_features", "item_feature_gradients", "item_feature_momentum", "item_biases",
    "item_bias_gradients", "item_bias_momentum", "user_features", "user_feature_gradients",
    "user_feature_momentum", "user_biases", "user_bias_gradients", "user_bias_momentum",
    "no_components", "adadelta", "learning_rate", "rho", "epsilon", "max_sampled", "verbose"};

bool model_construct(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    const auto& names = model_parameters;
    PyObject* a[19] = {};
    const auto fail = [] {
        traceback("FastBrimTessel.__init__");
        return false;
    };
    if (!bind_arguments("__init__", names, 18, args, nargs, kwnames, a)) {
        return fail();
    }
    // Every argument is converted into temporaries before any field is touched. A failure at any
    // point therefore leaves the instance unchanged, unlike CSRMatrix, which stores field by
    // field.
    OwnedView arrays[12];
    for (int i = 0; i < 12; ++i) {
        // The dimension count comes from the shared layout table, for example 2 for a feature
        // matrix and 1 for a bias vector.
        if (!arrays[i].convert(a[i], names[i], Elem::Flt, hybrid::kModelArrayFields[i].ndim)) {
            return fail();
        }
    }
    std::int32_t no_components = 0, adadelta = 0, max_sampled = 0;
    float learning_rate = 0, rho = 0, eps = 0;
    bool verbose = false;
    if (!to_int32(a[12], &no_components) || !to_int32(a[13], &adadelta) ||
        !to_flt(a[14], &learning_rate) || !to_flt(a[15], &rho) || !to_flt(a[16], &eps) ||
        !to_int32(a[17], &max_sampled) || (a[18] != nullptr && !to_flag(a[18], &verbose))) {
        return fail();
    }
    if (verbose) {
        std::fprintf(stderr, "[DEBUG] no_components = %d | adadelta = %d\n", no_components, adadelta);
    }
    FastBrimTesselObject* self = as_model(self_obj);
    for (int i = 0; i < 12; ++i) {
        view_assign(self->*hybrid::kModelArrayFields[i].member, arrays[i].get());
    }
    self->no_components = no_components;
    self->adadelta = adadelta;
    self->learning_rate = learning_rate;
    self->rho = rho;
    self->eps = eps;
    self->max_sampled = max_sampled;
    // The scales are not parameters. Each construction resets both to 1.0.
    self->item_scale = 1.0;
    self->user_scale = 1.0;
    if (verbose) {
        std::fprintf(stderr, "[DEBUG] FastBrimTessel.__init__: done\n");
    }
    return true;
}


// Releases every array listed in the shared layout table. Numeric fields need no release.
void model_dealloc(PyObject* self) {
    if (run_finaliser(self, model_dealloc)) {
        return;
    }
    FastBrimTesselObject* m = as_model(self);
    for (const auto& field : hybrid::kModelArrayFields) {
        view_release(m->*field.member);
    }
    Py_TYPE(self)->tp_free(self);
}

// Attributes in declaration order (the state table is alphabetical).
constexpr const char* model_attribute_order[] = {
    "item_features", "item_feature_gradients", "item_feature_momentum", "item_biases",
    "item_bias_gradients", "item_bias_momentum", "user_features", "user_feature_gradients",
    "user_feature_momentum", "user_biases", "user_bias_gradients", "user_bias_momentum",
    "no_components", "adadelta", "learning_rate", "rho", "eps", "max_sampled", "item_scale",
    "user_scale"};
// Sized for the twenty names plus the terminator.
PyGetSetDef model_getset[std::size(model_attribute_order) + 1];

// Bound as `_unpickle_FastBrimTessel`, matching model_info.reconstructor.
PyObject* unpickle_model(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return unpickle(&model_type, model_info, args, nargs, kwnames);
}

// ---------------------------------------------------------------------------------------------
// Module

bool ready_classes(PyObject* module) {
    // Order matters here. The getset table is filled before PyType_Ready reads it. The capsule is
    // stored after Ready, since the class dictionary exists only then, and reduction is installed
    // last, because it inspects that dictionary and attribute lookup.
    fill_getset<csr_info>(csr_attribute_order, csr_getset);
    csr_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    csr_type.tp_doc =
        "CSRMatrix(csr_matrix, bool verbose=False)\n\n"
        "Thin wrapper over a SciPy compressed-sparse-row matrix. Offers row slicing usable "
        "without the interpreter lock through get_row_start and get_row_end.";
    csr_type.tp_new = csr_tp_new;
    csr_type.tp_init = init_slot<csr_construct>;
    csr_type.tp_dealloc = csr_dealloc;
    csr_type.tp_getset = csr_getset;
    csr_type.tp_vectorcall = class_vectorcall<&csr_type, csr_construct, csr_new>;
    if (PyType_Ready(&csr_type) < 0) {
        return false;
    }
    // The capsule has a null name, so the fit modules must fetch its pointer with a null name as
    // well.
    Ref table = Ref::steal(PyCapsule_New(&csr_methods, nullptr, nullptr));
    if (!table || PyDict_SetItemString(csr_type.tp_dict, hybrid::kMethodTableKey, table.get()) < 0) {
        return false;
    }
    // Needed because the capsule was written into tp_dict directly.
    PyType_Modified(&csr_type);
    if (PyModule_AddObjectRef(module, "CSRMatrix", reinterpret_cast<PyObject*>(&csr_type)) < 0 ||
        !install_reduction(&csr_type, &reduce_def<csr_info>, &setstate_def<csr_info>)) {
        return false;
    }

    fill_getset<model_info>(model_attribute_order, model_getset);
    model_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    model_type.tp_doc =
        "FastBrimTessel(flt[:, ::1] item_features, flt[:, ::1] item_feature_gradients, "
        "flt[:, ::1] item_feature_momentum, flt[::1] item_biases, flt[::1] item_bias_gradients, "
        "flt[::1] item_bias_momentum, flt[:, ::1] user_features, "
        "flt[:, ::1] user_feature_gradients, flt[:, ::1] user_feature_momentum, "
        "flt[::1] user_biases, flt[::1] user_bias_gradients, flt[::1] user_bias_momentum, "
        "int no_components, int adadelta, flt learning_rate, flt rho, flt epsilon, "
        "int max_sampled, bool verbose=False)\n\nCentral model-state container.";
    model_type.tp_new = model_tp_new;
    model_type.tp_init = init_slot<model_construct>;
    model_type.tp_dealloc = model_dealloc;
    model_type.tp_getset = model_getset;
    model_type.tp_vectorcall = class_vectorcall<&model_type, model_construct, model_new>;
    if (PyType_Ready(&model_type) < 0 ||
        PyModule_AddObjectRef(module, "FastBrimTessel", reinterpret_cast<PyObject*>(&model_type)) < 0 ||
        !install_reduction(&model_type, &reduce_def<model_info>, &setstate_def<model_info>)) {
        return false;
    }
    return view_types_ready();
}

// Five names for the code object of each reconstructor. Only the first three are arguments.
constexpr const char* unpickle_varnames[] = {"cls", "checksum", "state", "PickleError", "result"};

// Binds numpy and then adds the two reconstructors under the names that reduce_instance looks up
// in the module namespace.
bool module_statements(PyObject* module) {
    if (!bind_numpy(module)) {
        return false;
    }
    const FunctionSpec csr_spec{"_unpickle_CSRMatrix", nullptr, unpickle_varnames, 3, kSourceFile,
                                1, unpickle_csr};
    const FunctionSpec model_spec{"_unpickle_FastBrimTessel", nullptr, unpickle_varnames, 3,
                                  kSourceFile, 1, unpickle_model};
    return add_function(module, csr_spec, nullptr) && add_function(module, model_spec, nullptr);
}

// `globals` lets the loader bind module_globals, on which the reconstructor lookup and `np`
// depend. `own_classes` readies the types before `statements` adds the functions.
const ModuleHooks hooks{
    .short_name = "_kernel_types",
    .full_name = kModuleName,
    .numpy_interface = true,
    .kernels = {},
    .own_classes = ready_classes,
    .class_imports = nullptr,
    .statements = module_statements,
    .globals = &module_globals,
};

}  // namespace

VELQUARRY_MODULE(_kernel_types, hooks)
