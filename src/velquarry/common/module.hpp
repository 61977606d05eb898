// The loading sequence every kernel module follows, the introspectable function objects that
// modules register, the native kernel table and the class import with its instance-size test.
//
// A module's .cpp declares a ModuleHooks value and invokes VELQUARRY_MODULE; the sequence
// (creation, re-initialisation guard, version check, vector unit, NumPy interface, module table,
// kernel table, own classes, class imports, statements, failure) lives here once.
#pragma once

#include "pyref.hpp"

#include <cstdint>
#include <span>

namespace velquarry {

// ---------------------------------------------------------------------------------------------
// Function objects

// The interpreter-level entry of a registered function.
using FunctionEntry = PyObject* (*)(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

struct FunctionSpec {
    const char* name;                        // also the qualified name
    const char* doc;
    std::span<const char* const> varnames;   // parameters first, then locals
    int argcount;                            // number of parameters
    const char* filename;                    // shown by the code object
    int first_line;
    FunctionEntry entry;
};

// Creates the function object and binds it in the module's namespace under spec.name.
// `defaults` is the __defaults__ tuple (may be null for none). Returns false with an error set.
bool add_function(PyObject* module, const FunctionSpec& spec, PyObject* defaults);

// ---------------------------------------------------------------------------------------------
// Native kernel table: a dict attribute mapping each kernel name to a capsule holding its address,
// the capsule named by the kernel's signature text.

inline constexpr const char* kKernelTableAttribute = "__native_kernels__";

struct KernelEntry {
    const char* name;
    void* address;
    const char* signature;
};

// A kernel's entry address, as a KernelEntry holds it.
template <class F>
void* kernel_address(F* function) noexcept {
    return reinterpret_cast<void*>(function);
}

// ---------------------------------------------------------------------------------------------
// Class import with the instance-size test

enum class SizeCheck { Ignore, Warn };

// Imports `module_name`, fetches `class_name` and tests its size against `expected`. Returns a new
// reference to the class, or null with an error set.
PyTypeObject* import_class(const char* module_name, const char* class_name, Py_ssize_t expected,
                           SizeCheck mode);

// Binds `np` to the numpy module in the module's namespace.
bool bind_numpy(PyObject* module);

// ---------------------------------------------------------------------------------------------
// Loading sequence

struct ModuleHooks {
    const char* short_name;                // e.g. "_kernel_types"
    const char* full_name;                 // e.g. "velquarry.models.brimtessel.Orrisfold._kernel_types"
    bool numpy_interface = false;          // binds NumPy's native interface and tests its classes
    std::span<const KernelEntry> kernels;  // published in the native kernel table when non-empty
    bool (*own_classes)(PyObject* module) = nullptr;    // readies the module's own classes
    bool (*class_imports)(PyObject* module) = nullptr;  // imports classes of other modules
    bool (*statements)(PyObject* module) = nullptr;     // the module's own statements
    // Where the module keeps its namespace (borrowed) for lookups such as `np`: bound at the
    // start of execution, before anything can reach the module's classes, and reset to null
    // when the load fails, so that nothing points into a namespace the failed load dropped.
    PyObject** globals = nullptr;
};

// Process-wide load state of one module (one per module, not per module object).
struct LoadState {
    std::int64_t interpreter = -1;
    PyObject* module = nullptr;  // remembered module object after a successful start of execution
};

PyObject* module_create(LoadState& state, const ModuleHooks& hooks, PyObject* spec);
int module_exec(LoadState& state, const ModuleHooks& hooks, PyObject* module);

}  // namespace velquarry

// Defines the module's entry point PyInit_<SHORT> over the common loading sequence.
#define VELQUARRY_MODULE(SHORT, HOOKS)                                                        \
    namespace {                                                                               \
    velquarry::LoadState velquarry_load_state;                                                \
    PyObject* velquarry_create(PyObject* spec, PyModuleDef*) {                                \
        return velquarry::module_create(velquarry_load_state, HOOKS, spec);                   \
    }                                                                                         \
    int velquarry_exec(PyObject* module) {                                                    \
        return velquarry::module_exec(velquarry_load_state, HOOKS, module);                   \
    }                                                                                         \
    PyModuleDef_Slot velquarry_slots[] = {                                                    \
        {Py_mod_create, reinterpret_cast<void*>(&velquarry_create)},                          \
        {Py_mod_exec, reinterpret_cast<void*>(&velquarry_exec)},                              \
        {0, nullptr},                                                                         \
    };                                                                                        \
    PyModuleDef velquarry_module_def = {                                                      \
        PyModuleDef_HEAD_INIT, #SHORT, nullptr, 0, nullptr, velquarry_slots,                  \
        nullptr, nullptr, nullptr,                                                            \
    };                                                                                        \
    }                                                                                         \
    PyMODINIT_FUNC PyInit_##SHORT() { return PyModuleDef_Init(&velquarry_module_def); }
