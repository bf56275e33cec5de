#pragma once
// Dense reference operators for the circuit tests, built by applying each gate to every basis
// state with hand-written 2x2 matrices and explicit control tests. Qubit q is bit q of an
// index. Nothing here calls the library's gate matrices, except to read an ORACLE gate's
// stored matrix.
#include "Core/QuantumCircuit/QuantumGate/QGate.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace circuit_reference {

using C = std::complex<double>;
using Arvane3::GateType;
using Arvane3::QGate;

inline Eigen::Matrix2cd m2(C a, C b, C c, C d) {
    Eigen::Matrix2cd m;
    m << a, b, c, d;
    return m;
}

/// e^{ia} RZ(b) RY(c) RZ(d), written out entry by entry.
inline Eigen::Matrix2cd u4_matrix(double a, double b, double c, double d) {
    const C i(0, 1);
    return m2(std::exp(i * (a - b / 2 - d / 2)) * std::cos(c / 2), -std::exp(i * (a - b / 2 + d / 2)) * std::sin(c / 2),
              std::exp(i * (a + b / 2 - d / 2)) * std::sin(c / 2), std::exp(i * (a + b / 2 + d / 2)) * std::cos(c / 2));
}

/// The 2x2 matrix of a one-target kind, without dagger.
inline Eigen::Matrix2cd one_qubit_matrix(const QGate &g) {
    const C i(0, 1);
    const double r = 1 / std::sqrt(2.0);
    const auto p = g.parameters();
    switch (g.gate_type()) {
    case GateType::P0: return m2(1, 0, 0, 0);
    case GateType::P1: return m2(0, 0, 0, 1);
    case GateType::I: return m2(1, 0, 0, 1);
    case GateType::X: return m2(0, 1, 1, 0);
    case GateType::Y: return m2(0, -i, i, 0);
    case GateType::Z: return m2(1, 0, 0, -1);
    case GateType::H: return m2(r, r, r, -r);
    case GateType::S: return m2(1, 0, 0, i);
    case GateType::T: return m2(1, 0, 0, std::exp(i * M_PI / 4.0));
    case GateType::RX: return m2(std::cos(p[0] / 2), -i * std::sin(p[0] / 2), -i * std::sin(p[0] / 2), std::cos(p[0] / 2));
    case GateType::RY: return m2(std::cos(p[0] / 2), -std::sin(p[0] / 2), std::sin(p[0] / 2), std::cos(p[0] / 2));
    case GateType::RZ: return m2(std::exp(-i * p[0] / 2.0), 0, 0, std::exp(i * p[0] / 2.0));
    case GateType::U4: return u4_matrix(p[0], p[1], p[2], p[3]);
    default: throw std::logic_error("reference has no matrix for " + g.name());
    }
}

inline bool bits_set(std::size_t index, const std::vector<std::uint64_t> &qubits) {
    for (auto q : qubits)
        if (!((index >> q) & 1)) return false;
    return true;
}

/// Applies matrix `m` over `qubits` (bit k of m's index = qubits[k]) to `v` where every
/// qubit of `controls` is 1.
inline void apply_on(Eigen::VectorXcd &v, const Eigen::MatrixXcd &m, const std::vector<std::uint64_t> &qubits,
                     const std::vector<std::uint64_t> &controls) {
    const std::size_t k = qubits.size(), dim = std::size_t(1) << k;
    if (k > 4) throw std::logic_error("reference applies at most four qubits at once");
    std::size_t mask = 0;
    for (auto q : qubits) mask |= std::size_t(1) << q;
    for (std::size_t base = 0; base < std::size_t(v.size()); ++base) {
        if ((base & mask) || !bits_set(base, controls)) continue;
        std::size_t idx[16];
        C in[16];
        for (std::size_t c = 0; c < dim; ++c) {
            std::size_t index = base;
            for (std::size_t j = 0; j < k; ++j)
                if ((c >> j) & 1) index |= std::size_t(1) << qubits[j];
            idx[c] = index;
            in[c] = v[index];
        }
        C out[16];
        for (std::size_t row = 0; row < dim; ++row) {
            out[row] = 0;
            for (std::size_t c = 0; c < dim; ++c) out[row] += m(row, c) * in[c];
        }
        for (std::size_t c = 0; c < dim; ++c) v[idx[c]] = out[c];
    }
}

/// Applies one gate (controls and dagger included) to a state over n qubits.
inline void apply_gate(Eigen::VectorXcd &v, const QGate &g) {
    auto targets = g.target_qubits();
    auto controls = g.control_qubits();
    const Eigen::Matrix2cd x = m2(0, 1, 1, 0), z = m2(1, 0, 0, -1);
    Eigen::MatrixXcd m;
    std::vector<std::uint64_t> on;
    switch (g.gate_type()) {
    case GateType::CNOT:
        controls.push_back(targets[0]);
        m = x;
        on = {targets[1]};
        break;
    case GateType::CZ:
        controls.push_back(targets[0]);
        m = z;
        on = {targets[1]};
        break;
    case GateType::SWAP: {
        Eigen::Matrix4cd s = Eigen::Matrix4cd::Zero();
        s(0, 0) = s(1, 2) = s(2, 1) = s(3, 3) = 1;
        m = s;
        on = targets;
        break;
    }
    case GateType::ORACLE: {
        // The stored matrix reads its targets in ascending order, the lowest the index bit 0.
        std::vector<std::uint64_t> sorted = targets;
        std::sort(sorted.begin(), sorted.end());
        if (sorted != targets) throw std::logic_error("reference expects oracle targets in ascending order");
        m = g.matrix(false);
        on = targets;
        break;
    }
    default:
        m = one_qubit_matrix(g);
        on = targets;
    }
    if (g.is_dagger()) m = m.adjoint().eval();
    apply_on(v, m, on, controls);
}

/// The operator of a gate list on n qubits: column j is the list applied to basis state j.
inline Eigen::MatrixXcd dense_operator(const std::vector<QGate> &gates, int n) {
    const std::size_t dim = std::size_t(1) << n;
    Eigen::MatrixXcd u(dim, dim);
    for (std::size_t j = 0; j < dim; ++j) {
        Eigen::VectorXcd v = Eigen::VectorXcd::Zero(dim);
        v[j] = 1;
        for (const auto &g : gates) apply_gate(v, g);
        u.col(j) = v;
    }
    return u;
}

/// Applies the gates to every column of `u` (u := G_last ... G_first u).
inline void apply_to_columns(Eigen::MatrixXcd &u, const std::vector<QGate> &gates) {
    for (Eigen::Index j = 0; j < u.cols(); ++j) {
        Eigen::VectorXcd v = u.col(j);
        for (const auto &g : gates) apply_gate(v, g);
        u.col(j) = v;
    }
}

/// C(U) for a U that does not act on qubit c: identity where c is 0, U where it is 1.
inline Eigen::MatrixXcd controlled_on(const Eigen::MatrixXcd &u, std::uint64_t c) {
    Eigen::MatrixXcd r = u;
    for (Eigen::Index j = 0; j < u.cols(); ++j) {
        if (!((j >> c) & 1)) {
            r.col(j).setZero();
            r(j, j) = 1;
        }
    }
    return r;
}

inline double max_difference(const Eigen::MatrixXcd &a, const Eigen::MatrixXcd &b) {
    return (a - b).cwiseAbs().maxCoeff();
}

} // namespace circuit_reference
