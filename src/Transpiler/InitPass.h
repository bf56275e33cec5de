#pragma once
// The initial rewriting pass: every gate whose targets and controls together number three or
// more becomes gates on at most two qubits, so that the gate graph can link them. Each gate
// kind has its own rule through the multi-controlled synthesis; oracles go through the quantum
// Shannon decomposition and two-target gates without a rule through the two-qubit decomposer.
// Barriers are kept. The pass reads no option of the TranspilationParameter.
#include "Transpiler/TranspilationPass.h"

#include <vector>

namespace Arvane3 {

class InitPass : public TranspilationPass {
public:
    using TranspilationPass::TranspilationPass;

    /// `rewrite_circuit`, then the result's gates as vertices (no edges).
    DAGQCircuit operate(const QCircuit &circuit, const TranspilationParameter &param) override;
    /// Rewrites the graph in place; it always ends renumbered with rebuilt edges. When a rule
    /// fails the graph is left as it was.
    void operate(DAGQCircuit &dag, const TranspilationParameter &param) override;

    /// The circuit's flattened gates with every gate on three or more qubits (but barriers)
    /// replaced by its decomposition, in a copy of the circuit's header.
    QCircuit rewrite_circuit(const QCircuit &circuit);

    /// The gates that replace `gate` (on three or more qubits) in the graph rewrite; false when
    /// the gate is kept as it is.
    static bool rewrite_gate(const QGate &gate, std::vector<QGate> &out);
};

} // namespace Arvane3
