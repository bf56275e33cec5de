// Python class VariationalQuantumGate and the builders of variational rotations. Angles are
// tessel.ParamExpression objects (placeholders of one Tessel's parameter and expressions over
// them) or plain numbers.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <variant>
#include <vector>

#include "Arvane/Bindings.h"
#include "Core/Variational/VariationalQuantumGate.h"

namespace py = pybind11;

namespace Arvane3 {

/// A ParamExpression argument. Its Python type is registered by tessel, which is imported after
/// this module: signatures name it by its Python name instead of the native one.
struct ExpressionArg {
    TSLParamSystem::ParamExpression expression;
};

} // namespace Arvane3

namespace pybind11::detail {
template <> struct type_caster<Arvane3::ExpressionArg> {
    PYBIND11_TYPE_CASTER(Arvane3::ExpressionArg, const_name("tessel.ParamExpression"));
    bool load(handle src, bool convert) {
        make_caster<Arvane3::TSLParamSystem::ParamExpression> inner;
        if (!inner.load(src, convert)) return false;
        value.expression = cast_op<const Arvane3::TSLParamSystem::ParamExpression &>(inner);
        return true;
    }
    static handle cast(const Arvane3::ExpressionArg &arg, return_value_policy policy, handle parent) {
        return make_caster<Arvane3::TSLParamSystem::ParamExpression>::cast(arg.expression, policy, parent);
    }
};
} // namespace pybind11::detail

namespace Arvane3 {

namespace {

using TSLParamSystem::ParamExpression;
// Expressions are tried first, so a number is never taken for an expression.
using AngleEntry = std::variant<ExpressionArg, double>;

std::vector<MutableParam> to_mutable_params(const std::vector<AngleEntry> &entries) {
    std::vector<MutableParam> params;
    params.reserve(entries.size());
    for (const auto &entry : entries) {
        if (const auto *angle = std::get_if<ExpressionArg>(&entry))
            params.emplace_back(angle->expression);
        else
            params.emplace_back(std::get<double>(entry));
    }
    return params;
}

/// A one-angle variational gate of `kind` over `gate`, whose angle is an expression or a number.
template <class Angle> VariationalQuantumGate one_angle_gate(const QGate &gate, const Angle &angle, GateType kind) {
    return VariationalQuantumGate(gate, {MutableParam(angle)}, kind);
}

/// The rotation about one axis on `target`, controlled by `control`: the gate of the controlled
/// rotation kinds 46 to 48, whose qubit list is [control, target].
QGate controlled_rotation(GateType axis, std::uint64_t control, std::uint64_t target) {
    return gate_implementation.implement(axis, {target}, {control}, {0.0});
}

} // namespace

void bind_variational_gates(py::module_ &module) {
    py::class_<VariationalQuantumGate>(
        module, "VariationalQuantumGate",
        "A gate whose angles are each a number or a tessel.ParamExpression over one Tessel's parameter.")
        .def(py::init<const QGate &>(), py::arg("gate"), "A fixed gate: the gate with its own angles.")
        .def(py::init([](const QGate &gate, const std::vector<AngleEntry> &params, std::int32_t gate_type) {
                 return VariationalQuantumGate(gate, to_mutable_params(params), static_cast<GateType>(gate_type));
             }),
             py::arg("gate"), py::arg("params"), py::arg("gate_type"),
             "A variational gate: `gate` whose angles, in order, are `params` (expressions or numbers), "
             "differentiated as the kind `gate_type`.")
        .def_property_readonly("gate_type",
                               [](const VariationalQuantumGate &g) { return gate_type_value(g.gate_type()); })
        .def_property_readonly("qubits", &VariationalQuantumGate::qubits)
        .def_property_readonly("is_variational", &VariationalQuantumGate::is_variational);

    struct Rotation {
        const char *name;
        const char *controlled_name;
        GateType axis;
        GateType controlled_kind;
        VariationalQuantumGate (*builder)(std::size_t, const ParamExpression &);
    };
    const Rotation rotations[] = {
        {"VRX", "VCRX", GateType::RX, GateType::CRX, &variational_rx},
        {"VRY", "VCRY", GateType::RY, GateType::CRY, &variational_ry},
        {"VRZ", "VCRZ", GateType::RZ, GateType::CRZ, &variational_rz},
    };
    for (const Rotation &r : rotations) {
        module.def(
            r.name,
            [builder = r.builder](std::uint64_t q, const ExpressionArg &angle) { return builder(q, angle.expression); },
            py::arg("q"), py::arg("angle"));
        module.def(
            r.name,
            [axis = r.axis](std::uint64_t q, double angle) {
                return one_angle_gate(gate_implementation.implement(axis, {q}, {}, {0.0}), angle, axis);
            },
            py::arg("q"), py::arg("angle"));
        module.def(
            r.controlled_name,
            [axis = r.axis, kind = r.controlled_kind](std::uint64_t control, std::uint64_t target,
                                                      const ExpressionArg &angle) {
                return one_angle_gate(controlled_rotation(axis, control, target), angle.expression, kind);
            },
            py::arg("control"), py::arg("target"), py::arg("angle"));
        module.def(
            r.controlled_name,
            [axis = r.axis, kind = r.controlled_kind](std::uint64_t control, std::uint64_t target, double angle) {
                return one_angle_gate(controlled_rotation(axis, control, target), angle, kind);
            },
            py::arg("control"), py::arg("target"), py::arg("angle"));
    }
}

} // namespace Arvane3
