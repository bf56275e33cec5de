#include "Core/QuantumCircuit/QuantumGate/QGate.h"

#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrixUtils.h"
#include "Core/Utilities/Error.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <exception>
#include <limits>
#include <stdexcept>

namespace Arvane3 {

const PauliGenerators &pauli_generators() {
    static const PauliGenerators generators = [] {
        const std::complex<double> i(0.0, 1.0);
        PauliGenerators g;
        g.iX << 0.0, i, i, 0.0;
        g.iY << 0.0, 1.0, -1.0, 0.0;
        // The product keeps the sign of zero that i·(-1) gives in the real part of (1,1).
        g.iZ << i, 0.0, 0.0, i * std::complex<double>(-1.0, 0.0);
        return g;
    }();
    return generators;
}

namespace {
// Built while the library is loaded (Core/Utilities/ForkSafe.h): a fork while another thread
// built one on first use would leave it half built for good in the child.
[[maybe_unused]] const bool generators_built = (pauli_generators(), true);
} // namespace

OperationBase::OperationBase(std::string name, std::uint32_t operation_type)
    : m_name(std::move(name)), m_operation_type(operation_type) {}

namespace {

bool is_matrix_kind(GateType type) {
    const auto v = gate_type_value(type);
    return (v >= 0 && v <= 11) || (v >= 13 && v <= 37);
}

bool refuses_control(GateType type) { return gate_type_value(type) >= gate_type_value(GateType::BARRIER); }

// Truncated log2 of a matrix side; -1 for an empty side, which no target count matches.
long oracle_side_log2(Eigen::Index side) {
    if (side <= 0) return -1;
    return static_cast<long>(std::log2(static_cast<double>(side)));
}

} // namespace

QGate::QGate(GateType type, std::vector<std::uint64_t> qubits, std::vector<double> params)
    : OperationBase(gate_type_name(type), 0), m_gate_type(type), m_parameters(std::move(params)) {
    m_target_qubits = std::move(qubits);
}

QGate::QGate(GateType type, std::vector<std::uint64_t> qubits, std::vector<std::uint64_t> controls,
             std::vector<double> params)
    : OperationBase(gate_type_name(type), 0), m_gate_type(type), m_parameters(std::move(params)) {
    m_target_qubits = std::move(qubits);
    m_control_qubits = std::move(controls);
}

namespace {

// The test's figure over M^dagger M: |g_ii - 1| / min(g_ii, 1) on the diagonal, |g_ij| off it.
double unitarity_distance(const Eigen::MatrixXcd &gram) {
    double distance = 0.0;
    for (Eigen::Index c = 0; c < gram.cols(); ++c) {
        for (Eigen::Index r = 0; r < gram.rows(); ++r) {
            double d;
            if (r == c) {
                const double squared_norm = gram(r, c).real();
                d = std::abs(squared_norm - 1.0) / std::min(squared_norm, 1.0);
                if (!(squared_norm > 0.0)) d = std::numeric_limits<double>::infinity();
            } else {
                d = std::abs(gram(r, c));
            }
            distance = std::max(distance, d);
        }
    }
    return distance;
}

// A matrix this close to unitary is unitary to rounding (a unitary built in double precision
// reviews at about 1e-15 up to 2^8 x 2^8) and is applied as it is.
constexpr double rounding_unitary_distance = 1e-14;

// The unitary polar factor of a matrix that passed the unitarity test, by the Newton-Schulz
// iteration X <- X (3I - X^dagger X) / 2. It keeps the singular vectors and moves every singular
// value s to s (3 - s^2) / 2: with e = s^2 - 1, the new e is -(3/4) e^2 (1 - e/3), so the Frobenius
// norm f of X^dagger X - I (which bounds every e) becomes at most (3/4) f^2 (1 + f). From the
// test's tolerance two steps reach rounding, at any size. The first step reuses the review's
// product; the iteration stops once the bound says the step just taken reached rounding, or the
// product shows it.
Eigen::MatrixXcd nearest_unitary(const Eigen::MatrixXcd &matrix, const UnitarityReview &review) {
    const auto identity = Eigen::MatrixXcd::Identity(matrix.rows(), matrix.cols());
    Eigen::MatrixXcd x = matrix;
    Eigen::MatrixXcd gram = review.gram;
    double f = (gram - identity).norm();
    for (int step = 0; step < 8; ++step) {
        x = (0.5 * x) * (3.0 * identity - gram);
        if (0.75 * f * f * (1.0 + f) <= 1e-16) break;
        gram.noalias() = x.adjoint() * x;
        if (unitarity_distance(gram) <= rounding_unitary_distance) break;
        f = (gram - identity).norm();
    }
    return x;
}

} // namespace

UnitarityReview review_unitarity(const Eigen::MatrixXcd &matrix) {
    UnitarityReview review;
    if (matrix.rows() != matrix.cols() || !matrix.allFinite()) {
        review.distance = std::numeric_limits<double>::infinity();
        return review;
    }
    review.gram.noalias() = matrix.adjoint() * matrix;
    review.distance = unitarity_distance(review.gram);
    return review;
}

QGate::QGate(const Eigen::MatrixXcd &matrix, std::vector<std::uint64_t> qubits)
    : QGate(matrix, std::move(qubits), review_unitarity(matrix)) {}

QGate::QGate(const Eigen::MatrixXcd &matrix, std::vector<std::uint64_t> qubits, UnitarityReview review)
    : OperationBase("ORACLE", 0), m_gate_type(GateType::ORACLE), m_oracle_matrix(matrix) {
    m_target_qubits = std::move(qubits);
    const long rows = oracle_side_log2(m_oracle_matrix.rows());
    const long cols = oracle_side_log2(m_oracle_matrix.cols());
    if (rows < 0 || rows != cols || static_cast<std::uint64_t>(rows) != m_target_qubits.size()) {
        ARVANE_ERROR_AND_THROW_AT("QGate", 44, std::runtime_error, "Oracle gate arg error.");
    }
    // Judged once per oracle, so that no road tests the matrix again.
    m_oracle_unitary = review.accepted();
    if (m_oracle_unitary && review.distance > rounding_unitary_distance) {
        m_oracle_given = std::move(m_oracle_matrix);
        m_oracle_matrix = nearest_unitary(m_oracle_given, review);
    }
}

QGate make_oracle_gate(const std::vector<std::uint64_t> &qubits, const Eigen::MatrixXcd &matrix) {
    return QGate(matrix, qubits);
}

std::vector<std::uint64_t> QGate::qubits() const {
    std::vector<std::uint64_t> all;
    all.reserve(m_control_qubits.size() + m_target_qubits.size());
    all.insert(all.end(), m_control_qubits.begin(), m_control_qubits.end());
    all.insert(all.end(), m_target_qubits.begin(), m_target_qubits.end());
    return all;
}

QGate QGate::dagger() const {
    QGate copy(*this);
    copy.m_is_dagger = !m_is_dagger;
    return copy;
}

QGate &QGate::dagger_in_place() {
    m_is_dagger = !m_is_dagger;
    return *this;
}

QGate &QGate::set_dagger(bool is_dagger) {
    m_is_dagger = is_dagger;
    return *this;
}

QGate QGate::control(const std::vector<std::uint64_t> &controls) const {
    if (refuses_control(m_gate_type)) {
        throw std::runtime_error(fmt::format("Gate {} not support control.", gate_type_name(m_gate_type)));
    }
    QGate copy(*this);
    copy.m_control_qubits = controls;
    return copy;
}

QGate QGate::control(std::uint64_t qubit) const {
    // A gate without targets has nothing the control could collide with.
    if (!m_target_qubits.empty() && qubit == m_target_qubits.front()) {
        throw std::runtime_error("Control error!!!!");
    }
    QGate copy(*this);
    copy.m_control_qubits = {qubit};
    return copy;
}

QGate &QGate::set_control(const std::vector<std::uint64_t> &controls) {
    if (refuses_control(m_gate_type)) {
        throw std::runtime_error(fmt::format("Gate {} not support control.", gate_type_name(m_gate_type)));
    }
    m_control_qubits = controls;
    return *this;
}

QGate &QGate::control_in_place(const std::vector<std::uint64_t> &controls) {
    for (const auto q : controls) {
        if (std::find(m_control_qubits.begin(), m_control_qubits.end(), q) == m_control_qubits.end()) {
            m_control_qubits.push_back(q);
        }
    }
    return *this;
}

Eigen::MatrixXcd QGate::matrix(bool expanded) const {
    if (!expanded) return matrix_not_expanded();
    Eigen::MatrixXcd m = matrix_expanded();
    m = GateUnitaryMatrixUtils::get_multi_controlled_unitary(m, m_control_qubits, m_target_qubits);
    if (m_is_dagger) m.adjointInPlace();
    return m;
}

Eigen::MatrixXcd QGate::matrix_expanded() const {
    if (!is_matrix_kind(m_gate_type)) {
        ARVANE_ERROR_AND_THROW_AT("QGate", 267, std::runtime_error, "QGate::matrix() error gate identifier.");
    }
    if (m_gate_type == GateType::ORACLE) {
        // Two targets listed in ascending order: the stored matrix already is the answer.
        if (m_target_qubits.size() == 2 && m_target_qubits[0] < m_target_qubits[1]) return m_oracle_matrix;
        return get_unitary_matrix_order(*this, {});
    }
    return get_unitary_matrix_order(*this, m_parameters);
}

Eigen::MatrixXcd QGate::matrix_not_expanded() const {
    if (!is_matrix_kind(m_gate_type)) {
        ARVANE_ERROR_AND_THROW_AT("QGate", 193, std::runtime_error, "QGate::matrix() error gate identifier : " +
                                                       std::to_string(gate_type_value(m_gate_type)));
    }
    if (m_gate_type == GateType::ORACLE) return m_oracle_matrix;
    const auto v = gate_type_value(m_gate_type);
    const bool fixed_kind = v <= 11 || (v >= 22 && v <= 25) || (v >= 33 && v <= 35) || v == 37;
    return get_unitary_matrix(m_gate_type, fixed_kind ? std::vector<double>{} : m_parameters);
}

Eigen::MatrixXcd QGate::given_matrix(bool expanded) const {
    if (m_oracle_given.size() == 0) return matrix(expanded);
    QGate as_given(*this);
    as_given.m_oracle_matrix = m_oracle_given;
    return as_given.matrix(expanded);
}

QGate QGateImplementation::implement(const GateType &type, std::vector<std::uint64_t> targets,
                                     std::vector<std::uint64_t> controls,
                                     const std::vector<double> &params) const {
    try {
        for (const auto t : targets) {
            if (std::find(controls.begin(), controls.end(), t) != controls.end()) {
                throw std::runtime_error("You have set same control and target qubit " + std::to_string(t));
            }
        }
        return QGate(type, std::move(targets), std::move(controls), params);
    } catch (const std::exception &e) {
        const std::string message = e.what();
        ARVANE_ERROR_LINE_AT("QGate", 222, message);
        throw std::runtime_error(message);
    }
}

} // namespace Arvane3
