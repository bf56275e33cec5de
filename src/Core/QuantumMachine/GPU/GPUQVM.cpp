#include "Core/QuantumMachine/GPU/GPUQVM.h"

#include "Core/Noise/NoiseCircuit.h"
#include "Core/QuantumMachine/QuantumStateImpl.h"

#include <map>
#include <memory>

namespace Arvane3 {

template <>
inline const char *quantum_state_class_name<QStateGPU>() {
    return "Arvane3::QuantumState<class QStateGPU>";
}

template QuantumState<QStateGPU>::amplitudes_type &QuantumState<QStateGPU>::get_state();
template QResult QuantumState<QStateGPU>::get_result() const;
template std::vector<double> QuantumState<QStateGPU>::get_prob_list(const std::vector<size_t> &);

namespace {
// Built while the library is loaded (Core/Utilities/ForkSafe.h).
[[maybe_unused]] const bool readout_engine_built = (QuantumState<QStateGPU>::readout_engine(), true);
} // namespace

GPUQVM::GPUQVM() = default;
GPUQVM::~GPUQVM() = default;

void GPUQVM::run_operations(const std::vector<QProgNode> &nodes, bool backward) {
    start_walk();
    process_operations(nodes, backward);
    result.set_state(state.copy_state());
}

void GPUQVM::run(QProg program, std::size_t shots, NoiseModel noise_model) {
    reset_walker();
    const std::size_t n = program.qubits_num();
    // A state of 64 or more qubits can never be held: refuse it before anything is sized by the
    // largest qubit index (the flattened program's walk, the result's qubit list).
    if (n >= 64) {
        state.set_qubit_num(n);
        state.init_state();
    }
    const auto nodes = program.flatten_static();
    // Every measurement's readout matrix, before anything of the run: one written through a
    // measurement's reference is refused here, and the result is left as it was.
    check_readout_matrices(nodes);
    pre_process_operations(nodes);
    const bool noisy = noise_model.is_enabled();
    // A noisy run prepares its program once, each shot drawing its own Pauli errors into it.
    // Every error and readout matrix the program meets is checked here: a refusal comes before
    // any shot and leaves the result as it was.
    std::unique_ptr<NoisyProgram> prepared;
    if (noisy && shots > 0) prepared = std::make_unique<NoisyProgram>(NoiseCircuit::prepare(nodes, noise_model));

    result.qubits.resize(n);
    for (std::size_t q = 0; q < n; ++q) result.qubits[q] = q;
    result.reset();

    if (m_sample_after_run && !noisy) {
        state.set_qubit_num(n);
        state.init_state();
        run_operations(nodes, false);
        sample_shots(shots);
        return;
    }
    // The classical bits reported are those of the last shot that kept an outcome, as on the CPU
    // (CPUQVM::run_shots): a shot that ended wrote only part of them.
    std::map<std::size_t, bool> kept_cbits;
    for (std::size_t shot = 0; shot < shots; ++shot) {
        check_interrupt();
        state.set_qubit_num(n);
        state.init_state();
        m_amplitudes_checked = false;
        start_walk();
        if (noisy) {
            m_sample_after_run = false;
            prepared->walk(*this);
        } else {
            process_operations(nodes, false);
        }
        // A shot that a projector ended records no outcome (settle_norm).
        const bool kept = finish_shot();
        // Only the last shot's amplitudes stay in the result: download them once.
        if (shot + 1 == shots) result.set_state(state.copy_state());
        if (kept) {
            result.record_shot();
            kept_cbits = result.cbits;
        }
    }
    result.cbits = std::move(kept_cbits);
}

bool gpu_device_available() { return default_device_runtime()->device_count() > 0; }

std::string gpu_unavailable_reason() {
    switch (default_device_runtime()->availability()) {
    case DeviceRuntime::Availability::Usable: return "";
    case DeviceRuntime::Availability::NoDevice: return "no CUDA device found";
    case DeviceRuntime::Availability::DriverTooOld: return "the CUDA driver is older than this build needs";
    case DeviceRuntime::Availability::NoDeviceCode: break;
    }
    return "this build has no GPU backend";
}

} // namespace Arvane3
