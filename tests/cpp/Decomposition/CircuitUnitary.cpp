#include "CircuitUnitary.h"

#include <algorithm>
#include <stdexcept>

namespace dtest {

/// The matrix of a gate on its targets, first target the most significant bit.
MatrixXcd local_matrix(const Arvane3::QGate &g) {
    using Arvane3::GateType;
    const std::vector<double> p = g.parameters();
    switch (g.gate_type()) {
    case GateType::U4:
        return std::exp(I1 * p.at(0)) * rz(p.at(1)) * ry(p.at(2)) * rz(p.at(3));
    case GateType::RX: return rx(p.at(0));
    case GateType::RY: return ry(p.at(0));
    case GateType::RZ: return rz(p.at(0));
    case GateType::X: return pauli_x();
    case GateType::CZ: return cz();
    case GateType::CNOT: return cnot();
    default: throw std::runtime_error("test: unexpected gate kind " + g.name());
    }
}

/// Applies the gate, controls and dagger included, to the rows of `u` (a matrix over `qubits`,
/// qubits[k] is bit k of the row index): u ← G·u.
void apply_gate(const Arvane3::QGate &g, const std::vector<std::size_t> &qubits, MatrixXcd &u) {
    const auto bit_of = [&](std::size_t q) {
        const auto it = std::find(qubits.begin(), qubits.end(), q);
        if (it == qubits.end()) throw std::runtime_error("test: gate on a qubit outside the list");
        return static_cast<int>(it - qubits.begin());
    };
    const std::vector<std::size_t> targets = g.target_qubits();
    MatrixXcd local = local_matrix(g);
    if (g.is_dagger()) local = local.adjoint().eval();
    const int t = static_cast<int>(targets.size());
    long control_mask = 0;
    for (std::size_t c : g.control_qubits()) control_mask |= 1L << bit_of(c);
    long target_mask = 0;
    std::vector<long> offset(1 << t, 0);  // row offset of local basis state r
    for (int k = 0; k < t; ++k) {
        const long bit = 1L << bit_of(targets[k]);
        target_mask |= bit;
        for (int r = 0; r < (1 << t); ++r)
            if ((r >> (t - 1 - k)) & 1) offset[r] |= bit;
    }
    MatrixXcd rows(1 << t, u.cols());
    for (long base = 0; base < u.rows(); ++base) {
        if ((base & target_mask) != 0 || (base & control_mask) != control_mask) continue;
        for (int r = 0; r < (1 << t); ++r) rows.row(r) = u.row(base | offset[r]);
        const MatrixXcd out = local * rows;
        for (int r = 0; r < (1 << t); ++r) u.row(base | offset[r]) = out.row(r);
    }
}

/// The product of the gates in application order.
MatrixXcd circuit_unitary(const std::vector<Arvane3::QGate> &gates, const std::vector<std::size_t> &qubits) {
    const long dim = 1L << qubits.size();
    MatrixXcd u = MatrixXcd::Identity(dim, dim);
    for (const auto &g : gates) apply_gate(g, qubits, u);
    return u;
}

MatrixXcd circuit_unitary(const Arvane3::QCircuit &c, const std::vector<std::size_t> &qubits) {
    return circuit_unitary(c.gate_operations(false), qubits);
}

int count_kind(const std::vector<Arvane3::QGate> &gates, Arvane3::GateType kind) {
    return static_cast<int>(std::count_if(gates.begin(), gates.end(), [&](const auto &g) { return g.gate_type() == kind; }));
}

} // namespace dtest
