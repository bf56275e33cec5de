#pragma once
// Dense references for the transpiler tests. The unitary of a pass's output is built here from
// each gate's kind, angles, qubits, controls and dagger flag with matrices written out in this
// file, never from the library's gate matrices; the input side uses QGate::matrix, the gate
// model's own (separately tested) definition of what a gate means.
#include "Core/QuantumCircuit/QuantumGate/QGate.h"

#include <Eigen/Core>

#include <cstddef>
#include <random>
#include <vector>

namespace ttest {

using Eigen::MatrixXcd;
using Qubits = std::vector<std::size_t>;

/// The matrix of an output gate on its targets, first target the most significant bit. Throws
/// for kinds a pass is not expected to emit.
MatrixXcd hand_matrix(const Arvane3::QGate &g);

bool has_hand_matrix(Arvane3::GateType kind);

/// Product, in application order, of output gates (hand matrices, or an oracle's own matrix,
/// controls and dagger applied; a kind without a hand matrix, which no pass emits but an input
/// gate kept as it is may have, through QGate::matrix)
/// over `qubits` (qubits[k] is bit k of the index).
MatrixXcd output_unitary(const std::vector<Arvane3::QGate> &gates, const Qubits &qubits);

/// The output gates applied to the columns of `states` (a matrix over `qubits`).
MatrixXcd apply_output(const std::vector<Arvane3::QGate> &gates, const Qubits &qubits, MatrixXcd states);

/// Product of input gates through QGate::matrix(true) over `qubits`.
MatrixXcd input_unitary(const std::vector<Arvane3::QGate> &gates, const Qubits &qubits);

/// `local` on `targets` (the first the most significant bit of `local`'s index) when every
/// control is 1, the identity otherwise, over `qubits`.
MatrixXcd controlled_matrix(const MatrixXcd &local, const Qubits &targets, const Qubits &controls,
                            const Qubits &qubits);

/// max |A − e^(iφ)·B| over the entries, with φ chosen from the largest entry of B.
double phase_distance(const MatrixXcd &A, const MatrixXcd &B);

/// Every gate acts on at most two qubits (targets plus controls).
bool all_at_most_two_qubits(const std::vector<Arvane3::QGate> &gates);

/// A Haar-like random unitary of the given dimension.
MatrixXcd random_unitary(Eigen::Index dim, std::mt19937_64 &rng);

} // namespace ttest
