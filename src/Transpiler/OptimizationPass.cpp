/*
 * Applies the optimisation level to a gate graph. Level 1 first cancels CNOT pairs, so runs of
 * one-qubit gates that only a cancelled pair kept apart can be merged, and then multiplies each
 * run of one-qubit gates into a U4. Level 2 repeats block resynthesis until a sweep replaces
 * nothing. The unitarity tests keep projectors and non-unitary oracles out of merging.
 */
#include "Transpiler/OptimizationPass.h"

#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"
#include "Core/Utilities/Interrupt.h"

#include <algorithm>
#include <complex>
#include <set>
#include <stdexcept>

namespace Arvane3 {

OptimizationPass::OptimizationPass(std::string name, std::int32_t value)
    : TranspilationPass(std::move(name), value), is_pre(this->name == "pre") {}

DAGQCircuit OptimizationPass::operate(const QCircuit &, const TranspilationParameter &) {
    throw std::runtime_error("OptimizationPass::operate(const QCircuit& circuit, const TranspilationParameter& param) "
                             "is an unimplemented function");
}

void OptimizationPass::operate(DAGQCircuit &dag, const TranspilationParameter &param) {
    switch (param.optimization_level) {
    case 0: return;
    case 1:
        cancel_cnot_pairs(dag);
        merge_single_qubit_gates(dag);
        return;
    case 2:
        // After routing the graph has no edges.
        if (!is_pre) dag.build();
        // Each sweep starts with check_interrupt. Stops at the first sweep that changes nothing.
        do {
            check_interrupt();
        } while (resynthesize_2q_blocks(dag));
        return;
    default: throw std::runtime_error("optimization_level only supports 0,1,2");
    }
}

bool is_phase_times_identity(const Eigen::Matrix2cd &m) {
    constexpr double tolerance = 1e-12;
    // Compares entries, not the trace. diag(1, −1) differs by 2 on the diagonal and is kept.
    return std::abs(m(0, 1)) <= tolerance && std::abs(m(1, 0)) <= tolerance && std::abs(m(0, 0) - m(1, 1)) <= tolerance;
}

bool is_unitary_matrix(const Eigen::MatrixXcd &m) {
    if (m.rows() != m.cols() || !m.allFinite()) return false;
    return (m.adjoint() * m).isApprox(Eigen::MatrixXcd::Identity(m.rows(), m.cols()), 1e-10);
}

bool is_unitary_gate(const QGate &gate, const Eigen::MatrixXcd &m) {
    switch (gate.gate_type()) {
    case GateType::P0:
    case GateType::P1:
    case GateType::P00:
    case GateType::P11: return false;
    case GateType::ORACLE: return is_unitary_matrix(m);
    default: return true;
    }
}

void cancel_cnot_pairs(DAGQCircuit &dag) {
    std::set<std::uint64_t> doomed;
    // Example run (0,1),(0,1),(0,1),(1,2): the first group has three gates, so gates 2 and 3 are
    // dropped. The single (1,2) stays.
    for (const auto &run : dag.collect_runs({GateType::CNOT})) {
        // Groups of consecutive CNOTs on the same control and target: pairs cancel, an odd
        // group keeps its first gate.
        std::size_t start = 0;
        for (std::size_t i = 1; i <= run.size(); ++i) {
            const bool ends = i == run.size() ||
                              dag.vertex_table[run[i]]->gate.qubits() != dag.vertex_table[run[i - 1]]->gate.qubits();
            if (!ends) continue;
            const std::size_t k = i - start;
            for (std::size_t j = start + (k % 2); j < i; ++j) doomed.insert(static_cast<std::uint64_t>(run[j]));
            start = i;
        }
    }
    // Removal waits until every run is scanned, because the scan reads gates through vertex_table
    // by id. A set also removes each id once.
    for (const auto id : doomed) dag.remove_vertex(id);
}

void merge_single_qubit_gates(DAGQCircuit &dag) {
    const std::vector<QGate> gates = dag.get_gates();
    if (gates.empty()) return;
    // Sizes the per-qubit accumulators.
    std::size_t n = 0;  // largest qubit any gate uses, plus one
    for (const auto &g : gates)
        for (const auto q : g.qubits()) n = std::max<std::size_t>(n, q + 1);
    std::vector<Eigen::Matrix2cd> acc(n, Eigen::Matrix2cd::Identity());
    std::vector<bool> pending(n, false);

    dag.clear();
    dag.vertex_table.reserve(gates.size());
    const auto flush = [&](std::uint64_t q) {
        if (!pending[q]) return;
        // A product equal to the identity up to a phase leaves no gate.
        if (!is_phase_times_identity(acc[q])) dag.add_vertex(U4(q, acc[q]));
        acc[q].setIdentity();
        pending[q] = false;
    };
    for (const auto &g : gates) {
        // Only one-qubit gates whose kind value is below BARRIER's are merge candidates.
        if (g.qubits_num() == 1 && gate_type_value(g.gate_type()) < gate_type_value(GateType::BARRIER)) {
            const Eigen::MatrixXcd m = g.matrix(true);
            // A projector ends the runs on its qubit like a two-qubit gate and is kept.
            if (is_unitary_gate(g, m)) {
                const std::uint64_t q = g.qubits().front();
                // A later gate multiplies from the left: gates A then B give B·A.
                acc[q] = Eigen::Matrix2cd(m) * acc[q];
                pending[q] = true;
                continue;
            }
        }
        // Pending products on this gate's qubits are emitted before the gate, so the order on each
        // qubit is kept.
        for (const auto q : g.qubits()) {
            if (q < n) flush(q);
        }
        dag.add_vertex(g);
    }
    // Runs still open at the end are emitted in ascending qubit order.
    for (std::uint64_t q = 0; q < n; ++q) flush(q);
}

} // namespace Arvane3
