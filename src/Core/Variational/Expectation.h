#pragma once
// Expectation values of Hamiltonians and Pauli operators, and the application of an observable
// to a state vector.
//
// Without noise a value is computed exactly from the final state, term by term, through the
// bit-mask kernels (no term matrix, no temporary state). With an enabled noise model each term
// is estimated from sampled outcomes of the program with basis changes and measurements
// appended. Expectation values use the real part of each coefficient; applying an observable
// uses the whole coefficient.
#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/Variational/PauliKernels.h"
#include "Core/Variational/PauliOperator.h"

#include <complex>
#include <cstddef>
#include <string>
#include <vector>

namespace Arvane3 {

/// Masks of one term's letter map.
PauliTermMasks pauli_term_masks(const PauliTerm &term);

/// Re(coefficient) * <psi|P|psi> on the state as it is, normalised or not: an identity term
/// gives Re(coefficient) * <psi|psi>. Qubits from the state's qubit count up to 63 are taken in
/// |0> (a qubit no gate touched): a Z there reads +1, an X or Y makes the term 0. Serial for
/// threads <= 1, else a sum in `threads` parts, run by at most that many threads. A letter on qubit 64 or
/// beyond is refused (runtime error).
double pauli_term_expectation(const std::vector<std::complex<double>> &state, const PauliTerm &term,
                              std::size_t threads);

/// out += coefficient * P state, P taken on the state's qubits with the qubits beyond them in
/// |0> and projected back there (a term with an X or Y beyond the state adds nothing). `out`
/// is resized to at least the state's length. An identity term always runs in an OpenMP loop;
/// other terms run serially when threads <= 1.
void apply_pauli_term(const std::vector<std::complex<double>> &state, const PauliTerm &term,
                      std::vector<std::complex<double>> &out, std::size_t threads);

/// out := observable * state, in the sense of apply_pauli_term for each term (out resized to the
/// state's length; what it held is added to, so callers pass an empty vector). Every term is
/// checked before out is touched.
void apply_hamiltonian(const std::vector<std::complex<double>> &state, const PauliTermSum &observable,
                       std::vector<std::complex<double>> &out);

/// The expectation of `observable` on the state that `program` prepares from |0...0>.
/// - Without an enabled noise model: the program's gates run once and the value is taken exactly
///   from the final state, term by term, with min(used_threads, available threads) threads;
///   every term, identity terms included, on that state as it is (a projector leaves it
///   unnormalised).
/// - With an enabled model: each term with letters is estimated from `shots` noisy runs of the
///   gates followed by basis changes (H for X, RX(pi/2) for Y) and the program's measurements;
///   each qubit is read through the classical bit its measurement writes, and a letter on a
///   qubit of the program that no measurement reads out is refused. A program without
///   measurements gets every qubit q measured into classical bit q (with a warning on standard
///   error). A term without letters contributes its coefficient times the share of the shots
///   that kept an outcome (1 unless a projector ended shots), taken from the first term's run,
///   or from a run of the program alone when no term has letters; a state that is not finite
///   makes the value NaN there too. A projector (P0, P1, P00, P11) leaves the state with less
///   than norm 1: each shot goes on past it with the probability of the norm it kept and otherwise
///   records no outcome, and every term's value is divided by the shots run, so the sampled
///   value estimates the exact one on the state as it is. No shots with an enabled model is
///   refused (std::invalid_argument, without an error line).
/// In both cases a qubit beyond the program's (below 64) is one no gate touches and stays |0>.
/// Without noise a Z there reads +1 and a term with an X or Y there is 0. With noise such a
/// qubit is read like every other, through its basis change with the gate errors the model gives
/// that qubit and its readout matrix; being independent of the program's qubits, its average
/// reading is computed exactly on its own (no larger state) and multiplies the term's sampled
/// value: with every readout flipped, Z on such a qubit reads -1.
/// `backend` is "CPU" or "GPU" (refused where no device is found); any other text is refused.
/// Expectations use the real part of each coefficient.
double expval_pauli_operator(QProg program, const PauliOperator &observable, std::size_t shots, NoiseModel model,
                             std::size_t used_threads, std::string backend);
/// The same for a Hamiltonian.
double expval_hamiltonian(QProg program, const Hamiltonian &observable, std::size_t shots, NoiseModel model,
                          std::size_t used_threads, std::string backend);

} // namespace Arvane3
