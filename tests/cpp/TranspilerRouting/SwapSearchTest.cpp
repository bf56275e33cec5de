// The swap search's pieces on small hand-worked cases: the three scores, the extended set, the
// release valve, the shortest path, the gate lists, the gate remap, and the trial race that
// carries a worker's exception out of its thread.
#include "Transpiler/SwapSearch.h"
#include "RoutingCheck.h"
#include "Transpiler/RoutingPass.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Arvane3;
using rtest::Mapping;

namespace {

GateQubits qubits_of(const std::vector<QGate> &gates) {
    GateQubits out;
    for (const auto &g : gates)
        out.push_back(g.gate_type() == GateType::BARRIER ? std::vector<std::uint64_t>{} : g.qubits());
    return out;
}

// Runs the search in final mode over the gates with the given mapping.
DAGQCircuit route(const std::vector<QGate> &gates, const TranspilationParameter &param, Mapping &mapping) {
    const GateQubits gq = qubits_of(gates);
    std::vector<QubitPair> pairs;
    std::set<std::int32_t> singles;
    std::set<std::uint64_t> used;
    for (std::size_t i = 0; i < gates.size(); ++i) {
        for (const auto q : gates[i].qubits()) used.insert(q);
        if (gq[i].size() == 2) pairs.push_back({gq[i][0], gq[i][1], static_cast<std::int32_t>(i)});
        if (gq[i].size() == 1) singles.insert(static_cast<std::int32_t>(i));
    }
    std::vector<std::uint64_t> spare;
    for (const int h : param.chip_topology.qubits)
        if (used.count(h) == 0) spare.push_back(h);
    QubitGateLists lists = build_qubit_gate_lists(pairs);
    const std::atomic<bool> stop{false};
    return route_circuit(gates, gq, {used.begin(), used.end()}, spare, lists, singles, param.chip_topology, mapping,
                         stop, param.routing_method, false);
}

std::vector<std::vector<std::uint64_t>> qubit_lists_of(const DAGQCircuit &dag) {
    std::vector<std::vector<std::uint64_t>> out;
    for (const auto &v : dag.vertices) out.push_back(v.gate.qubits());
    return out;
}

} // namespace

TEST(SwapScores, HandWorkedOnALineOfFive) {
    // Line 0-1-2-3-4, logical = physical. Front: one gate on 0 and 3. Next gate of qubit 0: with 4.
    const TranspilationParameter param = rtest::chip(rtest::line_edges(5));
    const DistanceTable &dist = param.chip_topology.distances;
    const std::vector<int> l2p{0, 1, 2, 3, 4};
    std::vector<int> partner{3, -1, -1, 0, -1};
    QubitGateLists lists(5);
    lists[0].push_back({7, 4});
    lists[4].push_back({7, 0});
    std::vector<std::vector<int>> ext(5);
    const ExtendedSetCost cost = extended_set_cost(lists, l2p, partner, dist, ext);
    // Only qubit 0 has a front partner and a next gate: one visit of distance 4.
    EXPECT_EQ(cost.count, 1);
    EXPECT_EQ(cost.half_sum, 2);
    EXPECT_EQ(ext[0], std::vector<int>{4});
    EXPECT_EQ(ext[4], std::vector<int>{0});

    std::vector<double> decay{1.002, 1.0, 0.997, 1.0, 1.0};
    const SwapScoreContext context{dist, partner, ext, decay, 1, 3, cost};
    // Basic: change of the front distance times the larger decay factor.
    EXPECT_DOUBLE_EQ(swap_score(score_method("default"), 0, 1, context), -1.002);
    EXPECT_DOUBLE_EQ(swap_score(score_method("default"), 3, 2, context), -1.0);
    EXPECT_DOUBLE_EQ(swap_score(score_method("default"), 3, 4, context), 1.0);
    EXPECT_DOUBLE_EQ(swap_score(score_method("anything"), 3, 4, context), 1.0);
    // Lookahead, (0,1): front (2 + 3 − 3)/1 = 2; extended (dist(1,4) + 2 − dist(0,4))/1 = 1.
    EXPECT_DOUBLE_EQ(swap_score(score_method("lookahead"), 0, 1, context), 2.1);
    // (3,2): front 2; extended (0 + 2 − 0)/1 = 2.  (3,4): front 4; extended (3 + 2 − 4) = 1.
    EXPECT_DOUBLE_EQ(swap_score(score_method("lookahead"), 3, 2, context), 2.2);
    EXPECT_DOUBLE_EQ(swap_score(score_method("lookahead"), 3, 4, context), 4.1);
    // Decay: the lookahead score times the larger decay factor of the two qubits.
    EXPECT_DOUBLE_EQ(swap_score(score_method("decay"), 0, 1, context), 2.1 * 1.002);
    EXPECT_DOUBLE_EQ(swap_score(score_method("decay"), 3, 2, context), 2.2 * 1.0);
    EXPECT_DOUBLE_EQ(lookahead_score(0, 1, 1, 1, 3, 2, dist, partner, ext), 2.1);
    // The method names are compared exactly.
    EXPECT_EQ(score_method("Lookahead"), ScoreMethod::basic);
    EXPECT_EQ(score_method("decay "), ScoreMethod::basic);
    EXPECT_EQ(score_method("default"), ScoreMethod::basic);
}

TEST(SwapScores, ExtendedSetSweepsUntilTwentyVisits) {
    // Ring of 6; the front pairs physical 0 with 3. Qubit 0 has 30 gates queued with 1, qubit 3
    // has 2 queued with 4: sweeps take one per qubit until the count reaches 20 (0,3,0,3,0,0...).
    const TranspilationParameter param = rtest::chip(rtest::ring_edges(6));
    const std::vector<int> l2p{0, 1, 2, 3, 4, 5};
    const std::vector<int> partner{3, -1, -1, 0, -1, -1};
    QubitGateLists lists(6);
    for (int i = 0; i < 30; ++i) lists[0].push_back({i, 1});
    for (int i = 0; i < 2; ++i) lists[3].push_back({100 + i, 4});
    lists[1].push_back({0, 0}); // no partner at physical 1: not swept
    std::vector<std::vector<int>> ext(6);
    const ExtendedSetCost cost = extended_set_cost(lists, l2p, partner, param.chip_topology.distances, ext);
    EXPECT_EQ(cost.count, 20);
    EXPECT_EQ(cost.half_sum, 10); // twenty visits of distance 1, halved
    EXPECT_EQ(ext[0].size(), 18u);
    EXPECT_EQ(ext[3].size(), 2u);
    EXPECT_TRUE(ext[2].empty());
}

TEST(SwapSearch, ReleaseValveWalksTheFrontQubitsTogether) {
    // With two used qubits the valve opens after the second SWAP without progress; it takes both
    // back and walks along the path: k = 4 and k = 5 qubits both take 3 SWAPs.
    struct Case {
        int line;
        std::vector<std::vector<std::uint64_t>> expected;
        Mapping final_mapping;
    };
    const std::vector<Case> cases{
        {4, {{3, 2}, {2, 1}, {0, 1}, {1, 0}}, {{0, 1}, {3, 0}, {1, 2}, {2, 3}}},
        {5, {{4, 3}, {3, 2}, {0, 1}, {1, 2}}, {{0, 1}, {4, 2}, {1, 0}, {2, 3}, {3, 4}}},
    };
    for (const auto &c : cases) {
        for (const std::string method : {"default", "lookahead", "decay"}) {
            SCOPED_TRACE(std::to_string(c.line) + " " + method);
            const std::uint64_t far = c.line - 1;
            Mapping mapping{{0, 0}, {static_cast<int>(far), static_cast<int>(far)}};
            const std::vector<QGate> program{CNOT(0, far)};
            const DAGQCircuit out = route(program, rtest::chip(rtest::line_edges(c.line), method), mapping);
            EXPECT_EQ(qubit_lists_of(out), c.expected);
            EXPECT_EQ(mapping, c.final_mapping);
            // The two SWAPs taken back leave no vertex: ids 0 and 1 are gone.
            EXPECT_EQ(out.vertices.front().id, 2u);
            EXPECT_LT(rtest::routing_error(
                          program, out.get_gates(),
                          [&] {
                              Mapping start;
                              for (int q = 0; q < c.line; ++q) start[q] = q;
                              return start;
                          }(),
                          mapping),
                      1e-12);
        }
    }
}

TEST(SwapSearch, EqualScoresAreChosenAtRandom) {
    // Line 0-1-2-3, CNOT(0,3): the SWAPs (3,2) and (0,1) score alike. Four used qubits keep the
    // release valve shut, so the first written SWAP is the random choice.
    const TranspilationParameter param = rtest::chip(rtest::line_edges(4));
    const std::vector<QGate> program{H(1), H(2), CNOT(0, 3)};
    int left = 0;
    const int runs = 200;
    for (int i = 0; i < runs; ++i) {
        Mapping mapping{{0, 0}, {1, 1}, {2, 2}, {3, 3}};
        const DAGQCircuit out = route(program, param, mapping);
        ASSERT_EQ(rtest::count_kind(out.get_gates(), GateType::SWAP), 2);
        const auto first = out.vertices.front().gate.qubits();
        ASSERT_TRUE(first == (std::vector<std::uint64_t>{0, 1}) || first == (std::vector<std::uint64_t>{3, 2}));
        if (first.front() == 0) ++left;
    }
    // Binomial(200, 1/2): the bounds lie more than five standard deviations out.
    EXPECT_GT(left, 60);
    EXPECT_LT(left, 140);
}

TEST(SwapSearch, AdjacentGatesNeedNoSwap) {
    // The barrier written once the gates before it on its qubits are, one-qubit gates just
    // before the next two-qubit gate or barrier on their qubit, the trailing ones at the end in
    // index order.
    const std::vector<QGate> program{
        H(0), CNOT(0, 1), QGate(GateType::BARRIER, {0, 1, 2}, {}), RZ(2, 0.1), X(1), CNOT(1, 2), T(0), S(2)};
    Mapping mapping{{0, 2}, {1, 1}, {2, 0}};
    const DAGQCircuit out = route(program, rtest::chip(rtest::line_edges(3), "decay"), mapping);
    const auto gates = out.get_gates();
    const std::vector<GateType> kinds{GateType::H,  GateType::CNOT, GateType::BARRIER, GateType::X,
                                      GateType::RZ, GateType::CNOT, GateType::T,       GateType::S};
    ASSERT_EQ(gates.size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(gates[i].gate_type(), kinds[i]) << i;
    EXPECT_EQ(qubit_lists_of(out),
              (std::vector<std::vector<std::uint64_t>>{{2}, {2, 1}, {2, 1, 0}, {1}, {0}, {1, 0}, {2}, {0}}));
    EXPECT_EQ(mapping, (Mapping{{0, 2}, {1, 1}, {2, 0}}));
}

TEST(SwapSearch, RefinementOnlyMovesTheMappingAndStopGivesUp) {
    const TranspilationParameter param = rtest::chip(rtest::line_edges(5), "lookahead");
    const std::vector<QGate> program{CNOT(0, 4), CNOT(1, 3), CNOT(0, 2)};
    const GateQubits gq = qubits_of(program);
    const std::vector<QubitPair> pairs{{0, 4, 0}, {1, 3, 1}, {0, 2, 2}};
    const Mapping identity{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}};
    const auto run = [&](bool stopped, bool refine, Mapping &mapping) {
        QubitGateLists lists = build_qubit_gate_lists(pairs);
        std::set<std::int32_t> singles;
        const std::atomic<bool> stop{stopped};
        return route_circuit(program, gq, {0, 1, 2, 3, 4}, {}, lists, singles, param.chip_topology, mapping, stop,
                             "lookahead", refine);
    };
    Mapping refined = identity;
    EXPECT_TRUE(run(false, true, refined).vertices.empty());
    // The mapping reached at the end: the last gate's qubits 0 and 2 sit side by side.
    ASSERT_EQ(refined.size(), 5u);
    EXPECT_EQ(std::abs(refined.at(0) - refined.at(2)), 1);

    // A set stop flag gives up at once: only the completion of the mapping happened.
    Mapping stopped = identity;
    EXPECT_TRUE(run(true, false, stopped).vertices.empty());
    EXPECT_EQ(stopped, identity);
}

TEST(SwapSearch, ShortestPath) {
    const TranspilationParameter param = rtest::chip({{0, 1}, {1, 2}, {2, 3}, {0, 4}, {4, 3}, {6, 7}});
    const DistanceTable &dist = param.chip_topology.distances;
    EXPECT_EQ(shortest_path(dist, 0, 3), (std::vector<int>{0, 4, 3}));
    EXPECT_EQ(shortest_path(dist, 2, 4).size(), 3u);
    EXPECT_EQ(shortest_path(dist, 1, 1), (std::vector<int>{1}));
    EXPECT_TRUE(shortest_path(dist, 0, 6).empty());
    EXPECT_TRUE(shortest_path(dist, 0, 5).empty()); // 5 is no chip qubit
}

TEST(SwapSearch, GateListsAndAttachedOneQubitGates) {
    const QubitGateLists lists = build_qubit_gate_lists({{0, 3, 1}, {3, 1, 4}, {0, 1, 6}});
    ASSERT_EQ(lists.size(), 4u);
    const auto entries = [](const std::deque<QubitGateEntry> &l) {
        std::vector<std::pair<int, int>> out;
        for (const auto &e : l) out.emplace_back(e.gate, e.partner);
        return out;
    };
    EXPECT_EQ(entries(lists[0]), (std::vector<std::pair<int, int>>{{1, 3}, {6, 1}}));
    EXPECT_EQ(entries(lists[1]), (std::vector<std::pair<int, int>>{{4, 3}, {6, 0}}));
    EXPECT_TRUE(lists[2].empty());
    EXPECT_EQ(entries(lists[3]), (std::vector<std::pair<int, int>>{{1, 0}, {4, 1}}));

    // Gates: 0 H(1), 1 X(0), 2 CNOT(0,1), 3 barrier, 4 S(1), 5 T(0), 6 CZ(1,2), 7 Z(0).
    const GateQubits gq{{1}, {0}, {0, 1}, {}, {1}, {0}, {1, 2}, {0}};
    const auto attached = attach_single_qubit_gates(gq);
    ASSERT_EQ(attached.size(), 8u);
    EXPECT_EQ(attached[2], (std::vector<std::int32_t>{1, 0})); // pending of the first qubit (0) first
    EXPECT_EQ(attached[6], (std::vector<std::int32_t>{4}));
    for (const int i : {0, 1, 3, 4, 5, 7}) EXPECT_TRUE(attached[i].empty()) << i;
}

TEST(SwapSearch, RemapKeepsEverythingButTheQubits) {
    std::mt19937_64 rng(5);
    Eigen::MatrixXcd m = Eigen::MatrixXcd::Random(4, 4);
    const QGate oracle = make_oracle_gate({0, 2}, m).dagger();
    const QGate remapped = remap_gate(oracle, {3, -1, 1});
    EXPECT_EQ(remapped.target_qubits(), (std::vector<std::uint64_t>{3, 1}));
    EXPECT_TRUE(remapped.is_dagger());
    EXPECT_EQ(remapped.gate_type(), GateType::ORACLE);
    EXPECT_TRUE(remapped.matrix(false).isApprox(m));

    const QGate controlled = RY(1, 0.7).control({0, 5});
    const QGate moved = remap_gate(controlled, {4, -1, 2});
    EXPECT_EQ(moved.target_qubits(), (std::vector<std::uint64_t>{1}));     // -1: kept
    EXPECT_EQ(moved.control_qubits(), (std::vector<std::uint64_t>{4, 5})); // beyond the table: kept
    EXPECT_EQ(moved.parameters(), controlled.parameters());
    EXPECT_EQ(moved.name(), controlled.name());

    const QGate swap = make_swap_gate(6, 2);
    EXPECT_EQ(swap.gate_type(), GateType::SWAP);
    EXPECT_EQ(swap.target_qubits(), (std::vector<std::uint64_t>{6, 2}));
    EXPECT_TRUE(swap.control_qubits().empty());
    EXPECT_TRUE(swap.parameters().empty());
}

TEST(TrialRace, AnExceptionInEveryTrialIsCarriedOutAndTheFirstRethrown) {
    TrialRace race(2);
    try {
        race.run([](int t) {
            if (t == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20)); // trial 1 fails first
            throw std::runtime_error("trial " + std::to_string(t) + " failed");
        });
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "trial 0 failed");
    }
}

TEST(TrialRace, AFailingTrialLeavesTheWinToTheOther) {
    for (const int failing : {0, 1}) {
        TrialRace race(2);
        const int winner = race.run([&](int t) {
            if (t == failing) throw std::runtime_error("broken");
            EXPECT_TRUE(race.claim(t));
        });
        EXPECT_EQ(winner, 1 - failing);
    }
}

TEST(TrialRace, TheWinnerStopsTheOthers) {
    TrialRace race(3);
    std::atomic<int> stopped{0};
    const int winner = race.run([&](int t) {
        if (t == 2) {
            EXPECT_TRUE(race.claim(t));
            EXPECT_FALSE(race.claim(t));
            return;
        }
        while (!race.stop_flag(t).load()) std::this_thread::yield();
        EXPECT_TRUE(race.done());
        EXPECT_FALSE(race.claim(t));
        ++stopped;
    });
    EXPECT_EQ(winner, 2);
    EXPECT_EQ(stopped.load(), 2);
    EXPECT_FALSE(race.stop_flag(2).load());
}

TEST(TrialRace, NoClaimWithoutErrorIsAnError) {
    TrialRace race(2);
    EXPECT_THROW(race.run([](int) {}), std::runtime_error);
}
