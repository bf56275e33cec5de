#pragma once
// The simulator: a program walker that owns a state S and a run result, and turns each
// operation of a program into an operation on S.
//
// The three handlers (gates, Kraus channels, measurements) and the shot sampling use only the
// operations every state type offers (apply_* with the gate kind telling the matrix layout of
// dense gates, measure, get_expectation_value), so any state type can share them. run_circuit, run_circuit_with_state, get_state and set_init_state work
// on the host amplitude vector of a CPU-style state.
//
// Member definitions live in QuantumStateImpl.h; QuantumState.cpp instantiates them for the
// CPU state.
#include "Core/QuantumCircuit/QProgProcessor.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/QuantumMachine/QResult.h"
#include "Core/Utilities/Interrupt.h"
#include "Core/Utilities/Random.h"

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace Arvane3 {

/// Holds a run of gates open on a state while a walk applies a program (QStateCPU::open_gate_run):
/// opened at construction; close() ends it, applying the kept gates (an error of that reaches the
/// caller); when an exception leaves the walk, the destructor ends it. States without runs of gates
/// ignore it.
template <class S>
class GateRun {
public:
    explicit GateRun(S &) {}
    void close() {}
};

template <>
class GateRun<QStateCPU<double>> {
public:
    explicit GateRun(QStateCPU<double> &state) : m_state(&state) { state.open_gate_run(); }
    GateRun(const GateRun &) = delete;
    GateRun &operator=(const GateRun &) = delete;
    ~GateRun() {
        // Leaving by an exception: the gates before the failing operation still take effect, as
        // they would have gate by gate; a failure to apply them gives way to the first error.
        // Their loops ask no interrupt check: a destructor lets nothing out, and a check may end
        // the thread (Interrupt.h). The gates kept are at most about 2^24 amplitude updates.
        if (m_state == nullptr) return;
        const ScopedInterruptCheck uninterrupted(nullptr, nullptr);
        try {
            m_state->close_gate_run();
        } catch (...) {
        }
    }
    void close() {
        QStateCPU<double> *state = m_state;
        m_state = nullptr;
        state->close_gate_run();
    }

private:
    QStateCPU<double> *m_state;
};

template <class S>
class QuantumState : public QProgProcessor {
public:
    using amplitudes_type = std::vector<std::complex<double>>;

    /// Applies the gate with the walker's dagger flag and controls folded in. Kinds from
    /// BARRIER up are skipped.
    void process_gate(const QGate &gate) override;
    /// Applies one operator of the channel, chosen with the probability it has on the current
    /// state, renormalised. A channel of one operator applies it as it is and draws nothing; the
    /// share of the squared norm it found that it keeps is taken as 1 within
    /// one_operator_norm_tolerance (the state renormalised at once), and otherwise settled as a
    /// projector's (settle_norm) when an outcome is next drawn; a state it takes to zero is
    /// refused.
    void process_karus(const Karus &channel) override;
    /// Records the measurement while sampling after the run is possible; otherwise measures with
    /// collapse and writes the reported bit (after the readout draw) into the result.
    void process_measure(const Measurement &measurement) override;

    /// Applies the circuit to the current state (no initialisation); wide, long circuits are
    /// rewritten and fused into blocks first. Returns the amplitudes.
    amplitudes_type &run_circuit(QCircuit circuit);
    /// Replaces the amplitudes by `amplitudes` (same length as the current state), then
    /// run_circuit.
    amplitudes_type &run_circuit_with_state(QCircuit circuit, const amplitudes_type &amplitudes);
    /// The simulator's amplitudes. After a run they are also the final state of the result
    /// (see get_result), so writing through this reference changes both.
    amplitudes_type &get_state();
    /// Makes `amplitudes` the initial and the current state; fewer than 2 amplitudes: nothing.
    void set_init_state(const amplitudes_type &amplitudes);
    /// Makes `amplitudes` the current state (2^n of them for some n, else "Error: init_state
    /// size."), taking them over without a copy; no initial state is kept, so a later
    /// init_state() restarts from |0...0>. For callers that only apply circuits to the state.
    void adopt_state(amplitudes_type &&amplitudes);
    /// A copy of the result of the last run.
    QResult get_result() const;
    /// `get_result().get_prob_list(qubits)` without copying the result.
    std::vector<double> get_prob_list(const std::vector<size_t> &qubits);

    /// Records `shots` outcomes of the measured qubits sampled from the final state held in the
    /// result. A final state with a NaN or infinite amplitude records none and raises
    /// ProbabilitiesNotFinite (Core/Utilities/Random.h), as the collapse of a measurement and the
    /// choice of a Kraus operator on such a state do; one whose squared norm a gate that is not
    /// unitary raised above 1 records none and is refused, as the walk of a shot refuses it.
    void sample_shots(size_t shots);

    /// The engine of the readout draws of this simulator type; on a thread with a shot engine
    /// installed (ScopedShotEngine), that engine.
    static std::mt19937_64 &readout_engine();

protected:
    QuantumState() = default;
    ~QuantumState() = default;

    /// Makes the amplitudes of `state` the result's final state from now on, without a copy:
    /// the result's own vector is freed, and the result reads `state` until `state` is changed
    /// outside a run (run_circuit, run_circuit_with_state, set_init_state, adopt_state), which
    /// first copies the amplitudes into the result.
    void share_final_state();

    QResult result;
    S state;

private:
    /// Gives the result a copy of the shared final state before `state` changes outside a run.
    void keep_final_state();

    /// True while the result's final state is the amplitudes of `state` (share_final_state).
    bool m_final_state_shared = false;

protected:
    /// Starts a walk of a shot or a circuit: the state's norm is settled and no shot is ended.
    void start_walk() {
        m_norm_unsettled = false;
        m_norm_raised_by_channel = false;
        m_shot_ended = false;
    }
    /// Settles the norm that a projector (or another gate that is not unitary, or a Kraus channel
    /// of one operator) has left below 1,
    /// before an outcome is drawn (a measurement, the choice of a Kraus operator) and at the end
    /// of a shot: with the squared norm w, the shot goes on with probability w, the state
    /// renormalised, and otherwise ends there: no later operation of the walk acts, and the shot
    /// records no outcome. Counts thus estimate the probabilities of the state as it is, which is
    /// what sampling from a final state gives (draws beyond its total weight record nothing) and
    /// what the exact expectation reads. Returns whether the shot goes on. A norm that is not a
    /// number raises ProbabilitiesNotFinite; a norm above 1 (beyond rounding) cannot be drawn as a
    /// probability and is refused, naming a Kraus channel of one operator when one raised it
    /// beyond its allowance, otherwise a gate that is not unitary.
    bool settle_norm();
    /// Ends the walk of a shot: settles the norm and clears the walk's flags, so that nothing of
    /// the shot reaches a later walk. Returns whether the shot records its outcome.
    bool finish_shot() {
        const bool kept = settle_norm();
        start_walk();
        return kept;
    }

    /// True while every amplitude of `state` is known to be a finite number: set by the check
    /// before a measurement, kept by the collapses (which keep finite amplitudes finite), cleared
    /// by a gate, a Kraus channel, a new walk and any change of the state outside a run.
    bool m_amplitudes_checked = false;

private:
    /// Set by a gate that may have changed the state's norm (a projector, or an oracle that is
    /// not unitary: QGate::may_change_norm), or by a Kraus channel of one operator that did,
    /// until settle_norm runs.
    bool m_norm_unsettled = false;
    /// Set by a Kraus channel of one operator that raised the squared norm it found beyond
    /// one_operator_norm_tolerance, until settle_norm runs: its refusal names the channel.
    bool m_norm_raised_by_channel = false;
    /// Set when settle_norm ended the shot: the walk's remaining operations do nothing.
    bool m_shot_ended = false;
};

/// The work a gate counts toward the next interrupt check (check_interrupt_after_work, before the
/// gate runs): the amplitudes of its state, and the walk's own cost of a gate (reading it, building
/// its matrix, choosing its kernel), which is most of a gate's time on a small state and about as
/// long as this many amplitude updates. A long circuit is then interrupted between two gates about
/// every millisecond on a state of any size; on a wide state a check comes before every gate.
inline constexpr std::uint64_t gate_walk_work = 1024;
inline std::uint64_t gate_interrupt_work(size_t qubits) {
    return (std::uint64_t(1) << std::min<size_t>(qubits, 62)) + gate_walk_work;
}

/// A program or circuit of at least this many qubits is rewritten and fused into blocks of at
/// most `fusion_block_qubits` qubits before it runs (gates on more qubits run as they are).
inline constexpr size_t fusion_min_qubits = 18;
inline constexpr int fusion_block_qubits = 4;
/// A circuit handed to run_circuit is fused only when it holds more gates than this.
inline constexpr size_t fusion_min_circuit_gates = 1000;

/// The program rewritten by the transpiler and fused into blocks, when the rewritten program
/// allows fusion (only one- and two-qubit gates and measurements); `fused` is left unchanged
/// and false is returned otherwise. Gates on more than `fusion_block_qubits` qubits are kept as
/// they are, between the fused blocks of the gates before and after them; the measurements come
/// last, in order. Stops with OperationInterrupted when the calling thread's interrupt check
/// reports, between two units of work.
bool rewrite_and_fuse(const QProg &program, QProg &fused);

/// One more than the highest qubit that a gate of the circuit acts on or is controlled by
/// (nested circuits and control records included); 0 for a circuit without gates.
size_t circuit_qubit_bound(const QCircuit &circuit);

extern template class QuantumState<QStateCPU<double>>;

} // namespace Arvane3
