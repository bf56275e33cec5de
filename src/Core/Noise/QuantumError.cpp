#include "Core/Noise/QuantumError.h"

#include "Core/QuantumCircuit/Karus.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/Utilities/Random.h"
#include "Core/Utilities/Error.h"

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <string>
#include <stdexcept>

namespace Arvane3 {

std::mt19937_64 &pauli_engine() {
    if (std::mt19937_64 *shot = shot_engine()) return *shot;
    static std::mt19937_64 engine(clock_seed());
    return engine;
}

namespace {
// Built while the library is loaded (Core/Utilities/ForkSafe.h).
[[maybe_unused]] const bool pauli_engine_built = (pauli_engine(), true);
} // namespace

namespace {

// Every refusal of a Pauli-string error is reported under the operation that draws it.
[[noreturn]] void error_circuit_failure(int line, const std::string &message) {
    write_error_line(__FILE__, line, "Arvane3::QuantumError::error_circuit()", message);
    throw std::runtime_error(message);
}

} // namespace

namespace {

/// K^dagger K of the operator (dim x dim, row by row).
Eigen::MatrixXcd gram_of(const std::vector<std::complex<double>> &op, size_t dim) {
    const auto d = static_cast<Eigen::Index>(dim);
    const Eigen::Map<const Eigen::Matrix<std::complex<double>, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> k(
        op.data(), d, d);
    return k.adjoint() * k;
}

/// The largest absolute row sum of a K^dagger K, which bounds its largest eigenvalue and so the
/// squared norm the operator gives any state of norm 1; infinite where an entry is not finite or
/// the sum overflows. For a positive semi-definite matrix it is at most dim times the largest
/// eigenvalue, so only operators that give some state a squared norm beyond a quarter of the
/// largest double have no finite bound.
double gram_bound(const Eigen::MatrixXcd &gram) {
    if (!gram.allFinite()) return HUGE_VAL;
    const double bound = gram.cwiseAbs().rowwise().sum().maxCoeff();
    return std::isfinite(bound) ? bound : HUGE_VAL;
}

/// Whether an operator whose K^dagger K is `gram`, with the finite bound `bound`, raises the
/// squared norm of some state beyond one_operator_norm_tolerance: whether the largest eigenvalue
/// exceeds 1 by more. The bound settles most operators (unitary ones, projectors, damped
/// identities) without solving for it; an eigenvalue that is not a finite number raises.
bool raises_some_norm(const Eigen::MatrixXcd &gram, double bound) {
    const double limit = 1.0 + one_operator_norm_tolerance;
    if (bound <= limit) return false;
    const double largest = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd>(gram, Eigen::EigenvaluesOnly)
                               .eigenvalues()
                               .maxCoeff();
    return !(largest <= limit);
}

} // namespace

bool is_pauli_string(const std::string &key) { return key.find_first_not_of("IXYZ") == std::string::npos; }

std::string invalid_pauli_string_message(const std::string &key) {
    return "invalid Pauli string '" + key + "': letters are I, X, Y and Z";
}

void QuantumError::check_pauli_table(size_t n) const {
    if (n != 1 && n != 2) error_circuit_failure(__LINE__, "error_ops and qubits error.");
    if (n == 1 && qubits != 1) error_circuit_failure(__LINE__, "single gate quantum error qubits != 1.");
    if (n == 2 && qubits != 1 && qubits != 2) error_circuit_failure(__LINE__, "single gate quantum error qubits != 1.");
    if (pauli_probabilities.empty()) error_circuit_failure(__LINE__, "pauli error table is empty.");

    // Every string of the error's own table, drawn or not: one letter per qubit of the error (so
    // one per given qubit, through the product table for a one-qubit error on two), each a
    // Pauli letter, with a probability that is a finite non-negative number.
    double total = 0.0;
    for (const auto &[key, p] : pauli_probabilities) {
        if (!(std::isfinite(p) && p >= 0.0))
            error_circuit_failure(__LINE__,
                                  "pauli error probability of \"" + key + "\" is not a finite non-negative number.");
        if (!is_pauli_string(key)) error_circuit_failure(__LINE__, invalid_pauli_string_message(key));
        if (key.size() != qubits) error_circuit_failure(__LINE__, "error_ops and qubits error.");
        total += p;
    }
    // The draw divides every weight by their sum: weights that are all zero leave nothing to draw
    // in proportion to, and finite weights may add up to infinity.
    if (!(total > 0.0 && std::isfinite(total))) error_circuit_failure(__LINE__, pauli_weights_message);
    // A one-qubit error on two qubits draws from the product table, whose products may overflow,
    // or vanish, where the weights themselves do not: the same table runs on a one-qubit gate.
    if (n == 2 && qubits == 1) {
        double product_total = 0.0;
        for (const auto &entry : pauli_table_product(pauli_probabilities, pauli_probabilities))
            product_total += entry.second;
        if (!(product_total > 0.0 && std::isfinite(product_total)))
            error_circuit_failure(__LINE__, pauli_product_weights_message);
    }
}

PauliDraw QuantumError::pauli_draw(const std::vector<size_t> &targets) const {
    const size_t n = targets.size();
    check_pauli_table(n);
    PauliTable product;
    const PauliTable *table = &pauli_probabilities;
    if (n == 2 && qubits == 1) {
        product = pauli_table_product(pauli_probabilities, pauli_probabilities);
        table = &product;
    }

    std::vector<double> weights;
    weights.reserve(table->size());
    for (const auto &entry : *table) weights.push_back(entry.second);
    PauliDraw draw;
    draw.m_running = running_weights(weights);
    draw.m_gates.reserve(table->size());
    for (const auto &entry : *table) {
        const std::string &key = entry.first;
        std::vector<QGate> &gates = draw.m_gates.emplace_back();
        for (size_t j = 0; j < n; ++j) {
            GateType kind;
            switch (key[j]) {
                case 'X': kind = GateType::X; break;
                case 'Y': kind = GateType::Y; break;
                case 'Z': kind = GateType::Z; break;
                default: continue;  // the identity
            }
            gates.push_back(gate_implementation.implement(kind, {targets[j]}, {}, {}));
        }
    }
    return draw;
}

const std::vector<QGate> &PauliDraw::draw(std::mt19937_64 &engine) const {
    return m_gates[pick_from_running(engine, m_running)];
}

QCircuit QuantumError::error_circuit(const std::vector<size_t> &targets) const {
    const PauliDraw table = pauli_draw(targets);
    QCircuit circuit;
    for (const QGate &gate : table.draw(pauli_engine())) circuit << gate;
    return circuit;
}

Karus QuantumError::karus(const std::vector<size_t> &targets) const {
    // Each operator must act on exactly the given qubits: a one-qubit channel attached to a
    // two-qubit or controlled gate cannot be widened silently.
    if (kraus_operators.empty()) ARVANE_ERROR_AND_THROW(std::runtime_error, kraus_empty_message);
    const size_t expected = size_t(1) << (2 * targets.size());
    for (const auto &op : kraus_operators) {
        if (op.size() != expected) {
            ARVANE_ERROR_AND_THROW(std::runtime_error, "kraus operator size does not match the gate qubits.");
        }
    }
    if (!kraus_operators_finite(kraus_operators))
        ARVANE_ERROR_AND_THROW(std::runtime_error, "kraus operator has an entry that is not a finite number.");
    // Operators that are all zero take every state to zero: no outcome could be drawn after them.
    const bool all_zero = std::all_of(kraus_operators.begin(), kraus_operators.end(), [](const auto &op) {
        return std::all_of(op.begin(), op.end(), [](std::complex<double> entry) { return entry == 0.0; });
    });
    if (all_zero) ARVANE_ERROR_AND_THROW(std::runtime_error, kraus_all_zero_message);
    // The runs read every operator's probability on a state from the squared norm of its image,
    // which K^dagger K gives: where K^dagger K overflows, that is not a finite number (every run
    // would stop at the channel), and where every K^dagger K underflows to zero the operators take
    // every state to zero, as operators that are all zero do. One operator alone is applied as it
    // is, and the norm it leaves is read as the probability of going on: one that raises the norm
    // of some state, by any amount or beyond every number, has none.
    const size_t dim = size_t(1) << targets.size();
    bool every_gram_zero = true;
    for (const auto &op : kraus_operators) {
        const Eigen::MatrixXcd gram = gram_of(op, dim);
        const double bound = gram_bound(gram);
        const bool one = kraus_operators.size() == 1;
        if (!std::isfinite(bound))
            ARVANE_ERROR_AND_THROW(std::runtime_error, one ? kraus_raises_norm_message : kraus_overflow_message);
        if (bound > 0.0) every_gram_zero = false;
        if (one && raises_some_norm(gram, bound)) ARVANE_ERROR_AND_THROW(std::runtime_error, kraus_raises_norm_message);
    }
    if (every_gram_zero) ARVANE_ERROR_AND_THROW(std::runtime_error, kraus_vanishing_message);
    return Karus(targets, kraus_operators);
}

bool kraus_operators_finite(const std::vector<std::vector<std::complex<double>>> &operators) {
    for (const auto &op : operators)
        for (const auto &entry : op)
            if (!std::isfinite(entry.real()) || !std::isfinite(entry.imag())) return false;
    return true;
}

bool is_single_qubit_gate(GateType kind) {
    const auto v = gate_type_value(kind);
    return (v >= 2 && v <= 11) || (v >= 13 && v <= 21);
}

PauliTable pauli_table_product(const PauliTable &a, const PauliTable &b) {
    PauliTable product;
    for (const auto &[ka, pa] : a) {
        for (const auto &[kb, pb] : b) product[ka + kb] = pa * pb;
    }
    return product;
}

} // namespace Arvane3
