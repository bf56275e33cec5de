#pragma once
// Circuits: a named, ordered list of gates and nested circuits over a qubit register, with two
// deferred modifiers that take effect when the circuit is flattened into gates:
//  - dagger runs: consecutive stretches of the stored operations, end to end from the first,
//    whose operations are each to be inverted;
//  - control records: control qubits added after some operations, applied to a range of them.
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/QuantumCircuit/QuantumRegister.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace Arvane3 {

/// `count` consecutive operations, each inverted at flattening when `dagger` is set.
struct DaggerRun {
    std::uint64_t count = 0;
    bool dagger = false;
};

/// Control qubits that apply to the operations [first_operation, operation_count). A record is
/// opened over every operation the circuit holds; inverting the circuit maps its range onto the
/// same operations in their new positions.
struct ControlRecord {
    std::uint64_t operation_count = 0;
    std::vector<std::uint64_t> controls;
    std::uint64_t first_operation = 0;
};

class QCircuit;
/// One operation of a circuit: alternative 0 a gate, alternative 1 a nested circuit.
using QCircuitNode = std::variant<QGate, QCircuit>;

class QCircuit {
public:
    /// How many levels of circuits may be nested in one another (a circuit of gates only is one
    /// level). The walks over nested circuits (flattening, the qubit refresh, copies, the
    /// simulators' walkers) recurse once per level; the bound keeps them within any thread's
    /// stack, and appending a circuit that would nest deeper is refused.
    static constexpr std::uint64_t max_nesting_depth = 1000;

    QCircuit();
    explicit QCircuit(std::uint64_t qubit_count);

    /// Appends a gate, or a whole circuit as one operation (refused when the result would nest
    /// deeper than max_nesting_depth; the circuit is then unchanged).
    QCircuit &operator<<(QGate gate);
    QCircuit &operator<<(QCircuit circuit);

    /// Removes every operation. The runs and control records then cover nothing; the control
    /// qubits and the register stay.
    void clear();

    /// Brings the register up to date with every operation.
    void update_qubits();
    /// The circuit's control qubits followed by the qubits it acts on.
    std::vector<std::uint64_t> qubits();

    /// Adds control qubits to every operation the circuit holds now.
    QCircuit &control_in_place(const std::vector<std::uint64_t> &controls);
    /// Every control qubit the circuit has received.
    std::vector<std::uint64_t> control_qubits() const;

    /// Inverts the circuit: reverses the operations and marks each to be inverted.
    QCircuit &dagger_in_place();
    /// An inverted copy.
    QCircuit dagger() const;
    /// Whether the operation at `index` is to be inverted at flattening.
    bool is_dagger_at(std::uint64_t index) const;

    /// The circuit as plain gates, modifiers applied and nested circuits expanded; with
    /// `two_qubit_only` only the gates on exactly two qubits.
    std::vector<QGate> gate_operations(bool two_qubit_only) const;

    std::vector<DaggerRun> dagger_runs;
    QuantumRegister quantum_register;
    std::string name;
    std::vector<ControlRecord> control_records;
    std::vector<QCircuitNode> operations;
    std::uint64_t covered_count = 0;

private:
    /// Cuts runs and records back to the operations the circuit holds.
    void bound_modifiers_to_operations();
};

/// Levels of circuits in `circuit`: 1 for a circuit without nested circuits, one more per
/// level of nesting below it. Counted without recursion.
std::uint64_t nesting_depth(const QCircuit &circuit);

/// Expands a list of circuit operations into gates (nested circuits through their own
/// `gate_operations`).
std::vector<QGate> flatten_circuit_operations(const std::vector<QCircuitNode> &operations, bool two_qubit_only);

} // namespace Arvane3
