/*
 * Validates a chip's coupling edges and derives from them the lookup tables that transpilation
 * passes read. The constructor checks every edge and gathers its qubits into an ordered set.
 * table_size() gives the number of table rows, which is the largest qubit plus one.
 * compute_distances, build_adjacency and find_largest_component each fill one table indexed 0 ..
 * largest qubit, so an index that no edge names still gets a row. find_largest_component sizes its
 * work from adjacency, so build_adjacency must run before it; TranspilationParameter calls all
 * three, in that order, only when there are edges.
 */
#include "Transpiler/ChipTopology.h"

#include <deque>
#include <fmt/format.h>
#include <stdexcept>
#include <utility>

namespace Arvane3 {

// An edge that fails the check throws from the constructor, so a topology with an out-of-range
// index is never built.
ChipTopology::ChipTopology(std::vector<std::vector<int>> edge_list) : edges(std::move(edge_list)) {
    for (const auto &edge : edges) {
        if (edge.size() < 2) throw std::runtime_error("ChipTopology: every edge must name two qubits.");
        for (int k = 0; k < 2; ++k) {
            // This bound keeps every later table index in range; for example, edge {0, 2048} is
            // rejected.
            if (edge[k] < 0 || edge[k] >= max_qubit_count) {
                throw std::runtime_error(fmt::format("ChipTopology: qubit index {} is outside 0 to {}.", edge[k],
                                                     max_qubit_count - 1));
            }
            qubits.insert(edge[k]);
        }
    }
}

std::size_t ChipTopology::table_size() const {
    // For example, edges {0,3} and {3,5} give qubits {0,3,5} and size 6, so indices 1, 2 and 4 get
    // rows although no edge names them.
    return qubits.empty() ? 0 : static_cast<std::size_t>(*qubits.rbegin()) + 1;
}

void ChipTopology::compute_distances() {
    // Every edge weighs 1, so a breadth-first search from each source gives the same hop counts
    // as a shortest-path search, in time linear in the edges.
    const std::size_t n = table_size();
    // The neighbour lists are built locally, so this method does not depend on build_adjacency
    // having run first.
    std::vector<std::vector<std::int32_t>> neighbours(n);
    for (const auto &edge : edges) {
        neighbours[edge[0]].push_back(edge[1]);
        neighbours[edge[1]].push_back(edge[0]);
    }
    // Every entry starts as unreachable, which doubles as the visited mark at the check below; an
    // index with no path keeps that value.
    distances.assign(n, std::vector<std::int32_t>(n, unreachable));
    std::deque<std::int32_t> queue;
    for (std::size_t s = 0; s < n; ++s) {
        auto &row = distances[s];
        row[s] = 0;
        queue.push_back(static_cast<std::int32_t>(s));
        while (!queue.empty()) {
            const std::int32_t u = queue.front();
            queue.pop_front();
            for (const std::int32_t j : neighbours[u]) {
                if (row[j] != unreachable) continue;
                // Breadth-first order reaches each index first along a fewest-hop path; with edges
                // 0-3 and 3-5, row 0 gets 3 set to 1 and then 5 set to 2.
                row[j] = row[u] + 1;
                queue.push_back(j);
            }
        }
    }
}

void ChipTopology::build_adjacency() {
    adjacency.assign(table_size(), {});
    for (const auto &edge : edges) {
        adjacency[edge[0]].push_back(edge[1]);
        adjacency[edge[1]].push_back(edge[0]);
    }
}

void ChipTopology::find_largest_component() {
    // Sized from adjacency, so this needs build_adjacency to have run; with an empty adjacency the
    // component stays empty.
    std::vector<bool> visited(adjacency.size(), false);
    std::vector<std::uint64_t> best;
    std::vector<std::uint64_t> component;
    // Depth-first discovery order; recursion depth is bounded by max_qubit_count.
    const auto visit = [&](auto &self, std::int32_t q) -> void {
        visited[q] = true;
        component.push_back(static_cast<std::uint64_t>(q));
        for (const std::int32_t next : adjacency[q]) {
            if (!visited[next]) self(self, next);
        }
    };
    for (std::size_t i = 0; i < adjacency.size(); ++i) {
        if (visited[i]) continue;
        component.clear();
        visit(visit, static_cast<std::int32_t>(i));
        // The strict comparison keeps the first of several equal-sized components; an index with
        // no edges forms a component of one.
        if (component.size() > best.size()) best = component;
    }
    largest_component = std::move(best);
}

TranspilationParameter::TranspilationParameter(std::vector<std::vector<int>> edges, std::string option_1,
                                               std::string option_2, std::string routing_method,
                                               std::string option_4, std::string option_5, std::string option_6,
                                               std::int32_t optimization_level, std::vector<GateType> basic_gates)
    : chip_topology(std::move(edges)), option_1(std::move(option_1)), option_2(std::move(option_2)),
      routing_method(std::move(routing_method)), option_4(std::move(option_4)), option_5(std::move(option_5)),
      option_6(std::move(option_6)), optimization_level(optimization_level), basic_gates(std::move(basic_gates)) {
    if (!chip_topology.edges.empty()) {
        chip_topology.compute_distances();
        chip_topology.build_adjacency();
        chip_topology.find_largest_component();
    }
}

} // namespace Arvane3
