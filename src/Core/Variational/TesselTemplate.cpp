/*
 * Collects plain and variational gates into a template tied to at most one parameter, and turns
 * the template into circuits or text. Either the first variational gate appended or set_parameter
 * fixes that parameter and locks it. After that, a variational gate with a different parameter is
 * refused. Only reset() unlocks the template, and it also empties the gate list. Circuits are
 * built forward or as the inverse, and display writes one text block per gate.
 */
#include "Core/Variational/TesselTemplate.h"

#include "Core/Utilities/Interrupt.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Arvane3 {

void TesselTemplate::append(const QGate &gate) { m_gates.emplace_back(gate); }

void TesselTemplate::append(const QCircuit &circuit) {
    for (const QGate &gate : circuit.gate_operations(false)) m_gates.emplace_back(gate);
}

// A non-variational gate is stored without touching the parameter state. m_has_variational records
// that at least one variational gate has been appended.
void TesselTemplate::append(VariationalQuantumGate gate) {
    if (gate.is_variational()) {
        if (m_parameter && gate.parameter() != m_parameter)
            throw std::runtime_error("TesselTemplate::append : parameters should be same. ");
        // Adopting the gate's parameter locks the template, so a later set_parameter throws until
        // reset().
        if (!m_parameter) {
            m_parameter = gate.parameter();
            m_locked = true;
        }
        m_has_variational = true;
    }
    m_gates.push_back(std::move(gate));
}

void TesselTemplate::append(const TesselTemplate &other) {
    // Only the gates present now: appending a template to itself doubles it once. Each gate is
    // copied into the by-value argument before the list can grow.
    const std::size_t count = other.m_gates.size();
    for (std::size_t i = 0; i < count; ++i) append(VariationalQuantumGate(other.m_gates[i]));
}

// This is refused once the template is locked, whether the lock came from an earlier set_parameter
// or from an appended variational gate.
void TesselTemplate::set_parameter(std::shared_ptr<Parameter> parameter) {
    if (m_locked)
        throw std::runtime_error(
            "TesselTemplate : set_parameter , locked , please use reset() to unlock for reset parameter");
    m_parameter = std::move(parameter);
    m_locked = true;
}

void TesselTemplate::reset() {
    m_parameter.reset();
    m_locked = false;
    m_has_variational = false;
    m_gates.clear();
}

// This replaces out's contents, while append_to_circuit adds the gates behind what out already
// holds.
void TesselTemplate::build_circuit(QCircuit &out, bool reverse_dagger) const {
    out.clear();
    append_to_circuit(out, reverse_dagger);
}

void TesselTemplate::append_to_circuit(QCircuit &out, bool reverse_dagger) const {
    // A long template is built into a circuit before every walk over it: interruptible.
    if (!reverse_dagger) {
        for (const auto &gate : m_gates) {
            check_interrupt_after_work(node_copy_work);
            out << gate.to_qgate();
        }
        return;
    }
    // For the inverse, (G1 G2 G3)† = G3† G2† G1†. The gates are walked from the last, and each is
    // daggered on a local copy, so the template's own gates stay unchanged.
    for (auto it = m_gates.rbegin(); it != m_gates.rend(); ++it) {
        check_interrupt_after_work(node_copy_work);
        QGate gate = it->to_qgate();
        gate.dagger_in_place();
        out << std::move(gate);
    }
}

namespace {

// Turns {0,2} into "q[0],q[2]"; an empty list gives an empty string.
std::string qubit_list(const std::vector<std::uint64_t> &qubits) {
    std::string text;
    for (std::size_t i = 0; i < qubits.size(); ++i) text += (i ? ",q[" : "q[") + std::to_string(qubits[i]) + "]";
    return text;
}

} // namespace

std::string TesselTemplate::display_ansatz_text(const VariationalQuantumGate &gate, int precision) {
    const QGate &qgate = gate.qgate();
    const auto controls = qgate.control_qubits();
    std::string text;
    // The markers open before the gate line and close after it in reverse order, so the blocks
    // nest as CONTROL, DAGGER, gate, ENDDAGGER, ENDCONTROL.
    if (!controls.empty()) text += "CONTROL " + qubit_list(controls) + "\n";
    if (qgate.is_dagger()) text += "DAGGER\n";

    // The word follows the variational kind, not the QGate's name.
    if (gate.gate_type() == GateType::CP)
        text += "CR ";
    else if (gate.gate_type() == GateType::RPHI)
        text += "RPhi ";
    else
        text += qgate.name() + " ";
    text += qubit_list(qgate.target_qubits());

    if (gate.is_variational()) {
        text += ",(";
        // Each parameter is either a constant or an expression. A constant is printed with
        // `precision` digits after the point, so 0.5 at 8 gives 0.50000000. An expression is
        // printed by its own to_string.
        const auto params = gate.mutable_params();
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (i) text += ",";
            if (const auto *constant = std::get_if<double>(&params[i]))
                text += fmt::format("{:.{}f}", *constant, precision);
            else
                text += std::get<TSLParamSystem::ParamExpression>(params[i]).to_string();
        }
        text += ")";
    } else {
        // A fixed gate lists its numeric parameters only when it has some, so a gate without
        // parameters ends right after its qubit list.
        const auto params = qgate.parameters();
        if (!params.empty()) {
            text += ",(";
            for (std::size_t i = 0; i < params.size(); ++i) {
                if (i) text += ",";
                text += fmt::format("{:.{}f}", params[i], precision);
            }
            text += ")";
        }
    }
    text += "\n";
    if (qgate.is_dagger()) text += "ENDDAGGER\n";
    if (!controls.empty()) text += "ENDCONTROL\n";
    return text;
}

std::string TesselTemplate::display() const {
    std::string text;
    for (const auto &gate : m_gates) text += display_ansatz_text(gate, 8);
    return text;
}

} // namespace Arvane3
