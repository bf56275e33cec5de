// The simulator's road for 18 qubits and more: gates on more qubits than a fused block run as
// they are, with the gates around them rewritten and fused in stages; and an interrupt check
// installed on the calling thread stops the rewrite, the fusion and the walk between two units
// of work, leaving the simulator, the transpiler and the graph usable.
#include "CountingCheck.h"
#include "DenseProduct.h"
#include "UnrewrittenQVM.h"
#include "OmpThreads.h"
#include "Simulator/SimulatorTestUtil.h"

#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"
#include "Core/Utilities/Interrupt.h"
#include "Transpiler/OptimizationPass.h"
#include "Transpiler/Transpiler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>

using namespace Arvane3;
using sim_test::C;
using sim_test::TestQVM;
using sim_test::Vec;

namespace {

/// An interrupt check that reports an interrupt once `delay` has passed since its creation.
struct TimedCheck {
    std::chrono::steady_clock::duration delay;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::atomic<int> calls_after{0};  // calls made after the first report
    bool reported = false;
    static bool check(void *self) {
        auto &c = *static_cast<TimedCheck *>(self);
        if (c.reported) ++c.calls_after;
        c.reported = c.reported || std::chrono::steady_clock::now() - c.start >= c.delay;
        return c.reported;
    }
};

std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t end) {
    std::vector<std::uint64_t> r;
    for (auto q = first; q < end; ++q) r.push_back(q);
    return r;
}

/// 1 − |<a|b>|: zero when the states agree up to a global phase.
double phase_mismatch(const Vec &a, const Vec &b) {
    if (a.size() != b.size()) return 1.0;
    C overlap = 0;
    for (size_t i = 0; i < a.size(); ++i) overlap += std::conj(a[i]) * b[i];
    return 1.0 - std::abs(overlap);
}

/// The state of `circuit` applied gate by gate (fewer gates than run_circuit fuses).
Vec unfused_state(const QCircuit &circuit, size_t n) {
    TestQVM qvm;
    Vec zero(size_t(1) << n);
    zero[0] = 1.0;
    qvm.set_init_state(zero);
    return qvm.run_circuit(circuit);
}

/// A layer of one-qubit rotations and a CNOT chain on qubits [0, n).
void layer(QCircuit &k, size_t n, double shift) {
    for (std::uint64_t q = 0; q < n; ++q) k << RY(q, 0.3 + 0.17 * double(q) + shift) << RZ(q, 0.2 * double(q % 5) - shift);
    for (std::uint64_t q = 0; q + 1 < n; ++q) k << CNOT(q, q + 1);
}

} // namespace

// Gates on five or more qubits (many-controlled X, P and RZ, an oracle with a control, a
// controlled SWAP, daggered ones) reach the state as they are; gates on up to four qubits are
// still rewritten and fused. Gates are interleaved so that the stages must keep the order on
// shared qubits while later gates on other qubits run earlier. The states equal those of the
// same circuits applied gate by gate, and sampled counts equal the sampled counts of that state.
TEST(WideRoad, WideGatesRunAsTheyAreBetweenFusedStages) {
    std::mt19937_64 rng(20);
    for (size_t n : {18u, 20u}) {
        SCOPED_TRACE("qubits " + std::to_string(n));
        QCircuit k;
        layer(k, n, 0.0);
        k << X(6).control(range(0, 6));                                      // wide, depth 1
        k << CNOT(6, 7) << H(0);                                             // after it on 6 and 0
        k << Oracle({7, 8, 9, 10}, ttest::random_unitary(16, rng)).control(range(11, 12)).dagger();  // depth 2
        k << RX(15, 0.9) << CNOT(15, 16);                                    // before it in effect, depth 0
        k << RZ(n - 1, 1.1).control(range(12, 17));                         // wide, depth 1
        k << QGate(GateType::TOFFOLI, {0, 7, 13}, {});                       // three qubits: rewritten
        k << QGate(GateType::SWAP, {2, 9}, {}).control({4, 5, 14});          // wide, depth 3
        k << P(1, 0.7).control(range(2, n)).dagger();                        // across the state
        layer(k, n, 0.4);
        k << X(n - 1).control(range(0, n - 1));

        TestQVM fused;
        fused.run(QProg(k), 1, NoiseModel());
        const Vec &state = fused.get_result().state;
        EXPECT_LT(phase_mismatch(state, unfused_state(k, n)), 1e-10);
        // The wide gates came through whole, the three-qubit gate did not, the rest were fused.
        EXPECT_EQ(fused.gates_seen[GateType::X], 2u);
        EXPECT_EQ(fused.gates_seen[GateType::P], 1u);
        EXPECT_EQ(fused.gates_seen[GateType::RZ], 1u);
        EXPECT_EQ(fused.gates_seen[GateType::SWAP], 1u);
        EXPECT_EQ(fused.gates_seen.count(GateType::TOFFOLI), 0u);
        EXPECT_GT(fused.gates_seen[GateType::ORACLE], 1u);

        // Sampled: the measurements stay last, in order, and the counts are those drawn from the
        // unfused state with the same seed.
        QProg measured(k);
        for (std::uint64_t q = 0; q < 5; ++q) measured << Measurement(q * 3, {4 - q, 4 - q});
        sim_test::seed_all(3);
        fused.run(measured, 300, NoiseModel());
        ttest::UnrewrittenQVM reference;
        sim_test::seed_all(3);
        reference.run_as_is(measured, 300);
        EXPECT_EQ(fused.get_result().shots, 300u);
        EXPECT_EQ(fused.get_result().counts, reference.get_result().counts);
    }
}

// An X controlled by every other qubit is one gate at 18 qubits as at 17: nothing of it is
// synthesised into thousands of gates and fused into hundreds of blocks.
TEST(WideRoad, ManyControlledXIsOneGate) {
    for (size_t n : {17u, 18u, 20u}) {
        SCOPED_TRACE("qubits " + std::to_string(n));
        QProg p;
        for (std::uint64_t q = 0; q + 1 < n; ++q) p << X(q);
        p << X(n - 1).control(range(0, n - 1));
        TestQVM qvm;
        qvm.run(p, 1, NoiseModel());
        // All ones: the X fired.
        EXPECT_NEAR(std::norm(qvm.get_result().state.back()), 1.0, 1e-12);
        EXPECT_LE(qvm.gates_applied(), n);
        EXPECT_GE(qvm.gates_seen[GateType::X], 1u);
    }
}

// A check that reports at its N-th call, for N across the whole run (the fusion screen, the
// transpiler's passes and syntheses, the grouping and block fusion, the walk over the fused
// gates): the run stops with OperationInterrupted at that very call, and the simulator, run
// again without the check, gives the state of an uninterrupted run. A circuit interrupted before
// its walk leaves the state as it was.
TEST(WideRoad, InterruptStopsTheRunAtTheCheckThatReports) {
    const Threads two(2);
    const size_t n = 18;
    QCircuit k;
    for (int r = 0; r < 4; ++r) layer(k, n, 0.1 * r);
    k << X(5).control(range(6, 12)) << QGate(GateType::TOFFOLI, {1, 2, 3}, {});
    for (int r = 0; r < 4; ++r) layer(k, n, 0.2 * r);
    ASSERT_LT(k.gate_operations(false).size(), 1000u);
    const QProg program(k);

    TestQVM qvm;
    CountingCheck counter{INT_MAX};
    {
        const ScopedInterruptCheck scope(&CountingCheck::check, &counter);
        qvm.run(program, 1, NoiseModel());
    }
    const Vec expected = qvm.get_result().state;
    const int total = counter.calls.load();
    ASSERT_GT(total, 200);
    EXPECT_LT(phase_mismatch(expected, unfused_state(k, n)), 1e-10);

    // The walk asks after every interval of its work, and the caller also asks about every
    // millisecond while it waits for the other member of its team: on a busy machine a run asks a
    // few more or fewer times than the run counted above. A check that reports before the last
    // few stops the run there; one that would report near the end stops it there or, when this
    // run asked fewer times, never reports and the run ends with the full state.
    for (int after : {1, 2, total / 10, total / 4, total / 2, 3 * total / 4, total - 1, total}) {
        SCOPED_TRACE("interrupt at check " + std::to_string(after));
        CountingCheck check{after};
        bool stopped = false;
        {
            const ScopedInterruptCheck scope(&CountingCheck::check, &check);
            try {
                qvm.run(program, 1, NoiseModel());
            } catch (const OperationInterrupted &) {
                stopped = true;
            }
        }
        if (stopped) {
            EXPECT_EQ(check.calls.load(), after);
        } else {
            EXPECT_GT(after, total / 2) << "a check that reports in the first half must stop the run";
            EXPECT_LT(check.calls.load(), after);
            EXPECT_LT(sim_test::distance(qvm.get_result().state, expected), 1e-12);
        }
        qvm.run(program, 1, NoiseModel());
        EXPECT_LT(sim_test::distance(qvm.get_result().state, expected), 1e-12);
    }

    // run_circuit of a long circuit takes the same road.
    QCircuit long_circuit;
    while (long_circuit.gate_operations(false).size() <= 1000) layer(long_circuit, n, 0.05);
    const Vec start = sim_test::random_state(n, 5);
    TestQVM plain;
    plain.set_init_state(start);
    plain.process_circuit(long_circuit);
    const Vec after_circuit = plain.get_state();
    for (int after : {1, 50}) {
        CountingCheck check{after};
        TestQVM runner;
        runner.set_init_state(start);
        {
            const ScopedInterruptCheck scope(&CountingCheck::check, &check);
            EXPECT_THROW(runner.run_circuit(long_circuit), OperationInterrupted);
        }
        EXPECT_EQ(check.calls.load(), after);
        EXPECT_EQ(runner.get_state(), start);  // stopped before the walk: the state is untouched
        runner.run_circuit(long_circuit);
        EXPECT_LT(sim_test::distance(runner.get_state(), after_circuit), 1e-10);
    }
}

// A check that reports once a tenth of the uninterrupted run's time has passed stops the run
// with OperationInterrupted and is not asked again afterwards.
TEST(WideRoad, InterruptAfterATime) {
    const Threads two(2);
    const size_t n = 19;
    QCircuit k;
    for (int r = 0; r < 30; ++r) layer(k, n, 0.03 * r);
    const QProg program(k);
    TestQVM qvm;
    const auto t0 = std::chrono::steady_clock::now();
    qvm.run(program, 1, NoiseModel());
    const auto full = std::chrono::steady_clock::now() - t0;
    const Vec expected = qvm.get_result().state;

    TimedCheck check{full / 10};
    {
        const ScopedInterruptCheck scope(&TimedCheck::check, &check);
        EXPECT_THROW(qvm.run(program, 1, NoiseModel()), OperationInterrupted);
    }
    EXPECT_TRUE(check.reported);
    EXPECT_EQ(check.calls_after.load(), 0);
    qvm.run(program, 1, NoiseModel());
    EXPECT_LT(sim_test::distance(qvm.get_result().state, expected), 1e-12);
}

// The transpiler: a check reporting at each of its calls in turn stops transpile with
// OperationInterrupted, and the shared pass objects transpile the next program as before.
TEST(WideRoad, InterruptStopsTheTranspiler) {
    QProg p;
    for (std::uint64_t q = 0; q < 6; ++q) p << H(q);
    p << X(6).control(range(0, 6)) << RY(2, 0.4).control(range(3, 7));
    std::mt19937_64 rng(4);
    p << Oracle({0, 1, 2}, ttest::random_unitary(8, rng));
    for (std::uint64_t q = 0; q + 1 < 7; ++q) p << CNOT(q, q + 1) << RZ(q, 0.3) << CNOT(q, q + 1);
    const auto gates_of = [](QProg prog) {
        std::vector<std::string> out;
        for (const auto &g : prog.gate_operations(false)) out.push_back(g.name());
        return out;
    };
    Transpiler transpiler;
    CountingCheck counter{INT_MAX};
    std::vector<std::string> expected;
    {
        const ScopedInterruptCheck scope(&CountingCheck::check, &counter);
        expected = gates_of(transpiler.transpile(p, {}, {}, 2, {}));
    }
    const int total = counter.calls.load();
    ASSERT_GT(total, 8);  // passes, rewritten gates, synthesis levels, sweeps
    for (int after = 1; after <= total; ++after) {
        SCOPED_TRACE("interrupt at check " + std::to_string(after));
        CountingCheck check{after};
        {
            const ScopedInterruptCheck scope(&CountingCheck::check, &check);
            EXPECT_THROW(transpiler.transpile(p, {}, {}, 2, {}), OperationInterrupted);
        }
        EXPECT_EQ(check.calls.load(), after);
        EXPECT_EQ(gates_of(Transpiler().transpile(p, {}, {}, 2, {})), expected);
    }
}

// From 1000 blocks the resynthesis runs on worker threads, which have no check of their own: the
// calling thread asks its check and stops them; the graph is left as it was.
TEST(WideRoad, InterruptReachesTheResynthesisWorkers) {
    DAGQCircuit dag;
    std::vector<QGate> gates;
    for (int r = 0; r < 70; ++r) {
        for (std::uint64_t q = 0; q + 1 < 16; q += 2) {
            gates.push_back(CNOT(q, q + 1));
            gates.push_back(RZ(q + 1, 0.1 + 0.01 * r));
            gates.push_back(CNOT(q + 1, q));
        }
        for (std::uint64_t q = 1; q + 1 < 16; q += 2) gates.push_back(CZ(q, q + 1));
    }
    dag.add_vertices(gates);
    dag.build();
    ASSERT_GE(dag.collect_2q_blocks().size(), resynthesis_parallel_blocks);
    const auto names = [](const DAGQCircuit &d) {
        std::vector<std::string> out;
        for (const auto &g : d.get_gates()) out.push_back(g.name());
        return out;
    };
    const auto before = names(dag);
    {
        CountingCheck check{1};
        const ScopedInterruptCheck scope(&CountingCheck::check, &check);
        EXPECT_THROW(resynthesize_2q_blocks(dag), OperationInterrupted);
        EXPECT_EQ(check.calls.load(), 1);
    }
    EXPECT_EQ(names(dag), before);
    {
        // A check that does not report lets the sweep finish; it was asked while the workers ran.
        CountingCheck never{INT_MAX};
        const ScopedInterruptCheck scope(&CountingCheck::check, &never);
        DAGQCircuit copy(dag);
        EXPECT_TRUE(resynthesize_2q_blocks(copy));
        EXPECT_GE(never.calls.load(), 1);
    }
    EXPECT_TRUE(resynthesize_2q_blocks(dag));
    EXPECT_LT(dag.get_gates().size(), gates.size());
}

TEST(WideRoad, MarkersAsGatesAreSkippedAsOnTheNarrowRoad) {
    // 18 qubits: the simulator transpiles the program before it runs it. A `Measure` gate held
    // as a gate (with a parameter or without) and an echo marker on three qubits are skipped, as
    // on fewer qubits, so H, marker, H leaves qubit 0 in |0> in every shot. The initial rewriting
    // took the three-qubit marker for a gate and refused it ("QGate::matrix() error gate
    // identifier.").
    const std::vector<QGate> markers = {QGate(GateType::Measure, {0}, {0.0}), QGate(GateType::ECHO, {0, 5, 7}, {}),
                                        QGate(GateType::Measure, {0}, {})};
    for (const QGate &marker : markers) {
        SCOPED_TRACE(marker.name() + " on " + std::to_string(marker.qubits_num()) + " qubits with " +
                     std::to_string(marker.parameters().size()) + " parameters");
        QProg prog;
        for (std::uint64_t q = 0; q < 18; ++q) prog << H(q);
        prog << marker << H(0) << Measurement(0, {0, 0});
        CPUQVM<double> qvm;
        qvm.run(prog, 100, NoiseModel());
        EXPECT_EQ(qvm.get_result().counts, (std::unordered_map<std::string, size_t>{{"0", 100}}));
    }
}
