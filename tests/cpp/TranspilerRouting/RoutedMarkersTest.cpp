// Barriers and measurements through the whole pass list onto chips that need swaps: each comes
// out once, on the physical qubits its logical qubits occupy there, in order where markers share
// a qubit, and no optimisation level merges gates across one.
#include "RoutingCheck.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumMachine/CPUQVM.h"
#include "Transpiler/RecordingRouting.h"
#include "Transpiler/RoutingPass.h"
#include "Transpiler/Transpiler.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Arvane3;

namespace {

QGate barrier(std::vector<std::uint64_t> qubits, int tag) {
    return QGate(GateType::BARRIER, std::move(qubits), {static_cast<double>(tag)});
}

QGate measure(std::uint64_t qubit, std::uint64_t cbit) {
    return QGate(GateType::Measure, {qubit}, {static_cast<double>(cbit)});
}

QProg program_of(const std::vector<QGate> &gates) {
    QProg prog;
    for (const auto &g : gates) {
        if (g.gate_type() == GateType::Measure) {
            const auto cbit = static_cast<std::uint64_t>(g.parameters().front());
            prog << Measurement(g.qubits().front(), {g.qubits().front(), cbit});
        } else {
            prog << g;
        }
    }
    return prog;
}

/// The gates of a transpiled program, its measurements as `Measure` gates.
std::vector<QGate> gates_of(const QProg &prog) {
    std::vector<QGate> gates;
    for (const auto &node : prog.flatten()) {
        if (node.index() == 0) {
            gates.push_back(std::get<0>(node));
        } else if (node.index() == 3) {
            const auto &m = std::get<3>(node);
            gates.push_back(measure(m.qubit(), m.qubit_cbit().second));
        }
    }
    return gates;
}

/// A program and a mapping for it that keeps each of its groups in one part of the chip.
struct RoutedCase {
    std::vector<QGate> program;
    std::unordered_map<int, int> given;
};

/// Transpiles every case onto the chip of `edges`, from the layout's own mapping and from the
/// case's given one, with no basic kinds and with CNOT and U3, at levels 0 to 2: each result is
/// routed, sits on the chip, keeps its markers in place and computes the program;
/// `also(case index, given, gates, routing)` checks more of it.
template <class Also>
void route_cases(const std::vector<std::vector<int>> &edges, const std::vector<RoutedCase> &cases, Also also) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
        QProg prog = program_of(cases[i].program);
        for (const bool given : {false, true}) {
            const std::unordered_map<int, int> init = given ? cases[i].given : std::unordered_map<int, int>{};
            for (const std::vector<std::string> &names : {std::vector<std::string>{}, {"CNOT", "U3"}}) {
                for (int level : {0, 1, 2}) {
                    SCOPED_TRACE("program " + std::to_string(i) + (given ? " given" : " raced") + " level " +
                                 std::to_string(level) + (names.empty() ? "" : " basic"));
                    ttest::RecordingRouting routing("default", 1);
                    Transpiler transpiler;
                    transpiler.passes[3] = &routing;
                    std::vector<QGate> out;
                    try {
                        out = gates_of(transpiler.transpile(prog, edges, init, level, names));
                    } catch (const std::exception &e) {
                        ADD_FAILURE() << "refused: " << e.what();
                        continue;
                    }
                    ASSERT_TRUE(routing.routed);
                    EXPECT_EQ(rtest::off_chip(out, rtest::chip(edges).chip_topology), "");
                    EXPECT_EQ(rtest::marker_difference(cases[i].program, out, routing.initial), "");
                    EXPECT_LT(rtest::routing_error(cases[i].program, out, routing.initial, routing.final_mapping),
                              1e-8);
                    also(i, given, out, routing);
                }
            }
        }
    }
}

} // namespace

TEST(RoutedMarkers, BarriersAndMeasurementsKeepTheirPlaceAtEveryLevel) {
    const std::vector<std::vector<QGate>> programs = {
        // The two CNOT(0, 1) on either side of the barrier must not cancel.
        {CNOT(1, 2), CNOT(0, 2), CNOT(0, 1), barrier({0, 1}, 0), CNOT(0, 1)},
        {H(0), H(1), CNOT(0, 2), barrier({0, 2}, 0), CNOT(0, 2), CNOT(1, 3), barrier({1}, 1), CNOT(1, 3),
         RZ(2, 0.3), measure(2, 0), CNOT(3, 0), T(1), CNOT(2, 1), barrier({0, 1, 2, 3}, 2), CNOT(3, 0), CNOT(1, 2),
         measure(0, 1), RY(1, 0.8), CNOT(1, 3)},
    };
    const std::vector<std::pair<std::string, std::vector<std::vector<int>>>> chips = {
        {"line", rtest::line_edges(4)}, {"grid", rtest::grid_edges(2, 3)}, {"ring", rtest::ring_edges(5)}};
    int checked = 0;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        QProg prog = program_of(programs[i]);
        const auto used = prog.qubits();
        for (const auto &[name, edges] : chips) {
            const auto &component = rtest::chip(edges).chip_topology.largest_component;
            for (const bool given : {false, true}) {
                std::unordered_map<int, int> init;
                for (std::size_t k = 0; given && k < used.size(); ++k)
                    init[static_cast<int>(used[k])] = static_cast<int>(component[used.size() - 1 - k]);
                for (const std::vector<std::string> &names : {std::vector<std::string>{}, {"CNOT", "U3"}}) {
                    for (int level : {0, 1, 2}) {
                        SCOPED_TRACE("program " + std::to_string(i) + " " + name + (given ? " given" : " raced") +
                                     " level " + std::to_string(level) + (names.empty() ? "" : " basic"));
                        ttest::RecordingRouting routing("default", 1);
                        Transpiler transpiler;
                        transpiler.passes[3] = &routing;
                        const auto out = gates_of(transpiler.transpile(prog, edges, init, level, names));
                        ASSERT_TRUE(routing.routed);
                        EXPECT_EQ(rtest::count_kind(out, GateType::BARRIER),
                                  rtest::count_kind(programs[i], GateType::BARRIER));
                        EXPECT_EQ(rtest::marker_difference(programs[i], out, routing.initial), "");
                        EXPECT_LT(rtest::routing_error(programs[i], out, routing.initial, routing.final_mapping), 1e-8);
                        ++checked;
                    }
                }
            }
        }
    }
    EXPECT_EQ(checked, 2 * 3 * 2 * 2 * 3);
}

TEST(RoutedMarkers, MeasurementsIntoOneClassicalBitKeepTheirOrder) {
    // Measurements of different qubits into one classical bit: the bit holds the outcome written
    // last in the program. Each program holds a triangle of CNOTs, which no chip below embeds,
    // so the swap search routes it. Checked against the exact branching simulation of the
    // program: the first row read P(c0 = 1) = 1 instead of 0.5 when the measurement of qubit 1,
    // which no two-qubit gate follows, was written after that of qubit 0.
    const std::vector<std::vector<QGate>> programs = {
        {X(1), H(0), measure(1, 0), measure(0, 0), CNOT(0, 2), CNOT(2, 3), CNOT(3, 0)},
        {H(0), X(1), measure(0, 0), measure(1, 0), CNOT(1, 2), CNOT(2, 3), CNOT(3, 1)},
        // Both measurements go before later gates on their qubits, the earlier one before the
        // last gate of the program.
        {X(1), H(0), measure(1, 0), measure(0, 0), CNOT(0, 2), CNOT(2, 3), CNOT(3, 0), CNOT(1, 3)},
        // Three writers of bit 0, one qubit measured twice, a second bit.
        {X(2), H(0), RY(1, 0.7), measure(2, 0), measure(1, 1), measure(1, 0), measure(0, 0), CNOT(0, 3), CNOT(3, 1),
         CNOT(1, 0)},
        // Mid-circuit: measured qubits are used again, and each bit is written again later.
        {H(0), measure(0, 0), CNOT(0, 1), RX(2, 1.3), measure(2, 0), CNOT(1, 2), CNOT(2, 3), CNOT(3, 1), X(3),
         measure(3, 1), measure(1, 1), CNOT(1, 0), H(2), measure(2, 0)},
    };
    const std::vector<std::pair<std::string, std::vector<std::vector<int>>>> chips = {
        {"line of 4", rtest::line_edges(4)}, {"line of 5", rtest::line_edges(5)}, {"grid", rtest::grid_edges(2, 3)}};
    int checked = 0;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        QProg prog = program_of(programs[i]);
        const auto expected = rtest::cbit_distribution(programs[i]);
        const auto used = prog.qubits();
        for (const auto &[name, edges] : chips) {
            const auto &component = rtest::chip(edges).chip_topology.largest_component;
            for (const bool given : {false, true}) {
                std::unordered_map<int, int> init;
                for (std::size_t k = 0; given && k < used.size(); ++k)
                    init[static_cast<int>(used[k])] = static_cast<int>(component[k]);
                for (const std::vector<std::string> &names : {std::vector<std::string>{}, {"CNOT", "U3"}}) {
                    for (int level : {0, 1, 2}) {
                        SCOPED_TRACE("program " + std::to_string(i) + " " + name + (given ? " given" : " raced") +
                                     " level " + std::to_string(level) + (names.empty() ? "" : " basic"));
                        ttest::RecordingRouting routing("default", 1);
                        Transpiler transpiler;
                        transpiler.passes[3] = &routing;
                        const auto out = gates_of(transpiler.transpile(prog, edges, init, level, names));
                        ASSERT_TRUE(routing.routed);
                        ASSERT_FALSE(routing.exact);
                        EXPECT_EQ(rtest::distribution_difference(expected, rtest::cbit_distribution(out)), "");
                        ++checked;
                    }
                }
            }
        }
    }
    EXPECT_EQ(checked, 5 * 3 * 2 * 2 * 3);
}

TEST(RoutedMarkers, AChipInTwoPartsTakesProgramsThatFit) {
    // Two lines of three, no edge between them. Each program's qubits joined by two-qubit gates
    // fit in one line; barriers and a measurement join the lines. Without a mapping the layout
    // embeds the first program exactly (a barrier asks for no coupling), while the second, with a
    // triangle, is routed by the swap search with each group in one line; with a given mapping
    // that keeps each group in one line the swap search routes both.
    const std::vector<std::vector<int>> edges = {{0, 1}, {1, 2}, {3, 4}, {4, 5}};
    const std::vector<RoutedCase> cases = {
        {{CNOT(0, 1), CNOT(3, 4), barrier({0, 3}, 0), CNOT(1, 0), CNOT(4, 3)}, {{0, 4}, {1, 5}, {3, 1}, {4, 0}}},
        {{H(0), CNOT(0, 1), CNOT(1, 2), RY(3, 0.4), CNOT(3, 4), barrier({2, 3}, 0), CNOT(2, 0), CNOT(4, 3),
          measure(2, 0), measure(3, 1)},
         {{0, 0}, {1, 1}, {2, 2}, {3, 5}, {4, 4}}},
    };
    int exact = 0, raced = 0;
    route_cases(edges, cases, [&](std::size_t i, bool given, const std::vector<QGate> &, const auto &routing) {
        if (!given && i == 0) {
            ++raced;
            exact += routing.exact;
        }
    });
    // The layout search has a wall-clock limit: a heavily loaded machine may make a run give up.
    EXPECT_GE(2 * exact, raced);
}

TEST(RoutedMarkers, EchoAndIdleMarkersAskForNoCoupling) {
    // An echo or idle marker names qubits but joins none: on two lines of three, a marker across
    // the lines must not make one group of the qubits of both lines (the program was refused, "5
    // qubits that exceed the topology's range 3", or with a given mapping "share a two-qubit
    // gate"), and a marker on three qubits is kept as it is.
    const std::vector<std::vector<int>> edges = {{0, 1}, {1, 2}, {3, 4}, {4, 5}};
    const auto marker = [](GateType kind, std::vector<std::uint64_t> qubits, int tag) {
        return QGate(kind, std::move(qubits), {static_cast<double>(tag)});
    };
    const std::vector<RoutedCase> cases = {
        {{CNOT(0, 1), CNOT(3, 4), marker(GateType::ECHO, {0, 3}, 0), CNOT(1, 0), CNOT(4, 3)},
         {{0, 4}, {1, 5}, {3, 1}, {4, 0}}},
        {{CNOT(0, 1), CNOT(3, 4), marker(GateType::IDLE, {0, 3}, 0), CNOT(1, 0), CNOT(4, 3)},
         {{0, 0}, {1, 1}, {3, 3}, {4, 4}}},
        // A triangle in one line (the swap search routes it), markers on two and three qubits
        // across the lines.
        {{H(0), CNOT(0, 1), CNOT(1, 2), RY(3, 0.4), CNOT(3, 4), marker(GateType::ECHO, {2, 3, 0}, 0), CNOT(2, 0),
          marker(GateType::IDLE, {4, 1}, 1), CNOT(4, 3), marker(GateType::ECHO, {3, 0}, 2)},
         {{0, 0}, {1, 1}, {2, 2}, {3, 5}, {4, 4}}},
    };
    int checked = 0;
    route_cases(edges, cases, [&](std::size_t i, bool, const std::vector<QGate> &out, const auto &) {
        for (const GateType kind : {GateType::ECHO, GateType::IDLE}) {
            EXPECT_EQ(rtest::count_kind(out, kind), rtest::count_kind(cases[i].program, kind));
        }
        ++checked;
    });
    EXPECT_EQ(checked, 3 * 2 * 2 * 3);
}

TEST(RoutedMarkers, NoSwapBringsAMarkersQubitsTogether) {
    // On a line of four, gates only between neighbours and markers between the ends: the swap
    // search (from a given mapping, and from the trials' own) writes no SWAP.
    const std::vector<QGate> program = {CNOT(0, 1), CNOT(2, 3), QGate(GateType::ECHO, {0, 3}, {0.0}),
                                        CNOT(1, 0), CNOT(3, 2), QGate(GateType::IDLE, {3, 0}, {1.0}),
                                        CNOT(1, 2), QGate(GateType::ECHO, {0, 2, 3}, {2.0}), CNOT(0, 1)};
    const std::vector<std::vector<int>> edges = rtest::line_edges(4);
    for (const std::string method : {"default", "decay"}) {
        for (const bool given : {false, true}) {
            SCOPED_TRACE(method + (given ? " given" : " raced"));
            DAGQCircuit dag;
            dag.add_vertices(program);
            if (given) dag.mapping = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
            const TranspilationParameter param = rtest::chip(edges, method);
            const RoutingOutcome out = RoutingPass::route(dag, param);
            const auto gates = out.circuit.get_gates();
            EXPECT_EQ(rtest::count_kind(gates, GateType::SWAP), 0);
            EXPECT_EQ(rtest::off_chip(gates, param.chip_topology), "");
            EXPECT_EQ(rtest::marker_difference(program, gates, out.initial_mapping), "");
            EXPECT_LT(rtest::routing_error(program, gates, out.initial_mapping, out.final_mapping), 1e-12);
        }
    }
}

namespace {

QGate marker(GateType kind, std::vector<std::uint64_t> qubits, int tag) {
    return QGate(kind, std::move(qubits), {static_cast<double>(tag)});
}

/// The marker of kind `kind` among `gates` (there is one), or a placeholder when there is none.
QGate find_marker(const std::vector<QGate> &gates, GateType kind) {
    for (const auto &g : gates)
        if (g.gate_type() == kind) return g;
    return QGate();
}

} // namespace

TEST(RoutedMarkers, ControlledMarkersPassTheTranslationAtEveryLevel) {
    // A marker inside a controlled sub-circuit takes the sub-circuit's controls, so it may name
    // three or more qubits. It passes every pass as it is, controls included: with basic gates it
    // was refused ("BasicTranslationPass only supports one and two qubit gates."), and with a
    // run of one-qubit gates on a control qubit pending at the marker the merge at levels 1 and 2
    // moved the run past the marker. Each case is checked against the program with the routed
    // marker's state on all of its qubits, the unitary and the exact distribution of the bits.
    struct Shape {
        std::string name;
        std::vector<std::vector<int>> edges;
        std::unordered_map<int, int> given;
        std::function<QProg(GateType)> program;
    };
    const std::vector<Shape> shapes = {
        // H, marker, H under one control, the marker on two targets: three qubits in all.
        {"one control",
         rtest::line_edges(3),
         {{0, 2}, {1, 1}, {2, 0}},
         [](GateType kind) {
             QCircuit c;
             c << H(0) << marker(kind, {0, 2}, 0) << H(0);
             c.control_in_place({1});
             QProg p;
             p << X(1) << c << Measurement(0, {0, 0}) << Measurement(1, {1, 1});
             return p;
         }},
        // One control, one target; runs of one-qubit gates on the control qubit on both sides of
        // the marker.
        {"runs on the control",
         rtest::line_edges(3),
         {{0, 0}, {1, 1}, {2, 2}},
         [](GateType kind) {
             QCircuit c;
             c << marker(kind, {0}, 0) << T(0) << H(0);
             c.control_in_place({1});
             QProg p;
             p << RY(1, 0.7) << RX(0, 0.4) << H(2) << c << RZ(1, 0.3) << H(1) << CNOT(1, 2)
               << Measurement(0, {0, 0}) << Measurement(1, {1, 1}) << Measurement(2, {2, 2});
             return p;
         }},
        // A daggered, then controlled sub-circuit.
        {"daggered",
         rtest::line_edges(3),
         {{0, 2}, {1, 1}, {2, 0}},
         [](GateType kind) {
             QCircuit c;
             c << S(0) << RY(0, 0.9) << marker(kind, {0, 2}, 0) << RX(2, 0.5);
             c.dagger_in_place();
             c.control_in_place({1});
             QProg p;
             p << H(1) << RY(2, 1.1) << c << Measurement(0, {0, 0}) << Measurement(1, {1, 1})
               << Measurement(2, {2, 2});
             return p;
         }},
        // Nested controls (the marker holds two controls and two targets), on a line of four
        // where the rewritten doubly controlled gates need swaps.
        {"nested controls",
         rtest::line_edges(4),
         {{0, 0}, {1, 1}, {2, 2}, {3, 3}},
         [](GateType kind) {
             QCircuit inner;
             inner << H(0) << marker(kind, {2, 0}, 0) << RY(2, 0.8);
             inner.control_in_place({1});
             QCircuit outer;
             outer << inner << RX(0, 0.6);
             outer.control_in_place({3});
             QProg p;
             p << H(1) << RY(3, 2.0) << H(2) << outer << Measurement(0, {0, 0}) << Measurement(1, {1, 1})
               << Measurement(2, {2, 2}) << Measurement(3, {3, 3});
             return p;
         }},
    };
    int checked = 0;
    for (const GateType kind : {GateType::ECHO, GateType::IDLE, GateType::BARRIER}) {
        for (const Shape &shape : shapes) {
            SCOPED_TRACE(gate_type_name(kind) + ", " + shape.name);
            const std::vector<QGate> program = gates_of(shape.program(kind));  // controls applied
            const QGate expected = find_marker(program, kind);
            ASSERT_FALSE(expected.control_qubits().empty());
            const auto distribution = rtest::cbit_distribution(program);
            route_cases(shape.edges, {{program, shape.given}},
                        [&](std::size_t, bool, const std::vector<QGate> &out, const auto &) {
                            // The marker keeps its controls and its targets (where they sit on
                            // the chip, and the state there, `marker_difference` checked).
                            EXPECT_EQ(rtest::count_kind(out, kind), 1);
                            const QGate routed = find_marker(out, kind);
                            EXPECT_EQ(routed.control_qubits().size(), expected.control_qubits().size());
                            EXPECT_EQ(routed.target_qubits().size(), expected.target_qubits().size());
                            EXPECT_EQ(rtest::distribution_difference(distribution, rtest::cbit_distribution(out)),
                                      "");
                            ++checked;
                        });
        }
    }
    EXPECT_EQ(checked, 3 * 4 * 2 * 2 * 3);
}

TEST(RoutedMarkers, AControlledEchoRunsAsTheProgramDoesAfterTranslation) {
    // Through the simulator: the transpiled program's counts are the program's (qubit 1 set, qubit 0 back to 0 after H, marker, H under the control).
    QCircuit c;
    c << H(0) << QGate(GateType::ECHO, {0, 2}, {}) << H(0);
    c.control_in_place({1});
    QProg prog;
    prog << X(1) << c << Measurement(0, {0, 0}) << Measurement(1, {1, 1});
    const auto counts_of = [](const QProg &p) {
        CPUQVM<double> qvm;
        qvm.run(p, 100, NoiseModel());
        return qvm.get_result().counts;
    };
    const auto expected = counts_of(prog);
    ASSERT_EQ(expected, (std::unordered_map<std::string, size_t>{{"10", 100}}));
    // On a line of three and without a chip (no routing).
    for (const auto &edges : {rtest::line_edges(3), std::vector<std::vector<int>>{}}) {
        for (int level : {0, 1, 2}) {
            SCOPED_TRACE("level " + std::to_string(level) + (edges.empty() ? " without a chip" : " on a line"));
            QProg out;
            try {
                out = Transpiler().transpile(prog, edges, {}, level, {"CNOT", "U3"});
            } catch (const std::exception &e) {
                ADD_FAILURE() << "refused: " << e.what();
                continue;
            }
            EXPECT_EQ(rtest::count_kind(gates_of(out), GateType::ECHO), 1);
            EXPECT_EQ(counts_of(out), expected);
        }
    }
}
