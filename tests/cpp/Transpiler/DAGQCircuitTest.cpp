// The gate dependency graph: edge rules, insertion and removal with their repairs, blocks and
// runs, conversions from and to programs, copies.
#include "Transpiler/DAGQCircuit.h"

#include "Core/QuantumCircuit/Karus.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

using namespace Arvane3;
using ttest::expect_runtime_error;

namespace {

using Ids = std::vector<std::uint64_t>;

std::vector<std::uint64_t> predecessor_ids(const DAGQCircuit &dag, std::uint64_t id) {
    std::vector<std::uint64_t> ids;
    for (const Vertex *p : dag.vertex_table.at(id)->predecessors) ids.push_back(p->id);
    return ids;
}

Ids list_ids(const DAGQCircuit &dag) {
    Ids ids;
    for (const auto &v : dag.vertices) ids.push_back(v.id);
    return ids;
}

std::vector<GateType> kinds(const DAGQCircuit &dag) {
    std::vector<GateType> k;
    for (const auto &v : dag.vertices) k.push_back(v.gate.gate_type());
    return k;
}


QGate barrier(const std::vector<std::uint64_t> &qubits) { return QGate(GateType::BARRIER, qubits, {}); }

} // namespace

TEST(DAGQCircuit, EmptyGraph) {
    DAGQCircuit dag;
    dag.build();
    EXPECT_TRUE(dag.get_gates().empty());
    EXPECT_TRUE(dag.collect_2q_blocks().empty());
    EXPECT_TRUE(dag.collect_runs({GateType::H}).empty());
    EXPECT_TRUE(dag.to_prog().nodes.empty());
    dag.pop_back_vertex();
    EXPECT_TRUE(dag.vertices.empty());
    EXPECT_TRUE(dag.need_build);
    EXPECT_FALSE(dag.perfect_layout);
}

TEST(DAGQCircuit, BuildLinksConsecutiveGatesOnEachQubit) {
    DAGQCircuit dag;
    // 0: H(0)  1: CNOT(0,1)  2: CNOT(0,1)  3: X(2)  4: CZ(2,1)  5: RX(0) controlled by 2
    dag.add_vertices({H(0), CNOT(0, 1), CNOT(0, 1), X(2), CZ(2, 1), RX(0, 0.3).control(std::uint64_t{2})});
    dag.build();
    EXPECT_EQ(predecessor_ids(dag, 0), Ids{});
    EXPECT_EQ(predecessor_ids(dag, 1), Ids{0});
    EXPECT_EQ(predecessor_ids(dag, 2), Ids{1});  // one edge although both qubits are shared
    EXPECT_EQ(predecessor_ids(dag, 4), (Ids{3, 2}));  // first target first, then the other
    // A controlled gate: the target is qubit a, the first control qubit b.
    EXPECT_EQ(predecessor_ids(dag, 5), (Ids{2, 4}));
    EXPECT_EQ(dag.get_successor_ids(1), Ids{2});
    EXPECT_EQ(dag.get_successor_ids(2), (Ids{4, 5}));
    // Rebuilding gives the same edges, not doubled ones.
    dag.build();
    EXPECT_EQ(predecessor_ids(dag, 4), (Ids{3, 2}));
}

TEST(DAGQCircuit, MarkersCutOnlyTheChainsOfTheirOwnQubits) {
    DAGQCircuit dag;
    dag.add_vertices({CNOT(0, 1), barrier({0}), H(1), X(0)});
    dag.build();
    EXPECT_EQ(predecessor_ids(dag, 2), Ids{0});  // qubit 1 is not the barrier's: its chain goes on
    EXPECT_EQ(predecessor_ids(dag, 3), Ids{});
    EXPECT_TRUE(dag.vertex_table[1]->predecessors.empty());
    EXPECT_TRUE(dag.vertex_table[1]->successors.empty());

    // The barrier or measurement on qubit 2 stands after CNOT(1, 2): the later CNOT(1, 0) still
    // depends on it through qubit 1, as without the marker.
    for (const QGate &marker : {barrier({2}), QGate(GateType::Measure, {2}, {0.0})}) {
        DAGQCircuit g;
        // 0: CNOT(0,1)  1: CNOT(1,2)  2: marker on 2  3: T(0)  4: CNOT(1,0)
        g.add_vertices({CNOT(0, 1), CNOT(1, 2), marker, T(0), CNOT(1, 0)});
        g.build();
        EXPECT_EQ(predecessor_ids(g, 4), (Ids{1, 3}));
        EXPECT_EQ(g.get_successor_ids(1), Ids{4});
    }

    // A run of CNOTs stops at a marker on either of their qubits, although the edge along the
    // other qubit joins them.
    for (const std::uint64_t q : {0u, 1u}) {
        DAGQCircuit g;
        g.add_vertices({CNOT(0, 1), barrier({q}), CNOT(0, 1), CNOT(0, 1)});
        g.build();
        EXPECT_EQ(g.get_successor_ids(0), Ids{2});
        EXPECT_EQ(g.collect_runs({GateType::CNOT}), (std::vector<std::vector<std::int32_t>>{{0}, {2, 3}}));
    }
}

TEST(DAGQCircuit, BuildExtendsToHighQubitsAndRefusesWideGates) {
    DAGQCircuit dag;
    dag.add_vertices({H(250), CNOT(250, 3)});
    dag.build();
    EXPECT_EQ(predecessor_ids(dag, 1), Ids{0});
    dag.add_vertex(QGate(GateType::TOFFOLI, {0, 1, 2}, {}));
    expect_runtime_error([&] { dag.build(); }, "DAGQCircuit::build:  Only supports single and double gate");
}

TEST(DAGQCircuit, InsertPlacesGroupsAfterTheirVertices) {
    DAGQCircuit dag;
    dag.add_vertices({H(0), X(0), Y(0)});
    dag.need_build = false;
    dag.insert({{2, {Z(0)}}, {0, {S(0), T(0)}}});
    EXPECT_TRUE(dag.need_build);
    EXPECT_EQ(kinds(dag), (std::vector<GateType>{GateType::H, GateType::S, GateType::T, GateType::X, GateType::Y,
                                                 GateType::Z}));
    EXPECT_EQ(list_ids(dag), (Ids{0, 3, 4, 1, 2, 5}));
    EXPECT_EQ(dag.next_id, 6u);
    EXPECT_EQ(dag.vertex_table.size(), 6u);

    // Keys out of list order (id 3 comes before id 1 in the list) take a second scan.
    dag.insert({{3, {X(1)}}, {1, {Y(1)}}});
    EXPECT_EQ(list_ids(dag), (Ids{0, 3, 7, 4, 1, 6, 2, 5}));

    dag.need_build = false;
    dag.insert({});
    EXPECT_TRUE(dag.need_build);
    EXPECT_EQ(dag.vertices.size(), 8u);
    expect_runtime_error([&] { dag.insert({{42, {H(0)}}}); }, "DAGQCircuit::insert: index out of range");
}

TEST(DAGQCircuit, RemoveWithoutRepairThenRenumber) {
    DAGQCircuit dag;
    dag.add_vertices({H(0), X(0), Y(0), Z(0)});
    dag.need_build = false;
    dag.remove_vertexs_need_build({});
    EXPECT_TRUE(dag.need_build);
    EXPECT_EQ(dag.vertices.size(), 4u);
    expect_runtime_error([&] { dag.remove_vertexs_need_build({1, 9}); },
                         "DAGQCircuit::remove_vertexs_need_build: vertex not found.");
    EXPECT_EQ(dag.vertices.size(), 4u);  // nothing removed
    dag.remove_vertexs_need_build({2, 0, 2});
    EXPECT_EQ(list_ids(dag), (Ids{1, 3}));
    EXPECT_EQ(dag.vertex_table[0], nullptr);
    EXPECT_EQ(dag.vertex_table[2], nullptr);
    expect_runtime_error([&] { dag.remove_vertexs_need_build({2}); },
                         "DAGQCircuit::remove_vertexs_need_build: vertex not found.");
    dag.renumber();
    EXPECT_EQ(list_ids(dag), (Ids{0, 1}));
    EXPECT_EQ(dag.next_id, 2u);
    EXPECT_EQ(dag.vertex_table.size(), 2u);
    EXPECT_EQ(dag.vertex_table[1]->gate.gate_type(), GateType::Z);
}

TEST(DAGQCircuit, RemoveVertexRepairsEdgesPerQubit) {
    DAGQCircuit dag;
    // 0: H(0)  1: CNOT(0,1)  2: X(0)  3: Y(1)
    dag.add_vertices({H(0), CNOT(0, 1), X(0), Y(1)});
    dag.build();
    dag.remove_vertex(1);
    EXPECT_EQ(dag.get_successor_ids(0), Ids{2});
    EXPECT_EQ(predecessor_ids(dag, 2), Ids{0});
    EXPECT_EQ(predecessor_ids(dag, 3), Ids{});
    EXPECT_EQ(list_ids(dag), (Ids{0, 2, 3}));
    EXPECT_TRUE(dag.need_build);

    // Two predecessors and two successors on the same pair: qubit 0 reconnects the latest
    // predecessor with the earliest successor, and an existing edge is not doubled.
    DAGQCircuit pair;
    // 0: CNOT(0,1)  1: H(1)  2: CNOT(0,1)  3: X(0)  4: CZ(0,1)
    pair.add_vertices({CNOT(0, 1), H(1), CNOT(0, 1), X(0), CZ(0, 1)});
    pair.build();
    pair.remove_vertex(2);
    EXPECT_EQ(predecessor_ids(pair, 3), Ids{0});
    EXPECT_EQ(predecessor_ids(pair, 4), (Ids{3, 1}));
    EXPECT_EQ(pair.get_successor_ids(0), (Ids{1, 3}));
    expect_runtime_error([&] { pair.remove_vertex(2); }, "DAGQCircuit::remove_vertex: vertex not found.");
}

TEST(DAGQCircuit, TwoQubitBlocksAndRuns) {
    DAGQCircuit dag;
    // 0: H(0)  1: X(1)  2: CNOT(0,1)  3: RZ(1)  4: CZ(1,0)  5: H(2)  6: CNOT(1,2)  7: S(2)
    dag.add_vertices({H(0), X(1), CNOT(0, 1), RZ(1, 0.2), CZ(1, 0), H(2), CNOT(1, 2), S(2)});
    dag.build();
    const auto blocks = dag.collect_2q_blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].qubits, (Ids{0, 1}));
    EXPECT_EQ(blocks[0].vertex_ids, (Ids{1, 0, 2, 3, 4}));
    EXPECT_EQ(blocks[1].qubits, (Ids{1, 2}));
    EXPECT_EQ(blocks[1].vertex_ids, (Ids{5, 6, 7}));

    // Runs follow single-successor chains: the CNOT has two successors, so its run ends there;
    // a vertex already in a run starts no new one.
    const auto runs = dag.collect_runs({GateType::H, GateType::CNOT, GateType::RZ});
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0], (std::vector<std::int32_t>{0, 2}));
    EXPECT_EQ(runs[1], (std::vector<std::int32_t>{3}));
    EXPECT_EQ(runs[2], (std::vector<std::int32_t>{5, 6}));

    DAGQCircuit wide;
    wide.add_vertices({CNOT(0, 1)});
    wide.build();
    wide.add_vertex(QGate(GateType::TOFFOLI, {0, 1, 2}, {}));
    wide.add_edge(wide.vertex_table[0], wide.vertex_table[1]);
    expect_runtime_error([&] { wide.collect_2q_blocks(); }, "collect_2q_blocks not support more then 2q gate.");
}

TEST(DAGQCircuit, ProgramsRoundTripWithMeasurements) {
    QProg prog;
    QCircuit circuit;
    circuit << H(0) << CNOT(0, 2);
    prog << circuit << Measurement(2, {2, 5}) << X(1);
    DAGQCircuit dag;
    dag.from_prog(prog, false);
    ASSERT_EQ(dag.vertices.size(), 4u);
    const QGate &measure = dag.vertex_table[2]->gate;
    EXPECT_EQ(measure.gate_type(), GateType::Measure);
    EXPECT_EQ(measure.target_qubits(), Ids{2});
    EXPECT_EQ(measure.parameters(), std::vector<double>{5.0});
    EXPECT_EQ(dag.program_qubits, (Ids{0, 1, 2}));  // kept through a clear, as optimisation clears
    dag.clear();
    EXPECT_EQ(dag.program_qubits, (Ids{0, 1, 2}));
    dag.from_prog(prog, false);

    const QProg back = dag.to_prog();
    ASSERT_EQ(back.nodes.size(), 4u);
    ASSERT_EQ(back.nodes[2].index(), 3u);
    EXPECT_EQ(std::get<3>(back.nodes[2]).qubit(), 2u);
    EXPECT_EQ(std::get<3>(back.nodes[2]).qubit_cbit().second, 5u);
    EXPECT_EQ(std::get<0>(back.nodes[1]).gate_type(), GateType::CNOT);

    QProg many_controls;
    many_controls << X(0).control(std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6});
    expect_runtime_error([&] { dag.from_prog(many_controls, true); },
                         "Your circuit contains control gates with more than 5 qubits.");
    EXPECT_TRUE(dag.vertices.empty());
    dag.from_prog(many_controls, false);
    EXPECT_EQ(dag.vertices.size(), 1u);
}

TEST(DAGQCircuit, ProgramWithKrausChannelIsRefused) {
    QProg prog;
    prog << H(0) << Karus({0}, {{1, 0, 0, 1}}) << X(0);
    DAGQCircuit dag;
    expect_runtime_error([&] { dag.from_prog(prog, false); },
                         "DAGQCircuit::from_prog: a program with a Kraus channel cannot be transpiled.");
}

TEST(DAGQCircuit, CopyAndMoveKeepEdgesInTheirOwnGraph) {
    DAGQCircuit dag;
    dag.add_vertices({H(0), CNOT(0, 1), X(1)});
    dag.build();
    dag.mapping = {{0, 3}, {1, 4}};
    dag.perfect_layout = true;
    dag.program_qubits = {0, 1, 2};

    DAGQCircuit copy(dag);
    EXPECT_FALSE(copy.perfect_layout);
    EXPECT_EQ(copy.mapping, dag.mapping);
    EXPECT_EQ(copy.program_qubits, dag.program_qubits);
    ASSERT_EQ(copy.vertices.size(), 3u);
    const Vertex *cnot = copy.vertex_table[1];
    EXPECT_NE(cnot, dag.vertex_table[1]);
    ASSERT_EQ(cnot->predecessors.size(), 1u);
    EXPECT_EQ(cnot->predecessors[0], copy.vertex_table[0]);
    EXPECT_EQ(cnot->successors[0], copy.vertex_table[2]);

    DAGQCircuit target;
    target.perfect_layout = true;
    target = std::move(copy);
    EXPECT_TRUE(target.perfect_layout);  // keeps its own
    EXPECT_EQ(target.mapping, dag.mapping);
    EXPECT_EQ(target.program_qubits, dag.program_qubits);
    EXPECT_TRUE(copy.vertices.empty());
    EXPECT_TRUE(copy.mapping.empty());
    EXPECT_TRUE(copy.program_qubits.empty());
    EXPECT_EQ(target.vertex_table[1]->predecessors[0], target.vertex_table[0]);

    const QCircuit &cached = target.get_circuit();
    EXPECT_FALSE(target.need_build);
    EXPECT_EQ(cached.gate_operations(false).size(), 3u);
}
