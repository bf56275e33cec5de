// The routing pass on whole programs: every written gate on the chip, the routed circuit equal
// to the program under the initial and final mappings, its three roads (no chip, exact layout,
// swap search from a given mapping or from two racing trials), its refusals, and the interrupt
// check asked while the search runs.
#include "Transpiler/RoutingPass.h"
#include "CountingCheck.h"
#include "RoutingCheck.h"
#include "Core/Utilities/Interrupt.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

using namespace Arvane3;
using rtest::Mapping;

namespace {

DAGQCircuit graph_of(const std::vector<QGate> &gates) {
    DAGQCircuit dag;
    dag.add_vertices(gates);
    return dag;
}

struct ChipCase {
    const char *name;
    std::vector<std::vector<int>> edges;
    int program_qubits;
};

void PrintTo(const ChipCase &c, std::ostream *os) { *os << c.name; }

// A line, a ring, a grid, and a chip whose qubit numbers have gaps, with a second component.
std::vector<ChipCase> chip_cases() {
    return {{"line", rtest::line_edges(6), 6},
            {"ring", rtest::ring_edges(7), 5},
            {"grid", rtest::grid_edges(3, 3), 8},
            {"gaps", {{0, 2}, {2, 3}, {3, 5}, {5, 6}, {2, 7}, {6, 7}, {7, 9}, {11, 12}}, 6}};
}

} // namespace

class RoutedChips : public ::testing::TestWithParam<ChipCase> {};

TEST_P(RoutedChips, EveryGateSitsOnTheChipAndTheProgramIsKept) {
    int checked = 0;
    const ChipCase &c = GetParam();
    for (const std::string method : {"default", "lookahead", "decay"}) {
        const TranspilationParameter param = rtest::chip(c.edges, method);
        for (std::uint64_t seed = 1; seed <= 4; ++seed) {
            const auto program = rtest::random_program(c.program_qubits, 60, seed * 977 + c.program_qubits);
            for (const bool given : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + " " + method + " seed " + std::to_string(seed) +
                             (given ? " given mapping" : " trials"));
                DAGQCircuit dag = graph_of(program);
                if (given) {
                    // The program's qubits on the component in reverse order.
                    const auto &component = param.chip_topology.largest_component;
                    for (int q = 0; q < c.program_qubits; ++q)
                        dag.mapping[q] = static_cast<int>(component[c.program_qubits - 1 - q]);
                }
                const RoutingOutcome out = RoutingPass::route(dag, param);
                const auto gates = out.circuit.get_gates();
                EXPECT_EQ(rtest::off_chip(gates, param.chip_topology), "");
                EXPECT_LT(rtest::routing_error(program, gates, out.initial_mapping, out.final_mapping), 1e-8);
                EXPECT_EQ(out.trial == -1, given);
                // The barriers are routed with their qubits, each where the program has it.
                EXPECT_EQ(rtest::marker_difference(program, gates, out.initial_mapping, seed), "");
                // Every gate, barriers included, is written once; the rest are SWAPs.
                const int swaps = rtest::count_kind(gates, GateType::SWAP) - rtest::count_kind(program, GateType::SWAP);
                EXPECT_EQ(gates.size(), program.size() + swaps);
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, 24);
}

INSTANTIATE_TEST_SUITE_P(RoutingPass, RoutedChips, ::testing::ValuesIn(chip_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RoutingPass, OperateStoresTheRoutedCircuitAndFinalMapping) {
    const TranspilationParameter param = rtest::chip(rtest::grid_edges(2, 3), "decay");
    const auto program = rtest::random_program(6, 80, 42);
    DAGQCircuit dag = graph_of(program);
    RoutingPass pass("default", 1);
    pass.operate(dag, param);
    EXPECT_TRUE(dag.need_build);
    for (const auto &v : dag.vertices) {
        EXPECT_TRUE(v.predecessors.empty());
        EXPECT_TRUE(v.successors.empty());
    }
    EXPECT_EQ(rtest::off_chip(dag.get_gates(), param.chip_topology), "");
    // Every chip qubit carries a label in the stored mapping.
    std::set<int> physical;
    for (const auto &kv : dag.mapping) physical.insert(kv.second);
    EXPECT_EQ(physical, (std::set<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_FALSE(dag.perfect_layout);
}

TEST(RoutingPass, AChipWithoutEdgesLeavesTheGraphUntouched) {
    DAGQCircuit dag = graph_of({CNOT(0, 3), H(1), CNOT(2, 0)});
    dag.mapping = {{0, 5}, {1, 6}, {2, 7}, {3, 8}};
    dag.perfect_layout = true;
    RoutingPass pass("default", 1);
    pass.operate(dag, rtest::chip({}));
    EXPECT_EQ(dag.vertices.size(), 3u);
    EXPECT_EQ(dag.vertices.front().gate.qubits(), (std::vector<std::uint64_t>{0, 3}));
    EXPECT_EQ(dag.mapping, (Mapping{{0, 5}, {1, 6}, {2, 7}, {3, 8}}));
    EXPECT_TRUE(dag.perfect_layout);

    // A pass object switched off leaves the graph alone on a chip too.
    RoutingPass off("default", 1);
    off.skip = true;
    off.operate(dag, rtest::chip(rtest::line_edges(9)));
    EXPECT_EQ(dag.vertices.front().gate.qubits(), (std::vector<std::uint64_t>{0, 3}));
    EXPECT_EQ(dag.mapping.size(), 4u);
}

TEST(RoutingPass, ConcurrentCallsDecideTheSkipEachForItself) {
    // One pass object serves calls with and without a chip at the same time: each call routes or
    // skips by its own parameter.
    RoutingPass pass("default", 1);
    const TranspilationParameter none = rtest::chip({});
    const TranspilationParameter line = rtest::chip(rtest::line_edges(5), "lookahead");
    const auto program = rtest::random_program(5, 40, 7);
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 10; ++round) {
                DAGQCircuit dag = graph_of(program);
                const bool routed = (i + round) % 2 == 0;
                pass.operate(dag, routed ? line : none);
                const auto gates = dag.get_gates();
                const bool ok = routed ? rtest::off_chip(gates, line.chip_topology).empty() && !dag.mapping.empty()
                                       : gates.size() == program.size() && dag.mapping.empty();
                if (!ok) ++failures[i];
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}

TEST(RoutingPass, ExactLayoutOnlyRenamesTheGates) {
    const QGate wide_barrier(GateType::BARRIER, {0, 1, 2}, {});
    DAGQCircuit dag = graph_of({CNOT(0, 1), wide_barrier, RZ(2, 0.3), CNOT(1, 2), QGate(GateType::BARRIER, {7}, {})});
    dag.mapping = {{0, 4}, {1, 3}, {2, 2}};
    dag.perfect_layout = true;
    RoutingPass pass("default", 1);
    pass.operate(dag, rtest::chip(rtest::line_edges(5)));
    const auto gates = dag.get_gates();
    ASSERT_EQ(gates.size(), 5u);
    EXPECT_EQ(gates[0].qubits(), (std::vector<std::uint64_t>{4, 3}));
    EXPECT_EQ(gates[1].gate_type(), GateType::BARRIER);
    EXPECT_EQ(gates[1].qubits(), (std::vector<std::uint64_t>{4, 3, 2}));
    EXPECT_EQ(gates[2].qubits(), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(gates[3].qubits(), (std::vector<std::uint64_t>{3, 2}));
    EXPECT_EQ(gates[4].qubits(), (std::vector<std::uint64_t>{7})); // beyond the mapping: kept
    EXPECT_EQ(rtest::count_kind(gates, GateType::SWAP), 0);
    EXPECT_EQ(dag.mapping, (Mapping{{0, 4}, {1, 3}, {2, 2}}));
    EXPECT_TRUE(dag.perfect_layout);
}

TEST(RoutingPass, OneQubitProgramsNeedNoSwapAndKeepTheirBarrier) {
    // The gates before the barrier come before it (those of its first qubit first), the rest
    // after it in index order.
    const std::vector<QGate> program{H(2), RX(0, 0.5), QGate(GateType::BARRIER, {0, 1, 2}, {}), T(1), S(2)};
    const RoutingOutcome out = RoutingPass::route(graph_of(program), rtest::chip(rtest::line_edges(4), "decay"));
    const auto gates = out.circuit.get_gates();
    const std::vector<GateType> kinds{GateType::RX, GateType::H, GateType::BARRIER, GateType::T, GateType::S};
    ASSERT_EQ(gates.size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(gates[i].gate_type(), kinds[i]);
    EXPECT_EQ(out.initial_mapping, out.final_mapping);
    EXPECT_LT(rtest::routing_error(program, gates, out.initial_mapping, out.final_mapping), 1e-12);
}

TEST(RoutingPass, Refusals) {
    RoutingPass pass("default", 1);
    const auto refuses = [&](DAGQCircuit dag, const TranspilationParameter &param, const std::string &message) {
        const auto before = dag.get_gates().size();
        try {
            pass.operate(dag, param);
            ADD_FAILURE() << "no error, expected: " << message;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        EXPECT_EQ(dag.get_gates().size(), before);
    };
    // Five qubits joined by two-qubit gates, a largest component of four (and a second of two).
    const std::string groups_refused =
        "The qubits joined by two-qubit gates form groups that cannot be arranged into the chip topology's parts: ";
    refuses(graph_of({CNOT(0, 1), CNOT(2, 3), H(4), CNOT(1, 2), CNOT(3, 4)}),
            rtest::chip({{0, 1}, {1, 2}, {2, 3}, {5, 6}}),
            groups_refused + "1 group of two or more qubits, the largest of 5, into 2 parts, the largest of 4");
    // Two groups of three on components of four and two: as many qubits as the chip has, but
    // the second group fits in no component.
    refuses(graph_of({CNOT(0, 1), CNOT(1, 2), CNOT(3, 4), CNOT(4, 5)}), rtest::chip({{0, 1}, {1, 2}, {2, 3}, {5, 6}}),
            groups_refused + "2 groups of two or more qubits, the largest of 3, into 2 parts, the largest of 4");
    // More qubits than the whole chip has.
    refuses(graph_of({CNOT(0, 1), CNOT(2, 3), H(4), CNOT(5, 6), CNOT(6, 7)}),
            rtest::chip({{0, 1}, {1, 2}, {2, 3}, {5, 6}}),
            "Your circuit contains 8 qubits that exceed the topology's range 4");
    refuses(graph_of({H(0), QGate(GateType::X, {2}, {0, 1}, {})}), rtest::chip(rtest::line_edges(4)),
            "You must send single/double quantum gates into this pass");
}

TEST(RoutingPass, AnEmptyProgramOnlyLabelsTheChip) {
    DAGQCircuit dag;
    RoutingPass pass("default", 1);
    pass.operate(dag, rtest::chip({{1, 2}, {2, 4}}));
    EXPECT_TRUE(dag.vertices.empty());
    EXPECT_EQ(dag.mapping, (Mapping{{1, 1}, {2, 2}, {4, 4}}));
}

TEST(RoutingPass, BarriersAreRoutedWithTheirQubits) {
    // A wide barrier between gates that need swaps, barriers on one qubit and on a qubit twice,
    // and barriers after the last gate: each is written once, on the physical qubits its logical
    // qubits occupy at its place, in order where they share a qubit.
    const auto barrier = [](std::vector<std::uint64_t> qubits, int tag) {
        return QGate(GateType::BARRIER, std::move(qubits), {static_cast<double>(tag)});
    };
    const std::vector<std::vector<QGate>> programs = {
        {CNOT(0, 2), barrier({0, 1, 2}, 0), CNOT(1, 2)},
        {CNOT(1, 2), CNOT(0, 2), CNOT(0, 1), barrier({0, 1}, 0), CNOT(0, 1)},
        {H(0), barrier({0}, 0), CNOT(0, 3), barrier({3, 3}, 1), RX(3, 0.4), CNOT(1, 3), barrier({2, 0}, 2),
         CNOT(0, 2), T(2), barrier({1, 2, 3, 0}, 3), S(1), barrier({1}, 4)},
    };
    for (std::size_t i = 0; i < programs.size(); ++i) {
        for (const bool given : {false, true}) {
            SCOPED_TRACE("program " + std::to_string(i) + (given ? " given mapping" : " trials"));
            DAGQCircuit dag = graph_of(programs[i]);
            if (given) dag.mapping = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
            const RoutingOutcome out = RoutingPass::route(dag, rtest::chip(rtest::line_edges(4), "decay"));
            const auto gates = out.circuit.get_gates();
            EXPECT_EQ(rtest::count_kind(gates, GateType::BARRIER), rtest::count_kind(programs[i], GateType::BARRIER));
            EXPECT_EQ(rtest::off_chip(gates, rtest::chip(rtest::line_edges(4)).chip_topology), "");
            EXPECT_EQ(rtest::marker_difference(programs[i], gates, out.initial_mapping), "");
            EXPECT_LT(rtest::routing_error(programs[i], gates, out.initial_mapping, out.final_mapping), 1e-12);
        }
    }
}

TEST(RoutingPass, InteractingQubitsInDifferentComponentsAreRefused) {
    // Two components: 0-1-2-6 and 3-4-5. Logical 0 and 1 interact but are given one qubit in each.
    const TranspilationParameter param = rtest::chip({{0, 1}, {1, 2}, {2, 6}, {3, 4}, {4, 5}}, "decay");
    DAGQCircuit dag = graph_of({H(0), CNOT(0, 1), CNOT(1, 2)});
    dag.mapping = {{0, 0}, {1, 3}, {2, 4}};
    RoutingPass pass("default", 1);
    try {
        pass.operate(dag, param);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()),
                  "Routing: the logical qubits 0 and 1 share a two-qubit gate but are mapped to the physical qubits "
                  "0 and 3, which lie in different connected parts of the chip topology");
    }
    EXPECT_EQ(dag.vertices.size(), 3u);
    EXPECT_EQ(dag.mapping, (Mapping{{0, 0}, {1, 3}, {2, 4}}));

    // Qubits that do not interact may sit in different components.
    DAGQCircuit split = graph_of({CNOT(0, 1), H(2), CNOT(2, 3)});
    split.mapping = {{0, 0}, {1, 6}, {2, 3}, {3, 5}};
    const RoutingOutcome out = RoutingPass::route(split, param);
    EXPECT_EQ(rtest::off_chip(out.circuit.get_gates(), param.chip_topology), "");
    EXPECT_LT(rtest::routing_error(split.get_gates(), out.circuit.get_gates(), out.initial_mapping, out.final_mapping),
              1e-12);

    // A used qubit that the given mapping does not place on the chip.
    DAGQCircuit unplaced = graph_of({CNOT(0, 1), H(2)});
    unplaced.mapping = {{0, 0}, {1, 1}, {2, 9}};
    EXPECT_THROW(pass.operate(unplaced, param), std::runtime_error);
}

TEST(RoutingPass, CircuitOperationIsDeprecated) {
    RoutingPass pass("default", 1);
    try {
        pass.operate(QCircuit(), rtest::chip(rtest::line_edges(2)));
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "RoutingPass::operate(const QCircuit& circuit, const TranspilationParameter& "
                                         "param): this function is deprecated");
    }
}

TEST(RoutingPass, AGivenMappingKeepsItsIdleQubitsInPlace) {
    // Logical 2 is mapped but has no gate left (an earlier pass may have removed them). The chip
    // qubits the mapping leaves free are labelled with spare numbers; label 2 is taken and must
    // not be moved off physical 1, where logical 2 lives.
    DAGQCircuit dag = graph_of({H(0), CNOT(0, 1)});
    const Mapping given = {{0, 0}, {1, 3}, {2, 1}};
    dag.mapping = given;
    const TranspilationParameter param = rtest::chip(rtest::line_edges(4));
    const RoutingOutcome out = RoutingPass::route(dag, param);
    for (const auto &[logical, physical] : given) {
        ASSERT_EQ(out.initial_mapping.count(logical), 1u) << logical;
        EXPECT_EQ(out.initial_mapping.at(logical), physical) << "logical " << logical;
    }
    // Every chip qubit carries exactly one label, at the start and at the end.
    for (const Mapping *m : {&out.initial_mapping, &out.final_mapping}) {
        std::set<int> physical;
        for (const auto &kv : *m) physical.insert(kv.second);
        EXPECT_EQ(physical, (std::set<int>{0, 1, 2, 3}));
        EXPECT_EQ(m->size(), 4u);
    }
    EXPECT_LT(rtest::routing_error(dag.get_gates(), out.circuit.get_gates(), out.initial_mapping, out.final_mapping),
              1e-12);
}

TEST(RoutingPass, ChipsInPartsTakeProgramsWhoseGroupsFit) {
    // A program fits a chip in parts when each group of qubits joined by two-qubit gates fits in
    // one part. Each row: a chip, a program whose groups need swaps inside their parts, and a
    // given mapping that keeps every group in one part (empty: the trials place the groups).
    struct Case {
        const char *name;
        std::vector<std::vector<int>> edges;
        std::vector<QGate> program;
        Mapping given;
    };
    const auto barrier = [](std::vector<std::uint64_t> qubits, int tag) {
        return QGate(GateType::BARRIER, std::move(qubits), {static_cast<double>(tag)});
    };
    const std::vector<std::vector<int>> two_lines = {{0, 1}, {1, 2}, {3, 4}, {4, 5}};
    // A triangle in each line of three, a barrier across the parts.
    const std::vector<QGate> triangles = {H(0),       CNOT(0, 1), CNOT(1, 2), CNOT(2, 0), RX(3, 0.3), CNOT(3, 4),
                                          barrier({0, 3}, 0), CNOT(4, 5), CNOT(5, 3), T(2), CNOT(1, 0), CNOT(4, 3)};
    const std::vector<Case> cases = {
        {"two lines, trials", two_lines, triangles, {}},
        {"two lines, given", two_lines, triangles, {{0, 2}, {1, 0}, {2, 1}, {3, 5}, {4, 3}, {5, 4}}},
        // Five used qubits on parts of four and two (refused while the largest part had to hold
        // every used qubit).
        {"four and two, trials", {{0, 1}, {1, 2}, {2, 3}, {5, 6}}, {CNOT(0, 1), CNOT(2, 3), H(4), CNOT(1, 2)}, {}},
        {"four and two, given",
         {{0, 1}, {1, 2}, {2, 3}, {5, 6}},
         {CNOT(0, 1), CNOT(2, 3), H(4), CNOT(0, 2), CNOT(3, 1)},
         {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 6}}},
        // Labels and chip numbers with gaps: groups {1, 7} and {2, 5, 8} on parts {10, 11, 12} and
        // {20, 21}.
        {"gaps, trials",
         {{10, 11}, {11, 12}, {20, 21}},
         {CNOT(2, 5), CNOT(5, 8), CNOT(8, 2), CNOT(7, 1), H(7), CNOT(1, 7)},
         {}},
    };
    for (const auto &c : cases) {
        for (const std::string method : {"default", "decay"}) {
            SCOPED_TRACE(std::string(c.name) + " " + method);
            const TranspilationParameter param = rtest::chip(c.edges, method);
            DAGQCircuit dag = graph_of(c.program);
            dag.mapping = c.given;
            const RoutingOutcome out = RoutingPass::route(dag, param);
            const auto gates = out.circuit.get_gates();
            EXPECT_EQ(rtest::off_chip(gates, param.chip_topology), "");
            EXPECT_EQ(rtest::marker_difference(c.program, gates, out.initial_mapping), "");
            EXPECT_LT(rtest::routing_error(c.program, gates, out.initial_mapping, out.final_mapping), 1e-12);
        }
    }
}

TEST(RoutingPass, GroupsArePackedIntoPartsWhereAGreedyFillFails) {
    // Two lines of ten and groups of 5, 4, 3, 3, 3 and 2 qubits (each a chain of CNOTs closed
    // into a ring, so it needs swaps on a line). Taking the parts in order, the largest group
    // first, leaves the group of two without room; 5 + 3 + 2 and 4 + 3 + 3 fit.
    std::vector<std::vector<int>> edges = rtest::line_edges(10);
    for (int q = 10; q + 1 < 20; ++q) edges.push_back({q, q + 1});
    std::vector<QGate> program;
    std::vector<std::vector<std::uint64_t>> groups;
    std::uint64_t next = 0;
    for (const std::uint64_t size : {5, 4, 3, 3, 3, 2}) {
        std::vector<std::uint64_t> group;
        for (std::uint64_t k = 0; k < size; ++k) group.push_back(next + k);
        for (std::uint64_t k = 0; k < size; ++k) {
            if (size > 2 || k == 0) program.push_back(CNOT(group[k], group[(k + 1) % size]));
        }
        groups.push_back(group);
        next += size;
    }
    const TranspilationParameter param = rtest::chip(edges, "decay");
    const RoutingOutcome out = RoutingPass::route(graph_of(program), param);
    EXPECT_EQ(rtest::off_chip(out.circuit.get_gates(), param.chip_topology), "");
    for (const auto &group : groups) {
        for (const auto q : group) {
            EXPECT_EQ(out.initial_mapping.at(int(q)) / 10, out.initial_mapping.at(int(group[0])) / 10)
                << "qubit " << q << " away from its group";
        }
    }
}

TEST(RoutingPass, TheCallerAsksItsInterruptCheckWhileTheTrialsRun) {
    // The trials run on threads of their own, without the caller's check: the caller asks it once
    // they have started and then until they end. A check that reports at once stops the pass with
    // OperationInterrupted (both trials give up), and the graph is left as it was; a check that
    // never reports is asked and the routing is whole.
    const std::vector<QGate> program = rtest::random_program(8, 300, 7);
    const TranspilationParameter param = rtest::chip(rtest::line_edges(8));
    DAGQCircuit dag = graph_of(program);
    const std::size_t gates = dag.get_gates().size();
    CountingCheck reports{1};
    {
        const ScopedInterruptCheck scope(&CountingCheck::check, &reports);
        RoutingPass pass("default", 1);
        EXPECT_THROW(pass.operate(dag, param), OperationInterrupted);
    }
    EXPECT_EQ(reports.calls.load(), 1);
    EXPECT_EQ(dag.get_gates().size(), gates);
    EXPECT_TRUE(dag.mapping.empty());

    CountingCheck never{std::numeric_limits<int>::max()};
    RoutingOutcome out;
    {
        const ScopedInterruptCheck scope(&CountingCheck::check, &never);
        out = RoutingPass::route(dag, param);
    }
    EXPECT_GE(never.calls.load(), 1);
    EXPECT_EQ(rtest::off_chip(out.circuit.get_gates(), param.chip_topology), "");
    EXPECT_LT(rtest::routing_error(program, out.circuit.get_gates(), out.initial_mapping, out.final_mapping), 1e-9);
}

TEST(RoutingPass, AGivenMappingIsRoutedAskingTheCheckAsTheWorkAddsUp) {
    // A given mapping is routed on the calling thread, which asks its check about every
    // millisecond of the search's work (interrupt_work_interval units). Every SWAP chosen on a
    // line of 1000 qubits reads and writes tables of a row per qubit, so a routing with S SWAPs
    // asks at least S * 1000 / (2 * interval) times; a check that reports at its third call stops
    // the routing there.
    constexpr int n = 1000;
    std::vector<QGate> program;
    for (int q = 0; q < 20; ++q) program.push_back(CNOT(q, n - 1 - q));
    DAGQCircuit dag = graph_of(program);
    for (int q = 0; q < n; ++q) dag.mapping[q] = q;
    const TranspilationParameter param = rtest::chip(rtest::line_edges(n));

    CountingCheck never{std::numeric_limits<int>::max()};
    RoutingOutcome out;
    {
        const ScopedInterruptCheck scope(&CountingCheck::check, &never);
        out = RoutingPass::route(dag, param);
    }
    std::uint64_t swaps = 0;
    for (const auto &g : out.circuit.get_gates()) swaps += g.gate_type() == GateType::SWAP ? 1 : 0;
    ASSERT_GT(swaps, 5000u);
    EXPECT_GE(static_cast<std::uint64_t>(never.calls.load()), swaps * n / (2 * interrupt_work_interval));
    EXPECT_EQ(rtest::off_chip(out.circuit.get_gates(), param.chip_topology), "");

    CountingCheck third{3};
    {
        const ScopedInterruptCheck scope(&CountingCheck::check, &third);
        EXPECT_THROW(RoutingPass::route(dag, param), OperationInterrupted);
    }
    EXPECT_EQ(third.calls.load(), 3);
}
