#pragma once
// Parameter expressions: a small reverse-mode differentiation engine over the elements of one
// Parameter.
//
// An expression is a graph of shared nodes. `forward` computes and caches every node's value
// from the data bound to the Parameter; `backward(g)` pushes g times the partial derivatives
// down to the placeholders, which add them into the Parameter's gradient buffer. Nodes print
// themselves and rebuild themselves over another Parameter through a map of positions.
//
// Expressions may be arbitrarily deep (a sum built term by term in a loop is a chain as long as
// the number of terms). Each node knows its depth: the walks over a shallow graph (the usual
// angle expressions) recurse, those over a deeper one, its release included, keep their own
// stack instead of recursing on the thread's stack.
#include "Core/Variational/Parameter.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

namespace Arvane3 {

/// Maps an element position of one Parameter to an element position of another.
using position_map = std::unordered_map<std::size_t, std::size_t>;

namespace TSLParamSystem {

/// A placeholder for one element of a Parameter.
class Variable {
public:
    Variable() = default;
    Variable(std::shared_ptr<Parameter> parameter, std::uint64_t position)
        : parameter(std::move(parameter)), position(position) {}

    double get_val() const;
    void accumulate_gradient(double g) const;
    /// The element's label, else "Param([i,j,...])".
    std::string get_name() const;

    std::shared_ptr<Parameter> parameter;
    std::uint64_t position = 0;
};

enum ParamExpressionKind : std::int32_t {
    ADD_EXPRESSION = 0,
    MUL_EXPRESSION = 1,
    SCALAR_MUL_EXPRESSION = 2,
    CONSTANT_EXPRESSION = 3,
    VARIABLE_EXPRESSION = 4,
};

class ParamExpression;
class ExpressionWalk;

/// A node of an expression graph. Nodes are created and released only through shared
/// ownership of their concrete class, never deleted through this interface.
class ParamExpressionInterface {
public:
    virtual void forward() = 0;
    virtual void backward(double g) = 0;
    virtual std::string to_string() const = 0;
    virtual ParamExpression rebind(const std::shared_ptr<Parameter> &parameter, const position_map &map) const = 0;

    /// Graphs at most this deep are walked by recursion.
    static constexpr std::uint32_t max_recursion_depth = 64;

    std::int32_t kind() const { return kind_; }
    /// Levels of the graph below and including this node (1 for a leaf or a constant); held at
    /// the largest 32-bit value.
    std::uint32_t depth() const { return depth_; }
    double value() const { return value_; }
    bool is_constant() const { return constant_; }
    const std::shared_ptr<Parameter> &parameter() const { return parameter_; }
    const std::set<std::shared_ptr<Variable>> &variables() const { return variables_; }

protected:
    friend class ExpressionWalk;
    explicit ParamExpressionInterface(std::int32_t kind) : kind_(kind) {}
    ~ParamExpressionInterface() = default;

    /// Adopts the operand's Parameter when the node has none, refuses a non-constant operand
    /// over another Parameter, and gathers the operand's variables.
    void collect_variables(const ParamExpression &operand);

    /// Sets up a node over two operands: their common Parameter (two different ones are refused
    /// with `mismatch_message`), the variables of both (a failure is reported as
    /// `collect_failure_message`) and the constant flag.
    void adopt_operands(const ParamExpression &left, const ParamExpression &right,
                        const char *mismatch_message, const char *collect_failure_message);

    /// Sets the depth of a node over operands of the given depths.
    void set_depth_over(std::uint32_t operand_depth) {
        depth_ = operand_depth == UINT32_MAX ? operand_depth : operand_depth + 1;
    }
    bool shallow() const { return depth_ <= max_recursion_depth; }

    std::int32_t kind_;
    std::uint32_t depth_ = 1;
    double value_ = 0.0;
    std::set<std::shared_ptr<Variable>> variables_;
    bool constant_ = false;
    std::shared_ptr<Parameter> parameter_;
};

/// A handle on one shared node. A default-constructed handle holds no node; every operation
/// that would need the node refuses it with a runtime error.
class ParamExpression {
public:
    ParamExpression() = default;
    explicit ParamExpression(std::shared_ptr<ParamExpressionInterface> node) : node_(std::move(node)) {}

    void calculate_expression_val();
    double get_expression_val() const;
    void calculate_gradient_val(double g);
    std::string to_string() const;
    ParamExpression rebind(const std::shared_ptr<Parameter> &parameter, const position_map &map) const;
    /// True for a single placeholder, whose Variable is then copied into `variable`.
    bool is_variable(Variable &variable) const;
    std::shared_ptr<Parameter> parameter() const;

    ParamExpression operator+(const ParamExpression &other) const;
    ParamExpression operator+(double k) const;
    ParamExpression operator*(const ParamExpression &other) const;
    ParamExpression operator*(double k) const;

    bool empty() const { return !node_; }
    /// The node; throws for an empty handle.
    ParamExpressionInterface &node() const;
    const std::shared_ptr<ParamExpressionInterface> &node_ptr() const { return node_; }
    /// Gives up the node: the handle is empty afterwards.
    std::shared_ptr<ParamExpressionInterface> release() { return std::move(node_); }

private:
    std::shared_ptr<ParamExpressionInterface> node_;
};

/// A new placeholder node for the variable's element.
ParamExpression make_variable_expression(const Variable &variable);

class AddParamExpression final : public ParamExpressionInterface {
public:
    AddParamExpression(ParamExpression left, ParamExpression right);
    ~AddParamExpression();
    void forward() override;
    void backward(double g) override;
    std::string to_string() const override;
    ParamExpression rebind(const std::shared_ptr<Parameter> &parameter, const position_map &map) const override;

private:
    friend class ExpressionWalk;
    ParamExpression left_, right_;
};

class MulParamExpression final : public ParamExpressionInterface {
public:
    MulParamExpression(ParamExpression left, ParamExpression right);
    ~MulParamExpression();
    void forward() override;
    void backward(double g) override;
    std::string to_string() const override;
    ParamExpression rebind(const std::shared_ptr<Parameter> &parameter, const position_map &map) const override;

private:
    friend class ExpressionWalk;
    ParamExpression left_, right_;
};

class ScalarMulParamExpression final : public ParamExpressionInterface {
public:
    ScalarMulParamExpression(double factor, ParamExpression operand);
    ~ScalarMulParamExpression();
    void forward() override;
    void backward(double g) override;
    std::string to_string() const override;
    ParamExpression rebind(const std::shared_ptr<Parameter> &parameter, const position_map &map) const override;

private:
    friend class ExpressionWalk;
    double factor_;
    ParamExpression operand_;
};

class ConstantFunctionParamExpression final : public ParamExpressionInterface {
public:
    explicit ConstantFunctionParamExpression(double constant);
    void forward() override {}
    void backward(double) override {}
    std::string to_string() const override;
    ParamExpression rebind(const std::shared_ptr<Parameter> &parameter, const position_map &map) const override;
};

class VariableParamExpression final : public ParamExpressionInterface {
public:
    explicit VariableParamExpression(const Variable &variable);
    void forward() override;
    void backward(double g) override;
    std::string to_string() const override;
    ParamExpression rebind(const std::shared_ptr<Parameter> &parameter, const position_map &map) const override;
    const Variable &variable() const { return *variable_; }

private:
    friend class ExpressionWalk;
    std::shared_ptr<Variable> variable_;
};

} // namespace TSLParamSystem
} // namespace Arvane3
