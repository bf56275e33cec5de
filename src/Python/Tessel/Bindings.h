#pragma once
// Registration of each class of the `tessel` module; define_tessel_module calls them in the
// module's registration order.
#include <pybind11/pybind11.h>

#include "Core/Variational/VariationalQuantumCircuit.h"

namespace Arvane3 {

void bind_parameter(pybind11::module_ &module);
void bind_res_gradients(pybind11::module_ &module);
void bind_resn_gradients(pybind11::module_ &module);
void bind_diff_method(pybind11::module_ &module);
void bind_res_gradients_and_expectation(pybind11::module_ &module);
void bind_resn_res_gradients_and_expectation(pybind11::module_ &module);
/// The methods of the class Tessel, registered in its place before TSLResult and ParamExpression.
void bind_tessel(pybind11::class_<VariationalQuantumCircuit> &tsl);
void bind_tsl_result(pybind11::module_ &module);
void bind_param_expression(pybind11::module_ &module);

} // namespace Arvane3
