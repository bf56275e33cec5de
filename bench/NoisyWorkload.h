#pragma once
// The noisy workload the shot benchmarks share: two layers of RY and a CNOT ladder, every qubit
// measured, and a one-qubit depolarising error after each RY and CNOT.
#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"

#include <cstddef>

namespace bench_workload {

using namespace Arvane3;

inline QProg noisy_program(std::size_t n) {
    QProg p;
    for (int layer = 0; layer < 2; ++layer) {
        for (std::size_t q = 0; q < n; ++q) p << RY(q, 0.3 + 0.1 * double(q + layer));
        for (std::size_t q = 0; q + 1 < n; ++q) p << CNOT(q, q + 1);
    }
    for (std::size_t q = 0; q < n; ++q) p << Measurement(q, {q, q});
    return p;
}

inline NoiseModel depolarising_model() {
    QuantumError depolarising;
    depolarising.qubits = 1;
    depolarising.kind = QuantumError::PAULI_KIND;
    depolarising.pauli_probabilities = {{"I", 0.97}, {"X", 0.01}, {"Y", 0.01}, {"Z", 0.01}};
    NoiseModel model;
    model.single_gate_qubits[GateType::RY] = {};
    model.single_gate_errors.push_back({{depolarising}, -1, GateType::RY});
    model.double_gate_qubits[GateType::CNOT] = {};
    model.double_gate_errors.push_back({{depolarising}, -1, -1, GateType::CNOT});
    return model;
}

} // namespace bench_workload
