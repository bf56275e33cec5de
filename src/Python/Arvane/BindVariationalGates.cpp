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

namespace {

using TSLParamSystem::ParamExpression;
// Expressions are tried first, so a number is never taken for an expression.
using AngleEntry = std::variant<ParamExpression, double>;

std::vector<MutableParam> to_mutable_params(const std::vector<AngleEntry> &entries) {
    std::vector<MutableParam> params;
    params.reserve(entries.size());
    for (const auto &entry : entries) {
        if (const auto *expression = std::get_if<ParamExpression>(&entry))
            params.emplace_back(*expression);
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
            r.name, [builder = r.builder](std::uint64_t q, const ParamExpression &angle) { return builder(q, angle); },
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
                                                      const ParamExpression &angle) {
                return one_angle_gate(controlled_rotation(axis, control, target), angle, kind);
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
