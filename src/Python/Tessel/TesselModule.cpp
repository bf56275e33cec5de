// Entry point of the `tessel` extension module.
#include "Tessel/TesselModule.h"

#include <Python.h>

#include <exception>
#include <string>

#include "Core/Variational/NdArray.h"
#include "NumpyAccess.h"
#include "Tessel/Bindings.h"
#include "ThreadEntry.h"
#include "VersionCheck.h"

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
    // The version this module was compiled for, "major.minor".
    static const char *const compiled_for =
        PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
    const char *interpreter = Py_GetVersion();
    if (!Arvane3::interpreter_version_matches(compiled_for, interpreter)) {
        PyErr_SetString(PyExc_ImportError,
                        Arvane3::interpreter_version_mismatch_message(compiled_for, interpreter).c_str());
        return nullptr;
    }
    // Single-phase initialisation: the definition lives as long as the process.
    static PyModuleDef definition;
    try {
        PYBIND11_ENSURE_INTERNALS_READY
        Arvane3::prepare_numpy_access_at_import();
        auto module = py::module_::create_extension_module("tessel", nullptr, &definition);
        Arvane3::define_tessel_module(module);
        Arvane3::route_entries_through_thread_setup(module);
        return module.ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}
