/*
 * Tests how noise models are looked up, applied and refused. NoiseCircuit::apply_noise rewrites a
 * program into a node list: a gate node (alternative 0) is followed by an error circuit
 * (alternative 1) when the model has an error for the gate, and a measurement (alternative 3)
 * carries its readout matrix. Errors that do not fit a gate, or that hold entries that are not
 * finite, are refused by the rewriting and by a noisy run with the same message. Noisy runs are
 * checked against channel statistics, and process_karus is checked for how it picks and scales
 * operators. Each random test calls seed_all first so that its frequency checks are reproducible.
 */
#include "SimulatorTestUtil.h"
#include "Core/Utilities/Random.h"

using namespace sim_test;

namespace {

// The pair argument holds the measured qubit and the classical bit `cbit`; callers use the qubit
// number as the bit as well.
Measurement measure(size_t qubit, size_t cbit) { return Measurement(qubit, {qubit, cbit}); }

// `qubits` selects which gates of the kind are noisy. An empty list makes every gate noisy, as the
// 2000-gate test shows on qubits 0, 1 and 2. `entry_qubit` keys the error entry itself, and -1
// matches any qubit. A kind whose entries match none of the gate's qubits is refused when the
// program is rewritten.
NoiseModel single_gate_model(GateType kind, std::vector<size_t> qubits, std::int32_t entry_qubit, QuantumError error) {
    NoiseModel m;
    m.single_gate_qubits[kind] = std::move(qubits);
    m.single_gate_errors.push_back({{std::move(error)}, entry_qubit, kind});
    return m;
}

// An empty qubit list and -1 for both entry qubits put the error after every gate of the kind, on
// any pair of qubits.
NoiseModel double_gate_model(GateType kind, QuantumError error) {
    NoiseModel m;
    m.double_gate_qubits[kind] = {};
    m.double_gate_errors.push_back({{std::move(error)}, -1, -1, kind});
    return m;
}

/// The target qubits of the gates of a circuit node, in order.
std::vector<std::pair<std::string, size_t>> circuit_gates(const QProgNode &node) {
    std::vector<std::pair<std::string, size_t>> out;
    for (const auto &g : std::get<1>(node).gate_operations(false)) out.push_back({g.name(), g.target_qubits()[0]});
    return out;
}

} // namespace

// An empty model is disabled; a readout table alone or a single gate error alone enables it.
TEST(NoiseModel, EnabledAndLookups) {
    EXPECT_FALSE(NoiseModel().is_enabled());
    NoiseModel readout;
    readout.readout_errors[-1] = {{1, 0}, {0, 1}};
    EXPECT_TRUE(readout.is_enabled());
    EXPECT_TRUE(single_gate_model(GateType::X, {}, -1, pauli_error({{"I", 1}})).is_enabled());

    const auto on_1 = single_gate_model(GateType::X, {1}, -1, pauli_error({{"I", 1}}));
    EXPECT_FALSE(on_1.has_quantum_error(GateType::X, {0}));
    EXPECT_TRUE(on_1.has_quantum_error(GateType::X, {1}));
    EXPECT_FALSE(on_1.has_quantum_error(GateType::H, {1}));
    NoiseModel pair;
    pair.double_gate_qubits[GateType::CNOT] = {2, 3};
    // A pair listed for a two-qubit kind matches the gate's qubits in either order: {3, 2} matches
    // the list {2, 3}.
    EXPECT_TRUE(pair.has_quantum_error(GateType::CNOT, {3, 2}));
    EXPECT_FALSE(pair.has_quantum_error(GateType::CNOT, {3, 1}));
    // A kind listed for two-qubit errors on a gate with one qubit.
    pair.double_gate_qubits[GateType::P0] = {2, 3};
    // Asking about a one-qubit gate of a kind listed under two-qubit errors throws rather than
    // answering false.
    expect_runtime_error([&] { pair.has_quantum_error(GateType::P0, {2}); }, "error_ops and qubits error.");

    EXPECT_TRUE(is_single_qubit_gate(GateType::U4));
    EXPECT_TRUE(is_single_qubit_gate(GateType::I));
    EXPECT_FALSE(is_single_qubit_gate(GateType::P0));
    EXPECT_FALSE(is_single_qubit_gate(GateType::GATE_TYPE_12));
    EXPECT_FALSE(is_single_qubit_gate(GateType::CNOT));
}

// Probabilities multiply and strings concatenate, with the first table's letter first: each of the
// four strings gets 0.5 × 0.5 = 0.25.
TEST(NoiseModel, PauliTableProduct) {
    const PauliTable half = {{"I", 0.5}, {"X", 0.5}};
    const PauliTable expected = {{"II", 0.25}, {"IX", 0.25}, {"XI", 0.25}, {"XX", 0.25}};
    EXPECT_EQ(pauli_table_product(half, half), expected);
}

// 2000 X gates on qubits 0 to 2 plus one H give 2 × 2000 + 1 nodes. Each X is followed by its
// error node, and H gets none because the model has no entry for it.
TEST(NoiseRewriter, PauliErrorsFollowEveryGateOfTheKind) {
    seed_all(21);
    const auto model = single_gate_model(GateType::X, {}, -1, pauli_error({{"I", 0.9}, {"Z", 0.1}}));
    QProg p;
    const size_t gates = 2000;
    for (size_t i = 0; i < gates; ++i) p << X(i % 3);
    p << H(0);
    const auto &out = NoiseCircuit::apply_noise(p, model);
    ASSERT_EQ(out.nodes.size(), 2 * gates + 1);
    size_t with_z = 0;
    for (size_t i = 0; i < gates; ++i) {
        // Even positions hold the gates and odd positions hold their error circuits. Drawing "I"
        // leaves the circuit empty but still present, which keeps this layout fixed.
        ASSERT_EQ(out.nodes[2 * i].index(), 0u);
        ASSERT_EQ(out.nodes[2 * i + 1].index(), 1u);
        const auto errs = circuit_gates(out.nodes[2 * i + 1]);
        if (!errs.empty()) {
            ASSERT_EQ(errs.size(), 1u);
            EXPECT_EQ(errs[0], std::make_pair(std::string("Z"), i % 3));
            ++with_z;
        }
    }
    expect_frequency(with_z, gates, 0.1);
    EXPECT_EQ(std::get<0>(out.nodes.back()).gate_type(), GateType::H);

    // Restricted to qubit 1: only the X gates on qubit 1 get an error node.
    const auto on_1 = single_gate_model(GateType::X, {1}, -1, pauli_error({{"Z", 1}}));
    QProg q;
    q << X(0) << X(1);
    const auto &out1 = NoiseCircuit::apply_noise(q, on_1);
    ASSERT_EQ(out1.nodes.size(), 3u);
    EXPECT_EQ(circuit_gates(out1.nodes[2]), (std::vector<std::pair<std::string, size_t>>{{"Z", 1}}));
}

// A one-qubit Pauli table applied to a two-qubit gate is squared. Both the CNOT and the X
// controlled by qubit 4 should draw II, IX, XI and XX with 0.25 each out of 0.5 × 0.5.
TEST(NoiseRewriter, OneQubitPauliErrorOnTwoQubitsDrawsFromTheProductTable) {
    seed_all(22);
    struct Case {
        const char *what;
        NoiseModel model;
        QGate gate;
    };
    const std::vector<Case> cases = {
        {"two-qubit kind", double_gate_model(GateType::CNOT, pauli_error({{"I", 0.5}, {"X", 0.5}})), CNOT(4, 2)},
        {"controlled one-qubit kind", single_gate_model(GateType::X, {4}, 4, pauli_error({{"I", 0.5}, {"X", 0.5}})),
         X(2).control({4})},
    };
    for (const auto &c : cases) {
        std::map<std::string, size_t> seen;
        const size_t draws = 2000;
        for (size_t i = 0; i < draws; ++i) {
            QProg p;
            p << c.gate;
            const auto &out = NoiseCircuit::apply_noise(p, c.model);
            ASSERT_EQ(out.nodes.size(), 2u);
            std::string key = "II";
            for (const auto &[name, q] : circuit_gates(out.nodes[1])) {
                ASSERT_EQ(name, "X");
                // For example, an X only on control qubit 4 gives "XI", and an X only on target 2
                // gives "IX".
                key[q == 4 ? 0 : 1] = 'X';  // first letter: the first qubit (control) of the gate
            }
            ++seen[key];
        }
        for (const char *key : {"II", "IX", "XI", "XX"}) expect_frequency(seen[key], draws, 0.25, c.what);
    }
}

// The three cases below show readout lookup for qubit 3. With {-1: r} the default r applies. With
// {3: s, -1: r} the qubit's own entry s wins. With {2: s} nothing matches, so the measurement
// keeps the identity.
TEST(NoiseRewriter, MeasurementsDaggerBarriersAndMissingEntries) {
    const Measurement::ReadoutMatrix r = {{0.9, 0.1}, {0.2, 0.8}}, s = {{0.7, 0.3}, {0, 1}};
    const Measurement::ReadoutMatrix identity = {{1, 0}, {0, 1}};
    struct Case {
        std::map<std::int32_t, Measurement::ReadoutMatrix> table;
        Measurement::ReadoutMatrix expected;
    };
    for (const auto &c : std::vector<Case>{{{{-1, r}}, r}, {{{3, s}, {-1, r}}, s}, {{{2, s}}, identity}}) {
        NoiseModel m;
        m.readout_errors = c.table;
        QProg p;
        p << measure(3, 0);
        const auto &out = NoiseCircuit::apply_noise(p, m);
        ASSERT_EQ(out.nodes.size(), 1u);
        EXPECT_EQ(std::get<3>(out.nodes[0]).readout_matrix(), c.expected);
    }

    NoiseModel none;
    QCircuit k;
    k << H(0) << S(1);
    // Taking the dagger reverses the order and marks each gate, so H·S becomes S† then H†. The
    // barrier leaves no node, which gives three nodes with X last.
    k.dagger_in_place();
    QProg p;
    p << k << gate_implementation.implement(GateType::BARRIER, {0}, {}, {}) << X(2);
    const auto &out = NoiseCircuit::apply_noise(p, none);
    ASSERT_EQ(out.nodes.size(), 3u);
    const auto &first = std::get<0>(out.nodes[0]);
    const auto &second = std::get<0>(out.nodes[1]);
    EXPECT_EQ(first.gate_type(), GateType::S);
    EXPECT_TRUE(first.is_dagger());
    EXPECT_EQ(second.gate_type(), GateType::H);
    EXPECT_TRUE(second.is_dagger());
    EXPECT_EQ(std::get<0>(out.nodes[2]).gate_type(), GateType::X);

    // The model lists the kind, but no entry matches the gate's qubit.
    const auto only_3 = single_gate_model(GateType::X, {}, 3, pauli_error({{"Z", 1}}));
    QProg q;
    q << X(0);
    expect_runtime_error([&] { NoiseCircuit::apply_noise(q, only_3); }, "get_quantum_error");
}

TEST(NoiseRewriter, ErrorsThatDoNotFitTheGateAreRefused) {
    const Vec identity = {1, 0, 0, 1};
    QProg cnot;
    cnot << CNOT(0, 1);
    QProg controlled_x;
    controlled_x << X(1).control({0});
    QProg twice_controlled;
    twice_controlled << X(2).control({0, 1});
    QProg single_x;
    single_x << X(0);
    struct Case {
        const char *what;
        QProg program;
        NoiseModel model;
        std::string message;
    };
    // Each case is refused by apply_noise alone, before any state exists. The messages tell apart
    // a Kraus size mismatch, a Pauli string whose length differs from the gate's qubit count, and
    // a two-qubit error placed on a one-qubit kind.
    const std::vector<Case> cases = {
        {"one-qubit Kraus on a two-qubit kind", cnot, double_gate_model(GateType::CNOT, kraus_error({identity})),
         "kraus operator size does not match the gate qubits."},
        {"one-qubit Kraus on a controlled gate", controlled_x,
         single_gate_model(GateType::X, {}, -1, kraus_error({identity})),
         "kraus operator size does not match the gate qubits."},
        {"Pauli error on three qubits", twice_controlled,
         single_gate_model(GateType::X, {}, -1, pauli_error({{"X", 1}})), "error_ops and qubits error."},
        {"two-qubit error on a one-qubit gate", single_x,
         single_gate_model(GateType::X, {}, -1, pauli_error({{"XX", 1}}, 2)), "single gate quantum error qubits != 1."},
        {"drawn string of the wrong length", single_x,
         single_gate_model(GateType::X, {}, -1, pauli_error({{"XZ", 1}})), "error_ops and qubits error."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        expect_runtime_error([&] { NoiseCircuit::apply_noise(c.program, c.model); }, c.message);
    }

    // Entries that are not finite numbers: a NaN compares false and would pass any check made by
    // comparison, then spread through the state as ordinary-looking numbers.
    const double nan = std::nan(""), inf = HUGE_VAL;
    QProg x_measured;
    x_measured << X(0) << measure(0, 0);
    NoiseModel nan_readout;
    nan_readout.readout_errors[-1] = {{1.0, 0.0}, {nan, 1.0}};
    NoiseModel negative_readout;
    negative_readout.readout_errors[0] = {{1.0, 0.0}, {-0.5, 1.5}};
    const std::string kraus_message = "kraus operator has an entry that is not a finite number.";
    const std::vector<Case> not_finite = {
        {"NaN in a Kraus operator", single_x,
         single_gate_model(GateType::X, {}, -1, kraus_error({{nan, 0, 0, 1}, {0, 0, 0, 0}})), kraus_message},
        {"infinite imaginary part", single_x,
         single_gate_model(GateType::X, {}, -1, kraus_error({{1, 0, 0, 1}, {0, C(0, inf), 0, 0}})), kraus_message},
        {"NaN in a two-qubit Kraus operator", cnot,
         double_gate_model(GateType::CNOT, kraus_error({Vec(16, C(0, nan))}, 2)), kraus_message},
        {"NaN probability", single_x, single_gate_model(GateType::X, {}, -1, pauli_error({{"I", nan}, {"X", 1}})),
         "pauli error probability of \"I\" is not a finite non-negative number."},
        {"infinite probability", single_x, single_gate_model(GateType::X, {}, -1, pauli_error({{"Z", inf}})),
         "pauli error probability of \"Z\" is not a finite non-negative number."},
        {"negative probability", single_x,
         single_gate_model(GateType::X, {}, -1, pauli_error({{"I", 1.5}, {"X", -0.5}})),
         "pauli error probability of \"X\" is not a finite non-negative number."},
        {"NaN readout weight", x_measured, nan_readout, "readout error weight is not a finite non-negative number."},
        {"negative readout weight", x_measured, negative_readout,
         "readout error weight is not a finite non-negative number."},
    };
    // A 5-shot run must refuse with the same message as the bare rewriting.
    for (const auto &c : not_finite) {
        SCOPED_TRACE(c.what);
        expect_runtime_error([&] { NoiseCircuit::apply_noise(c.program, c.model); }, c.message);
        TestQVM qvm;
        expect_runtime_error([&] { qvm.run(c.program, 5, c.model); }, c.message);
    }

    // A program that already holds a Kraus channel.
    QProg with_channel;
    with_channel << Karus({0}, {identity});
    expect_runtime_error([&] { NoiseCircuit::apply_noise(with_channel, NoiseModel()); },
                         "must be implemented by subclass.");
}

// Errors and readout matrices set directly on a model's fields that no shot could use are refused
// by the rewriting, and by a noisy run before its first shot: the run leaves the simulator's
// result as it was, and walks nothing.
TEST(NoisyRun, IllFormedModelsAreRefusedBeforeAnyShot) {
    // The reference run leaves a known result and known gate counts. A failed noisy run of 2000
    // shots must leave shots, counts, cbits, state and gates_seen exactly as they were, which
    // shows it stopped before its first shot.
    seed_all(33);
    const QProg program = ill_formed_model_program();
    QProg reference;
    reference << H(0) << Measurement(0, {0, 0});
    for (const auto &c : ill_formed_models()) {
        SCOPED_TRACE(c.what);
        expect_runtime_error([&] { NoiseCircuit::apply_noise(program, c.model); }, c.message);

        TestQVM qvm;
        qvm.run(reference, 100, NoiseModel());
        const QResult before = qvm.get_result();
        const auto gates_before = qvm.gates_seen;
        expect_runtime_error([&] { qvm.run(program, 2000, c.model); }, c.message);
        const QResult after = qvm.get_result();
        EXPECT_EQ(after.shots, before.shots);
        EXPECT_EQ(after.counts, before.counts);
        EXPECT_EQ(after.cbits, before.cbits);
        EXPECT_EQ(after.state, before.state);
        EXPECT_EQ(qvm.gates_seen, gates_before);
    }
    // The errors refused by the operations that build their circuits and channels, on the qubits
    // of the gate they follow.
    auto expect_refused = [](const IllFormedModel &c, const QuantumError &error, const std::vector<size_t> &qubits) {
        SCOPED_TRACE(c.what);
        if (error.kind == QuantumError::PAULI_KIND) {
            expect_runtime_error([&] { error.error_circuit(qubits); }, c.message);
        } else {
            expect_runtime_error([&] { error.karus(qubits); }, c.message);
        }
    };
    for (const auto &c : ill_formed_models()) {
        for (const auto &entry : c.model.single_gate_errors) expect_refused(c, entry.errors.at(0), {0});
        for (const auto &entry : c.model.double_gate_errors) expect_refused(c, entry.errors.at(0), {0, 1});
    }
}

// Noisy runs: every shot runs its own rewriting; the frequencies follow the error channels.
TEST(NoisyRun, ChannelStatistics) {
    // The expected frequencies of 1 work out as follows. With readout, X gives |1⟩ and row 1 reads
    // "1" with 0.8. With the Pauli table, an X error undoes the gate with 0.1, giving 0.9. With
    // amplitude damping at g = 0.3, |1⟩ survives with 1 − g = 0.7. With phase flips on H, a Z
    // between the two H gates turns H·H into an X with 0.2.
    const double g = 0.3;
    const Vec damping0 = {1, 0, 0, std::sqrt(1 - g)}, damping1 = {0, std::sqrt(g), 0, 0};
    const Vec keep = {std::sqrt(0.8), 0, 0, std::sqrt(0.8)}, flip = {std::sqrt(0.2), 0, 0, -std::sqrt(0.2)};
    NoiseModel readout;
    readout.readout_errors[0] = {{1, 0}, {0.2, 0.8}};
    QProg x_then_measure;
    x_then_measure << X(0) << measure(0, 0);
    QProg h_h_measure;
    h_h_measure << H(0) << H(0) << measure(0, 0);

    struct Case {
        const char *what;
        QProg program;
        NoiseModel model;
        double p1;
    };
    const std::vector<Case> cases = {
        {"readout error", x_then_measure, readout, 0.8},
        {"Pauli X error", x_then_measure, single_gate_model(GateType::X, {}, -1, pauli_error({{"I", 0.9}, {"X", 0.1}})), 0.9},
        {"amplitude damping", x_then_measure, single_gate_model(GateType::X, {}, 0, kraus_error({damping0, damping1})), 0.7},
        {"phase flip on H", h_h_measure, single_gate_model(GateType::H, {}, -1, kraus_error({keep, flip})), 0.2},
    };
    seed_all(31);
    for (const auto &c : cases) {
        TestQVM qvm;
        const size_t shots = 4000;
        qvm.run(c.program, shots, c.model);
        const auto r = qvm.get_result();
        EXPECT_EQ(r.shots, shots) << c.what;
        // Every shot must land in "0" or "1", so no shot is lost or counted twice.
        EXPECT_EQ(count_of(r, "0") + count_of(r, "1"), shots) << c.what;
        expect_frequency(count_of(r, "1"), shots, c.p1, c.what);
        EXPECT_NEAR(norm2(r.state), 1.0, 1e-12) << c.what;
    }
}

TEST(NoisyRun, WideNoisyProgramKeepsItsGateNoise) {
    // With fusion the X gate would become a fused block and the error keyed on X would vanish.
    seed_all(32);
    // The program uses qubit 17, so it is 18 qubits wide. An X error of probability 1 undoes each
    // X, so all 20 shots read "0". The 40 X gates seen are 20 shots of the program's X plus the
    // error's X.
    const auto model = single_gate_model(GateType::X, {}, -1, pauli_error({{"X", 1.0}}));
    QProg p;
    p << X(17) << measure(17, 0);
    TestQVM qvm;
    qvm.run(p, 20, model);
    EXPECT_EQ(count_of(qvm.get_result(), "0"), 20u);
    EXPECT_EQ(qvm.gates_seen[GateType::X], 40u);
}

TEST(KrausChannel, OperatorChoiceAndNormalisation) {
    // Each block uses a fresh TestQVM on the state |+⟩ or on a seeded random state.
    seed_all(41);
    const double h = 1 / std::sqrt(2.0);
    const Vec plus = {h, h};
    {
        // One operator: applied as it is, nothing drawn.
        TestQVM qvm;
        qvm.set_init_state(plus);
        const auto engine_before = uniform_engine();
        // A lone operator is applied without drawing and without rescaling: the random engine is
        // unchanged and 2·|+⟩ keeps norm 2.
        qvm.process_karus(Karus({0}, {{2, 0, 0, 2}}));
        EXPECT_EQ(uniform_engine(), engine_before);
        EXPECT_LT(distance(qvm.get_state(), {2 * h, 2 * h}), 1e-14);
    }
    {
        // Probabilities 0.5, 0 and 0.5: the middle operator is never chosen.
        size_t ones = 0;
        const size_t runs = 2000;
        for (size_t i = 0; i < runs; ++i) {
            TestQVM qvm;
            qvm.set_init_state(plus);
            qvm.process_karus(Karus({0}, {{1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}}));
            const auto &s = qvm.get_state();
            EXPECT_NEAR(norm2(s), 1.0, 1e-12);
            if (std::norm(s[1]) > 0.5) ++ones;
        }
        expect_frequency(ones, runs, 0.5);
    }
    {
        // The last operator's probability is its own, not one minus the others': the state
        // stays normalised.
        TestQVM qvm;
        qvm.set_init_state(random_state(2, 3));
        for (int i = 0; i < 200; ++i) {
            qvm.process_karus(Karus({1, 0}, {Vec{std::sqrt(0.5), 0, 0, 0, 0, std::sqrt(0.5), 0, 0,
                                                 0, 0, std::sqrt(0.5), 0, 0, 0, 0, std::sqrt(0.5)},
                                             Vec{std::sqrt(0.3), 0, 0, 0, 0, std::sqrt(0.3), 0, 0,
                                                 0, 0, std::sqrt(0.3), 0, 0, 0, 0, std::sqrt(0.3)}}));
            ASSERT_NEAR(norm2(qvm.get_state()), 1.0, 1e-12);
        }
    }
    {
        // Two-qubit operators: bit 0 of the operator index belongs to the first listed qubit.
        Mat x_first = {{0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}};  // X on bit 0
        Vec flat;
        for (auto &row : x_first) flat.insert(flat.end(), row.begin(), row.end());
        const Vec start = random_state(3, 9);
        TestQVM qvm;
        qvm.set_init_state(start);
        qvm.process_karus(Karus({2, 0}, {flat}));
        Vec expected = start;
        apply(expected, x_matrix(), {2});
        EXPECT_LT(distance(qvm.get_state(), expected), 1e-14);
    }
    // On |0⟩ both operators give zero: diag(0, 1) removes the amplitude, and the row-major [[0,
    // 1], [0, 0]] maps |0⟩ to 0. No operator can therefore be drawn.
    TestQVM qvm;
    qvm.set_init_state({1, 0});
    expect_runtime_error([&] { qvm.process_karus(Karus({0}, {{0, 0, 0, 1}, {0, 1, 0, 0}})); },
                         "Kraus channel has no operator of positive probability.");
    expect_runtime_error([&] { qvm.process_karus(Karus({0}, {})); }, "Kraus channel without operators.");
    // Two entries do not form the 2×2 operator that a one-qubit channel needs.
    expect_runtime_error([&] { qvm.process_karus(Karus({0}, {{1, 0, 0, 1}, {1, 0}})); },
                         "kraus operator size does not match the channel qubits.");
    // A channel as given to a run, with an entry that is not a finite number: refused before the
    // state is touched, one operator or several.
    const double nan = std::nan("");
    // There are three lists: a NaN in a lone operator, an infinite real part in a second operator,
    // and a NaN imaginary part in a second operator. In each case the state must still be |0⟩
    // after the refusal.
    for (const std::vector<Vec> &operators :
         {std::vector<Vec>{{nan, 0, 0, 1}}, std::vector<Vec>{{1, 0, 0, 0}, {0, 0, 0, C(HUGE_VAL, 0)}},
          std::vector<Vec>{{1, 0, 0, 0}, {0, 0, 0, C(1, nan)}}}) {
        expect_runtime_error([&] { qvm.process_karus(Karus({0}, operators)); },
                             "kraus operator has an entry that is not a finite number.");
        EXPECT_EQ(qvm.get_state(), (Vec{1, 0}));
    }
}
