/*
 * Builds the dense matrix of a multi-controlled gate. The sorted qubit list becomes a text with
 * one mark per qubit, control or target. Every text with all controls set to 1 is expanded and
 * read as a row/column index, and the indices are sorted. U is then written onto those rows and
 * columns of an identity matrix.
 */
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrixUtils.h"

#include "Core/Utilities/Error.h"

#include <algorithm>
#include <stdexcept>

namespace Arvane3 {
namespace GateUnitaryMatrixUtils {

namespace {

// Above this many qubits the dense matrix cannot be indexed (its entry count overflows).
constexpr std::size_t kMaxControlledQubits = 31;

// Depth-first over the '0' positions, 0 before 1, so the leftmost position varies slowest. Each
// position is reset to '0' on return, so `text` comes back unchanged.
void expand_patterns(const std::vector<std::size_t> &zero_positions, std::size_t depth, std::string &text,
                     std::vector<std::string> &out) {
    if (depth == zero_positions.size()) {
        out.push_back(text);
        return;
    }
    const std::size_t pos = zero_positions[depth];
    text[pos] = '0';
    expand_patterns(zero_positions, depth + 1, text, out);
    text[pos] = '1';
    expand_patterns(zero_positions, depth + 1, text, out);
    text[pos] = '0';
}

} // namespace

std::vector<std::string> expand_target_bit_patterns(const std::string &pattern) {
    std::vector<std::size_t> zero_positions;
    for (std::size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] == '0') zero_positions.push_back(i);
    std::vector<std::string> out;
    // Reserves 2^k results for k free positions, capped at 2^20 so that a long pattern does not
    // reserve a huge block up front.
    out.reserve(std::size_t{1} << std::min<std::size_t>(zero_positions.size(), 20));
    std::string text = pattern;
    expand_patterns(zero_positions, 0, text, out);
    return out;
}

Eigen::MatrixXcd get_multi_controlled_unitary(const Eigen::MatrixXcd &u, const std::vector<std::uint64_t> &controls,
                                              const std::vector<std::uint64_t> &targets) {
    const std::size_t n = controls.size() + targets.size();
    if (u.rows() != u.cols()) {
        ARVANE_ERROR_AND_THROW_AT("GateUnitaryMatrixUtils", 71, std::runtime_error, "matrix U not square");
    }
    if (n > kMaxControlledQubits) {
        ARVANE_ERROR_AND_THROW(std::runtime_error, "too many qubits for a controlled matrix");
    }
    // U must fill exactly the target block; a larger U would be written outside the result.
    if (u.rows() != (Eigen::Index{1} << targets.size())) {
        ARVANE_ERROR_AND_THROW(std::runtime_error, "matrix U size does not match the target qubits");
    }
    std::vector<std::uint64_t> qubits(controls);
    qubits.insert(qubits.end(), targets.begin(), targets.end());
    std::sort(qubits.begin(), qubits.end());
    if (std::adjacent_find(qubits.begin(), qubits.end()) != qubits.end()) {
        ARVANE_ERROR_AND_THROW(std::runtime_error, "control and target qubits must be distinct");
    }

    const Eigen::Index dim = Eigen::Index{1} << n;
    Eigen::MatrixXcd result = Eigen::MatrixXcd::Identity(dim, dim);

    // One character per qubit, highest qubit first: '1' for a control, '0' for a target.
    std::string pattern;
    pattern.reserve(n);
    for (auto it = qubits.rbegin(); it != qubits.rend(); ++it)
        pattern.push_back(std::find(targets.begin(), targets.end(), *it) == targets.end() ? '1' : '0');

    // Example: controls {0}, targets {1} give pattern "01". It expands to "01" and "11", so h =
    // [1, 3], and U lands on rows and columns 1 and 3, the states where qubit 0 is set.
    std::vector<Eigen::Index> h;
    for (const auto &text : expand_target_bit_patterns(pattern)) {
        Eigen::Index value = 0;
        for (const char c : text) value = (value << 1) | (c == '1' ? 1 : 0);
        h.push_back(value);
    }
    // Ascending order makes h[i] the index whose target bits, with the lowest target qubit least
    // significant, read i. This matches U's ascending target order.
    std::sort(h.begin(), h.end());

    // Every other entry keeps its identity value, so a state with any control at 0 is left
    // unchanged.
    for (Eigen::Index j = 0; j < u.cols(); ++j)
        for (Eigen::Index i = 0; i < u.rows(); ++i)
            result(h[static_cast<std::size_t>(i)], h[static_cast<std::size_t>(j)]) = u(i, j);
    return result;
}

} // namespace GateUnitaryMatrixUtils
} // namespace Arvane3
