#pragma once
// Test helpers for the CPU state vector: random states and unitaries, a dense reference that
// embeds a gate's full matrix (controls folded in, ascending qubit order) into the whole register
// with Kronecker products, and the call a simulator makes for one gate.
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/Utilities/Threads.h"

#include <Eigen/Core>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace state_test {

using C = std::complex<double>;
using Vec = std::vector<C>;
using Arvane3::GateType;
using Arvane3::QGate;
using Arvane3::QStateCPU;

inline Vec random_state(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    Vec v(std::size_t(1) << n);
    double norm = 0;
    for (auto &x : v) {
        x = C(normal(rng), normal(rng));
        norm += std::norm(x);
    }
    for (auto &x : v) x /= std::sqrt(norm);
    return v;
}

/// A random unitary: Gram-Schmidt on random complex columns.
inline Eigen::MatrixXcd random_unitary(std::size_t dim, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    Eigen::MatrixXcd m(dim, dim);
    for (Eigen::Index c = 0; c < m.cols(); ++c) {
        for (Eigen::Index r = 0; r < m.rows(); ++r) m(r, c) = C(normal(rng), normal(rng));
        for (Eigen::Index p = 0; p < c; ++p) m.col(c) -= m.col(p).dot(m.col(c)) * m.col(p);
        m.col(c).normalize();
    }
    return m;
}

/// Row-major flattening, the layout the state takes.
inline Vec flatten(const Eigen::MatrixXcd &m) {
    Vec out(static_cast<std::size_t>(m.size()));
    for (Eigen::Index r = 0; r < m.rows(); ++r)
        for (Eigen::Index c = 0; c < m.cols(); ++c) out[static_cast<std::size_t>(r * m.cols() + c)] = m(r, c);
    return out;
}

/// Applies the m-qubit matrix `u` (bit j of its index = qubits[j], qubits ascending) to `psi`:
/// the register is relabelled so that those qubits become qubits 0 .. m-1, multiplied by the
/// Kronecker product I (x) u (u on the least significant bits; being block diagonal it is applied
/// block by block, so wide registers need no 2^n x 2^n matrix), and relabelled back.
inline Vec apply_embedded(const Vec &psi, std::size_t n, const std::vector<std::uint64_t> &qubits,
                          const Eigen::MatrixXcd &u) {
    const std::size_t m = qubits.size(), dim = psi.size(), block = std::size_t(1) << m;
    std::vector<std::size_t> order(qubits.begin(), qubits.end());  // new qubit j <- old qubit order[j]
    for (std::size_t q = 0; q < n; ++q)
        if (std::find(qubits.begin(), qubits.end(), q) == qubits.end()) order.push_back(q);
    auto relabel = [&](std::size_t old_index) {
        std::size_t idx = 0;
        for (std::size_t j = 0; j < n; ++j) idx |= ((old_index >> order[j]) & 1u) << j;
        return idx;
    };
    Eigen::VectorXcd moved(dim), result(dim);
    for (std::size_t i = 0; i < dim; ++i) moved(static_cast<Eigen::Index>(relabel(i))) = psi[i];
    const auto b = static_cast<Eigen::Index>(block);
    for (Eigen::Index first = 0; first < static_cast<Eigen::Index>(dim); first += b)
        result.segment(first, b) = u * moved.segment(first, b);
    Vec out(dim);
    for (std::size_t i = 0; i < dim; ++i) out[i] = result(static_cast<Eigen::Index>(relabel(i)));
    return out;
}

/// The reference for a gate: its expanded matrix (controls and dagger applied, ascending order)
/// embedded over the register.
inline Vec reference_apply(const Vec &psi, std::size_t n, const QGate &gate) {
    std::vector<std::uint64_t> qubits = gate.qubits();
    std::sort(qubits.begin(), qubits.end());
    return apply_embedded(psi, n, qubits, gate.matrix(true));
}

/// The state's entry points as the simulator calls them for a gate: target list as listed, the
/// gate's own-order bare matrix, its kind and dagger flag.
inline void apply_gate(QStateCPU<double> &state, const QGate &gate) {
    auto targets = gate.target_qubits();
    const auto controls = gate.control_qubits();
    Vec m = flatten(gate.matrix(false));
    const bool dagger = gate.is_dagger();
    const GateType kind = gate.gate_type();
    if (targets.size() == 1) {
        if (controls.empty()) state.apply_single_gate(targets[0], m, dagger, kind);
        else state.apply_controlled_single_gate(targets[0], controls, m, dagger, kind);
    } else if (targets.size() == 2) {
        if (controls.empty()) state.apply_double_gate(targets[0], targets[1], m, dagger, kind);
        else state.apply_controlled_double_gate(targets[0], targets[1], controls, m, dagger, kind);
    } else {
        if (controls.empty()) state.apply_oracle(targets, m, dagger, kind);
        else state.apply_controlled_oracle(targets, controls, m, dagger, kind);
    }
}

inline double max_diff(const Vec &a, const Vec &b) {
    double d = 0;
    for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
    return a.size() == b.size() ? d : 1e300;
}

/// Makes the dense gates take the scalar kernels while it lives.
struct ScalarKernels {
    ScalarKernels() { Arvane3::force_scalar_kernels(true); }
    ~ScalarKernels() { Arvane3::force_scalar_kernels(false); }
};

inline QStateCPU<double> make_state(const Vec &psi, std::size_t n) {
    QStateCPU<double> s;
    s.init_state(n, psi);
    return s;
}

} // namespace state_test
