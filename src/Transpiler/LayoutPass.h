#pragma once
// The layout pass: places the program's logical qubits on the chip's physical qubits so that
// every pair joined by a two-qubit gate lands on a coupled pair. The search is a depth-first
// backtracking bounded to 2 ms of wall-clock time, which places the most constrained logical
// qubits first and tries the chip qubits next to their placed partners. When it finds an
// embedding the graph records it in `mapping` and sets `perfect_layout`, and routing then only
// renames qubits.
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
    /// Whether logical qubit L fits on the free physical qubit p, given what is placed.
    bool fits(std::size_t L, std::int32_t p) const;
    /// Whether every placed logical qubit next to p on the chip keeps enough free neighbours
    /// for its partners still to be placed, once p is taken.
    bool neighbours_keep_room(std::int32_t p) const;

    std::vector<std::int32_t> assignment_;  // logical -> physical, −1 unassigned
    std::bitset<ChipTopology::max_qubit_count> used_;

    // Per search: the order in which logical qubits are placed and each one's count of
    // partners not yet placed; the chip's qubits by ascending degree; each chip qubit's
    // neighbours (without repeats) at [first_[p], first_[p + 1]) of `by_index_` (ascending)
    // and of `by_degree_` (ascending degree), and its count of free neighbours.
    std::vector<std::int32_t> order_;
    std::vector<std::size_t> partners_first_;  // partners of L at [partners_first_[L], ..[L + 1])
    std::vector<std::int32_t> partners_;
    std::vector<std::int32_t> unplaced_partners_;
    std::vector<std::int32_t> chip_by_degree_;
    std::vector<std::size_t> first_;
    std::vector<std::int32_t> by_index_;
    std::vector<std::int32_t> by_degree_;
    std::vector<std::int32_t> free_neighbours_;
    std::vector<std::int32_t> owner_;  // physical -> logical, −1 free
};

/// The order in which the exact search places logical qubits: per connected part of the
/// interaction graph, the qubit with the most partners first, then breadth-first, each level
/// taking first the qubits joined to the most already ordered ones, then those with the most
/// partners; qubits without partners last. Ties go to the lower index.
std::vector<std::int32_t> layout_search_order(const LayoutSearch::InteractionGraph &graph);

/// The current time in ticks of 100 ns.
std::int64_t layout_clock_ticks();

} // namespace Arvane3
