// The CPU simulator's wide-program road: programs of 18 to 20 qubits are transpiled and fused
// before they run. Their final states (up to the global phase the decompositions leave out) and
// their sampled counts must equal those of the same program walked gate by gate without the
// rewrite.
#include "DenseProduct.h"
#include "UnrewrittenQVM.h"
#include "Simulator/SimulatorTestUtil.h"

#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"

#include <gtest/gtest.h>

using namespace Arvane3;

namespace {

double state_phase_distance(const std::vector<std::complex<double>> &a, const std::vector<std::complex<double>> &b) {
    Eigen::Map<const Eigen::VectorXcd> va(a.data(), static_cast<Eigen::Index>(a.size()));
    Eigen::Map<const Eigen::VectorXcd> vb(b.data(), static_cast<Eigen::Index>(b.size()));
    return ttest::phase_distance(Eigen::MatrixXcd(va), Eigen::MatrixXcd(vb));
}

QProg wide_program(std::size_t n, std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> angle(-3, 3);
    QProg p;
    for (std::uint64_t q = 0; q < n; ++q) p << H(q);
    for (std::uint64_t q = 0; q + 1 < n; q += 2) p << CNOT(q, q + 1) << RZ(q + 1, angle(rng));
    p << QGate(GateType::TOFFOLI, {0, n - 1, 5}, {});
    p << X(3).control(std::vector<std::uint64_t>{1, 7, n - 2}).dagger();
    p << RY(2, angle(rng)).control(std::vector<std::uint64_t>{4, 9});
    p << Oracle({6, 11, n - 3}, ttest::random_unitary(8, rng)).control(std::vector<std::uint64_t>{0});
    p << QGate(GateType::SWAP, {8, 12}, {}).control(std::vector<std::uint64_t>{10});
    p << QGate(GateType::RXX, {13, 1}, {}, {angle(rng)}).control(std::vector<std::uint64_t>{14, 15}).dagger();
    for (std::uint64_t q = 0; q + 1 < n; q += 3) p << CNOT(q + 1, q) << RX(q, angle(rng));
    return p;
}

} // namespace

TEST(CpuRewrite, WideProgramsRunAsWithoutTheRewrite) {
    std::mt19937_64 rng(18);
    for (std::size_t n : {18u, 19u, 20u}) {
        SCOPED_TRACE("qubits " + std::to_string(n));
        const QProg gates = wide_program(n, rng);
        QProg measured = gates;
        for (std::uint64_t q = 0; q < 6; ++q) measured << Measurement(q, {q, q});

        sim_test::TestQVM rewritten;
        ttest::UnrewrittenQVM reference;
        rewritten.run(gates, 0, NoiseModel());
        reference.run_as_is(gates, 0);
        // The rewrite ran: no gate on three or more qubits reached the state.
        EXPECT_EQ(rewritten.gates_seen.count(GateType::TOFFOLI), 0u);
        EXPECT_GT(rewritten.gates_seen[GateType::ORACLE], 0u);  // fused blocks
        EXPECT_LT(state_phase_distance(rewritten.get_result().state, reference.get_result().state), 1e-9);

        sim_test::seed_all(7);
        rewritten.run(measured, 200, NoiseModel());
        sim_test::seed_all(7);
        reference.run_as_is(measured, 200);
        EXPECT_EQ(rewritten.get_result().counts, reference.get_result().counts);
        EXPECT_EQ(rewritten.get_result().shots, 200u);
    }
}

// A barrier on a qubit next to a two-qubit block: the block's last gate depends, through the
// other qubit, on a gate just before the barrier, and must stay after it. With H(17) the
// program takes the rewrite road; its state equals the gate-by-gate one.
TEST(CpuRewrite, BlocksStayAfterTheGatesTheyDependOnBesideABarrier) {
    const QGate barrier2(GateType::BARRIER, {2}, {});
    const QGate barrier3(GateType::BARRIER, {3}, {});
    const QGate y1 = QGate(GateType::Y1, {1}, {}).control(std::uint64_t{2});
    const std::vector<std::vector<QGate>> cases = {
        {H(0), H(1), CNOT(0, 1), CNOT(1, 2), barrier2, T(0), CNOT(1, 0), H(17)},
        {H(0), H(1), H(2), H(3), y1, RPHI(1, 0.4, 1.3).dagger(), QGate(GateType::RYY, {3, 2}, {}, {0.9}), barrier3, y1,
         H(17)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        QProg prog;
        for (const auto &g : cases[i]) prog << g;
        sim_test::TestQVM rewritten;
        ttest::UnrewrittenQVM reference;
        rewritten.run(prog, 0, NoiseModel());
        reference.run_as_is(prog, 0);
        EXPECT_GT(rewritten.gates_seen[GateType::ORACLE], 0u);  // the rewrite ran
        EXPECT_LT(state_phase_distance(rewritten.get_result().state, reference.get_result().state), 1e-9);
    }
}
