#pragma once
// Which gate kinds on which qubits carry quantum errors, what those errors are, and which
// qubits are read out with errors. The producer of a model fills the fields directly.
#include "Core/Noise/QuantumError.h"
#include "Core/QuantumCircuit/ReadoutMatrix.h"

#include <cstdint>
#include <map>
#include <vector>

namespace Arvane3 {

struct SingleGateErrorEntry {
    std::vector<QuantumError> errors;
    std::int32_t qubit = -1;  // -1: any qubit
    GateType gate = GateType::GATE_UNDEFINED;
};

struct DoubleGateErrorEntry {
    std::vector<QuantumError> errors;
    std::int32_t second_qubit = -1;
    std::int32_t first_qubit = -1;  // both -1: any pair
    GateType gate = GateType::GATE_UNDEFINED;
};

class NoiseModel {
public:
    /// One-qubit kinds that carry errors, each with its qubits (empty: every qubit).
    std::map<GateType, std::vector<size_t>> single_gate_qubits;
    /// Two-qubit kinds that carry errors, each with the qubits allowed (empty: every pair).
    std::map<GateType, std::vector<size_t>> double_gate_qubits;
    /// Readout matrix per qubit; key -1 serves every qubit without an entry of its own.
    std::map<std::int32_t, ReadoutMatrix> readout_errors;
    bool flag = false;
    std::vector<SingleGateErrorEntry> single_gate_errors;
    std::vector<DoubleGateErrorEntry> double_gate_errors;

    /// True when the model lists any gate error or any readout error.
    bool is_enabled() const;

    /// Whether a gate of `kind` on `qubits` (controls first, then targets) carries errors.
    bool has_quantum_error(GateType kind, std::vector<size_t> qubits) const;
};

} // namespace Arvane3
