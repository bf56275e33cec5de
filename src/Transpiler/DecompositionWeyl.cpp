// Weyl decomposition of two-qubit unitaries: the product-gate split, the magic-basis
// diagonalisation and the reduction of the Weyl point into the chamber π/4 ≥ a ≥ b ≥ |c|.
#include "Transpiler/DecompositionWeyl.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/Utilities/ForkSafe.h"
#include "Transpiler/DecompositionDetail.h"
#include "Transpiler/DecompositionWeylDetail.h"
#include "Utils/DecompositionMath.h"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <complex>
#include <mutex>
#include <random>
#include <stdexcept>

namespace Arvane3 {

using namespace detail;

using Eigen::Matrix2cd;
using Eigen::Matrix4cd;
using Eigen::Matrix4d;
using Eigen::MatrixXcd;
using Eigen::Vector4cd;
using cplx = std::complex<double>;

namespace {

constexpr double kMinusThreeHalfPi = -4.71238898038469;

cplx det2(const Matrix2cd &m) { return m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0); }

/// The unnormalised magic basis M; its inverse is Mᴴ/2.
Matrix4cd magic_basis() {
    const cplx i(0, 1);
    Matrix4cd m;
    m << 1, i, 0, 0,
         0, 0, i, 1,
         0, 0, i, -1,
         1, -i, 0, 0;
    return m;
}

/// A seed from the random device. Each call of the diagonalisation seeds its own engine from
/// it. Opening the device costs far more than the whole decomposition, so one device, opened
/// once, serves the process, its draws taken in turn. It is never closed: a thread may still
/// draw while the process ends. (A device per thread would be thread-local data that a thread
/// gets only on its first decomposition, when memory may have run out.)
/// Its lock is held across fork(), so that no child waits for a thread it does not have; both
/// are made while the library is loaded (Core/Utilities/ForkSafe.h).
struct SeedDevice {
    ForkSafeMutex lock{ForkSafeMutex::AtFork::hold};
    std::random_device device;
};

SeedDevice &seed_device() {
    static SeedDevice &made = *new SeedDevice;
    return made;
}

[[maybe_unused]] const bool seed_device_built = (seed_device(), true);

unsigned random_device_seed() {
    SeedDevice &d = seed_device();
    const std::lock_guard<ForkSafeMutex> hold(d.lock);
    return d.device();
}

} // namespace

double positive_mod(double x, double m) {
    const double r = std::fmod(x, m);
    return r < 0 ? r + m : r;
}

double partial_swap_coordinate(double u, double v, double w) {
    const double m = (u + v + w) / 3;
    return (u - m) * (v - m) * (w - m) * ((v - w) * (v - w) * (w - u) * (w - u) + (u - v) * (u - v) + 6) / 18 + m;
}

Matrix4cd magic_basis_transform(const Matrix4cd &u, bool into_magic) {
    const Matrix4cd m = magic_basis();
    const Matrix4cd m_inv = m.adjoint() / 2.0;
    if (into_magic) return m_inv * u * m;
    return m * u * m_inv;
}

std::tuple<Matrix2cd, Matrix2cd, double> decompose_two_qubit_product_gate(const Matrix4cd &u) {
    Matrix2cd r = u.block<2, 2>(0, 0);
    cplx det_r = det2(r);
    if (modulus(det_r) < 0.1) {
        r = u.block<2, 2>(2, 0);
        det_r = det2(r);
    }
    if (modulus(det_r) < 0.1)
        throw std::runtime_error("decompose_two_qubit_product_gate: unable to decompose: detR < 0.1");
    r /= std::sqrt(det_r);

    // T = u·(I₂ ⊗ Rᴴ): Rᴴ applied to both column pairs.
    const Matrix2cd r_adj = r.adjoint();
    Matrix4cd t;
    t.leftCols<2>().noalias() = u.leftCols<2>() * r_adj;
    t.rightCols<2>().noalias() = u.rightCols<2>() * r_adj;

    Matrix2cd l;
    l << t(0, 0), t(0, 2), t(2, 0), t(2, 2);
    const cplx det_l = det2(l);
    if (modulus(det_l) < 0.9)
        throw std::runtime_error("decompose_two_qubit_product_gate: unable to decompose: detL < 0.9");
    const double phase = arg(det_l) / 2;
    l /= std::sqrt(det_l);

    // trace(Kᴴ·u) with K = L ⊗ R.
    cplx tr = 0;
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 2; ++k)
            for (int j = 0; j < 2; ++j)
                for (int q = 0; q < 2; ++q)
                    tr += std::conj(l(i, j) * r(k, q)) * u(2 * i + k, 2 * j + q);
    if (std::abs(modulus(tr) - 4) > 1e-8)
        throw std::runtime_error("decompose_two_qubit_product_gate: decomposition failed: deviation too large");
    return {l, r, phase};
}

WeylDecomposition::WeylDecomposition(const MatrixXcd &unitary) { compute(unitary); }

bool WeylDecomposition::diagonalize_complex_symmetric(const Matrix4cd &m2, Matrix4cd &p, Vector4cd &d) {
    std::mt19937 engine(random_device_seed());
    std::normal_distribution<double> normal(0.0, 1.0);
    const Matrix4d re = m2.real();
    const Matrix4d im = m2.imag();
    Eigen::SelfAdjointEigenSolver<Matrix4d> solver;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const double x1 = normal(engine);
        const double x2 = normal(engine);
        const Matrix4d r = x1 * re + x2 * im;
        solver.compute(r, Eigen::ComputeEigenvectors);
        if (solver.info() != Eigen::Success) throw std::runtime_error("Eigen decomposition failed!");
        p = solver.eigenvectors().cast<cplx>();
        const Matrix4cd ptmp = p.transpose() * m2 * p;
        d = ptmp.diagonal();
        const Matrix4cd rebuilt = p * d.asDiagonal() * p.transpose();
        if (rebuilt.isApprox(m2, 1e-13)) return true;
    }
    return false;
}

void WeylDecomposition::compute(const MatrixXcd &unitary) {
    // The leading 4x4 block is read; a smaller matrix has none.
    if (unitary.rows() < 4 || unitary.cols() < 4)
        throw std::invalid_argument("Expected a 4x4 matrix for the Weyl decomposition.");
    const cplx i(0, 1);
    Matrix4cd v = unitary.topLeftCorner<4, 4>();
    const cplx delta = v.determinant();
    v *= std::pow(delta, -0.25);
    global_phase = arg(delta) / 4;

    Matrix4cd up = magic_basis_transform(v, true);
    Matrix4cd m2 = up.transpose() * up;

    Matrix4cd p;
    Vector4cd diag;
    if (!diagonalize_complex_symmetric(m2, p, diag)) {
        // Every attempt missed the strict test: the input is not unitary closely enough for the
        // real and imaginary parts of m2 to share an eigenbasis. An input within the unitarity
        // tolerance of the other decompositions is replaced by its nearest unitary, which lies as
        // close to it as it lies to unitarity and diagonalises exactly; anything further off is
        // refused rather than decomposed wrongly.
        if (!v.isUnitary(1e-6))
            throw std::runtime_error("Weyl decomposition failed: no accurate diagonalisation found");
        v = closest_unitary(v);
        up = magic_basis_transform(v, true);
        m2 = up.transpose() * up;
        if (!diagonalize_complex_symmetric(m2, p, diag))
            throw std::runtime_error("Weyl decomposition failed: no accurate diagonalisation found");
    }

    double d[4];
    for (int k = 0; k < 3; ++k) d[k] = -arg(diag(k)) / 2;
    d[3] = -d[0] - d[1] - d[2];

    double cs[3];
    double t[3];
    for (int k = 0; k < 3; ++k) {
        cs[k] = positive_mod((d[k] + d[3]) / 2, kTwoPi);
        const double r = std::fmod(cs[k], kHalfPi);
        t[k] = r > kHalfPi - r ? kHalfPi - r : r;
    }

    int order[3] = {0, 1, 2};
    std::stable_sort(order, order + 3, [&](int x, int y) { return t[x] < t[y]; });
    const int perm[3] = {order[1], order[2], order[0]};
    {
        const double cs_old[3] = {cs[0], cs[1], cs[2]};
        const double d_old[3] = {d[0], d[1], d[2]};
        const Matrix4cd p_old = p;
        for (int j = 0; j < 3; ++j) {
            cs[j] = cs_old[perm[j]];
            d[j] = d_old[perm[j]];
            p.col(j) = p_old.col(perm[j]);
        }
    }
    if (p.determinant().real() < 0) p.col(3) = -p.col(3);

    Vector4cd phases;
    for (int k = 0; k < 4; ++k) phases(k) = std::exp(i * d[k]);
    const Matrix4cd k1 = magic_basis_transform(up * p * phases.asDiagonal(), false);
    const Matrix4cd k2 = magic_basis_transform(p.transpose(), false);

    const auto [l1, r1, phase1] = decompose_two_qubit_product_gate(k1);
    const auto [l2, r2, phase2] = decompose_two_qubit_product_gate(k2);
    after_high = l1;
    after_low = r1;
    before_high = l2;
    before_low = r2;
    global_phase = (phase1 + phase2) + global_phase;

    reduce_to_chamber(cs);
    a = cs[1];
    b = cs[0];
    c = cs[2];

    const double a0 = a;
    const double b0 = b;
    const double c0 = c;
    specialize();
    double da = a0 - a;
    const double db = b0 - b;
    double dc = c0 - c;
    if (flipped) {
        da = (kHalfPi - a0) - a;
        dc = -c0 - c;
    }
    global_phase = std::atan2(4 * std::sin(db) * std::sin(da) * std::sin(dc),
                              4 * std::cos(db) * std::cos(da) * std::cos(dc)) +
                   global_phase;
}

void WeylDecomposition::reduce_to_chamber(double cs[3]) {
    using weyl_detail::mul_left;
    using weyl_detail::mul_right;
    const PauliGenerators &g = pauli_generators();
    if (cs[0] > kHalfPi) {
        cs[0] += kMinusThreeHalfPi;
        mul_right(after_high, g.iY);
        mul_right(after_low, g.iY);
        global_phase += kHalfPi;
    }
    if (cs[1] > kHalfPi) {
        cs[1] += kMinusThreeHalfPi;
        mul_right(after_high, g.iX);
        mul_right(after_low, g.iX);
        global_phase += kHalfPi;
    }
    int n = 0;
    if (cs[0] > kQuarterPi) {
        cs[0] = kHalfPi - cs[0];
        mul_right(after_high, g.iY);
        mul_left(g.iY, before_low);
        n = 1;
        global_phase -= kHalfPi;
    }
    if (cs[1] > kQuarterPi) {
        cs[1] = kHalfPi - cs[1];
        mul_right(after_high, g.iX);
        mul_left(g.iX, before_low);
        n += 1;
        global_phase += kHalfPi;
        if (n == 1) global_phase -= kPi;
    }
    if (cs[2] > kHalfPi) {
        cs[2] += kMinusThreeHalfPi;
        mul_right(after_high, g.iZ);
        mul_right(after_low, g.iZ);
        global_phase += kHalfPi;
        if (n == 1) global_phase -= kPi;
    }
    if (n == 1) {
        cs[2] = kHalfPi - cs[2];
        mul_right(after_high, g.iZ);
        mul_left(g.iZ, before_low);
        global_phase += kHalfPi;
    }
    if (cs[2] > kQuarterPi) {
        cs[2] -= kHalfPi;
        mul_right(after_high, g.iZ);
        mul_right(after_low, g.iZ);
        global_phase -= kHalfPi;
    }
}

void WeylDecomposition::specialize() {
    if (is_close_point(0, 0, 0) != 0) {
        specialize_identity();
    } else if (is_close_point(kQuarterPi, kQuarterPi, kQuarterPi) != 0 ||
               is_close_point(kQuarterPi, kQuarterPi, -kQuarterPi) != 0) {
        specialize_swap();
    } else if (const double x = partial_swap_coordinate(a, b, c); is_close_point(x, x, x) != 0) {
        specialize_partial_swap();
    } else if (const double y = partial_swap_coordinate(a, b, -c); is_close_point(y, y, -y) != 0) {
        specialize_partial_swap_flip();
    } else if (is_close_point(a, 0, 0) != 0) {
        specialize_controlled();
    } else if (is_close_point(kQuarterPi, kQuarterPi, c) != 0) {
        specialize_mirror_controlled();
    } else if (is_close_point((a + b) / 2, (a + b) / 2, c) != 0) {
        specialize_equal_ab();
    } else if (is_close_point(a, (b + c) / 2, (b + c) / 2) != 0) {
        specialize_equal_bc();
    } else if (is_close_point(a, (b - c) / 2, (c - b) / 2) != 0) {
        specialize_opposite_bc();
    }
}

} // namespace Arvane3
