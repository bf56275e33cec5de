#pragma once
// Helpers shared by the tests of the variational layer.
#include "Core/Variational/ParamExpression.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace variational_test {

/// Runs `f` and returns the message of the exception of type E it throws ("" when none).
template <class E, class F> std::string message_of(F &&f) {
    try {
        f();
    } catch (const E &e) {
        return e.what();
    }
    return "";
}

/// A new Parameter of the given shape.
inline std::shared_ptr<Arvane3::Parameter> shaped(std::vector<std::uint64_t> dims) {
    auto p = std::make_shared<Arvane3::Parameter>();
    p->set_dims(dims);
    return p;
}

/// A placeholder for the element at `position` of `p`.
inline Arvane3::TSLParamSystem::ParamExpression leaf(const std::shared_ptr<Arvane3::Parameter> &p,
                                                     std::uint64_t position) {
    return Arvane3::TSLParamSystem::make_variable_expression(Arvane3::TSLParamSystem::Variable(p, position));
}

} // namespace variational_test
