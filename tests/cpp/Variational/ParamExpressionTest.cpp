#include "Core/Variational/ParamExpression.h"
#include "VariationalTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Arvane3;
using namespace variational_test;
using namespace Arvane3::TSLParamSystem;

namespace {

// A Parameter of shape [2] bound to [3, 5]: x is element [0] labelled "x", y element [1].
struct Bound {
    std::shared_ptr<Parameter> p = std::make_shared<Parameter>();
    std::vector<double> data{3.0, 5.0};
    ParamExpression x, y;
    Bound() {
        p->set_dims({2});
        x = make_variable_expression(Variable(p, p->set_label({0}, "x")));
        y = make_variable_expression(Variable(p, p->offset_of({1})));
        p->bind_data(data.data());
    }
    double eval(ParamExpression e) {
        e.calculate_expression_val();
        return e.get_expression_val();
    }
};

// Checks a gradient against central finite differences of `value` around `point`, with a
// tolerance relative to the difference quotient.
void expect_gradient_matches(const std::vector<double> &grad, const std::vector<double> &point,
                             const std::function<double(const std::vector<double> &)> &value, double tolerance) {
    for (std::size_t i = 0; i < point.size(); ++i) {
        const double h = 1e-6;
        auto up = point, down = point;
        up[i] += h;
        down[i] -= h;
        const double fd = (value(up) - value(down)) / (2 * h);
        EXPECT_NEAR(grad[i], fd, tolerance * (1 + std::fabs(fd))) << i;
    }
}

} // namespace

TEST(ParamExpression, TextsAndValues) {
    Bound b;
    const auto &x = b.x;
    const auto &y = b.y;
    struct Case { ParamExpression e; std::string text; double value; };
    const Case cases[] = {
        {x * 0.0, "0", 0.0},
        {x * 1e-16, "0", 0.0},
        {x * -1e-16, "0", 0.0},
        {x * 1e-15, "1e-15*x", 3e-15},
        {x * 2.0 + 3.0, "(2*x+3)", 9.0},
        {x + 3.0, "(x+3)", 6.0},
        {x * y * x, "x*Param([1])*x", 45.0},
        {x * (y + 1.0), "x*(Param([1])+1)", 18.0},
        {(x + y) * 0.5, "0.5*(x+Param([1]))", 4.0},
        {x * -2.0, "-2*x", -6.0},
        {x * 1e-7, "1e-07*x", 3e-7},
        {x * 1234567.0, "1.23457e+06*x", 3703701.0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.e.to_string(), c.text);
        EXPECT_DOUBLE_EQ(b.eval(c.e), c.value) << c.text;
    }
    // Factors below 1e-15 give a constant node without a Parameter.
    EXPECT_FALSE((x * 1e-16).parameter());
    EXPECT_EQ((x * 1e-15).parameter(), b.p);
}

TEST(ParamExpression, BackwardAccumulatesIntoTheGradientBuffer) {
    Bound b;
    ParamExpression xx = b.x * b.x;
    xx.calculate_expression_val();
    EXPECT_EQ(xx.get_expression_val(), 9.0);
    xx.calculate_gradient_val(1.0);
    EXPECT_EQ(b.p->gradients(), (std::vector<double>{6.0, 0.0}));

    b.p->bind_data(b.data.data());
    ParamExpression sum2 = (b.x + b.y) * 2.0;
    sum2.calculate_expression_val();
    sum2.calculate_gradient_val(1.0);
    EXPECT_EQ(b.p->gradients(), (std::vector<double>{2.0, 2.0}));

    // d/dx and d/dy of x*y*x + 3x at (3, 5), scaled by g = 0.5.
    b.p->bind_data(b.data.data());
    ParamExpression f = b.x * b.y * b.x + b.x * 3.0;
    f.calculate_expression_val();
    f.calculate_gradient_val(0.5);
    EXPECT_DOUBLE_EQ(b.p->gradients()[0], 0.5 * (2 * 3 * 5 + 3));
    EXPECT_DOUBLE_EQ(b.p->gradients()[1], 0.5 * 9);
}

TEST(ParamExpression, BackwardMatchesFiniteDifferences) {
    auto p = std::make_shared<Parameter>();
    p->set_dims({3});
    auto v = [&](std::uint64_t i) { return make_variable_expression(Variable(p, i)); };
    ParamExpression f = (v(0) * v(1) + v(2) * 0.7) * (v(0) + 2.0) * v(2) + v(1) * -1.5;
    std::vector<double> point{0.3, -1.2, 2.5};
    auto value_at = [&](const std::vector<double> &at) {
        p->bind_data(at.data());
        f.calculate_expression_val();
        return f.get_expression_val();
    };
    p->bind_data(point.data());
    f.calculate_expression_val();
    f.calculate_gradient_val(1.0);
    const std::vector<double> grad = p->gradients();
    expect_gradient_matches(grad, point, value_at, 1e-7);
}

// Random expressions on both sides of the depth at which the walks stop recursing: values
// against a plain evaluation of the same tree, derivatives against finite differences, texts
// and rebinding against the shallow form of the same tree.
TEST(ParamExpression, ShallowAndDeepWalksAgree) {
    auto p = std::make_shared<Parameter>();
    p->set_dims({3});
    std::mt19937 rng(7);
    for (int depth : {10, 63, 64, 65, 66, 200}) {
        SCOPED_TRACE(depth);
        // Grows f one level at a time; `value` mirrors it as a function of the three elements.
        ParamExpression f = make_variable_expression(Variable(p, 0));
        std::function<double(const std::vector<double> &)> value = [](const std::vector<double> &x) { return x[0]; };
        std::string text = "Param([0])";
        for (int level = 1; level < depth; ++level) {
            const std::uint64_t i = rng() % 3;
            const double k = 0.5 + (rng() % 100) / 100.0;
            ParamExpression leaf = make_variable_expression(Variable(p, i));
            const std::string name = "Param([" + std::to_string(i) + "])";
            std::ostringstream number;
            number << k;
            auto prev = value;
            switch (rng() % 4) {
            case 0:
                f = f + leaf;
                value = [=](const std::vector<double> &x) { return prev(x) + x[i]; };
                text = "(" + text + "+" + name + ")";
                break;
            case 1:
                f = leaf * f;
                value = [=](const std::vector<double> &x) { return x[i] * prev(x); };
                text = name + "*" + text;
                break;
            case 2:
                f = f * k;
                value = [=](const std::vector<double> &x) { return prev(x) * k; };
                text = number.str() + "*" + text;
                break;
            default:
                f = f + k;
                value = [=](const std::vector<double> &x) { return prev(x) + k; };
                text = "(" + text + "+" + number.str() + ")";
            }
        }
        ASSERT_EQ(f.node().depth(), static_cast<std::uint32_t>(depth));
        EXPECT_EQ(f.to_string(), text);
        std::vector<double> point{0.9, -0.8, 1.05};
        p->bind_data(point.data());
        f.calculate_expression_val();
        EXPECT_NEAR(f.get_expression_val(), value(point), 1e-9 * (1 + std::fabs(value(point))));
        f.calculate_gradient_val(1.0);
        expect_gradient_matches(p->gradients(), point, value, 1e-5);
        // Rebinding onto the same positions reproduces the text and the value.
        const ParamExpression same = f.rebind(p, {{0, 0}, {1, 1}, {2, 2}});
        EXPECT_EQ(same.to_string(), f.to_string());
        ParamExpression copy = same;
        copy.calculate_expression_val();
        EXPECT_EQ(copy.get_expression_val(), f.get_expression_val());
    }
}

TEST(ParamExpression, ConstantsUnboundAndEmptyHandles) {
    ParamExpression c = ParamExpression(std::make_shared<ConstantFunctionParamExpression>(2.5));
    EXPECT_EQ(c.get_expression_val(), 2.5);  // available without a forward pass

    auto p = std::make_shared<Parameter>();
    p->set_dims({2});
    ParamExpression x = make_variable_expression(Variable(p, 1));
    EXPECT_EQ(x.get_expression_val(), 0.0);  // before any forward pass
    x.calculate_expression_val();
    EXPECT_EQ(x.get_expression_val(), 0.0);  // unbound placeholders read 0.0

    ParamExpression empty;
    const std::string msg = "TSLParamSystem::ParamExpression : the expression is empty.";
    EXPECT_EQ(message_of<std::runtime_error>([&] { empty.calculate_expression_val(); }), msg);
    EXPECT_EQ(message_of<std::runtime_error>([&] { empty.get_expression_val(); }), msg);
    EXPECT_EQ(message_of<std::runtime_error>([&] { empty.calculate_gradient_val(1.0); }), msg);
    EXPECT_EQ(message_of<std::runtime_error>([&] { empty.to_string(); }), msg);
    EXPECT_EQ(message_of<std::runtime_error>([&] { empty.rebind(p, {}); }), msg);
    EXPECT_EQ(message_of<std::runtime_error>([&] { empty + 1.0; }), msg);
    EXPECT_EQ(message_of<std::runtime_error>([&] { empty * 0.0; }), msg);
    EXPECT_EQ(message_of<std::runtime_error>([&] { x + empty; }), msg);
    EXPECT_EQ(message_of<std::runtime_error>([&] { empty * x; }), msg);
    Variable var;
    EXPECT_FALSE(empty.is_variable(var));
    EXPECT_FALSE(empty.parameter());
    ParamExpression copy = empty;
    EXPECT_TRUE(copy.empty());
}

TEST(ParamExpression, ParameterRules) {
    auto p1 = std::make_shared<Parameter>();
    auto p2 = std::make_shared<Parameter>();
    p1->set_dims({2});
    p2->set_dims({2});
    ParamExpression a = make_variable_expression(Variable(p1, 0));
    ParamExpression a2 = make_variable_expression(Variable(p1, 1));
    ParamExpression b = make_variable_expression(Variable(p2, 0));
    ParamExpression k(std::make_shared<ConstantFunctionParamExpression>(1.0));

    EXPECT_EQ(message_of<std::runtime_error>([&] { a + b; }),
              "AddParamExpression : left operand and right operand should have same parameter.");
    EXPECT_EQ(message_of<std::runtime_error>([&] { a * b; }),
              "MulParamExpression : left operand and right operand should have same parameter.");
    EXPECT_EQ((a + a2).parameter(), p1);
    EXPECT_EQ((k + b).parameter(), p2);
    EXPECT_EQ((b * k).parameter(), p2);
    EXPECT_FALSE((k * k).parameter());

    // A placeholder without a Parameter cannot join a node over one.
    ParamExpression orphan = make_variable_expression(Variable(nullptr, 0));
    EXPECT_EQ(message_of<std::runtime_error>([&] { a + orphan; }), "AddParamExpression: collect_variables failed");
    EXPECT_EQ(message_of<std::runtime_error>([&] { a * orphan; }), "MulParamExpression: collect_variables failed");
    EXPECT_EQ(message_of<std::runtime_error>([&] { orphan.calculate_expression_val(); }),
              "TSLParamSystem::Variable::get_val : parameter should be set.");
    EXPECT_EQ(message_of<std::runtime_error>([&] { orphan.calculate_gradient_val(1.0); }),
              "TSLParamSystem::Variable::accumulate_gradient : parameter should be set.");
    EXPECT_EQ(message_of<std::runtime_error>([&] { orphan.to_string(); }),
              "TSLParamSystem::Variable::get_name : parameter should be set.");

    Variable v;
    EXPECT_TRUE(a2.is_variable(v));
    EXPECT_EQ(v.parameter, p1);
    EXPECT_EQ(v.position, 1u);
    EXPECT_FALSE((a2 + 0.0).is_variable(v));
}

TEST(ParamExpression, RebindOntoAnotherParameter) {
    Bound b;
    ParamExpression e = b.x * b.y + 1.0;
    auto target = std::make_shared<Parameter>();
    target->set_dims({5});
    ParamExpression r = e.rebind(target, {{0, 4}, {1, 2}});
    EXPECT_EQ(r.parameter(), target);
    EXPECT_EQ(r.to_string(), "(Param([4])*Param([2])+1)");
    EXPECT_EQ(e.to_string(), "(x*Param([1])+1)");  // the old graph is untouched

    std::vector<double> data{0, 0, 7, 0, 2};
    target->bind_data(data.data());
    r.calculate_expression_val();
    EXPECT_EQ(r.get_expression_val(), 15.0);
    r.calculate_gradient_val(1.0);
    EXPECT_EQ(target->gradients(), (std::vector<double>{0, 0, 2, 0, 7}));

    EXPECT_EQ(message_of<std::out_of_range>([&] { e.rebind(target, {{0, 4}}); }), "invalid map<K, T> key");
}

// Expressions built term by term are chains as deep as the number of terms; every walk over
// them (values, derivatives, text, rebinding and the release of the last handle) must work at
// any depth without exhausting the thread's stack.
TEST(ParamExpression, DeepChainsAreWalkedAndFreedWithoutRecursion) {
    constexpr int depth = 200000;
    Bound b;
    {
        // ((x + 1) * y) + 1) * y ... : value and derivatives known in closed form for y = 1.
        std::vector<double> ones{3.0, 1.0};
        b.p->bind_data(ones.data());
        ParamExpression e = b.x;
        for (int i = 0; i < depth; ++i) e = (i % 2 == 0) ? e + 1.0 : e * b.y;
        e.calculate_expression_val();
        EXPECT_DOUBLE_EQ(e.get_expression_val(), 3.0 + depth / 2);
        e.calculate_gradient_val(1.0);
        EXPECT_DOUBLE_EQ(b.p->gradients()[0], 1.0);
        // d/dy of (...((x+1)y+1)y...) at y = 1: the sum over every product of its operand's value.
        double expected_dy = 0.0;
        for (int k = 1; k <= depth / 2; ++k) expected_dy += 3.0 + k;
        EXPECT_DOUBLE_EQ(b.p->gradients()[1], expected_dy);

        const std::string text = e.to_string();
        EXPECT_EQ(text.substr(0, 4), "((((");
        EXPECT_EQ(text.substr(text.size() - 14), "+1)*Param([1])");
        // "x", then per pair of steps "(" ... "+1)" and "*Param([1])".
        EXPECT_EQ(text.size(), static_cast<std::size_t>(1 + depth / 2 * (4 + 11)));

        // Rebinding builds a new leaf per placeholder reached; a chain with one leaf keeps it linear.
        ParamExpression sum = b.x;
        for (int i = 0; i < depth; ++i) sum = (i % 2 == 0) ? sum * 1.0 : sum + 1.0;
        auto other = std::make_shared<Parameter>();
        other->set_dims({4});
        std::vector<double> four{0.0, 0.0, 0.0, 2.0};
        other->bind_data(four.data());
        ParamExpression moved = sum.rebind(other, {{0, 3}, {1, 2}});
        EXPECT_EQ(moved.parameter(), other);
        EXPECT_EQ(moved.to_string().size(), sum.to_string().size() + 9);  // "x" is now "Param([3])"
        moved.calculate_expression_val();
        EXPECT_DOUBLE_EQ(moved.get_expression_val(), 2.0 + depth / 2);
    }  // the chain and its rebound copy are released here
    ParamExpression scaled = b.x;
    for (int i = 0; i < depth; ++i) scaled = scaled * 1.0;
    scaled = ParamExpression();  // released by assignment as well
    SUCCEED();
}
