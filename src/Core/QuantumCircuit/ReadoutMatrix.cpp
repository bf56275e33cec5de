#include "Core/QuantumCircuit/ReadoutMatrix.h"

#include "Core/Utilities/Error.h"

#include <cmath>
#include <stdexcept>

namespace Arvane3 {

void check_readout_matrix(const ReadoutMatrix &matrix) {
    if (matrix.size() != 2 || matrix[0].size() != 2 || matrix[1].size() != 2)
        ARVANE_ERROR_AND_THROW(std::runtime_error, readout_shape_message);
    for (const auto &row : matrix)
        for (double weight : row)
            if (!(std::isfinite(weight) && weight >= 0.0))
                ARVANE_ERROR_AND_THROW(std::runtime_error, readout_weight_message);
    // Two finite weights may still add up to infinity: the draw divides by their sum.
    for (const auto &row : matrix) {
        const double sum = row[0] + row[1];
        if (!(sum > 0.0 && std::isfinite(sum))) ARVANE_ERROR_AND_THROW(std::runtime_error, readout_weights_message);
    }
}

} // namespace Arvane3
