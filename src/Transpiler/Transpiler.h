#pragma once
// Entry point of the transpiler: rewrites a program for a chip topology and a set of basic
// gates. The rewriting passes are not part of the library yet, so `transpile` hands the program
// back unchanged; callers already go through this entry point and keep working when the passes
// arrive.
#include "Core/QuantumCircuit/QProg.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace Arvane3 {

class Transpiler {
public:
    Transpiler() = default;

    /// The program rewritten for `chip_topology` (coupling edges, each two physical qubits),
    /// starting from `init_mapping` (logical to physical qubit; empty for none), at
    /// `optimization_level`, translated into `basic_gates` (gate names; empty for none).
    QProg transpile(const QProg &prog, const std::vector<std::vector<int>> &chip_topology,
                    const std::unordered_map<int, int> &init_mapping, int optimization_level,
                    const std::vector<std::string> &basic_gates);
};

} // namespace Arvane3
