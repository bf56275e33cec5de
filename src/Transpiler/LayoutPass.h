#pragma once
// The layout pass: places the program's logical qubits on the chip's physical qubits so that
// every pair joined by a two-qubit gate lands on a coupled pair. The search is a depth-first
// backtracking bounded to 2 ms of wall-clock time; when it finds an embedding the graph records
// it in `mapping` and sets `perfect_layout`, and routing then only renames qubits.
#include "Transpiler/TranspilationPass.h"

#include <bitset>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace Arvane3 {

class LayoutPass : public TranspilationPass {
public:
    using TranspilationPass::TranspilationPass;

    /// The circuit's gates as vertices; no layout is searched.
    DAGQCircuit operate(const QCircuit &circuit, const TranspilationParameter &param) override;
    /// Does nothing without a chip or when the graph already has a mapping.
    void operate(DAGQCircuit &dag, const TranspilationParameter &param) override;
};

/// State of one layout search.
class LayoutSearch {
public:
    using Embedding = std::unordered_map<int, int>;
    using InteractionGraph = std::vector<std::set<std::int32_t>>;

    /// Search time limit in ticks of 100 ns (2 ms).
    static constexpr std::int64_t time_limit_ticks = 20000;

    LayoutSearch(ChipTopology topology, std::int32_t max_distance, bool greedy_fallback);

    /// Logical qubit -> physical qubit for every logical qubit 0 .. n−1; empty when none found.
    Embedding run(DAGQCircuit &dag);
    /// The exact search on `chip`'s adjacency.
    std::optional<Embedding> find_embedding(ChipTopology &chip, const InteractionGraph &graph);
    /// A topology whose only table is an adjacency joining qubits at most m hops apart.
    ChipTopology relaxed_topology(std::int32_t m) const;

    ChipTopology topology;
    std::int32_t max_distance;
    bool greedy_fallback;

private:
    std::optional<Embedding> search(ChipTopology &chip, const InteractionGraph &graph, std::size_t depth);

    std::vector<std::int32_t> assignment_;  // logical -> physical, −1 unassigned
    std::bitset<ChipTopology::max_qubit_count> used_;
};

/// The current time in ticks of 100 ns.
std::int64_t layout_clock_ticks();

} // namespace Arvane3
