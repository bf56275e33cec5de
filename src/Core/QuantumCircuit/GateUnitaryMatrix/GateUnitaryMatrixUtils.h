#pragma once
// Widening a target matrix over control qubits.
#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <vector>

namespace Arvane3 {
namespace GateUnitaryMatrixUtils {

/// The matrix over controls and targets together (ascending qubit order, lowest qubit the least
/// significant bit) that applies `u` to the targets where every control is 1 and is the identity
/// elsewhere. `u` is over the targets in ascending order. Throws std::runtime_error when `u` is
/// not square, is not of side 2^(number of targets), when a qubit is repeated or is both a
/// control and a target, or when the total is too large to index.
Eigen::MatrixXcd get_multi_controlled_unitary(const Eigen::MatrixXcd &u,
                                              const std::vector<std::uint64_t> &controls,
                                              const std::vector<std::uint64_t> &targets);

/// Every text obtained by setting the '0' characters of `pattern` to 0 or 1, in counting order
/// with the leftmost '0' position varying slowest.
std::vector<std::string> expand_target_bit_patterns(const std::string &pattern);

} // namespace GateUnitaryMatrixUtils
} // namespace Arvane3
