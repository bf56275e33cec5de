#pragma once
// One quantum gate as a plain value, the generic gate factory and the named factories.
#include "Core/QuantumCircuit/QuantumGate/GateType.h"

#include <Eigen/Core>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace Arvane3 {

/// How far from unitary a matrix may be and still be taken as unitary: each entry of M^dagger M
/// within this of the identity's (relative to the smaller of the two on the diagonal). A matrix
/// typed to seven digits or kept in single precision passes.
inline constexpr double oracle_unitary_tolerance = 1e-6;

/// How a matrix stands to the unitarity test of the gate model, judged from one product M^dagger M.
struct UnitarityReview {
    /// The test's figure: the largest of |g_ii - 1| / min(g_ii, 1) over the diagonal of
    /// G = M^dagger M and of |g_ij| off it; infinite for a matrix that is not square or holds an
    /// entry that is not a finite number. The matrix is taken as unitary when it is at most
    /// oracle_unitary_tolerance. A review not yet made accepts nothing.
    double distance = std::numeric_limits<double>::infinity();
    /// M^dagger M (empty for a matrix that is not square or not finite).
    Eigen::MatrixXcd gram;

    bool accepted() const { return distance <= oracle_unitary_tolerance; }
};

/// Reviews `matrix` with one product, on the calling thread.
UnitarityReview review_unitarity(const Eigen::MatrixXcd &matrix);

/// The projector kinds (P0, P1, P00, P11): their matrices are never unitary.
inline bool is_projector(GateType kind) {
    switch (kind) {
    case GateType::P0:
    case GateType::P1:
    case GateType::P00:
    case GateType::P11: return true;
    default: return false;
    }
}

/// i·X, i·Y and i·Z, built once and read by the two-qubit decomposition.
struct PauliGenerators {
    Eigen::Matrix2cd iX;  // [[0, i], [i, 0]]
    Eigen::Matrix2cd iY;  // [[0, 1], [-1, 0]]
    Eigen::Matrix2cd iZ;  // [[i, 0], [0, -i]]
};
const PauliGenerators &pauli_generators();

/// The part shared by gates and measurements: name, operation kind and qubit lists.
class OperationBase {
public:
    OperationBase() = default;
    OperationBase(std::string name, std::uint32_t operation_type);
    OperationBase(const OperationBase &) = default;
    OperationBase(OperationBase &&) noexcept = default;
    OperationBase &operator=(const OperationBase &) = default;
    OperationBase &operator=(OperationBase &&) noexcept = default;
    ~OperationBase() = default;

protected:
    std::string m_name = "unknown";
    std::uint32_t m_operation_type = 0;  // 0 for a gate, 1 for a measurement
    std::vector<std::uint64_t> m_target_qubits;
    std::vector<std::uint64_t> m_control_qubits;
};

class QGate : public OperationBase {
public:
    /// A placeholder: name "unknown", kind GATE_UNDEFINED, nothing else.
    QGate() = default;
    /// A gate of a named kind on the given targets; std::out_of_range "invalid map<K, T> key"
    /// for a kind without a name.
    QGate(GateType type, std::vector<std::uint64_t> qubits, std::vector<double> params);
    QGate(GateType type, std::vector<std::uint64_t> qubits, std::vector<std::uint64_t> controls,
          std::vector<double> params);
    /// An ORACLE gate holding a copy of `matrix` on the given targets. Throws
    /// std::runtime_error "Oracle gate arg error." unless log2 of both sides (truncated) equals
    /// the number of targets. A matrix that passes the unitarity test (oracle_unitary_tolerance)
    /// but is unitary only to that tolerance is applied as the unitary nearest to it, its polar
    /// factor, computed here once; the matrix as given is kept for reading back (given_matrix).
    QGate(const Eigen::MatrixXcd &matrix, std::vector<std::uint64_t> qubits);
    /// The same with the matrix already reviewed (review_unitarity of `matrix`), so that its
    /// product is formed once.
    QGate(const Eigen::MatrixXcd &matrix, std::vector<std::uint64_t> qubits, UnitarityReview review);

    QGate(const QGate &) = default;
    QGate(QGate &&) noexcept = default;
    QGate &operator=(const QGate &) = default;
    QGate &operator=(QGate &&) noexcept = default;
    ~QGate() = default;

    std::string name() const { return m_name; }
    GateType gate_type() const { return m_gate_type; }
    bool is_dagger() const { return m_is_dagger; }
    std::vector<double> parameters() const { return m_parameters; }
    std::vector<std::uint64_t> target_qubits() const { return m_target_qubits; }
    std::vector<std::uint64_t> control_qubits() const { return m_control_qubits; }
    /// Controls in their order, then targets in theirs.
    std::vector<std::uint64_t> qubits() const;
    std::uint64_t qubits_num() const { return m_target_qubits.size() + m_control_qubits.size(); }

    /// In-place writes of kind and angles; the name keeps the old kind's name.
    void set_gate_type(GateType type) { m_gate_type = type; }
    void set_parameters(std::vector<double> params) { m_parameters = std::move(params); }

    /// A copy with the dagger flag inverted.
    QGate dagger() const;
    QGate &dagger_in_place();
    QGate &set_dagger(bool is_dagger);

    /// A copy whose control list is `controls` (previous controls dropped). Kinds from BARRIER
    /// up are refused with std::runtime_error "Gate <name> not support control.".
    QGate control(const std::vector<std::uint64_t> &controls) const;
    /// A copy whose control list is exactly `qubit`. A qubit equal to the first target is
    /// refused with std::runtime_error "Control error!!!!".
    QGate control(std::uint64_t qubit) const;
    /// Replaces the control list; refuses the same kinds as control(controls).
    QGate &set_control(const std::vector<std::uint64_t> &controls);
    /// Appends each given qubit that the control list does not hold yet.
    QGate &control_in_place(const std::vector<std::uint64_t> &controls);

    /// expanded: the unitary over controls and targets in ascending qubit order (lowest qubit
    /// the least significant index bit), controls folded in, dagger applied.
    /// Not expanded: matrix_not_expanded().
    Eigen::MatrixXcd matrix(bool expanded) const;
    /// The bare unitary over the targets in ascending qubit order (no controls, no dagger).
    Eigen::MatrixXcd matrix_expanded() const;
    /// The bare unitary in the gate's own order: first listed target the most significant bit.
    Eigen::MatrixXcd matrix_not_expanded() const;
    /// What matrix(expanded) gives, but for an oracle from the matrix as it was given rather than
    /// the one the gate applies (they differ only for a matrix unitary to oracle_unitary_tolerance
    /// and not to rounding). For reading a gate back; every road applies matrix().
    Eigen::MatrixXcd given_matrix(bool expanded) const;

    /// Whether the gate's matrix may change the norm of a state beyond rounding: true for the
    /// projectors (P0, P1, P00, P11) and for an oracle whose matrix is not unitary to
    /// oracle_unitary_tolerance (or not finite); false for every other gate, whose matrix is
    /// unitary (an accepted oracle's to rounding, since it applies its polar factor). Asked for
    /// every gate a shot's walk applies, so it reads only what the gate holds.
    bool may_change_norm() const {
        return is_projector(m_gate_type) || (m_gate_type == GateType::ORACLE && !m_oracle_unitary);
    }

private:
    bool m_is_dagger = false;
    GateType m_gate_type = GateType::GATE_UNDEFINED;
    std::vector<double> m_parameters;
    /// The matrix an oracle applies.
    Eigen::MatrixXcd m_oracle_matrix;
    /// The matrix as given, when the oracle applies another (its polar factor); empty otherwise.
    Eigen::MatrixXcd m_oracle_given;
    bool m_oracle_unitary = true;
};

/// The ORACLE gate of `matrix` on `qubits` (the oracle constructor with its arguments swapped).
QGate make_oracle_gate(const std::vector<std::uint64_t> &qubits, const Eigen::MatrixXcd &matrix);

/// The generic gate factory.
class QGateImplementation {
public:
    /// A gate of `type` with these targets, controls and parameters, dagger clear. A target
    /// that is also a control is refused ("You have set same control and target qubit <q>");
    /// every failure is reported as std::runtime_error after an error line.
    QGate implement(const GateType &type, std::vector<std::uint64_t> targets,
                    std::vector<std::uint64_t> controls, const std::vector<double> &params) const;
};

/// The instance every factory calls; it holds no state.
inline const QGateImplementation gate_implementation{};

// Named factories: no controls, dagger clear, the kind's name.
inline QGate X(std::uint64_t q) { return gate_implementation.implement(GateType::X, {q}, {}, {}); }
inline QGate Y(std::uint64_t q) { return gate_implementation.implement(GateType::Y, {q}, {}, {}); }
inline QGate Z(std::uint64_t q) { return gate_implementation.implement(GateType::Z, {q}, {}, {}); }
inline QGate X1(std::uint64_t q) { return gate_implementation.implement(GateType::X1, {q}, {}, {}); }
inline QGate H(std::uint64_t q) { return gate_implementation.implement(GateType::H, {q}, {}, {}); }
inline QGate T(std::uint64_t q) { return gate_implementation.implement(GateType::T, {q}, {}, {}); }
inline QGate S(std::uint64_t q) { return gate_implementation.implement(GateType::S, {q}, {}, {}); }
inline QGate P(std::uint64_t q, double angle) {
    return gate_implementation.implement(GateType::P, {q}, {}, {angle});
}
inline QGate RX(std::uint64_t q, double angle) {
    return gate_implementation.implement(GateType::RX, {q}, {}, {angle});
}
inline QGate RY(std::uint64_t q, double angle) {
    return gate_implementation.implement(GateType::RY, {q}, {}, {angle});
}
inline QGate RZ(std::uint64_t q, double angle) {
    return gate_implementation.implement(GateType::RZ, {q}, {}, {angle});
}
inline QGate RPHI(std::uint64_t q, double theta, double phi) {
    return gate_implementation.implement(GateType::RPHI, {q}, {}, {theta, phi});
}
inline QGate U1(std::uint64_t q, double angle) {
    return gate_implementation.implement(GateType::U1, {q}, {}, {angle});
}
inline QGate U3(std::uint64_t q, double theta, double phi, double lambda) {
    return gate_implementation.implement(GateType::U3, {q}, {}, {theta, phi, lambda});
}
/// Both qubits are targets, the control first.
inline QGate CNOT(std::uint64_t control, std::uint64_t target) {
    return gate_implementation.implement(GateType::CNOT, {control, target}, {}, {});
}
inline QGate CZ(std::uint64_t first, std::uint64_t second) {
    return gate_implementation.implement(GateType::CZ, {first, second}, {}, {});
}

} // namespace Arvane3

// The gates made back from matrices (Oracle, U4, U3_from_matrix) belong with the factories above.
#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"
