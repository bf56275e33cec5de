/*
 * Each Op is built twice: dense_gate turns it into a full matrix at the numeric parameter values,
 * and gate_of turns it into a library gate whose angle is a symbolic expression. Angle keeps a
 * numeric form and a symbolic form of the same function so that the two builds agree.
 * dense_expectation applies the ops in order to the all-zero state and sums the weighted
 * Pauli-string expectations, and dense_gradient differentiates that numerically. observable_of
 * builds the library Hamiltonian from the same Terms, and expect_all_near compares the results
 * element by element.
 */
#pragma once
// A circuit described once and built twice: as variational gates of the library and as dense
// matrices of the reference (DenseReference.h). The reference expectation and its central finite
// differences are the independent truth of the gradient tests.
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/Variational/PauliOperator.h"
#include "Core/Variational/VariationalQuantumGate.h"
#include "Gradients/DenseReference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

namespace gradient_reference {

using namespace Arvane3;
using TSLParamSystem::ParamExpression;
using Letters = std::map<std::uint64_t, std::int32_t>;
using Placeholder = std::function<ParamExpression(std::size_t)>;

/// An angle: a function of the parameter values and the same function as an expression.
struct Angle {
    // Called with the full parameter vector; the indices an angle reads must be smaller than
    // x.size(), because x[k] is read without a bounds check.
    std::function<double(const std::vector<double> &)> value;
    // Gets a placeholder that maps a parameter index to the library's expression for that
    // parameter; it must build the same function that value computes.
    std::function<ParamExpression(const Placeholder &)> expression;
};

inline Angle element(std::size_t k) {
    return {[k](const std::vector<double> &x) { return x[k]; }, [k](const auto &p) { return p(k); }};
}
// For example, a=2, b=0.5 and x[k]=0.1 give 0.7 in both forms.
inline Angle affine(std::size_t k, double a, double b) {
    return {[=](const std::vector<double> &x) { return a * x[k] + b; }, [=](const auto &p) { return p(k) * a + b; }};
}
// Not linear: the derivative in x[j] is x[k], and when j equals k the angle is x[k] squared, whose
// derivative is 2*x[k].
inline Angle product(std::size_t j, std::size_t k) {
    return {[=](const std::vector<double> &x) { return x[j] * x[k]; }, [=](const auto &p) { return p(j) * p(k); }};
}

struct Op {
    GateType kind;  // RX/RY/RZ, CRX/CRY/CRZ (variational); X, H, S, T, U3, CNOT, CZ, SWAP, TOFFOLI (fixed)
    // dense_gate and gate_of read qubits[0], qubits[1] and qubits[2] by position for each kind, so
    // the vector needs as many entries as the kind uses.
    std::vector<std::size_t> qubits;  // controlled kinds: control(s) first, target last
    Angle angle;
    // Fixed gates only: the angles of U3, extra control qubits and the dagger flag.
    std::vector<double> params = {};
    // Added as controls on top of a gate's own controls in both builds.
    std::vector<std::size_t> controls = {};
    bool dagger = false;
};

inline dense::M2 rotation(GateType k, double t) {
    if (k == GateType::RX || k == GateType::CRX) return dense::rx(t);
    if (k == GateType::RY || k == GateType::CRY) return dense::ry(t);
    return dense::rz(t);
}

// With theta=0 this is diag(1, e^{i(phi+lambda)}), and with theta=pi the diagonal entries vanish.
inline dense::M2 u3(double theta, double phi, double lambda) {
    const double c = std::cos(theta / 2), s = std::sin(theta / 2);
    return {{{c, -std::polar(1.0, lambda) * s}, {std::polar(1.0, phi) * s, std::polar(1.0, phi + lambda) * c}}};
}

inline dense::Mat dense_gate(std::size_t n, const Op &op, const std::vector<double> &x) {
    std::vector<std::size_t> controls = op.controls;
    // Appends op.controls to the piece's own controls, so every embedded piece, including each
    // CNOT of SWAP, is controlled by them.
    auto embed = [&](const dense::M2 &u, std::size_t target, std::vector<std::size_t> own_controls = {}) {
        own_controls.insert(own_controls.end(), controls.begin(), controls.end());
        return dense::embed(n, u, target, own_controls);
    };
    const double pi = 3.141592653589793;
    dense::Mat m;
    switch (op.kind) {
    case GateType::RX:
    case GateType::RY:
    case GateType::RZ: m = embed(rotation(op.kind, op.angle.value(x)), op.qubits[0]); break;
    case GateType::CRX:
    case GateType::CRY:
    case GateType::CRZ: m = embed(rotation(op.kind, op.angle.value(x)), op.qubits[1], {op.qubits[0]}); break;
    case GateType::X: m = embed(dense::pauli(1), op.qubits[0]); break;
    case GateType::H: m = embed(dense::hadamard(), op.qubits[0]); break;
    case GateType::S: m = embed({{{1, 0}, {0, dense::C(0, 1)}}}, op.qubits[0]); break;
    case GateType::T: m = embed({{{1, 0}, {0, std::polar(1.0, pi / 4)}}}, op.qubits[0]); break;
    case GateType::U3: m = embed(u3(op.params[0], op.params[1], op.params[2]), op.qubits[0]); break;
    case GateType::CNOT: m = embed(dense::pauli(1), op.qubits[1], {op.qubits[0]}); break;
    case GateType::CZ: m = embed(dense::pauli(3), op.qubits[1], {op.qubits[0]}); break;
    case GateType::TOFFOLI: m = embed(dense::pauli(1), op.qubits[2], {op.qubits[0], op.qubits[1]}); break;
    case GateType::SWAP: {
        // three CNOTs
        const auto a = op.qubits[0], b = op.qubits[1];
        // mul(A, mul(B, C)) applies C first. The outer two factors are the same CNOT with control
        // a and target b, and the middle one is the CNOT with control b and target a.
        m = dense::mul(embed(dense::pauli(1), b, {a}),
                       dense::mul(embed(dense::pauli(1), a, {b}), embed(dense::pauli(1), b, {a})));
        break;
    }
    // Any GateType without a case here throws, so ops must use only the listed kinds.
    default: throw std::logic_error("dense_gate: kind not in the reference");
    }
    // The adjoint is taken of the whole controlled matrix, which equals the controlled version of
    // the adjoint gate.
    return op.dagger ? dense::adjoint(m) : m;
}

using Terms = std::vector<std::pair<Letters, double>>;

inline Hamiltonian observable_of(const Terms &terms) {
    Hamiltonian h;
    // Each letters map and its coefficient go to add_term in the order of terms.
    for (const auto &[letters, c] : terms) h.add_term(letters, c);
    return h;
}

/// The reference expectation <psi|H|psi> of the circuit at x.
inline double dense_expectation(std::size_t n, const std::vector<Op> &ops, const Terms &terms, const std::vector<double> &x) {
    auto psi = dense::basis_state(n, 0);
    for (const auto &op : ops) psi = dense::apply(dense_gate(n, op, x), psi);
    double e = 0;
    // Each term adds c times the real part of <psi|P|psi>, where P is the full matrix of its Pauli
    // string.
    for (const auto &[letters, c] : terms)
        e += c * dense::dot(psi, dense::apply(dense::pauli_string(n, {letters.begin(), letters.end()}), psi)).real();
    return e;
}

inline std::vector<double> dense_gradient(std::size_t n, const std::vector<Op> &ops, const Terms &terms,
                                   const std::vector<double> &x) {
    // A central difference has error of order h squared, here about 1e-10 times the third
    // derivative. Each parameter costs two full dense simulations.
    const double h = 1e-5;
    std::vector<double> g(x.size());
    for (std::size_t p = 0; p < x.size(); ++p) {
        auto up = x, down = x;
        up[p] += h;
        down[p] -= h;
        g[p] = (dense_expectation(n, ops, terms, up) - dense_expectation(n, ops, terms, down)) / (2 * h);
    }
    return g;
}

/// The library's gate for an op: variational for the rotations, fixed otherwise.
inline VariationalQuantumGate gate_of(const Op &op, const Placeholder &placeholder) {
    switch (op.kind) {
    case GateType::RX: return variational_rx(op.qubits[0], op.angle.expression(placeholder));
    case GateType::RY: return variational_ry(op.qubits[0], op.angle.expression(placeholder));
    case GateType::RZ: return variational_rz(op.qubits[0], op.angle.expression(placeholder));
    case GateType::CRX:
    case GateType::CRY:
    case GateType::CRZ: {
        // Maps the controlled kind to its single-qubit axis. implement gets target qubits[1],
        // control qubits[0] and angle 0.0, while the angle expression and op.kind go to the
        // VariationalQuantumGate constructor.
        const GateType axis = op.kind == GateType::CRX   ? GateType::RX
                              : op.kind == GateType::CRY ? GateType::RY
                                                         : GateType::RZ;
        const QGate g = gate_implementation.implement(axis, {op.qubits[1]}, {op.qubits[0]}, {0.0});
        return VariationalQuantumGate(g, {op.angle.expression(placeholder)}, op.kind);
    }
    // The remaining kinds fall through to the switch for fixed gates below.
    default: break;
    }
    QGate g;
    switch (op.kind) {
    case GateType::X: g = X(op.qubits[0]); break;
    case GateType::H: g = H(op.qubits[0]); break;
    case GateType::S: g = S(op.qubits[0]); break;
    case GateType::T: g = T(op.qubits[0]); break;
    case GateType::U3: g = U3(op.qubits[0], op.params[0], op.params[1], op.params[2]); break;
    case GateType::CNOT: g = CNOT(op.qubits[0], op.qubits[1]); break;
    case GateType::CZ: g = CZ(op.qubits[0], op.qubits[1]); break;
    case GateType::SWAP: g = gate_implementation.implement(GateType::SWAP, {op.qubits[0], op.qubits[1]}, {}, {}); break;
    case GateType::TOFFOLI:
        g = gate_implementation.implement(GateType::TOFFOLI, {op.qubits[0], op.qubits[1], op.qubits[2]}, {}, {});
        break;
    default: throw std::logic_error("gate_of: kind not in the reference");
    }
    // The controls are added before the dagger, the same order dense_gate uses when it takes the
    // adjoint of the controlled matrix.
    if (!op.controls.empty()) g = g.control(std::vector<std::uint64_t>(op.controls.begin(), op.controls.end()));
    if (op.dagger) g = g.dagger();
    return VariationalQuantumGate(g);
}

inline void expect_all_near(const std::vector<double> &got, const std::vector<double> &want, double tol,
                            const std::string &what) {
    // On a size mismatch, ASSERT_EQ returns from this helper, so the loop never reads past the end
    // of want.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], tol) << what << " element " << k;
}

} // namespace gradient_reference
