#include "Core/Noise/NoiseModel.h"

#include "Core/Utilities/Error.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Arvane3 {

void check_readout_matrix(const ReadoutMatrix &matrix) {
    if (matrix.size() != 2 || matrix[0].size() != 2 || matrix[1].size() != 2)
        ARVANE_ERROR_AND_THROW(std::runtime_error, readout_shape_message);
    for (const auto &row : matrix)
        for (double weight : row)
            if (!(std::isfinite(weight) && weight >= 0.0))
                ARVANE_ERROR_AND_THROW(std::runtime_error, "readout error weight is not a finite non-negative number.");
    for (const auto &row : matrix)
        if (!(row[0] + row[1] > 0.0)) ARVANE_ERROR_AND_THROW(std::runtime_error, readout_row_sum_message);
}

bool NoiseModel::is_enabled() const {
    return !single_gate_errors.empty() || !double_gate_errors.empty() || !readout_errors.empty();
}

bool NoiseModel::has_quantum_error(GateType kind, std::vector<size_t> qubits) const {
    auto holds = [](const std::vector<size_t> &list, size_t q) {
        return std::find(list.begin(), list.end(), q) != list.end();
    };
    if (is_single_qubit_gate(kind)) {
        auto it = single_gate_qubits.find(kind);
        if (it == single_gate_qubits.end()) return false;
        if (qubits.empty()) ARVANE_ERROR_AND_THROW(std::runtime_error, "error_ops and qubits error.");
        return it->second.empty() || holds(it->second, qubits[0]);
    }
    auto it = double_gate_qubits.find(kind);
    if (it == double_gate_qubits.end()) return false;
    // A kind listed for two-qubit errors needs a gate with at least two qubits to look up.
    if (qubits.size() < 2) ARVANE_ERROR_AND_THROW(std::runtime_error, "error_ops and qubits error.");
    return it->second.empty() || (holds(it->second, qubits[0]) && holds(it->second, qubits[1]));
}

} // namespace Arvane3
