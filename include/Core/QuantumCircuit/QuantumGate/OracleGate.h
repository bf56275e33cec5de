#pragma once
// Gates made back from matrices: an ORACLE gate carrying any unitary, and one-qubit U4 and U3
// gates equal to a given 2x2 unitary.
#include "Core/QuantumCircuit/QuantumGate/QGate.h"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace Arvane3 {

/// An ORACLE gate on `qubits` holding `matrix`. Refuses a matrix that is not square or not
/// unitary to oracle_unitary_tolerance (std::invalid_argument "Non-unitary matrix for
/// QOracle-gate." followed by how far it is, with digits enough to read above the tolerance, and
/// the tolerance; or by the first column, counted from 0, whose norm is too near zero for a
/// figure or whose squared norm overflows), one that is not 2^n x 2^n for n qubits
/// (std::runtime_error "Error: QOracle matrix size" followed by the size needed, with its article,
/// and the size given) and repeated qubits (std::invalid_argument, after an error line).
/// A matrix unitary only to the tolerance is applied as its polar factor (QGate's oracle
/// constructor).
QGate Oracle(const std::vector<std::uint64_t> &qubits, const Eigen::MatrixXcd &matrix);

/// A U4 gate whose four angles reproduce the unitary `matrix` exactly, global phase included.
QGate U4(std::uint64_t qubit, const Eigen::Matrix2cd &matrix);

/// A U3 gate equal to the unitary `matrix` up to a global phase.
QGate U3_from_matrix(std::uint64_t qubit, const Eigen::Matrix2cd &matrix);

} // namespace Arvane3
