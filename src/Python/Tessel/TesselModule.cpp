// Entry point of the `tessel` extension module.
#include "Tessel/TesselModule.h"

#include <Python.h>

#include <exception>
#include <string>

#include "Core/Variational/NdArray.h"
#include "ModuleImport.h"
#include "Tessel/Bindings.h"

namespace py = pybind11;

namespace Arvane3 {

void define_tessel_module(py::module_ &module) {
    // A multi-index outside an array (at, expval_at, the index forms of the expectations) is an
    // IndexError that says which index and which dimension.
    py::register_local_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) std::rethrow_exception(raised);
        } catch (const IndexOutOfBoundsException &error) {
            const std::string &detail = error.detail();
            PyErr_SetString(PyExc_IndexError, detail.empty() ? "multi-index out of range" : detail.c_str());
        }
    });
    bind_parameter(module);
    bind_res_gradients(module);
    bind_resn_gradients(module);
    bind_diff_method(module);
    bind_res_gradients_and_expectation(module);
    bind_resn_res_gradients_and_expectation(module);
    // Tessel takes its place in the namespace; its methods, which take and return TSLResult and
    // ParamExpression, are registered after those classes, so that its signatures (help(),
    // docstrings) name them as Python classes.
    py::class_<VariationalQuantumCircuit> tsl(module, "Tessel");
    bind_tsl_result(module);
    bind_param_expression(module);
    bind_tessel(tsl);
}

} // namespace Arvane3

extern "C" PYBIND11_EXPORT PyObject *PyInit_tessel();

extern "C" PYBIND11_EXPORT PyObject *PyInit_tessel() {
    static PyModuleDef definition;
    return Arvane3::initialise_module("tessel", definition, &Arvane3::define_tessel_module);
}
