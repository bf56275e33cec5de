// Decomposition of gates with any number of controls into gates on one and two qubits. A
// multi-controlled 2x2 unitary is built without ancillas from singly controlled roots
// u^(1/2^k) and ladders of multi-controlled X-type rotations on growing prefixes of the qubit
// list; kinds without a rule of their own go through the quantum Shannon decomposition.
#include "Core/Utilities/Interrupt.h"
#include "Transpiler/Decomposition.h"
#include "Utils/DecompositionMath.h"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>

namespace Arvane3 {

using namespace detail;

using Eigen::Matrix2cd;
using Eigen::MatrixXcd;
using cplx = std::complex<double>;

namespace {

double power_of_two(int k) { return std::ldexp(1.0, k); }

std::vector<std::size_t> prefix(const std::vector<std::size_t> &q, std::size_t length) {
    return {q.begin(), q.begin() + static_cast<std::ptrdiff_t>(length)};
}

/// A multi-controlled gate needs its target and at least one control; a shorter list would be
/// read past its end.
void check_control_list(const std::vector<std::size_t> &Q) {
    if (Q.size() < 2) throw std::runtime_error("multi-controlled gate needs at least one control and a target");
}

Matrix2cd bare_matrix(const QGate &gate) { return Matrix2cd(gate.matrix(false)); }

/// The adjoint of the U4 matrix of these angles.
Matrix2cd u4_adjoint(double alpha, double beta, double gamma, double delta) {
    return Matrix2cd(make_u4_gate(0, alpha, beta, gamma, delta).set_dagger(true).matrix(true));
}

} // namespace

QGate make_u4_gate(std::size_t qubit, double alpha, double beta, double gamma, double delta) {
    return gate_implementation.implement(GateType::U4, {qubit}, {}, {alpha, beta, gamma, delta});
}

QGate u4_from_matrix(std::size_t qubit, const Matrix2cd &m) { return U4(qubit, m); }

QGate controlled_root_gate(std::size_t target, std::size_t control, const Matrix2cd &u, int d) {
    const Eigen::ComplexEigenSolver<Matrix2cd> solver(u, true);
    const Matrix2cd v = solver.eigenvectors();
    Eigen::Vector2cd roots;
    for (int k = 0; k < 2; ++k) {
        // Principal branch; the sign of a zero imaginary part picks the side of the cut.
        const cplx lambda = solver.eigenvalues()(k);
        const double angle = arg(lambda) / d;
        roots(k) = std::pow(modulus(lambda), 1.0 / d) * cplx(std::cos(angle), std::sin(angle));
    }
    const Matrix2cd r = v * roots.asDiagonal() * v.adjoint();
    return u4_from_matrix(target, r).control(static_cast<std::uint64_t>(control));
}

QCircuit controlled_rx_ladder(const std::vector<std::size_t> &Q, bool dagger) {
    QCircuit out;
    const std::size_t L = Q.size();
    for (std::size_t i = 1; i + 2 <= L; ++i)
        out << RX(Q[L - 1], kPi / power_of_two(static_cast<int>(L - 1 - i))).control(static_cast<std::uint64_t>(Q[i]));
    if (dagger) out.dagger_in_place();
    return out;
}

QCircuit controlled_root_ladder(const std::vector<std::size_t> &Q, const Matrix2cd &u, bool dagger) {
    QCircuit out;
    const std::size_t L = Q.size();
    for (std::size_t i = 1; i + 2 <= L; ++i)
        out << controlled_root_gate(Q[L - 1], Q[i], u, 1 << (L - 1 - i));
    if (dagger) out.dagger_in_place();
    return out;
}

QCircuit multi_controlled_x_ladder(const std::vector<std::size_t> &Q, bool dagger) {
    QCircuit out;
    const std::size_t L = Q.size();
    for (std::size_t i = 0; i + 3 <= L; ++i) out << decompose_multi_controlled_x(prefix(Q, i + 2));
    if (dagger) out.dagger_in_place();
    return out;
}

QCircuit decompose_multi_controlled_x(const std::vector<std::size_t> &Q) {
    check_control_list(Q);
    check_interrupt();  // the ladders recurse into every shorter prefix
    QCircuit out;
    const std::size_t L = Q.size();
    out << multi_controlled_x_ladder(Q, true);
    out << controlled_rx_ladder(Q, true);
    out << multi_controlled_x_ladder(Q, false);
    out << RX(Q[L - 1], kPi / power_of_two(static_cast<int>(L) - 2)).control(static_cast<std::uint64_t>(Q[0]));
    out << controlled_rx_ladder(Q, false);
    return out;
}

QCircuit decompose_multi_controlled_unitary(const std::vector<std::size_t> &Q, const Matrix2cd &u, bool dagger) {
    check_control_list(Q);
    QCircuit out;
    const std::size_t L = Q.size();
    out << multi_controlled_x_ladder(Q, true);
    out << controlled_root_ladder(Q, u, true);
    out << multi_controlled_x_ladder(Q, false);
    out << controlled_root_gate(Q[L - 1], Q[0], u, 1 << (L - 2));
    out << controlled_root_ladder(Q, u, false);
    if (dagger) out.dagger_in_place();
    return out;
}

std::vector<QGate> decompose_controlled_gate(const QGate &g) {
    const std::vector<std::size_t> ctl = g.control_qubits();
    const std::vector<std::size_t> targets = g.target_qubits();
    const std::vector<std::size_t> Q = g.qubits();
    std::vector<std::size_t> Qr = ctl;
    Qr.insert(Qr.end(), targets.rbegin(), targets.rend());
    const auto D = [](const std::vector<std::size_t> &q, const Matrix2cd &w) {
        return decompose_multi_controlled_unitary(q, w, false);
    };

    QCircuit R;
    switch (g.gate_type()) {
    case GateType::I:
    case GateType::BARRIER:
        break;
    case GateType::X: case GateType::Y: case GateType::Z: case GateType::X1: case GateType::Y1:
    case GateType::Z1: case GateType::H: case GateType::T: case GateType::S: case GateType::RX:
    case GateType::RY: case GateType::RZ: case GateType::RPHI: case GateType::U1: case GateType::U2:
    case GateType::U3: case GateType::U4: {
        Matrix2cd u = bare_matrix(g);
        if (g.is_dagger()) u = u.adjoint().eval();
        R = D(Q, u);
        break;
    }
    case GateType::CNOT:
        R = D(Q, bare_matrix(X(0)));
        break;
    case GateType::CZ:
        R = D(Q, bare_matrix(Z(0)));
        break;
    case GateType::CU: {
        const std::vector<double> p = g.parameters();
        R = D(Q, bare_matrix(make_u4_gate(0, p.at(0), p.at(1), p.at(2), p.at(3))));
        if (g.is_dagger()) R.dagger_in_place();
        break;
    }
    case GateType::CP: {
        Matrix2cd u = Matrix2cd::Identity();
        u(1, 1) = std::exp(cplx(0, g.parameters().at(0)));
        R = D(Q, u);
        if (g.is_dagger()) R.dagger_in_place();
        break;
    }
    case GateType::ISWAP:
        // Z, Y and −Y on the second target and X on the first, each controlled by the controls
        // and the other target.
        R << D(Q, u4_adjoint(kHalfPi, kPi, 0, 0)) << D(Q, u4_adjoint(-kHalfPi, kTwoPi, kPi, 0))
          << D(Qr, u4_adjoint(-kHalfPi, kPi, kPi, 0)) << D(Q, u4_adjoint(kHalfPi, kTwoPi, kPi, 0));
        if (g.is_dagger()) R.dagger_in_place();
        break;
    case GateType::SQISWAP:
        // Y on the second target, H on the first, then −Y and Z on the second, each controlled by
        // the controls and the other target: the square root of iSWAP with +i/√2 off the
        // diagonal.
        R << D(Q, bare_matrix(Y(0))) << D(Qr, bare_matrix(H(0))) << D(Q, (-bare_matrix(Y(0))).eval())
          << D(Q, bare_matrix(Z(0)));
        if (g.is_dagger()) R.dagger_in_place();
        break;
    case GateType::SWAP: {
        const Matrix2cd x = bare_matrix(X(0));
        R << D(Q, x) << D(Qr, x) << D(Q, x);
        if (g.is_dagger()) R.dagger_in_place();
        break;
    }
    default: {
        std::vector<std::size_t> sorted = Q;
        std::sort(sorted.begin(), sorted.end());
        QSDecomposition qsd;
        R = qsd.decompose(g.matrix(true), sorted, DecompositionMode::QSD, true);
        break;
    }
    }
    return R.gate_operations(false);
}

} // namespace Arvane3
