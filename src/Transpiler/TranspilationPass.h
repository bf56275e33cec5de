#pragma once
// The interface every transpiler pass implements. A pass either builds a graph from a circuit
// or rewrites a graph in place; the transpile driver calls only the graph operation, handing
// every pass the same read-only TranspilationParameter. A pass reports a failure by throwing.
#include "Core/QuantumCircuit/QCircuit.h"
#include "Transpiler/ChipTopology.h"
#include "Transpiler/DAGQCircuit.h"

#include <cstdint>
#include <string>

namespace Arvane3 {

class TranspilationPass {
public:
    /// `name`: the pass variant ("default", or "pre"/"post" for the optimisation passes).
    TranspilationPass(std::string name, std::int32_t value) : name(std::move(name)), value(value) {}
    virtual ~TranspilationPass() = default;

    virtual DAGQCircuit operate(const QCircuit &circuit, const TranspilationParameter &param) = 0;
    virtual void operate(DAGQCircuit &dag, const TranspilationParameter &param) = 0;

    std::string name;
    std::int32_t value;
};

/// The pass that does nothing: it stands in the pass list where scheduling would go.
class SchedulingPass : public TranspilationPass {
public:
    using TranspilationPass::TranspilationPass;

    /// The circuit's gates as vertices, without edges.
    DAGQCircuit operate(const QCircuit &circuit, const TranspilationParameter &param) override;
    /// Leaves the graph unchanged.
    void operate(DAGQCircuit &dag, const TranspilationParameter &param) override;
};

} // namespace Arvane3
