#pragma once
// The GPU simulator: the simulator template over the device state. It runs programs as the CPU
// simulator does (one pass and sampled shots when allowed, otherwise one pass per shot, with
// noise rewritten into every shot), but never rewrites or fuses the program first.
#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumMachine/GPU/QStateGPU.h"
#include "Core/QuantumMachine/QuantumState.h"

#include <string>

namespace Arvane3 {

class GPUQVM : public QuantumState<QStateGPU> {
public:
    GPUQVM();
    ~GPUQVM();
    GPUQVM(const GPUQVM &) = delete;
    GPUQVM &operator=(const GPUQVM &) = delete;

    /// Runs the program: once, with the outcomes of `shots` shots sampled from the final state,
    /// when no gate follows a measurement on a measured qubit, every measurement reads out
    /// exactly and the noise model is off; otherwise once per shot. The result holds the counts,
    /// the classical bits of the last shot that kept an outcome (QResult::cbits) and the final
    /// state. An outcome to be drawn from a state holding a NaN or infinite amplitude raises
    /// ProbabilitiesNotFinite, as on the CPU.
    /// A projector's lost norm, and that of a Kraus channel of one operator, is drawn as on the
    /// CPU: a shot goes on past it with the probability of the norm kept, and otherwise records no
    /// outcome. Inputs are checked before the first shot as on the CPU, and the refusals that
    /// depend on the state come during the shots, as there (CPUQVM::run).
    void run(QProg program, std::size_t shots, NoiseModel noise_model);
    /// Walks `nodes` on the current state and stores the state in the result.
    void run_operations(const std::vector<QProgNode> &nodes, bool backward);

    /// The device state, for inspection.
    QStateGPU &gpu_state() { return state; }
};

/// Whether a GPU state would find a device (the default runtime reports at least one).
bool gpu_device_available();
/// Why a GPU state would find no device: "no CUDA device found", "the CUDA driver is older than
/// this build needs" or, for a build without device code, "this build has no GPU backend";
/// empty when it would find one.
std::string gpu_unavailable_reason();

extern template QuantumState<QStateGPU>::amplitudes_type &QuantumState<QStateGPU>::get_state();
extern template QResult QuantumState<QStateGPU>::get_result() const;
extern template std::vector<double> QuantumState<QStateGPU>::get_prob_list(const std::vector<size_t> &);

} // namespace Arvane3
