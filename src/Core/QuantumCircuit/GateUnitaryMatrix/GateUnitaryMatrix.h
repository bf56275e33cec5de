#pragma once
// The unitary matrix of every gate kind: the constant store, the angle builders and the two
// routines that hand out a gate's bare matrix in its own qubit order and in ascending order.
//
// Own order: the first listed qubit is the most significant bit of the row and column index.
// Ascending order: the lowest qubit is the least significant bit, as in the state vector.
#include "Core/QuantumCircuit/QuantumGate/QGate.h"

#include <Eigen/Core>

#include <functional>
#include <unordered_map>
#include <vector>

namespace Arvane3 {

/// One matrix per gate kind without angles.
struct ConstantGateMatrices {
    Eigen::Matrix2cd P0, P1;
    Eigen::Matrix4cd P00, P11;
    Eigen::Matrix2cd I, X, Y, Z, X1, Y1, Z1, H, T, S;
    Eigen::Matrix4cd CZ, CNOT, SWAP, ISWAP, SQISWAP;
    Eigen::MatrixXcd TOFFOLI;  // 8x8: controls on the two most significant bits
};

/// The store, built on first use (thread-safe) and never changed.
const ConstantGateMatrices &constant_gate_matrices();
/// Fills every member of `store`.
void build_constant_gate_matrices(ConstantGateMatrices &store);

// One-angle builders.
Eigen::Matrix2cd P_matrix(double theta);
Eigen::Matrix2cd RX_matrix(double theta);
Eigen::Matrix2cd RY_matrix(double theta);
Eigen::Matrix2cd RZ_matrix(double theta);
Eigen::Matrix2cd U1_matrix(double theta);
Eigen::Matrix4cd CP_matrix(double theta);
Eigen::Matrix4cd RYY_matrix(double theta);
Eigen::Matrix4cd RXX_matrix(double theta);
Eigen::Matrix4cd RZZ_matrix(double theta);
/// c·I − i·s·(X ⊗ Z): X on the first listed (more significant) qubit.
Eigen::Matrix4cd RZX_matrix(double theta);

// Builders with several angles, in the gate's parameter order.
Eigen::Matrix2cd RPHI_matrix(double theta, double phi);
Eigen::Matrix2cd U2_matrix(double phi, double lambda);
Eigen::Matrix2cd U3_matrix(double theta, double phi, double lambda);
/// e^(iα)·RZ(β)·RY(γ)·RZ(δ).
Eigen::Matrix2cd U4_matrix(double alpha, double beta, double gamma, double delta);
Eigen::Matrix4cd CU_matrix(double alpha, double beta, double gamma, double delta);

/// [[I, 0], [0, U]]: the more significant qubit controls.
Eigen::Matrix4cd controlled_matrix_high_control(const Eigen::Matrix2cd &u);
/// U on indices 1 and 3: the less significant qubit controls.
Eigen::Matrix4cd controlled_matrix_low_control(const Eigen::Matrix2cd &u);

/// Gate kind -> builder of its matrix from the gate's first angle (the ten one-angle kinds).
using GateWithOneArgFunctions = std::unordered_map<GateType, std::function<Eigen::MatrixXcd(double)>>;
GateWithOneArgFunctions make_gate_with_one_arg_functions();

/// The bare matrix of a kind in the gate's own qubit order.
Eigen::MatrixXcd get_unitary_matrix(GateType type, std::vector<double> params);
/// The bare matrix of a gate over its targets in ascending qubit order.
Eigen::MatrixXcd get_unitary_matrix_order(const QGate &gate, std::vector<double> params);
/// Whether get_unitary_matrix_order(gate, its angles) is the gate's own matrix
/// (QGate::matrix_not_expanded) whatever the order of its targets: every kind but those whose
/// matrix it builds for that order (CNOT, CU, RZX, TOFFOLI, and ORACLE on more than one target).
bool order_matrix_is_own_matrix(const QGate &gate);

} // namespace Arvane3
