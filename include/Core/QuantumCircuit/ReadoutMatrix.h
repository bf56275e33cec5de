#pragma once
// Readout matrices: how a measurement reports its outcome. Row r holds the weights with which a
// measured outcome r is reported as 0 (column 0) and as 1 (column 1); the weights of a row are
// drawn in proportion. A measurement's own matrix and the matrices of a noise model are checked
// alike, with the same refusals.
#include <vector>

namespace Arvane3 {

using ReadoutMatrix = std::vector<std::vector<double>>;

/// The refusal of a readout matrix that is not 2x2.
inline constexpr const char *readout_shape_message =
    "a readout matrix is 2x2: row r holds the probabilities of reading 0 and 1 when the outcome is r";
/// The refusal of a weight that is not a finite non-negative number.
inline constexpr const char *readout_weight_message = "readout error weight is not a finite non-negative number.";
/// The refusal of a row whose weights add up to zero or beyond the largest double: no outcome
/// could be drawn in proportion to them.
inline constexpr const char *readout_weights_message =
    "each row of a readout matrix must add up to a positive finite number (its weights are drawn in proportion)";
/// The Python builder's refusal of a row that does not add up to 1 (it takes probabilities only).
inline constexpr const char *readout_row_sum_message = "each row of a readout matrix must add up to 1";

/// Refuses a readout matrix that a measurement cannot report through: one that is not 2x2, a
/// weight that is not a finite non-negative number, or a row whose weights add up to zero or to
/// more than the largest double. Other rows are weights, drawn in proportion.
void check_readout_matrix(const ReadoutMatrix &matrix);

} // namespace Arvane3
