#pragma once
// A module's access to NumPy, set up once, at import.
//
// The binding library looks NumPy's C interface up once per module, at the module's first use of
// NumPy, and imports NumPy to do so. Made in the flow of a call, that one-time step can be cut
// short: a child made by fork() while another thread of the parent is inside NumPy's import
// waits forever for an import lock that nobody in the child holds, and a daemon thread inside it
// while the interpreter exits may end the process. So each module imports NumPy (a dependency of
// the package) and makes the look-up while it is imported, before it registers anything, and no
// call ever makes it. Each module has its own copy of the binding library's NumPy access, so each
// makes its own.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace Arvane3 {

/// Imports NumPy and sets this module's NumPy access up. Called with the interpreter lock held at
/// the start of the module's initialisation; raises what importing NumPy raises (ImportError when
/// it is missing), which fails the module's import before anything is registered.
inline void prepare_numpy_access_at_import() {
    pybind11::module_::import("numpy");
    pybind11::detail::npy_api::get();
}

} // namespace Arvane3
