/*
 * Builds dense reference unitaries for the transpiler tests by applying gates, one after another,
 * to the rows of a matrix. apply_local does the work for every path: for each basis index whose
 * target bits are 0 and whose control bits are all 1, it gathers the 2^t affected rows, multiplies
 * them by the local matrix and writes them back. Output gates use the matrices written out here,
 * or an oracle's own matrix, with controls folded into a bit mask. Input gates, and output kinds
 * that have no written-out matrix, go through QGate::matrix(true) with sorted qubits.
 * phase_distance compares two results up to a global phase, and random_unitary supplies QR-based
 * test unitaries.
 */
#include "DenseProduct.h"

#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>

namespace ttest {

using Arvane3::GateType;
using cplx = std::complex<double>;

namespace {

const cplx I1(0.0, 1.0);

MatrixXcd m2(cplx a, cplx b, cplx c, cplx d) {
    MatrixXcd m(2, 2);
    m << a, b, c, d;
    return m;
}
MatrixXcd rx(double t) { return m2(std::cos(t / 2), -I1 * std::sin(t / 2), -I1 * std::sin(t / 2), std::cos(t / 2)); }
MatrixXcd ry(double t) { return m2(std::cos(t / 2), -std::sin(t / 2), std::sin(t / 2), std::cos(t / 2)); }
MatrixXcd rz(double t) { return m2(std::exp(-I1 * t / 2.0), 0, 0, std::exp(I1 * t / 2.0)); }
MatrixXcd phase(double t) { return m2(1, 0, 0, std::exp(I1 * t)); }

/// Applies `local` (over `bits`, bits[0] the most significant local bit) to the rows of u for
/// every basis state whose `control_mask` bits are all 1.
void apply_local(const MatrixXcd &local, const std::vector<long> &bits, long control_mask, MatrixXcd &u) {
    // offset[r] is the OR of bits[k] over the set bits of r, with bits[0] taken as r's most
    // significant bit. For example, bits {4,1} give offsets 0, 1, 4, 5 for r = 0..3.
    const int t = static_cast<int>(bits.size());
    long target_mask = 0;
    std::vector<long> offset(1L << t, 0);
    for (int k = 0; k < t; ++k) {
        target_mask |= bits[k];
        for (long r = 0; r < (1L << t); ++r)
            if ((r >> (t - 1 - k)) & 1) offset[r] |= bits[k];
    }
    const long n = 1L << t;
    std::vector<cplx> in(n), out(n);
    for (long base = 0; base < u.rows(); ++base) {
        // Only a base with every target bit 0 starts a group, so each group of 2^t rows is
        // transformed exactly once. Rows whose control bits are not all 1 are left as they are.
        if ((base & target_mask) != 0 || (base & control_mask) != control_mask) continue;
        for (long col = 0; col < u.cols(); ++col) {
            // The whole group is copied out before any row is written, because each output row
            // needs every original input row.
            for (long r = 0; r < n; ++r) in[r] = u(base | offset[r], col);
            for (long r = 0; r < n; ++r) {
                cplx sum = 0;
                for (long k = 0; k < n; ++k) sum += local(r, k) * in[k];
                out[r] = sum;
            }
            for (long r = 0; r < n; ++r) u(base | offset[r], col) = out[r];
        }
    }
}

// qubits[k] maps to bit k of the matrix index.
long bit_of(std::size_t q, const Qubits &qubits) {
    const auto it = std::find(qubits.begin(), qubits.end(), q);
    if (it == qubits.end()) throw std::runtime_error("test: gate on a qubit outside the list");
    return 1L << (it - qubits.begin());
}

/// Applies the gate through QGate::matrix(true) (ascending qubits, the lowest the least
/// significant bit) to the rows of u.
void apply_input_gate(const Arvane3::QGate &g, const Qubits &qubits, MatrixXcd &u) {
    Qubits own = g.qubits();
    std::sort(own.begin(), own.end());
    std::vector<long> bits;
    // The qubits are sorted ascending and then pushed from the highest down. The highest qubit
    // therefore becomes bits[0], the most significant local bit, which matches matrix(true), where
    // the lowest qubit is the least significant bit.
    for (auto it = own.rbegin(); it != own.rend(); ++it) bits.push_back(bit_of(*it, qubits));
    apply_local(g.matrix(true), bits, 0, u);
}

} // namespace

bool has_hand_matrix(Arvane3::GateType kind) {
    switch (kind) {
    case GateType::X: case GateType::Y: case GateType::Z: case GateType::H: case GateType::T: case GateType::S:
    case GateType::P: case GateType::U1: case GateType::RX: case GateType::RY: case GateType::RZ: case GateType::U4:
    case GateType::CNOT: case GateType::CZ:
        return true;
    default: return false;
    }
}

MatrixXcd hand_matrix(const Arvane3::QGate &g) {
    const std::vector<double> p = g.parameters();
    const double s = 1 / std::sqrt(2.0);
    switch (g.gate_type()) {
    case GateType::X: return m2(0, 1, 1, 0);
    case GateType::Y: return m2(0, -I1, I1, 0);
    case GateType::Z: return m2(1, 0, 0, -1);
    case GateType::H: return m2(s, s, s, -s);
    case GateType::T: return phase(M_PI / 4);
    case GateType::S: return phase(M_PI / 2);
    case GateType::P:
    case GateType::U1: return phase(p.at(0));
    case GateType::RX: return rx(p.at(0));
    case GateType::RY: return ry(p.at(0));
    case GateType::RZ: return rz(p.at(0));
    // The product is e^(iα)·RZ(β)·RY(γ)·RZ(δ), with parameters 0 to 3 in that order.
    case GateType::U4: return std::exp(I1 * p.at(0)) * rz(p.at(1)) * ry(p.at(2)) * rz(p.at(3));
    case GateType::CNOT: {
        MatrixXcd m = MatrixXcd::Identity(4, 4);
        // Over the local index, the first listed qubit (the most significant bit) decides whether
        // the second one is flipped.
        m.block(2, 2, 2, 2) = m2(0, 1, 1, 0);
        return m;
    }
    case GateType::CZ: {
        MatrixXcd m = MatrixXcd::Identity(4, 4);
        m(3, 3) = -1;
        return m;
    }
    default: throw std::runtime_error("test: unexpected output gate kind " + g.name());
    }
}

MatrixXcd output_unitary(const std::vector<Arvane3::QGate> &gates, const Qubits &qubits) {
    const long dim = 1L << qubits.size();
    return apply_output(gates, qubits, MatrixXcd::Identity(dim, dim));
}

MatrixXcd apply_output(const std::vector<Arvane3::QGate> &gates, const Qubits &qubits, MatrixXcd u) {
    for (const auto &g : gates) {
        // An oracle's matrix is data, not a kind: its first listed target is the least
        // significant bit of its index.
        const bool oracle = g.gate_type() == GateType::ORACLE;
        if (!oracle && !has_hand_matrix(g.gate_type())) {
            apply_input_gate(g, qubits, u);
            continue;
        }
        MatrixXcd local = oracle ? g.matrix(false) : hand_matrix(g);
        // The adjoint is taken on the bare local matrix, before the controls are applied as a
        // mask, so the controls themselves are never inverted.
        if (g.is_dagger()) local = local.adjoint().eval();
        std::vector<long> bits;
        for (std::size_t q : g.target_qubits()) bits.push_back(bit_of(q, qubits));
        // The reversal makes the oracle's first target the least significant local bit, because
        // apply_local reads bits[0] as the most significant.
        if (oracle) std::reverse(bits.begin(), bits.end());
        long mask = 0;
        for (std::size_t c : g.control_qubits()) mask |= bit_of(c, qubits);
        apply_local(local, bits, mask, u);
    }
    return u;
}

MatrixXcd input_unitary(const std::vector<Arvane3::QGate> &gates, const Qubits &qubits) {
    const long dim = 1L << qubits.size();
    MatrixXcd u = MatrixXcd::Identity(dim, dim);
    for (const auto &g : gates) apply_input_gate(g, qubits, u);
    return u;
}

MatrixXcd controlled_matrix(const MatrixXcd &local, const Qubits &targets, const Qubits &controls,
                            const Qubits &qubits) {
    const long dim = 1L << qubits.size();
    MatrixXcd u = MatrixXcd::Identity(dim, dim);
    std::vector<long> bits;
    for (std::size_t q : targets) bits.push_back(bit_of(q, qubits));
    long mask = 0;
    for (std::size_t c : controls) mask |= bit_of(c, qubits);
    apply_local(local, bits, mask, u);
    return u;
}

double phase_distance(const MatrixXcd &A, const MatrixXcd &B) {
    // A shape mismatch returns a huge distance, so any tolerance check fails.
    if (A.rows() != B.rows() || A.cols() != B.cols()) return 1e300;
    Eigen::Index r = 0, c = 0;
    // The phase comes from B's largest-magnitude entry, since it gives the most stable ratio. If A
    // is near zero at that entry, no phase can be read, so the distance is huge.
    B.cwiseAbs().maxCoeff(&r, &c);
    if (std::abs(A(r, c)) < 1e-12) return 1e300;
    const cplx ph = A(r, c) / B(r, c);
    return (A - (ph / std::abs(ph)) * B).cwiseAbs().maxCoeff();
}

bool all_at_most_two_qubits(const std::vector<Arvane3::QGate> &gates) {
    return std::all_of(gates.begin(), gates.end(), [](const auto &g) { return g.qubits_num() <= 2; });
}

MatrixXcd random_unitary(Eigen::Index dim, std::mt19937_64 &rng) {
    std::normal_distribution<double> normal;
    MatrixXcd z(dim, dim);
    for (Eigen::Index i = 0; i < dim; ++i)
        for (Eigen::Index j = 0; j < dim; ++j) z(i, j) = cplx(normal(rng), normal(rng));
    Eigen::HouseholderQR<MatrixXcd> qr(z);
    MatrixXcd q = qr.householderQ();
    const MatrixXcd r = qr.matrixQR();
    // Multiplying column j by the unit phase of R(j,j) removes the phase freedom left by the QR
    // factorisation.
    for (Eigen::Index j = 0; j < dim; ++j) q.col(j) *= r(j, j) / std::abs(r(j, j));
    return q;
}

} // namespace ttest
