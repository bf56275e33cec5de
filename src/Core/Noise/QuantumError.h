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

/// What error_circuit draws from, prepared once for one error on given qubits: the running sums
/// of the table's probabilities and the gates of each Pauli string, in the table's iteration
/// order. A noisy run prepares one per error and qubits and draws from it at every shot without
/// building a circuit.
class PauliDraw {
public:
    /// Draws a string with `engine` (one output of it, as error_circuit's draw takes) and returns
    /// its gates; a string whose length is not the number of qubits is refused when it is drawn,
    /// as error_circuit refuses it.
    const std::vector<QGate> &draw(std::mt19937_64 &engine) const;

private:
    friend class QuantumError;
    std::vector<double> m_running;
    std::vector<std::vector<QGate>> m_gates;
    /// Whether each string's length is the number of qubits.
    std::vector<bool> m_fits;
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
    /// Pauli strings, one letter per qubit ("X", "Y", "Z"; any other letter is the identity).
    PauliTable pauli_probabilities;

    /// A circuit of X, Y and Z gates on `qubits` for one Pauli string drawn from the table (the
    /// product table of a one-qubit error for two qubits). A probability that is negative or not
    /// finite is refused.
    QCircuit error_circuit(const std::vector<size_t> &qubits) const;

    /// The table error_circuit draws from on `qubits`, with its gates, checked as error_circuit
    /// checks it before its draw.
    PauliDraw pauli_draw(const std::vector<size_t> &qubits) const;

    /// A Kraus channel of the operators on `qubits`; every operator must be a 2^k x 2^k matrix
    /// for the k given qubits, with finite entries.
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
