#include "Core/QuantumCircuit/QProgProcessor.h"

#include <algorithm>

namespace Arvane3 {

namespace {

template <class It>
bool contains(It first, It last, size_t value) {
    return std::find(first, last, value) != last;
}

bool contains(const std::vector<size_t> &list, size_t value) { return contains(list.begin(), list.end(), value); }

} // namespace

void QProgProcessor::process_karus(const Karus &) {
    ARVANE_ERROR_AND_THROW(std::runtime_error, "must be implemented by subclass.");
}

void QProgProcessor::process_qprog(const QProg &program) {
    // A program's condition is not evaluated: like a nested program met by process_operations,
    // it is walked exactly once.
    process_operations(program.flatten_static(), false);
}

void QProgProcessor::process_circuit(const QCircuit &circuit) {
    // The circuit applies its stored operations in order, operation i inverted when a dagger run
    // marks it and controlled by every control record that covers it. Walked under an inverting
    // enclosing circuit, the same operations are applied in reverse order, each with the
    // opposite inversion.
    const bool outer_dagger = dagger;
    const size_t saved_controls = controls.size();
    const auto &elements = circuit.operations;
    const size_t n = elements.size();
    for (size_t step = 0; step < n; ++step) {
        const size_t i = outer_dagger ? n - 1 - step : step;
        dagger = outer_dagger != circuit.is_dagger_at(i);
        for (const auto &record : circuit.control_records) {
            if (i < record.first_operation || i >= record.operation_count) continue;
            for (size_t q : record.controls) {
                if (!contains(controls.begin() + std::ptrdiff_t(saved_controls), controls.end(), q)) {
                    controls.push_back(q);
                }
            }
        }
        const auto &element = elements[i];
        switch (element.index()) {
        case 0: process_gate(std::get<0>(element)); break;
        case 1: process_circuit(std::get<1>(element)); break;
        default: throw_bad_variant_access();
        }
        controls.resize(saved_controls);
    }
    dagger = outer_dagger;
}

void QProgProcessor::process_node(const QProgNode &node) {
    switch (node.index()) {
    case 0: process_gate(std::get<0>(node)); break;
    case 1: process_circuit(std::get<1>(node)); break;
    case 2: process_karus(std::get<2>(node)); break;
    case 3: process_measure(std::get<3>(node)); break;
    case 4: process_operations(std::get<4>(node).flatten_static(), false); break;
    default: throw_bad_variant_access();
    }
}

void QProgProcessor::process_operations(const std::vector<QProgNode> &nodes, bool backward) {
    if (backward) {
        for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) process_node(*it);
    } else {
        for (const auto &node : nodes) process_node(node);
    }
}

void QProgProcessor::pre_process_circuit(const QCircuit &circuit) {
    const size_t saved_controls = controls.size();
    const auto circuit_controls = circuit.control_qubits();
    controls.insert(controls.end(), circuit_controls.begin(), circuit_controls.end());
    for (const auto &element : circuit.operations) {
        if (!m_sample_after_run) break;
        switch (element.index()) {
        case 0: pre_process_gate(std::get<0>(element)); break;
        case 1: pre_process_circuit(std::get<1>(element)); break;
        default: throw_bad_variant_access();
        }
    }
    controls.resize(saved_controls);
}

void QProgProcessor::pre_process_gate(const QGate &gate) {
    if (measure_qubits.empty()) return;
    // A barrier (like the other markers from BARRIER up, which the simulators skip) changes no
    // state: a measurement followed on its qubit by markers only is still a final measurement.
    if (gate_type_value(gate.gate_type()) >= gate_type_value(GateType::BARRIER)) return;
    auto gate_controls = gate.control_qubits();
    gate_controls.insert(gate_controls.end(), controls.begin(), controls.end());
    for (const auto &list : {gate_controls, gate.qubits()}) {
        for (size_t q : list) {
            if (contains(measure_qubits, q) || contains(superseded_measure_qubits, q)) {
                m_sample_after_run = false;
                return;
            }
        }
    }
}

void QProgProcessor::record_measure(const Measurement &measurement) {
    const size_t qubit = measurement.qubit();
    const size_t cbit = measurement.qubit_cbit().second;
    auto it = std::find(measure_cbits.begin(), measure_cbits.end(), cbit);
    if (it != measure_cbits.end()) {
        size_t &recorded = measure_qubits[size_t(it - measure_cbits.begin())];
        if (recorded != qubit && !contains(superseded_measure_qubits, recorded)) {
            superseded_measure_qubits.push_back(recorded);
        }
        recorded = qubit;
    } else {
        measure_qubits.push_back(qubit);
        measure_cbits.push_back(cbit);
    }
}

namespace {

const Measurement::ReadoutMatrix &exact_readout() {
    // Never destroyed: a call still running on another thread while the process exits uses it.
    static const Measurement::ReadoutMatrix &identity = *new const Measurement::ReadoutMatrix{{1.0, 0.0}, {0.0, 1.0}};
    return identity;
}

// Built while the library is loaded (Core/Utilities/ForkSafe.h): a fork while another thread
// built one on first use would leave it half built for good in the child.
[[maybe_unused]] const bool exact_readout_built = (exact_readout(), true);

} // namespace

bool QProgProcessor::reads_out_exactly(const Measurement &measurement) {
    return measurement.readout_matrix() == exact_readout();
}

void QProgProcessor::check_readout_matrices(const std::vector<QProgNode> &nodes) {
    for (const auto &node : nodes) {
        if (node.index() == 3) {
            const Measurement &measurement = std::get<3>(node);
            if (!reads_out_exactly(measurement)) check_readout_matrix(measurement.readout_matrix());
        } else if (node.index() == 4) {
            check_readout_matrices(std::get<4>(node).nodes);
        }
    }
}

void QProgProcessor::reset_walker() {
    dagger = false;
    m_sample_after_run = true;
    controls.clear();
    measure_qubits.clear();
    measure_cbits.clear();
    superseded_measure_qubits.clear();
}

} // namespace Arvane3
