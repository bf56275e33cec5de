#pragma once
// A gate of a variational circuit: a QGate whose angles are each a constant or an expression
// over the elements of one shared Parameter.
//
// Fixed gates are held in the same type with no angle entries, so a circuit template is one
// ordered list of VariationalQuantumGate. Evaluating a gate (`to_qgate`) computes every
// expression from the data bound to its Parameter and writes the values into a copy of the
// QGate.
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/Variational/ParamExpression.h"

#include <cstddef>
#include <memory>
#include <variant>
#include <vector>

namespace Arvane3 {

/// One angle entry: a constant or an expression (sharing its node).
using MutableParam = std::variant<double, TSLParamSystem::ParamExpression>;

class VariationalQuantumGate {
public:
    /// A fixed gate: no angle entries, no Parameter, the gate's own kind.
    explicit VariationalQuantumGate(const QGate &gate);
    /// A gate with angle entries and the kind `type` (read by the ansatz text and the
    /// derivative terms; it is not written into the QGate). With no entries this is the fixed
    /// gate. Expression entries must share one Parameter, and the entry count must match the
    /// number of angles that the QGate's kind takes.
    VariationalQuantumGate(const QGate &gate, const std::vector<MutableParam> &params, GateType type);

    /// The concrete gate for the data now bound to the Parameter.
    QGate to_qgate() const;
    /// The same gate with its expressions rebuilt over `target` through `map`.
    VariationalQuantumGate rebind(const std::shared_ptr<Parameter> &target, const position_map &map) const;

    GateType gate_type() const { return m_gate_type; }
    std::vector<MutableParam> mutable_params() const { return m_mutable_params; }
    bool is_variational() const { return !m_mutable_params.empty(); }
    std::shared_ptr<Parameter> parameter() const { return m_parameter; }
    /// Control qubits, then target qubits.
    std::vector<std::uint64_t> qubits() const { return m_gate.qubits(); }
    /// The underlying gate, with the angles it was built with.
    const QGate &qgate() const { return m_gate; }

private:
    std::vector<MutableParam> m_mutable_params;
    std::shared_ptr<Parameter> m_parameter;
    GateType m_gate_type;
    QGate m_gate;
};

/// One-qubit variational rotations on `qubit` with the angle `angle`.
VariationalQuantumGate variational_rx(std::size_t qubit, const TSLParamSystem::ParamExpression &angle);
VariationalQuantumGate variational_ry(std::size_t qubit, const TSLParamSystem::ParamExpression &angle);
VariationalQuantumGate variational_rz(std::size_t qubit, const TSLParamSystem::ParamExpression &angle);

} // namespace Arvane3
