#pragma once
// A circuit described once and built twice: as variational gates of the library and as dense
// matrices of the reference (DenseReference.h). The reference expectation and its central finite
// differences are the independent truth of the gradient tests.
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/Variational/PauliOperator.h"
#include "Core/Variational/VariationalQuantumGate.h"
#include "Gradients/DenseReference.h"

#include <gtest/gtest.h>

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
    std::function<double(const std::vector<double> &)> value;
    std::function<ParamExpression(const Placeholder &)> expression;
};

inline Angle element(std::size_t k) {
    return {[k](const std::vector<double> &x) { return x[k]; }, [k](const auto &p) { return p(k); }};
}
inline Angle affine(std::size_t k, double a, double b) {
    return {[=](const std::vector<double> &x) { return a * x[k] + b; }, [=](const auto &p) { return p(k) * a + b; }};
}
inline Angle product(std::size_t j, std::size_t k) {
    return {[=](const std::vector<double> &x) { return x[j] * x[k]; }, [=](const auto &p) { return p(j) * p(k); }};
}

struct Op {
    GateType kind;  // RX/RY/RZ, CRX/CRY/CRZ (variational); X, H, CNOT, CZ (fixed)
    std::vector<std::size_t> qubits;  // controlled kinds: control, target
    Angle angle;
};

inline dense::M2 rotation(GateType k, double t) {
    if (k == GateType::RX || k == GateType::CRX) return dense::rx(t);
    if (k == GateType::RY || k == GateType::CRY) return dense::ry(t);
    return dense::rz(t);
}

inline dense::Mat dense_gate(std::size_t n, const Op &op, const std::vector<double> &x) {
    switch (op.kind) {
    case GateType::RX:
    case GateType::RY:
    case GateType::RZ: return dense::embed(n, rotation(op.kind, op.angle.value(x)), op.qubits[0]);
    case GateType::CRX:
    case GateType::CRY:
    case GateType::CRZ:
        return dense::embed(n, rotation(op.kind, op.angle.value(x)), op.qubits[1], {op.qubits[0]});
    case GateType::X: return dense::embed(n, dense::pauli(1), op.qubits[0]);
    case GateType::H: return dense::embed(n, dense::hadamard(), op.qubits[0]);
    case GateType::CNOT: return dense::embed(n, dense::pauli(1), op.qubits[1], {op.qubits[0]});
    case GateType::CZ: return dense::embed(n, dense::pauli(3), op.qubits[1], {op.qubits[0]});
    default: throw std::logic_error("dense_gate: kind not in the reference");
    }
}

using Terms = std::vector<std::pair<Letters, double>>;

inline Hamiltonian observable_of(const Terms &terms) {
    Hamiltonian h;
    for (const auto &[letters, c] : terms) h.add_term(letters, c);
    return h;
}

/// The reference expectation <psi|H|psi> of the circuit at x.
inline double dense_expectation(std::size_t n, const std::vector<Op> &ops, const Terms &terms, const std::vector<double> &x) {
    auto psi = dense::basis_state(n, 0);
    for (const auto &op : ops) psi = dense::apply(dense_gate(n, op, x), psi);
    double e = 0;
    for (const auto &[letters, c] : terms)
        e += c * dense::dot(psi, dense::apply(dense::pauli_string(n, {letters.begin(), letters.end()}), psi)).real();
    return e;
}

inline std::vector<double> dense_gradient(std::size_t n, const std::vector<Op> &ops, const Terms &terms,
                                   const std::vector<double> &x) {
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
        const GateType axis = op.kind == GateType::CRX   ? GateType::RX
                              : op.kind == GateType::CRY ? GateType::RY
                                                         : GateType::RZ;
        const QGate g = gate_implementation.implement(axis, {op.qubits[1]}, {op.qubits[0]}, {0.0});
        return VariationalQuantumGate(g, {op.angle.expression(placeholder)}, op.kind);
    }
    case GateType::X: return VariationalQuantumGate(X(op.qubits[0]));
    case GateType::H: return VariationalQuantumGate(H(op.qubits[0]));
    case GateType::CNOT: return VariationalQuantumGate(CNOT(op.qubits[0], op.qubits[1]));
    case GateType::CZ: return VariationalQuantumGate(CZ(op.qubits[0], op.qubits[1]));
    default: throw std::logic_error("gate_of: kind not in the reference");
    }
}

inline void expect_all_near(const std::vector<double> &got, const std::vector<double> &want, double tol,
                            const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], tol) << what << " element " << k;
}

} // namespace gradient_reference
