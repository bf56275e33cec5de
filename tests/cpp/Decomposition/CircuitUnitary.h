#pragma once
// The unitary of a list of emitted gates, built in the test from each gate's kind, angles,
// qubits, controls and dagger flag (not from the library's gate matrices).
#include "Core/QuantumCircuit/QCircuit.h"
#include "TestMatrices.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace dtest {

/// The matrix of a gate on its targets, first target the most significant bit.
MatrixXcd local_matrix(const Arvane3::QGate &g);

/// Applies the gate, controls and dagger included, to the rows of `u` (a matrix over `qubits`,
/// qubits[k] is bit k of the row index): u ← G·u.
void apply_gate(const Arvane3::QGate &g, const std::vector<std::size_t> &qubits, MatrixXcd &u);

/// The product of the gates in application order.
MatrixXcd circuit_unitary(const std::vector<Arvane3::QGate> &gates, const std::vector<std::size_t> &qubits);
MatrixXcd circuit_unitary(const Arvane3::QCircuit &c, const std::vector<std::size_t> &qubits);

int count_kind(const std::vector<Arvane3::QGate> &gates, Arvane3::GateType kind);

} // namespace dtest
