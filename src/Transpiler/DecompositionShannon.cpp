// Quantum Shannon decomposition: a unitary is split by cosine-sine steps into block-diagonal
// factors around uniformly controlled RY rotations, and each block-diagonal factor is
// demultiplexed, by an eigen-decomposition (QSD) or by further cosine-sine steps (CSD), until
// one- and two-qubit unitaries remain.
#include "Transpiler/Decomposition.h"

#include "Core/Utilities/Error.h"
#include "Core/Utilities/Interrupt.h"
#include "Utils/DecompositionMath.h"
#include "Utils/UniformlyControlledGates.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>

namespace Arvane3 {

using namespace detail;

using Eigen::Matrix2cd;
using Eigen::MatrixXcd;
using cplx = std::complex<double>;

bool elementwise_close(const MatrixXcd &A, const MatrixXcd &B, double tol) {
    if (!A.allFinite() || !B.allFinite()) return false;
    if (A.rows() != B.rows() || A.cols() != B.cols()) return false;
    const std::int32_t rows = static_cast<std::int32_t>(A.rows());
    const std::int32_t cols = static_cast<std::int32_t>(A.cols());
    for (std::int32_t j = 0; j < cols; ++j) {
        for (std::int32_t i = 0; i < rows; ++i) {
            if (modulus(A(i, j) - B(i, j)) > tol) return false;
        }
    }
    return true;
}

namespace {

// The 4x4 unitary of one- and two-qubit gates on (q0, q1), q0 the least significant bit.
MatrixXcd two_qubit_circuit_unitary(const std::vector<QGate> &gates, std::size_t q0) {
    MatrixXcd u = MatrixXcd::Identity(4, 4);
    for (const QGate &gate : gates) {
        const auto qs = gate.qubits();
        const MatrixXcd m = gate.matrix(true);  // ascending qubit order, controls and dagger in
        MatrixXcd local = MatrixXcd::Zero(4, 4);
        if (qs.size() == 1) {
            const int bit = qs[0] == q0 ? 0 : 1;
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    if (((r ^ c) & (1 << (1 - bit))) == 0) local(r, c) = m((r >> bit) & 1, (c >> bit) & 1);
        } else {
            // The lower qubit is bit 0 of m; exchange the bits when that is q1.
            const bool exchanged = std::min(qs[0], qs[1]) != q0;
            auto index = [exchanged](int i) { return exchanged ? ((i & 1) << 1) | (i >> 1) : i; };
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c) local(index(r), index(c)) = m(r, c);
        }
        u = local * u;
    }
    return u;
}

// The two-qubit decomposer leaves out factors that are pure phases, so its circuit may equal the
// block only up to a global phase. The Shannon decomposition reproduces its input exactly, so
// the phase that is missing goes back into the circuit: into its last U4 gate, or as a U4 gate
// that is a bare phase on q0 when the circuit has none.
QCircuit with_global_phase_of(const MatrixXcd &U, const QCircuit &circuit, const std::vector<std::size_t> &qubits) {
    std::vector<QGate> gates = circuit.gate_operations(false);
    const cplx overlap = (two_qubit_circuit_unitary(gates, qubits[0]).adjoint() * U).trace();
    if (modulus(overlap) == 0.0) return circuit;
    const cplx phase = overlap / modulus(overlap);
    if (modulus(phase - 1.0) <= 1e-15) return circuit;

    const auto last_u4 = std::find_if(gates.rbegin(), gates.rend(),
                                      [](const QGate &g) { return g.gate_type() == GateType::U4; });
    QCircuit out;
    if (last_u4 != gates.rend()) {
        auto params = last_u4->parameters();
        params[0] += arg(phase);
        last_u4->set_parameters(params);
    }
    for (auto &gate : gates) out << std::move(gate);
    if (last_u4 == gates.rend()) out << U4(qubits[0], Matrix2cd(phase * Matrix2cd::Identity()));
    return out;
}

} // namespace

QSDecomposition::QSDecomposition() : decomposer(&TwoQubitDecomposer::instance()) {}

QCircuit QSDecomposition::decompose(const MatrixXcd &U, const std::vector<std::size_t> &qubits, DecompositionMode mode,
                                    bool keep_order) {
    std::vector<std::size_t> order = qubits;
    if (mode != DecompositionMode::QSD && mode != DecompositionMode::CSD)
        throw std::runtime_error("supports qsd or csd");
    for (std::size_t q : order) {
        if (std::count(order.begin(), order.end(), q) > 1) throw std::runtime_error("input repeated qubits, need check");
    }
    const std::int32_t k = detail::truncated_log2(static_cast<std::size_t>(U.rows()));
    if (static_cast<std::int64_t>(k) != static_cast<std::int64_t>(order.size()))
        throw std::runtime_error("matrix dim not matching qubits size");
    if (!detail::is_power_of_two_count(static_cast<std::size_t>(U.rows())))
        throw std::runtime_error("matrix dim need 2**qnum");
    if (U.rows() != U.cols() || !U.isUnitary(1e-6)) throw std::runtime_error("is not a unitary matrix");
    // A 1x1 matrix is a bare phase on no qubit: there is nothing to act on.
    if (U.rows() < 2) throw std::runtime_error("matrix dim need 2**qnum with at least one qubit");
    if (!keep_order) std::reverse(order.begin(), order.end());

    // The rebuild checks of the recursion are tight for exact unitaries; an input that is only
    // nearly unitary (accepted above within 1e-6) cannot be rebuilt more closely than it misses
    // unitarity.
    const double defect =
        (U.adjoint() * U - MatrixXcd::Identity(U.rows(), U.cols())).cwiseAbs().maxCoeff();
    check_tolerance = 1e-9 + 10 * defect;

    this->mode = mode;
    this->keep_order = keep_order;
    return _decompose(U, order);
}

QCircuit QSDecomposition::_decompose(const MatrixXcd &U, const std::vector<std::size_t> &qubits) {
    check_interrupt();  // one check per level of the recursion
    const Eigen::Index N = U.rows();
    const std::int32_t n = detail::truncated_log2(static_cast<std::size_t>(N));
    QCircuit result(static_cast<std::uint64_t>(std::max(n, 0)));
    if (elementwise_close(U, MatrixXcd::Identity(N, N), 1e-7)) return result;
    if (N == 2) {
        result << U4(qubits[0], Matrix2cd(U));
        return result;
    }
    if (N == 4) {
        result << with_global_phase_of(U, decomposer->decompose(U, qubits), qubits);
        return result;
    }

    const Eigen::Index h = N / 2;
    const bool block_diagonal = (U.block(h, 0, h, h).cwiseAbs().array() <= 1e-8).all() &&
                                (U.block(0, N - h, h, h).cwiseAbs().array() <= 1e-8).all();
    if (block_diagonal) {
        result = _demultiplex({U.topLeftCorner(h, h), U.bottomRightCorner(h, h)}, qubits);
        return result;
    }

    MatrixXcd L0, L1, R0, R1;
    std::vector<double> theta;
    _cosine_sine_decomposition(U, L0, L1, theta, R0, R1);
    QCircuit c1 = _demultiplex({R0, R1}, qubits);
    std::vector<double> angles(theta.size());
    for (std::size_t i = 0; i < theta.size(); ++i) angles[i] = 2 * theta[i];
    std::vector<std::size_t> controls(qubits.begin(), qubits.end() - 1);
    QCircuit c2 = uc_ry_circuit(controls, qubits.back(), angles);
    QCircuit c3 = _demultiplex({L0, L1}, qubits);
    result << std::move(c1) << std::move(c2) << std::move(c3);
    return result;
}

QCircuit QSDecomposition::_demultiplex(const std::vector<MatrixXcd> &blocks, const std::vector<std::size_t> &qubits) {
    switch (mode) {
    case DecompositionMode::QSD:
        return _qs_demultiplex(blocks, qubits);
    case DecompositionMode::CSD:
        if (!qubits.empty() && !blocks.empty() && blocks[0].rows() == 2) {
            std::vector<std::size_t> controls(qubits.begin() + 1, qubits.end());
            return uc_decomposition(controls, qubits[0], blocks, false);
        }
        return _csd_demultiplex(blocks, qubits);
    }
    ARVANE_ERROR_AND_THROW_AT("Decomposition", 459, std::runtime_error, "QSDecomposition DecompositionMode error.");
}

} // namespace Arvane3
