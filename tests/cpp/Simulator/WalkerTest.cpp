/*
 * Checks how QProgProcessor walks program nodes, using a walker that records each gate reaching
 * its handler with its effective dagger flag and the controls in force at that moment. The
 * pre-walk tests fix when shots may be sampled from one final state, and which qubit and classical
 * bit lists are kept. The walk tests cover inversion and controls of nested circuits, backward
 * walking of a node list and the refusal of Kraus nodes. The last test compares the simulator's
 * folded circuits with hand-written matrices applied to a random state.
 */
#include "SimulatorTestUtil.h"

using namespace sim_test;

namespace {

/// A walker that records what reaches its handlers.
class RecordingWalker : public QProgProcessor {
public:
    struct Call {
        std::string name;
        std::vector<size_t> qubits;
        bool dagger;
        std::vector<size_t> controls;
    };
    // The effective dagger is the gate's own flag combined by exclusive or with the walker's flag,
    // so a daggered gate inside an inverted circuit reads as plain. The controls are copied as
    // they stand at the call.
    void process_gate(const QGate &gate) override {
        calls.push_back({gate.name(), gate.qubits(), gate.is_dagger() != dagger, controls});
    }
    void process_measure(const Measurement &m) override { measured.push_back(m.qubit()); }

    // Builds a trace such as "X+ H+ ", with "+" marking each gate that arrives daggered.
    std::string order() const {
        std::string s;
        for (const auto &c : calls) s += c.name + (c.dagger ? "+ " : " ");
        return s;
    }

    using QProgProcessor::controls;
    using QProgProcessor::dagger;
    using QProgProcessor::measure_cbits;
    using QProgProcessor::measure_qubits;
    using QProgProcessor::reset_walker;
    std::vector<Call> calls;
    std::vector<size_t> measured;
};

Measurement measure(size_t qubit, size_t cbit) { return Measurement(qubit, {qubit, cbit}); }

// The swapped readout matrix turns this into a measurement with readout errors, which the pre-walk
// treats as ending sampling.
Measurement flipped_measure(size_t qubit, size_t cbit) {
    auto m = measure(qubit, cbit);
    m.set_readout_matrix({{0, 1}, {1, 0}});
    return m;
}

QGate barrier(std::vector<std::uint64_t> qubits) { return QGate(GateType::BARRIER, std::move(qubits), {}); }

// One operator, the 2x2 identity flattened row by row, so the channel leaves any state unchanged.
Karus identity_channel(size_t qubit) { return Karus({qubit}, {{1, 0, 0, 1}}); }

QProg dynamic_program(std::vector<QGate> gates) {
    QProg p;
    for (auto &g : gates) p << g;
    // Marks the nested program dynamic. The walk tests expect it to be walked forward like a plain
    // one.
    p.dynamic = true;
    return p;
}

} // namespace

TEST(Walker, PreWalkDecidesWhetherShotsCanBeSampled) {
    QCircuit controlled_by_0;
    controlled_by_0 << X(1);
    controlled_by_0.control_in_place({0});
    QProg nested_x0;
    nested_x0 << X(0);
    QCircuit barrier_under_0;
    barrier_under_0 << barrier({1, 2});
    barrier_under_0.control_in_place({0});

    struct Case {
        const char *what;
        std::vector<QProgNode> nodes;
        bool sample;
        std::vector<size_t> qubits, cbits;
    };
    // Any gate that touches a measured qubit, as target or control, ends sampling, whether the
    // control is its own or from an enclosing circuit. The lists then stay as they were at that
    // point. A later measurement into a classical bit replaces the earlier one, so "same classical
    // bit twice" keeps only qubit 1. Barriers never end sampling. A qubit whose bit was taken over
    // still ends it when touched.
    const std::vector<Case> cases = {
        {"empty", {}, true, {}, {}},
        {"same classical bit twice", {measure(0, 0), measure(1, 0)}, true, {1}, {0}},
        {"gate on another qubit", {measure(0, 0), X(1), measure(1, 1)}, true, {0, 1}, {0, 1}},
        {"own control on measured qubit", {measure(0, 0), X(1).control({0}), measure(1, 1)}, false, {0}, {0}},
        {"target on measured qubit", {measure(0, 0), X(0)}, false, {0}, {0}},
        {"control from enclosing circuit", {measure(0, 0), controlled_by_0}, false, {0}, {0}},
        {"gate inside nested program", {measure(0, 0), nested_x0}, false, {0}, {0}},
        {"Kraus after sampling stopped", {measure(0, 0), X(0), identity_channel(0)}, false, {0}, {0}},
        {"gate before any measurement", {X(0), measure(0, 0)}, true, {0}, {0}},
        {"measurement with readout errors", {flipped_measure(0, 0), measure(1, 1)}, false, {0}, {0}},
        {"gate on a qubit whose classical bit was taken over",
         {measure(0, 0), measure(1, 0), H(0), measure(0, 1)}, false, {1}, {0}},
        // A barrier changes no state: measurements followed by barriers only are final.
        {"barrier on the measured qubits", {measure(0, 0), measure(1, 1), barrier({0, 1, 2})}, true, {0, 1}, {0, 1}},
        {"barrier between measurements", {X(1), measure(0, 0), barrier({0}), measure(1, 1), barrier({1, 0})}, true,
         {0, 1}, {0, 1}},
        {"barrier in a circuit controlled by a measured qubit", {measure(0, 0), barrier_under_0}, true, {0}, {0}},
        {"gate after a barrier", {measure(0, 0), barrier({0}), X(0)}, false, {0}, {0}},
    };
    for (const auto &c : cases) {
        RecordingWalker w;
        // Clears the walker state, so each case starts with empty lists and no controls.
        w.reset_walker();
        w.pre_process_operations(c.nodes);
        EXPECT_EQ(w.sample_after_run(), c.sample) << c.what;
        EXPECT_EQ(w.measure_qubits, c.qubits) << c.what;
        EXPECT_EQ(w.measure_cbits, c.cbits) << c.what;
        // The pre-walk only decides: no gate reaches the handler and no control record is left
        // behind.
        EXPECT_TRUE(w.calls.empty()) << c.what;
        EXPECT_TRUE(w.controls.empty()) << c.what;
    }
}

TEST(Walker, PreWalkRefusesAKrausChannelWhileSampling) {
    // A Kraus node is refused both before any measurement and after one whose qubit no gate has
    // touched, since sampling is still possible in both places. Contrast the earlier case, where
    // X(0) had already ended sampling and the Kraus node passed.
    for (const std::vector<QProgNode> &nodes : {std::vector<QProgNode>{identity_channel(0)},
                                                std::vector<QProgNode>{measure(0, 0), X(1), identity_channel(0)}}) {
        RecordingWalker w;
        w.reset_walker();
        try {
            w.pre_process_operations(nodes);
            FAIL();
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "invalid node.");
        }
    }
}

TEST(Walker, BaseKrausHandlerRefuses) {
    RecordingWalker w;
    try {
        // RecordingWalker overrides no Kraus handler, so the base handler throws when the channel
        // is reached.
        w.process_operations({X(0), identity_channel(0)}, false);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "must be implemented by subclass.");
    }
}

TEST(Walker, DaggerAndControlsOfEnclosingCircuits) {
    auto a = H(0), b = X(1);
    QCircuit inverted;
    inverted << a << b;
    inverted.dagger_in_place();
    QCircuit twice;
    twice << inverted;
    twice.dagger_in_place();
    QCircuit partly;  // only the operations present when it was inverted are inverted
    partly << a;
    partly.dagger_in_place();
    partly << b;
    QCircuit own_dagger;  // a gate's own flag combines with the circuit's
    own_dagger << a.dagger();
    own_dagger.dagger_in_place();

    struct Case {
        const char *what;
        QCircuit circuit;
        std::string order;
    };
    // Inverting reverses the order and flips each dagger flag, and inverting twice restores both.
    // Operations appended after an inversion stay plain.
    for (const auto &c : std::vector<Case>{{"inverted", inverted, "X+ H+ "},
                                           {"inverted twice", twice, "H X "},
                                           {"partly inverted", partly, "H+ X "},
                                           {"own dagger", own_dagger, "H "}}) {
        RecordingWalker w;
        w.process_operations({c.circuit}, false);
        EXPECT_EQ(w.order(), c.order) << c.what;
        EXPECT_FALSE(w.dagger) << c.what;
        EXPECT_TRUE(w.controls.empty()) << c.what;
    }

    // Control records reach exactly the operations they cover, nested circuits included.
    QCircuit inner;
    inner << X(1);
    inner.control_in_place({4});
    // Y(2) is added after control_in_place, so only H and the inner circuit get control 5. The
    // inner X gets 5 and then 4, the outer control first.
    QCircuit outer;
    outer << H(0) << inner;
    outer.control_in_place({5});
    outer << Y(2);
    RecordingWalker w;
    w.process_operations({outer}, false);
    ASSERT_EQ(w.calls.size(), 3u);
    EXPECT_EQ(w.calls[0].controls, (std::vector<size_t>{5}));
    EXPECT_EQ(w.calls[1].controls, (std::vector<size_t>{5, 4}));
    EXPECT_TRUE(w.calls[2].controls.empty());
    EXPECT_TRUE(w.controls.empty());
}

TEST(Walker, NestedProgramsAreWalkedOnceForward) {
    QProg plain;
    plain << H(0) << X(1);
    // Passing true walks the top-level list backward. Each nested program, dynamic or not, is
    // still walked forward once, giving Y, then the plain program, then the dynamic one, then Z.
    const std::vector<QProgNode> nodes = {Z(2), dynamic_program({H(0), X(1)}), plain, Y(3)};
    RecordingWalker backward;
    backward.process_operations(nodes, true);
    EXPECT_EQ(backward.order(), "Y H X H X Z ");

    RecordingWalker direct;
    direct.process_qprog(dynamic_program({H(0), X(1)}));
    EXPECT_EQ(direct.order(), "H X ");
}

// The walker's folding of dagger runs and control records, applied by the simulator to a
// random state, against hand-written matrices applied in the order the circuit means.
TEST(Walker, CircuitFoldingMatchesDenseReference) {
    const double a = 0.3, b = 0.7, c = 0.4;
    struct Step {
        Mat m;
        std::vector<size_t> targets, controls;
    };
    struct Case {
        const char *what;
        QCircuit circuit;
        std::vector<Step> reference;
    };
    std::vector<Case> cases;
    {
        QCircuit k;
        k << H(0) << RX(1, a) << CNOT(0, 2);
        k.dagger_in_place();
        // Inverting reverses the steps and negates RX's angle. H and X are their own inverses, and
        // CNOT(0, 2) is X on 2 controlled by 0.
        cases.push_back({"inverted", k, {{x_matrix(), {2}, {0}}, {rx_matrix(-a), {1}, {}}, {h_matrix(), {0}, {}}}});
    }
    {
        QCircuit k;
        k << H(0) << RX(1, a) << CNOT(0, 2);
        k.control_in_place({3});
        // Control 3 joins every step, so CNOT becomes X on 2 under controls 0 and 3.
        cases.push_back({"controlled", k, {{h_matrix(), {0}, {3}}, {rx_matrix(a), {1}, {3}}, {x_matrix(), {2}, {0, 3}}}});
    }
    {
        QCircuit inner;
        inner << RY(0, b) << CNOT(0, 1);
        inner.dagger_in_place();
        QCircuit outer;
        outer << H(2) << inner << S(1);
        outer.control_in_place({3});
        outer.dagger_in_place();
        // Inverting the outer circuit reverses it to S, inner, H, with S becoming S dagger. The
        // inner circuit, already inverted, is inverted back to RY(b) then CNOT. Control 3 reaches
        // all four steps.
        cases.push_back({"nested, controlled, inverted",
                         outer,
                         {{adjoint(s_matrix()), {1}, {3}},
                          {ry_matrix(b), {0}, {3}},
                          {x_matrix(), {1}, {0, 3}},
                          {h_matrix(), {2}, {3}}}});
    }
    {
        QCircuit k;
        k << H(0) << S(1);
        k.dagger_in_place();
        k << RZ(2, c) << S(3).dagger();
        // Only H and S are reversed and inverted. RZ(c) and the explicitly daggered S(3) follow
        // unchanged.
        cases.push_back({"partly inverted",
                         k,
                         {{adjoint(s_matrix()), {1}, {}},
                          {h_matrix(), {0}, {}},
                          {rz_matrix(c), {2}, {}},
                          {adjoint(s_matrix()), {3}, {}}}});
    }
    for (auto &cs : cases) {
        const Vec start = random_state(4, 11);
        Vec expected = start;
        for (const auto &step : cs.reference) apply(expected, step.m, step.targets, step.controls);

        TestQVM qvm;
        qvm.set_init_state(start);
        // run_circuit starts from the given random 4-qubit state and returns the resulting state.
        const Vec got = qvm.run_circuit(cs.circuit);
        EXPECT_LT(distance(got, expected), 1e-12) << cs.what;
        // The program road (circuits flattened before the walk) agrees.
        TestQVM fresh;
        fresh.run(QProg(cs.circuit), 1, NoiseModel());
        // The program run starts from the all-zero basis state, so the reference is applied to a
        // vector with amplitude 1 at index 0.
        Vec from_zero(fresh.get_result().state.size(), 0);
        from_zero[0] = 1;
        for (const auto &step : cs.reference) apply(from_zero, step.m, step.targets, step.controls);
        EXPECT_LT(distance(fresh.get_result().state, from_zero), 1e-12) << cs.what;
    }
}
