// Quantum Shannon and cosine-sine decompositions: products of the emitted gates against the input.
#include "CircuitUnitary.h"
#include "Transpiler/Decomposition.h"

#include <Eigen/QR>
#include <gtest/gtest.h>

#include <numeric>
#include <string>

using namespace dtest;
using Arvane3::DecompositionMode;
using Arvane3::GateType;
using Arvane3::QSDecomposition;

namespace {

// Returns the first n numbers of the pool; n must be at most 6. For n = 3 the list is {3, 0, 6}.
std::vector<std::size_t> some_qubits(int n) {
    // Distinct, unordered qubit numbers so that order mistakes show.
    const std::size_t pool[] = {3, 0, 6, 2, 5, 1};
    return {pool, pool + n};
}

void expect_at_most_two_qubits(const std::vector<Arvane3::QGate> &gates) {
    // ASSERT_LE inside a helper returns only from the helper, so the calling test marks the
    // failure but goes on.
    for (const auto &g : gates) ASSERT_LE(g.qubits_num(), 2u) << g.name();
}

} // namespace

// Sizes 1 to 5 qubits, five trials up to three qubits and two above; the result must match u
// exactly, phase included, and for three and four qubits the two-qubit gate counts are fixed.
TEST(QSDecomposition, RandomUnitariesKeepTheirGlobalPhase) {
    std::mt19937_64 rng(31);
    for (int n = 1; n <= 5; ++n) {
        for (int trial = 0; trial < (n <= 3 ? 5 : 2); ++trial) {
            const MatrixXcd u = haar_unitary(1 << n, rng);
            const auto qubits = some_qubits(n);
            QSDecomposition qsd;
            // keep_order true makes qubits[k] bit k of u's index, the same convention
            // circuit_unitary uses, so both get the same list.
            const auto gates = qsd.decompose(u, qubits, DecompositionMode::QSD, true).gate_operations(false);
            expect_at_most_two_qubits(gates);
            EXPECT_LT(distance(circuit_unitary(gates, qubits), u), 1e-9) << "n = " << n;
            const int cz = count_kind(gates, GateType::CZ);
            const int cnot = count_kind(gates, GateType::CNOT);
            if (n == 3) {
                EXPECT_EQ(cz, 12);
                EXPECT_EQ(cnot, 12);
            }
            if (n == 4) {
                EXPECT_EQ(cz, 48);
                EXPECT_EQ(cnot, 72);
            }
        }
    }
}

TEST(QSDecomposition, GlobalPhaseIsKeptWhereTheTwoQubitStepLeavesOutPhaseFactors) {
    // Inputs whose 4x4 blocks are (up to phase) products, CZ-class, iSWAP-class or identities:
    // the two-qubit decomposer drops pure-phase factors there, and the Shannon decomposition
    // must still return the input exactly, phase included.
    std::mt19937_64 rng(37);
    // Kronecker product: entry (i, j) of a scales a copy of b at block (i, j), so a acts on the
    // more significant bits.
    auto kron = [](const MatrixXcd &a, const MatrixXcd &b) {
        MatrixXcd k(a.rows() * b.rows(), a.cols() * b.cols());
        for (Eigen::Index i = 0; i < a.rows(); ++i)
            for (Eigen::Index j = 0; j < a.cols(); ++j) k.block(i * b.rows(), j * b.cols(), b.rows(), b.cols()) = a(i, j) * b;
        return k;
    };
    auto ph = [](double t) { return std::exp(I1 * t); };
    MatrixXcd cz = MatrixXcd::Identity(4, 4);
    cz(3, 3) = -1;
    MatrixXcd iswap = MatrixXcd::Zero(4, 4);
    iswap(0, 0) = iswap(3, 3) = 1;
    iswap(1, 2) = iswap(2, 1) = I1;
    MatrixXcd swap = MatrixXcd::Zero(4, 4);
    swap(0, 0) = swap(3, 3) = swap(1, 2) = swap(2, 1) = 1;
    Eigen::VectorXcd phases(8);
    // Entry i gets phase 0.37·i² − 1, so all eight diagonal phases differ.
    for (int i = 0; i < 8; ++i) phases(i) = ph(0.37 * i * i - 1.0);
    MatrixXcd block_phase = MatrixXcd::Zero(8, 8);
    // Different phases on the two halves, i.e. a phase that depends only on the top bit.
    block_phase.topLeftCorner(4, 4) = ph(0.5) * MatrixXcd::Identity(4, 4);
    block_phase.bottomRightCorner(4, 4) = ph(-2.0) * MatrixXcd::Identity(4, 4);
    const std::vector<std::pair<std::string, MatrixXcd>> inputs = {
        {"e^i I2", ph(1.0) * MatrixXcd::Identity(2, 2)},
        {"e^i I4", ph(1.0) * MatrixXcd::Identity(4, 4)},
        {"-I4", -MatrixXcd::Identity(4, 4)},
        {"e^i I8", ph(1.0) * MatrixXcd::Identity(8, 8)},
        {"e^-3 I16", ph(-3.0) * MatrixXcd::Identity(16, 16)},
        {"phase times product", ph(2.2) * kron(haar_unitary(2, rng), haar_unitary(2, rng))},
        {"phase times CZ", ph(0.7) * cz},
        {"phase times iSWAP", ph(0.4) * iswap},
        {"phase times SWAP", ph(-1.0) * swap},
        {"diagonal of phases", MatrixXcd(phases.asDiagonal())},
        {"phases on the two halves", block_phase},
        {"phase times I2 x CZ", ph(3.0) * kron(MatrixXcd::Identity(2, 2), cz)},
        {"random 8x8", haar_unitary(8, rng)},
    };
    for (const auto &[name, u] : inputs) {
        // The size is a power of two, so the logarithm is exact: 2 rows give 1 qubit, 16 give 4.
        const int n = static_cast<int>(std::log2(static_cast<double>(u.rows())));
        const auto qubits = some_qubits(n);
        QSDecomposition qsd;
        const auto gates = qsd.decompose(u, qubits, DecompositionMode::QSD, true).gate_operations(false);
        expect_at_most_two_qubits(gates);
        EXPECT_LT(distance(circuit_unitary(gates, qubits), u), 1e-9) << name;
    }
}

// With keep_order false the same gates equal u only over the reversed list {7, 1, 4}, so qubits[0]
// = 4 becomes bit 2, the most significant; decompose also stores the mode and flag on the object.
TEST(QSDecomposition, KeepOrderFalseMakesTheFirstQubitMostSignificant) {
    std::mt19937_64 rng(32);
    const MatrixXcd u = haar_unitary(8, rng);
    const std::vector<std::size_t> qubits{4, 1, 7};
    QSDecomposition qsd;
    const auto gates = qsd.decompose(u, qubits, DecompositionMode::QSD, false).gate_operations(false);
    EXPECT_LT(distance(circuit_unitary(gates, {7, 1, 4}), u), 1e-9);
    EXPECT_EQ(qsd.mode, DecompositionMode::QSD);
    EXPECT_FALSE(qsd.keep_order);
}

// Cosine-sine mode is checked only up to global phase; for three qubits the top level is checked
// as three nested steps.
TEST(QSDecomposition, CosineSineModeEqualsUpToGlobalPhase) {
    std::mt19937_64 rng(33);
    for (int n = 2; n <= 4; ++n) {
        const MatrixXcd u = haar_unitary(1 << n, rng);
        const auto qubits = some_qubits(n);
        QSDecomposition qsd;
        const auto c = qsd.decompose(u, qubits, DecompositionMode::CSD, true);
        const auto gates = c.gate_operations(false);
        expect_at_most_two_qubits(gates);
        EXPECT_LT(distance_up_to_phase(circuit_unitary(gates, qubits), u), 1e-9) << "n = " << n;
        if (n == 3) {
            // Demultiplexing of [R0, R1], RY ladder on the last qubit, demultiplexing of [L0, L1].
            ASSERT_EQ(c.operations.size(), 3u);
            const auto &middle = std::get<1>(c.operations[1]);
            EXPECT_EQ(count_kind(middle.gate_operations(false), GateType::CNOT), 4);
            for (const auto &g : middle.gate_operations(false)) {
                // With keep_order true, qubits[2] is bit 2, the most significant bit of the 8 by 8
                // input, the bit the cosine-sine step splits on.
                if (g.gate_type() == GateType::RY) {
                    EXPECT_EQ(g.target_qubits()[0], qubits[2]);
                }
            }
        }
    }
}

TEST(QSDecomposition, ShortcutsForIdentityPhasesSmallAndBlockDiagonalMatrices) {
    std::mt19937_64 rng(34);
    QSDecomposition qsd;
    // The exact identity yields no gates at all.
    EXPECT_TRUE(qsd.decompose(MatrixXcd::Identity(8, 8), {0, 1, 2}, DecompositionMode::QSD, true)
                    .gate_operations(false)
                    .empty());
    // A global phase is not caught by the identity test; its decomposition keeps the phase.
    const MatrixXcd phase = std::exp(I1 * 0.8) * MatrixXcd::Identity(8, 8);
    const auto pg = qsd.decompose(phase, {0, 1, 2}, DecompositionMode::QSD, true).gate_operations(false);
    EXPECT_LT(distance(circuit_unitary(pg, {0, 1, 2}), phase), 1e-9);

    const MatrixXcd u2 = haar_unitary(2, rng);
    const auto one = qsd.decompose(u2, {5}, DecompositionMode::QSD, true);
    ASSERT_EQ(one.operations.size(), 1u);
    // One qubit gives a single U4 gate, one of the kinds local_matrix can rebuild.
    EXPECT_EQ(std::get<0>(one.operations[0]).gate_type(), GateType::U4);
    EXPECT_LT(distance(circuit_unitary(one, {5}), u2), 1e-14);

    const MatrixXcd u4 = haar_unitary(4, rng);
    const auto two = qsd.decompose(u4, {5, 1}, DecompositionMode::QSD, true);
    ASSERT_EQ(two.operations.size(), 1u);
    // Two qubits give one nested circuit rather than loose gates.
    EXPECT_EQ(two.operations[0].index(), 1u);

    // Block diagonal: demultiplexed directly, three nested elements, still exact.
    MatrixXcd bd = MatrixXcd::Zero(8, 8);
    bd.topLeftCorner(4, 4) = haar_unitary(4, rng);
    bd.bottomRightCorner(4, 4) = haar_unitary(4, rng);
    const auto c = qsd.decompose(bd, {0, 1, 2}, DecompositionMode::QSD, true);
    EXPECT_EQ(c.operations.size(), 3u);
    // Without RY gates there is no rotation step between the halves, only the demultiplexing of
    // the two blocks.
    EXPECT_EQ(count_kind(c.gate_operations(false), GateType::RY), 0);
    EXPECT_LT(distance(circuit_unitary(c, {0, 1, 2}), bd), 1e-9);
}

// Error messages are compared word for word, so rewording one in the decomposer breaks this test.
TEST(QSDecomposition, RefusesInvalidInput) {
    QSDecomposition qsd;
    const MatrixXcd id4 = MatrixXcd::Identity(4, 4);
    EXPECT_EQ(runtime_error_message([&] { qsd.decompose(id4, {0, 1}, static_cast<DecompositionMode>(1), true); }), "supports qsd or csd");
    EXPECT_EQ(runtime_error_message([&] { qsd.decompose(id4, {3, 3}, DecompositionMode::QSD, true); }), "input repeated qubits, need check");
    EXPECT_EQ(runtime_error_message([&] { qsd.decompose(id4, {0, 1, 2}, DecompositionMode::QSD, true); }), "matrix dim not matching qubits size");
    EXPECT_EQ(runtime_error_message([&] { qsd.decompose(MatrixXcd::Identity(3, 3), {0}, DecompositionMode::QSD, true); }), "matrix dim need 2**qnum");
    EXPECT_EQ(runtime_error_message([&] { qsd.decompose(MatrixXcd::Identity(4, 2), {0, 1}, DecompositionMode::QSD, true); }), "is not a unitary matrix");
    EXPECT_EQ(runtime_error_message([&] { qsd.decompose(2 * id4, {0, 1}, DecompositionMode::QSD, true); }), "is not a unitary matrix");
    // Matrices without a qubit to act on are refused.
    EXPECT_THROW(qsd.decompose(MatrixXcd::Identity(1, 1), {}, DecompositionMode::QSD, true), std::runtime_error);
    EXPECT_THROW(qsd.decompose(MatrixXcd(0, 0), {}, DecompositionMode::QSD, true), std::runtime_error);
    // _qs_demultiplex needs exactly two blocks; one is refused.
    EXPECT_EQ(runtime_error_message([&] { qsd._qs_demultiplex({id4}, {0, 1, 2}); }), "um_vec size != 2 ");
    // mode is a public field read by _demultiplex; it is set here to an invalid value, and qsd is
    // not used again afterwards.
    qsd.mode = static_cast<DecompositionMode>(7);
    EXPECT_EQ(runtime_error_message([&] { qsd._demultiplex({id4, id4}, {0, 1, 2}); }), "QSDecomposition DecompositionMode error.");
}

TEST(QSDecomposition, DemultiplexingPairs) {
    std::mt19937_64 rng(35);
    QSDecomposition qsd;
    const std::vector<std::size_t> q{0, 1, 2};
    // Equal blocks: U1·U2^H is exactly the identity, the self-adjoint branch.
    const MatrixXcd u = haar_unitary(4, rng);
    MatrixXcd expected = MatrixXcd::Zero(8, 8);
    expected.topLeftCorner(4, 4) = u;
    expected.bottomRightCorner(4, 4) = u;
    // Both halves u, so the result is u on the lower two qubits whatever the top qubit is.
    EXPECT_LT(distance(circuit_unitary(qsd._qs_demultiplex({u, u}, q), q), expected), 1e-9);

    // A block that misses unitarity by 1e-7 cannot be demultiplexed exactly: refused.
    const MatrixXcd v = haar_unitary(4, rng);
    // u scaled by 1 + 1e-7 is no longer unitary, and the demultiplexing check catches the
    // mismatch.
    EXPECT_EQ(runtime_error_message([&] { qsd._qs_demultiplex({v, (1 + 1e-7) * u}, q); }), "Demultiplexing of unitary not correct!");
}

TEST(CosineSineDecomposition, FactorsRebuildTheInput) {
    std::mt19937_64 rng(36);
    QSDecomposition qsd;
    for (int n = 1; n <= 4; ++n) {
        // 2 << n gives 2^(n+1) rows, so h = 2^n is the half size; for n = 1 the input is 4 by 4
        // with h = 2.
        const MatrixXcd u = haar_unitary(2 << n, rng);
        MatrixXcd l0, l1, r0, r1;
        std::vector<double> theta;
        qsd._cosine_sine_decomposition(u, l0, l1, theta, r0, r1);
        const long h = 1L << n;
        ASSERT_EQ(theta.size(), static_cast<std::size_t>(h));
        Eigen::VectorXd c(h), s(h);
        // Each angle must lie in [0, π/2], so its cosine and sine are both non-negative.
        for (long j = 0; j < h; ++j) {
            EXPECT_GE(theta[j], 0);
            EXPECT_LE(theta[j], 3.141592653589793 / 2);
            c(j) = std::cos(theta[j]);
            s(j) = std::sin(theta[j]);
        }
        MatrixXcd middle(2 * h, 2 * h);
        middle << MatrixXcd(c.cast<cplx>().asDiagonal()), MatrixXcd((-s).cast<cplx>().asDiagonal()),
            MatrixXcd(s.cast<cplx>().asDiagonal()), MatrixXcd(c.cast<cplx>().asDiagonal());
        MatrixXcd left = MatrixXcd::Zero(2 * h, 2 * h), right = MatrixXcd::Zero(2 * h, 2 * h);
        left.topLeftCorner(h, h) = l0;
        left.bottomRightCorner(h, h) = l1;
        right.topLeftCorner(h, h) = r0;
        right.bottomRightCorner(h, h) = r1;
        // The input must factor as diag(L0, L1) · [[C, −S], [S, C]] · diag(R0, R1), and the four
        // blocks must be unitary.
        EXPECT_LT(distance(left * middle * right, u), 1e-12);
        for (const MatrixXcd *f : {&l0, &l1, &r0, &r1}) EXPECT_TRUE(f->isUnitary(1e-12));
    }

    // Swapping the two halves: every angle is π/2.
    MatrixXcd p = MatrixXcd::Zero(8, 8);
    p.topRightCorner(4, 4) = MatrixXcd::Identity(4, 4);
    p.bottomLeftCorner(4, 4) = MatrixXcd::Identity(4, 4);
    MatrixXcd l0, l1, r0, r1;
    std::vector<double> theta;
    qsd._cosine_sine_decomposition(p, l0, l1, theta, r0, r1);
    for (double t : theta) EXPECT_NEAR(t, 3.141592653589793 / 2, 1e-12);
    const auto gates = qsd.decompose(p, {0, 1, 2}, DecompositionMode::QSD, true).gate_operations(false);
    EXPECT_LT(distance(circuit_unitary(gates, {0, 1, 2}), p), 1e-9);

    // An input off unitarity by 1e-4 in one block cannot be rebuilt to the checked accuracy.
    MatrixXcd off = haar_unitary(8, rng);
    // One block scaled by 1 + 1e-4 breaks unitarity too much for the factors to rebuild the input.
    off.bottomRightCorner(4, 4) *= 1 + 1e-4;
    EXPECT_EQ(runtime_error_message([&] { qsd._cosine_sine_decomposition(off, l0, l1, theta, r0, r1); }), "csd fail!");
}

TEST(QSDecomposition, NearlyUnitaryInputIsAcceptedAndRebuiltToItsOwnAccuracy) {
    std::mt19937_64 rng(37);
    // A uniform scale of 1 + 3e-7 is accepted by both modes; the rebuilt product is checked only
    // to 1e-5.
    const MatrixXcd u = (1 + 3e-7) * haar_unitary(16, rng);
    const std::vector<std::size_t> q{0, 1, 2, 3};
    for (auto mode : {DecompositionMode::QSD, DecompositionMode::CSD}) {
        QSDecomposition qsd;
        const auto gates = qsd.decompose(u, q, mode, true).gate_operations(false);
        EXPECT_LT(distance_up_to_phase(circuit_unitary(gates, q), u), 1e-5);
    }
    // Off unitarity in no particular direction: the two-qubit blocks inherit the defect.
    std::normal_distribution<double> normal(0, 1);
    for (int trial = 0; trial < 5; ++trial) {
        MatrixXcd w = haar_unitary(16, rng);
        for (int i = 0; i < 16; ++i)
            for (int j = 0; j < 16; ++j) w(i, j) += 1e-8 * cplx(normal(rng), normal(rng));
        for (auto mode : {DecompositionMode::QSD, DecompositionMode::CSD}) {
            QSDecomposition qsd;
            MatrixXcd built;
            // ASSERT_NO_THROW ends the whole test if decomposition throws, naming the trial.
            ASSERT_NO_THROW(built = circuit_unitary(qsd.decompose(w, q, mode, true), q)) << trial;
            EXPECT_LT(distance_up_to_phase(built, w), 1e-6) << trial;
        }
    }
}

TEST(QSDecomposition, ClusteredSmallSinesAreAccepted) {
    // The Fourier transform on six qubits, and a three-qubit unitary within 1e-7 of a diagonal of
    // signs: their cosine-sine steps have many angles near zero, whose sines come out only to
    // about 1e-8. Such exact unitaries must still be decomposed.
    const int n6 = 64;
    MatrixXcd fourier(n6, n6);
    for (int i = 0; i < n6; ++i)
        for (int j = 0; j < n6; ++j) fourier(i, j) = std::exp(I1 * (2 * 3.141592653589793 * i * j / n6)) / 8.0;
    std::mt19937_64 rng(38);
    std::normal_distribution<double> normal(0, 1);
    MatrixXcd near(8, 8);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) near(i, j) = (i == j ? 1.0 : 0.0) + 1e-7 * cplx(normal(rng), normal(rng));
    Eigen::HouseholderQR<MatrixXcd> qr(near);
    // Q of a Householder QR is unitary by construction; the next line checks it to 1e-12.
    MatrixXcd almost_diagonal = qr.householderQ();
    ASSERT_TRUE(almost_diagonal.isUnitary(1e-12));

    for (const MatrixXcd *u : {&almost_diagonal, &fourier}) {
        // 64 rows take all six pool qubits; the 8 by 8 input takes three.
        const auto qubits = some_qubits(u->rows() == 64 ? 6 : 3);
        for (auto mode : {DecompositionMode::QSD, DecompositionMode::CSD}) {
            QSDecomposition qsd;
            const auto gates = qsd.decompose(*u, qubits, mode, true).gate_operations(false);
            expect_at_most_two_qubits(gates);
            // Both inputs, in both modes, must give gates on at most two qubits and rebuild the
            // input to 1e-6 up to phase.
            EXPECT_LT(distance_up_to_phase(circuit_unitary(gates, qubits), *u), 1e-6) << u->rows();
        }
    }
}
