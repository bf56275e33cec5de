#include "Core/QuantumMachine/CPUQVM.h"

#include "Core/Noise/NoiseCircuit.h"
#include "Core/Utilities/Interrupt.h"

#include <algorithm>

namespace Arvane3 {

namespace {

// Only gates and measurements: a flat copy of these nodes keeps every measurement at its top
// level, where the block fusion finds it.
bool only_gates_and_measurements(const std::vector<QProgNode> &nodes) {
    return std::all_of(nodes.begin(), nodes.end(), [](const QProgNode &node) {
        return node.index() == 0 || node.index() == 3;
    });
}

} // namespace

void CPUQVM<double>::run(QProg program, size_t shots, NoiseModel noise_model) {
    reset_walker();
    const size_t n = program.qubits_num();
    auto nodes = program.flatten_static();
    pre_process_operations(nodes);
    const bool noisy = noise_model.is_enabled();

    // Wide programs are rewritten and fused into blocks, which moves every measurement after
    // all gates and turns gates into fused blocks. That keeps the program's meaning only when
    // every measurement may be deferred to the end, there is no Kraus channel (the pre-walk
    // refuses one that it reaches) and no noise keyed by gate kind applies.
    if (n >= fusion_min_qubits && m_sample_after_run && !noisy && only_gates_and_measurements(nodes)) {
        QProg flat;
        for (auto &node : nodes) flat << std::move(node);
        QProg fused;
        if (rewrite_and_fuse(flat, fused)) {
            nodes = fused.flatten_static();
        } else {
            nodes = flat.flatten_static();
        }
        reset_walker();
        pre_process_operations(nodes);
    }

    result.qubits.resize(n);
    for (size_t q = 0; q < n; ++q) result.qubits[q] = q;
    result.reset();

    if (m_sample_after_run && !noisy) {
        state.set_qubit_num(n);
        state.init_state();
        process_operations(nodes, false);
        result.set_state(state.copy_state());
        sample_shots(shots);
        return;
    }
    for (size_t shot = 0; shot < shots; ++shot) {
        check_interrupt();
        state.set_qubit_num(n);
        state.init_state();
        if (noisy) {
            m_sample_after_run = false;
            const auto noisy_nodes = NoiseCircuit::apply_noise(program, noise_model).flatten_static();
            process_operations(noisy_nodes, false);
        } else {
            process_operations(nodes, false);
        }
        // Only the last shot's amplitudes stay in the result: copy them once.
        if (shot + 1 == shots) result.set_state(state.copy_state());
        result.record_shot();
    }
}

} // namespace Arvane3
