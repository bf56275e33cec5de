// Chip topology tables, the transpilation record, and the pass that does nothing.
#include "Transpiler/TranspilationPass.h"

#include <gtest/gtest.h>

using namespace Arvane3;

namespace {

// Builds a parameter from an edge list alone, with "default" for every option string, optimisation
// level 1 and no basic gates, so each test sees only the topology tables that the edges produce.
TranspilationParameter chip(std::vector<std::vector<int>> edges) {
    return TranspilationParameter(std::move(edges), "default", "default", "default", "default", "default",
                                  "default", 1, {});
}

// The distance the tables hold between qubits that no path joins, including an index that appears
// in no edge.
constexpr std::int32_t inf = ChipTopology::unreachable;

} // namespace

// With no edges, no table is sized at all, not even for a single qubit.
TEST(ChipTopology, NoEdgesLeavesEveryTableEmpty) {
    const auto p = chip({});
    EXPECT_TRUE(p.chip_topology.qubits.empty());
    EXPECT_TRUE(p.chip_topology.adjacency.empty());
    EXPECT_TRUE(p.chip_topology.distances.empty());
    EXPECT_TRUE(p.chip_topology.largest_component.empty());
    EXPECT_EQ(p.chip_topology.search_start_ticks, 0);
}

// Tables run from 0 to the largest listed qubit, so index 3, which no edge names, gets an empty
// adjacency row, distance 0 to itself and inf to all others. The edges form the components 0-1-2
// and 4-5, and the three-qubit one is kept.
TEST(ChipTopology, DistancesAdjacencyAndLargestComponent) {
    const auto p = chip({{0, 1}, {1, 2}, {4, 5}});
    const ChipTopology &t = p.chip_topology;
    EXPECT_EQ(t.qubits, (std::set<std::int32_t>{0, 1, 2, 4, 5}));
    ASSERT_EQ(t.adjacency.size(), 6u);
    EXPECT_TRUE(t.adjacency[3].empty());
    // Each edge adds a neighbour to both ends, in edge order: {0,1} puts 0 in row 1, then {1,2}
    // puts 2 there.
    EXPECT_EQ(t.adjacency[1], (std::vector<std::int32_t>{0, 2}));
    ASSERT_EQ(t.distances.size(), 6u);
    EXPECT_EQ(t.distances[0][2], 2);
    EXPECT_EQ(t.distances[2][0], 2);
    EXPECT_EQ(t.distances[0][4], inf);
    EXPECT_EQ(t.distances[3][3], 0);
    EXPECT_EQ(t.distances[3][0], inf);
    EXPECT_EQ(t.distances[4][5], 1);
    EXPECT_EQ(t.largest_component, (std::vector<std::uint64_t>{0, 1, 2}));
}

// Components {2,3} and {0,1} tie at two qubits, and the one holding the lower index is kept even
// though its edge is listed second.
TEST(ChipTopology, FirstOfEquallyLargeComponentsWins) {
    EXPECT_EQ(chip({{2, 3}, {0, 1}}).chip_topology.largest_component, (std::vector<std::uint64_t>{0, 1}));
    // Depth-first discovery order along a ring with a tail: 0, 1, 2, 3, then the branch 4.
    EXPECT_EQ(chip({{0, 1}, {1, 2}, {2, 3}, {3, 0}, {0, 4}}).chip_topology.largest_component,
              (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
}

// Only the first two entries of an edge count. A repeated edge shows up as a repeated neighbour
// but leaves distances alone, while edges keeps the raw lists, 7 included.
TEST(ChipTopology, RepeatedEdgeAndExtraEntries) {
    const auto p = chip({{0, 1, 7}, {1, 0}, {1, 2}});
    EXPECT_EQ(p.chip_topology.adjacency[0], (std::vector<std::int32_t>{1, 1}));
    EXPECT_EQ(p.chip_topology.qubits, (std::set<std::int32_t>{0, 1, 2}));  // entry 7 ignored
    EXPECT_EQ(p.chip_topology.distances[0][1], 1);
    EXPECT_EQ(p.chip_topology.distances[0][2], 2);
    EXPECT_EQ(p.chip_topology.edges[0], (std::vector<int>{0, 1, 7}));
}

// 2048 qubits on a line, the most the index bound allows. Distance is the hop count: from 1000 to
// 10 is 990 hops.
TEST(ChipTopology, LongLineHasHopDistances) {
    std::vector<std::vector<int>> line;
    for (int q = 0; q + 1 < 2048; ++q) line.push_back({q, q + 1});
    const auto p = chip(line);
    EXPECT_EQ(p.chip_topology.distances[0][2047], 2047);
    EXPECT_EQ(p.chip_topology.distances[1000][10], 990);
    EXPECT_EQ(p.chip_topology.largest_component.size(), 2048u);
}

// Every index must lie in 0 to 2047, and every edge needs two entries. A bad edge throws even
// after a good one, and 2047 itself passes.
TEST(ChipTopology, RefusesQubitsOutsideTheTableBound) {
    for (const std::vector<int> &edge : {std::vector<int>{0, 2048}, std::vector<int>{-1, 3}, std::vector<int>{5}}) {
        EXPECT_THROW(chip({{0, 1}, edge}), std::runtime_error);
    }
    try {
        chip({{0, 1 << 20}});
        FAIL() << "a huge index was accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "ChipTopology: qubit index 1048576 is outside 0 to 2047.");
    }
    EXPECT_NO_THROW(chip({{2047, 0}}));
}

TEST(TranspilationParameter, CarriesOptionsLevelAndGates) {
    // The strings fill option_1, then option_2, routing_method and the rest in order, up to
    // option_6.
    const TranspilationParameter p({{0, 1}}, "a", "b", "decay", "d", "e", "f", 2, {GateType::CZ, GateType::U3});
    EXPECT_EQ(p.option_1, "a");
    EXPECT_EQ(p.routing_method, "decay");
    EXPECT_EQ(p.option_6, "f");
    EXPECT_EQ(p.optimization_level, 2);
    EXPECT_EQ(p.basic_gates, (std::vector<GateType>{GateType::CZ, GateType::U3}));
    const ChipTopology copy = p.chip_topology;
    EXPECT_EQ(copy.distances, p.chip_topology.distances);
}

// Operating on a circuit flattens the nested circuit into one vertex per gate (H, CNOT, controlled
// X) with no edges; edges come only from build.
TEST(SchedulingPass, DoesNothing) {
    SchedulingPass pass("default", 1);
    EXPECT_EQ(pass.name, "default");
    EXPECT_EQ(pass.value, 1);
    QCircuit circuit;
    QCircuit inner;
    inner << H(0) << CNOT(0, 1);
    circuit << inner << X(2).control(std::uint64_t{1});
    const auto p = chip({});
    DAGQCircuit dag = pass.operate(circuit, p);
    ASSERT_EQ(dag.vertices.size(), 3u);
    for (const auto &v : dag.vertices) {
        EXPECT_TRUE(v.predecessors.empty());
        EXPECT_TRUE(v.successors.empty());
    }
    dag.build();
    const auto before = dag.get_gates();
    // Operating on a built DAG leaves the gate count, the controls and the edges as they were.
    pass.operate(dag, p);
    ASSERT_EQ(dag.get_gates().size(), before.size());
    EXPECT_EQ(dag.vertex_table[2]->gate.control_qubits(), std::vector<std::uint64_t>{1});
    EXPECT_EQ(dag.vertex_table[2]->predecessors.size(), 1u);  // edges untouched
}
