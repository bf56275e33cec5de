#pragma once
// The gradient methods of Tessel, registered in their place among the class's methods.
#include <pybind11/pybind11.h>

#include "Core/Variational/VariationalQuantumCircuit.h"

namespace Arvane3 {

void bind_tessel_gradients(pybind11::class_<VariationalQuantumCircuit> &tsl);

} // namespace Arvane3
