#include "Core/Variational/VariationalQuantumCircuit.h"
#include "VariationalTestUtil.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Arvane3;
using namespace variational_test;
using TSLParamSystem::ParamExpression;
using TSLParamSystem::Variable;
using Sizes = std::vector<std::size_t>;

namespace {

std::vector<double> angles(const QCircuit &circuit) {
    std::vector<double> out;
    for (const QGate &g : circuit.gate_operations(false))
        for (double v : g.parameters()) out.push_back(v);
    return out;
}

// A circuit over a [2, 3] Parameter whose six gates read its six elements in order.
struct SixAngles {
    VariationalQuantumCircuit vqc;
    SixAngles() {
        vqc.set_Param({2, 3});
        for (std::size_t i = 0; i < 2; ++i)
            for (std::size_t j = 0; j < 3; ++j) vqc << variational_rx(i * 3 + j, vqc.Param(Sizes{i, j}));
    }
};

std::vector<double> iota(std::size_t n) {
    std::vector<double> v(n);
    std::iota(v.begin(), v.end(), 0.0);
    return v;
}

} // namespace

TEST(VariationalQuantumCircuit, EvaluationShapes) {
    SixAngles s;
    const auto data = iota(24);
    const TesselResultOld r = s.vqc(data.data(), {4, 2, 3});
    ASSERT_EQ(r.circuits.size(), 4u);
    EXPECT_EQ(r.index.dims, (std::vector<std::uint64_t>{4}));
    EXPECT_TRUE(r.expectations.empty());
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_EQ(angles(r.circuits[k]), std::vector<double>(data.begin() + 6 * k, data.begin() + 6 * k + 6));
    EXPECT_EQ(angles(r.at({2})), angles(r.circuits[2]));
    EXPECT_THROW(r.at({4}), IndexOutOfBoundsException);

    const TesselResultOld one = s.vqc(data.data(), {2, 3});
    ASSERT_EQ(one.circuits.size(), 1u);
    EXPECT_EQ(one.index.dims, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(angles(one.at({0})), iota(6));
    EXPECT_EQ(angles(one.at({})), iota(6));

    // Trailing dimensions are not compared with the Parameter's; only its total counts.
    const TesselResultOld wide = s.vqc(data.data(), {4, 6});
    ASSERT_EQ(wide.circuits.size(), 1u);
    EXPECT_EQ(angles(wide.circuits[0]), iota(6));

    const TesselResultOld none = s.vqc(data.data(), {2, 0, 2, 3});
    EXPECT_TRUE(none.circuits.empty());
    EXPECT_EQ(none.index.dims, (std::vector<std::uint64_t>{2, 0}));

    EXPECT_EQ(message_of<std::runtime_error>([&] { s.vqc(data.data(), {0, 2, 2, 3}); }),
              "NdArrayBase : failed to set dim_size_s\n");
}

TEST(VariationalQuantumCircuit, EvaluationRefusals) {
    SixAngles s;
    const auto data = iota(24);
    EXPECT_EQ(message_of<std::out_of_range>([&] { s.vqc(data.data(), {3}); }), "invalid vector subscript");
    EXPECT_FALSE(s.vqc.parameter()->is_bound());

    // Four sets of six values need 24 values; a [4, 2, 2] array holds 16.
    EXPECT_EQ(message_of<std::runtime_error>([&] { s.vqc(data.data(), {4, 2, 2}); }),
              "Tessel : the params hold fewer values than the parameter sets need (number of sets times the total of "
              "parameter which self used).");
    EXPECT_FALSE(s.vqc.parameter()->is_bound());
    EXPECT_THROW(s.vqc(data.data(), {std::size_t(1) << 62, 8, 2, 3}), std::runtime_error);

    EXPECT_EQ(message_of<std::runtime_error>([&] { s.vqc(nullptr, {2, 3}); }), "NdArray: No data to bind");

    VariationalQuantumCircuit unshaped;
    unshaped << H(0);
    EXPECT_EQ(message_of<std::runtime_error>([&] { unshaped(data.data(), {}); }),
              "NdArray: Before bind data,should set dims first");
}

TEST(VariationalQuantumCircuit, LastSetOutlivesTheCallersBuffer) {
    SixAngles s;
    const ParamExpression e = s.vqc.Param(Sizes{1, 2}) * 2.0;
    {
        auto buffer = std::make_unique<std::vector<double>>(iota(12));
        s.vqc(buffer->data(), {2, 2, 3});
        (*buffer)[11] = -100.0;  // changed and then released after the call
    }
    ParamExpression copy = e;
    copy.calculate_expression_val();
    EXPECT_EQ(copy.get_expression_val(), 22.0);
}

TEST(VariationalQuantumCircuit, ParamForms) {
    VariationalQuantumCircuit vqc;
    EXPECT_TRUE(vqc.get_Param_dims().empty());
    EXPECT_EQ(vqc.mutable_parameter_total(), 0u);
    vqc.set_Param({2, 3}, {"row", "col"});
    EXPECT_EQ(vqc.get_Param_dims(), (Sizes{2, 3}));
    EXPECT_EQ(vqc.mutable_parameter_total(), 6u);

    const ParamExpression a = vqc.Param(Sizes{1, 2}, "w");
    const ParamExpression b = vqc.Param("w");
    Variable va, vb;
    ASSERT_TRUE(a.is_variable(va));
    ASSERT_TRUE(b.is_variable(vb));
    EXPECT_EQ(va.position, 5u);
    EXPECT_EQ(vb.position, 5u);
    EXPECT_EQ(va.parameter, vqc.parameter());
    EXPECT_NE(a.node_ptr(), b.node_ptr());
    EXPECT_EQ(a.to_string(), "w");

    EXPECT_EQ(message_of<std::runtime_error>([&] { vqc.Param(Sizes{2, 0}); }), "Tessel Param: index out of bounds");
    EXPECT_EQ(message_of<std::runtime_error>([&] { vqc.Param(Sizes{2, 0}, "z"); }), "Tessel Param: index out of bounds");
    EXPECT_EQ(message_of<std::runtime_error>([&] { vqc.Param(Sizes{0, 0}, "w"); }),
              "Can't set same label to different data element of the parameter");
    EXPECT_EQ(message_of<std::out_of_range>([&] { vqc.Param(Sizes{0, 0, 0}); }), "invalid vector subscript");
    EXPECT_EQ(message_of<std::runtime_error>([&] { vqc.Param(std::string("nope")); }),
              "Parameter: Error, pos_at, no element with label(nope)");

    // Copies share the Parameter and the template.
    VariationalQuantumCircuit copy = vqc;
    copy << H(0);
    copy.set_Param({4});
    EXPECT_EQ(vqc.circuit_template()->size(), 1u);
    EXPECT_EQ(vqc.mutable_parameter_total(), 4u);
    EXPECT_TRUE(copy.pre_split());
    EXPECT_FALSE(VariationalQuantumCircuit(false).pre_split());
}

TEST(VariationalQuantumCircuit, GatesFromAnotherCircuitAreRefused) {
    VariationalQuantumCircuit a, b;
    a.set_Param({1});
    b.set_Param({1});
    a << H(0);
    EXPECT_EQ(message_of<std::runtime_error>([&] { a << variational_rx(0, b.Param(Sizes{0})); }),
              "TesselTemplate::append : parameters should be same. ");
    EXPECT_EQ(a.circuit_template()->size(), 1u);
    QCircuit c;
    c << X(0) << Y(1);
    a << c << variational_ry(1, a.Param(Sizes{0}));
    EXPECT_EQ(a.circuit_template()->size(), 4u);
}

TEST(VariationalQuantumCircuit, AppendWithPlaceholderPairs) {
    VariationalQuantumCircuit self, sub;
    self.set_Param({3});
    sub.set_Param({2});
    sub << H(0) << variational_rx(0, sub.Param(Sizes{0}) * sub.Param(Sizes{1})) << variational_rz(1, sub.Param(Sizes{1}));

    const std::string prefix = "Tessel.append : the placeholders' map of self and subtsl are invalid.";
    EXPECT_EQ(message_of<std::runtime_error>([&] { self.append(sub, {{sub.Param(Sizes{0}), self.Param(Sizes{1})}}); }),
              prefix + " Should set all placeholders of subtsl");
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                  self.append(sub, {{self.Param(Sizes{0}), sub.Param(Sizes{1})}, {sub.Param(Sizes{1}), self.Param(Sizes{0})}});
              }),
              prefix + "parameters of self and subtsl are error. ParamExpression object with one subtsl's placeholder "
                       "should be at left, and ParamExpression object with one self's placeholder should be at right");
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { self.append(sub, {{sub.Param(Sizes{0}) + 1.0, self.Param(Sizes{0})}}); }),
              prefix + " Here, ParamExpression object should just have only one placeholder ");
    EXPECT_EQ(message_of<std::runtime_error>([&] { self.append(sub, position_map{{0, 0}, {1, 3}}); }),
              "Tessel.append : the dict for mapping placeholders of self and subtsl are invalid.");
    EXPECT_EQ(message_of<std::runtime_error>([&] { self.append(sub, position_map{{2, 0}}); }),
              "Tessel.append : the dict for mapping placeholders of self and subtsl are invalid.");
    EXPECT_EQ(self.circuit_template()->size(), 0u);

    // A later pair for the same sub element replaces the earlier one.
    self.append(sub, {{sub.Param(Sizes{0}), self.Param(Sizes{0})},
                      {sub.Param(Sizes{1}), self.Param(Sizes{0})},
                      {sub.Param(Sizes{1}), self.Param(Sizes{2})}});
    ASSERT_EQ(self.circuit_template()->size(), 3u);
    EXPECT_EQ(self.circuit_template()->gates()[1].parameter(), self.parameter());
    EXPECT_EQ(self.display_ansatz(), "H q[0]\nRX q[0],(Param([0])*Param([2]))\nRZ q[1],(Param([2]))\n");

    const std::vector<double> data{2.0, 100.0, 3.0};
    const TesselResultOld r = self(data.data(), {3});
    EXPECT_EQ(angles(r.circuits[0]), (std::vector<double>{6.0, 3.0}));

    // The sub-circuit is unchanged and still reads its own Parameter.
    EXPECT_EQ(sub.circuit_template()->gates()[1].parameter(), sub.parameter());
}

TEST(VariationalQuantumCircuit, AppendToItself) {
    VariationalQuantumCircuit vqc;
    vqc.set_Param({2});
    vqc << H(0) << variational_rx(1, vqc.Param(Sizes{0}));
    vqc.append(vqc, {{vqc.Param(Sizes{0}), vqc.Param(Sizes{1})}, {vqc.Param(Sizes{1}), vqc.Param(Sizes{0})}});
    ASSERT_EQ(vqc.circuit_template()->size(), 4u);
    const std::vector<double> data{0.25, 0.75};
    EXPECT_EQ(angles(vqc(data.data(), {2}).circuits[0]), (std::vector<double>{0.25, 0.75}));

    // A copy shares the template: appending it to the original also appends each gate once.
    VariationalQuantumCircuit copy = vqc;
    vqc.append(copy, position_map{{0, 0}, {1, 1}});
    EXPECT_EQ(vqc.circuit_template()->size(), 8u);
}

TEST(VariationalQuantumCircuit, DisplayAnsatzWritesToStandardOutput) {
    VariationalQuantumCircuit empty;
    testing::internal::CaptureStdout();
    EXPECT_EQ(empty.display_ansatz(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    VariationalQuantumCircuit vqc;
    vqc.set_Param({1});
    vqc << CNOT(0, 1) << variational_ry(1, vqc.Param(Sizes{0}, "a") * 0.5);
    testing::internal::CaptureStdout();
    const std::string text = vqc.display_ansatz();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), text);
    EXPECT_EQ(text, "CNOT q[0],q[1]\nRY q[1],(0.5*a)\n");
}
