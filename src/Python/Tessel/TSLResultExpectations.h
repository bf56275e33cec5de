#pragma once
// The expectation methods of TSLResult, registered after its constructor and `at`.
#include <pybind11/pybind11.h>

#include "Core/Variational/VariationalQuantumCircuit.h"

namespace Arvane3 {

void bind_tsl_result_expectations(pybind11::class_<TesselResultOld> &result);

} // namespace Arvane3
