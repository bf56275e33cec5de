// Uniformly controlled rotations, multiplexers and diagonals against their block-diagonal
// matrices. The qubit list of a reference matrix is [target, controls...], so control value j
// selects the 2x2 block j.
#include "CircuitUnitary.h"
#include "Utils/UniformlyControlledGates.h"

#include <gtest/gtest.h>

#include <string>

using namespace dtest;
using Arvane3::GateType;

namespace {

// Places each 2x2 block j at rows and columns 2j..2j+1. Four blocks give an 8x8 matrix, and every
// block must be 2x2. With the qubit list [target, controls...], control value j picks block j.
MatrixXcd block_diagonal(const std::vector<MatrixXcd> &blocks) {
    const long n = static_cast<long>(blocks.size()) * 2;
    MatrixXcd m = MatrixXcd::Zero(n, n);
    for (std::size_t j = 0; j < blocks.size(); ++j) m.block(2 * j, 2 * j, 2, 2) = blocks[j];
    return m;
}

std::vector<std::size_t> with_target(std::size_t target, const std::vector<std::size_t> &controls) {
    std::vector<std::size_t> q{target};
    q.insert(q.end(), controls.begin(), controls.end());
    return q;
}

// Collects the first target entry of each CNOT. The sequence test shows {7, 1} for control 7 and
// target 1, so this entry is the control qubit.
std::vector<std::size_t> cnot_controls(const std::vector<Arvane3::QGate> &gates) {
    std::vector<std::size_t> c;
    for (const auto &g : gates)
        if (g.gate_type() == GateType::CNOT) c.push_back(g.target_qubits()[0]);
    return c;
}

// Control sets of size 0 to 3. The qubit numbers are not sorted, and none of them is 2, the target
// used by the tests.
const std::vector<std::size_t> kControlSets[] = {{}, {4}, {4, 0}, {4, 0, 3}};

} // namespace

TEST(UniformlyControlledRotations, EqualTheirBlockDiagonalMatrices) {
    std::mt19937_64 rng(10);
    std::uniform_real_distribution<double> angle(-3, 3);
    for (const auto &controls : kControlSets) {
        // With k controls there are n = 2^k angles, and uniformly drawn angles give distinct
        // blocks. For k = 2 that is 4 angles, an 8x8 matrix and 4 CNOTs in the RY circuit.
        const std::size_t n = std::size_t(1) << controls.size();
        std::vector<double> a(n);
        for (double &x : a) x = angle(rng);
        std::vector<MatrixXcd> ry_blocks, rz_blocks;
        for (double x : a) {
            ry_blocks.push_back(ry(x));
            rz_blocks.push_back(rz(x));
        }
        const auto q = with_target(2, controls);
        const auto ry_gates = Arvane3::uc_ry_circuit(controls, 2, a).gate_operations(false);
        const auto rz_gates = Arvane3::uc_rz_circuit(controls, 2, a).gate_operations(false);
        EXPECT_LT(distance(circuit_unitary(ry_gates, q), block_diagonal(ry_blocks)), 1e-13);
        EXPECT_LT(distance(circuit_unitary(rz_gates, q), block_diagonal(rz_blocks)), 1e-13);
        EXPECT_EQ(count_kind(ry_gates, GateType::CNOT), controls.empty() ? 0 : static_cast<int>(n));
    }
}

TEST(UniformlyControlledRotations, GateSequences) {
    // One control: RY((a0+a1)/2), CNOT, RY((a0−a1)/2), CNOT.
    const auto one = Arvane3::uc_ry_circuit({7}, 1, {0.9, 0.3}).gate_operations(false);
    // The angles are (0.9 + 0.3) / 2 = 0.6 and (0.9 − 0.3) / 2 = 0.3.
    ASSERT_EQ(one.size(), 4u);
    EXPECT_EQ(one[0].gate_type(), GateType::RY);
    EXPECT_NEAR(one[0].parameters()[0], 0.6, 1e-15);
    EXPECT_EQ(one[1].gate_type(), GateType::CNOT);
    EXPECT_EQ(one[1].target_qubits(), (std::vector<std::size_t>{7, 1}));
    EXPECT_NEAR(one[2].parameters()[0], 0.3, 1e-15);
    EXPECT_EQ(one[3].gate_type(), GateType::CNOT);

    // Gray-code CNOT controls.
    const auto two = Arvane3::uc_rz_circuit({5, 6}, 0, {0.1, 0.2, 0.3, 0.4}).gate_operations(false);
    EXPECT_EQ(cnot_controls(two), (std::vector<std::size_t>{5, 6, 5, 6}));

    // Equal angles: one rotation, then only CNOTs.
    const auto equal = Arvane3::uc_ry_circuit({1, 2, 3}, 0, std::vector<double>(8, 0.7)).gate_operations(false);
    // Eight equal angles on three controls leave one RY plus 8 CNOTs, so 9 gates in all.
    EXPECT_EQ(equal.size(), 9u);
    EXPECT_EQ(count_kind(equal, GateType::RY), 1);

    // No controls: a negligible angle gives nothing.
    EXPECT_TRUE(Arvane3::uc_rz_circuit({}, 0, {1e-11}).gate_operations(false).empty());
    const auto single = Arvane3::uc_rz_circuit({}, 0, {0.5}).gate_operations(false);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].gate_type(), GateType::RZ);

    EXPECT_EQ(Arvane3::gray_code(3), (std::vector<std::int32_t>{0, 1, 3, 2, 6, 7, 5, 4}));
    EXPECT_THROW(Arvane3::gray_code(31), std::length_error);
    // A wrong number of angles is refused instead of read past its end.
    EXPECT_THROW(Arvane3::uc_ry_circuit({1, 2}, 0, {0.1, 0.2, 0.3}), std::runtime_error);
    EXPECT_THROW(Arvane3::uc_ry_circuit({}, 0, {}), std::runtime_error);
}

TEST(DiagonalDecomposition, EqualsTheDiagonalUpToGlobalPhase) {
    std::mt19937_64 rng(12);
    std::uniform_real_distribution<double> angle(-3.1, 3.1);
    const std::vector<std::size_t> qubit_sets[] = {{3}, {3, 0}, {3, 0, 5}, {3, 0, 5, 1}};
    for (const auto &qubits : qubit_sets) {
        // The test draws 2^k unit phases for k qubits. They are compared up to a global phase
        // because that phase is not kept.
        std::vector<cplx> d(std::size_t(1) << qubits.size());
        for (cplx &z : d) z = std::exp(I1 * angle(rng));
        const auto gates = Arvane3::diagonal_decomposition(qubits, d).gate_operations(false);
        const Eigen::VectorXcd dv = Eigen::Map<const Eigen::VectorXcd>(d.data(), static_cast<long>(d.size()));
        EXPECT_LT(distance_up_to_phase(circuit_unitary(gates, qubits), MatrixXcd(dv.asDiagonal())), 1e-13);
    }
    // Four phases on [q0, q1]: a uniformly controlled RZ on q0 (controlled by q1), then RZ on q1.
    const double p[4] = {0.1, 0.5, -0.7, 1.9};
    std::vector<cplx> d4;
    for (double x : p) d4.push_back(std::exp(I1 * x));
    const auto c = Arvane3::diagonal_decomposition({8, 9}, d4);
    ASSERT_EQ(c.operations.size(), 2u);
    // std::get<1> takes the sub-circuit alternative of each operation. The first one is the RZ
    // multiplexer on 8, and its two CNOTs are both controlled by 9.
    const auto first = std::get<1>(c.operations[0]).gate_operations(false);
    EXPECT_EQ(cnot_controls(first), (std::vector<std::size_t>{9, 9}));
    const auto last = std::get<1>(c.operations[1]).gate_operations(false);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].target_qubits()[0], 9u);
    EXPECT_NEAR(last[0].parameters()[0], (p[2] + p[3]) / 2 - (p[0] + p[1]) / 2, 1e-15);

    // A single phase on one qubit is only a global phase and gives no gates, as does an empty
    // list.
    EXPECT_TRUE(Arvane3::diagonal_decomposition({0}, {std::exp(I1 * 0.4)}).gate_operations(false).empty());
    EXPECT_TRUE(Arvane3::diagonal_decomposition({}, {}).gate_operations(false).empty());
    EXPECT_EQ(runtime_error_message([] { Arvane3::diagonal_decomposition({0, 1}, {1, 1, 1}); }), "diag size must be 2^k");
    // A modulus of 1 + 2e-10 is already refused as not being a unit phase. Four entries for one
    // qubit are refused as well.
    EXPECT_EQ(runtime_error_message([] { Arvane3::diagonal_decomposition({0}, {1, 1.0 + 2e-10}); }), "val error");
    EXPECT_THROW(Arvane3::diagonal_decomposition({0}, {1, 1, 1, 1}), std::runtime_error);
}

TEST(UniformlyControlledGates, MultiplexersEqualTheirBlockDiagonalMatrices) {
    std::mt19937_64 rng(13);
    for (const auto &controls : kControlSets) {
        std::vector<MatrixXcd> blocks;
        for (std::size_t j = 0; j < (std::size_t(1) << controls.size()); ++j) blocks.push_back(haar_unitary(2, rng));
        const auto q = with_target(2, controls);
        const MatrixXcd expected = block_diagonal(blocks);

        const auto full = Arvane3::uc_decomposition(controls, 2, blocks, false).gate_operations(false);
        EXPECT_LT(distance_up_to_phase(circuit_unitary(full, q), expected), 1e-12) << controls.size();
        // Without the diagonal option, every block becomes one U4.
        EXPECT_EQ(count_kind(full, GateType::U4), static_cast<int>(blocks.size()));

        // Up to a diagonal: expected = D · circuit for some diagonal D.
        const auto part = Arvane3::uc_decomposition(controls, 2, blocks, true).gate_operations(false);
        // With the diagonal option, expected = D·circuit for some diagonal D, so expected·circuit†
        // must have off-diagonal entries near zero.
        const MatrixXcd rest = expected * circuit_unitary(part, q).adjoint();
        MatrixXcd off = rest;
        off.diagonal().setZero();
        EXPECT_LT(off.cwiseAbs().maxCoeff(), 1e-12) << controls.size();
    }
    // Eight unitaries: CNOT controls follow the trailing zeros of 1..7.
    std::vector<MatrixXcd> eight;
    for (int j = 0; j < 8; ++j) eight.push_back(haar_unitary(2, rng));
    const auto gates = Arvane3::uc_decomposition({10, 11, 12}, 0, eight, true).gate_operations(false);
    // The control of CNOT i is the qubit at the index of the trailing zeros of i. Going from 1 to
    // 7 gives indices 0, 1, 0, 2, 0, 1, 0.
    EXPECT_EQ(cnot_controls(gates), (std::vector<std::size_t>{10, 11, 10, 12, 10, 11, 10}));

    // Two equal unitaries go through the eigen-step with x = I.
    const MatrixXcd u = haar_unitary(2, rng);
    const auto same = Arvane3::uc_decomposition({1}, 0, {u, u}, false).gate_operations(false);
    EXPECT_LT(distance_up_to_phase(circuit_unitary(same, {0, 1}), block_diagonal({u, u})), 1e-12);
}

TEST(UniformlyControlledGates, NearlyUnitaryBlocksGiveTheirMultiplexer) {
    // Blocks accepted as unitary but off by about 1e-7: their pair steps have eigenvalues near,
    // not at, ±i, and must still be ordered i first.
    std::mt19937_64 rng(14);
    std::normal_distribution<double> normal(0, 1);
    for (const auto &controls : kControlSets) {
        for (int trial = 0; trial < 4; ++trial) {
            std::vector<MatrixXcd> blocks;
            for (std::size_t j = 0; j < (std::size_t(1) << controls.size()); ++j) {
                // Noise of 1e-7 per entry is allowed, with a rebuilt error bound of 1e-6 that
                // stays above it.
                MatrixXcd b = haar_unitary(2, rng);
                for (int r = 0; r < 2; ++r)
                    for (int c = 0; c < 2; ++c) b(r, c) += 1e-7 * cplx(normal(rng), normal(rng));
                blocks.push_back(b);
            }
            const auto gates = Arvane3::uc_decomposition(controls, 2, blocks, false).gate_operations(false);
            const MatrixXcd built = circuit_unitary(gates, with_target(2, controls));
            EXPECT_LT(distance_up_to_phase(built, block_diagonal(blocks)), 1e-6) << controls.size();
        }
    }
}

TEST(UniformlyControlledGates, RefusesInconsistentArguments) {
    const MatrixXcd id = MatrixXcd::Identity(2, 2);
    // The exact texts are compared, including the double space. Four blocks for three controls and
    // zero blocks for zero controls hit the count check, and three blocks hit the power-of-two
    // check.
    EXPECT_EQ(runtime_error_message([&] { Arvane3::uc_decomposition({1, 2, 3}, 0, {id, id, id, id}, false); }), "not correspond  ctrl qubits size");
    EXPECT_EQ(runtime_error_message([&] { Arvane3::uc_decomposition({1, 2}, 0, {id, id, id}, false); }), "need power of 2");
    EXPECT_EQ(runtime_error_message([&] { Arvane3::uc_decomposition({}, 0, {}, false); }), "not correspond  ctrl qubits size");
    EXPECT_EQ(runtime_error_message([&] { Arvane3::uc_decomposition({}, 0, {MatrixXcd::Identity(4, 4)}, false); }), "uc_circuit not valid matrix!");
    EXPECT_EQ(runtime_error_message([&] { Arvane3::uc_decomposition({1}, 0, {id, 2 * id}, false); }), "uc_circuit not valid matrix!");
    // One block with no controls gives one U4 on the target.
    const auto single = Arvane3::uc_decomposition({}, 3, {MatrixXcd(hadamard())}, false).gate_operations(false);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].gate_type(), GateType::U4);
}
