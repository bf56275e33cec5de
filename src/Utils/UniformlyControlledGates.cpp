/*
 * Decomposes multiplexers, uniformly controlled RY/RZ rotations and diagonal unitaries into
 * one-qubit gates and CNOTs on a target. For rotations, uc_rotation_angles turns the angles given
 * per control value into angles in Gray-code order. A walk over gray_code then places one CNOT per
 * step, on the control whose bit changes. Multiplexers are split by uc_demultiplex into 2^k
 * one-qubit gates plus a leftover diagonal; uc_decomposition emits those gates between CNOTs and,
 * unless asked not to, realises the diagonal with diagonal_decomposition, which itself uses
 * uc_rz_circuit. Long loops are split across threads by parallel_for, with each index writing only
 * its own entry.
 */
#include "Utils/UniformlyControlledGates.h"

#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/Utilities/Threads.h"
#include "Core/Utilities/Error.h"
#include "Utils/DecompositionMath.h"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <utility>

namespace Arvane3 {

using namespace detail;

using Eigen::Matrix2cd;
using Eigen::MatrixXcd;
using cplx = std::complex<double>;

namespace {

// Below this many entries the loops run serially: a thread team costs more than the work, and
// the decompositions run inside the transpiler's own worker threads.
constexpr long kParallelThreshold = 64;

/// One pair of a multiplexer step: a = r^H·u·Dλ·v and b = r·u·Dλ^H·v.
void demultiplex_pair(const Matrix2cd &a, const Matrix2cd &b, Matrix2cd &v, Matrix2cd &u, cplx &r0, cplx &r1) {
    const cplx i(0, 1);
    // x = a·b^H is the matrix whose phased eigenvectors become u; the phases r are chosen first so
    // that those eigenvalues are fixed.
    const Matrix2cd x = a * b.adjoint();
    const cplx delta = x.determinant();
    const cplx x00 = x(0, 0) / std::sqrt(delta);
    const double phi = arg(delta);
    // τ makes det(r·x·r) = r0²·r1²·δ = e^{i(2τ+π)}·δ = e^{i(2π−φ)}·|δ|·e^{iφ} = |δ|, which is 1
    // for unitary a and b.
    const double tau = kHalfPi - phi / 2;
    r0 = std::exp(i * ((tau - arg(x00)) / 2));
    r1 = std::exp(i * ((tau + arg(x00) + kPi) / 2));
    const Eigen::DiagonalMatrix<cplx, 2> r(r0, r1);
    const Matrix2cd y = r * x * r;

    // The eigenvectors are requested too; u holds them as columns and is reordered together with
    // its eigenvalues below.
    Eigen::ComplexEigenSolver<Matrix2cd> solver(y, true);
    cplx l0 = solver.eigenvalues()(0);
    cplx l1 = solver.eigenvalues()(1);
    u = solver.eigenvectors();
    // The eigenvalues are i and −i; put i first. They are told apart by the side of the real
    // axis they lie on: a block that is unitary only within the accepted tolerance moves them
    // off ±i by more than rounding, and a test for "within 1e-9 of −i" would then leave −i first
    // and build a wrong multiplexer.
    if (l0.imag() < l1.imag()) {
        std::swap(l0, l1);
        u.col(0).swap(u.col(1));
    }
    // For eigenvalues exactly i and −i, d is diag(e^{iπ/4}, e^{−iπ/4}).
    const Eigen::DiagonalMatrix<cplx, 2> d(sqrt_upper(l0), sqrt_upper(l1));
    v = d * u.adjoint() * r.toDenseMatrix().adjoint() * b;
}

Matrix2cd hadamard() {
    Matrix2cd h;
    h << 1, 1, 1, -1;
    return h * (std::sqrt(2.0) * 0.5);
}

/// Rotations need exactly 2^k angles for k controls; anything else would index past a list.
void check_rotation_arguments(std::size_t controls, std::size_t angles) {
    // Zero controls accept any non-empty list and only angles[0] is used; at most 30 controls are
    // allowed, the same limit gray_code enforces.
    const bool ok = controls == 0 ? angles >= 1 : (controls <= 30 && angles == (std::size_t(1) << controls));
    if (!ok) throw std::runtime_error("uniformly controlled rotation needs 2^k angles for k controls");
}

template <class MakeRotation>
QCircuit uc_rotation_circuit(const std::vector<std::size_t> &controls, std::size_t target,
                             const std::vector<double> &angles, MakeRotation make_rotation) {
    check_rotation_arguments(controls.size(), angles.size());
    QCircuit out;
    if (controls.empty()) {
        // A rotation within 1e-10 of zero emits no gate, so the result may be an empty circuit.
        if (std::abs(angles[0]) > 1e-10) out << make_rotation(target, angles[0]);
        return out;
    }
    const std::vector<double> t = uc_rotation_angles(angles);
    const std::vector<std::int32_t> g = gray_code(static_cast<unsigned>(controls.size()));
    const long n = static_cast<long>(g.size());
    std::vector<std::int32_t> position(n);
    // position[i] is the bit that differs between code i and the next code, wrapping to code 0
    // after the last. For two controls the codes 0,1,3,2 give positions 0,1,0,1, so the final CNOT
    // is on the highest control and the cycle returns to code 0.
    parallel_for(n, n >= kParallelThreshold ? available_threads() : 1, [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t i = first; i < last; ++i)
            position[i] = static_cast<std::int32_t>(std::log2(static_cast<double>(g[(i + 1) % n] ^ g[i])));
    });
    // Each step emits its rotation, skipped if near zero, and then always its CNOT, so exactly 2^k
    // CNOTs are emitted.
    for (long i = 0; i < n; ++i) {
        if (std::abs(t[i]) > 1e-10) out << make_rotation(target, t[i]);
        out << CNOT(controls[position[i]], target);
    }
    return out;
}

} // namespace

std::vector<std::int32_t> gray_code(unsigned k) {
    // The length is a 32-bit value: from 31 on it no longer fits, as a vector of that length
    // would not.
    if (k > 30) throw std::length_error("cannot create std::vector larger than max_size()");
    const std::int32_t n = std::int32_t(1) << k;
    std::vector<std::int32_t> codes(n, 0);
    parallel_for(n, n >= kParallelThreshold ? available_threads() : 1, [&](std::int64_t first, std::int64_t last) {
        for (auto i = static_cast<std::int32_t>(first); i < static_cast<std::int32_t>(last); ++i) codes[i] = i ^ (i >> 1);
    });
    return codes;
}

std::vector<double> uc_rotation_angles(std::vector<double> angles) {
    const std::int32_t n = static_cast<std::int32_t>(angles.size());
    std::vector<double> result(n, 0.0);
    if (n == 0) return result;
    const std::int32_t k = detail::truncated_log2(angles.size());
    // For a count that is not a power of two, the divisor is 2^⌊log2 n⌋.
    const double scale = static_cast<double>(std::int64_t(1) << k);
    parallel_for(n, n >= kParallelThreshold ? available_threads() : 1, [&](std::int64_t first, std::int64_t last) {
        for (auto i = static_cast<std::int32_t>(first); i < static_cast<std::int32_t>(last); ++i) {
            // Entry i is (1/2^k)·Σ_j (−1)^popcount(j & code)·angles[j], taken at Gray code i, so
            // each entry costs n steps. With angles a0 and a1 the result is (a0+a1)/2, (a0−a1)/2.
            const std::int32_t code = i ^ (i >> 1);
            double s = 0;
            for (std::int32_t j = 0; j < n; ++j) {
                const bool even = __builtin_popcount(static_cast<unsigned>(j & code)) % 2 == 0;
                s += even ? angles[j] : -angles[j];
            }
            result[i] = s / scale;
        }
    });
    return result;
}

QCircuit uc_ry_circuit(std::vector<std::size_t> controls, std::size_t target, std::vector<double> angles) {
    return uc_rotation_circuit(controls, target, angles, [](std::size_t q, double a) { return RY(q, a); });
}

QCircuit uc_rz_circuit(std::vector<std::size_t> controls, std::size_t target, std::vector<double> angles) {
    return uc_rotation_circuit(controls, target, angles, [](std::size_t q, double a) { return RZ(q, a); });
}

QCircuit diagonal_decomposition(std::vector<std::size_t> qubits, std::vector<cplx> diagonal) {
    QCircuit out;
    const std::size_t count = diagonal.size();
    const std::int32_t m = detail::truncated_log2(count);
    // An empty diagonal passes this test (see truncated_log2) and yields an empty circuit.
    if (!detail::is_power_of_two_count(count)) throw std::runtime_error("diag size must be 2^k");
    std::vector<double> phases(count);
    for (std::size_t j = 0; j < count; ++j) {
        const cplx z = diagonal[j];
        // Each entry must lie within 1e-10 of the unit circle; only its phase is kept.
        if (std::abs(modulus(z) - 1) > 1e-10) ARVANE_ERROR_AND_THROW_AT("UniformlyControlledGates", 169, std::runtime_error, "val error");
        phases[j] = arg(z);
    }
    // A single entry is a pure global phase and gives no gates.
    if (count < 2) return out;
    // Each level reads qubits[0 .. m-1]; a shorter list would be read past its end.
    if (qubits.size() < static_cast<std::size_t>(m))
        throw std::runtime_error("diagonal_decomposition: fewer qubits than the diagonal needs");

    // Each level pairs neighbouring phases. The difference goes into an RZ, since RZ(θ) adds −θ/2
    // and +θ/2, and the mean is kept for the next level, written over the already-read front of
    // phases. With four phases, level one emits RZs of φ1−φ0 and φ3−φ2 on qubits[0] controlled by
    // qubits[1], and level two emits one RZ of the difference of the two means on qubits[1]. The
    // last mean is the dropped global phase.
    std::size_t n = count;
    while (n >= 2) {
        std::vector<double> differences;
        differences.reserve(n / 2);
        for (std::size_t i = 0; i < n; i += 2) {
            differences.push_back(phases[i + 1] - phases[i]);
            phases[i / 2] = (phases[i] + phases[i + 1]) * 0.5;
        }
        // d runs 0, 1, …, m−1 as n halves; the 2^(m−d−1) differences match the m−d−1 controls
        // above the target.
        const std::int32_t d = m - detail::truncated_log2(n);
        const std::size_t target = qubits[d];
        std::vector<std::size_t> controls(qubits.begin() + d + 1, qubits.begin() + m);
        out << uc_rz_circuit(std::move(controls), target, std::move(differences));
        n /= 2;
    }
    return out;
}

void uc_demultiplex(const std::vector<MatrixXcd> &unitaries, std::vector<MatrixXcd> &gates,
                    Eigen::VectorXcd &diagonal) {
    const cplx i(0, 1);
    const cplx plus = std::exp(i * kQuarterPi);
    const cplx minus = std::exp(-i * kQuarterPi);
    const std::int32_t k = detail::truncated_log2(unitaries.size());
    gates = unitaries;
    // There are 2^(k+1) entries, one per basis state of target and k controls, and all start at 1.
    diagonal = Eigen::VectorXcd::Ones(static_cast<Eigen::Index>(static_cast<std::uint64_t>(std::pow(2.0, k + 1))));
    for (std::int32_t s = 0; s < k; ++s) {
        const std::int32_t num = std::int32_t(1) << s;
        // Step s splits each of its 2^s groups of len = 2^(k−s) gates into halves, pairing entry j
        // with entry j+half.
        const std::int32_t len = std::int32_t(1) << (k - s);
        const std::int32_t half = len / 2;
        for (std::int32_t g = 0; g < num; ++g) {
            const std::int32_t shift = g * len;
            for (std::int32_t j = 0; j < half; ++j) {
                Matrix2cd v, u;
                cplx r0, r1;
                demultiplex_pair(gates[shift + j], gates[shift + half + j], v, u, r0, r1);
                gates[shift + j] = v;
                gates[shift + half + j] = u;
                if (g < num - 1) {
                    // The phases r move into the next group's pair of this step.
                    const std::int32_t m = shift + len + j;
                    const Eigen::DiagonalMatrix<cplx, 2> r(r0, r1);
                    gates[m] = Matrix2cd(gates[m]) * r.toDenseMatrix().adjoint() * plus;
                    gates[m + half] = Matrix2cd(gates[m + half]) * r * minus;
                } else {
                    // In the last group the phases go into the diagonal instead, at the same
                    // offsets in every group. For k = 1 there is one step and one group: entries 0
                    // and 1 get conj(r0)·plus and conj(r1)·plus, and entries 2 and 3 get r0·minus
                    // and r1·minus.
                    for (std::int32_t g2 = 0; g2 < num; ++g2) {
                        const std::int32_t d = 2 * (j + g2 * len);
                        diagonal[d] *= std::conj(r0) * plus;
                        diagonal[d + 1] *= std::conj(r1) * plus;
                        diagonal[d + len] *= r0 * minus;
                        diagonal[d + len + 1] *= r1 * minus;
                    }
                }
            }
        }
    }
}

QCircuit uc_decomposition(std::vector<std::size_t> controls, std::size_t target, const std::vector<MatrixXcd> &unitaries,
                          bool up_to_diagonal) {
    QCircuit out;
    // The target comes first, so that it is bit 0 of the diagonal.
    std::vector<std::size_t> qubits{target};
    qubits.insert(qubits.end(), controls.begin(), controls.end());

    const std::int32_t k = detail::truncated_log2(unitaries.size());
    if (!detail::is_power_of_two_count(unitaries.size())) throw std::runtime_error("need power of 2");
    if (static_cast<std::int64_t>(controls.size()) != k) throw std::runtime_error("not correspond  ctrl qubits size");
    // Every matrix must be 2x2 and unitary within 1e-6, the tolerance that demultiplex_pair's
    // eigenvalue ordering is written for.
    for (const MatrixXcd &u : unitaries) {
        if (u.rows() != 2 || u.cols() != 2 || !u.isUnitary(1e-6))
            ARVANE_ERROR_AND_THROW_AT("UniformlyControlledGates", 227, std::runtime_error, "uc_circuit not valid matrix!");
    }
    // With no controls, the single matrix is the whole multiplexer.
    if (controls.empty()) {
        out << U4(target, Matrix2cd(unitaries[0]));
        return out;
    }

    std::vector<MatrixXcd> gates;
    Eigen::VectorXcd diagonal;
    uc_demultiplex(unitaries, gates, diagonal);

    const Matrix2cd h = hadamard();
    Matrix2cd p = Matrix2cd::Zero();
    p(0, 0) = std::exp(cplx(0, kQuarterPi));
    p(1, 1) = std::exp(cplx(0, -kQuarterPi));
    const std::size_t n = gates.size();
    // Gate j on the target is h·gate·p·h; the first gate drops its right-hand p·h and the last
    // drops its left-hand h. This puts every CNOT between two Hadamards on the target, which makes
    // it a CZ there.
    for (std::size_t j = 0; j < n; ++j) {
        Matrix2cd m;
        if (j == 0)
            m = h * Matrix2cd(gates[0]);
        else if (j == n - 1)
            m = Matrix2cd(gates[n - 1]) * p * h;
        else
            m = h * Matrix2cd(gates[j]) * p * h;
        out << U4(target, m);
        // The CNOT after gate j uses control ctz(j+1): for k = 2 the controls are 0, 1, 0.
        if (j != n - 1) out << CNOT(controls[__builtin_ctzll(j + 1)], target);
    }
    // With up_to_diagonal, the result equals the multiplexer only up to this diagonal over target
    // and controls.
    if (!up_to_diagonal) {
        std::vector<cplx> phases(diagonal.data(), diagonal.data() + diagonal.size());
        out << diagonal_decomposition(qubits, std::move(phases));
    }
    return out;
}

} // namespace Arvane3
