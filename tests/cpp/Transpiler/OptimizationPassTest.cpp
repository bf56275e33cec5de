// Optimisation levels 0-2: CNOT cancellation, one-qubit merging, two-qubit block resynthesis.
#include "DenseProduct.h"
#include "Transpiler/OptimizationPass.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Arvane3;
using namespace ttest;

namespace {

TranspilationParameter level(int optimization_level) {
    return TranspilationParameter({}, "default", "default", "default", "default", "default", "default",
                                  optimization_level, {});
}

OptimizationPass pre_pass("pre", 1);
OptimizationPass post_pass("post", 1);

DAGQCircuit graph(const std::vector<QGate> &gates) {
    DAGQCircuit dag;
    dag.add_vertices(gates);
    dag.build();
    return dag;
}

std::vector<GateType> kinds(const DAGQCircuit &dag) {
    std::vector<GateType> k;
    for (const auto &v : dag.vertices) k.push_back(v.gate.gate_type());
    return k;
}


// The optimised graph's unitary against the input's, up to a global phase.
double optimised_distance(const std::vector<QGate> &input, const DAGQCircuit &dag, const Qubits &qubits) {
    return phase_distance(output_unitary(dag.get_gates(), qubits), output_unitary(input, qubits));
}

} // namespace

TEST(OptimizationPass, NamesLevelsAndTheCircuitOperation) {
    EXPECT_TRUE(pre_pass.is_pre);
    EXPECT_FALSE(post_pass.is_pre);
    EXPECT_FALSE(OptimizationPass("pre ", 1).is_pre);
    try {
        pre_pass.operate(QCircuit(), level(1));
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "OptimizationPass::operate(const QCircuit& circuit, const TranspilationParameter& "
                               "param) is an unimplemented function");
    }
    for (int bad : {3, -1}) {
        DAGQCircuit dag = graph({CNOT(0, 1), CNOT(0, 1)});
        try {
            pre_pass.operate(dag, level(bad));
            FAIL();
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "optimization_level only supports 0,1,2");
        }
        EXPECT_EQ(dag.vertices.size(), 2u);
    }
    DAGQCircuit untouched = graph({CNOT(0, 1), CNOT(0, 1), H(0), H(0)});
    pre_pass.operate(untouched, level(0));
    EXPECT_EQ(untouched.vertices.size(), 4u);
}

TEST(OptimizationPass, CnotPairsCancel) {
    struct Case {
        std::vector<QGate> gates;
        std::vector<GateType> left;
    };
    const std::vector<Case> cases = {
        {{CNOT(0, 1), CNOT(0, 1)}, {}},
        {{CNOT(0, 1), CNOT(0, 1), CNOT(0, 1)}, {GateType::CNOT}},
        {{CNOT(0, 1), CNOT(0, 1), CNOT(0, 1), CNOT(0, 1)}, {}},
        {{CNOT(0, 1), CNOT(1, 0)}, {GateType::CNOT, GateType::CNOT}},
        // The first CNOT has two successors, so the run ends there.
        {{CNOT(0, 1), H(0), CNOT(0, 1)}, {GateType::CNOT, GateType::H, GateType::CNOT}},
    };
    for (const auto &c : cases) {
        DAGQCircuit dag = graph(c.gates);
        cancel_cnot_pairs(dag);
        EXPECT_EQ(kinds(dag), c.left);
    }
    // An odd group keeps its first gate, and the edges around the removed ones are repaired.
    DAGQCircuit dag = graph({H(0), CNOT(0, 1), CNOT(0, 1), CNOT(0, 1), X(1)});
    cancel_cnot_pairs(dag);
    ASSERT_EQ(dag.vertices.size(), 3u);
    EXPECT_EQ(dag.get_successor_ids(1), std::vector<std::uint64_t>{4});
}

TEST(OptimizationPass, OneQubitRunsMergeIntoU4) {
    const QGate minus_i = QGate(GateType::RX, {0}, {2 * M_PI});  // −I
    for (const auto &gates : std::vector<std::vector<QGate>>{
             {H(0), H(0)}, {S(0), S(0), S(0), S(0)}, {S(0), S(0).dagger()}, {minus_i}}) {
        DAGQCircuit dag = graph(gates);
        merge_single_qubit_gates(dag);
        EXPECT_TRUE(dag.vertices.empty());
    }
    DAGQCircuit empty;
    empty.need_build = false;
    merge_single_qubit_gates(empty);
    EXPECT_FALSE(empty.need_build);  // not even cleared

    // A measurement and a barrier flush their qubit's product and stay in place; trailing
    // products come last, in qubit order.
    const std::vector<QGate> gates = {H(2),  T(0), QGate(GateType::Measure, {0}, {3.0}), RX(1, 0.3),
                                      S(1),  QGate(GateType::BARRIER, {1}, {}), CNOT(2, 1), Y(1), X(0)};
    DAGQCircuit dag = graph(gates);
    merge_single_qubit_gates(dag);
    EXPECT_EQ(kinds(dag), (std::vector<GateType>{GateType::U4, GateType::Measure, GateType::U4, GateType::BARRIER,
                                                 GateType::U4, GateType::CNOT, GateType::U4, GateType::U4}));
    const auto out = dag.get_gates();
    EXPECT_EQ(out[0].target_qubits(), std::vector<std::uint64_t>{0});
    EXPECT_EQ(out[4].target_qubits(), std::vector<std::uint64_t>{2});
    EXPECT_EQ(out[6].target_qubits(), std::vector<std::uint64_t>{0});
    EXPECT_EQ(out[7].target_qubits(), std::vector<std::uint64_t>{1});
    EXPECT_LT(phase_distance(output_unitary({out[0]}, {0}), hand_matrix(T(0))), 1e-12);
    EXPECT_LT(phase_distance(output_unitary({out[2]}, {1}), output_unitary({RX(1, 0.3), S(1)}, {1})), 1e-12);
    for (const auto &v : dag.vertices) EXPECT_TRUE(v.predecessors.empty() && v.successors.empty());
}

TEST(OptimizationPass, BlocksAreResynthesised) {
    // A CNOT pair is the identity: both factors are dropped and the block disappears.
    DAGQCircuit pair = graph({CNOT(0, 1), CNOT(0, 1)});
    EXPECT_TRUE(resynthesize_2q_blocks(pair));
    EXPECT_TRUE(pair.vertices.empty());
    DAGQCircuit framed = graph({H(0), CNOT(0, 1), CNOT(0, 1)});
    EXPECT_TRUE(resynthesize_2q_blocks(framed));
    EXPECT_EQ(kinds(framed), std::vector<GateType>{GateType::U4});

    // Two CNOTs that do not cancel: one oracle on (min, max) with their product.
    const std::vector<QGate> swapped = {CNOT(3, 1), CNOT(1, 3)};
    DAGQCircuit crossed = graph(swapped);
    EXPECT_TRUE(resynthesize_2q_blocks(crossed));
    ASSERT_EQ(crossed.vertices.size(), 1u);
    const QGate &oracle = crossed.vertices.front().gate;
    EXPECT_EQ(oracle.gate_type(), GateType::ORACLE);
    EXPECT_EQ(oracle.target_qubits(), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_LT(optimised_distance(swapped, crossed, {1, 3}), 1e-12);
    EXPECT_EQ(crossed.vertices.front().id, 0u);

    // X on the higher qubit and H on the lower: U4 on the higher, then U4 on the lower.
    const std::vector<QGate> product = {CNOT(0, 1), CNOT(0, 1), X(1), H(0)};
    DAGQCircuit local = graph(product);
    EXPECT_TRUE(resynthesize_2q_blocks(local));
    ASSERT_EQ(kinds(local), (std::vector<GateType>{GateType::U4, GateType::U4}));
    EXPECT_EQ(local.vertex_table[0]->gate.target_qubits(), std::vector<std::uint64_t>{1});
    EXPECT_EQ(local.vertex_table[1]->gate.target_qubits(), std::vector<std::uint64_t>{0});
    EXPECT_LT(optimised_distance(product, local, {0, 1}), 1e-12);

    // One two-qubit gate per block: nothing to do.
    DAGQCircuit single = graph({H(0), CNOT(0, 1), X(1), CNOT(1, 2)});
    EXPECT_FALSE(resynthesize_2q_blocks(single));
    EXPECT_EQ(single.vertices.size(), 4u);
}

TEST(OptimizationPass, NearlyProductBlocksKeepTheirUnitary) {
    // CNOT·RZ(ε)·CNOT is a ZZ rotation by ε: close to a product for small ε, but not one.
    for (double eps : {1e-11, 1e-9, 1e-7, 1e-5, 1e-3}) {
        for (OptimizationPass *pass : {&pre_pass, &post_pass}) {
            const std::vector<QGate> gates = {H(0), CNOT(0, 1), RZ(1, eps), CNOT(0, 1), RY(0, 0.4)};
            DAGQCircuit dag = graph(gates);
            pass->operate(dag, level(2));
            EXPECT_LT(optimised_distance(gates, dag, {0, 1}), 1e-8) << "eps " << eps;
            EXPECT_LE(two_qubit_count(dag.get_gates()), 2u);
        }
    }
    // A tiny one-qubit rotation is no identity: neither the level-1 merge nor a product factor
    // may drop it.
    for (double eps : {1e-9, 1e-7, 1e-5}) {
        const std::vector<QGate> merged = {RZ(0, eps), RX(1, eps), H(1), H(1)};
        DAGQCircuit one = graph(merged);
        pre_pass.operate(one, level(1));
        EXPECT_LT(optimised_distance(merged, one, {0, 1}), 1e-10) << "eps " << eps;
        const std::vector<QGate> factors = {CNOT(0, 1), CNOT(0, 1), RZ(0, eps), RY(1, -eps)};
        DAGQCircuit two = graph(factors);
        pre_pass.operate(two, level(2));
        EXPECT_EQ(two.vertices.size(), 2u);
        EXPECT_LT(optimised_distance(factors, two, {0, 1}), 1e-10) << "eps " << eps;
    }
    // The factors of an exact product fit every block; a nearly-product unitary gets each sign
    // from the better fit.
    std::mt19937_64 rng(5);
    const MatrixXcd a = random_unitary(2, rng), b = random_unitary(2, rng);
    Eigen::Matrix4cd u;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) u.block<2, 2>(2 * r, 2 * c) = a(r, c) * b;
    ASSERT_TRUE(is_product_unitary(u));
    const auto [A, B] = factorize_product_unitary(u);
    Eigen::Matrix4cd rebuilt;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) rebuilt.block<2, 2>(2 * r, 2 * c) = A(r, c) * B;
    EXPECT_LT((rebuilt - u).norm(), 1e-12);
}

TEST(OptimizationPass, LevelTwoRunsUntilNothingChanges) {
    // A chain of blocks that merge over several sweeps; "post" builds the missing edges first.
    std::vector<QGate> gates;
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> angle(-3, 3);
    for (int layer = 0; layer < 6; ++layer) {
        for (std::uint64_t q = 0; q + 1 < 4; ++q) {
            gates.push_back(RZ(q, angle(rng)));
            gates.push_back(CNOT(q, q + 1));
            gates.push_back(RY(q + 1, angle(rng)));
            gates.push_back(CNOT(q, q + 1));
        }
    }
    DAGQCircuit dag;
    dag.add_vertices(gates);  // no edges, as after routing
    post_pass.operate(dag, level(2));
    EXPECT_LT(optimised_distance(gates, dag, {0, 1, 2, 3}), 1e-8);
    EXPECT_LT(two_qubit_count(dag.get_gates()), two_qubit_count(gates));
    EXPECT_FALSE(resynthesize_2q_blocks(dag));
}

TEST(OptimizationPass, ParallelSweepsEqualTheSerialResult) {
    for (std::size_t blocks : {999u, 1000u, 1003u}) {
        std::vector<QGate> gates;
        for (std::uint64_t i = 0; i < blocks; ++i) {
            const std::uint64_t a = 2 * i, b = 2 * i + 1;
            gates.push_back(CNOT(a, b));
            gates.push_back(RZ(b, 0.001 * static_cast<double>(i + 1)));
            gates.push_back(CNOT(b, a));
        }
        DAGQCircuit dag = graph(gates);
        const auto found = dag.collect_2q_blocks();
        ASSERT_EQ(found.size(), blocks);
        std::vector<QCircuit> serial(blocks);
        std::vector<char> replaced(blocks, 0);
        for (std::size_t i = 0; i < blocks; ++i) unitary_synthesis(dag, found[i], i, serial, replaced);

        ASSERT_TRUE(resynthesize_2q_blocks(dag));
        const auto out = dag.get_gates();
        ASSERT_EQ(out.size(), blocks);
        for (std::size_t i = 0; i < blocks; ++i) {
            const auto expected = serial[i].gate_operations(false);
            ASSERT_EQ(expected.size(), 1u);
            EXPECT_EQ(out[i].qubits(), expected[0].qubits());
            EXPECT_TRUE(out[i].matrix(false) == expected[0].matrix(false)) << "block " << i;
        }
    }
}

TEST(OptimizationPass, AFailureInAWorkerReachesTheCaller) {
    // 1003 blocks; the one at index 1001 (a leftover of worker 1) holds a gate without a matrix.
    std::vector<QGate> gates;
    for (std::uint64_t i = 0; i < 1003; ++i) {
        const std::uint64_t a = 2 * i, b = 2 * i + 1;
        gates.push_back(CNOT(a, b));
        gates.push_back(i == 1001 ? QGate(GateType::MS, {a, b}, {}, {0.3}) : CNOT(b, a));
    }
    DAGQCircuit dag = graph(gates);
    EXPECT_THROW(resynthesize_2q_blocks(dag), std::runtime_error);
    EXPECT_EQ(dag.vertices.size(), gates.size());  // unchanged
}
