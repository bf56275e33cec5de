// Entry point of the `arvane` extension module, the companion of `tessel`: it registers the
// Python types of the core's gates, circuits, variational gates, observables and noise models.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(arvane, module) {
    (void)module;
}
