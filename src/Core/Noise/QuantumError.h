#pragma once
// One quantum error of a noise model: either a table of Pauli strings with their probabilities,
// drawn afresh into a small circuit of X, Y and Z gates every time a gate carries it, or a list
// of Kraus operators that becomes a Kraus channel node after the gate.
#include "Core/QuantumCircuit/QuantumGate/GateType.h"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace Arvane3 {

class QCircuit;
class QGate;
class Karus;

using PauliTable = std::unordered_map<std::string, double>;

/// Whether every letter of `key` is I, X, Y or Z.
bool is_pauli_string(const std::string &key);
/// The refusal of a Pauli string with another letter.
std::string invalid_pauli_string_message(const std::string &key);

// The refusals of the Python builders, which take probabilities and complete Kraus sets only.

/// The Python builder's refusal of a Pauli table whose probabilities do not add up to 1.
inline constexpr const char *pauli_sum_message = "the probabilities must add up to 1";
/// The refusal of a Kraus channel without operators (the builders' and the runs' alike).
inline constexpr const char *kraus_empty_message = "a Kraus channel needs at least one operator";
/// The Python builder's refusal of Kraus operators that are not complete.
inline constexpr const char *kraus_incomplete_message =
    "Kraus operators must be complete: the sum of K^dagger K must be the identity";
/// How far the entries of the sum of K^dagger K may lie from the identity's for the Python
/// builder to take the operators as complete.
inline constexpr double kraus_completeness_tolerance = 1e-8;

// The refusals of the runs, for errors whose fields are set directly. A run takes a Pauli table's
// probabilities as weights, drawn in proportion, and Kraus sets that are not complete (a channel
// of several operators renormalises the one it chooses; one operator alone leaves the norm it
// gives the state, which is read as a projector's).

/// The refusal of a Pauli table whose weights add up to zero or beyond the largest double.
inline constexpr const char *pauli_weights_message =
    "the probabilities of a Pauli error must add up to a positive finite number (they are weights, drawn in "
    "proportion)";
/// The refusal of a one-qubit Pauli table whose own weights are sound but whose product table over
/// the two qubits of a gate overflows (weights of about 1.3e154 and more) or vanishes (about
/// 1.5e-162 and less): its strings could not be drawn in proportion on that gate.
inline constexpr const char *pauli_product_weights_message =
    "the product table of a one-qubit Pauli error over the gate's two qubits overflows or vanishes: the products "
    "of its probabilities must add up to a positive finite number";
/// The refusal of Kraus operators that are all zero.
inline constexpr const char *kraus_all_zero_message =
    "Kraus operators must not all be zero: they leave no state to go on with";
/// The refusal of Kraus operators whose K^dagger K all underflow to zero (entries of about 1.5e-162
/// and less): they take every state to zero, as operators that are all zero do.
inline constexpr const char *kraus_vanishing_message =
    "Kraus operators must not take every state to zero: their K^dagger K underflow to 0, which leaves no state "
    "to go on with";
/// The refusal of a channel of one operator that raises the norm of some state: no probability
/// could be read from the norm it leaves. An operator whose K^dagger K overflows (entries of about
/// 1.3e154 and more) raises every norm beyond any number.
inline constexpr const char *kraus_raises_norm_message =
    "a Kraus channel of one operator must not raise the norm of a state: K^dagger K must not exceed the identity";
/// The refusal of an operator of a channel of several whose K^dagger K overflows: its probability
/// on a state would not be a finite number.
inline constexpr const char *kraus_overflow_message =
    "a Kraus operator must not be so large that K^dagger K overflows: its probability on a state would not be a "
    "finite number";
/// The refusal of a channel that leaves the state without weight: no operator of several has a
/// positive probability on it, or the one operator takes it to zero.
inline constexpr const char *kraus_no_positive_probability_message =
    "Kraus channel has no operator of positive probability.";
/// How far the squared norm that a channel of one operator leaves a state of norm 1 may lie from
/// 1 and still be taken as 1 (the state is then renormalised, nothing drawn): operators complete
/// within kraus_completeness_tolerance give squared norms within 4 times that of 1 on four
/// dimensions, so every operator the Python builder takes as complete keeps every shot.
inline constexpr double one_operator_norm_tolerance = 1e-7;

/// What error_circuit draws from, prepared once for one error on given qubits: the running sums
/// of the table's probabilities and the gates of each Pauli string, in the table's iteration
/// order. A noisy run prepares one per error and qubits and draws from it at every shot without
/// building a circuit.
class PauliDraw {
public:
    /// Draws a string with `engine` (one output of it, as error_circuit's draw takes) and returns
    /// its gates.
    const std::vector<QGate> &draw(std::mt19937_64 &engine) const;

private:
    friend class QuantumError;
    std::vector<double> m_running;
    std::vector<std::vector<QGate>> m_gates;
};

class QuantumError {
public:
    /// The value of `kind` for a Pauli-string error; any other value is a Kraus channel.
    static constexpr std::int32_t PAULI_KIND = 2;

    /// 1 or 2: the number of qubits on which the error is defined.
    size_t qubits = 1;
    std::int32_t kind = 0;
    /// Each operator a 2^q x 2^q matrix (q = `qubits`) flattened row by row; bit 0 of its row
    /// and column index belongs to the first qubit the channel is applied to.
    std::vector<std::vector<std::complex<double>>> kraus_operators;
    /// Pauli strings, one letter per qubit ("I" the identity, "X", "Y" or "Z"; no other letter).
    PauliTable pauli_probabilities;

    /// A circuit of X, Y and Z gates on `qubits` for one Pauli string drawn from the table (the
    /// product table of a one-qubit error for two qubits). The whole table is checked before the
    /// draw, so a string that could never be applied is refused whatever its probability: every
    /// string must have one letter per qubit of the error, each I, X, Y or Z, every probability
    /// must be a finite non-negative number, and they must add up to a positive finite number,
    /// on two qubits those of the product table too (other sums are weights, drawn in
    /// proportion).
    QCircuit error_circuit(const std::vector<size_t> &qubits) const;

    /// The table error_circuit draws from on `qubits`, with its gates, checked as error_circuit
    /// checks it before its draw (check_pauli_table).
    PauliDraw pauli_draw(const std::vector<size_t> &qubits) const;

    /// The checks of the table for an error on `qubit_count` qubits that error_circuit and
    /// pauli_draw make before anything is drawn or built, with the same refusals.
    void check_pauli_table(size_t qubit_count) const;

    /// A Kraus channel of the operators on `qubits`: at least one operator, every operator a
    /// 2^k x 2^k matrix for the k given qubits with finite entries, whose K^dagger K has finite
    /// entries and a finite bound of its largest eigenvalue, and not all of them zero or so small
    /// that every K^dagger K underflows to zero (such a set would leave no state to go on with);
    /// one operator alone must not raise the norm of any state (K^dagger K at most the identity,
    /// within one_operator_norm_tolerance). Every refusal comes here, where the channel is built:
    /// a run checks the channels of its model before its first shot.
    Karus karus(const std::vector<size_t> &qubits) const;
};

/// Whether every entry of every operator is a finite number. A NaN passes every check made by
/// comparison (it compares false) and would spread through the state as ordinary-looking
/// numbers, so channels with one are refused wherever they are built or applied.
bool kraus_operators_finite(const std::vector<std::vector<std::complex<double>>> &operators);

/// The engine of the Pauli-string draws, created on first use and seeded from the clock; on a
/// thread with a shot engine installed (ScopedShotEngine), that engine.
std::mt19937_64 &pauli_engine();

/// True for the one-qubit kinds I, X, Y, Z, X1, Y1, Z1, H, T, S, P, RX, RY, RZ, RPHI, U1, U2,
/// U3 and U4.
bool is_single_qubit_gate(GateType kind);

/// Every key of `a` followed by every key of `b`, with the product of their probabilities.
PauliTable pauli_table_product(const PauliTable &a, const PauliTable &b);

} // namespace Arvane3
