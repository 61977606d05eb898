// The two classes of _kernel_types as the seven hybrid fitting and auxiliary modules import them
// at load: CSRMatrix (with a check that its published method table is present) and
// FastBrimTessel, both tested against the instance sizes these modules were built for.
//
// Each module links its own copy, so the references below belong to the module that loaded
// them; they are set once, by a successful load, and live until the process ends.
#pragma once

#include "../../../common/pyref.hpp"
#include "layout.hpp"

namespace velquarry::hybrid {

// The classes the fit functions test their class-typed arguments against (null before load).
extern PyTypeObject* csr_matrix_type;
extern PyTypeObject* fast_brim_tessel_type;
// The method table published in CSRMatrix's class dictionary. Kept as the load's proof that the
// table is there; kernels call through the table each instance carries.
extern const CSRMatrixMethods* csr_matrix_methods;

// The class-import step of the loading sequence (ModuleHooks::class_imports): imports
// _kernel_types, CSRMatrix (664 bytes, a larger size warns), its method table, then
// FastBrimTessel (2552 bytes, likewise). Binds nothing unless every part succeeds.
bool import_hybrid_classes(PyObject* module);

}  // namespace velquarry::hybrid
