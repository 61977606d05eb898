// Argument binding and the scalar conversions, with the messages callers match.
#include "convert.hpp"

#include <frameobject.h>

#include <climits>
#include <vector>

namespace velquarry {

namespace {

// Writes "exactly" when every parameter is required, otherwise the given bound. For example, 2
// required of 3 parameters with 1 given reads "f() takes at least 2 positional arguments (1
// given)".
void set_arity_error(const char* function_name, bool exact, const char* bound, Py_ssize_t count,
                     Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function_name, exact ? "exactly" : bound, count, count == 1 ? "" : "s", given);
}

// Linear search by ASCII comparison with each parameter name; returns the slot index, or -1 when
// no name matches.
Py_ssize_t find_parameter(std::span<const char* const> names, PyObject* key) {
    for (Py_ssize_t j = 0; j < static_cast<Py_ssize_t>(names.size()); ++j) {
        if (PyUnicode_CompareWithASCIIString(key, names[j]) == 0) {
            return j;
        }
    }
    return -1;
}

// The overflow flag catches values beyond long without raising, and the range test catches values
// that fit a 64-bit long but not int32; both cases raise the same OverflowError message.
bool int32_from_exact_int(PyObject* value, std::int32_t* out) {
    int overflow = 0;
    const long x = PyLong_AsLongAndOverflow(value, &overflow);
    if (x == -1 && PyErr_Occurred()) {
        return false;
    }
    // For example, 2**31 fits a 64-bit long but exceeds INT32_MAX, so it lands here.
    if (overflow != 0 || x < INT32_MIN || x > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        return false;
    }
    *out = static_cast<std::int32_t>(x);
    return true;
}

}  // namespace

bool bind_arguments(const char* function_name, std::span<const char* const> names,
                    Py_ssize_t required, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out) {
    const auto m = static_cast<Py_ssize_t>(names.size());
    const bool exact = required == m;
    // Every slot starts null, so unbound optional slots stay null for the caller and the duplicate
    // test below can see which slots are filled.
    for (Py_ssize_t i = 0; i < m; ++i) {
        out[i] = nullptr;
    }
    // Too many positionals are refused before any slot is filled, with the "at most" bound and the
    // full parameter count.
    if (nargs > m) {
        set_arity_error(function_name, exact, "at most", m, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        out[i] = args[i];
    }
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    // Without keywords the positionals alone must cover the required parameters.
    if (nkw == 0) {
        if (nargs < required) {
            set_arity_error(function_name, exact, "at least", required, nargs);
            return false;
        }
        return true;
    }
    // Under the vectorcall convention each keyword's value sits after the positionals, at
    // args[nargs + k].
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", function_name);
            return false;
        }
        const Py_ssize_t j = find_parameter(names, key);
        if (j < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         function_name, key);
            return false;
        }
        // The slot was already filled by a positional or by an earlier keyword of the same name.
        if (out[j] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         function_name, key);
            return false;
        }
        out[j] = args[nargs + k];
    }
    // Reports j, the first missing required slot, as the count given. For example, with 3
    // required, 1 positional and a keyword for slot 1, slot 2 is empty and the message says "(2
    // given)".
    for (Py_ssize_t j = nargs; j < required; ++j) {
        if (out[j] == nullptr) {
            set_arity_error(function_name, exact, "at least", required, j);
            return false;
        }
    }
    return true;
}

// Lays out positionals, then the dict's values in iteration order, with a new tuple of the keys;
// the values are borrowed, while the keys are owned by kwnames_.
bool VectorcallArguments::assign(PyObject* args, PyObject* kwargs) {
    nargs_ = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
    stack_.assign(static_cast<std::size_t>(nargs_ + nkw), nullptr);
    for (Py_ssize_t i = 0; i < nargs_; ++i) {
        stack_[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
    }
    // Drops the names left by an earlier assign, so a call without keywords passes a null kwnames.
    kwnames_ = Ref();
    if (nkw == 0) {
        return true;
    }
    // A failed tuple allocation returns false with its error set; stack_ already holds the
    // positionals.
    kwnames_ = Ref::steal(PyTuple_New(nkw));
    if (!kwnames_) {
        return false;
    }
    Py_ssize_t pos = 0;
    Py_ssize_t k = 0;
    PyObject* key;
    PyObject* value;
    // The dict must not change during this loop: k indexes both the tuple and the stack, up to the
    // nkw counted above.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        PyTuple_SET_ITEM(kwnames_.get(), k, Py_NewRef(key));
        stack_[static_cast<std::size_t>(nargs_ + k)] = value;
        ++k;
    }
    return true;
}

bool bind_arguments_tuple(const char* function_name, std::span<const char* const> names,
                          Py_ssize_t required, PyObject* args, PyObject* kwargs, PyObject** out,
                          VectorcallArguments* call) {
    // Binding runs only when assign succeeded, so the error of whichever step failed is the one
    // raised.
    return call->assign(args, kwargs) &&
           bind_arguments(function_name, names, required, call->args(), call->nargs(),
                          call->kwnames(), out);
}

bool to_int32(PyObject* value, std::int32_t* out) {
    // int and its subclasses go straight to the range check.
    if (PyLong_Check(value)) {
        return int32_from_exact_int(value, out);
    }
    // Any other object, a float for one, converts through its nb_int slot; an object without that
    // slot is refused.
    PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
    if (number == nullptr || number->nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return false;
    }
    Ref result = Ref::steal(number->nb_int(value));
    if (!result) {
        return false;
    }
    // An int subclass returned from nb_int only warns; when warnings are errors the warning fails
    // the conversion.
    if (!PyLong_CheckExact(result.get())) {
        if (!PyLong_Check(result.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(result.get())->tp_name);
            return false;
        }
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an "
                             "instance of a strict subclass of int is deprecated, and may be "
                             "removed in a future version of Python.",
                             Py_TYPE(result.get())->tp_name) < 0) {
            return false;
        }
    }
    return int32_from_exact_int(result.get(), out);
}

bool to_double(PyObject* value, double* out) {
    // Exact floats are read directly; anything else goes through PyFloat_AsDouble, where -1.0 is
    // ambiguous and is an error only when one is pending.
    if (PyFloat_CheckExact(value)) {
        *out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    const double x = PyFloat_AsDouble(value);
    if (x == -1.0 && PyErr_Occurred()) {
        return false;
    }
    *out = x;
    return true;
}

bool to_flt(PyObject* value, float* out) {
    double x;
    if (!to_double(value, &x)) {
        return false;
    }
    *out = static_cast<float>(x);
    return true;
}

bool to_flag(PyObject* value, bool* out) {
    if (value == Py_True) {
        *out = true;
        return true;
    }
    // None counts as false without calling truth testing; other objects use their truth value, and
    // a failing __bool__ returns false.
    if (value == Py_False || value == Py_None) {
        *out = false;
        return true;
    }
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) {
        return false;
    }
    *out = truth != 0;
    return true;
}

bool check_class(PyObject* value, PyTypeObject* cls, const char* parameter) {
    // None always passes, whatever the class.
    if (value == Py_None || PyObject_TypeCheck(value, cls)) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 parameter, cls->tp_name, Py_TYPE(value)->tp_name);
    return false;
}

bool check_tuple(PyObject* value, const char* parameter, bool none_ok) {
    // A tuple subclass is refused even when none_ok is set.
    if ((none_ok && value == Py_None) || PyTuple_CheckExact(value)) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 parameter, "tuple", Py_TYPE(value)->tp_name);
    return false;
}

namespace {

// The pending exception, taken aside while the entry's frame is built (building it may call
// Python code, e.g. a filesystem codec, which must not run with an exception set).
class PendingError {
public:
#if PY_VERSION_HEX >= 0x030C0000
    // Takes the pending exception and clears it; value_ is null when nothing was pending.
    PendingError() noexcept : value_(PyErr_GetRaisedException()) {}
    void restore() noexcept { PyErr_SetRaisedException(value_); }
    // Raises the error that replaced it, with it as that error's context.
    void chain_under_current() noexcept {
        if (value_ == nullptr) return;
        PyObject* current = PyErr_GetRaisedException();
        // If nothing replaced it, the saved error is put back as it was.
        if (current == nullptr) return restore();
        // PyException_SetContext steals the saved reference, so value_ is handed over to the new
        // error.
        PyException_SetContext(current, value_);
        PyErr_SetRaisedException(current);
    }

private:
    PyObject* value_;
#else
    PendingError() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    void restore() noexcept { PyErr_Restore(type_, value_, traceback_); }
    void chain_under_current() noexcept {
        if (type_ == nullptr) return;
        if (!PyErr_Occurred()) return restore();
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        // The saved error is normalized to an instance, its traceback is moved onto that instance
        // and the type reference is dropped; value_'s reference then passes to the new error's
        // context.
        PyErr_NormalizeException(&type_, &value_, &traceback_);
        if (traceback_ != nullptr) {
            PyException_SetTraceback(value_, traceback_);
            Py_DECREF(traceback_);
        }
        Py_DECREF(type_);
        PyErr_NormalizeException(&type, &value, &traceback);
        PyException_SetContext(value, value_);
        PyErr_Restore(type, value, traceback);
    }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
};

}  // namespace

// A frame of an empty code object named `qualified_name`, whose first line is `line`, over an
// empty globals dict: its line number is the code's first line, and the entry added for it reads
// as a call of that function.
void add_traceback(const char* qualified_name, const char* filename, int line) {
    // The steps run in this order: set the pending error aside, build the code and frame, then
    // restore the error before PyTraceBack_Here, which adds to the current exception. If a step
    // fails, its error is raised with the original as context.
    PendingError pending;
    Ref globals = Ref::steal(PyDict_New());
    // The code object is only made when the dict was, and the frame only when both exist.
    PyCodeObject* code = globals ? PyCode_NewEmpty(filename, qualified_name, line) : nullptr;
    Ref code_owner = Ref::steal(reinterpret_cast<PyObject*>(code));
    PyFrameObject* frame =
        code != nullptr ? PyFrame_New(PyThreadState_Get(), code, globals.get(), nullptr) : nullptr;
    Ref frame_owner = Ref::steal(reinterpret_cast<PyObject*>(frame));
    if (frame == nullptr) {
        pending.chain_under_current();
        return;
    }
    pending.restore();
    // The entry is added while frame_owner still holds the frame; that reference is dropped at
    // scope exit.
    PyTraceBack_Here(frame);
}

PyObject* lookup_global(PyObject* globals, const char* name) {
    // Returns a new reference, or null with an error set; an interned key makes the dict lookup
    // cheaper.
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    if (!key) {
        return nullptr;
    }
    // Without a namespace (before a load starts, after one failed) only the builtins are searched.
    PyObject* found = globals != nullptr ? PyDict_GetItemWithError(globals, key.get()) : nullptr;
    if (found != nullptr) {
        return Py_NewRef(found);
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    // Then the builtins module that the module bound at load (the module table's entry), as
    // the module's own code sees it; the builtins of whatever frame called in play no part.
    PyObject* builtins = PyImport_AddModule("builtins");
    if (builtins == nullptr) {
        return nullptr;
    }
    PyObject* value = PyObject_GetAttr(builtins, key.get());
    // Only a missing attribute becomes NameError; any other error from the lookup propagates as it
    // is.
    if (value == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.get());
    }
    return value;
}

}  // namespace velquarry
