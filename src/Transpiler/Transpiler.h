#pragma once
// Entry point of the transpiler: rewrites a program for a chip topology through a list of
// passes over the gate dependency graph. The default list is: initial rewriting (every gate
// on three or more qubits into one- and two-qubit gates), "pre" optimisation, layout, routing,
// "post" optimisation. The pass objects are process-wide and hold no per-call state.
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/GateType.h"
#include "Transpiler/DAGQCircuit.h"
#include "Transpiler/TranspilationPass.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace Arvane3 {

class DefaultTranspilationPasses {
public:
    virtual ~DefaultTranspilationPasses() = default;
    /// The shared initial rewriting, "pre" optimisation, layout, routing and "post"
    /// optimisation passes, in that order.
    std::vector<TranspilationPass *> get_passes();
};

class Transpiler {
public:
    /// Uses the default pass list.
    Transpiler();

    /// The program rewritten for `chip_topology` (coupling edges, each two physical qubits;
    /// empty for none), starting from `init_mapping` (logical to physical qubit; empty for
    /// none), at `optimization_level` (0, 1 or 2), translated into `basic_gates` (gate names;
    /// empty for none). The result holds only gates on one or two qubits and the program's
    /// measurements.
    QProg transpile(const QProg &prog, const std::vector<std::vector<int>> &chip_topology,
                    const std::unordered_map<int, int> &init_mapping, int optimization_level,
                    const std::vector<std::string> &basic_gates);

    /// Runs every pass of `passes` on the graph with one parameter record built from the rest.
    void run_passes(DAGQCircuit &dag, const std::vector<std::vector<int>> &edges, const std::string &option_1,
                    const std::string &option_2, const std::string &routing_method, const std::string &option_4,
                    const std::string &option_5, const std::string &option_6, int optimization_level,
                    const std::vector<GateType> &basic_gates);

    std::vector<TranspilationPass *> passes;  // not owned
};

} // namespace Arvane3
