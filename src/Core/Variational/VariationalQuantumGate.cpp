/*
 * Builds and evaluates variational gates: a QGate paired with its angle entries, each either a
 * constant or a ParamExpression, all expressions on one Parameter. to_qgate evaluates the entries
 * against the data now bound to that Parameter and writes them into a copy of the gate. rebind
 * moves the expressions onto another Parameter through a position map and rebuilds the gate
 * through the checking constructor. The rx, ry and rz helpers make one-angle gates whose angle
 * comes from an expression.
 */
#include "Core/Variational/VariationalQuantumGate.h"

#include <stdexcept>

namespace Arvane3 {

namespace {

// The number of angles that the matrix of a kind reads; -1 for kinds that have no matrix
// builder of their own, whose gates are not checked.
int angle_count(GateType type) {
    switch (type) {
    case GateType::P:
    case GateType::RX:
    case GateType::RY:
    case GateType::RZ:
    case GateType::U1:
    case GateType::CP:
    case GateType::RYY:
    case GateType::RXX:
    case GateType::RZZ:
    case GateType::RZX:
    case GateType::CRX:
    case GateType::CRY:
    case GateType::CRZ:
        return 1;
    case GateType::RPHI:
    case GateType::U2:
        return 2;
    case GateType::U3:
        return 3;
    case GateType::U4:
    case GateType::CU:
        return 4;
    case GateType::GATE_TYPE_12:
    case GateType::MS:
        return -1;
    // Kinds valued from 0 up to TOFFOLI take no angles. Since an empty list returns before the
    // check, any entries given for them are refused. Every other kind returns -1 and is not
    // checked.
    default: {
        const auto value = gate_type_value(type);
        return value >= 0 && value <= gate_type_value(GateType::TOFFOLI) ? 0 : -1;
    }
    }
}

} // namespace

VariationalQuantumGate::VariationalQuantumGate(const QGate &gate)
    : m_gate_type(gate.gate_type()), m_gate(gate) {}

VariationalQuantumGate::VariationalQuantumGate(const QGate &gate, const std::vector<MutableParam> &params,
                                               GateType type)
    : m_gate_type(gate.gate_type()), m_gate(gate) {
    // An empty list returns before m_gate_type is set to `type`, so the gate keeps its QGate's own
    // kind and evaluates as a fixed gate.
    if (params.empty()) return;
    for (const auto &entry : params) {
        if (const auto *expression = std::get_if<TSLParamSystem::ParamExpression>(&entry)) {
            const auto parameter = expression->parameter();
            // Constant entries carry no Parameter. The first expression fixes m_parameter, and
            // each later one must be the same Parameter by pointer: for entries (0.5, e1 on P, e2
            // on Q), e2 throws.
            if (m_parameter && parameter != m_parameter)
                throw std::runtime_error(" VariationalQuantumGate: the mutalbe params has different parameter.\n");
            if (!m_parameter) m_parameter = parameter;
        }
        m_mutable_params.push_back(entry);
    }
    // The kernels read as many angles as the kind takes; a gate evaluated with fewer (or more)
    // entries would read an angle that is not there. Checked after the entries, so that entries
    // on two Parameters are reported as such whatever their number.
    const int expected = angle_count(gate.gate_type());
    if (expected >= 0 && static_cast<std::size_t>(expected) != params.size())
        throw std::runtime_error(
            "VariationalQuantumGate: the number of mutable params should be same with the number of parameters "
            "of the gate type.");
    // Only a gate with entries takes the given type.
    m_gate_type = type;
}

QGate VariationalQuantumGate::to_qgate() const {
    // A fixed gate comes back unchanged.
    if (m_mutable_params.empty()) return m_gate;
    std::vector<double> values;
    values.reserve(m_mutable_params.size());
    for (const auto &entry : m_mutable_params) {
        if (const auto *constant = std::get_if<double>(&entry)) {
            values.push_back(*constant);
        } else {
            // The expression is evaluated on a local copy, since the method is const and the
            // stored entry keeps no value.
            TSLParamSystem::ParamExpression expression = std::get<TSLParamSystem::ParamExpression>(entry);
            expression.calculate_expression_val();
            values.push_back(expression.get_expression_val());
        }
    }
    // Entry i becomes angle i of the copy, while m_gate keeps its original angles.
    QGate gate = m_gate;
    gate.set_parameters(std::move(values));
    return gate;
}

VariationalQuantumGate VariationalQuantumGate::rebind(const std::shared_ptr<Parameter> &target,
                                                      const position_map &map) const {
    std::vector<MutableParam> params;
    params.reserve(m_mutable_params.size());
    for (const auto &entry : m_mutable_params) {
        if (const auto *expression = std::get_if<TSLParamSystem::ParamExpression>(&entry))
            params.emplace_back(expression->rebind(target, map));
        else
            params.push_back(entry);
    }
    // Passing m_gate_type keeps the kind, and rebuilding repeats the Parameter and count checks on
    // the moved expressions.
    return VariationalQuantumGate(m_gate, params, m_gate_type);
}

namespace {

VariationalQuantumGate rotation(QGate (*factory)(std::uint64_t, double), GateType type, std::size_t qubit,
                                const TSLParamSystem::ParamExpression &angle) {
    // The 0.0 angle only builds the gate; to_qgate replaces it with the expression's value.
    return VariationalQuantumGate(factory(qubit, 0.0), {MutableParam(angle)}, type);
}

} // namespace

VariationalQuantumGate variational_rx(std::size_t qubit, const TSLParamSystem::ParamExpression &angle) {
    return rotation(&RX, GateType::RX, qubit, angle);
}

VariationalQuantumGate variational_ry(std::size_t qubit, const TSLParamSystem::ParamExpression &angle) {
    return rotation(&RY, GateType::RY, qubit, angle);
}

VariationalQuantumGate variational_rz(std::size_t qubit, const TSLParamSystem::ParamExpression &angle) {
    return rotation(&RZ, GateType::RZ, qubit, angle);
}

} // namespace Arvane3
