// Two-qubit decomposition into at most three CZ gates. Everything that depends only on the CZ
// basis is computed once in the constructor; a call then costs one Weyl decomposition of the
// target, a handful of 2x2 products and the gates it emits.
#include "Transpiler/Decomposition.h"
#include "Utils/DecompositionMath.h"

#include <array>
#include <cmath>
#include <complex>
#include <stdexcept>

namespace Arvane3 {

using namespace detail;

using Eigen::Matrix2cd;
using Eigen::MatrixXcd;
using cplx = std::complex<double>;

namespace {

/// |1 − |tr(Bᴴ·A)| / rows| < tol, for equally shaped A and B.
template <class A, class B>
bool close_up_to_phase(const Eigen::MatrixBase<A> &a, const Eigen::MatrixBase<B> &b, double tol) {
    // Accumulates the elementwise sum of a·conj(b), which is tr(Bᴴ·A); for unitaries equal up to a
    // phase its modulus equals rows. For example, with a = e^{iθ}·I₂ and b = I₂, s = 2e^{iθ} and
    // |s|/2 = 1, so the test passes for any θ.
    cplx s = 0;
    for (Eigen::Index j = 0; j < a.cols(); ++j)
        for (Eigen::Index i = 0; i < a.rows(); ++i) s += a(i, j) * std::conj(b(i, j));
    return std::abs(1 - std::hypot(s.real(), s.imag()) / static_cast<double>(a.rows())) < tol;
}

// Used to drop single-qubit factors that act only as a bare phase, so that no U4 gate is emitted
// for them.
bool is_identity_up_to_phase(const Matrix2cd &m) { return close_up_to_phase(m, Matrix2cd::Identity(), 1e-12); }

Matrix2cd fixed(const MatrixXcd &m) { return Matrix2cd(m); }

Matrix2cd rz2(double theta) {
    Matrix2cd m;
    m << std::exp(cplx(0, -theta / 2)), 0, 0, std::exp(cplx(0, theta / 2));
    return m;
}

} // namespace

MatrixXcd rz_matrix(double theta) { return rz2(theta); }

// Unlike the helper it wraps, it refuses shape mismatches with invalid_argument before comparing
// up to a global phase.
bool matrices_close(const MatrixXcd &A, const MatrixXcd &B, double tol) {
    if (A.rows() != B.rows() || A.cols() != B.cols())
        throw std::invalid_argument("Matrices A and B must have the same dimensions.");
    return close_up_to_phase(A, B, tol);
}

TwoQubitDecomposer::TwoQubitDecomposer() {
    // basis must be computed before precompute, which reads its b coordinate and its four local
    // factors.
    basis.compute(CZ(0, 1).matrix(true));
    precompute();
}

const TwoQubitDecomposer &TwoQubitDecomposer::instance() {
    // Never destroyed: a call still running on another thread while the process exits uses it.
    static const TwoQubitDecomposer &decomposer = *new const TwoQubitDecomposer;
    return decomposer;
}

namespace {
// Built while the library is loaded (Core/Utilities/ForkSafe.h): a fork while another thread
// built one on first use would leave it half built for good in the child.
[[maybe_unused]] const bool decomposer_built = (TwoQubitDecomposer::instance(), true);
} // namespace

// Builds the target-independent 2x2 factors from the CZ basis, so that decompose_with_2_cz and
// decompose_with_3_cz later only place rz2 rotations of the target's Weyl coordinates between
// these and the target's outer local factors.
void TwoQubitDecomposer::precompute() {
    const cplx i(0, 1);
    const double beta = basis.b;
    const cplx em = std::exp(-i * beta), ep = std::exp(i * beta);
    const cplx e2m = std::exp(-2.0 * i * beta), e2p = std::exp(2.0 * i * beta);
    const double s = 1 / std::sqrt(2.0);
    const cplx p = 1.0 / cplx(1, 1);
    const cplx q = 1.0 / cplx(1, -1);
    const auto mat = [](cplx a, cplx b, cplx c, cplx d) {
        Matrix2cd m;
        m << a, b, c, d;
        return m;
    };
    const Matrix2cd e1 = p * mat(-i * em, em, -i * ep, -ep);
    const Matrix2cd e2 = s * mat(i * em, -em, ep, -i * ep);
    const Matrix2cd e3 = p * mat(i, i, -1.0, 1.0);
    const Matrix2cd e4 = s * mat(i, 1.0, -1.0, -i);
    const Matrix2cd e5 = s * mat(1.0 + i * std::cos(2 * beta), i * std::sin(2 * beta), i * std::sin(2 * beta),
                                 1.0 - i * std::cos(2 * beta));
    const Matrix2cd e6 = q * mat(-i * e2m, e2m, i * e2p, e2p);
    const Matrix2cd e7 = s * mat(1.0, -1.0, 1.0, 1.0);
    const Matrix2cd e8 = mat(0.0, 1.0, -1.0, 0.0);
    const Matrix2cd e9 = s * mat(em, em, -ep, ep);
    const Matrix2cd e10 = mat(i * ep, 0.0, 0.0, -i * em);
    const Matrix2cd e11 = q * mat(ep, -em, -i * ep, -i * em);

    // Adjoints of the basis's four local factors, shared by the products below.
    const Matrix2cd ah = fixed(basis.after_high).adjoint();
    const Matrix2cd al = fixed(basis.after_low).adjoint();
    const Matrix2cd bh = fixed(basis.before_high).adjoint();
    const Matrix2cd bl = fixed(basis.before_low).adjoint();
    const Matrix2cd &iz = pauli_generators().iZ;

    three_cz_fixed[0] = e9 * ah;
    three_cz_fixed[1] = e10 * al;
    three_cz_fixed[2] = bh * e5 * ah;
    three_cz_fixed[3] = bl * e11;
    three_cz_fixed[4] = e6 * al;
    three_cz_fixed[5] = bh * e7;
    three_cz_fixed[6] = e1 * ah;
    three_cz_fixed[7] = bl * e8;
    three_cz_fixed[8] = e2 * al;
    three_cz_fixed[9] = bh * e3;
    three_cz_fixed[10] = bl * e4;

    two_cz_fixed[0] = e3.adjoint() * ah;
    two_cz_fixed[1] = e4.adjoint() * iz * al;
    two_cz_fixed[2] = bh * e1.adjoint();
    two_cz_fixed[3] = e1 * ah;
    two_cz_fixed[4] = bl * iz * e2.adjoint();
    two_cz_fixed[5] = e2 * al;
    two_cz_fixed[6] = bh * e3;
    two_cz_fixed[7] = bl * e4;
}

namespace {

// Entry k is the trace expected between the target and its best approximation with k CZ gates;
// entry 3 is the constant 4, the largest modulus that a trace of 4x4 unitaries can reach.
std::array<cplx, 4> expected_traces(const WeylDecomposition &t, double beta) {
    const double x = t.a, y = t.b, z = t.c;
    return {cplx(4 * (std::cos(x) * std::cos(y) * std::cos(z)), 4 * (std::sin(x) * std::sin(y) * std::sin(z))),
            cplx(4 * (std::cos(kQuarterPi - x) * std::cos(beta - y) * std::cos(z)),
                 4 * (std::sin(kQuarterPi - x) * std::sin(beta - y) * std::sin(z))),
            cplx(4 * std::cos(z), 0), cplx(4, 0)};
}

} // namespace

std::vector<cplx> TwoQubitDecomposer::cz_traces(const WeylDecomposition &t) const {
    const auto tr = expected_traces(t, basis.b);
    return {tr.begin(), tr.end()};
}

// Scores each count by the average gate fidelity (|tr|² + 4)/20 of a 4x4 trace. A strictly greater
// score is needed to move on, so ties keep the smaller count. For example, a = b = c = 0 gives
// tr[0] = 4 and fidelity 1, so the result stays at 0 CZs. Entry 3 always scores 1, so the result
// lies in 0..3.
int TwoQubitDecomposer::best_cz_count(const WeylDecomposition &t) const {
    const auto tr = expected_traces(t, basis.b);
    int best = 0;
    double best_fidelity = 0;
    for (int k = 0; k < 4; ++k) {
        const double m = modulus(tr[k]);
        const double fidelity = (m * m + 4) / 20;
        if (k == 0 || fidelity > best_fidelity) {
            best = k;
            best_fidelity = fidelity;
        }
    }
    return best;
}

// Factor lists hold 2k + 2 matrices: for each layer, a factor for q0 (low) and then one for q1
// (high), plus a final pair after the last CZ. Here the two outer factors of each qubit simply
// merge.
TwoQubitDecomposer::FactorList TwoQubitDecomposer::decompose_with_0_cz(const WeylDecomposition &t) const {
    return {fixed(t.after_low) * fixed(t.before_low), fixed(t.after_high) * fixed(t.before_high)};
}

// The target's local factors absorb the inverse of the basis's own local factors, leaving one bare
// CZ between them.
TwoQubitDecomposer::FactorList TwoQubitDecomposer::decompose_with_1_cz(const WeylDecomposition &t) const {
    return {fixed(basis.before_low).adjoint() * fixed(t.before_low),
            fixed(basis.before_high).adjoint() * fixed(t.before_high),
            fixed(t.after_low) * fixed(basis.after_low).adjoint(),
            fixed(t.after_high) * fixed(basis.after_high).adjoint()};
}

TwoQubitDecomposer::FactorList TwoQubitDecomposer::decompose_with_2_cz(const WeylDecomposition &t) const {
    // The inner factors depend on the target only through the rz2 angles 2b and −2a; the outer
    // ones merge the target's local factors with fixed products.
    const MatrixXcd *x = two_cz_fixed;
    return {fixed(x[7]) * fixed(t.before_low),
            fixed(x[6]) * fixed(t.before_high),
            fixed(x[4]) * rz2(2 * t.b) * fixed(x[5]),
            fixed(x[2]) * rz2(-2 * t.a) * fixed(x[3]),
            fixed(t.after_low) * fixed(x[1]),
            fixed(t.after_high) * fixed(x[0])};
}

TwoQubitDecomposer::FactorList TwoQubitDecomposer::decompose_with_3_cz(const WeylDecomposition &t) const {
    // Built as with two CZs, plus a third rz2 rotation by −2c; entry 5 is fixed.
    const MatrixXcd *x = three_cz_fixed;
    return {fixed(x[10]) * fixed(t.before_low),
            fixed(x[9]) * fixed(t.before_high),
            fixed(x[7]) * rz2(2 * t.b) * fixed(x[8]),
            fixed(x[5]) * rz2(-2 * t.a) * fixed(x[6]),
            fixed(x[3]) * rz2(-2 * t.c) * fixed(x[4]),
            fixed(x[2]),
            fixed(t.after_low) * fixed(x[1]),
            fixed(t.after_high) * fixed(x[0])};
}

QCircuit TwoQubitDecomposer::decompose(const MatrixXcd &target, const std::vector<std::size_t> &qubits) const {
    if (target.rows() != 4 || target.cols() != 4)
        throw std::invalid_argument("Expected a 4x4 matrix for target.");
    // Only the first two entries of qubits are used; any further ones are ignored.
    if (qubits.size() < 2 || qubits[0] == qubits[1])
        throw std::invalid_argument("Expected two distinct qubits for the two-qubit decomposition.");
    const std::size_t q0 = qubits[0];
    const std::size_t q1 = qubits[1];

    const WeylDecomposition t(target);
    // k is the CZ count and picks which factor list to build; the default branch covers 3.
    const int k = best_cz_count(t);
    FactorList f;
    switch (k) {
    case 0: f = decompose_with_0_cz(t); break;
    case 1: f = decompose_with_1_cz(t); break;
    case 2: f = decompose_with_2_cz(t); break;
    default: f = decompose_with_3_cz(t); break;
    }
    // The phase is kept as an angle and folded later into the last q1 factor, so no separate gate
    // carries it.
    double phi = t.global_phase - k * basis.global_phase;
    if (k == 2) phi += kPi;

    QCircuit out;
    // Each layer emits the q0 factor, then the q1 factor, then the CZ. Factors that are identity
    // up to phase are left out, and their phase with them, so the circuit may equal the target
    // only up to a global phase.
    for (int layer = 0; layer < k; ++layer) {
        if (!is_identity_up_to_phase(f[2 * layer])) out << U4(q0, f[2 * layer]);
        if (!is_identity_up_to_phase(f[2 * layer + 1])) out << U4(q1, f[2 * layer + 1]);
        out << CZ(q0, q1);
    }
    if (!is_identity_up_to_phase(f[2 * k])) out << U4(q0, f[2 * k]);
    // Multiplying by e^{iφ} puts the collected phase into the last factor; if the product is still
    // identity up to phase, it is dropped as well.
    const Matrix2cd g = cplx(std::cos(phi), std::sin(phi)) * f[2 * k + 1];
    if (!is_identity_up_to_phase(g)) out << U4(q1, g);
    return out;
}

} // namespace Arvane3
