// The loading sequence shared by every kernel module (creation with the interpreter guard,
// re-initialisation guard, version warning, vector unit, NumPy's native interface, module table,
// native kernel table, class imports with the instance-size test, statements, failure), the
// class import itself, and the introspectable function objects that modules register.
#include "module.hpp"

#include "convert.hpp"
#include "simd.hpp"
#include "team.hpp"
#include "views.hpp"

#include <structmember.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace velquarry {

namespace {

// ---------------------------------------------------------------------------------------------
// Function objects
//
// A function object carries what the interpreter's introspection reads from a plain function
// (name, module, defaults, globals, a code object naming parameters and locals), so that
// `inspect.signature` and tracebacks treat it like one, and calls the module's entry directly
// through vectorcall.

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionEntry entry;
    PyObject* name;         // str; also the qualified name
    PyObject* doc;          // str or None
    PyObject* module_name;  // the owning module's __name__
    PyObject* defaults;     // tuple or None
    PyObject* globals;      // the owning module's namespace
    PyObject* code;
    PyObject* annotations;  // an empty dict
    PyObject* dict;         // instance attributes, made on first use
};

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                              PyObject* kwnames) {
    auto* self = reinterpret_cast<FunctionObject*>(callable);
    return self->entry(args, PyVectorcall_NARGS(nargsf), kwnames);
}

// The module namespace refers to the function and the function to the namespace, so the type
// takes part in cyclic collection.
int function_traverse(PyObject* obj, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<FunctionObject*>(obj);
    Py_VISIT(self->name);
    Py_VISIT(self->doc);
    Py_VISIT(self->module_name);
    Py_VISIT(self->defaults);
    Py_VISIT(self->globals);
    Py_VISIT(self->code);
    Py_VISIT(self->annotations);
    Py_VISIT(self->dict);
    return 0;
}

// Drops only the references that can close a cycle; the strings and the code object stay so
// that a cleared function still reports its name.
int function_clear(PyObject* obj) {
    auto* self = reinterpret_cast<FunctionObject*>(obj);
    Py_CLEAR(self->defaults);
    Py_CLEAR(self->globals);
    Py_CLEAR(self->annotations);
    Py_CLEAR(self->dict);
    return 0;
}

void function_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<FunctionObject*>(obj);
    PyObject_GC_UnTrack(obj);
    function_clear(obj);
    Py_CLEAR(self->name);
    Py_CLEAR(self->doc);
    Py_CLEAR(self->module_name);
    Py_CLEAR(self->code);
    Py_TYPE(obj)->tp_free(obj);
}

PyObject* function_repr(PyObject* obj) {
    auto* self = reinterpret_cast<FunctionObject*>(obj);
    return PyUnicode_FromFormat("<function %U at %p>", self->name, obj);
}

PyObject* function_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

// Pickled by reference, as plain functions are: the pickler looks the name up in __module__.
PyObject* function_reduce(PyObject* obj, PyObject*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(obj)->name);
}

// Bound like a plain function when stored as a class attribute: a descriptor whose instance
// access gives a bound method. This also makes `inspect.isroutine` true, so `help()` and stub
// checkers list the module's functions as functions rather than as data.
PyObject* function_descr_get(PyObject* obj, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(obj);
    return PyMethod_New(obj, instance);
}

PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module_name), READONLY, nullptr},
    {"__defaults__", T_OBJECT, offsetof(FunctionObject, defaults), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {"__code__", T_OBJECT, offsetof(FunctionObject, code), READONLY, nullptr},
    {"__annotations__", T_OBJECT, offsetof(FunctionObject, annotations), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__kwdefaults__", function_kwdefaults, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject function_type = [] {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "velquarry_function";
    type.tp_basicsize = sizeof(FunctionObject);
    type.tp_dealloc = function_dealloc;
    type.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    type.tp_repr = function_repr;
    type.tp_call = PyVectorcall_Call;
    type.tp_getattro = PyObject_GenericGetAttr;
    type.tp_setattro = PyObject_GenericSetAttr;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    type.tp_traverse = function_traverse;
    type.tp_clear = function_clear;
    type.tp_methods = function_methods;
    type.tp_members = function_members;
    type.tp_getset = function_getset;
    type.tp_descr_get = function_descr_get;
    type.tp_dictoffset = offsetof(FunctionObject, dict);
    return type;
}();

// A code object without executable code that names the parameters, then the locals.
PyObject* make_code(const FunctionSpec& spec) {
    const Py_ssize_t count = static_cast<Py_ssize_t>(spec.varnames.size());
    if (spec.argcount < 0 || spec.argcount > count) {
        PyErr_Format(PyExc_ValueError, "%s: argcount %d outside 0..%zd", spec.name, spec.argcount,
                     count);
        return nullptr;
    }
    Ref varnames = Ref::steal(PyTuple_New(count));
    if (!varnames) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* varname = PyUnicode_InternFromString(spec.varnames[static_cast<std::size_t>(i)]);
        if (varname == nullptr) return nullptr;
        PyTuple_SET_ITEM(varnames.get(), i, varname);
    }
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(spec.filename, spec.name, spec.first_line)));
    if (!empty) return nullptr;
    Ref replace = Ref::steal(PyObject_GetAttrString(empty.get(), "replace"));
    if (!replace) return nullptr;
    Ref no_args = Ref::steal(PyTuple_New(0));
    Ref kwargs = Ref::steal(PyDict_New());
    Ref argcount = Ref::steal(PyLong_FromLong(spec.argcount));
    Ref nlocals = Ref::steal(PyLong_FromSsize_t(count));
    if (!no_args || !kwargs || !argcount || !nlocals) return nullptr;
    if (PyDict_SetItemString(kwargs.get(), "co_argcount", argcount.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "co_nlocals", nlocals.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "co_varnames", varnames.get()) < 0) {
        return nullptr;
    }
    return PyObject_Call(replace.get(), no_args.get(), kwargs.get());
}

// ---------------------------------------------------------------------------------------------
// Loading sequence helpers

// Held until the process ends: NumPy's interface table (through its capsule) and the classes
// whose sizes the load tested.
PyObject* numpy_api_capsule = nullptr;
void** numpy_api = nullptr;

struct ClassImport {
    const char* module;
    const char* name;
    Py_ssize_t expected;
    SizeCheck mode;
};

// `type` is expected at this interpreter's own heap-type size: the module is built for the
// interpreter that runs it.
constexpr std::array<ClassImport, 16> kNumpyClasses = {{
    {"builtins", "type", static_cast<Py_ssize_t>(sizeof(PyHeapTypeObject)), SizeCheck::Warn},
    {"numpy", "dtype", 32, SizeCheck::Ignore},
    {"numpy", "flatiter", 2632, SizeCheck::Ignore},
    {"numpy", "broadcast", 304, SizeCheck::Ignore},
    {"numpy", "ndarray", 88, SizeCheck::Ignore},
    {"numpy", "generic", 16, SizeCheck::Warn},
    {"numpy", "number", 16, SizeCheck::Warn},
    {"numpy", "integer", 16, SizeCheck::Warn},
    {"numpy", "signedinteger", 16, SizeCheck::Warn},
    {"numpy", "unsignedinteger", 16, SizeCheck::Warn},
    {"numpy", "inexact", 16, SizeCheck::Warn},
    {"numpy", "floating", 16, SizeCheck::Warn},
    {"numpy", "complexfloating", 16, SizeCheck::Warn},
    {"numpy", "flexible", 16, SizeCheck::Warn},
    {"numpy", "character", 16, SizeCheck::Warn},
    {"numpy", "ufunc", 216, SizeCheck::Ignore},
}};

std::array<PyTypeObject*, kNumpyClasses.size()> numpy_classes{};

// Leading "major.minor" of the running interpreter's version string; a missing number reads 0.
void runtime_version(int* major, int* minor) {
    const char* text = Py_GetVersion();
    int* parts[2] = {major, minor};
    for (int* part : parts) {
        *part = 0;
        while (*text >= '0' && *text <= '9') {
            *part = *part * 10 + (*text - '0');
            ++text;
        }
        if (*text != '.') {
            return;
        }
        ++text;
    }
}

bool check_version(const ModuleHooks& hooks) {
    int major = 0;
    int minor = 0;
    runtime_version(&major, &minor);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) {
        return true;
    }
    char message[200];
    std::snprintf(message, sizeof(message),
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, hooks.full_name, "does not match", major,
                  minor);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) == 0;
}

// Chooses the module's vector unit from VELQUARRY_ISA, read here, with the interpreter lock held,
// and never again: a kernel's first dispatch may run on a team thread without the lock while
// Python code changes os.environ. A value naming no unit warns (an error when warnings are) and
// leaves the widest unit. The value is copied before the warning, whose handlers may change the
// environment.
bool choose_vector_unit() {
    const char* asked = std::getenv("VELQUARRY_ISA");
    simd::Isa isa;
    if (!simd::requested_isa(asked, simd::detected_isa(), &isa)) {
        Ref value = Ref::steal(PyUnicode_DecodeFSDefault(asked));
        if (!value ||
            PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "VELQUARRY_ISA=%R is not one of 'baseline', 'avx2', 'avx512'; using "
                             "the widest unit this machine runs",
                             value.get()) < 0) {
            return false;
        }
    }
    simd::set_active_isa(isa);
    return true;
}

// Imports NumPy's core array module, preferring the NumPy 2 name.
Ref import_multiarray() {
    Ref core = Ref::steal(PyImport_ImportModule("numpy._core._multiarray_umath"));
    if (!core && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        core = Ref::steal(PyImport_ImportModule("numpy.core._multiarray_umath"));
    }
    return core;
}

// Reads and checks NumPy's interface table; on failure returns the reason, with or without an
// interpreter error pending (the caller replaces both by one ImportError).
const char* bind_numpy_interface() {
    Ref core = import_multiarray();
    if (!core) return "no core array module";
    Ref capsule = Ref::steal(PyObject_GetAttrString(core.get(), "_ARRAY_API"));
    if (!capsule) return "no _ARRAY_API";
    if (!PyCapsule_CheckExact(capsule.get())) return "_ARRAY_API is not a capsule";
    auto** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (table == nullptr) return "_ARRAY_API is null";
    using VersionQuery = unsigned int (*)();
    using OrderQuery = int (*)();
    if (reinterpret_cast<VersionQuery>(table[0])() > 0x2000000u) return "ABI version too new";
    if (reinterpret_cast<VersionQuery>(table[211])() < 0xeu) return "feature version too old";
    if (reinterpret_cast<OrderQuery>(table[210])() != 1) return "not little-endian";
    Py_XSETREF(numpy_api_capsule, capsule.release());
    numpy_api = table;
    return nullptr;
}

bool bind_numpy_step() {
    const char* reason = bind_numpy_interface();
    if (reason == nullptr) return true;
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "numpy.core.multiarray failed to import (%s)", reason);
    return false;
}

bool register_module(const ModuleHooks& hooks, PyObject* module, PyObject* builtins) {
    PyObject* modules = PyImport_GetModuleDict();
    Ref key = Ref::steal(PyUnicode_FromString(hooks.full_name));
    if (!key) return false;
    if (PyDict_GetItemWithError(modules, key.get()) == nullptr) {
        if (PyErr_Occurred() || PyDict_SetItem(modules, key.get(), module) < 0) return false;
    }
    // The builtins that module code relies on must exist; a missing one fails the load here
    // rather than at first use.
    for (const char* name : {"__import__", "enumerate", "Ellipsis", "id"}) {
        Ref value = Ref::steal(PyObject_GetAttrString(builtins, name));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
            PyErr_Clear();
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
            return false;
        }
    }
    return true;
}

bool publish_kernels(const ModuleHooks& hooks, PyObject* module) {
    Ref key = Ref::steal(PyUnicode_FromString(kKernelTableAttribute));
    if (!key) return false;
    Ref table = Ref::borrow(PyDict_GetItemWithError(PyModule_GetDict(module), key.get()));
    if (!table) {
        if (PyErr_Occurred()) return false;
        table = Ref::steal(PyDict_New());
        if (!table || PyObject_SetAttr(module, key.get(), table.get()) < 0) {
            return false;
        }
    }
    for (const KernelEntry& kernel : hooks.kernels) {
        Ref capsule = Ref::steal(PyCapsule_New(kernel.address, kernel.signature, nullptr));
        if (!capsule) return false;
        Ref key = Ref::steal(PyUnicode_FromString(kernel.name));
        if (!key || PyObject_SetItem(table.get(), key.get(), capsule.get()) < 0) return false;
    }
    return true;
}

bool import_numpy_classes() {
    std::array<PyTypeObject*, kNumpyClasses.size()> imported{};
    for (std::size_t i = 0; i < kNumpyClasses.size(); ++i) {
        const ClassImport& spec = kNumpyClasses[i];
        imported[i] = import_class(spec.module, spec.name, spec.expected, spec.mode);
        if (imported[i] == nullptr) {
            for (std::size_t j = 0; j < i; ++j) Py_DECREF(imported[j]);
            return false;
        }
    }
    for (std::size_t i = 0; i < kNumpyClasses.size(); ++i) {
        Py_XSETREF(numpy_classes[i], imported[i]);
    }
    return true;
}

// Steps from the NumPy interface to the module statements; any failure leaves its exception
// pending (or none, which the caller turns into ImportError).
bool run_module_steps(const ModuleHooks& hooks, PyObject* module, PyObject* builtins) {
    if (!choose_vector_unit()) return false;
    if (!prepare_fork_safety()) return false;
    if (hooks.numpy_interface && !bind_numpy_step()) return false;
    if (!register_module(hooks, module, builtins)) return false;
    if (!hooks.kernels.empty() && !publish_kernels(hooks, module)) return false;
    if (hooks.own_classes != nullptr && !hooks.own_classes(module)) return false;
    if (hooks.numpy_interface && !import_numpy_classes()) return false;
    if (hooks.class_imports != nullptr && !hooks.class_imports(module)) return false;
    if (!view_types_ready()) return false;
    if (hooks.statements != nullptr && !hooks.statements(module)) return false;
    Ref test = Ref::steal(PyDict_New());
    return test && PyObject_SetAttrString(module, "__test__", test.get()) == 0;
}

void fail_load(LoadState& state, const ModuleHooks& hooks, bool add_entry) {
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ImportError, "init %s", hooks.full_name);
    }
    if (add_entry) {
        const std::string function = std::string("init ") + hooks.full_name;
        const std::string file = std::string(hooks.short_name) + ".cpp";
        add_traceback(function.c_str(), file.c_str(), 1);
    }
    if (hooks.globals != nullptr) *hooks.globals = nullptr;
    Py_CLEAR(state.module);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public interface

bool add_function(PyObject* module, const FunctionSpec& spec, PyObject* defaults) {
    if (PyType_Ready(&function_type) < 0) return false;
    if (defaults != nullptr && defaults != Py_None && !PyTuple_Check(defaults)) {
        PyErr_Format(PyExc_TypeError, "%s: defaults must be a tuple", spec.name);
        return false;
    }
    Ref name = Ref::steal(PyUnicode_InternFromString(spec.name));
    if (!name) return false;
    Ref doc = spec.doc != nullptr ? Ref::steal(PyUnicode_FromString(spec.doc))
                                  : Ref::borrow(Py_None);
    if (!doc) return false;
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return false;
    PyObject* globals = PyModule_GetDict(module);
    if (globals == nullptr) return false;
    Ref code = Ref::steal(make_code(spec));
    if (!code) return false;
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return false;

    auto* self = PyObject_GC_New(FunctionObject, &function_type);
    if (self == nullptr) return false;
    self->vectorcall = function_vectorcall;
    self->entry = spec.entry;
    self->name = name.release();
    self->doc = doc.release();
    self->module_name = module_name.release();
    self->defaults = Py_NewRef(defaults != nullptr ? defaults : Py_None);
    self->globals = Py_NewRef(globals);
    self->code = code.release();
    self->annotations = annotations.release();
    self->dict = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
    Ref function = Ref::steal(reinterpret_cast<PyObject*>(self));
    return PyObject_SetAttrString(module, spec.name, function.get()) == 0;
}

PyTypeObject* import_class(const char* module_name, const char* class_name, Py_ssize_t expected,
                           SizeCheck mode) {
    Ref module = Ref::steal(PyImport_ImportModule(module_name));
    if (!module) return nullptr;
    Ref cls = Ref::steal(PyObject_GetAttrString(module.get(), class_name));
    if (!cls) return nullptr;
    if (!PyType_Check(cls.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name,
                     class_name);
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls.get());
    const Py_ssize_t basic = type->tp_basicsize;
    Py_ssize_t item = type->tp_itemsize;
    if (item != 0 && item < 8) {
        item = 8;
    }
    if (basic + item < expected) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. "
                     "Expected %zd from C header, got %zd from PyObject",
                     module_name, class_name, expected, basic + item);
        return nullptr;
    }
    if (mode == SizeCheck::Warn && basic > expected &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 0,
                         "%.200s.%.200s size changed, may indicate binary incompatibility. "
                         "Expected %zd from C header, got %zd from PyObject",
                         module_name, class_name, expected, basic) < 0) {
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(cls.release());
}

bool bind_numpy(PyObject* module) {
    Ref name = Ref::steal(PyUnicode_FromString("numpy"));
    if (!name) return false;
    // An entry of None in the module table means "not importable": the import reports it.
    Ref numpy = Ref::steal(PyImport_GetModule(name.get()));
    if (!numpy || numpy.get() == Py_None) {
        if (PyErr_Occurred()) return false;
        numpy = Ref::steal(PyImport_Import(name.get()));
        if (!numpy) return false;
    }
    return PyObject_SetAttrString(module, "np", numpy.get()) == 0;
}

PyObject* module_create(LoadState& state, const ModuleHooks&, PyObject* spec) {
    const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter == -1) return nullptr;
    if (state.interpreter == -1) {
        state.interpreter = interpreter;
    } else if (state.interpreter != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (state.module != nullptr) {
        return Py_NewRef(state.module);
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());
    struct Copy {
        const char* from;
        const char* to;
        bool skip_none;
    };
    static constexpr Copy copies[] = {
        {"loader", "__loader__", false},
        {"origin", "__file__", false},
        {"parent", "__package__", false},
        {"submodule_search_locations", "__path__", true},
    };
    for (const Copy& copy : copies) {
        Ref value = Ref::steal(PyObject_GetAttrString(spec, copy.from));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            continue;
        }
        if (copy.skip_none && value.get() == Py_None) continue;
        if (PyDict_SetItemString(dict, copy.to, value.get()) < 0) return nullptr;
    }
    return module.release();
}

int module_exec(LoadState& state, const ModuleHooks& hooks, PyObject* module) {
    if (state.module != nullptr) {
        if (state.module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     hooks.short_name);
        return -1;
    }
    // The load state keeps its own reference, so the module outlives its module-table entry
    // and a later import hands back this very object.
    state.module = Py_NewRef(module);

    PyObject* dict = PyModule_GetDict(module);
    if (hooks.globals != nullptr) *hooks.globals = dict;
    PyObject* builtins = PyImport_AddModule("builtins");
    if (dict == nullptr || builtins == nullptr ||
        PyDict_SetItemString(dict, "__builtins__", builtins) < 0 || !check_version(hooks)) {
        fail_load(state, hooks, false);
        return -1;
    }
    if (!run_module_steps(hooks, module, builtins)) {
        fail_load(state, hooks, true);
        return -1;
    }
    return 0;
}

}  // namespace velquarry
