/*
 * Answers whether a model lists any noise, and whether a gate kind on given qubits is listed for
 * errors. The answer comes only from the qubit tables single_gate_qubits and double_gate_qubits;
 * the error entries that NoiseCircuit searches afterwards are not read here.
 */
#include "Core/Noise/NoiseModel.h"

#include "Core/Utilities/Error.h"

#include <algorithm>
#include <stdexcept>

namespace Arvane3 {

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
    // Both of the first two qubits must be listed, in either order. With the list {0, 1, 2},
    // qubits [2, 0] give true and [2, 3] give false.
    return it->second.empty() || (holds(it->second, qubits[0]) && holds(it->second, qubits[1]));
}

} // namespace Arvane3
