#pragma once
// Programs: a named, ordered list of operation nodes (gates, circuits, Kraus channels,
// measurements and nested programs) over a qubit register, with a condition checker.
#include "Core/QuantumCircuit/ConditionChecker.h"
#include "Core/QuantumCircuit/Karus.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/ReadoutMatrix.h"

#include <complex>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace Arvane3 {

/// A measurement of one qubit into one classical bit, with the readout matrix that says how the
/// measured outcome is reported (row r: weights of reporting 0 and 1 when the outcome is r).
class Measurement : public OperationBase {
public:
    using ReadoutMatrix = Arvane3::ReadoutMatrix;

    Measurement(std::uint64_t qubit, std::pair<std::uint64_t, std::uint64_t> qubit_cbit);

    /// The (qubit, classical bit) pair; the second member is the classical bit.
    std::pair<std::uint64_t, std::uint64_t> qubit_cbit() const { return m_qubit_cbit; }
    std::uint64_t qubit() const { return m_qubit; }
    /// The measured qubit alone.
    std::vector<std::uint64_t> qubits() const { return {m_qubit}; }

    /// The readout matrix. A matrix written through this reference is checked by the run that
    /// meets the measurement, before its first shot.
    ReadoutMatrix &readout_matrix() { return m_readout_matrix; }
    const ReadoutMatrix &readout_matrix() const { return m_readout_matrix; }
    /// Replaces the readout matrix by a copy of `matrix`, refusing one that no measurement can
    /// report through (check_readout_matrix), which leaves the measurement as it was.
    void set_readout_matrix(const ReadoutMatrix &matrix);

private:
    std::uint64_t m_qubit = 0;
    std::pair<std::uint64_t, std::uint64_t> m_qubit_cbit{0, 0};
    ReadoutMatrix m_readout_matrix{{1.0, 0.0}, {0.0, 1.0}};
};

class QProg;
/// One operation of a program: 0 gate, 1 circuit, 2 Kraus channel, 3 measurement, 4 program.
using QProgNode = std::variant<QGate, QCircuit, Karus, Measurement, QProg>;

class QProg {
public:
    /// How many levels of programs may be nested in one another (a program without nested
    /// programs is one level). The walks over nested programs (flattening, the qubit refresh,
    /// copies, destruction) recurse once per level; the bound keeps them within any thread's
    /// stack, and appending a program that would nest deeper is refused.
    static constexpr std::uint64_t max_nesting_depth = 1000;

    QProg();
    /// A program whose one node is a copy of `circuit`.
    QProg(const QCircuit &circuit);

    QProg &operator<<(QGate gate);
    QProg &operator<<(QCircuit circuit);
    QProg &operator<<(Karus channel);
    QProg &operator<<(Measurement measurement);
    /// Appends a node (a nested program is refused when the result would nest deeper than
    /// max_nesting_depth; the program is then unchanged).
    QProg &operator<<(QProgNode node);

    /// Nodes with circuits expanded into gates and nested programs opened in place.
    std::vector<QProgNode> flatten() const;
    /// As flatten, except that a nested dynamic program is kept whole as one node.
    std::vector<QProgNode> flatten_static() const;
    /// Every gate of the program, circuits and nested programs expanded. Refuses dynamic programs.
    std::vector<QGate> gate_operations(bool two_qubit_only) const;
    /// Copies of the program's own measurement nodes.
    std::vector<QProgNode> measure_nodes() const;
    /// The program's gates as a new circuit.
    QCircuit to_circuit() const;

    /// The used qubits in order of first use.
    std::vector<std::uint64_t> qubits();
    /// The highest used qubit plus one.
    std::uint64_t qubits_num();
    /// Takes the nodes appended since the last refresh into the register.
    void update_qubits();

    /// An equivalent program whose gates are blocks of at most `max_qubits` qubits, each fused
    /// into one gate, followed by copies of the measurement nodes.
    QProg collect_nq_blocks(int max_qubits) const;

    /// Applies one- and two-qubit gates in order to `state`, a vector over the local qubits;
    /// `local_index` gives the bit position of each qubit in the state index.
    static void get_circuit_state(std::vector<std::complex<double>> &state, const std::vector<QGate> &gates,
                                  const std::vector<std::uint64_t> &qubits,
                                  const std::unordered_map<std::int32_t, std::int32_t> &local_index);

    QuantumRegister quantum_register;
    std::vector<QProgNode> nodes;
    std::string name;
    bool dynamic = false;
    ConditionChecker checker;

private:
    /// One gate carrying the unitary of `gates` over `qubits` (sorted in place).
    static QGate fuse_block_to_gate(const std::vector<QGate> &gates, std::vector<std::uint64_t> &qubits);
};

} // namespace Arvane3
