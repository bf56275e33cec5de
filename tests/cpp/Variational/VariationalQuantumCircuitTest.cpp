#include "Core/Variational/VariationalQuantumCircuit.h"
#include "VariationalTestUtil.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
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

    // An index must name one set exactly: no shorter list, no index past its dimension.
    EXPECT_EQ(message_of<std::out_of_range>([&] { r.at({}); }),
              "invalid vector subscript: the multi-index [] has 0 indices, and this result takes 1 (one per "
              "dimension of [4])");
    EXPECT_EQ(message_of<std::out_of_range>([&] { r.at({0, 0}); }),
              "invalid vector subscript: the multi-index [0, 0] has 2 indices, and this result takes 1 (one per "
              "dimension of [4])");

    const TesselResultOld none = s.vqc(data.data(), {2, 0, 2, 3});
    EXPECT_TRUE(none.circuits.empty());
    EXPECT_EQ(none.index.dims, (std::vector<std::uint64_t>{2, 0}));

    // A zero before the last leading axis: the message names the shapes that would be taken.
    EXPECT_EQ(message_of<std::runtime_error>([&] { s.vqc(data.data(), {0, 2, 2, 3}); }),
              "NdArrayBase : failed to set dim_size_s: params of shape (0, 2, 2, 3) count their parameter sets in "
              "the leading axes (0, 2), where a size 0 may stand only last (as in (2, 0, 2, 3)); no sets at all are "
              "params of shape (0, 2, 3)\n");
    EXPECT_EQ(message_of<std::runtime_error>([&] { s.vqc(data.data(), {4, 0, 5, 6}); }),
              "NdArrayBase : failed to set dim_size_s: params of shape (4, 0, 5, 6) count their parameter sets in "
              "the leading axes (4, 0, 5), where a size 0 may stand only last (as in (4, 5, 0, 6)); no sets at all "
              "are params of shape (0, 6)\n");
    // Two zeros: the sizes other than 0 come first and one 0 last; with no other size, only the
    // shape of no sets is offered, never the refused shape itself.
    EXPECT_EQ(message_of<std::runtime_error>([&] { s.vqc(data.data(), {0, 3, 0, 2, 3}); }),
              "NdArrayBase : failed to set dim_size_s: params of shape (0, 3, 0, 2, 3) count their parameter sets in "
              "the leading axes (0, 3, 0), where a size 0 may stand only last (as in (3, 0, 2, 3)); no sets at all "
              "are params of shape (0, 2, 3)\n");
    EXPECT_EQ(message_of<std::runtime_error>([&] { s.vqc(data.data(), {0, 0, 2, 3}); }),
              "NdArrayBase : failed to set dim_size_s: params of shape (0, 0, 2, 3) count their parameter sets in "
              "the leading axes (0, 0), where a size 0 may stand only last; no sets at all are params of shape "
              "(0, 2, 3)\n");
}

// More parameter sets than memory can hold circuits for: the failure says how many circuits and
// how large (2^56 sets are more than a vector holds, so this needs no memory limit).
TEST(VariationalQuantumCircuit, TooManySetsSayHowLargeTheirCircuitsAre) {
    VariationalQuantumCircuit vqc;
    vqc.set_Param({1});
    vqc << variational_rx(0, vqc.Param(Sizes{0}));
    const std::uint64_t sets = std::uint64_t(1) << 56;
    static_assert(sizeof(QCircuit) < 256, "the total below fits in 64 bits");
    const double value = 0.5;  // never read: the circuits are made room for first
    std::string message;
    try {
        vqc(&value, {sets, 1});
    } catch (const std::bad_alloc &e) {
        message = e.what();
    }
    EXPECT_EQ(message, "Tessel : cannot allocate the circuits of 72057594037927936 parameter sets: 72057594037927936 "
                       "circuits of " + std::to_string(sizeof(QCircuit)) + " bytes = " +
                           std::to_string(sets * sizeof(QCircuit)) + " bytes before their 1 gates each");
    // The circuit evaluates as before afterwards.
    const TesselResultOld r = vqc(&value, {1, 1});
    EXPECT_EQ(angles(r.at({0})), std::vector<double>{0.5});
}

// The layouts a parameter array may have for a [2, 3] Parameter (T = 6): trailing axes equal to
// the dims or one trailing axis of 6, the leading axes counting the sets; every other shape is
// refused by name before anything is bound, however many values it holds.
TEST(VariationalQuantumCircuit, EvaluationLayouts) {
    SixAngles s;
    const auto data = iota(48);
    struct Case { Sizes shape; std::vector<std::uint64_t> index; std::size_t sets; };
    const Case accepted[] = {
        {{2, 3}, {1}, 1},       {{6}, {1}, 1},           {{1, 6}, {1}, 1},     {{1, 2, 3}, {1}, 1},
        {{4, 2, 3}, {4}, 4},    {{4, 6}, {4}, 4},        {{2, 4, 6}, {2, 4}, 8}, {{2, 2, 2, 3}, {2, 2}, 4},
        {{8, 6}, {8}, 8},
    };
    for (const auto &c : accepted) {
        SCOPED_TRACE(shape_text(c.shape));
        const TesselResultOld r = s.vqc(data.data(), c.shape);
        ASSERT_EQ(r.circuits.size(), c.sets);
        EXPECT_EQ(r.index.dims, c.index);
        for (std::size_t k = 0; k < c.sets; ++k)
            EXPECT_EQ(angles(r.circuits[k]), std::vector<double>(data.begin() + 6 * k, data.begin() + 6 * k + 6));
    }

    const std::string advice = " do not fit the parameter of dims [2, 3]; give an array of shape (..., 2, 3) or "
                               "(..., 6), its leading axes counting the parameter sets.";
    const Sizes refused[] = {{3}, {}, {12}, {4, 2, 2}, {3, 2}, {2, 6, 2}, {4, 3, 2}, {6, 2}, {2, 3, 1}, {8, 3}};
    SixAngles fresh;
    for (const auto &shape : refused) {
        SCOPED_TRACE(shape_text(shape));
        EXPECT_EQ(message_of<std::runtime_error>([&] { fresh.vqc(data.data(), shape); }),
                  "Tessel : params of shape " + shape_text(shape) + advice);
        EXPECT_FALSE(fresh.vqc.parameter()->is_bound());
    }
}

// Where both readings fit, the Parameter's own dims win, so the leading shape is the one a
// Parameter-shaped set implies; a Parameter without dims takes the whole shape as leading.
TEST(VariationalQuantumCircuit, LeadingDimsOfAParamsShape) {
    using U = std::vector<std::uint64_t>;
    struct Case { U dims, shape; bool fits; U leading; };
    const Case cases[] = {
        {{1, 3}, {4, 1, 3}, true, {4}},  {{1, 3}, {4, 3}, true, {4}},     {{1, 3}, {3}, true, {}},
        {{3, 1}, {2, 3}, true, {2}},     {{3, 1}, {3, 1}, true, {}},      {{3, 1}, {1, 3}, true, {1}},
        {{2, 3}, {6, 2, 3}, true, {6}},  {{2, 3}, {3, 2}, false, {}},     {{2}, {5}, false, {}},
        {{}, {2, 3}, true, {2, 3}},      {{3, 0}, {5, 3, 0}, true, {5}},  {{2, 3}, {}, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(dims_text(c.dims) + " " + shape_text(c.shape));
        U leading{99};
        EXPECT_EQ(params_leading_dims(c.dims, c.shape, leading), c.fits);
        if (c.fits) { EXPECT_EQ(leading, c.leading); }
    }
}

TEST(VariationalQuantumCircuit, EvaluationRefusals) {
    SixAngles s;
    const auto data = iota(24);
    EXPECT_EQ(message_of<std::runtime_error>([&] { s.vqc(nullptr, {2, 3}); }), "NdArray: No data to bind");

    // A Parameter of one dimension: (N, T) and (T,) are the same layouts.
    VariationalQuantumCircuit line;
    line.set_Param({2});
    line << variational_rx(0, line.Param(Sizes{0})) << variational_rx(1, line.Param(Sizes{1}));
    const TesselResultOld rows = line(data.data(), {3, 2});
    ASSERT_EQ(rows.circuits.size(), 3u);
    EXPECT_EQ(angles(rows.circuits[1]), (std::vector<double>{2, 3}));
    EXPECT_THROW(line(data.data(), {2, 3}), std::runtime_error);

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
    copy.set_Param({2, 3}, {"r", "c"});
    EXPECT_EQ(vqc.circuit_template()->size(), 1u);
    EXPECT_EQ(vqc.parameter()->dim_labels(), (std::vector<std::string>{"r", "c"}));
    EXPECT_TRUE(copy.pre_split());
    EXPECT_FALSE(VariationalQuantumCircuit(false).pre_split());
}

// Placeholders and labels name elements by flat position, so once one exists the dims may be
// set again only unchanged; before that they may change freely.
TEST(VariationalQuantumCircuit, DimsAreFixedOncePlaceholdersExist) {
    VariationalQuantumCircuit free;
    free.set_Param({2, 3});
    free << H(0);  // fixed gates name no element
    free.set_Param({3, 2});
    free.set_Param({4}, {"only"});
    EXPECT_EQ(free.get_Param_dims(), (Sizes{4}));

    const std::string refusal = "Parameter: Error, set_dims, can't change the dims from [2, 3] to [3, 2] once "
                                "placeholders or labels of its elements exist: they keep their flat positions, which "
                                "would name other elements. Set the dims before calling Param.";
    VariationalQuantumCircuit vqc;
    vqc.set_Param({2, 3});
    const ParamExpression p10 = vqc.Param(Sizes{1, 0});
    EXPECT_EQ(message_of<std::runtime_error>([&] { vqc.set_Param({3, 2}); }), refusal);
    EXPECT_THROW(vqc.set_Param({6}), std::runtime_error);
    EXPECT_THROW(vqc.set_Param({3, 2}, {"a", "b"}), std::runtime_error);
    EXPECT_EQ(vqc.get_Param_dims(), (Sizes{2, 3}));
    vqc.set_Param({2, 3});                 // the same dims again
    vqc.set_Param({2, 3}, {"row", "col"}); // also with labels
    vqc.set_Param({});                     // an empty list changes nothing
    EXPECT_EQ(p10.to_string(), "Param([1,0])");

    // A placeholder arriving through append, or a label, fixes the dims too.
    VariationalQuantumCircuit sub, host, labelled;
    sub.set_Param({1});
    sub << variational_rx(0, sub.Param(Sizes{0}));
    host.set_Param({2});
    host.append(sub, position_map{{0, 1}});
    EXPECT_THROW(host.set_Param({3}), std::runtime_error);
    labelled.set_Param({2});
    labelled.parameter()->set_label({1}, "w");
    EXPECT_THROW(labelled.set_Param({4}), std::runtime_error);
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
