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
    void set_qubit_num(std::size_t n) { m_qubit_num = n; }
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

    /// Measures one qubit: true for 1. The state collapses onto the outcome and is renormalised.
    bool measure(std::size_t qubit);

    /// Squared norm of `matrix` applied to the state (one or two qubits; two qubits
    /// read bit 0 of the matrix index on qubits[0]). This state is unchanged.
    double get_expectation_value(qubit_list qubits, const state_type &matrix);

    state_type &get_state() { return m_state; }
    const state_type &get_state() const { return m_state; }
    state_type copy_state() const { return m_state; }

private:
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
};

} // namespace Arvane3
