#pragma once
// The state vector of the CPU simulator and its gate dispatch.
//
// Conventions shared by every operation:
// - Bit q of an amplitude index is the value of qubit q (qubit 0 is the least significant bit).
// - A gate matrix for k targets is a flattened 2^k x 2^k matrix, row by row: element r*2^k + c
//   is row r, column c. A daggered gate applies the conjugate transpose.
// - Which bit of the matrix index belongs to which target:
//     apply_single_gate                      the target
//     apply_double_gate, generic kinds       bit 0 = q0, bit 1 = q1
//     apply_double_gate, CU/CP/ISWAP/SQISWAP index = 2*bit(q0) + bit(q1) (the gate's own order)
//     apply_oracle, kind ORACLE (default)    bit j = the j-th listed target
//     apply_oracle, any other kind           the gate's own order: the first listed target is the
//                                            most significant bit (TOFFOLI: controls first)
//   The dense kernels permute the matrix to ascending qubit order before the target list is
//   sorted, so every dense path (scalar, AVX2/FMA, with or without controls) applies the same
//   unitary.
// - The apply operations take the matrix by non-const reference: the one- and two-target kernels
//   leave the dagger-adjusted values in it; the dense kernels leave it as it was.
// - Repeated target qubits are refused with "Repeated qubit positions found.", qubits at or
//   above the qubit count with "Qubit index out of range.", a matrix with fewer than 4^k entries
//   with "Gate matrix size error.", each before the state is touched.
#include "Core/QuantumCircuit/QuantumGate/GateType.h"
#include "Core/QuantumMachine/CPUQVM/SmallKernels.h"

#include <complex>
#include <cstddef>
#include <vector>

namespace Arvane3 {

template <typename T>
class QStateCPU;

/// The only state type of the CPU simulator: 2^n double-precision complex amplitudes.
template <>
class QStateCPU<double> {
public:
    using amplitude_type = std::complex<double>;
    using state_type = std::vector<std::complex<double>>;
    using qubit_list = std::vector<std::size_t>;

    QStateCPU() = default;

    /// The qubit count n; the owner sets it before the first init_state().
    std::size_t qubit_num() const { return m_qubit_num; }
    void set_qubit_num(std::size_t n) {
        apply_kept_gates();
        m_qubit_num = n;
    }
    bool has_init_state() const { return m_has_init_state; }

    /// |0...0> over the current qubit count, or the stored initial state when one was given
    /// (which then also sets the qubit count). Throws "init_state qubits num error." when the
    /// stored initial state is shorter than 2^n.
    void init_state();
    /// n qubits; an empty `state` gives |0...0> and forgets any stored initial state, otherwise
    /// `state` (exactly 2^n amplitudes, else "Error: init_state size." and nothing changes)
    /// becomes the initial state and the amplitudes.
    void init_state(std::size_t n, const state_type &state);
    /// n qubits and the amplitudes `state` (exactly 2^n, else "Error: init_state size." and
    /// nothing changes), taken over without a copy; a stored initial state is dropped and the
    /// flag cleared, so init_state() restarts from |0...0>.
    void adopt_state(std::size_t n, state_type &&state);

    void apply_single_gate(std::size_t qubit, state_type &matrix, bool dagger, GateType kind);
    void apply_controlled_single_gate(std::size_t qubit, const qubit_list &controls, state_type &matrix,
                                      bool dagger, GateType kind);
    void apply_double_gate(std::size_t q0, std::size_t q1, state_type &matrix, bool dagger, GateType kind);
    void apply_controlled_double_gate(std::size_t q0, std::size_t q1, const qubit_list &controls,
                                      state_type &matrix, bool dagger, GateType kind);
    /// A dense gate on any number of targets; `targets` is left sorted ascending. `kind` tells
    /// how the matrix is laid out (see above): ORACLE for stored matrices and Kraus operators,
    /// the gate's kind for a named gate's own-order matrix (TOFFOLI).
    void apply_oracle(qubit_list &targets, state_type &matrix, bool dagger, GateType kind = GateType::ORACLE);
    void apply_controlled_oracle(qubit_list &targets, const qubit_list &controls, state_type &matrix, bool dagger,
                                 GateType kind = GateType::ORACLE);

    /// Opens a run of gates (runs nest; the outermost close ends them). While a run is open, the
    /// one- and two-qubit gates whose targets and controls all lie below the state's block
    /// qubits (gate_block_qubits) are kept instead of applied, and the kept gates are applied
    /// together, block by block: every block of 2^b consecutive amplitudes gets each kept gate in
    /// order before the next block is touched. A team then meets once for a run of gates instead
    /// of once per gate, and a block stays in the cache across its gates. Every amplitude gets
    /// the same arithmetic in the same order as gate by gate, so the amplitudes are the same bit
    /// for bit. The kept gates are applied before any other operation of the state runs (another
    /// gate, a measurement, an expectation, reading the amplitudes through get_state or
    /// copy_state, a new state), when they reach about 2^24 amplitude updates (an interrupt is
    /// checked between gates, never inside such a pass), and at the outermost close.
    void open_gate_run();
    void close_gate_run();
    /// The gates kept by the open run and not yet applied.
    std::size_t kept_gates() const { return m_kept.size(); }

    /// Measures one qubit: true for 1. The state collapses onto the outcome and is renormalised.
    /// A weight of outcome 0 that is not a finite number leaves the state as it is and raises
    /// ProbabilitiesNotFinite (Core/Utilities/Random.h); a NaN or infinite amplitude where the
    /// qubit reads 1 does not enter that weight, and amplitudes_finite finds it.
    bool measure(std::size_t qubit);
    /// Whether every amplitude is a finite number (one pass over the state). The simulator asks
    /// it before the measurements that follow a gate: outcomes drawn from a state that fails it
    /// would be made up.
    bool amplitudes_finite();

    /// Squared norm of `matrix` applied to the state (one or two qubits; two qubits
    /// read bit 0 of the matrix index on qubits[0]). This state is unchanged.
    double get_expectation_value(qubit_list qubits, const state_type &matrix);

    /// The sum of |a|^2 over every amplitude: 1 for a normalised state, less after a projector.
    double squared_norm();
    /// Multiplies every amplitude by `factor`.
    void scale_amplitudes(double factor);

    state_type &get_state() {
        apply_kept_gates();
        return m_state;
    }
    const state_type &get_state() const {
        const_cast<QStateCPU *>(this)->apply_kept_gates();
        return m_state;
    }
    state_type copy_state() const { return get_state(); }

private:
    /// A one- or two-qubit gate kept by an open run: a kernel family and its operands.
    struct KeptGate {
        kernels::SmallFamily family;
        std::size_t q0, q1;
        std::uint64_t mask;
        std::size_t fixed[16];  // the targets and controls, ascending; all below the block qubits
        std::size_t fixed_count;
        double u[32];           // the family's numbers (at most a 4x4 complex matrix)
    };

    /// Runs a kernel family on targets q0 (and q1 when k = 2) with the control bits `mask`, or
    /// keeps it while a run is open and the gate lies in the blocks.
    void small_gate(kernels::SmallFamily family, std::size_t q0, std::size_t q1, std::size_t k, std::uint64_t mask,
                    const double *u);
    void small_gate(kernels::SmallFamily family, std::size_t q0, std::size_t q1, std::size_t k, std::uint64_t mask,
                    const std::complex<double> *u) {
        small_gate(family, q0, q1, k, mask, reinterpret_cast<const double *>(u));
    }
    /// A 2x2 matrix (dagger already applied) by the cheapest family that computes it.
    void one_qubit_matrix(std::size_t q, std::uint64_t mask, const std::complex<double> *u);
    /// Applies the kept gates, block by block (see open_gate_run).
    void apply_kept_gates();

    void dispatch_single(std::size_t qubit, std::uint64_t mask, state_type &matrix, bool dagger, GateType kind);
    void dispatch_double(std::size_t q0, std::size_t q1, std::uint64_t mask, state_type &matrix, bool dagger,
                         GateType kind);
    void apply_dense(qubit_list &targets, std::uint64_t mask, bool controlled, state_type &matrix, bool dagger,
                     GateType kind);
    /// The qubit checks of every apply operation; returns the control mask.
    std::uint64_t check_qubits(const qubit_list &targets, const qubit_list &controls) const;
    void check_matrix(const state_type &matrix, std::size_t targets) const;

    std::size_t m_qubit_num = 0;
    bool m_has_init_state = false;
    state_type m_state;
    state_type m_init_state;
    // The open runs and the gates they keep; m_kept_block is the block qubits they were kept for.
    std::size_t m_gate_runs = 0;
    std::vector<KeptGate> m_kept;
    std::size_t m_kept_block = 0;
};

/// The block qubits b of the runs of gates of a state of n qubits (open_gate_run): blocks of
/// 2^b amplitudes, at most 2^14 (256 KiB, which stays in a processor's own cache across the
/// gates of a run) and at least 16 blocks (so that a team has a few blocks per member); 0 where
/// no gate is kept: states below the team floor of small_gate_thread_count (or of fewer than 6
/// qubits), whose gates run on one thread in the cache anyway, and states of 24 qubits or more,
/// on which a single gate is the most work one pass may do between two interrupt checks.
std::size_t gate_block_qubits(std::size_t n);

} // namespace Arvane3
