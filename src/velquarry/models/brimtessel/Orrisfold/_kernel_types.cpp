// The hybrid model's state classes (being written).
#include "../../../common/module.hpp"

namespace {
const velquarry::ModuleHooks hooks{"_kernel_types", "velquarry.models.brimtessel.Orrisfold._kernel_types"};
}
VELQUARRY_MODULE(_kernel_types, hooks)
