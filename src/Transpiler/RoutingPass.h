#pragma once
// The routing pass: rewrites the graph into physical qubits of the chip. After an exact layout
// it only renames every gate's qubits through the mapping. It does nothing when `skip` is set or
// when the chip has no edges (decided per call from the parameter, so concurrent transpilations
// for different chips do not disturb each other).
#include "Transpiler/TranspilationPass.h"

#include <vector>

namespace Arvane3 {

class RoutingPass : public TranspilationPass {
public:
    using TranspilationPass::TranspilationPass;

    /// Deprecated: always throws.
    DAGQCircuit operate(const QCircuit &circuit, const TranspilationParameter &param) override;
    void operate(DAGQCircuit &dag, const TranspilationParameter &param) override;

    bool skip = false;
};

/// A copy of the gate whose every target and control x below l2p.size() becomes l2p[x].
QGate remap_gate(const QGate &gate, const std::vector<int> &l2p);

} // namespace Arvane3
