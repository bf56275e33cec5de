#include "Core/QuantumMachine/QuantumStateImpl.h"

#include "Core/QuantumMachine/FusionScreen.h"
#include "Core/Utilities/Interrupt.h"
#include "Transpiler/Transpiler.h"

#include <unordered_map>

namespace Arvane3 {

namespace {

// Whether QProg::collect_nq_blocks takes this gate: one or two qubits, or a marker it drops.
bool fusable(const QGate &gate) {
    const auto kind = gate_type_value(gate.gate_type());
    if (kind == gate_type_value(GateType::BARRIER) || kind > gate_type_value(GateType::Measure)) return true;
    if (kind == gate_type_value(GateType::Measure)) return false;
    return gate.qubits_num() == 1 || gate.qubits_num() == 2;
}

// Whether QProg::collect_nq_blocks can fuse the program without changing its meaning: gates and
// circuits it can take, and measurements at the top level (it keeps only those).
bool fusable(const QProg &program) {
    for (const auto &node : program.nodes) {
        switch (node.index()) {
        case 0:
            if (!fusable(std::get<0>(node))) return false;
            break;
        case 1:
            for (const auto &gate : std::get<1>(node).gate_operations(false)) {
                if (!fusable(gate)) return false;
            }
            break;
        case 3: break;
        default: return false;
        }
    }
    return true;
}

// The transpiler's rewrite of gates of one and two qubits, fused into blocks and appended to
// `out`; false when the rewritten program cannot be fused without changing its meaning.
bool rewrite_and_fuse_into(const QProg &program, QProg &out) {
    Transpiler transpiler;
    const QProg rewritten = transpiler.transpile(program, {}, {}, 2, {});
    check_interrupt();
    if (!fusable(rewritten)) return false;
    QProg fused = rewritten.collect_nq_blocks(fusion_block_qubits);
    for (auto &node : fused.nodes) out << std::move(node);
    return true;
}

} // namespace

bool rewrite_and_fuse(const QProg &program, QProg &fused) {
    check_interrupt();
    if (!fusion_keeps_meaning(program)) return false;
    check_interrupt();

    // A gate on more qubits than a fused block holds cannot join a block, and its synthesis into
    // one- and two-qubit gates grows quickly with its qubits (hundreds of gates for a few
    // controls, thousands for a gate across the state), while the simulator applies it as one
    // controlled or dense kernel. Such gates run as they are. The gates between them are
    // rewritten and fused in stages: stage k holds the narrower gates that come after k such wide
    // gates on a chain of shared qubits, and the wide gates of depth k + 1 run after stage k.
    // Every gate thus runs after all gates it shares a qubit with and that came before it.
    const auto wide = [](const QGate &gate) {
        return gate_type_value(gate.gate_type()) < gate_type_value(GateType::BARRIER) &&
               gate.qubits_num() > static_cast<size_t>(fusion_block_qubits);
    };
    std::vector<QGate> gates;
    std::vector<QProgNode> measurements;
    for (auto &node : program.flatten()) {
        switch (node.index()) {
        case 0: gates.push_back(std::move(std::get<0>(node))); break;
        case 3: measurements.push_back(std::move(node)); break;
        default: return false;
        }
    }
    if (std::none_of(gates.begin(), gates.end(), wide)) {
        QProg result;
        if (!rewrite_and_fuse_into(program, result)) return false;
        fused = std::move(result);
        return true;
    }

    std::unordered_map<std::uint64_t, size_t> qubit_depth;  // wide gates before the qubit's last gate
    std::vector<std::vector<QGate>> stages(1);
    std::vector<std::vector<QGate>> wide_after(1);  // wide_after[k]: the wide gates of depth k + 1
    for (auto &gate : gates) {
        const auto qubits = gate.qubits();
        size_t depth = 0;
        for (auto q : qubits) {
            const auto it = qubit_depth.find(q);
            if (it != qubit_depth.end()) depth = std::max(depth, it->second);
        }
        if (wide(gate)) {
            ++depth;
            if (stages.size() <= depth) {
                stages.resize(depth + 1);
                wide_after.resize(depth + 1);
            }
            wide_after[depth - 1].push_back(std::move(gate));
        } else {
            stages[depth].push_back(std::move(gate));
        }
        for (auto q : qubits) qubit_depth[q] = depth;
    }

    QProg result;
    for (size_t k = 0; k < stages.size(); ++k) {
        check_interrupt();
        if (!stages[k].empty()) {
            QProg stage;
            for (auto &gate : stages[k]) stage << std::move(gate);
            if (!rewrite_and_fuse_into(stage, result)) return false;
        }
        for (auto &gate : wide_after[k]) result << std::move(gate);
    }
    for (auto &node : measurements) result << std::move(node);
    fused = std::move(result);
    return true;
}

size_t circuit_qubit_bound(const QCircuit &circuit) {
    size_t bound = 0;
    const size_t n = circuit.operations.size();
    for (const auto &record : circuit.control_records) {
        if (record.first_operation >= std::min<size_t>(record.operation_count, n)) continue;
        for (size_t q : record.controls) bound = std::max(bound, q + 1);
    }
    for (const auto &element : circuit.operations) {
        switch (element.index()) {
        case 0:
            for (size_t q : std::get<0>(element).qubits()) bound = std::max(bound, q + 1);
            break;
        case 1: bound = std::max(bound, circuit_qubit_bound(std::get<1>(element))); break;
        default: throw_bad_variant_access();
        }
    }
    return bound;
}

template class QuantumState<QStateCPU<double>>;

namespace {
// Built while the library is loaded (Core/Utilities/ForkSafe.h).
[[maybe_unused]] const bool readout_engine_built = (QuantumState<QStateCPU<double>>::readout_engine(), true);
} // namespace

} // namespace Arvane3
