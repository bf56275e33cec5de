/*
 * Exercises TesselTemplate, which records fixed and variational gates and writes them into a
 * QCircuit. build_circuit replaces the circuit's contents and append_to_circuit adds after them.
 * Both write either forward or as the inverse, with gate order reversed and each dagger flag
 * toggled. Variational expressions are evaluated from the bound parameter data at each build. The
 * first variational gate locks the template to its Parameter, which refuses any other until reset.
 */
#include "Core/Variational/TesselTemplate.h"
#include "VariationalTestUtil.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Arvane3;
using namespace variational_test;
using TSLParamSystem::ParamExpression;
using TSLParamSystem::Variable;

namespace {

// "NAME:targets:dagger:params" for each gate of a flattened circuit.
std::vector<std::string> describe(const QCircuit &circuit) {
    // Lists each gate from gate_operations(false) as its name, its target qubits, a d or - for the
    // dagger flag, and its parameters with the six decimals of std::to_string.
    std::vector<std::string> out;
    for (const QGate &g : circuit.gate_operations(false)) {
        std::string s = g.name() + ":";
        for (auto q : g.target_qubits()) s += std::to_string(q);
        s += g.is_dagger() ? ":d" : ":-";
        for (double v : g.parameters()) s += ":" + std::to_string(v);
        out.push_back(s);
    }
    return out;
}

} // namespace

TEST(TesselTemplate, BuildForwardAndInverse) {
    TesselTemplate t;
    QCircuit out;
    out << X(4);
    // An empty template appended to a circuit leaves the X gate already there.
    t.append_to_circuit(out, true);
    EXPECT_EQ(describe(out), (std::vector<std::string>{"X:4:-"}));
    // build_circuit discards what out held, so an empty template leaves no operations.
    t.build_circuit(out, true);
    EXPECT_TRUE(out.operations.empty());

    auto p = shaped({1});
    std::vector<double> data{0.5};
    p->bind_data(data.data());
    t.append(H(0));
    // The angle is the leaf times 2, so data 0.5 builds as 1.0.
    t.append(variational_rx(1, leaf(p, 0) * 2.0));
    t.append(S(2).dagger());
    EXPECT_EQ(t.size(), 3u);

    t.build_circuit(out, false);
    EXPECT_EQ(describe(out), (std::vector<std::string>{"H:0:-", "RX:1:-:1.000000", "S:2:d"}));
    // The inverse reverses the order and toggles each dagger flag, so S:2:d becomes S:2:- and
    // comes first.
    t.build_circuit(out, true);
    EXPECT_EQ(describe(out), (std::vector<std::string>{"S:2:-", "RX:1:d:1.000000", "H:0:d"}));

    // Expressions are evaluated at build time.
    data[0] = -1.0;
    // append_to_circuit keeps the three gates already in out, so this second copy's RX is entry 4,
    // now -1.0*2 = -2.
    t.append_to_circuit(out, false);
    EXPECT_EQ(describe(out).at(4), "RX:1:-:-2.000000");
}

TEST(TesselTemplate, ParameterLockingAndRefusals) {
    auto p = shaped({2});
    auto other = shaped({2});
    TesselTemplate t;
    EXPECT_FALSE(t.is_locked());
    t.append(H(0));
    // A fixed gate neither marks the template variational nor locks it.
    EXPECT_FALSE(t.has_variational_gates());
    EXPECT_FALSE(t.is_locked());

    t.append(variational_rz(0, leaf(p, 1)));
    // The first variational gate locks the template to its Parameter p.
    EXPECT_TRUE(t.is_locked());
    EXPECT_TRUE(t.has_variational_gates());
    EXPECT_EQ(t.parameter(), p);
    const std::string locked =
        "TesselTemplate : set_parameter , locked , please use reset() to unlock for reset parameter";
    EXPECT_EQ(message_of<std::runtime_error>([&] { t.set_parameter(other); }), locked);

    const std::string not_same = "TesselTemplate::append : parameters should be same. ";
    EXPECT_EQ(message_of<std::runtime_error>([&] { t.append(variational_rz(0, leaf(other, 0))); }), not_same);
    // A variational gate with constant entries only has no Parameter.
    EXPECT_EQ(message_of<std::runtime_error>([&] { t.append(VariationalQuantumGate(RY(0, 0), {0.3}, GateType::RY)); }),
              not_same);
    // Both refused gates are left out, so only H and the RZ remain.
    EXPECT_EQ(t.size(), 2u);

    t.reset();
    EXPECT_EQ(t.size(), 0u);
    EXPECT_FALSE(t.parameter());
    EXPECT_FALSE(t.is_locked());
    EXPECT_FALSE(t.has_variational_gates());
    // set_parameter on an unlocked template locks it too, so the next call with another Parameter
    // fails.
    t.set_parameter(other);
    EXPECT_EQ(message_of<std::runtime_error>([&] { t.set_parameter(p); }), locked);
}

TEST(TesselTemplate, AppendingCircuitsAndTemplates) {
    QCircuit inner;
    inner << H(0) << S(1);
    // Reverses inner and daggers each gate, giving S(1) dagger before H(0) dagger.
    inner.dagger_in_place();
    QCircuit outer;
    outer << X(2) << inner;
    TesselTemplate t;
    t.append(outer);
    QCircuit out;
    t.build_circuit(out, false);
    // The nested circuit is flattened into the template in its daggered order after X.
    EXPECT_EQ(describe(out), (std::vector<std::string>{"X:2:-", "S:1:d", "H:0:d"}));
    for (const auto &g : t.gates()) EXPECT_FALSE(g.is_variational());

    // A template appended to itself doubles once.
    t.append(t);
    // Three gates appended to themselves give six; the template does not keep growing while it is
    // read.
    EXPECT_EQ(t.size(), 6u);

    // Appending another template stops at its first refused gate.
    auto p = shaped({1});
    auto q = shaped({1});
    TesselTemplate source;
    source.append(X(0));
    source.append(variational_rx(0, leaf(p, 0)));
    TesselTemplate target;
    target.set_parameter(q);
    EXPECT_THROW(target.append(source), std::runtime_error);
    // X is appended before the variational gate is refused, because that gate reads p rather than
    // q, so target keeps one gate.
    EXPECT_EQ(target.size(), 1u);
}

TEST(TesselTemplate, AnsatzText) {
    auto p = shaped({2});
    // Element 0 is labelled, so expressions of it print "theta", while unlabelled element 1 prints
    // as Param([1]).
    p->set_label({0}, "theta");
    struct Case { VariationalQuantumGate gate; std::string text; };
    // Builds a CP gate through the gate implementation; its ansatz text names it CR.
    const QGate cp = gate_implementation.implement(GateType::CP, {0, 1}, {}, {1.5});
    const Case cases[] = {
        {VariationalQuantumGate(H(0)), "H q[0]\n"},
        {VariationalQuantumGate(RX(1, 0.5)), "RX q[1],(0.50000000)\n"},
        {VariationalQuantumGate(cp), "CR q[0],q[1],(1.50000000)\n"},
        {VariationalQuantumGate(RPHI(2, 0.25, -1.0)), "RPhi q[2],(0.25000000,-1.00000000)\n"},
        {VariationalQuantumGate(H(0).control({2, 3}).dagger()),
         "CONTROL q[2],q[3]\nDAGGER\nH q[0]\nENDDAGGER\nENDCONTROL\n"},
        {VariationalQuantumGate(RPHI(1, 0, 0), {leaf(p, 0) * 2.0, 1.0 / 3.0}, GateType::RPHI),
         "RPhi q[1],(2*theta,0.33333333)\n"},
        {VariationalQuantumGate(cp, {leaf(p, 1) + 0.5}, GateType::CP), "CR q[0],q[1],((Param([1])+0.5))\n"},
        {VariationalQuantumGate(RY(3, 0).control({0}), {leaf(p, 1)}, GateType::RY),
         "CONTROL q[0]\nRY q[3],(Param([1]))\nENDCONTROL\n"},
    };
    TesselTemplate t;
    std::string all;
    for (const auto &c : cases) {
        // The second argument sets the decimal places of constant values, so 8 gives 0.50000000.
        EXPECT_EQ(TesselTemplate::display_ansatz_text(c.gate, 8), c.text);
        t.append(c.gate);
        all += c.text;
    }
    // display joins the ansatz text of every gate in append order.
    EXPECT_EQ(t.display(), all);
    // With 2 places, 0.125 prints as 0.12.
    EXPECT_EQ(TesselTemplate::display_ansatz_text(VariationalQuantumGate(RX(0, 0.125)), 2), "RX q[0],(0.12)\n");
    // An empty template displays as an empty string.
    EXPECT_EQ(TesselTemplate().display(), "");
}
