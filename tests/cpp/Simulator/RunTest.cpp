#include "SimulatorTestUtil.h"

#include <cmath>

using namespace sim_test;

namespace {

constexpr double pi = 3.14159265358979323846;

Measurement measure(size_t qubit, size_t cbit) { return Measurement(qubit, {qubit, cbit}); }

QProg measure_all(QProg p, size_t n) {
    for (size_t q = 0; q < n; ++q) p << measure(q, q);
    return p;
}

QProg ghz(size_t n) {
    QProg p;
    p << H(0);
    for (size_t q = 0; q + 1 < n; ++q) p << CNOT(q, q + 1);
    return p;
}

} // namespace

TEST(Run, BellAndGhzCountsAreSampledFromOneFinalState) {
    seed_all(1);
    for (size_t n : {2, 5}) {
        TestQVM qvm;
        const size_t shots = 4000;
        qvm.run(measure_all(ghz(n), n), shots, NoiseModel());
        const auto r = qvm.get_result();
        EXPECT_EQ(r.shots, shots);
        EXPECT_EQ(r.counts.size(), 2u);
        const std::string zeros(n, '0'), ones(n, '1');
        EXPECT_EQ(count_of(r, zeros) + count_of(r, ones), shots);
        expect_frequency(count_of(r, ones), shots, 0.5, "GHZ");
        EXPECT_EQ(qvm.gates_applied(), n);  // walked once
        EXPECT_EQ(r.qubits.size(), n);
        EXPECT_EQ(r.state.size(), size_t(1) << n);
    }
}

TEST(Run, OutcomeKeysPutTheHighestClassicalBitFirst) {
    TestQVM qvm;
    QProg p;
    p << X(0);
    qvm.run(measure_all(p, 3), 10, NoiseModel());
    EXPECT_EQ(count_of(qvm.get_result(), "001"), 10u);

    // The probability list of the counts is indexed by the key read as a binary number.
    QProg q;
    q << X(1) << measure(0, 0) << measure(1, 1);
    qvm.run(q, 10, NoiseModel());
    EXPECT_EQ(qvm.get_result().get_prob_list({}), (std::vector<double>{0, 0, 1, 0}));
    EXPECT_EQ(count_of(qvm.get_result(), "10"), 10u);
}

TEST(Run, RotationProbability) {
    seed_all(2);
    TestQVM qvm;
    QProg p;
    p << RY(0, 2 * pi / 3) << measure(0, 0);
    const size_t shots = 20000;
    qvm.run(p, shots, NoiseModel());
    expect_frequency(count_of(qvm.get_result(), "1"), shots, 0.75);
    const auto exact = QResult{0, {}, qvm.get_result().state, {}, {}}.get_prob_list({0});
    EXPECT_NEAR(exact[1], 0.75, 1e-12);
}

TEST(Run, QubitMeasuredSeveralTimesIsSampledOnce) {
    // Every classical bit of a qubit read several times takes the same outcome, however many
    // times it is read (more reads than the state has qubits, and more than a word has bits).
    seed_all(12);
    for (size_t reads : {2, 3, 70}) {
        QProg p;
        p << H(0) << X(1);
        for (size_t i = 0; i < reads; ++i) p << measure(0, 2 * i) << measure(1, 2 * i + 1);
        TestQVM qvm;
        qvm.run(p, 400, NoiseModel());
        const auto r = qvm.get_result();
        std::string ones, alternating;
        for (size_t i = 0; i < reads; ++i) {
            ones += "11";
            alternating += "10";
        }
        EXPECT_EQ(count_of(r, ones) + count_of(r, alternating), 400u) << reads;
        expect_frequency(count_of(r, ones), 400, 0.5, std::to_string(reads));
        EXPECT_EQ(qvm.gates_applied(), 2u) << "sampled from one final state";
    }
}

TEST(Run, GateAfterMeasurementRunsOncePerShot) {
    seed_all(3);
    QProg sampled;
    sampled << H(0) << measure(0, 0) << measure(1, 1);
    TestQVM once;
    once.run(sampled, 1000, NoiseModel());
    EXPECT_EQ(once.gates_applied(), 1u);
    const auto r = once.get_result();
    EXPECT_EQ(r.shots, 1000u);
    EXPECT_EQ(count_of(r, "00") + count_of(r, "01"), 1000u);

    QProg per_shot = sampled;
    per_shot << X(0);
    TestQVM each;
    each.run(per_shot, 1000, NoiseModel());
    EXPECT_EQ(each.gates_applied(), 2000u);
    EXPECT_EQ(count_of(each.get_result(), "00") + count_of(each.get_result(), "01"), 1000u);
    expect_frequency(count_of(each.get_result(), "01"), 1000, 0.5);
}

TEST(Run, BarriersAfterTheMeasurementsKeepTheSampledRoad) {
    // A barrier changes no state: with barriers (on every qubit, or on one) after the last
    // measurements the program is still walked once and its shots sampled from the final state,
    // also at a width that goes through the fused blocks. The outcomes are those of the program
    // without the barriers: qubit 0 always 1, every other qubit a fair coin.
    seed_all(9);
    for (size_t n : {3, 18}) {
        std::vector<std::uint64_t> all(n);
        for (size_t q = 0; q < n; ++q) all[q] = q;
        for (const auto &barrier_qubits : {all, std::vector<std::uint64_t>{0}}) {
            const std::string what = std::to_string(n) + " qubits, barrier on " + std::to_string(barrier_qubits.size());
            QProg p;
            p << X(0);
            for (size_t q = 1; q < n; ++q) p << H(q);
            for (size_t q = 0; q < n; ++q) p << measure(q, q);
            p << QGate(GateType::BARRIER, barrier_qubits, {});
            TestQVM qvm;
            const size_t shots = 200;
            qvm.run(p, shots, NoiseModel());
            const auto r = qvm.get_result();
            EXPECT_EQ(r.shots, shots) << what;
            // Walked once: at most the program's own operations reach the gate handler.
            EXPECT_LE(qvm.gates_applied(), n + 1) << what;
            size_t ones_on_1 = 0;
            for (const auto &[key, count] : r.counts) {
                ASSERT_EQ(key.size(), n) << what;
                EXPECT_EQ(key.back(), '1') << what << ": qubit 0 read " << key;
                if (key[n - 2] == '1') ones_on_1 += count;
            }
            expect_frequency(ones_on_1, shots, 0.5, what);
        }
    }
}

TEST(Run, MeasurementWhoseClassicalBitIsTakenOverStillCollapses) {
    // Qubit 0 is measured into bit 0, then bit 0 takes qubit 1. The first measurement collapses
    // qubit 0, so the second H leaves it random; without the collapse it would always read 0.
    seed_all(6);
    QProg p;
    p << H(0) << measure(0, 0) << measure(1, 0) << H(0) << measure(0, 1);
    TestQVM qvm;
    const size_t shots = 2000;
    qvm.run(p, shots, NoiseModel());
    const auto r = qvm.get_result();
    EXPECT_EQ(count_of(r, "00") + count_of(r, "10"), shots);
    expect_frequency(count_of(r, "10"), shots, 0.5);
}

TEST(Run, ReadoutMatrixOfAMeasurementAppliesWithoutNoiseModel) {
    seed_all(8);
    struct Case {
        const char *what;
        Measurement::ReadoutMatrix readout;
        double p1;
    };
    for (const auto &c : std::vector<Case>{{"identity", {{1, 0}, {0, 1}}, 1.0},
                                           {"flipped", {{0, 1}, {1, 0}}, 0.0},
                                           {"lossy", {{1, 0}, {0.2, 0.8}}, 0.8}}) {
        auto m = measure(0, 0);
        m.set_readout_matrix(c.readout);
        QProg p;
        p << X(0) << m;
        TestQVM qvm;
        const size_t shots = 4000;
        qvm.run(p, shots, NoiseModel());
        const auto r = qvm.get_result();
        EXPECT_EQ(count_of(r, "0") + count_of(r, "1"), shots) << c.what;
        expect_frequency(count_of(r, "1"), shots, c.p1, c.what);
    }
}

TEST(Run, MidCircuitMeasurementKeepsItsPlaceAtAnyWidth) {
    seed_all(4);
    for (size_t n : {2, 20}) {
        const size_t last = n - 1;
        QProg p;
        p << H(0) << measure(0, 0) << CNOT(0, last) << measure(last, 1);
        TestQVM qvm;
        const size_t shots = n > 17 ? 60 : 1000;
        qvm.run(p, shots, NoiseModel());
        const auto r = qvm.get_result();
        EXPECT_EQ(count_of(r, "00") + count_of(r, "11"), shots) << n;
        expect_frequency(count_of(r, "11"), shots, 0.5, std::to_string(n));
        EXPECT_EQ(qvm.gates_seen.count(GateType::ORACLE), 0u) << "not fused";
    }
}

TEST(Run, WideGhzGoesThroughTheFusedBlocks) {
    seed_all(5);
    const size_t n = 20;
    TestQVM qvm;
    qvm.run(measure_all(ghz(n), n), 1000, NoiseModel());
    const auto r = qvm.get_result();
    const std::string zeros(n, '0'), ones(n, '1');
    EXPECT_EQ(count_of(r, zeros) + count_of(r, ones), 1000u);
    expect_frequency(count_of(r, ones), 1000, 0.5);
    // 20 gates fused into blocks of at most four qubits.
    EXPECT_LT(qvm.gates_applied(), 20u);
    EXPECT_EQ(qvm.gates_seen.count(GateType::CNOT), 0u);
    EXPECT_GT(qvm.gates_seen[GateType::ORACLE], 0u);
    const auto &psi = r.state;
    EXPECT_NEAR(std::norm(psi.front()), 0.5, 1e-10);
    EXPECT_NEAR(std::norm(psi.back()), 0.5, 1e-10);
}

TEST(Run, WideProgramWithThreeQubitGateIsRewrittenAndFused) {
    // At 18 qubits the program takes the rewrite path: the transpiler breaks the doubly
    // controlled X into one- and two-qubit gates, which are then fused into blocks. Every shot
    // must still find qubits 0, 1, 2 and 17 set.
    const size_t n = 18;
    QProg p;
    p << X(0) << X(1) << X(2).control({0, 1}) << X(17);
    TestQVM qvm;
    qvm.run(measure_all(p, n), 5, NoiseModel());
    EXPECT_EQ(count_of(qvm.get_result(), "100000000000000111"), 5u);
    // The simulator meets fused blocks only, fewer than the program's four gates.
    EXPECT_LT(qvm.gates_applied(), 4u);
    EXPECT_EQ(qvm.gates_seen.count(GateType::X), 0u);
    EXPECT_GT(qvm.gates_seen[GateType::ORACLE], 0u);
}

TEST(Run, ZeroShotsAndProgramsWithoutMeasurements) {
    TestQVM qvm;
    QProg with_measure;
    with_measure << X(1) << measure(1, 0);
    qvm.run(with_measure, 0, NoiseModel());
    EXPECT_EQ(qvm.gates_applied(), 1u);
    EXPECT_EQ(qvm.get_result().shots, 0u);
    EXPECT_TRUE(qvm.get_result().counts.empty());
    EXPECT_NEAR(std::norm(qvm.get_result().state[2]), 1.0, 1e-12);

    QProg plain;
    plain << H(0);
    qvm.run(plain, 7, NoiseModel());
    EXPECT_EQ(qvm.get_result().shots, 0u);
    EXPECT_TRUE(qvm.get_result().counts.empty());

    // A noisy run records every shot, under the empty key when nothing is measured.
    NoiseModel readout_only;
    readout_only.readout_errors[-1] = {{1, 0}, {0, 1}};
    qvm.run(plain, 7, readout_only);
    EXPECT_EQ(qvm.get_result().shots, 7u);
    EXPECT_EQ(count_of(qvm.get_result(), ""), 7u);
    EXPECT_EQ(qvm.get_result().get_prob_list({}), std::vector<double>{1.0});
}

TEST(Run, GateHandlerChecks) {
    TestQVM qvm;
    qvm.set_init_state(random_state(3, 5));
    const Vec before = qvm.get_state();
    for (auto kind : {GateType::BARRIER, GateType::Measure}) {
        qvm.process_gate(gate_implementation.implement(kind, {0}, {}, {}));
        EXPECT_EQ(qvm.get_state(), before);
    }

    // A control given by the gate and by an enclosing circuit is used once.
    qvm.controls = {1, 2};
    qvm.process_gate(X(0).control({1}));
    Vec expected = before;
    apply(expected, x_matrix(), {0}, {1, 2});
    EXPECT_LT(distance(qvm.get_state(), expected), 1e-14);

    // A target that is also a control, from the gate or from an enclosing circuit.
    qvm.controls = {0};
    testing::internal::CaptureStderr();
    expect_runtime_error([&] { qvm.process_gate(X(0)); }, "Repeated qubit positions found.");
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find(" Arvane3::QuantumState<class Arvane3::QStateCPU<double> >::process_gate "
                        "Repeated qubit positions found.\n"),
              std::string::npos)
        << line;
    qvm.controls.clear();
    auto self_controlled = X(0);
    self_controlled.set_control({0});
    expect_runtime_error([&] { qvm.process_gate(self_controlled); }, "Repeated qubit positions found.");
    expect_runtime_error([&] { qvm.process_gate(gate_implementation.implement(GateType::H, {}, {}, {})); }, "gate.qubits_num() == 0.");
    EXPECT_LT(distance(qvm.get_state(), expected), 1e-14);
}

TEST(RunCircuit, ActsOnTheCurrentStateWithinItsQubits) {
    QCircuit k;
    k << H(0) << CNOT(0, 1) << RZ(1, 0.3);
    Vec expected = random_state(2, 17);
    const Vec start = expected;
    apply(expected, h_matrix(), {0});
    apply(expected, x_matrix(), {1}, {0});
    apply(expected, rz_matrix(0.3), {1});

    TestQVM fresh;  // no state yet: every qubit is outside it
    expect_runtime_error([&] { fresh.run_circuit(k); }, "circuit qubit out of range of the state.");

    TestQVM qvm;
    QProg two;
    two << gate_implementation.implement(GateType::I, {1}, {}, {});
    qvm.run(two, 1, NoiseModel());
    EXPECT_LT(distance(qvm.run_circuit_with_state(k, start), expected), 1e-14);
    EXPECT_TRUE(qvm.get_result().counts.empty());  // the result is untouched

    QCircuit too_wide;
    too_wide << H(0) << X(3);
    const Vec before = qvm.get_state();
    expect_runtime_error([&] { qvm.run_circuit(too_wide); }, "circuit qubit out of range of the state.");
    EXPECT_EQ(qvm.get_state(), before);
    expect_runtime_error([&] { qvm.run_circuit_with_state(k, random_state(3, 1)); },
                         "state size does not match the simulator's state.");
    EXPECT_EQ(qvm.get_state(), before);
}

TEST(RunCircuit, LongWideCircuitsAreFusedFirst) {
    const size_t n = 18;
    for (size_t gates : {1000, 1001}) {
        QCircuit k;
        for (size_t i = 0; i < gates; ++i) {
            const size_t q = (i * 7) % n;
            if (i % 3 == 2) k << CNOT(q, (q + 1) % n);
            else k << RY(q, 0.1 * double(i % 11) + 0.05);
        }
        TestQVM fused, plain;
        fused.set_init_state(random_state(n, 23));
        plain.set_init_state(random_state(n, 23));
        fused.run_circuit(k);
        plain.process_circuit(k);
        EXPECT_LT(distance(fused.get_state(), plain.get_state()), 1e-10) << gates;
        EXPECT_EQ(fused.gates_seen.count(GateType::RY) == 0, gates > 1000) << gates;
    }
}

TEST(RunCircuit, InitialStates) {
    TestQVM qvm;
    qvm.set_init_state({1});
    EXPECT_TRUE(qvm.get_state().empty());
    expect_runtime_error([&] { qvm.set_init_state({1, 0, 0}); }, "Error: init_state size.");
    const Vec start = random_state(2, 4);
    qvm.set_init_state(start);
    EXPECT_EQ(qvm.get_state(), start);
}
