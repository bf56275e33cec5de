// Initial rewriting: every gate kind with 0 to 4 controls, with and without its dagger flag,
// through both entry points; only gates on at most two qubits may come out, and their product
// must equal the input's unitary up to a global phase.
#include "DenseProduct.h"
#include "Transpiler/Decomposition.h"
#include "Transpiler/InitPass.h"

#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace Arvane3;
using namespace ttest;

namespace {

const TranspilationParameter no_chip({}, "default", "default", "default", "default", "default", "default", 2, {});
InitPass init_pass("default", 1);

struct KindCase {
    GateType kind;
    std::size_t targets;
    std::vector<double> params;
};

const std::vector<KindCase> kind_cases = {
    {GateType::I, 1, {}},          {GateType::X, 1, {}},          {GateType::Y, 1, {}},
    {GateType::Z, 1, {}},          {GateType::X1, 1, {}},         {GateType::Y1, 1, {}},
    {GateType::Z1, 1, {}},         {GateType::H, 1, {}},          {GateType::T, 1, {}},
    {GateType::S, 1, {}},          {GateType::P, 1, {0.61}},      {GateType::RX, 1, {0.71}},
    {GateType::RY, 1, {-1.23}},    {GateType::RZ, 1, {2.47}},     {GateType::RPHI, 1, {0.9, -0.4}},
    {GateType::U1, 1, {1.3}},      {GateType::U2, 1, {0.3, 1.1}}, {GateType::U3, 1, {0.7, -1.2, 0.5}},
    {GateType::U4, 1, {0.4, 1.7, -0.8, 0.6}},
    {GateType::CNOT, 2, {}},       {GateType::CZ, 2, {}},         {GateType::CU, 2, {0.4, 1.7, -0.8, 0.6}},
    {GateType::CP, 2, {0.83}},     {GateType::RYY, 2, {0.51}},    {GateType::RXX, 2, {-0.77}},
    {GateType::RZZ, 2, {1.19}},    {GateType::RZX, 2, {0.37}},    {GateType::ISWAP, 2, {}},
    {GateType::SQISWAP, 2, {}},    {GateType::SWAP, 2, {}},       {GateType::TOFFOLI, 3, {}},
    {GateType::ORACLE, 1, {}},     {GateType::ORACLE, 2, {}},     {GateType::ORACLE, 3, {}},
};

// Targets and controls in an unsorted order.
const Qubits target_pool = {4, 1, 6};
const Qubits control_pool = {5, 0, 2, 7};

QGate make_gate(const KindCase &c, std::size_t controls, bool dagger, std::mt19937_64 &rng) {
    const Qubits targets(target_pool.begin(), target_pool.begin() + c.targets);
    const Qubits ctl(control_pool.begin(), control_pool.begin() + controls);
    QGate g = c.kind == GateType::ORACLE ? Oracle(targets, random_unitary(Eigen::Index{1} << c.targets, rng))
                                         : QGate(c.kind, targets, {}, c.params);
    g.set_control(ctl);
    g.set_dagger(dagger);
    return g;
}

Qubits qubits_of(const QGate &g) {
    Qubits q = g.qubits();
    std::sort(q.begin(), q.end());
    return q;
}

std::string describe(const QGate &g) {
    return g.name() + " targets " + std::to_string(g.target_qubits().size()) + " controls " +
           std::to_string(g.control_qubits().size()) + (g.is_dagger() ? " dagger" : "");
}

std::vector<QGate> through_graph(const std::vector<QGate> &gates) {
    DAGQCircuit dag;
    dag.add_vertices(gates);
    init_pass.operate(dag, no_chip);
    std::uint64_t expected = 0;
    for (const auto &v : dag.vertices) EXPECT_EQ(v.id, expected++);
    EXPECT_EQ(dag.next_id, dag.vertices.size());
    return dag.get_gates();
}

} // namespace

TEST(InitPass, EveryKindControlsAndDaggerKeepTheUnitary) {
    std::mt19937_64 rng(12);
    for (const auto &c : kind_cases) {
        for (std::size_t controls = 0; controls <= 4; ++controls) {
            for (bool dagger : {false, true}) {
                const QGate g = make_gate(c, controls, dagger, rng);
                SCOPED_TRACE(describe(g));
                const Qubits q = qubits_of(g);
                const MatrixXcd expected = input_unitary({g}, q);

                const std::vector<QGate> graph_out = through_graph({g});
                EXPECT_TRUE(all_at_most_two_qubits(graph_out));
                if (g.qubits_num() <= 2) {
                    ASSERT_EQ(graph_out.size(), 1u);  // left as it was
                } else if (q.size() <= 6) {
                    EXPECT_LT(phase_distance(output_unitary(graph_out, q), expected), 1e-8);
                } else {
                    // Seven qubits and thousands of gates: the output on random states, with one
                    // phase for all of them.
                    const MatrixXcd states = random_unitary(Eigen::Index{1} << q.size(), rng).leftCols(3);
                    EXPECT_LT(phase_distance(apply_output(graph_out, q, states), expected * states), 1e-8);
                }

                // The circuit rewrite decomposes three-target gates with their controls as one
                // matrix (over ten thousand gates at seven qubits); six qubits show the same paths.
                if (q.size() > 6) continue;
                QCircuit circuit;
                circuit << g;
                const std::vector<QGate> circuit_out = init_pass.rewrite_circuit(circuit).gate_operations(false);
                EXPECT_TRUE(all_at_most_two_qubits(circuit_out));
                if (g.qubits_num() > 2) { EXPECT_LT(phase_distance(output_unitary(circuit_out, q), expected), 1e-8); }
            }
        }
    }
}

TEST(InitPass, ControlledOraclesKeepThePhaseTheirDecompositionLeavesOut) {
    // Matrices whose decomposition has factors that are pure phases: left out of a bare
    // decomposition they only change the global phase, but every piece of a controlled oracle
    // carries the controls, so the phase must come back on the controlled block.
    using cplx = std::complex<double>;
    const cplx w = std::polar(1.0, 0.9);
    MatrixXcd xx = MatrixXcd::Zero(4, 4);
    xx(0, 3) = xx(1, 2) = xx(2, 1) = xx(3, 0) = w;
    MatrixXcd diagonal = MatrixXcd::Identity(4, 4);
    diagonal(1, 1) = std::polar(1.0, 0.3);
    diagonal(3, 3) = std::polar(1.0, -1.1);
    const std::vector<MatrixXcd> matrices = {w * MatrixXcd::Identity(4, 4), xx, diagonal * w,
                                             std::polar(1.0, -2.2) * MatrixXcd::Identity(8, 8)};
    for (const MatrixXcd &m : matrices) {
        const auto n = static_cast<std::size_t>(std::log2(static_cast<double>(m.rows())));
        for (std::size_t controls = 1; controls <= 3; ++controls) {
            for (bool dagger : {false, true}) {
                QGate g = Oracle(Qubits(target_pool.begin(), target_pool.begin() + n), m);
                g.set_control(Qubits(control_pool.begin(), control_pool.begin() + controls)).set_dagger(dagger);
                SCOPED_TRACE(describe(g));
                const Qubits q = qubits_of(g);
                const auto out = through_graph({g});
                EXPECT_TRUE(all_at_most_two_qubits(out));
                EXPECT_LT(phase_distance(output_unitary(out, q), input_unitary({g}, q)), 1e-8);
            }
        }
    }
}

TEST(InitPass, SmallGatesStayAndTheGraphIsRenumberedAndBuilt) {
    DAGQCircuit dag;
    dag.add_vertices({H(0), CNOT(0, 1), X(2).control(std::uint64_t{1}), RZ(1, 0.3)});
    dag.remove_vertexs_need_build({0});
    dag.insert({{1, {H(0)}}});
    init_pass.operate(dag, no_chip);
    std::vector<GateType> kinds;
    for (const auto &v : dag.vertices) kinds.push_back(v.gate.gate_type());
    EXPECT_EQ(kinds, (std::vector<GateType>{GateType::CNOT, GateType::H, GateType::X, GateType::RZ}));
    EXPECT_EQ(dag.vertex_table.size(), 4u);
    EXPECT_EQ(dag.vertex_table[1]->predecessors.size(), 1u);  // H(0) after CNOT(0,1)
    EXPECT_EQ(dag.vertex_table[3]->predecessors.front(), dag.vertex_table[2]);
}

TEST(InitPass, BarriersStayInBothRewrites) {
    const QGate wide_barrier(GateType::BARRIER, {0, 1, 2, 3}, {});
    DAGQCircuit dag;
    dag.add_vertices({H(0), wide_barrier, X(0).control(std::vector<std::uint64_t>{1, 2})});
    init_pass.operate(dag, no_chip);
    EXPECT_EQ(dag.vertices.size(), 2u + 15u);
    EXPECT_EQ(dag.vertex_table[1]->gate.gate_type(), GateType::BARRIER);
    EXPECT_EQ(dag.vertex_table[1]->gate.qubits_num(), 4u);

    QCircuit circuit;
    circuit << wide_barrier << QGate(GateType::TOFFOLI, {0, 1, 2}, {});
    const auto gates = init_pass.rewrite_circuit(circuit).gate_operations(false);
    ASSERT_EQ(gates.size(), 16u);  // the barrier and the 15-gate Toffoli network
    EXPECT_EQ(gates[0].gate_type(), GateType::BARRIER);
}

TEST(InitPass, MultiControlledXNetworksBySize) {
    std::vector<QGate> out;
    ASSERT_TRUE(InitPass::rewrite_gate(X(0).control(std::vector<std::uint64_t>{1, 2}), out));
    EXPECT_EQ(out.size(), 15u);
    ASSERT_TRUE(InitPass::rewrite_gate(X(0).control(std::vector<std::uint64_t>{1, 2, 3}), out));
    EXPECT_EQ(out.size(), 31u);
    ASSERT_TRUE(InitPass::rewrite_gate(X(0).control(std::vector<std::uint64_t>{1, 2, 3, 4}), out));
    EXPECT_EQ(out.front().gate_type(), GateType::H);
    EXPECT_EQ(out.back().gate_type(), GateType::H);

    // A CNOT with one extra control is the Toffoli network on (extra, CNOT control, target),
    // the same network as a TOFFOLI without controls.
    std::vector<QGate> ccx, toffoli;
    ASSERT_TRUE(InitPass::rewrite_gate(CNOT(1, 2).control(std::uint64_t{0}), ccx));
    ASSERT_TRUE(InitPass::rewrite_gate(QGate(GateType::TOFFOLI, {0, 1, 2}, {}), toffoli));
    ASSERT_EQ(ccx.size(), 15u);
    ASSERT_EQ(toffoli.size(), 15u);
    for (std::size_t i = 0; i < ccx.size(); ++i) {
        EXPECT_EQ(ccx[i].qubits(), toffoli[i].qubits());
        EXPECT_EQ(ccx[i].gate_type(), toffoli[i].gate_type());
    }

    // Identity with controls disappears.
    DAGQCircuit dag;
    dag.add_vertices({QGate(GateType::I, {3}, {0, 1}, {}), H(0)});
    init_pass.operate(dag, no_chip);
    ASSERT_EQ(dag.vertices.size(), 1u);
    EXPECT_EQ(dag.vertices.front().gate.gate_type(), GateType::H);
}

TEST(InitPass, DaggeredRotationIsTheReversedList) {
    std::vector<QGate> plain, inverted;
    const QGate rz = RZ(0, 0.77).control(std::vector<std::uint64_t>{1, 2});
    ASSERT_TRUE(InitPass::rewrite_gate(rz, plain));
    ASSERT_TRUE(InitPass::rewrite_gate(rz.dagger(), inverted));
    ASSERT_EQ(plain.size(), inverted.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const QGate &a = plain[i], &b = inverted[inverted.size() - 1 - i];
        EXPECT_EQ(a.gate_type(), b.gate_type());
        EXPECT_EQ(a.qubits(), b.qubits());
        EXPECT_EQ(a.parameters(), b.parameters());
        EXPECT_NE(a.is_dagger(), b.is_dagger());
    }
}

TEST(InitPass, ControlledOracleOnTwoTargetsControlsEachPiece) {
    std::mt19937_64 rng(3);
    const QGate g = Oracle({1, 4}, random_unitary(4, rng)).control(std::vector<std::uint64_t>{0, 3});
    std::vector<QGate> out;
    ASSERT_TRUE(InitPass::rewrite_gate(g, out));
    EXPECT_TRUE(all_at_most_two_qubits(out));
    // Every piece of the decomposition carries both controls, so every qubit of the gate is
    // touched and the pieces on the targets alone never appear bare.
    EXPECT_LT(phase_distance(output_unitary(out, {0, 1, 3, 4}), input_unitary({g}, {0, 1, 3, 4})), 1e-8);
}

TEST(InitPass, AFailingRuleLeavesTheGraphUnchanged) {
    DAGQCircuit dag;
    // MS has no matrix: the generic rule fails after the Toffoli before it was already worked out.
    dag.add_vertices({QGate(GateType::TOFFOLI, {0, 1, 2}, {}), QGate(GateType::MS, {0, 1}, {3}, {0.2})});
    EXPECT_THROW(init_pass.operate(dag, no_chip), std::runtime_error);
    ASSERT_EQ(dag.vertices.size(), 2u);
    EXPECT_EQ(dag.vertices.front().gate.gate_type(), GateType::TOFFOLI);
    EXPECT_EQ(dag.next_id, 2u);
}

TEST(InitPass, CircuitOperationGivesAGraphWithoutEdges) {
    QCircuit circuit;
    circuit << H(0) << X(2).control(std::vector<std::uint64_t>{0, 1});
    const DAGQCircuit dag = init_pass.operate(circuit, no_chip);
    EXPECT_EQ(dag.vertices.size(), 1u + decompose_controlled_gate(X(2).control(std::vector<std::uint64_t>{0, 1})).size());
    for (const auto &v : dag.vertices) EXPECT_TRUE(v.successors.empty());
}

TEST(InitPass, ControlledProjectorsAreRefused) {
    // A projector is not unitary: the one-qubit synthesis would turn it into some rotation.
    for (GateType kind : {GateType::P0, GateType::P1}) {
        std::vector<QGate> out;
        EXPECT_THROW(InitPass::rewrite_gate(QGate(kind, {2}, {0, 1}, {}), out), std::runtime_error);
    }
    for (GateType kind : {GateType::P00, GateType::P11}) {
        std::vector<QGate> out;
        EXPECT_THROW(InitPass::rewrite_gate(QGate(kind, {2, 1}, {0}, {}), out), std::runtime_error);
    }
    MatrixXcd singular = MatrixXcd::Zero(2, 2);
    singular(0, 1) = 1;
    std::vector<QGate> out;
    EXPECT_THROW(InitPass::rewrite_gate(make_oracle_gate({2}, singular).control(std::vector<std::uint64_t>{0, 1}), out),
                 std::runtime_error);
}
