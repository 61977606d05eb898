// Argument binding and the scalar conversions shared by every interpreter-level function.
//
// Every function binds (positional, then keywords), converts its native-kind parameters in
// parameter order, then tests its class-typed parameters; the first failure raises. The
// messages are part of the interface: callers match them.
#pragma once

#include "pyref.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace velquarry {

// Binds one call to a parameter list (the first `required` are required; every parameter is
// positional-or-keyword). Unbound optional slots are left null for the caller to default.
// `out` has names.size() slots and receives borrowed references.
bool bind_arguments(const char* function_name, std::span<const char* const> names,
                    Py_ssize_t required, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out);

// A tuple-and-dict call (tp_init and other slot calls) in vectorcall form: the positional
// values, then the keyword values in the dict's order, with a tuple of their names. The values
// are borrowed from the tuple and the dict, which the caller keeps for the call.
class VectorcallArguments {
public:
    bool assign(PyObject* args, PyObject* kwargs);
    PyObject* const* args() const noexcept { return stack_.data(); }
    Py_ssize_t nargs() const noexcept { return nargs_; }
    PyObject* kwnames() const noexcept { return kwnames_.get(); }

private:
    std::vector<PyObject*> stack_;
    Py_ssize_t nargs_ = 0;
    Ref kwnames_;
};

// bind_arguments for a tuple-and-dict call. `call` keeps what `out` borrows.
bool bind_arguments_tuple(const char* function_name, std::span<const char* const> names,
                          Py_ssize_t required, PyObject* args, PyObject* kwargs, PyObject** out,
                          VectorcallArguments* call);

bool to_int32(PyObject* value, std::int32_t* out);
bool to_double(PyObject* value, double* out);
bool to_flt(PyObject* value, float* out);  // the double conversion rounded to nearest flt
bool to_flag(PyObject* value, bool* out);

// Class test: None passes, an instance of `cls` or of a subclass passes, anything else raises
// TypeError naming the parameter.
bool check_class(PyObject* value, PyTypeObject* cls, const char* parameter);
// Tuple test: exactly a tuple (no subclass); None passes only when `none_ok`.
bool check_tuple(PyObject* value, const char* parameter, bool none_ok);

// Adds a traceback entry named `qualified_name` to the pending exception.
void add_traceback(const char* qualified_name, const char* filename, int line);

// Looks a name up in a module namespace (none when null), then in the builtins module; NameError
// when neither has it.
PyObject* lookup_global(PyObject* globals, const char* name);  // new reference

}  // namespace velquarry
