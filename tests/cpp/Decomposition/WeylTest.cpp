// Weyl decomposition, product-gate split, Euler angles and specialisations, checked against
// products of the textbook matrices built in TestMatrices.h.
#include "TestMatrices.h"
#include "Transpiler/DecompositionWeyl.h"

#include <Eigen/LU>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace dtest;
using Arvane3::WeylDecomposition;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kQ = kPi / 4;

MatrixXcd rebuild(const WeylDecomposition &w) {
    return std::exp(I1 * w.global_phase) * kron(w.after_high, w.after_low) * weyl_interaction(w.a, w.b, w.c) *
           kron(w.before_high, w.before_low);
}

Matrix4cd dress(const Matrix4cd &u, std::mt19937_64 &rng) {
    return kron(haar_unitary(2, rng), haar_unitary(2, rng)) * u * kron(haar_unitary(2, rng), haar_unitary(2, rng));
}

} // namespace

TEST(WeylDecomposition, RandomUnitariesRebuildExactlyInsideTheChamber) {
    std::mt19937_64 rng(1234);
    for (int trial = 0; trial < 200; ++trial) {
        const MatrixXcd u = haar_unitary(4, rng);
        const WeylDecomposition w(u);
        EXPECT_LT(distance(rebuild(w), u), 1e-12) << "trial " << trial;
        EXPECT_LE(w.a, kQ + 1e-12);
        EXPECT_GE(w.a, w.b - 1e-12);
        EXPECT_GE(w.b, std::abs(w.c) - 1e-12);
        for (const MatrixXcd *f : {&w.after_high, &w.after_low, &w.before_high, &w.before_low}) {
            ASSERT_EQ(f->rows(), 2);
            ASSERT_EQ(f->cols(), 2);
            EXPECT_LT(distance(f->adjoint() * *f, Matrix2cd::Identity()), 1e-12);
        }
    }
}

TEST(WeylDecomposition, CoordinatesOfStandardGatesAndInvarianceUnderLocalGates) {
    struct Case {
        const char *name;
        Matrix4cd u;
        double a, b, c;
    };
    const Case cases[] = {
        {"identity", Matrix4cd::Identity(), 0, 0, 0},
        {"CNOT", cnot(), kQ, 0, 0},
        {"CZ", cz(), kQ, 0, 0},
        {"iSWAP", iswap(), kQ, kQ, 0},
        {"SWAP", swap(), kQ, kQ, kQ},
        {"sqrt SWAP", sqrt_swap(), kPi / 8, kPi / 8, -kPi / 8},
        {"CRX(0.7)", crx(0.7), 0.35 / 2, 0, 0},
    };
    std::mt19937_64 rng(99);
    for (const Case &k : cases) {
        for (int dressed = 0; dressed < 4; ++dressed) {
            const Matrix4cd u = dressed ? dress(k.u, rng) : k.u;
            const WeylDecomposition w(u);
            EXPECT_NEAR(w.a, k.a, 1e-9) << k.name;
            EXPECT_NEAR(w.b, k.b, 1e-9) << k.name;
            // On the face a = π/4 the sign of c is not determined.
            if (std::abs(k.a - kQ) < 1e-12)
                EXPECT_NEAR(std::abs(w.c), std::abs(k.c), 1e-9) << k.name;
            else
                EXPECT_NEAR(w.c, k.c, 1e-9) << k.name;
            EXPECT_LT(distance(rebuild(w), u), 1e-12) << k.name;
        }
    }
    const WeylDecomposition id(Matrix4cd::Identity().eval());
    EXPECT_NEAR(id.global_phase, 0, 1e-12);

    // Only the leading 4x4 block is read: a larger matrix is decomposed by it, a smaller one is
    // refused.
    MatrixXcd larger = MatrixXcd::Identity(6, 5);
    larger.topLeftCorner(4, 4) = cnot();
    EXPECT_NEAR(WeylDecomposition(larger).a, kQ, 1e-9);
    EXPECT_THROW(WeylDecomposition(MatrixXcd::Identity(2, 2)), std::invalid_argument);
    EXPECT_THROW(WeylDecomposition(MatrixXcd::Identity(4, 3)), std::invalid_argument);
}

TEST(WeylDecomposition, SpecialisedFamiliesRebuildExactly) {
    // Points exactly on a family, with random local gates: each specialisation must keep the
    // identity exact, including the SWAP-class flip of c.
    std::mt19937_64 rng(7);
    const Matrix4cd family[] = {
        weyl_interaction(0.3, 0, 0),        weyl_interaction(kQ, kQ, 0.2),  weyl_interaction(0.3, 0.3, 0.3),
        weyl_interaction(0.3, 0.3, -0.3),   weyl_interaction(0.5, 0.2, 0.2), weyl_interaction(0.6, 0.3, -0.3),
        weyl_interaction(0.5, 0.5, 0.1),    weyl_interaction(kQ, kQ, -kQ),   weyl_interaction(kQ, kQ, kQ),
    };
    for (const Matrix4cd &core : family) {
        for (int trial = 0; trial < 10; ++trial) {
            const Matrix4cd u = std::exp(I1 * (0.37 * trial)) * dress(core, rng);
            const WeylDecomposition w(u);
            EXPECT_LT(distance(rebuild(w), u), 1e-12);
        }
    }
}

TEST(WeylDecomposition, NearFamilyPointsKeepHighFidelity) {
    // Slightly off a family the specialisation moves the point on purpose; the rebuilt matrix must
    // stay within the specialisation fidelity.
    std::mt19937_64 rng(8);
    const double eps[] = {1e-6, 5e-6, 1e-5};
    for (double e : eps) {
        const Matrix4cd cores[] = {weyl_interaction(0.4, e, 0), weyl_interaction(0.3 + e, 0.3, 0.3 - e),
                                   weyl_interaction(0.5, 0.2 + e, 0.2 - e)};
        for (const Matrix4cd &core : cores) {
            const Matrix4cd u = dress(core, rng);
            const WeylDecomposition w(u);
            const Matrix4cd r = rebuild(w);
            const double f = (std::norm((r.adjoint() * u).trace()) + 4) / 20;
            EXPECT_GE(f, 1 - 1e-9);
        }
    }
}

TEST(WeylDecomposition, SpecialisationDetails) {
    WeylDecomposition w;
    w.a = 0.5;
    w.b = 0.5;
    w.c = 0.2;
    EXPECT_EQ(w.is_close_point(0.5, 0.5, 0.2), 1.0);
    EXPECT_EQ(w.is_close_point(0.5, 0.5, 0.2 + 1e-4), 0.0);
    EXPECT_EQ(w.is_close_point(NAN, 0.5, 0.2), 0.0);

    EXPECT_DOUBLE_EQ(Arvane3::partial_swap_coordinate(0.3, 0.3, 0.3), 0.3);
    EXPECT_EQ(Arvane3::partial_swap_coordinate(0, 0, 0), 0.0);

    // The SWAP specialisation flips only for c ≤ 0.
    for (double c : {kQ, -kQ}) {
        WeylDecomposition s;
        s.a = s.b = kQ;
        s.c = c;
        s.global_phase = 0;
        s.after_high = s.after_low = s.before_high = s.before_low = Matrix2cd::Identity();
        s.specialize_swap();
        EXPECT_EQ(s.flipped, c <= 0);
        EXPECT_DOUBLE_EQ(s.global_phase, c <= 0 ? kPi / 2 : 0.0);
        EXPECT_DOUBLE_EQ(s.c, kQ);
    }

    // equal_ab keeps a and b as they were; opposite_bc makes c = -b.
    WeylDecomposition e;
    e.a = 0.5 + 2e-5;
    e.b = 0.5;
    e.c = 0.1;
    e.global_phase = 0;
    e.after_high = e.after_low = e.before_high = e.before_low = Matrix2cd::Identity();
    e.specialize_equal_ab();
    EXPECT_EQ(e.a, 0.5 + 2e-5);
    EXPECT_EQ(e.b, 0.5);

    WeylDecomposition o = e;
    o.a = 0.6;
    o.b = 0.3;
    o.c = -0.3;
    o.specialize_opposite_bc();
    EXPECT_DOUBLE_EQ(o.b, 0.3);
    EXPECT_DOUBLE_EQ(o.c, -0.3);
}

TEST(WeylDecomposition, ProductSplitRebuildsAndReportsItsFailures) {
    std::mt19937_64 rng(5);
    for (int trial = 0; trial < 50; ++trial) {
        Matrix2cd a = haar_unitary(2, rng);
        if (trial == 0) a = mat2(0, 1, -1, 0);  // zero top-left entry: the lower block is used
        const Matrix2cd b = haar_unitary(2, rng);
        const Matrix4cd u = std::exp(I1 * (0.1 * trial)) * kron(a, b);
        const auto [l, r, phase] = Arvane3::decompose_two_qubit_product_gate(u);
        EXPECT_LT(distance(std::exp(I1 * phase) * kron(l, r), u), 1e-14);
        EXPECT_LT(std::abs(l.determinant() - 1.0), 1e-14);
        EXPECT_LT(std::abs(r.determinant() - 1.0), 1e-14);
    }
    EXPECT_EQ(runtime_error_message([] { Arvane3::decompose_two_qubit_product_gate(cnot()); }), "decompose_two_qubit_product_gate: unable to decompose: detL < 0.9");
    EXPECT_EQ(runtime_error_message([] { Arvane3::decompose_two_qubit_product_gate(swap()); }), "decompose_two_qubit_product_gate: unable to decompose: detR < 0.1");
    const Matrix4cd prod = kron(rx(0.3), ry(1.1));
    EXPECT_EQ(runtime_error_message([&] { Arvane3::decompose_two_qubit_product_gate(0.9 * prod); }), "decompose_two_qubit_product_gate: unable to decompose: detL < 0.9");
    EXPECT_EQ(runtime_error_message([&] { Arvane3::decompose_two_qubit_product_gate(0.99 * prod); }), "decompose_two_qubit_product_gate: decomposition failed: deviation too large");
}

TEST(EulerAngles, RebuildRandomUnitaries) {
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 100; ++trial) {
        const Matrix2cd m = haar_unitary(2, rng);
        const auto z = Arvane3::zyz_angles(m);
        EXPECT_LT(distance(std::exp(I1 * z.phase) * rz(z.phi) * ry(z.theta) * rz(z.lambda), m), 1e-13);
        const auto x = Arvane3::xyx_angles(m);
        EXPECT_LT(distance(std::exp(I1 * x.phase) * rx(x.phi) * ry(x.theta) * rx(x.lambda), m), 1e-13);
        // The angles are folded into [-π, π) when the raw ZYZ angles of the Hadamard-conjugated
        // matrix are above -2π (the fold is a truncated remainder).
        const Matrix2cd h = hadamard() * m * hadamard();
        const auto raw = Arvane3::zyz_angles(h);
        if (raw.phi + 2 * kPi >= 0) {
            EXPECT_GE(x.phi, -kPi);
            EXPECT_LT(x.phi, kPi);
        }
        if (raw.lambda + 2 * kPi >= 0) {
            EXPECT_GE(x.lambda, -kPi);
            EXPECT_LT(x.lambda, kPi);
        }
    }
}

TEST(WeylDecomposition, DiagonalisationOfComplexSymmetricMatrices) {
    std::mt19937_64 rng(21);
    const Matrix4cd u = haar_unitary(4, rng);
    const Matrix4cd sym = u.transpose() * u;  // symmetric and unitary
    Matrix4cd p;
    Eigen::Vector4cd d;
    EXPECT_TRUE(WeylDecomposition::diagonalize_complex_symmetric(sym, p, d));
    // An accepted attempt rebuilds sym within 1e-13 of its Frobenius norm (the attempts are
    // random, so only that bound holds every time).
    EXPECT_LE((p * d.asDiagonal() * p.transpose() - sym).norm(), 1e-13 * sym.norm());
    EXPECT_EQ(p.imag().cwiseAbs().maxCoeff(), 0.0);
    // Symmetric but not unitary: its real and imaginary parts share no eigenbasis.
    Matrix4cd g = haar_unitary(4, rng) + haar_unitary(4, rng);
    g = (g + g.transpose()).eval();
    EXPECT_FALSE(WeylDecomposition::diagonalize_complex_symmetric(g, p, d));
}
