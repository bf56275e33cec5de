// Python enumeration DiffMethod: the differentiation methods the gradient methods accept.
#include <pybind11/pybind11.h>

#include "Core/Variational/DiffMethod.h"
#include "Tessel/Bindings.h"

namespace py = pybind11;

namespace Arvane3 {

// Registers the C++ DiffMethod enumeration on `module` as a Python enum; export_values also puts
// ADJOINT_DIFF directly in the module's namespace, so it can be used without the DiffMethod
// prefix.
void bind_diff_method(py::module_ &module) {
    py::enum_<DiffMethod>(module, "DiffMethod")
        .value("ADJOINT_DIFF", DiffMethod::ADJOINT_DIFF,
               "Adjoint differentiation, as described in \"Efficient calculation of gradients in classical "
               "simulations of variational quantum algorithms\" by Tyson Jones and Julien Gacon, available at "
               "https://arxiv.org/abs/2009.02823.")
        .export_values();
}

} // namespace Arvane3
