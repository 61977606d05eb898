// Class imports shared by the seven hybrid fitting and auxiliary modules (see hybrid_classes.hpp).

#include "hybrid_classes.hpp"

#include "../../../common/module.hpp"

namespace velquarry::hybrid {

// Null until import_hybrid_classes succeeds; afterwards each holds the strong reference released
// from its Ref.
PyTypeObject* csr_matrix_type = nullptr;
PyTypeObject* fast_brim_tessel_type = nullptr;
const CSRMatrixMethods* csr_matrix_methods = nullptr;

namespace {

constexpr const char* kTypesModule = "velquarry.models.brimtessel.Orrisfold._kernel_types";

// Ref::steal takes ownership of the imported class, so it is released on any early return before
// it reaches the globals.
Ref import_type(const char* class_name, std::size_t expected) {
    return Ref::steal(reinterpret_cast<PyObject*>(import_class(
        kTypesModule, class_name, static_cast<Py_ssize_t>(expected), SizeCheck::Warn)));
}

// The table's address out of the capsule published under kMethodTableKey.
const CSRMatrixMethods* fetch_method_table(PyObject* csr_matrix) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(csr_matrix)->tp_dict;
    Ref key = Ref::steal(PyUnicode_FromString(kMethodTableKey));
    if (!key) return nullptr;
    // PyDict_GetItemWithError returns null both for a missing key and for a lookup error; only the
    // missing case sets a KeyError, so an existing error is kept.
    PyObject* entry = PyDict_GetItemWithError(dict, key.get());  // borrowed
    if (entry == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetObject(PyExc_KeyError, key.get());
        }
        return nullptr;
    }
    // A null name means the capsule must be unnamed; a named capsule makes this call fail and set
    // its own error.
    void* table = PyCapsule_GetPointer(entry, nullptr);
    if (table == nullptr && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_RuntimeError, "invalid vtable found for imported type");
    }
    return static_cast<const CSRMatrixMethods*>(table);
}

}  // namespace

bool import_hybrid_classes(PyObject*) {
    Ref csr_matrix = import_type("CSRMatrix", kCSRMatrixSize);
    if (!csr_matrix) return false;
    const CSRMatrixMethods* methods = fetch_method_table(csr_matrix.get());
    if (methods == nullptr) return false;
    Ref fast_brim_tessel = import_type("FastBrimTessel", kFastBrimTesselSize);
    if (!fast_brim_tessel) return false;

    // The globals change only after every step has succeeded; Py_XSETREF releases any reference
    // they held before.
    Py_XSETREF(csr_matrix_type, reinterpret_cast<PyTypeObject*>(csr_matrix.release()));
    Py_XSETREF(fast_brim_tessel_type, reinterpret_cast<PyTypeObject*>(fast_brim_tessel.release()));
    csr_matrix_methods = methods;
    return true;
}

}  // namespace velquarry::hybrid
