/*
 * Builds, evaluates and differentiates expression graphs over the elements of one Parameter. A
 * Variable reads a value and accumulates a gradient at a flat position of its Parameter. A
 * ParamExpression handle shares a node that is a constant, a placeholder, a sum, a product or a
 * real multiple. Each compound node recurses directly while shallow() holds, and otherwise hands
 * its whole subtree to ExpressionWalk, which works with explicit stacks; destructors likewise take
 * deep chains apart iteratively. Values are cached in the nodes, so a read returns what the last
 * forward pass computed.
 */
#include "Core/Variational/ParamExpression.h"

#include "Core/Utilities/Error.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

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
    // A Variable built without a Parameter fails here and in the two accessors below rather than
    // reading anything.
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
    // Without a label, the name is the multi-index of the position: position 5 in a Parameter of
    // dims [2, 3] prints as Param([1,2]), and a position past the element count unravels to
    // nothing and prints Param([]).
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
    // An operand without a Parameter, such as a constant, leaves parameter_ unset so a later
    // operand can supply it. Only non-constant operands are checked against the one already kept,
    // so a constant node over another Parameter passes here.
    if (!parameter_) {
        parameter_ = node.parameter();
    } else if (!node.is_constant() && node.parameter() != parameter_) {
        throw std::runtime_error("ParamExpressionInterface::collect_variables : parameters should be same");
    }
    // The operand's placeholders join this node's set, so a root's set gathers the placeholders of
    // every node beneath it.
    variables_.insert(node.variables().begin(), node.variables().end());
}

// ---------------------------------------------------------------------------------------------
// Handle

ParamExpressionInterface &ParamExpression::node() const {
    // Every method of the handle that needs the node goes through here, so an empty handle fails
    // with this message instead of dereferencing null.
    if (!node_) throw std::runtime_error("TSLParamSystem::ParamExpression : the expression is empty.");
    return *node_;
}

void ParamExpression::calculate_expression_val() { node().forward(); }

// Reads the cached value only: it is current after calculate_expression_val and stale if the bound
// data changed since.
double ParamExpression::get_expression_val() const { return node().value(); }

// No forward pass is needed first: sums and multiples pass g on without reading values, and every
// product refreshes its own operands before using them.
void ParamExpression::calculate_gradient_val(double g) { node().backward(g); }

std::string ParamExpression::to_string() const { return node().to_string(); }

ParamExpression ParamExpression::rebind(const std::shared_ptr<Parameter> &parameter, const position_map &map) const {
    return node().rebind(parameter, map);
}

bool ParamExpression::is_variable(Variable &variable) const {
    // An empty handle or any other kind returns false and leaves `variable` untouched; only a
    // placeholder copies its Variable out.
    if (!node_ || node_->kind() != VARIABLE_EXPRESSION) return false;
    variable = static_cast<const VariableParamExpression &>(*node_).variable();
    return true;
}

std::shared_ptr<Parameter> ParamExpression::parameter() const {
    // Unlike the other accessors, an empty handle gives a null pointer here instead of throwing.
    return node_ ? node_->parameter() : std::shared_ptr<Parameter>();
}

ParamExpression ParamExpression::operator+(const ParamExpression &other) const {
    return ParamExpression(std::make_shared<AddParamExpression>(*this, other));
}

ParamExpression ParamExpression::operator+(double k) const {
    // Called only for its check, so an empty left operand fails before any node is built; the
    // two-operand forms get the same check from the node constructors.
    node();
    return ParamExpression(
        std::make_shared<AddParamExpression>(*this, ParamExpression(std::make_shared<ConstantFunctionParamExpression>(k))));
}

ParamExpression ParamExpression::operator*(const ParamExpression &other) const {
    return ParamExpression(std::make_shared<MulParamExpression>(*this, other));
}

ParamExpression ParamExpression::operator*(double k) const {
    node();
    // A factor below 1e-15 in magnitude yields a bare constant 0, so the operand's placeholders
    // drop out of the result and backward never reaches them: x*1e-16 prints as 0.
    if (std::fabs(k) < 1e-15) return ParamExpression(std::make_shared<ConstantFunctionParamExpression>(0.0));
    return ParamExpression(std::make_shared<ScalarMulParamExpression>(k, *this));
}

ParamExpression make_variable_expression(const Variable &variable) {
    return ParamExpression(std::make_shared<VariableParamExpression>(variable));
}

// ---------------------------------------------------------------------------------------------
// Walks over a graph with an explicit stack, so that depth costs heap, not thread stack

class ExpressionWalk {
public:
    using Node = ParamExpressionInterface;

    // Any kind but a sum is read as a product, so these two are called only on sum and product
    // nodes.
    static const Node &left(const Node &n) {
        return n.kind_ == ADD_EXPRESSION ? static_cast<const AddParamExpression &>(n).left_.node()
                                         : static_cast<const MulParamExpression &>(n).left_.node();
    }
    static const Node &right(const Node &n) {
        return n.kind_ == ADD_EXPRESSION ? static_cast<const AddParamExpression &>(n).right_.node()
                                         : static_cast<const MulParamExpression &>(n).right_.node();
    }
    static const ScalarMulParamExpression &scalar(const Node &n) { return static_cast<const ScalarMulParamExpression &>(n); }
    static const Variable &variable(const Node &n) { return *static_cast<const VariableParamExpression &>(n).variable_; }

    /// Values of every node below `root`, children before parents, left before right.
    static void forward(Node &root) {
        // Each frame is visited twice: first to push its operands, then, when it returns to the
        // top with those operands finished, to combine their cached values.
        struct Frame { Node *node; bool expanded; };
        std::vector<Frame> stack{{&root, false}};
        while (!stack.empty()) {
            Node *n = stack.back().node;
            switch (n->kind_) {
            // A constant's value was fixed at construction, so there is nothing to compute.
            case CONSTANT_EXPRESSION: stack.pop_back(); break;
            case VARIABLE_EXPRESSION:
                n->value_ = variable(*n).get_val();
                stack.pop_back();
                break;
            case SCALAR_MUL_EXPRESSION: {
                Node &operand = scalar(*n).operand_.node();
                if (!stack.back().expanded) {
                    stack.back().expanded = true;
                    stack.push_back({&operand, false});
                } else {
                    n->value_ = scalar(*n).factor_ * operand.value_;
                    stack.pop_back();
                }
                break;
            }
            default: {  // sum or product
                Node &l = const_cast<Node &>(left(*n));
                Node &r = const_cast<Node &>(right(*n));
                if (!stack.back().expanded) {
                    stack.back().expanded = true;
                    // Right is pushed before left so that the left operand is popped and evaluated
                    // first.
                    stack.push_back({&r, false});
                    stack.push_back({&l, false});
                } else {
                    // Both operands are finished here, because they were pushed above this frame
                    // and had to be popped before it came back to the top.
                    n->value_ = n->kind_ == ADD_EXPRESSION ? l.value_ + r.value_ : l.value_ * r.value_;
                    stack.pop_back();
                }
            }
            }
        }
    }

    /// Pushes g down to the placeholders in the order of a depth-first pass: a sum's left operand
    /// first, a product's right operand first. A product needs its operands' current values, so
    /// the first product on a path refreshes its subtree; the values below it are then current
    /// for the products nested in it (the bound data does not change during the pass).
    static void backward(Node &root, double g) {
        // Each item carries the gradient reaching that node and whether an enclosing product has
        // already refreshed the values below it.
        struct Item { Node *node; double g; bool fresh; };
        std::vector<Item> stack{{&root, g, false}};
        while (!stack.empty()) {
            const Item item = stack.back();
            stack.pop_back();
            Node *n = item.node;
            switch (n->kind_) {
            case CONSTANT_EXPRESSION: break;
            case VARIABLE_EXPRESSION: variable(*n).accumulate_gradient(item.g); break;
            case SCALAR_MUL_EXPRESSION:
                // A multiple scales the gradient by its factor and passes the freshness flag on
                // unchanged.
                stack.push_back({&scalar(*n).operand_.node(), item.g * scalar(*n).factor_, item.fresh});
                break;
            case ADD_EXPRESSION:
                stack.push_back({const_cast<Node *>(&right(*n)), item.g, item.fresh});
                stack.push_back({const_cast<Node *>(&left(*n)), item.g, item.fresh});
                break;
            default: {  // product: d(l*r) = r dl + l dr
                // Only the first product on a path refreshes its subtree, and its operands are
                // pushed with the flag set, so nested products reuse those values. For x*y with x
                // = 2, y = 3 and g = 1, y receives 2 and x receives 3.
                if (!item.fresh) forward(*n);
                Node *l = const_cast<Node *>(&left(*n));
                Node *r = const_cast<Node *>(&right(*n));
                stack.push_back({l, item.g * r->value_, true});
                // Pushed last, the right operand is handled first. MulParamExpression::backward
                // uses the same order, so both paths add gradients in the same sequence.
                stack.push_back({r, item.g * l->value_, true});
            }
            }
        }
    }

    static std::string to_string(const Node &root) {
        // Either a node to print or a literal piece of text.
        struct Item { const Node *node; const char *text; };
        std::ostringstream out;
        std::vector<Item> stack{{&root, nullptr}};
        while (!stack.empty()) {
            const Item item = stack.back();
            stack.pop_back();
            if (!item.node) {
                out << item.text;
                continue;
            }
            const Node &n = *item.node;
            switch (n.kind_) {
            case CONSTANT_EXPRESSION: out << number_text(n.value_); break;
            case VARIABLE_EXPRESSION: out << variable(n).get_name(); break;
            case SCALAR_MUL_EXPRESSION:
                out << number_text(scalar(n).factor_) << "*";
                stack.push_back({&scalar(n).operand_.node(), nullptr});
                break;
            case ADD_EXPRESSION:
                // The opening bracket is written at once. The closing bracket, right operand, plus
                // sign and left operand are pushed in reverse, so the text comes out as
                // (left+right), just as the recursive to_string writes it.
                out << "(";
                stack.push_back({nullptr, ")"});
                stack.push_back({&right(n), nullptr});
                stack.push_back({nullptr, "+"});
                stack.push_back({&left(n), nullptr});
                break;
            default:
                // A product is printed without brackets as left*right, the same text
                // MulParamExpression::to_string gives.
                stack.push_back({&right(n), nullptr});
                stack.push_back({nullptr, "*"});
                stack.push_back({&left(n), nullptr});
            }
        }
        return out.str();
    }

    /// A new graph over `parameter`, built children first (left before right).
    static ParamExpression rebind(const Node &root, const std::shared_ptr<Parameter> &parameter,
                                  const position_map &map) {
        // `built` holds finished results, one entry per finished node. When a sum or product
        // returns to the top, its right result is the last entry and its left result the one
        // below.
        struct Frame { const Node *node; bool expanded; };
        std::vector<Frame> stack{{&root, false}};
        std::vector<ParamExpression> built;
        while (!stack.empty()) {
            const Node &n = *stack.back().node;
            switch (n.kind_) {
            case CONSTANT_EXPRESSION:
                built.emplace_back(std::make_shared<ConstantFunctionParamExpression>(n.value_));
                stack.pop_back();
                break;
            case VARIABLE_EXPRESSION: {
                auto it = map.find(static_cast<std::size_t>(variable(n).position));
                // The map goes from the old flat position to the new one; a position the map lacks
                // is refused.
                if (it == map.end()) throw_invalid_map_key();
                built.push_back(make_variable_expression(Variable(parameter, it->second)));
                stack.pop_back();
                break;
            }
            case SCALAR_MUL_EXPRESSION:
                if (!stack.back().expanded) {
                    stack.back().expanded = true;
                    stack.push_back({&scalar(n).operand_.node(), false});
                } else {
                    ParamExpression operand = std::move(built.back());
                    // The multiple replaces its operand's result in place, keeping one entry per
                    // finished node.
                    built.back() = ParamExpression(
                        std::make_shared<ScalarMulParamExpression>(scalar(n).factor_, std::move(operand)));
                    stack.pop_back();
                }
                break;
            default:
                if (!stack.back().expanded) {
                    stack.back().expanded = true;
                    stack.push_back({&right(n), false});
                    stack.push_back({&left(n), false});
                } else {
                    ParamExpression r = std::move(built.back());
                    built.pop_back();
                    ParamExpression l = std::move(built.back());
                    // The new node reruns the constructor's checks, so the rebuilt operands must
                    // again share one Parameter.
                    built.back() = n.kind_ == ADD_EXPRESSION
                                       ? ParamExpression(std::make_shared<AddParamExpression>(std::move(l), std::move(r)))
                                       : ParamExpression(std::make_shared<MulParamExpression>(std::move(l), std::move(r)));
                    stack.pop_back();
                }
            }
        }
        // Only the root's result is left at the end.
        return std::move(built.back());
    }

    /// Releases a node's operands. An operand this node owns alone would release its own
    /// operands in its destructor, and so on down a chain; instead each such operand first hands
    /// its operands over to a local list and is then destroyed with none left.
    static void release(ParamExpression &a, ParamExpression *b) {
        // Operands no deeper than the recursion bound, or held elsewhere too, are released as usual.
        auto owned_deep = [](const ParamExpression &e) {
            // A count of 1 means dropping this handle would destroy the node and, through its
            // destructor, everything it alone holds below.
            const auto &p = e.node_ptr();
            return p && p.use_count() == 1 && !p->shallow();
        };
        // When neither operand needs this treatment, returning leaves both to the ordinary member
        // destructors.
        if (!owned_deep(a) && !(b && owned_deep(*b))) return;
        std::vector<std::shared_ptr<Node>> pending;
        pending.push_back(a.release());
        if (b) pending.push_back(b->release());
        while (!pending.empty()) {
            std::shared_ptr<Node> n = std::move(pending.back());
            pending.pop_back();
            // A node still shared elsewhere is not destroyed when n goes out of scope, so its
            // operands stay with it.
            if (!n || n.use_count() != 1) continue;  // empty, or still held elsewhere
            switch (n->kind_) {
            case ADD_EXPRESSION: {
                auto &add = static_cast<AddParamExpression &>(*n);
                // Taking the operands out first means the node's own destructor later finds empty
                // handles, and its call to release returns at once.
                pending.push_back(add.left_.release());
                pending.push_back(add.right_.release());
                break;
            }
            case MUL_EXPRESSION: {
                auto &mul = static_cast<MulParamExpression &>(*n);
                pending.push_back(mul.left_.release());
                pending.push_back(mul.right_.release());
                break;
            }
            case SCALAR_MUL_EXPRESSION:
                pending.push_back(static_cast<ScalarMulParamExpression &>(*n).operand_.release());
                break;
            default: break;
            }
        }  // each node is destroyed at the end of its turn, its operands already taken
    }
};

// ---------------------------------------------------------------------------------------------
// Sum and product of two expressions

namespace {

// The Parameter of a node over two operands: the one they share, or the one that only one of
// them has. Two different Parameters are refused with `mismatch_message`.
std::shared_ptr<Parameter> common_parameter(const ParamExpression &left, const ParamExpression &right,
                                            const char *mismatch_message) {
    // node() also refuses an empty operand here, before any Parameter is compared.
    const auto &lp = left.node().parameter();
    const auto &rp = right.node().parameter();
    // Unlike collect_variables, any two different Parameters are refused even when one side is
    // constant; two missing ones give null, as for a sum of constants.
    if (lp && rp && lp != rp) throw std::runtime_error(mismatch_message);
    return lp ? lp : rp;
}

} // namespace

void ParamExpressionInterface::adopt_operands(const ParamExpression &left, const ParamExpression &right,
                                              const char *mismatch_message, const char *collect_failure_message) {
    // The checks run on the arguments before they are moved into left_ and right_. Any
    // runtime_error from collect_variables is replaced by the node's own message.
    parameter_ = common_parameter(left, right, mismatch_message);
    try {
        collect_variables(left);
        collect_variables(right);
    } catch (const std::runtime_error &) {
        throw std::runtime_error(collect_failure_message);
    }
    // The node is constant only when both operands are; being constant is what exempts a node from
    // the Parameter check in collect_variables.
    constant_ = left.node().is_constant() && right.node().is_constant();
    set_depth_over(std::max(left.node().depth(), right.node().depth()));
}

AddParamExpression::AddParamExpression(ParamExpression left, ParamExpression right)
    : ParamExpressionInterface(ADD_EXPRESSION) {
    adopt_operands(left, right, "AddParamExpression : left operand and right operand should have same parameter.",
                   "AddParamExpression: collect_variables failed");
    left_ = std::move(left);
    right_ = std::move(right);
}

// Runs before the members' own destructors, so a deep chain below is taken apart in a loop instead
// of by nested destructor calls.
AddParamExpression::~AddParamExpression() { ExpressionWalk::release(left_, &right_); }

void AddParamExpression::forward() {
    // Past what shallow() allows, the whole subtree goes to one iterative walk instead of
    // recursion; the other compound methods below branch the same way.
    if (!shallow()) return ExpressionWalk::forward(*this);
    left_.node().forward();
    right_.node().forward();
    value_ = left_.node().value() + right_.node().value();
}

void AddParamExpression::backward(double g) {
    if (!shallow()) return ExpressionWalk::backward(*this, g);
    left_.node().backward(g);
    right_.node().backward(g);
}

std::string AddParamExpression::to_string() const {
    if (!shallow()) return ExpressionWalk::to_string(*this);
    return "(" + left_.to_string() + "+" + right_.to_string() + ")";
}

ParamExpression AddParamExpression::rebind(const std::shared_ptr<Parameter> &parameter, const position_map &map) const {
    if (!shallow()) return ExpressionWalk::rebind(*this, parameter, map);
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

MulParamExpression::~MulParamExpression() { ExpressionWalk::release(left_, &right_); }

void MulParamExpression::forward() {
    if (!shallow()) return ExpressionWalk::forward(*this);
    left_.node().forward();
    right_.node().forward();
    value_ = left_.node().value() * right_.node().value();
}

void MulParamExpression::backward(double g) {
    if (!shallow()) return ExpressionWalk::backward(*this, g);
    // The product rule needs both operands' current values, so the subtree is refreshed first.
    forward();
    // Saved before the right operand's pass, which may refresh values below this node.
    const double right_value = right_.node().value();
    // Right before left, the same order the iterative walk uses for products.
    right_.node().backward(g * left_.node().value());
    left_.node().backward(g * right_value);
}

std::string MulParamExpression::to_string() const {
    if (!shallow()) return ExpressionWalk::to_string(*this);
    return left_.to_string() + "*" + right_.to_string();
}

ParamExpression MulParamExpression::rebind(const std::shared_ptr<Parameter> &parameter, const position_map &map) const {
    if (!shallow()) return ExpressionWalk::rebind(*this, parameter, map);
    ParamExpression left = left_.rebind(parameter, map);
    ParamExpression right = right_.rebind(parameter, map);
    return ParamExpression(std::make_shared<MulParamExpression>(std::move(left), std::move(right)));
}

// ---------------------------------------------------------------------------------------------
// Real factor times an expression

ScalarMulParamExpression::ScalarMulParamExpression(double factor, ParamExpression operand)
    : ParamExpressionInterface(SCALAR_MUL_EXPRESSION), factor_(factor), operand_(std::move(operand)) {
    // operand_ has already been moved in by the initialiser list, so the argument is not used from
    // here on.
    parameter_ = operand_.node().parameter();
    try {
        collect_variables(operand_);
    } catch (const std::runtime_error &) {
        throw std::runtime_error("ScalarMulParamExpression: collect_variables failed");
    }
    // A factor below 1e-20 marks the node constant and exempts it from the Parameter check, yet
    // forward still computes factor times the operand. operator* with a factor below 1e-15 never
    // builds this node at all.
    constant_ = std::fabs(factor_) < 1e-20 || operand_.node().is_constant();
    set_depth_over(operand_.node().depth());
}

// A multiple has one operand, so nullptr stands for the second.
ScalarMulParamExpression::~ScalarMulParamExpression() { ExpressionWalk::release(operand_, nullptr); }

void ScalarMulParamExpression::forward() {
    if (!shallow()) return ExpressionWalk::forward(*this);
    operand_.node().forward();
    value_ = factor_ * operand_.node().value();
}

void ScalarMulParamExpression::backward(double g) {
    if (!shallow()) return ExpressionWalk::backward(*this, g);
    operand_.node().backward(g * factor_);
}

std::string ScalarMulParamExpression::to_string() const {
    if (!shallow()) return ExpressionWalk::to_string(*this);
    return number_text(factor_) + "*" + operand_.to_string();
}

ParamExpression ScalarMulParamExpression::rebind(const std::shared_ptr<Parameter> &parameter,
                                                 const position_map &map) const {
    if (!shallow()) return ExpressionWalk::rebind(*this, parameter, map);
    return ParamExpression(std::make_shared<ScalarMulParamExpression>(factor_, operand_.rebind(parameter, map)));
}

// ---------------------------------------------------------------------------------------------
// Constant

ConstantFunctionParamExpression::ConstantFunctionParamExpression(double constant)
    : ParamExpressionInterface(CONSTANT_EXPRESSION) {
    // The value is set once here; nothing later recomputes it.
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
    // A Variable without a Parameter leaves parameter_ null; the leaf then fails only when
    // evaluated, printed or differentiated, through the Variable's own checks.
    parameter_ = variable_->parameter;
    // The leaf names its element by flat position, so the Parameter's dims are fixed from now on.
    if (parameter_) parameter_->mark_positions_in_use();
    // The leaf inserts its own shared Variable, which each compound node above gathers through
    // collect_variables.
    variables_.insert(variable_);
    constant_ = false;
}

void VariableParamExpression::forward() { value_ = variable_->get_val(); }

void VariableParamExpression::backward(double g) { variable_->accumulate_gradient(g); }

std::string VariableParamExpression::to_string() const { return variable_->get_name(); }

ParamExpression VariableParamExpression::rebind(const std::shared_ptr<Parameter> &parameter, const position_map &map) const {
    // Only the position is translated: the new leaf binds to `parameter`, whatever Parameter the
    // old one had.
    auto it = map.find(static_cast<std::size_t>(variable_->position));
    if (it == map.end()) throw_invalid_map_key();
    return make_variable_expression(Variable(parameter, it->second));
}

} // namespace TSLParamSystem
} // namespace Arvane3
