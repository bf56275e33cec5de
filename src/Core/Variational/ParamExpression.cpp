#include "Core/Variational/ParamExpression.h"

#include "Core/Utilities/Error.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace Arvane3 {
namespace TSLParamSystem {

namespace {

// Numbers in expression texts use the default stream formatting (six significant digits).
std::string number_text(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Variable

double Variable::get_val() const {
    if (!parameter) throw std::runtime_error("TSLParamSystem::Variable::get_val : parameter should be set.");
    return parameter->value_at(position);
}

void Variable::accumulate_gradient(double g) const {
    if (!parameter)
        throw std::runtime_error("TSLParamSystem::Variable::accumulate_gradient : parameter should be set.");
    parameter->accumulate_gradient_at(position, g);
}

std::string Variable::get_name() const {
    if (!parameter) throw std::runtime_error("TSLParamSystem::Variable::get_name : parameter should be set.");
    std::string label = parameter->label_at(position);
    if (!label.empty()) return label;
    std::ostringstream out;
    out << "Param([";
    const auto indices = parameter->values().unravel_index(position);
    for (std::size_t i = 0; i < indices.size(); ++i) out << (i ? "," : "") << indices[i];
    out << "])";
    return out.str();
}

// ---------------------------------------------------------------------------------------------
// Node interface

void ParamExpressionInterface::collect_variables(const ParamExpression &operand) {
    const ParamExpressionInterface &node = operand.node();
    if (!parameter_) {
        parameter_ = node.parameter();
    } else if (!node.is_constant() && node.parameter() != parameter_) {
        throw std::runtime_error("ParamExpressionInterface::collect_variables : parameters should be same");
    }
    variables_.insert(node.variables().begin(), node.variables().end());
}

// ---------------------------------------------------------------------------------------------
// Handle

ParamExpressionInterface &ParamExpression::node() const {
    if (!node_) throw std::runtime_error("TSLParamSystem::ParamExpression : the expression is empty.");
    return *node_;
}

void ParamExpression::calculate_expression_val() { node().forward(); }

double ParamExpression::get_expression_val() const { return node().value(); }

void ParamExpression::calculate_gradient_val(double g) { node().backward(g); }

std::string ParamExpression::to_string() const { return node().to_string(); }

ParamExpression ParamExpression::rebind(const std::shared_ptr<Parameter> &parameter, const position_map &map) const {
    return node().rebind(parameter, map);
}

bool ParamExpression::is_variable(Variable &variable) const {
    if (!node_ || node_->kind() != VARIABLE_EXPRESSION) return false;
    variable = static_cast<const VariableParamExpression &>(*node_).variable();
    return true;
}

std::shared_ptr<Parameter> ParamExpression::parameter() const {
    return node_ ? node_->parameter() : std::shared_ptr<Parameter>();
}

ParamExpression ParamExpression::operator+(const ParamExpression &other) const {
    return ParamExpression(std::make_shared<AddParamExpression>(*this, other));
}

ParamExpression ParamExpression::operator+(double k) const {
    node();
    return ParamExpression(
        std::make_shared<AddParamExpression>(*this, ParamExpression(std::make_shared<ConstantFunctionParamExpression>(k))));
}

ParamExpression ParamExpression::operator*(const ParamExpression &other) const {
    return ParamExpression(std::make_shared<MulParamExpression>(*this, other));
}

ParamExpression ParamExpression::operator*(double k) const {
    node();
    if (std::fabs(k) < 1e-15) return ParamExpression(std::make_shared<ConstantFunctionParamExpression>(0.0));
    return ParamExpression(std::make_shared<ScalarMulParamExpression>(k, *this));
}

ParamExpression make_variable_expression(const Variable &variable) {
    return ParamExpression(std::make_shared<VariableParamExpression>(variable));
}

// ---------------------------------------------------------------------------------------------
// Sum and product of two expressions

namespace {

// The Parameter of a node over two operands: the one they share, or the one that only one of
// them has. Two different Parameters are refused with `mismatch_message`.
std::shared_ptr<Parameter> common_parameter(const ParamExpression &left, const ParamExpression &right,
                                            const char *mismatch_message) {
    const auto &lp = left.node().parameter();
    const auto &rp = right.node().parameter();
    if (lp && rp && lp != rp) throw std::runtime_error(mismatch_message);
    return lp ? lp : rp;
}

} // namespace

void ParamExpressionInterface::adopt_operands(const ParamExpression &left, const ParamExpression &right,
                                              const char *mismatch_message, const char *collect_failure_message) {
    parameter_ = common_parameter(left, right, mismatch_message);
    try {
        collect_variables(left);
        collect_variables(right);
    } catch (const std::runtime_error &) {
        throw std::runtime_error(collect_failure_message);
    }
    constant_ = left.node().is_constant() && right.node().is_constant();
}

AddParamExpression::AddParamExpression(ParamExpression left, ParamExpression right)
    : ParamExpressionInterface(ADD_EXPRESSION) {
    adopt_operands(left, right, "AddParamExpression : left operand and right operand should have same parameter.",
                   "AddParamExpression: collect_variables failed");
    left_ = std::move(left);
    right_ = std::move(right);
}

void AddParamExpression::forward() {
    left_.node().forward();
    right_.node().forward();
    value_ = left_.node().value() + right_.node().value();
}

void AddParamExpression::backward(double g) {
    left_.node().backward(g);
    right_.node().backward(g);
}

std::string AddParamExpression::to_string() const {
    return "(" + left_.to_string() + "+" + right_.to_string() + ")";
}

ParamExpression AddParamExpression::rebind(const std::shared_ptr<Parameter> &parameter, const position_map &map) const {
    ParamExpression left = left_.rebind(parameter, map);
    ParamExpression right = right_.rebind(parameter, map);
    return ParamExpression(std::make_shared<AddParamExpression>(std::move(left), std::move(right)));
}

MulParamExpression::MulParamExpression(ParamExpression left, ParamExpression right)
    : ParamExpressionInterface(MUL_EXPRESSION) {
    adopt_operands(left, right, "MulParamExpression : left operand and right operand should have same parameter.",
                   "MulParamExpression: collect_variables failed");
    left_ = std::move(left);
    right_ = std::move(right);
}

void MulParamExpression::forward() {
    left_.node().forward();
    right_.node().forward();
    value_ = left_.node().value() * right_.node().value();
}

void MulParamExpression::backward(double g) {
    // The product rule needs both operands' current values, so the subtree is refreshed first.
    forward();
    const double right_value = right_.node().value();
    right_.node().backward(g * left_.node().value());
    left_.node().backward(g * right_value);
}

std::string MulParamExpression::to_string() const { return left_.to_string() + "*" + right_.to_string(); }

ParamExpression MulParamExpression::rebind(const std::shared_ptr<Parameter> &parameter, const position_map &map) const {
    ParamExpression left = left_.rebind(parameter, map);
    ParamExpression right = right_.rebind(parameter, map);
    return ParamExpression(std::make_shared<MulParamExpression>(std::move(left), std::move(right)));
}

// ---------------------------------------------------------------------------------------------
// Real factor times an expression

ScalarMulParamExpression::ScalarMulParamExpression(double factor, ParamExpression operand)
    : ParamExpressionInterface(SCALAR_MUL_EXPRESSION), factor_(factor), operand_(std::move(operand)) {
    parameter_ = operand_.node().parameter();
    try {
        collect_variables(operand_);
    } catch (const std::runtime_error &) {
        throw std::runtime_error("ScalarMulParamExpression: collect_variables failed");
    }
    constant_ = std::fabs(factor_) < 1e-20 || operand_.node().is_constant();
}

void ScalarMulParamExpression::forward() {
    operand_.node().forward();
    value_ = factor_ * operand_.node().value();
}

void ScalarMulParamExpression::backward(double g) { operand_.node().backward(g * factor_); }

std::string ScalarMulParamExpression::to_string() const { return number_text(factor_) + "*" + operand_.to_string(); }

ParamExpression ScalarMulParamExpression::rebind(const std::shared_ptr<Parameter> &parameter,
                                                 const position_map &map) const {
    return ParamExpression(std::make_shared<ScalarMulParamExpression>(factor_, operand_.rebind(parameter, map)));
}

// ---------------------------------------------------------------------------------------------
// Constant

ConstantFunctionParamExpression::ConstantFunctionParamExpression(double constant)
    : ParamExpressionInterface(CONSTANT_EXPRESSION) {
    value_ = constant;
    constant_ = true;
}

std::string ConstantFunctionParamExpression::to_string() const { return number_text(value_); }

ParamExpression ConstantFunctionParamExpression::rebind(const std::shared_ptr<Parameter> &, const position_map &) const {
    return ParamExpression(std::make_shared<ConstantFunctionParamExpression>(value_));
}

// ---------------------------------------------------------------------------------------------
// Placeholder

VariableParamExpression::VariableParamExpression(const Variable &variable)
    : ParamExpressionInterface(VARIABLE_EXPRESSION), variable_(std::make_shared<Variable>(variable)) {
    parameter_ = variable_->parameter;
    // The leaf names its element by flat position, so the Parameter's dims are fixed from now on.
    if (parameter_) parameter_->mark_positions_in_use();
    variables_.insert(variable_);
    constant_ = false;
}

void VariableParamExpression::forward() { value_ = variable_->get_val(); }

void VariableParamExpression::backward(double g) { variable_->accumulate_gradient(g); }

std::string VariableParamExpression::to_string() const { return variable_->get_name(); }

ParamExpression VariableParamExpression::rebind(const std::shared_ptr<Parameter> &parameter, const position_map &map) const {
    auto it = map.find(static_cast<std::size_t>(variable_->position));
    if (it == map.end()) throw_invalid_map_key();
    return make_variable_expression(Variable(parameter, it->second));
}

} // namespace TSLParamSystem
} // namespace Arvane3
