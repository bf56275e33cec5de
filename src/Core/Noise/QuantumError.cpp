#include "Core/Noise/QuantumError.h"

#include "Core/QuantumCircuit/Karus.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/Utilities/Random.h"
#include "Core/Utilities/Error.h"

#include <cmath>
#include <iterator>
#include <stdexcept>

namespace Arvane3 {

std::mt19937_64 &pauli_engine() {
    if (std::mt19937_64 *shot = shot_engine()) return *shot;
    static std::mt19937_64 engine(clock_seed());
    return engine;
}

namespace {
// Built while the library is loaded (Core/Utilities/ForkSafe.h).
[[maybe_unused]] const bool pauli_engine_built = (pauli_engine(), true);
} // namespace

QCircuit QuantumError::error_circuit(const std::vector<size_t> &targets) const {
    const size_t n = targets.size();
    if (n != 1 && n != 2) ARVANE_ERROR_AND_THROW(std::runtime_error, "error_ops and qubits error.");
    PauliTable product;
    const PauliTable *table = &pauli_probabilities;
    if (n == 1 && qubits != 1) ARVANE_ERROR_AND_THROW(std::runtime_error, "single gate quantum error qubits != 1.");
    if (n == 2) {
        if (qubits == 1) {
            product = pauli_table_product(pauli_probabilities, pauli_probabilities);
            table = &product;
        } else if (qubits != 2) {
            ARVANE_ERROR_AND_THROW(std::runtime_error, "single gate quantum error qubits != 1.");
        }
    }
    if (table->empty()) ARVANE_ERROR_AND_THROW(std::runtime_error, "pauli error table is empty.");

    std::vector<double> weights;
    weights.reserve(table->size());
    for (const auto &entry : *table) {
        if (!(std::isfinite(entry.second) && entry.second >= 0.0))
            ARVANE_ERROR_AND_THROW(std::runtime_error, "pauli error probability of \"" + entry.first +
                                                           "\" is not a finite non-negative number.");
        weights.push_back(entry.second);
    }
    const size_t index = pick_by_probability(pauli_engine(), weights);
    auto it = table->begin();
    std::advance(it, index);
    const std::string &key = it->first;
    if (key.size() != n) ARVANE_ERROR_AND_THROW(std::runtime_error, "error_ops and qubits error.");

    QCircuit circuit;
    for (size_t j = 0; j < n; ++j) {
        GateType kind;
        switch (key[j]) {
            case 'X': kind = GateType::X; break;
            case 'Y': kind = GateType::Y; break;
            case 'Z': kind = GateType::Z; break;
            default: continue;  // the identity
        }
        circuit << gate_implementation.implement(kind, {targets[j]}, {}, {});
    }
    return circuit;
}

Karus QuantumError::karus(const std::vector<size_t> &targets) const {
    // Each operator must act on exactly the given qubits: a one-qubit channel attached to a
    // two-qubit or controlled gate cannot be widened silently.
    const size_t expected = size_t(1) << (2 * targets.size());
    for (const auto &op : kraus_operators) {
        if (op.size() != expected) {
            ARVANE_ERROR_AND_THROW(std::runtime_error, "kraus operator size does not match the gate qubits.");
        }
    }
    if (!kraus_operators_finite(kraus_operators))
        ARVANE_ERROR_AND_THROW(std::runtime_error, "kraus operator has an entry that is not a finite number.");
    return Karus(targets, kraus_operators);
}

bool kraus_operators_finite(const std::vector<std::vector<std::complex<double>>> &operators) {
    for (const auto &op : operators)
        for (const auto &entry : op)
            if (!std::isfinite(entry.real()) || !std::isfinite(entry.imag())) return false;
    return true;
}

bool is_single_qubit_gate(GateType kind) {
    const auto v = gate_type_value(kind);
    return (v >= 2 && v <= 11) || (v >= 13 && v <= 21);
}

PauliTable pauli_table_product(const PauliTable &a, const PauliTable &b) {
    PauliTable product;
    for (const auto &[ka, pa] : a) {
        for (const auto &[kb, pb] : b) product[ka + kb] = pa * pb;
    }
    return product;
}

} // namespace Arvane3
