#include "Transpiler/Transpiler.h"

#include "Transpiler/BasicTranslationPass.h"
#include "Transpiler/InitPass.h"
#include "Transpiler/LayoutPass.h"
#include "Transpiler/OptimizationPass.h"
#include "Transpiler/RoutingPass.h"

#include "Core/Utilities/Interrupt.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <stdexcept>

namespace Arvane3 {

namespace {

/// The process-wide pass objects, built on first use.
struct GlobalPasses {
    InitPass init{"default", 1};
    LayoutPass layout{"default", 1};
    RoutingPass routing{"default", 1};
    OptimizationPass pre{"pre", 1};
    OptimizationPass post{"post", 1};
    SchedulingPass scheduling{"default", 1};
    BasicTranslationPass translation{"default", 1};
};

GlobalPasses &global_passes() {
    // Never destroyed: a call still running on another thread while the process exits uses it.
    static GlobalPasses &passes = *new GlobalPasses;
    return passes;
}

// Built while the library is loaded (Core/Utilities/ForkSafe.h): a fork while another thread
// built one on first use would leave it half built for good in the child.
[[maybe_unused]] const bool passes_built = (global_passes(), true);

// A state vector holds fewer than 64 qubits (2^64 amplitudes cannot be addressed), so without a
// chip a qubit index of 63 or more can never run; a chip numbers its qubits below
// ChipTopology::max_qubit_count. The passes size tables by the largest index, which is why the
// bound is checked before any of them runs.
constexpr std::uint64_t state_qubit_limit = 63;

/// Refuses, before any table is sized, a qubit index the chip (or, without a chip, the state)
/// cannot hold, and the gates the simulator refuses: a repeated target or a target among the
/// controls. A non-finite angle is refused as well: it would pass through as a gate whose
/// matrix is not a number. A control listed twice counts once, as in the simulator.
void check_gates(DAGQCircuit &dag, bool with_chip) {
    const std::uint64_t limit =
        with_chip ? static_cast<std::uint64_t>(ChipTopology::max_qubit_count) : state_qubit_limit;
    for (auto &v : dag.vertices) {
        QGate &g = v.gate;
        const std::vector<std::uint64_t> targets = g.target_qubits();
        const std::vector<std::uint64_t> controls = g.control_qubits();
        for (const auto *list : {&targets, &controls}) {
            for (const std::uint64_t q : *list) {
                if (q < limit) continue;
                throw std::runtime_error(fmt::format("The qubit {} is beyond what {} can hold (qubits 0 to {})", q,
                                                     with_chip ? "a chip" : "a state vector", limit - 1));
            }
        }
        // Markers (barriers, measurements, ...) are skipped by the simulator.
        if (gate_type_value(g.gate_type()) >= gate_type_value(GateType::BARRIER)) continue;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const bool repeated = std::find(targets.begin(), targets.begin() + i, targets[i]) != targets.begin() + i;
            if (repeated || std::find(controls.begin(), controls.end(), targets[i]) != controls.end()) {
                throw std::runtime_error("Repeated qubit positions found.");
            }
        }
        for (const double angle : g.parameters()) {
            if (!std::isfinite(angle)) {
                throw std::runtime_error("The gate " + g.name() + " has an angle that is not a finite number.");
            }
        }
        std::vector<std::uint64_t> distinct;
        for (const std::uint64_t c : controls)
            if (std::find(distinct.begin(), distinct.end(), c) == distinct.end()) distinct.push_back(c);
        if (distinct.size() != controls.size()) g.set_control(distinct);
    }
}

void check_init_mapping(QProg prog, const std::vector<std::vector<int>> &chip_topology,
                        const std::unordered_map<int, int> &init_mapping) {
    const std::vector<std::uint64_t> used = prog.qubits();
    if (init_mapping.size() != used.size()) throw std::runtime_error("Error: init_mapping.size() != prog.qubits_num()");
    std::set<int> chip;
    for (const auto &edge : chip_topology) chip.insert(edge.begin(), edge.end());
    std::set<int> taken;
    for (const auto &[logical, physical] : init_mapping) {
        if (chip.count(physical) == 0) {
            throw std::runtime_error(
                fmt::format("The physical qubit {} in init_mapping  are not in the chip_topology", physical));
        }
        if (logical < 0 || std::find(used.begin(), used.end(), static_cast<std::uint64_t>(logical)) == used.end()) {
            throw std::runtime_error(fmt::format("The logic qubit {} in init_mapping are not in the prog", logical));
        }
        // Two logical qubits on one physical qubit would merge them.
        if (!taken.insert(physical).second) {
            throw std::runtime_error(fmt::format("The physical qubit {} appears twice in init_mapping", physical));
        }
    }
}

} // namespace

std::vector<TranspilationPass *> DefaultTranspilationPasses::get_passes() {
    GlobalPasses &g = global_passes();
    return {&g.init, &g.pre, &g.layout, &g.routing, &g.post};
}

Transpiler::Transpiler() : passes(DefaultTranspilationPasses().get_passes()) {}

QProg Transpiler::transpile(const QProg &prog, const std::vector<std::vector<int>> &chip_topology,
                            const std::unordered_map<int, int> &init_mapping, int optimization_level,
                            const std::vector<std::string> &basic_gates) {
    std::vector<GateType> basic_kinds;
    for (const auto &name : basic_gates) {
        const auto &table = gate_name_types();
        const auto it = table.find(name);
        if (it == table.end()) throw std::runtime_error(name + " not supported by the basic_gates");
        basic_kinds.push_back(it->second);
    }

    DAGQCircuit dag;
    dag.from_prog(prog, false);
    check_gates(dag, !chip_topology.empty());
    if (!init_mapping.empty()) {
        check_init_mapping(prog, chip_topology, init_mapping);
        dag.mapping = init_mapping;
    }

    // Whether routing runs is decided per call from the chip (the routing pass skips a chip
    // without edges itself), never by writing the shared pass object.
    const std::string fallback = "default";
    const bool low_level = static_cast<std::uint32_t>(optimization_level) <= 1;
    run_passes(dag, chip_topology, fallback, fallback, low_level ? fallback : "decay", fallback, fallback, fallback,
               optimization_level, basic_kinds);

    if (!basic_kinds.empty()) return translate_into_basic_gates(dag, optimization_level, basic_kinds);
    return dag.to_prog();
}

void Transpiler::run_passes(DAGQCircuit &dag, const std::vector<std::vector<int>> &edges, const std::string &option_1,
                            const std::string &option_2, const std::string &routing_method,
                            const std::string &option_4, const std::string &option_5, const std::string &option_6,
                            int optimization_level, const std::vector<GateType> &basic_gates) {
    const TranspilationParameter param(edges, option_1, option_2, routing_method, option_4, option_5, option_6,
                                       optimization_level, basic_gates);
    for (TranspilationPass *pass : passes) {
        check_interrupt();
        pass->operate(dag, param);
    }
    check_interrupt();
}

} // namespace Arvane3
