#pragma once
// Uniformly controlled gates (multiplexers), uniformly controlled rotations and diagonal gates,
// decomposed into rotations, U4 gates and CNOTs.
//
// Control value: the controls read as a binary number with controls[0] as bit 0; entry j of a
// list of unitaries or angles belongs to control value j. A diagonal on a qubit list has its
// entry j on the basis state whose bit b is the state of qubits[b].
#include "Core/QuantumCircuit/QCircuit.h"

#include <Eigen/Core>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Arvane3 {

/// 2^k one-qubit U4 gates on the target separated by CNOTs, followed (unless up_to_diagonal)
/// by the diagonal that completes the multiplexer, as one nested circuit.
QCircuit uc_decomposition(std::vector<std::size_t> controls, std::size_t target,
                          const std::vector<Eigen::MatrixXcd> &unitaries, bool up_to_diagonal);

/// The single-qubit gates and the diagonal (over target and controls, target as bit 0) of a
/// multiplexer: 2^k gates and 2^(k+1) phases.
void uc_demultiplex(const std::vector<Eigen::MatrixXcd> &unitaries, std::vector<Eigen::MatrixXcd> &gates,
                    Eigen::VectorXcd &diagonal);

/// RY(angles[j]) on the target for control value j, as rotations and Gray-code CNOTs.
QCircuit uc_ry_circuit(std::vector<std::size_t> controls, std::size_t target, std::vector<double> angles);
/// RZ(angles[j]) on the target for control value j, as rotations and Gray-code CNOTs.
QCircuit uc_rz_circuit(std::vector<std::size_t> controls, std::size_t target, std::vector<double> angles);

/// A diagonal unitary as uniformly controlled RZ rotations, one level per qubit; the global
/// phase is dropped.
QCircuit diagonal_decomposition(std::vector<std::size_t> qubits, std::vector<std::complex<double>> diagonal);

/// The rotation angles that, interleaved with the Gray-code CNOTs, apply angles[j] for control
/// value j.
std::vector<double> uc_rotation_angles(std::vector<double> angles);

/// The 2^k Gray codes i XOR (i >> 1).
std::vector<std::int32_t> gray_code(unsigned k);

} // namespace Arvane3
