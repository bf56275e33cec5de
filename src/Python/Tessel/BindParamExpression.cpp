// Python class ParamExpression: a handle on one node of a parameter expression. Arguments have
// no keyword names; the operator methods are plain methods, so an operand of another type
// raises TypeError instead of returning NotImplemented.
#include <pybind11/pybind11.h>

#include <memory>

#include "Core/Variational/ParamExpression.h"
#include "Docstring.h"
#include "Tessel/Bindings.h"
#include "Tessel/ReleasedCall.h"

namespace py = pybind11;

namespace Arvane3 {

using TSLParamSystem::ParamExpression;

namespace {

/// Evaluating an expression reads the data bound to its Parameter and caches values in shared
/// nodes, and its gradients go into the Parameter's buffer: the same state that an evaluation or a
/// gradient run of the circuit changes, so the Parameter's mutex is held (constant expressions
/// have no Parameter).
template <class Operation>
auto with_parameter_lock(const ParamExpression &expression, Operation &&operation) {
    const std::shared_ptr<Parameter> parameter = expression.parameter();
    if (!parameter) return operation();
    const CallLock lock(parameter->call_mutex());
    return operation();
}

} // namespace

void bind_param_expression(py::module_ &module) {
    py::class_<ParamExpression>(module, "ParamExpression")
        .def(py::init<>())
        .def(py::init<const ParamExpression &>())
        .def("calculate_expression_val",
             [](ParamExpression &self) { with_parameter_lock(self, [&] { self.calculate_expression_val(); }); },
             method_doc({"@brief Calculate the value of the expression. Please obtain the result using "
                         "Interface get_expression_val."},
                        16)
                 .c_str())
        .def("get_expression_val",
             [](const ParamExpression &self) {
                 return with_parameter_lock(self, [&] { return self.get_expression_val(); });
             },
             method_doc({"@brief Obtain the val of the expression. Before using the interface ,please "
                         "using interface calculate_expression_val firstly."},
                        16)
                 .c_str())
        .def("calculate_gradient_val",
             [](ParamExpression &self, double g) {
                 with_parameter_lock(self, [&] { self.calculate_gradient_val(g); });
             },
             method_doc({"@brief Calculate the gradient value of the expression on its placeholders."}, 16)
                 .c_str())
        .def("__str__", &ParamExpression::to_string)
        .def("__add__", [](const ParamExpression &self, const ParamExpression &other) { return self + other; })
        .def("__add__", [](const ParamExpression &self, double k) { return self + k; })
        .def("__radd__", [](const ParamExpression &self, double k) { return self + k; })
        .def("__mul__", [](const ParamExpression &self, const ParamExpression &other) { return self * other; })
        .def("__mul__", [](const ParamExpression &self, double k) { return self * k; })
        .def("__rmul__", [](const ParamExpression &self, double k) { return self * k; });
}

} // namespace Arvane3
