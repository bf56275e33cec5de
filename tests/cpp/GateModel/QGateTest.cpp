// The gate value, its controls and dagger flag, oracle construction and the gate factories.
#include "Core/QuantumCircuit/QuantumGate/QGate.h"

#include "GateModel/GateModelTestSupport.h"

using namespace Arvane3;
using namespace gate_model_test;

namespace {
// Entry i goes to row i % 4 and column i / 4, so the matrix is filled column by column with value
// i - i·i: m(1,0) = 1 - 1i, m(0,1) = 4 - 4i.
Eigen::MatrixXcd sample_4x4() {
    Eigen::MatrixXcd m(4, 4);
    for (int i = 0; i < 16; ++i) m(i % 4, i / 4) = cd(i, -i);
    return m;
}
} // namespace

TEST(QGateValue, ConstructionAndAccessors) {
    // The three-argument form takes kind, targets and parameters and leaves the controls empty.
    QGate rx(GateType::RX, {3}, {0.5});
    EXPECT_EQ(rx.name(), "RX");
    EXPECT_EQ(rx.gate_type(), GateType::RX);
    EXPECT_TRUE(rx.control_qubits().empty());
    EXPECT_FALSE(rx.is_dagger());
    EXPECT_EQ(rx.qubits(), Qubits{3});
    EXPECT_EQ(rx.qubits_num(), 1u);
    EXPECT_EQ(rx.parameters(), std::vector<double>{0.5});

    // The four-argument form takes targets, then controls, then parameters; qubits() lists the
    // controls first, so {5, 1} precedes {2, 0}.
    QGate g(GateType::SWAP, {2, 0}, {5, 1}, {});
    EXPECT_EQ(g.qubits(), (Qubits{5, 1, 2, 0}));
    EXPECT_EQ(g.qubits_num(), 4u);
    EXPECT_EQ(g.target_qubits(), (Qubits{2, 0}));
    EXPECT_EQ(g.control_qubits(), (Qubits{5, 1}));

    // An explicitly built GATE_UNDEFINED gets its table name, while the default constructor leaves
    // the name "unknown" with the same kind.
    EXPECT_EQ(QGate(GateType::GATE_UNDEFINED, {}, {}).name(), "GATE_UNDEFINED");
    QGate placeholder;
    EXPECT_EQ(placeholder.name(), "unknown");
    EXPECT_EQ(placeholder.gate_type(), GateType::GATE_UNDEFINED);
    EXPECT_TRUE(placeholder.qubits().empty());
}

TEST(QGateValue, NamelessKindsCannotBeBuilt) {
    // The constructor looks up the kind's name, so 12, 46 (CRX) and 60 throw the map's
    // std::out_of_range without writing an error line.
    for (int v : {12, 46, 60}) {
        const auto e = catch_error<std::out_of_range>([&] { QGate(static_cast<GateType>(v), {0}, {}); });
        EXPECT_EQ(e.message, "invalid map<K, T> key") << v;
        EXPECT_EQ(e.stderr_text, "");
    }
}

TEST(QGateValue, InPlaceKindWriteKeepsName) {
    QGate g = RX(0, 0.3);
    // set_gate_type changes only the kind: the name set at construction stays "RX", while the
    // value reads 46 (CRX).
    g.set_gate_type(GateType::CRX);
    g.set_parameters({1.0, 2.0});
    EXPECT_EQ(gate_type_value(g.gate_type()), 46);
    EXPECT_EQ(g.name(), "RX");
    EXPECT_EQ(g.parameters(), (std::vector<double>{1.0, 2.0}));
}

TEST(QGateValue, DaggerForms) {
    const QGate h = H(0);
    // dagger() returns a flipped copy and leaves the source alone; applying it twice gives back an
    // undaggered gate.
    const QGate d = h.dagger();
    EXPECT_TRUE(d.is_dagger());
    EXPECT_FALSE(h.is_dagger());
    EXPECT_FALSE(d.dagger().is_dagger());
    QGate g = H(1);
    // dagger_in_place toggles the flag and returns the gate, so two calls cancel; set_dagger sets
    // the flag rather than toggling it.
    EXPECT_TRUE(g.dagger_in_place().is_dagger());
    EXPECT_FALSE(g.dagger_in_place().is_dagger());
    EXPECT_TRUE(g.set_dagger(true).is_dagger());
    EXPECT_TRUE(g.is_dagger());
}

TEST(QGateControls, ReplaceAppendAndRefuse) {
    const QGate g(GateType::X, {0}, {1, 2}, {});
    // control(...) on a const gate returns a copy whose control list is replaced, even by an empty
    // list, while the source keeps {1, 2}.
    EXPECT_EQ(g.control(7).control_qubits(), Qubits{7});
    EXPECT_EQ(g.control(Qubits{7, 8}).control_qubits(), (Qubits{7, 8}));
    EXPECT_TRUE(g.control(Qubits{}).control_qubits().empty());
    EXPECT_EQ(g.control_qubits(), (Qubits{1, 2}));

    QGate h = g;
    h.set_control({4});
    EXPECT_EQ(h.control_qubits(), Qubits{4});
    // Trace: 5 is new, 4 is already present, 0 is new although it is the target, and the second 5
    // is a repeat, giving {4, 5, 0}.
    h.control_in_place({5, 4, 0, 5});
    // Appends each new qubit once; no comparison with the targets.
    EXPECT_EQ(h.control_qubits(), (Qubits{4, 5, 0}));

    // control(qubit) checks only the first target.
    const auto e = catch_error<std::runtime_error>([&] { X(3).control(3); });
    // The clash is reported only through the exception; no error line reaches stderr.
    EXPECT_EQ(e.message, "Control error!!!!");
    EXPECT_EQ(e.stderr_text, "");
    QGate swap(GateType::SWAP, {0, 1}, {});
    // SWAP's targets are {0, 1}; qubit 1 is its second target, so the one-qubit control form
    // accepts it.
    EXPECT_EQ(swap.control(1).control_qubits(), Qubits{1});
}

TEST(QGateControls, MarkerKindsRefuseControlLists) {
    // BARRIER, Measure, ECHO and IDLE (53 to 56) refuse both list forms, control(Qubits) and
    // set_control, with a message built from the kind's table name.
    for (const auto type : {GateType::BARRIER, GateType::Measure, GateType::ECHO, GateType::IDLE}) {
        QGate g(type, {0}, {});
        const std::string message = "Gate " + gate_type_name(type) + " not support control.";
        auto e = catch_error<std::runtime_error>([&] { g.control(Qubits{4}); });
        EXPECT_EQ(e.message, message);
        EXPECT_EQ(e.stderr_text, "");
        e = catch_error<std::runtime_error>([&] { g.set_control({4}); });
        EXPECT_EQ(e.message, message);
        EXPECT_TRUE(g.control_qubits().empty());  // left unchanged
        // The one-qubit form has no kind refusal.
        EXPECT_EQ(g.control(4).control_qubits(), Qubits{4});
    }
    // The message names the current kind, not the stored name.
    QGate renamed = H(0);
    // The gate keeps the name "H" but its kind is now BARRIER, and the kind is what the refusal
    // checks and names.
    renamed.set_gate_type(GateType::BARRIER);
    EXPECT_EQ(catch_error<std::runtime_error>([&] { renamed.control(Qubits{1}); }).message,
              "Gate BARRIER not support control.");
    // Kinds -2 and -1 compare below the markers.
    EXPECT_EQ(QGate(GateType::GATE_NOP, {0}, {}).control(Qubits{1}).control_qubits(), Qubits{1});
}

TEST(QGateControls, SingleControlOnGateWithoutTargets) {
    // Nothing to collide with: the control is accepted.
    QGate g(GateType::I, {}, {});
    EXPECT_EQ(g.control(0).control_qubits(), Qubits{0});
}

TEST(QGateOracle, ConstructionAndSizeCheck) {
    const Eigen::MatrixXcd m = sample_4x4();
    // The matrix constructor sets kind ORACLE with no controls or parameters; matrix(false)
    // returns the stored entries unchanged.
    QGate g(m, {0, 1});
    EXPECT_EQ(g.name(), "ORACLE");
    EXPECT_EQ(g.gate_type(), GateType::ORACLE);
    EXPECT_TRUE(g.control_qubits().empty());
    EXPECT_TRUE(g.parameters().empty());
    EXPECT_TRUE(matrices_near(g.matrix(false), m, 0));

    // make_oracle_gate takes the qubits first and the matrix second, the reverse of the
    // constructor.
    const QGate made = make_oracle_gate({2, 5}, m);
    EXPECT_EQ(made.target_qubits(), (Qubits{2, 5}));
    EXPECT_TRUE(matrices_near(made.matrix(false), m, 0));

    // Copies are independent.
    QGate copy = g;
    EXPECT_TRUE(matrices_near(copy.matrix(false), m, 0));

    struct Case { Eigen::MatrixXcd matrix; Qubits qubits; };
    // Each refused case writes an error line naming QGate and its constructor before throwing: a
    // 4x4 matrix on one or on three qubits, an empty matrix, and a 2x4 whose four columns call for
    // two qubits while one is given.
    const std::vector<Case> refused = {{m, {0}},
                                       {m, {0, 1, 2}},
                                       {Eigen::MatrixXcd(0, 0), {}},
                                       {Eigen::MatrixXcd(0, 0), {0}},
                                       {Eigen::MatrixXcd::Identity(2, 4), {0}}};
    for (const auto &c : refused) {
        const auto e = catch_error<std::runtime_error>([&] { QGate bad(c.matrix, c.qubits); });
        EXPECT_EQ(e.message, "Oracle gate arg error.");
        EXPECT_TRUE(is_error_line(e.stderr_text, "QGate", "Arvane3::QGate::QGate", "Oracle gate arg error."));
    }
    // Truncated logarithms: these shapes pass the check.
    EXPECT_NO_THROW(QGate(Eigen::MatrixXcd::Zero(5, 4), {0, 1}));
    EXPECT_NO_THROW(QGate(Eigen::MatrixXcd::Zero(3, 2), {0}));
    EXPECT_NO_THROW(QGate(Eigen::MatrixXcd::Identity(1, 1), {}));
}

TEST(GateFactories, NamedFactoriesTable) {
    struct Case { QGate gate; GateType type; Qubits targets; std::vector<double> params; };
    // CNOT's first argument is stored as the first target, not as a control, and CNOT(3, 3) is
    // built with its repeated qubit unrefused.
    const std::vector<Case> cases = {
        {X(2), GateType::X, {2}, {}},
        {Y(2), GateType::Y, {2}, {}},
        {Z(2), GateType::Z, {2}, {}},
        {X1(2), GateType::X1, {2}, {}},
        {H(2), GateType::H, {2}, {}},
        {T(2), GateType::T, {2}, {}},
        {S(2), GateType::S, {2}, {}},
        {P(1, 0.25), GateType::P, {1}, {0.25}},
        {RX(0, 7.5), GateType::RX, {0}, {7.5}},
        {RY(1, -3.0), GateType::RY, {1}, {-3.0}},
        {RZ(4, 100.0), GateType::RZ, {4}, {100.0}},
        {RPHI(1, 0.5, 0.75), GateType::RPHI, {1}, {0.5, 0.75}},
        {U1(3, 0.1), GateType::U1, {3}, {0.1}},
        {U3(0, 0.1, 0.2, 0.3), GateType::U3, {0}, {0.1, 0.2, 0.3}},
        {CNOT(1, 0), GateType::CNOT, {1, 0}, {}},
        {CNOT(0, 1), GateType::CNOT, {0, 1}, {}},
        {CNOT(3, 3), GateType::CNOT, {3, 3}, {}},
        {CZ(5, 2), GateType::CZ, {5, 2}, {}},
    };
    for (const auto &c : cases) {
        // The table name must match the kind, which holds for gates built by the factories;
        // set_gate_type could separate them.
        EXPECT_EQ(c.gate.gate_type(), c.type) << c.gate.name();
        EXPECT_EQ(c.gate.name(), gate_type_name(c.type));
        EXPECT_EQ(c.gate.target_qubits(), c.targets) << c.gate.name();
        EXPECT_EQ(c.gate.parameters(), c.params) << c.gate.name();
        EXPECT_TRUE(c.gate.control_qubits().empty());
        EXPECT_FALSE(c.gate.is_dagger());
    }
}

TEST(GateFactories, ImplementChecksTargetsAgainstControls) {
    const QGateImplementation impl;
    // implement takes kind, targets, controls and parameters, and keeps both lists in the given
    // order.
    const QGate g = impl.implement(GateType::CU, {2, 4}, {7, 1}, {1, 2, 3, 4});
    EXPECT_EQ(g.target_qubits(), (Qubits{2, 4}));
    EXPECT_EQ(g.control_qubits(), (Qubits{7, 1}));
    EXPECT_EQ(g.parameters(), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(g.name(), "CU");
    // Repeated targets are not compared with each other, only with the controls.
    EXPECT_EQ(impl.implement(GateType::X, {3, 3}, {}, {}).target_qubits(), (Qubits{3, 3}));

    // Targets are checked in order against the controls: 2 is the first target found among {5, 2},
    // so it is the qubit named, and an error line for implement goes to stderr.
    auto e = catch_error<std::runtime_error>([&] { impl.implement(GateType::SWAP, {2, 5}, {5, 2}, {}); });
    EXPECT_EQ(e.message, "You have set same control and target qubit 2");
    EXPECT_TRUE(is_error_line(e.stderr_text, "QGate", "Arvane3::QGateImplementation::implement",
                              "You have set same control and target qubit 2"));

    // The missing-name error of the constructor comes out as a runtime error.
    e = catch_error<std::runtime_error>([&] { impl.implement(GateType::CRX, {1}, {0}, {0.1}); });
    // Unlike the bare constructor, implement also writes an error line for this failure.
    EXPECT_EQ(e.message, "invalid map<K, T> key");
    EXPECT_TRUE(is_error_line(e.stderr_text, "QGate", "Arvane3::QGateImplementation::implement",
                              "invalid map<K, T> key"));
}
