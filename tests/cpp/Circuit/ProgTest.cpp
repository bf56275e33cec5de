/*
 * Tests QProg as a value and through its views. A program holds a list of nodes, where each node
 * is one of five alternatives picked by index: a QGate, a circuit, a Karus channel, a Measurement
 * or a nested QProg. Appending a node updates a register of the qubits in use. The views (flatten,
 * flatten_static, gate_operations, measure_nodes, to_circuit) walk those nodes in order. The tests
 * also cover the Measurement and Karus values, the four condition checkers with their branch and
 * reset rules, and the limit on how deeply programs can be nested.
 */
#include "Core/QuantumCircuit/QProg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Arvane3;
using Qubits = std::vector<std::uint64_t>;

namespace {

// "G:name", "M:qubit", "K:first qubit", "P:name" per node.
std::vector<std::string> describe(const std::vector<QProgNode> &nodes) {
    std::vector<std::string> out;
    for (const auto &node : nodes) {
        // A valueless node has index std::variant_npos, which matches no case, so it adds no
        // entry.
        switch (node.index()) {
        // Gates are tagged with their name plus their first target qubit, so H on qubit 0 becomes
        // "G:H0". Circuit nodes at index 1 are tagged by name, as "C:".
        case 0: out.push_back("G:" + std::get<0>(node).name() + std::to_string(std::get<0>(node).target_qubits()[0])); break;
        case 1: out.push_back("C:" + std::get<1>(node).name); break;
        case 2: out.push_back("K:" + std::to_string(std::get<2>(node).qubits()[0])); break;
        case 3: out.push_back("M:" + std::to_string(std::get<3>(node).qubit())); break;
        case 4: out.push_back("P:" + std::get<4>(node).name); break;
        }
    }
    return out;
}

std::vector<std::string> names(const std::vector<QGate> &gates) {
    std::vector<std::string> out;
    // This reads target_qubits()[0], so every gate passed in needs at least one target. RY on
    // qubit 4 becomes "RY4".
    for (const auto &g : gates) out.push_back(g.name() + std::to_string(g.target_qubits()[0]));
    return out;
}

// A one-operator Karus on qubit q, used only to fill a channel node at a chosen qubit.
Karus channel(std::uint64_t q) { return Karus({q}, {{1.0, 0.0, 0.0, 1.0}}); }

} // namespace

TEST(QProgValue, ConstructionNamesAndRegister) {
    QProg a;
    EXPECT_TRUE(a.nodes.empty());
    // A new program reserves room for at least 2000 nodes before anything is appended.
    EXPECT_GE(a.nodes.capacity(), 2000u);
    EXPECT_TRUE(a.qubits().empty());
    EXPECT_EQ(a.qubits_num(), 0u);
    EXPECT_FALSE(a.dynamic);
    EXPECT_EQ(a.checker.index(), 0u);
    const std::string prefix = "QProg_";
    // Names are "QProg_" followed by a counter that each new program takes in turn. That is why b,
    // built right after a, carries a's number plus one.
    ASSERT_EQ(a.name.rfind(prefix, 0), 0u);
    QProg b;
    EXPECT_EQ(std::stoi(b.name.substr(prefix.size())), std::stoi(a.name.substr(prefix.size())) + 1);

    a << H(5);
    // qubits() lists qubits in order of first use, while qubits_num() is the highest index plus
    // one: H(5) gives 6, and X(5) after it changes nothing.
    EXPECT_EQ(a.qubits(), (Qubits{5}));
    EXPECT_EQ(a.qubits_num(), 6u);
    a << X(5);
    EXPECT_EQ(a.qubits_num(), 6u);
    a << Measurement(2, {2, 0}) << channel(7) << CNOT(1, 5);
    // The measurement adds qubit 2, the channel adds 7 and CNOT(1, 5) adds only its new qubit 1,
    // which gives {5, 2, 7, 1}. With 7 as the highest qubit, the count becomes 8.
    EXPECT_EQ(a.qubits(), (Qubits{5, 2, 7, 1}));
    EXPECT_EQ(a.qubits_num(), 8u);
    // All five appended nodes have been scanned into the register.
    EXPECT_EQ(a.quantum_register.scanned_operations, 5u);

    QProg copy(a);
    // Copying and assigning keep the source's name rather than drawing a new number.
    EXPECT_EQ(copy.name, a.name);
    EXPECT_TRUE(copy.quantum_register.up_to_date);
    b = a;
    EXPECT_EQ(b.name, a.name);
    EXPECT_EQ(b.nodes.size(), 5u);

    QCircuit c;
    c << H(3) << CNOT(3, 4);
    // A program built from a circuit wraps it whole as a single circuit node that keeps the
    // circuit's name.
    QProg from_circuit(c);
    ASSERT_EQ(from_circuit.nodes.size(), 1u);
    EXPECT_EQ(from_circuit.nodes[0].index(), 1u);
    EXPECT_EQ(std::get<1>(from_circuit.nodes[0]).name, c.name);
    EXPECT_EQ(from_circuit.qubits(), c.qubits());

    QProg outer;
    QProg inner;
    inner << H(9);
    outer << H(1) << QProgNode(inner);
    // Qubits of a nested program count toward the outer program's register.
    EXPECT_EQ(outer.qubits(), (Qubits{1, 9}));
}

TEST(QProgViews, FlattenGatesMeasurementsAndCircuits) {
    QCircuit c;
    c << RX(3, 0.2) << RY(4, 0.1);
    // dagger_in_place reverses the gate order and marks each gate dagger. That is why RY4 comes
    // before RX3 below, and why both report is_dagger().
    c.dagger_in_place();
    QProg inner;
    inner << X(1) << channel(6) << Measurement(8, {8, 1});
    QProg p;
    p << H(0) << Measurement(0, {0, 0}) << c << QProgNode(inner) << channel(2) << Measurement(5, {5, 2});

    // Both flatten views open circuits and nested programs in place and keep their order, so the
    // nested program's measurement M:8 appears between its channel and the outer channel.
    const std::vector<std::string> flat{"G:H0", "M:0", "G:RY4", "G:RX3", "G:X1", "K:6", "M:8", "K:2", "M:5"};
    EXPECT_EQ(describe(p.flatten()), flat);
    EXPECT_EQ(describe(p.flatten_static()), flat);
    const auto gates = p.gate_operations(false);
    EXPECT_EQ(names(gates), (std::vector<std::string>{"H0", "RY4", "RX3", "X1"}));
    EXPECT_TRUE(gates[1].is_dagger() && gates[2].is_dagger());
    // measure_nodes looks only at top-level nodes, so the nested M:8 is missing here, and a
    // program whose only node is a nested program gives an empty list.
    EXPECT_EQ(describe(p.measure_nodes()), (std::vector<std::string>{"M:0", "M:5"}));
    const QCircuit as_circuit = p.to_circuit();
    EXPECT_EQ(names(as_circuit.gate_operations(false)), names(gates));
    // to_circuit holds the same gates in the same order but builds a new circuit with its own
    // name.
    EXPECT_NE(as_circuit.name, c.name);

    QProg only_nested;
    only_nested << QProgNode(inner);
    EXPECT_TRUE(only_nested.measure_nodes().empty());
}

TEST(QProgViews, TwoQubitFilterAndDynamicRefusal) {
    QProg p;
    p << H(0) << CNOT(0, 1) << X(2).control({0, 1});
    // With true, only gates acting on exactly two qubits are kept. H has one qubit and X with two
    // controls has three, so only CNOT passes.
    const auto two = p.gate_operations(true);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0].name(), "CNOT");

    QProg dynamic_program;
    dynamic_program << X(3);
    dynamic_program.dynamic = true;
    QProg holder;
    holder << H(0) << QProgNode(dynamic_program);
    // flatten_static keeps a program marked dynamic as a single index-4 node, with its contents
    // untouched.
    const auto nodes = holder.flatten_static();
    ASSERT_EQ(nodes.size(), 2u);
    ASSERT_EQ(nodes[1].index(), 4u);
    EXPECT_EQ(std::get<4>(nodes[1]).name, dynamic_program.name);
    EXPECT_EQ(std::get<4>(nodes[1]).nodes.size(), 1u);
    EXPECT_EQ(holder.flatten().size(), 2u);  // flatten opens it like any other program

    // Both the dynamic program itself and any program containing one refuse gate_operations and
    // to_circuit, with the exact message text, including its trailing space.
    for (const QProg *prog : {&dynamic_program, &holder}) {
        try {
            prog->gate_operations(false);
            FAIL();
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Dynamic Circuit can not use gate_operations() ");
        }
        EXPECT_THROW(prog->to_circuit(), std::runtime_error);
    }
}

TEST(QProgViews, ValuelessNodeIsReported) {
    struct Thrower {
        Thrower() = default;
        Thrower(const Thrower &) { throw std::runtime_error("copy"); }
        operator QGate() const { throw std::runtime_error("convert"); }
    };
    QProg p;
    p << H(0);
    // Assigning a different alternative whose construction throws leaves the node valueless.
    try {
        p.nodes[0].emplace<3>(Measurement(0, {0, 0}));
        p.nodes[0].emplace<0>(Thrower{});
    } catch (const std::runtime_error &) {
    }
    ASSERT_TRUE(p.nodes[0].valueless_by_exception());
    // Clearing the register's scan state forces update_qubits and the views to reach node 0 again
    // rather than rely on the earlier scan.
    p.quantum_register.up_to_date = false;
    p.quantum_register.scanned_operations = 0;
    // The unary plus turns each captureless lambda into a plain function pointer, so the list has
    // a single element type. Each walk reaches the valueless node and throws bad_variant_access
    // with the fixed text.
    for (auto call : {+[](QProg &q) { q.flatten(); }, +[](QProg &q) { q.flatten_static(); },
                      +[](QProg &q) { q.gate_operations(false); }, +[](QProg &q) { q.update_qubits(); }}) {
        try {
            call(p);
            FAIL();
        } catch (const std::bad_variant_access &e) {
            EXPECT_STREQ(e.what(), "bad variant access");
        }
    }
    // measure_nodes skips the valueless node instead of throwing.
    EXPECT_TRUE(p.measure_nodes().empty());
}

TEST(Measurement, DefaultsAndReadout) {
    Measurement m(4, {4, 2});
    EXPECT_EQ(m.qubit(), 4u);
    EXPECT_EQ(m.qubit_cbit(), (std::pair<std::uint64_t, std::uint64_t>{4, 2}));
    EXPECT_EQ(m.qubits(), (Qubits{4}));
    // A new measurement's readout matrix is the 2×2 identity until it is set.
    EXPECT_EQ(m.readout_matrix(), (Measurement::ReadoutMatrix{{1.0, 0.0}, {0.0, 1.0}}));
    m.set_readout_matrix({{0.9, 0.1}, {0.2, 0.8}});
    EXPECT_EQ(m.readout_matrix()[1][0], 0.2);
    m.set_readout_matrix(m.readout_matrix());
    EXPECT_EQ(m.readout_matrix()[0][0], 0.9);
    Measurement copy = m;
    EXPECT_EQ(copy.readout_matrix(), m.readout_matrix());

    Karus k({1, 3}, {{1.0, 0.0}, {0.0, 1.0}});
    EXPECT_EQ(k.qubits(), (Qubits{1, 3}));
    EXPECT_EQ(k.operators().size(), 2u);
}

TEST(ConditionCheckers, BranchSequencesAndResets) {
    ConditionChecker fresh;
    ASSERT_EQ(fresh.index(), 0u);
    auto &if_default = std::get<QIfChecker>(fresh);
    EXPECT_EQ(if_default.select_branch(0), -1);
    EXPECT_EQ(if_default.remaining, 0);
    if_default.reset();
    EXPECT_EQ(if_default.remaining, 1);

    QIfChecker with_else;
    // Keys map a measured value to a branch index, and 2147483647 acts as the else key. Value 3
    // selects branch 1 and uses up the single evaluation, so the repeat gives -1. After reset,
    // value 5 has no key of its own and falls to the else branch 0.
    with_else.branches = {{3, 1}, {2147483647, 0}};
    EXPECT_EQ(with_else.select_branch(3), 1);
    EXPECT_EQ(with_else.select_branch(3), -1);
    with_else.reset();
    EXPECT_EQ(with_else.select_branch(5), 0);

    QSwitchChecker no_else;
    no_else.branches = {{3, 1}};
    no_else.reset();
    // A switch without an else key returns -1 for an unmatched value and ends with remaining at 0.
    EXPECT_EQ(no_else.select_branch(5), -1);
    EXPECT_EQ(no_else.remaining, 0);

    QWhileChecker loop;
    loop.branches = {{1, 0}};
    // A while checker returns its branch each time the value matches and -1 once it does not. It
    // ignores remaining, which reset leaves at 0 while the next match still gives branch 0.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(loop.select_branch(1), 0);
    EXPECT_EQ(loop.select_branch(0), -1);
    loop.reset();
    EXPECT_EQ(loop.remaining, 0);
    EXPECT_EQ(loop.select_branch(1), 0);

    QForChecker counted;
    counted.loop_count = 3;
    counted.reset();
    // Once reset, a for checker returns branch 0 for exactly loop_count calls, whatever the value,
    // and then returns -1.
    for (std::uint64_t v : {7u, 0u, 9u}) EXPECT_EQ(counted.select_branch(v), 0);
    EXPECT_EQ(counted.select_branch(1), -1);

    // The base lookup uses up an evaluation only when a branch is found.
    ConditionCheckerBase &base = with_else;
    with_else.reset();
    // The qualified call skips the if-checker's override. With no else handling, value 4 finds no
    // key, so it returns -1 and remaining stays 1.
    EXPECT_EQ(base.ConditionCheckerBase::select_branch(4), -1);
    EXPECT_EQ(with_else.remaining, 1);
    EXPECT_EQ(base.ConditionCheckerBase::select_branch(3), 1);
    EXPECT_EQ(with_else.remaining, 0);
    // Dispatch goes through the derived checker.
    with_else.reset();
    EXPECT_EQ(base.select_branch(4), 0);
}

TEST(ConditionCheckers, VariantCopyAndAssignment) {
    QForChecker counted;
    counted.loop_count = 4;
    counted.remaining = 2;
    counted.checker_kind = 3;
    ConditionChecker target = counted;
    QIfChecker source;
    source.branches = {{1, 2}};
    source.remaining = 0;
    // Assigning a different checker type switches the variant to that alternative and copies its
    // branches and remaining count.
    target = source;
    ASSERT_EQ(target.index(), 0u);
    EXPECT_EQ(std::get<QIfChecker>(target).branches.at(1), 2);
    EXPECT_EQ(std::get<QIfChecker>(target).remaining, 0);

    ConditionChecker for_target = QForChecker{};
    for_target = counted;
    EXPECT_EQ(std::get<QForChecker>(for_target).loop_count, 4);
    EXPECT_EQ(std::get<QForChecker>(for_target).remaining, 2);

    // A program's checker travels with copies, in the state it has reached.
    QProg p;
    p.checker = counted;
    QProg copy(p);
    ASSERT_EQ(copy.checker.index(), 3u);
    // Reset on the copy brings remaining back to loop_count, so 2 becomes 4.
    std::visit([](auto &c) { c.reset(); }, copy.checker);
    EXPECT_EQ(std::get<QForChecker>(copy.checker).remaining, 4);
}

// Nested programs are bounded like nested circuits, so that every walk over them (flattening,
// the qubit refresh, copies, destruction) stays within a thread's stack: a nest at the bound is
// flattened and refreshed; one level more is refused and leaves the program as it was.
TEST(QProgValue, NestingDepthIsBounded) {
    const std::uint64_t bound = QProg::max_nesting_depth;
    QProg nest;
    nest << H(3) << Measurement(3, {3, 0});
    // nest already counts as level 1, and each pass wraps it one level deeper, so after the loop
    // it is exactly bound levels deep.
    for (std::uint64_t level = 2; level <= bound; ++level) {
        QProg parent;
        parent << QProgNode(std::move(nest));
        nest = std::move(parent);
    }
    EXPECT_EQ(describe(nest.flatten()), (std::vector<std::string>{"G:H3", "M:3"}));
    // H and the measurement use qubit 3, so the count is 4.
    EXPECT_EQ(nest.qubits_num(), 4u);
    const QProg copy = nest;
    EXPECT_EQ(copy.gate_operations(false).size(), 1u);

    QProg outer;
    outer << X(0);
    try {
        // Wrapping nest inside outer would make bound + 1 levels. The append throws before
        // changing outer, so outer keeps only its X node.
        outer << QProgNode(nest);
        ADD_FAILURE() << "nesting past the bound was accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "QProg : programs can be nested at most 1000 levels deep; appending this program "
                               "would nest 1001 levels.");
    }
    EXPECT_EQ(outer.nodes.size(), 1u);
    // Its content one level down still fits.
    outer << QProgNode(std::get<4>(nest.nodes[0]));
    EXPECT_EQ(describe(outer.flatten()), (std::vector<std::string>{"G:X0", "G:H3", "M:3"}));
}
