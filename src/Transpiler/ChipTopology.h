#pragma once
// The chip a program is transpiled for, and the record every pass receives with the graph.
//
// ChipTopology holds the coupling edges and the tables derived from them: the neighbours of
// every physical qubit, the hop distance between every pair of indices, and the largest
// connected component. TranspilationParameter adds the option strings, the optimisation level
// and the basic gate set; it is built once per transpilation and only read by the passes.
#include "Core/QuantumCircuit/QuantumGate/GateType.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace Arvane3 {

class ChipTopology {
public:
    /// Distance between indices that no path joins.
    static constexpr std::int32_t unreachable = 2147483647;
    /// Physical qubit indices must lie below this bound (the tables grow with its square).
    static constexpr std::int32_t max_qubit_count = 2048;

    ChipTopology() = default;
    /// Keeps the edges and collects their qubits. Every edge must name two qubits (entries 0
    /// and 1; further entries are ignored) in [0, max_qubit_count), else std::runtime_error.
    explicit ChipTopology(std::vector<std::vector<int>> edges);

    /// Hop counts between every pair of indices 0 .. largest qubit.
    void compute_distances();
    /// One neighbour row per index 0 .. largest qubit, in edge-list order.
    void build_adjacency();
    /// The first largest connected component, in depth-first discovery order.
    void find_largest_component();

    std::vector<std::vector<std::int32_t>> adjacency;
    std::set<std::int32_t> qubits;
    std::vector<std::vector<int>> edges;
    std::vector<std::vector<std::int32_t>> distances;
    std::vector<std::uint64_t> largest_component;
    std::int64_t search_start_ticks = 0;

private:
    /// Number of rows of the tables: largest qubit + 1 (0 without edges).
    std::size_t table_size() const;
};

class TranspilationParameter {
public:
    /// Builds the topology from the edges and, when there are edges, its tables.
    TranspilationParameter(std::vector<std::vector<int>> edges, std::string option_1, std::string option_2,
                           std::string routing_method, std::string option_4, std::string option_5,
                           std::string option_6, std::int32_t optimization_level,
                           std::vector<GateType> basic_gates);

    ChipTopology chip_topology;
    std::string option_1;
    std::string option_2;
    std::string routing_method;  // "lookahead", "decay", or anything else for basic scoring
    std::string option_4;
    std::string option_5;
    std::string option_6;
    std::int32_t optimization_level = 0;
    std::vector<GateType> basic_gates;  // empty: no translation
};

} // namespace Arvane3
