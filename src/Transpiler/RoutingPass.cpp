#include "Transpiler/RoutingPass.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace Arvane3 {

namespace {

std::vector<std::uint64_t> remap_list(const std::vector<std::uint64_t> &qubits, const std::vector<int> &l2p) {
    std::vector<std::uint64_t> out = qubits;
    for (auto &q : out)
        if (q < l2p.size()) q = static_cast<std::uint64_t>(l2p[q]);
    return out;
}

} // namespace

QGate remap_gate(const QGate &gate, const std::vector<int> &l2p) {
    const auto targets = remap_list(gate.target_qubits(), l2p);
    const auto controls = remap_list(gate.control_qubits(), l2p);
    QGate out = gate.gate_type() == GateType::ORACLE ? QGate(gate.matrix(false), targets)
                                                     : QGate(gate.gate_type(), targets, gate.parameters());
    if (!controls.empty()) out.set_control(controls);
    out.set_dagger(gate.is_dagger());
    return out;
}

DAGQCircuit RoutingPass::operate(const QCircuit &, const TranspilationParameter &) {
    throw std::runtime_error(
        "RoutingPass::operate(const QCircuit& circuit, const TranspilationParameter& param): this function is deprecated");
}

void RoutingPass::operate(DAGQCircuit &dag, const TranspilationParameter &param) {
    if (skip || param.chip_topology.edges.empty()) return;
    const std::unordered_map<int, int> mapping = dag.mapping;
    const std::vector<QGate> gates = dag.get_gates();

    if (dag.perfect_layout && !mapping.empty()) {
        std::vector<int> table(mapping.size(), -1);
        for (const auto &[logical, physical] : mapping) {
            if (static_cast<std::size_t>(logical) >= table.size()) table.resize(logical + 1, -1);
            table[logical] = physical;
        }
        DAGQCircuit routed;
        for (const auto &g : gates) routed.add_vertex(remap_gate(g, table));
        dag = std::move(routed);
        dag.mapping = mapping;
        return;
    }

    // Checks made before any swap search.
    std::vector<std::uint64_t> used;
    for (const auto &g : gates) {
        for (const auto q : g.qubits())
            if (std::find(used.begin(), used.end(), q) == used.end()) used.push_back(q);
    }
    const std::size_t component = param.chip_topology.largest_component.size();
    if (component < used.size()) {
        throw std::runtime_error(
            fmt::format("Your circuit contains {} qubits that exceed the topology's range {}", used.size(), component));
    }
    for (const auto &g : gates) {
        if (g.gate_type() == GateType::BARRIER) continue;
        if (g.qubits_num() != 1 && g.qubits_num() != 2)
            throw std::runtime_error("You must send single/double quantum gates into this pass");
    }
    throw std::runtime_error("RoutingPass: inserting swaps for a chip without an exact layout is not available yet");
}

} // namespace Arvane3
