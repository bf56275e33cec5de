#include "Core/QuantumMachine/QuantumStateImpl.h"

#include "Core/QuantumMachine/FusionScreen.h"
#include "Transpiler/Transpiler.h"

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

} // namespace

bool rewrite_and_fuse(const QProg &program, QProg &fused) {
    if (!fusion_keeps_meaning(program)) return false;
    Transpiler transpiler;
    const QProg rewritten = transpiler.transpile(program, {}, {}, 2, {});
    if (!fusable(rewritten)) return false;
    fused = rewritten.collect_nq_blocks(fusion_block_qubits);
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

} // namespace Arvane3
