/*
 * Checks how VariationalQuantumGate is built, evaluated and rebound. A gate is built from a fixed
 * QGate plus entries, which may be plain numbers or ParamExpressions. Construction must reject
 * entries whose expressions refer to different Parameters, and this is reported before any
 * mismatch between the entry count and the gate kind. to_qgate evaluates the entries into a
 * concrete QGate. Copies share expression nodes with the original, and rebind moves placeholders
 * onto another Parameter through a position map.
 */
#include "Core/Variational/VariationalQuantumGate.h"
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

// Wraps a constant function expression, which carries no Parameter. The tests use it to show that
// such an expression still counts as a different Parameter when it follows a placeholder.
ParamExpression constant(double k) {
    return ParamExpression(std::make_shared<TSLParamSystem::ConstantFunctionParamExpression>(k));
}

// Compared verbatim with EXPECT_EQ, so the leading space and trailing newline must match the
// thrown text exactly.
const std::string different_parameter = " VariationalQuantumGate: the mutalbe params has different parameter.\n";

} // namespace

TEST(VariationalQuantumGate, FixedAndConstantGates) {
    // The reported kind comes from the H gate itself, not from the RY argument, because the entry
    // list is empty.
    const VariationalQuantumGate fixed(H(0), {}, GateType::RY);
    EXPECT_EQ(fixed.gate_type(), GateType::H);
    EXPECT_FALSE(fixed.is_variational());
    EXPECT_FALSE(fixed.parameter());
    EXPECT_EQ(fixed.to_qgate().gate_type(), GateType::H);

    // Plain numbers alone make the gate variational without attaching a Parameter, and to_qgate
    // returns them in their given order.
    const VariationalQuantumGate constants(U3(1, 0, 0, 0), {0.1, 0.2, 0.3}, GateType::U3);
    EXPECT_TRUE(constants.is_variational());
    EXPECT_FALSE(constants.parameter());
    EXPECT_EQ(constants.to_qgate().parameters(), (std::vector<double>{0.1, 0.2, 0.3}));
    EXPECT_EQ(constants.qubits(), (std::vector<std::uint64_t>{1}));
}

TEST(VariationalQuantumGate, ExpressionEntriesShareOneParameter) {
    auto p1 = shaped({2});
    auto p2 = shaped({2});
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { VariationalQuantumGate(RPHI(0, 0, 0), {leaf(p1, 0), leaf(p2, 0)}, GateType::RPHI); }),
              different_parameter);
    const VariationalQuantumGate same(RPHI(0, 0, 0), {leaf(p1, 0), leaf(p1, 1)}, GateType::RPHI);
    EXPECT_EQ(same.parameter(), p1);

    // A constant expression has no Parameter: refused after a placeholder, accepted before it.
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { VariationalQuantumGate(RPHI(0, 0, 0), {leaf(p1, 0), constant(1.0)}, GateType::RPHI); }),
              different_parameter);
    // Order decides the outcome: a constant expression ahead of the first placeholder is accepted,
    // and the Parameter is taken from the later placeholder.
    const VariationalQuantumGate reversed(RPHI(0, 0, 0), {constant(1.0), leaf(p1, 0)}, GateType::RPHI);
    EXPECT_EQ(reversed.parameter(), p1);
    // Plain numbers never count.
    const VariationalQuantumGate mixed(RPHI(0, 0, 0), {leaf(p1, 0), 2.0}, GateType::RPHI);
    EXPECT_EQ(mixed.parameter(), p1);
}

TEST(VariationalQuantumGate, EntryCountMustMatchTheKind) {
    auto p = shaped({3});
    const std::string msg =
        "VariationalQuantumGate: the number of mutable params should be same with the number of parameters of the "
        "gate type.";
    // RX takes one value, so two entries fail. U3 needs three, so one entry fails, and H takes
    // none.
    EXPECT_EQ(message_of<std::runtime_error>([&] { VariationalQuantumGate(RX(0, 0), {leaf(p, 0), 1.0}, GateType::RX); }),
              msg);
    EXPECT_EQ(message_of<std::runtime_error>([&] { VariationalQuantumGate(U3(0, 0, 0, 0), {leaf(p, 0)}, GateType::U3); }),
              msg);
    EXPECT_EQ(message_of<std::runtime_error>([&] { VariationalQuantumGate(H(0), {leaf(p, 0)}, GateType::H); }), msg);
    EXPECT_NO_THROW(VariationalQuantumGate(U3(0, 0, 0, 0), {leaf(p, 0), leaf(p, 1), leaf(p, 2)}, GateType::U3));
}

TEST(VariationalQuantumGate, MixedParametersAreReportedBeforeTheEntryCount) {
    // Entries on two Parameters (or a constant expression after a placeholder) are refused with
    // the mixed-Parameter message, also when their number does not fit the kind.
    auto p1 = shaped({2});
    auto p2 = shaped({2});
    // Each case passes the gate's own kind, so only the mixed entries can cause the failure.
    struct Case { QGate gate; std::vector<MutableParam> entries; };
    const std::vector<Case> cases = {
        {RX(0, 0), {leaf(p1, 0), leaf(p2, 0)}},
        {RX(0, 0), {leaf(p1, 0), constant(1.0)}},
        {H(0), {leaf(p1, 0), leaf(p2, 1)}},
        {U3(0, 0, 0, 0), {leaf(p1, 0), leaf(p2, 0)}},
        {RPHI(0, 0, 0), {leaf(p1, 0), 1.0, leaf(p2, 1)}},
    };
    // The streamed text names the gate and entry count, which identifies a failing case.
    for (const auto &c : cases)
        EXPECT_EQ(message_of<std::runtime_error>([&] { VariationalQuantumGate(c.gate, c.entries, c.gate.gate_type()); }),
                  different_parameter)
            << c.gate.name() << " with " << c.entries.size() << " entries";
}

TEST(VariationalQuantumGate, EvaluationAndSharedNodes) {
    auto p = shaped({2});
    std::vector<double> data{0.25, 0.0};
    // Evaluation reads the bound buffer at call time. The later change to data[0] is seen, so the
    // vector must outlive any evaluation.
    p->bind_data(data.data());
    // 0.25 * 2.0 = 0.5, which is the single RY angle expected below.
    const ParamExpression e = leaf(p, 0) * 2.0;
    const VariationalQuantumGate g = variational_ry(2, e);
    EXPECT_EQ(g.gate_type(), GateType::RY);

    const QGate q = g.to_qgate();
    EXPECT_EQ(q.gate_type(), GateType::RY);
    EXPECT_EQ(q.name(), "RY");
    EXPECT_EQ(q.target_qubits(), (std::vector<std::uint64_t>{2}));
    EXPECT_TRUE(q.control_qubits().empty());
    EXPECT_FALSE(q.is_dagger());
    EXPECT_EQ(q.parameters(), (std::vector<double>{0.5}));

    // A copy shares the nodes: evaluating it updates what the original's expression reports.
    const VariationalQuantumGate copy = g;
    // The copy is evaluated after data[0] becomes 1.5, giving 1.5 * 2.0 = 3.0. The original's
    // expression then reports 3.0 because the copy shares its nodes.
    data[0] = 1.5;
    copy.to_qgate();
    EXPECT_EQ(std::get<ParamExpression>(g.mutable_params()[0]).get_expression_val(), 3.0);

    EXPECT_EQ(variational_rx(0, e).to_qgate().gate_type(), GateType::RX);
    EXPECT_EQ(variational_rz(0, e).to_qgate().gate_type(), GateType::RZ);
}

TEST(VariationalQuantumGate, Rebind) {
    auto source = shaped({2});
    auto target = shaped({4});
    const VariationalQuantumGate fixed(CNOT(0, 1));
    // A fixed gate has no placeholders, so an empty map is enough and the result stays
    // non-variational.
    const VariationalQuantumGate fixed_copy = fixed.rebind(target, {});
    EXPECT_FALSE(fixed_copy.is_variational());
    EXPECT_FALSE(fixed_copy.parameter());
    EXPECT_EQ(fixed_copy.qubits(), fixed.qubits());
    EXPECT_EQ(fixed_copy.gate_type(), GateType::CNOT);

    const VariationalQuantumGate g(RPHI(1, 0, 0), {leaf(source, 1) + 1.0, 0.5}, GateType::RPHI);
    // The map sends source position 1 to target position 3. With data[3] = 2.0 the first entry
    // evaluates to 2.0 + 1.0 = 3.0, while the plain 0.5 passes through unchanged.
    const VariationalQuantumGate r = g.rebind(target, {{0, 0}, {1, 3}});
    EXPECT_EQ(r.parameter(), target);
    EXPECT_EQ(r.gate_type(), GateType::RPHI);
    std::vector<double> data{0, 0, 0, 2.0};
    target->bind_data(data.data());
    EXPECT_EQ(r.to_qgate().parameters(), (std::vector<double>{3.0, 0.5}));
    // Source position 1 is missing from this map, so rebind throws out_of_range.
    EXPECT_THROW(g.rebind(target, {{0, 0}}), std::out_of_range);
}
