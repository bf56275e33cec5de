#pragma once
// Pauli strings applied straight to a state vector by bit masks.
//
// A Pauli string P over qubits (bit q of an amplitude index is qubit q) is described by
//   flip_mask  bit q set for every X or Y on qubit q,
//   z_mask     bit q set for every Y or Z on qubit q,
//   y_count    the number of Y letters,
// and acts as  P|k> = phase * (-1)^popcount((k ^ flip) & z) |k ^ flip>,  phase = (-i)^(y_count mod 4).
// No matrix and no temporary state is ever built: expectation values, applications and inner
// products visit each amplitude (or each amplitude pair of a flipping string) once.
//
// These are plain functions over raw amplitude arrays; the observable-level operations and the
// adjoint pass are built on top of them.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace Arvane3 {

/// Letter of a Pauli term: 0 I, 1 X, 2 Y; any other value counts as Z.
inline bool pauli_is_identity(int letter) { return letter == 0; }
inline bool pauli_is_x(int letter) { return letter == 1; }
inline bool pauli_is_y(int letter) { return letter == 2; }

/// Bit masks of one Pauli string.
struct PauliTermMasks {
    uint64_t pivot = 0;      ///< highest qubit with an X or Y letter (0 when there is none)
    uint64_t y_count = 0;    ///< number of Y letters
    uint64_t z_mask = 0;     ///< Y or Z letters
    uint64_t flip_mask = 0;  ///< X or Y letters

    bool is_identity() const { return z_mask == 0 && flip_mask == 0; }
    /// (-i)^(y_count mod 4)
    std::complex<double> phase() const;
};

/// Masks of a letter map (qubit -> letter), walked in increasing qubit order.
/// A qubit at or beyond 64 cannot be represented and is refused with a runtime error.
PauliTermMasks pauli_term_masks(const std::map<std::uint64_t, std::int32_t> &letters);

/// Masks of a letter map for a state of `qubit_count` qubits. The qubits from `qubit_count` up
/// to 63 are ones no gate has touched, so they stay |0>: a Z or I letter on one of them acts as
/// 1 and drops out, while an X or Y letter maps |0> to |1>, orthogonal to the part of the
/// enlarged state that the register holds, so the whole term vanishes there (no value).
/// What is left acts on the state's own qubits. A letter other than I on a qubit at or beyond
/// 64 cannot be represented and is refused (runtime error), whatever the other letters.
std::optional<PauliTermMasks> pauli_term_masks_on_state(const std::map<std::uint64_t, std::int32_t> &letters,
                                                        std::size_t qubit_count);

/// Number of qubits of a state vector of `size` amplitudes (size a power of two; 0 for size <= 1).
std::size_t state_qubit_count(std::size_t size);

/// Re <psi|P|psi> for the string of `masks` (coefficient not applied) on `size` amplitudes.
/// Serial when threads <= 1, else a sum in `threads` parts (sum_in_parts), run by at most that
/// many threads (state_sum_team_size: on a state below half the team floor, no worker woken for
/// it).
double pauli_string_expectation(const std::complex<double> *psi, std::size_t size, const PauliTermMasks &masks,
                                std::size_t threads);

/// pauli_string_expectation of every string of `strings`, bit for bit, in one team loop: every
/// member sums its part of the state for each string in turn (a team that meets once for all the
/// strings, not once per string; state_sum_team_size: on a state below half the team floor, no
/// worker woken for it).
std::vector<double> pauli_string_expectations(const std::complex<double> *psi, std::size_t size,
                                              const std::vector<PauliTermMasks> &strings, std::size_t threads);

/// out += coefficient * P psi. With `parallel` false the loop over amplitudes runs serially,
/// otherwise on small_gate_thread_count(size, size) threads (one thread below the team floor,
/// half of the available threads above). No amplitude of `out` is written by two iterations.
void add_pauli_string(const std::complex<double> *psi, std::complex<double> *out, std::size_t size,
                      const PauliTermMasks &masks, std::complex<double> coefficient, bool parallel);

/// Pauli strings that all share one flip mask, with their coefficients.
struct PauliGroup {
    std::vector<PauliTermMasks> masks;
    std::vector<std::complex<double>> coefficients;
};

/// out += (sum over the groups and their strings of c_t P_t) psi, in one sweep over the state.
void add_pauli_groups(const std::complex<double> *psi, std::complex<double> *out, std::size_t size,
                      const std::vector<PauliGroup> &groups);

/// Re <a|b> over `size` amplitudes (in omp_thread_count(size) parts above 512 amplitudes, on the
/// team of state_sum_team_size).
double real_inner_product(const std::complex<double> *a, const std::complex<double> *b, std::size_t size);

/// <a|b> over `size` amplitudes (in omp_thread_count(size) parts above 512 amplitudes, on the
/// team of state_sum_team_size).
std::complex<double> inner_product(const std::complex<double> *a, const std::complex<double> *b, std::size_t size);

} // namespace Arvane3
