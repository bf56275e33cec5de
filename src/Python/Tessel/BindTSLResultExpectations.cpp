// The expectation methods of TSLResult arrive with the expectations of the core.
#include "Tessel/TSLResultExpectations.h"

namespace Arvane3 {

void bind_tsl_result_expectations(pybind11::class_<TesselResultOld> &) {}

} // namespace Arvane3
