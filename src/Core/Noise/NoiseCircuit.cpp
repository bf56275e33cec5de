/*
 * Rewrites a flattened program under a noise model, either into a finished QProg whose Pauli
 * errors are drawn at once (apply_noise) or into a NoisyProgram whose Pauli sites stay open until
 * each shot draws them (prepare, then NoisyProgram::walk). Both paths go through the same walker
 * callbacks, process_gate and process_measure, which hand every node to emit. emit picks its
 * target by whether m_prepared is set, so m_prepared points at a program only while prepare runs.
 * m_draw_of lets repeated errors on the same qubits share one draw table.
 */
#include "Core/Noise/NoiseCircuit.h"

#include "Core/Utilities/Error.h"

#include <algorithm>
#include <stdexcept>

namespace Arvane3 {

NoiseCircuit &noise_circuit_instance() {
    // Never destroyed: a call still running on another thread while the process exits uses it.
    static NoiseCircuit &instance = *new NoiseCircuit;
    return instance;
}

namespace {
// Built while the library is loaded (Core/Utilities/ForkSafe.h): a fork while another thread
// built one on first use would leave it half built for good in the child.
[[maybe_unused]] const bool instance_built = (noise_circuit_instance(), true);
} // namespace

QProg NoiseCircuit::apply_noise(const QProg &program, const NoiseModel &model) {
    // A rewriter of its own per call: runs on several threads (CPU and GPU simulators alike)
    // share nothing.
    NoiseCircuit rewriter;
    rewriter.model = model;
    rewriter.reset_walker();
    rewriter.process_operations(program.flatten_static(), false);
    return std::move(rewriter.output);
}

NoisyProgram NoiseCircuit::prepare(const std::vector<QProgNode> &nodes, const NoiseModel &model) {
    NoiseCircuit rewriter;
    rewriter.model = model;
    return rewriter.prepare(nodes);
}

NoisyProgram NoiseCircuit::prepare(const std::vector<QProgNode> &nodes) {
    NoisyProgram prepared;
    m_prepared = &prepared;
    m_draw_of.clear();
    // Resets the prepare state even when process_operations throws, so this instance holds no
    // pointer to the destroyed local and its later walks write to output again.
    struct Done {
        NoiseCircuit &rewriter;
        ~Done() {
            rewriter.m_prepared = nullptr;
            rewriter.m_draw_of.clear();
        }
    } done{*this};
    reset_walker();
    process_operations(nodes, false);
    return prepared;
}

void NoisyProgram::walk(QProgProcessor &walker) const {
    std::mt19937_64 &engine = pauli_engine();
    std::vector<const std::vector<QGate> *> drawn(m_sites.size());
    // Every site is drawn before any gate is walked, in site order, so how much of the engine a
    // shot uses does not depend on what the walker does.
    for (size_t s = 0; s < m_sites.size(); ++s) drawn[s] = &m_draws[m_sites[s].draw].draw(engine);
    size_t s = 0;
    // k runs one past the last node so that sites placed after the final gate are still walked.
    // Example: nodes [H, CNOT] with an error on CNOT give a site at position 2, walked at k = 2
    // with no node after it.
    for (size_t k = 0; k <= m_nodes.size(); ++k) {
        for (; s < m_sites.size() && m_sites[s].position == k; ++s)
            for (const QGate &gate : *drawn[s]) walker.process_gate(gate);
        if (k < m_nodes.size()) walker.process_node(m_nodes[k]);
    }
}

void NoiseCircuit::emit(QProgNode node) {
    if (m_prepared != nullptr) m_prepared->m_nodes.push_back(std::move(node));
    else output << std::move(node);
}

void NoiseCircuit::process_gate(const QGate &gate) {
    const GateType kind = gate.gate_type();
    // Kinds whose value is at or above BARRIER's are neither copied nor given errors.
    if (gate_type_value(kind) >= gate_type_value(GateType::BARRIER)) return;

    const auto qubits = gate.qubits();
    auto all_controls = gate.control_qubits();
    // The walk's enclosing controls are merged with the gate's own, sorted and deduplicated: gate
    // controls {3, 1} under walk controls {1, 5} give {1, 3, 5}.
    all_controls.insert(all_controls.end(), controls.begin(), controls.end());
    std::sort(all_controls.begin(), all_controls.end());
    all_controls.erase(std::unique(all_controls.begin(), all_controls.end()), all_controls.end());
    emit((dagger ? gate.dagger() : gate).control(all_controls));

    if (!model.has_quantum_error(kind, qubits)) return;

    // The first matching entry in the model's order wins, even when a later entry names the qubit
    // exactly.
    const std::vector<QuantumError> *errors = nullptr;
    if (is_single_qubit_gate(kind)) {
        for (const auto &entry : model.single_gate_errors) {
            if (entry.gate == kind && (entry.qubit == -1 || size_t(entry.qubit) == qubits[0])) {
                errors = &entry.errors;
                break;
            }
        }
    } else {
        for (const auto &entry : model.double_gate_errors) {
            // An entry with only one qubit set to -1 matches no gate. The pair is ordered: an
            // entry (2, 1) does not match a gate on qubits [1, 2].
            const bool any_pair = entry.first_qubit == -1 && entry.second_qubit == -1;
            const bool this_pair = entry.first_qubit >= 0 && size_t(entry.first_qubit) == qubits[0] &&
                                   entry.second_qubit >= 0 && size_t(entry.second_qubit) == qubits[1];
            if (entry.gate == kind && (any_pair || this_pair)) {
                errors = &entry.errors;
                break;
            }
        }
    }
    // has_quantum_error reads the separate qubit tables, so it can report an error that no entry
    // here provides.
    if (errors == nullptr) throw std::runtime_error("get_quantum_error");

    for (const auto &error : *errors) {
        if (error.kind != QuantumError::PAULI_KIND) {
            emit(error.karus(qubits));
        } else if (m_prepared == nullptr) {
            output << error.error_circuit(qubits);
        } else {
            // One table per error and qubits, checked and built when first met.
            const auto [entry, added] = m_draw_of.try_emplace({&error, qubits}, m_prepared->m_draws.size());
            if (added) m_prepared->m_draws.push_back(error.pauli_draw(qubits));
            m_prepared->m_sites.push_back({m_prepared->m_nodes.size(), entry->second});
        }
    }
}

void NoiseCircuit::process_measure(const Measurement &measurement) {
    Measurement copy = measurement;
    const auto key = static_cast<std::int32_t>(measurement.qubit());
    auto it = model.readout_errors.find(key);
    // A qubit's own entry is preferred; the -1 entry only serves qubits without one.
    if (it == model.readout_errors.end()) it = model.readout_errors.find(-1);
    if (it != model.readout_errors.end()) {
        copy.set_readout_matrix(it->second);
    } else if (!reads_out_exactly(copy)) {
        // The measurement's own matrix, which may have been written through its reference.
        check_readout_matrix(copy.readout_matrix());
    }
    emit(std::move(copy));
}

} // namespace Arvane3
