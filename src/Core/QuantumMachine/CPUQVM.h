#pragma once
// The CPU simulator: runs programs with shots on the CPU state vector.
#include "Core/Noise/NoiseCircuit.h"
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
    /// the model is on. The result holds the counts, the classical bits of the last shot that kept
    /// an outcome (QResult::cbits) and the final state. Every error and readout matrix of the
    /// model that the program meets, and the readout matrix of every measurement of the program,
    /// is checked before the first shot (NoiseCircuit::prepare,
    /// QProgProcessor::check_readout_matrices): a refused input leaves the result as it was.
    /// Refusals that depend on the state a shot reaches cannot come before the shots, and leave
    /// the result part-way: a Kraus channel with no operator of positive probability on the state
    /// (or whose one operator takes it to zero), a state whose squared norm a gate or a channel of
    /// one operator raised above 1, and outcomes drawn from probabilities that are not finite
    /// numbers (ProbabilitiesNotFinite).
    /// Shots of the per-shot mode run in parallel, one simulator and one state per thread, when
    /// there are several threads and memory for their states (and, from 16 qubits on, at least
    /// as many shots as a gate kernel's team has threads); each shot draws from an engine
    /// of its own, seeded from the process-wide engine in shot order, so the counts of a fixed
    /// seed do not depend on the number of threads.
    /// An outcome to be drawn from a state holding a NaN or infinite amplitude (a NaN or infinite
    /// gate angle makes one) raises ProbabilitiesNotFinite on either road: no counts are made up.
    /// A projector leaves the state with less than norm 1; the outcomes of either road have the
    /// probabilities of that state as it is: sampled from the final state, draws beyond its total
    /// weight record nothing, and in the per-shot mode a shot goes on past a projector with the
    /// probability of the norm it kept (renormalised) and otherwise ends without an outcome. The
    /// result then counts fewer shots than asked for. A Kraus channel of one operator is applied as
    /// it is, drawing nothing, and the norm it leaves is read in the same way.
    void run(QProg program, size_t shots, NoiseModel noise_model);

private:
    /// Runs the shots of the per-shot mode (of the noisy program prepared from `nodes`, when one
    /// is given) and counts each in the result as it ends; memory does not grow with the number
    /// of shots.
    void run_shots(const std::vector<QProgNode> &nodes, size_t n, size_t shots, const NoisyProgram *noisy);
    /// One shot on this simulator: the state restarted, the program (the noisy program prepared
    /// from it, when one is given) walked with collapse, every draw from an engine seeded with
    /// `seed`. False when the shot ended where a projector had taken the state (settle_norm): it
    /// records no outcome.
    bool walk_one_shot(const std::vector<QProgNode> &nodes, size_t n, const NoisyProgram *noisy, std::uint64_t seed);
    /// How many threads the shots of an n-qubit program may run on.
    size_t shot_threads(size_t n, size_t shots) const;
};

} // namespace Arvane3
