// Two-qubit decomposer: the emitted gates' product, built in the test, against the target.
#include "CircuitUnitary.h"
#include "Transpiler/Decomposition.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace dtest;
using Arvane3::GateType;
using Arvane3::TwoQubitDecomposer;

namespace {

/// The decomposer's matrices have qubits[0] as bit 0, the test matrices the first listed qubit as
/// the most significant bit: a target given as A ⊗ B acts with B on qubits[0].
const std::vector<std::size_t> kQubits{5, 2};

// Stops the current helper at the first gate that is not an uncontrolled, non-dagger U4 or CZ, or
// that touches a qubit outside kQubits. A failed ASSERT here returns only from this helper, so the
// calling test goes on with its own checks.
void expect_only_u4_and_cz(const std::vector<Arvane3::QGate> &gates) {
    for (const auto &g : gates) {
        ASSERT_TRUE(g.gate_type() == GateType::U4 || g.gate_type() == GateType::CZ) << g.name();
        ASSERT_TRUE(g.control_qubits().empty());
        ASSERT_FALSE(g.is_dagger());
        for (std::size_t q : g.target_qubits()) ASSERT_TRUE(q == 5 || q == 2);
    }
}

// Turns entry k of cz_traces into (|tr|² + 4) / 20. For example |tr| = 4 gives (16 + 4) / 20 = 1,
// and tr = 0 gives 0.2. In the table below, entry k reaches 1 for the class that needs k CZ gates.
double fidelities(const Arvane3::WeylDecomposition &w, int k) {
    const auto tr = TwoQubitDecomposer::instance().cz_traces(w);
    return (std::norm(tr[k]) + 4) / 20;
}

} // namespace

// The fixed seed keeps the 200 targets the same on every run. Each target is checked three ways:
// the gate set, a CZ count of at most 3, and a rebuilt matrix that matches entry by entry.
TEST(TwoQubitDecomposer, HaarRandomUnitariesAreRebuiltWithAtMostThreeCz) {
    std::mt19937_64 rng(2024);
    const auto &d = TwoQubitDecomposer::instance();
    for (int trial = 0; trial < 200; ++trial) {
        const MatrixXcd u = haar_unitary(4, rng);
        const Arvane3::QCircuit c = d.decompose(u, kQubits);
        const auto gates = c.gate_operations(false);
        expect_only_u4_and_cz(gates);
        EXPECT_LE(count_kind(gates, GateType::CZ), 3);
        const MatrixXcd built = circuit_unitary(gates, kQubits);
        // A generic unitary needs all eight factors, so even the global phase is kept.
        EXPECT_LT(distance(built, u), 1e-12) << "trial " << trial;
    }
}

TEST(TwoQubitDecomposer, CzCountFollowsTheWeylClass) {
    struct Case {
        const char *name;
        Matrix4cd u;
        int cz;
    };
    std::mt19937_64 rng(77);
    // The "generic" matrix is drawn from rng while the array is built, so the later dressing draws
    // continue the same sequence.
    const Case cases[] = {
        {"A⊗B", Matrix4cd::Identity(), 0},  {"CNOT", cnot(), 1},          {"CZ", cz(), 1},
        {"iSWAP", iswap(), 2},               {"CRX(0.7)", crx(0.7), 2},    {"SWAP", swap(), 3},
        {"sqrt SWAP", sqrt_swap(), 3},       {"generic", haar_unitary(4, rng), 3},
    };
    const auto &d = TwoQubitDecomposer::instance();
    for (const Case &k : cases) {
        for (int trial = 0; trial < 5; ++trial) {
            // Local gates on both sides leave the Weyl class unchanged, so the expected CZ count
            // must hold for every dressed copy.
            const Matrix4cd u = kron(haar_unitary(2, rng), haar_unitary(2, rng)) * k.u *
                                kron(haar_unitary(2, rng), haar_unitary(2, rng));
            const auto gates = d.decompose(u, kQubits).gate_operations(false);
            expect_only_u4_and_cz(gates);
            EXPECT_EQ(count_kind(gates, GateType::CZ), k.cz) << k.name;
            const MatrixXcd built = circuit_unitary(gates, kQubits);
            // The value |Tr(built†·u)|² / 16 is 1 exactly when built = e^{iφ}·u, since the trace
            // is then 4e^{-iφ}. Any other difference lowers it.
            const double f = std::norm((built.adjoint() * u).trace()) / 16;
            EXPECT_GT(f, 1 - 1e-9) << k.name;
            EXPECT_LT(distance_up_to_phase(built, u), 1e-7) << k.name;
        }
    }
    // The identity and a plain product gate: nothing, or one U4 per qubit.
    EXPECT_TRUE(d.decompose(Matrix4cd::Identity(), kQubits).gate_operations(false).empty());
    // Per kQubits, rx(1.3) lands on qubit 5 and ry(0.4) on qubit 2. A product gate must give
    // exactly one gate per qubit and no CZ.
    const auto prod = d.decompose(kron(ry(0.4), rx(1.3)), kQubits).gate_operations(false);
    ASSERT_EQ(prod.size(), 2u);
    EXPECT_LT(distance_up_to_phase(circuit_unitary(prod, kQubits), kron(ry(0.4), rx(1.3))), 1e-12);
}

TEST(TwoQubitDecomposer, FidelitiesOfTheStandardClasses) {
    struct Case {
        Matrix4cd u;
        double f[4];
    };
    // Each row gives the value expected from fidelities(w, k) for k = 0..3. For example 0.6 means
    // |tr|² = 8 and 0.4 means |tr|² = 4.
    const Case cases[] = {
        {Matrix4cd::Identity(), {1, 0.6, 1, 1}},
        {cz(), {0.6, 1, 1, 1}},
        {iswap(), {0.4, 0.6, 1, 1}},
        {swap(), {0.4, 0.4, 0.6, 1}},
        {sqrt_swap(), {0.7, 0.7, 0.8828427124746, 1}},
    };
    for (const Case &k : cases) {
        const Arvane3::WeylDecomposition w(k.u);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(fidelities(w, i), k.f[i], 1e-9) << i;
    }
}

TEST(TwoQubitDecomposer, RefusesWrongShapesAndQubitLists) {
    const auto &d = TwoQubitDecomposer::instance();
    // The 2x2, 8x8 and 4x3 shapes must all raise invalid_argument with exactly this text. STREQ
    // makes any change to the message fail the test.
    for (const MatrixXcd &m : {MatrixXcd(MatrixXcd::Identity(2, 2)), MatrixXcd(MatrixXcd::Identity(8, 8)),
                               MatrixXcd(MatrixXcd::Zero(4, 3))}) {
        try {
            d.decompose(m, {0, 1});
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "Expected a 4x4 matrix for target.");
        }
    }
    // A repeated qubit, a single qubit and an empty list are all refused with invalid_argument.
    for (const std::vector<std::size_t> &q : {std::vector<std::size_t>{3, 3}, std::vector<std::size_t>{1},
                                               std::vector<std::size_t>{}}) {
        EXPECT_THROW(d.decompose(cnot(), q), std::invalid_argument);
    }
    // A 4x4 matrix far from unitary has no accurate Weyl form: refused rather than approximated.
    std::mt19937_64 rng(4);
    MatrixXcd m = haar_unitary(4, rng);
    // Adding 0.3 to one entry moves the matrix well away from unitary. That case must raise
    // runtime_error, a different type from the shape errors above.
    m(0, 0) += 0.3;
    EXPECT_THROW(d.decompose(m, {0, 1}), std::runtime_error);
}

TEST(TwoQubitDecomposer, NearlyUnitaryTargetsAreDecomposedToTheirOwnAccuracy) {
    // Targets off unitarity by about 1e-8 (as a rounded or composed matrix may be) have no exact
    // Weyl form; each must still be decomposed, as closely as it lies to a unitary.
    std::mt19937_64 rng(6);
    std::normal_distribution<double> normal(0, 1);
    const auto &d = TwoQubitDecomposer::instance();
    for (int trial = 0; trial < 60; ++trial) {
        MatrixXcd u = haar_unitary(4, rng);
        // On every third trial the target is CNOT inside local gates, so a non-generic class gets
        // the noise too.
        if (trial % 3 == 1) u = kron(haar_unitary(2, rng), haar_unitary(2, rng)) * cnot() * u;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) u(i, j) += 1e-8 * cplx(normal(rng), normal(rng));
        // The defect is the largest entry of |u†u − I|. The ASSERT makes sure the noise really
        // broke unitarity, and the error bound below grows with it, as 1e-9 + 4·defect.
        const double defect = distance(u.adjoint() * u, Matrix4cd::Identity());
        ASSERT_GT(defect, 1e-9);
        MatrixXcd built;
        ASSERT_NO_THROW(built = circuit_unitary(d.decompose(u, kQubits), kQubits)) << "trial " << trial;
        EXPECT_LT(distance_up_to_phase(built, u), 1e-9 + 4 * defect) << "trial " << trial;
    }
}

TEST(TwoQubitDecomposer, MatricesClose) {
    const MatrixXcd id = MatrixXcd::Identity(2, 2);
    // A global phase counts as close, two empty matrices do not, and matrices of different shapes
    // throw with this exact message.
    EXPECT_TRUE(Arvane3::matrices_close(std::exp(I1 * 0.3) * id, id, 1e-12));
    EXPECT_FALSE(Arvane3::matrices_close(MatrixXcd(pauli_x()), id, 1e-12));
    EXPECT_FALSE(Arvane3::matrices_close(MatrixXcd(), MatrixXcd(), 1e-12));
    try {
        Arvane3::matrices_close(id, MatrixXcd::Zero(2, 3), 1e-12);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "Matrices A and B must have the same dimensions.");
    }
    EXPECT_LT(distance(Arvane3::rz_matrix(0.8), rz(0.8)), 1e-15);
}

TEST(TwoQubitDecomposer, SharedInstanceFromSeveralThreads) {
    std::vector<MatrixXcd> targets;
    std::mt19937_64 rng(3);
    for (int i = 0; i < 4; ++i) targets.push_back(haar_unitary(4, rng));
    std::vector<double> errors(targets.size(), 1.0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // i is captured by value because the loop variable changes, and each thread writes only
        // errors[i]. The errors start at 1.0, so a thread that never writes its slot fails the
        // check that follows the joins.
        threads.emplace_back([&, i] {
            double worst = 0;
            for (int rep = 0; rep < 20; ++rep) {
                const auto c = TwoQubitDecomposer::instance().decompose(targets[i], {0, 1});
                worst = std::max(worst, distance(circuit_unitary(c, {0, 1}), targets[i]));
            }
            errors[i] = worst;
        });
    }
    for (auto &t : threads) t.join();
    for (double e : errors) EXPECT_LT(e, 1e-12);
}
