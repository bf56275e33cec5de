#pragma once
// The initialisation that both extension modules share.
//
// A module may be loaded only by the interpreter version it was built for (VersionCheck.h), and
// only in the main interpreter. Both modules share one registry of types with the whole process
// and keep process-wide thread state, and their set-up takes the interpreter lock through the
// thread's state of the main interpreter: run first in a subinterpreter, that set-up would wait
// forever for a lock that the subinterpreter's own thread state holds. So each module refuses a
// subinterpreter with ImportError before anything else is set up. (A subinterpreter that imports
// a module after the main interpreter has imported it gets the interpreter's copy of the module
// made then, without a new initialisation.)
//
// Then the module imports NumPy and sets its NumPy access up (NumpyAccess.h), is made, registers
// its contents, and routes every entry through the thread set-up (ThreadEntry.h).
#include <pybind11/pybind11.h>

#include <string>

#include "NumpyAccess.h"
#include "ThreadEntry.h"
#include "VersionCheck.h"

namespace Arvane3 {

/// The message of the ImportError raised by an import in a subinterpreter.
inline std::string subinterpreter_import_message(const char *module) {
    return std::string("module '") + module + "' can be imported only in the main interpreter, not in a subinterpreter";
}

/// The body of a module's PyInit function: the checks above, then `define` fills the module.
/// Returns the new module, or null with ImportError set. `definition` lives as long as the
/// process (single-phase initialisation).
inline PyObject *initialise_module(const char *name, PyModuleDef &definition, void (*define)(pybind11::module_ &)) {
    // The version this module was compiled for, "major.minor".
    static const char *const compiled_for =
        PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
    const char *interpreter = Py_GetVersion();
    if (!interpreter_version_matches(compiled_for, interpreter)) {
        PyErr_SetString(PyExc_ImportError, interpreter_version_mismatch_message(compiled_for, interpreter).c_str());
        return nullptr;
    }
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, subinterpreter_import_message(name).c_str());
        return nullptr;
    }
    try {
        PYBIND11_ENSURE_INTERNALS_READY
        prepare_numpy_access_at_import();
        auto module = pybind11::module_::create_extension_module(name, nullptr, &definition);
        define(module);
        route_entries_through_thread_setup(module);
        return module.ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}

} // namespace Arvane3
