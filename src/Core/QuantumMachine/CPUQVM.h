#pragma once
// The CPU simulator: runs programs with shots on the CPU state vector.
#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumMachine/QuantumState.h"

namespace Arvane3 {

template <typename T>
class CPUQVM;

template <>
class CPUQVM<double> : public QuantumState<QStateCPU<double>> {
public:
    CPUQVM() = default;
    CPUQVM(const CPUQVM &) = delete;
    CPUQVM &operator=(const CPUQVM &) = delete;

    /// Runs the program: once, with the outcomes of `shots` shots sampled from the final state,
    /// when no gate follows a measurement on a measured qubit, every measurement reads out
    /// exactly and the noise model is off;
    /// otherwise once per shot, each shot on a freshly drawn noisy rewriting of the program when
    /// the model is on. The result holds the counts, the classical bits of the last shot and the
    /// final state.
    void run(QProg program, size_t shots, NoiseModel noise_model);
};

} // namespace Arvane3
