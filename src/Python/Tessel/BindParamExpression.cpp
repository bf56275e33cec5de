// Python class ParamExpression: a handle on one node of a parameter expression. Arguments have
// no keyword names; the operator methods are plain methods, so an operand of another type
// raises TypeError instead of returning NotImplemented.
#include <pybind11/pybind11.h>

#include "Core/Variational/ParamExpression.h"
#include "Docstring.h"
#include "Tessel/Bindings.h"

namespace py = pybind11;

namespace Arvane3 {

using TSLParamSystem::ParamExpression;

void bind_param_expression(py::module_ &module) {
    py::class_<ParamExpression>(module, "ParamExpression")
        .def(py::init<>())
        .def(py::init<const ParamExpression &>())
        .def("calculate_expression_val", &ParamExpression::calculate_expression_val,
             method_doc({"@brief Calculate the value of the expression. Please obtain the result using "
                         "Interface get_expression_val."},
                        16)
                 .c_str())
        .def("get_expression_val", &ParamExpression::get_expression_val,
             method_doc({"@brief Obtain the val of the expression. Before using the interface ,please "
                         "using interface calculate_expression_val firstly."},
                        16)
                 .c_str())
        .def("calculate_gradient_val", &ParamExpression::calculate_gradient_val,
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
