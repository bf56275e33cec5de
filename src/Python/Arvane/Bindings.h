#pragma once
// Registration of the classes and functions of the `arvane` module.
#include <pybind11/pybind11.h>

namespace Arvane3 {

void bind_gates(pybind11::module_ &module);
void bind_circuits(pybind11::module_ &module);
void bind_variational_gates(pybind11::module_ &module);
void bind_observables(pybind11::module_ &module);
void bind_noise(pybind11::module_ &module);

} // namespace Arvane3
