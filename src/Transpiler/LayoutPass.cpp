#include "Transpiler/LayoutPass.h"

#include <algorithm>
#include <chrono>

namespace Arvane3 {

std::int64_t layout_clock_ticks() {
    using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    return std::chrono::duration_cast<ticks>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

DAGQCircuit LayoutPass::operate(const QCircuit &circuit, const TranspilationParameter &) {
    DAGQCircuit dag;
    dag.from_circuit(circuit, false);
    return dag;
}

void LayoutPass::operate(DAGQCircuit &dag, const TranspilationParameter &param) {
    if (!dag.mapping.empty() || param.chip_topology.qubits.empty()) return;
    LayoutSearch search(param.chip_topology, 1, false);
    const auto found = search.run(dag);
    if (!found.empty()) dag.perfect_layout = true;
    dag.mapping = found;
}

LayoutSearch::LayoutSearch(ChipTopology topology, std::int32_t max_distance, bool greedy_fallback)
    : topology(std::move(topology)), max_distance(max_distance), greedy_fallback(greedy_fallback) {}

LayoutSearch::Embedding LayoutSearch::run(DAGQCircuit &dag) {
    QCircuit circuit = dag.get_circuit();
    const std::vector<QGate> pairs = circuit.gate_operations(true);
    const std::vector<std::uint64_t> used = circuit.qubits();
    const std::size_t n = used.empty() ? 0 : *std::max_element(used.begin(), used.end()) + 1;
    InteractionGraph graph(n);
    for (const auto &g : pairs) {
        const auto q = g.qubits();
        graph[q[0]].insert(static_cast<std::int32_t>(q[1]));
        graph[q[1]].insert(static_cast<std::int32_t>(q[0]));
    }
    if (pairs.empty() || max_distance < 1) return {};
    if (auto found = find_embedding(topology, graph)) return *found;
    for (std::int32_t m = 2; m <= max_distance; m *= 2) {
        ChipTopology relaxed = relaxed_topology(m);
        // The greedy repair of a relaxed embedding is never enabled; a relaxed embedding is
        // returned as it is.
        if (auto found = find_embedding(relaxed, graph)) return *found;
    }
    return {};
}

std::optional<LayoutSearch::Embedding> LayoutSearch::find_embedding(ChipTopology &chip, const InteractionGraph &graph) {
    chip.search_start_ticks = layout_clock_ticks();
    assignment_.assign(graph.size(), -1);
    used_.reset();
    return search(chip, graph, 0);
}

std::optional<LayoutSearch::Embedding> LayoutSearch::search(ChipTopology &chip, const InteractionGraph &graph,
                                                            std::size_t depth) {
    if (layout_clock_ticks() - chip.search_start_ticks >= time_limit_ticks) return std::nullopt;
    if (depth == graph.size()) {
        Embedding embedding;
        for (std::size_t i = 0; i < graph.size(); ++i) embedding[static_cast<int>(i)] = assignment_[i];
        return embedding;
    }
    const std::size_t L = static_cast<std::size_t>(
        std::find(assignment_.begin(), assignment_.end(), -1) - assignment_.begin());
    const auto &neighbours = graph[L];
    for (std::size_t p = 0; p < chip.adjacency.size(); ++p) {
        // Only qubits of the chip itself: an index inside the table that no edge names is no
        // physical qubit.
        if (used_[p] || topology.qubits.count(static_cast<std::int32_t>(p)) == 0) continue;
        const auto &row = chip.adjacency[p];
        if (row.size() < neighbours.size()) continue;
        const bool fits = std::all_of(neighbours.begin(), neighbours.end(), [&](std::int32_t l) {
            const std::int32_t placed = assignment_[l];
            return placed == -1 || std::find(row.begin(), row.end(), placed) != row.end();
        });
        if (!fits) continue;
        assignment_[L] = static_cast<std::int32_t>(p);
        used_.set(p);
        if (auto found = search(chip, graph, depth + 1)) return found;
        assignment_[L] = -1;
        used_.reset(p);
    }
    return std::nullopt;
}

ChipTopology LayoutSearch::relaxed_topology(std::int32_t m) const {
    ChipTopology relaxed;
    const std::size_t n = topology.qubits.empty() ? 0 : static_cast<std::size_t>(*topology.qubits.rbegin()) + 1;
    relaxed.adjacency.assign(n, {});
    for (std::size_t i = 0; i < topology.distances.size(); ++i) {
        for (std::size_t j = i + 1; j < topology.distances[i].size(); ++j) {
            if (topology.distances[i][j] <= m) {
                relaxed.adjacency[i].push_back(static_cast<std::int32_t>(j));
                relaxed.adjacency[j].push_back(static_cast<std::int32_t>(i));
            }
        }
    }
    return relaxed;
}

} // namespace Arvane3
