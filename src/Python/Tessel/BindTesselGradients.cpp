// The gradient methods of Tessel arrive with the adjoint differentiation of the core.
#include "Tessel/TesselGradients.h"

namespace Arvane3 {

void bind_tessel_gradients(pybind11::class_<VariationalQuantumCircuit> &) {}

} // namespace Arvane3
