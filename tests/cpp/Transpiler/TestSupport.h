#pragma once
// Small helpers shared by the transpiler tests.
#include "Core/QuantumCircuit/QuantumGate/QGate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ttest {

/// Runs the call and expects a std::runtime_error with exactly this message.
inline void expect_runtime_error(const std::function<void()> &call, const std::string &message) {
    try {
        call();
        ADD_FAILURE() << "no error, expected: " << message;
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

inline std::size_t two_qubit_count(const std::vector<Arvane3::QGate> &gates) {
    return static_cast<std::size_t>(
        std::count_if(gates.begin(), gates.end(), [](const Arvane3::QGate &g) { return g.qubits_num() == 2; }));
}

} // namespace ttest
