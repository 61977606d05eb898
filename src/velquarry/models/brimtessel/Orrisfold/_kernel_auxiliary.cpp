// The four auxiliary hybrid modules _kernel_update, _kernel_regularize, _kernel_math and
// _kernel_representation: one source compiled four times, the module selected by the
// VELQUARRY_AUXILIARY_MODULE definition (its short name as a bare identifier).
//
// Each loads by the common sequence, imports CSRMatrix (with its method table) and
// FastBrimTessel from _kernel_types, and registers nothing of its own; the sequence gives it
// its empty __test__.

#include "../../../common/module.hpp"
#include "hybrid_classes.hpp"

#ifndef VELQUARRY_AUXILIARY_MODULE
#error "define VELQUARRY_AUXILIARY_MODULE as the module's short name"
#endif

#define VELQUARRY_STRINGIFY_NAME(name) #name
#define VELQUARRY_STRINGIFY(name) VELQUARRY_STRINGIFY_NAME(name)

namespace {

const velquarry::ModuleHooks hooks{
    .short_name = VELQUARRY_STRINGIFY(VELQUARRY_AUXILIARY_MODULE),
    .full_name = "velquarry.models.brimtessel.Orrisfold." VELQUARRY_STRINGIFY(
        VELQUARRY_AUXILIARY_MODULE),
    .class_imports = &velquarry::hybrid::import_hybrid_classes,
};

}  // namespace

// The entry point's name is pasted from the definition, so expand it through one more level.
#define VELQUARRY_AUXILIARY_ENTRY(name) VELQUARRY_MODULE(name, hooks)
VELQUARRY_AUXILIARY_ENTRY(VELQUARRY_AUXILIARY_MODULE)
