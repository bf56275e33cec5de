#pragma once
// A routing pass for tests of the whole pass list: it routes as the shared pass does and records
// the mappings the routed circuit starts from and ends in (the driver keeps neither). Put in
// place of the default list's routing pass (`Transpiler::passes[3]`).
#include "Transpiler/RoutingPass.h"

#include <unordered_map>
#include <utility>

namespace ttest {

class RecordingRouting : public Arvane3::RoutingPass {
public:
    using Arvane3::RoutingPass::RoutingPass;
    void operate(Arvane3::DAGQCircuit &dag, const Arvane3::TranspilationParameter &param) override {
        routed = !param.chip_topology.edges.empty();
        if (!routed) return;
        exact = dag.perfect_layout;
        Arvane3::RoutingOutcome outcome = route(dag, param);
        initial = outcome.initial_mapping;
        final_mapping = outcome.final_mapping;
        dag = std::move(outcome.circuit);
        dag.mapping = final_mapping;
    }
    bool routed = false, exact = false;
    std::unordered_map<int, int> initial, final_mapping;
};

} // namespace ttest
