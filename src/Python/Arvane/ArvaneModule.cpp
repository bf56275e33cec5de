// Entry point of the `arvane` extension module, the companion of `tessel`: it registers the
// Python types of the core's gates, circuits, variational gates, observables and noise models
// in the interpreter's shared binding registry, where `tessel` finds them.
#include <pybind11/pybind11.h>

#include "Arvane/Bindings.h"
#include "NumpyAccess.h"
#include "ThreadEntry.h"

namespace py = pybind11;

PYBIND11_MODULE(arvane, module) {
    Arvane3::prepare_numpy_access_at_import();
    module.doc() = "Gates, circuits, variational gates, observables and noise models for tessel.";
    Arvane3::bind_gates(module);
    Arvane3::bind_circuits(module);
    Arvane3::bind_variational_gates(module);
    Arvane3::bind_observables(module);
    Arvane3::bind_noise(module);
    Arvane3::route_entries_through_thread_setup(module);
}
