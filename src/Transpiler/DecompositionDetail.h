#pragma once
// Helpers shared by the decomposition source files (not part of the public API).
#include <Eigen/Core>

namespace Arvane3::detail {

/// The unitary nearest to m: P·Qᴴ from its singular value decomposition m = P·Σ·Qᴴ.
Eigen::MatrixXcd closest_unitary(const Eigen::MatrixXcd &m);

} // namespace Arvane3::detail
