/*
 * Builds a gate graph from a circuit with no further scheduling; given an existing graph, the pass
 * leaves it unchanged.
 */
#include "Transpiler/TranspilationPass.h"

namespace Arvane3 {

DAGQCircuit SchedulingPass::operate(const QCircuit &circuit, const TranspilationParameter &) {
    DAGQCircuit dag;
    dag.from_circuit(circuit, false);
    return dag;
}

void SchedulingPass::operate(DAGQCircuit &, const TranspilationParameter &) {}

} // namespace Arvane3
