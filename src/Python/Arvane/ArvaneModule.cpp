// Entry point of the `arvane` extension module, the companion of `tessel`: it registers the
// Python types of the core's gates, circuits, variational gates, observables and noise models
// in the interpreter's shared binding registry, where `tessel` finds them.
#include <pybind11/pybind11.h>

#include "Arvane/Bindings.h"
#include "ModuleImport.h"

namespace py = pybind11;

namespace {

void define_arvane_module(py::module_ &module) {
    module.doc() = "Gates, circuits, variational gates, observables and noise models for tessel.";
    Arvane3::bind_gates(module);
    Arvane3::bind_circuits(module);
    Arvane3::bind_variational_gates(module);
    Arvane3::bind_observables(module);
    Arvane3::bind_noise(module);
}

} // namespace

extern "C" PYBIND11_EXPORT PyObject *PyInit_arvane();

extern "C" PYBIND11_EXPORT PyObject *PyInit_arvane() {
    static PyModuleDef definition;
    return Arvane3::initialise_module("arvane", definition, &define_arvane_module);
}
