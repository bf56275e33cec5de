/*
 * Finds a placement of the program's qubits on the chip in which every pair of qubits joined by a
 * two-qubit gate sits on coupled chip qubits, by a backtracking search of graph embedding. run
 * builds the interaction graph from the circuit, tries the chip as it is, and then optionally
 * tries looser chips in which qubits within a growing distance count as neighbours. find_embedding
 * turns the adjacency into flat sorted rows and counters, and rejects at once the cases that
 * cannot fit. search then places qubits in the order from layout_search_order, keeping those
 * counters in step while it places and undoes qubits.
 */
#include "Transpiler/LayoutPass.h"

#include <algorithm>
#include <chrono>

namespace Arvane3 {

// Ticks of 100 nanoseconds from the monotonic steady clock, so the search's time budget cannot
// jump when the wall clock is changed.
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
    // A mapping already present is kept as it is, and a chip with no qubits leaves the graph
    // without a mapping.
    if (!dag.mapping.empty() || param.chip_topology.qubits.empty()) return;
    // With a maximum distance of 1 only the chip's own couplings are tried: the relaxation loop in
    // run starts at 2 and so never runs here.
    LayoutSearch search(param.chip_topology, 1, false);
    const auto found = search.run(dag);
    if (!found.empty()) dag.perfect_layout = true;
    // An empty result still replaces the mapping with an empty one and leaves perfect_layout as it
    // was.
    dag.mapping = found;
}

LayoutSearch::LayoutSearch(ChipTopology topology, std::int32_t max_distance, bool greedy_fallback)
    : topology(std::move(topology)), max_distance(max_distance), greedy_fallback(greedy_fallback) {}

LayoutSearch::Embedding LayoutSearch::run(DAGQCircuit &dag) {
    QCircuit circuit = dag.get_circuit();
    const std::vector<QGate> pairs = circuit.gate_operations(true);
    const std::vector<std::uint64_t> used = circuit.qubits();
    // One past the highest qubit index, so unused indices below it become qubits without partners:
    // qubits {0, 3} give n = 4.
    std::size_t n = used.empty() ? 0 : *std::max_element(used.begin(), used.end()) + 1;
    // The program's qubits whose gates were all optimised away are placed too.
    if (!dag.program_qubits.empty()) n = std::max<std::size_t>(n, dag.program_qubits.back() + 1);
    InteractionGraph graph(n);
    bool interacting = false;
    for (const auto &g : pairs) {
        // A barrier (and any other marker) orders operations; it asks for no coupling.
        if (gate_type_value(g.gate_type()) >= gate_type_value(GateType::BARRIER)) continue;
        const auto q = g.qubits();
        graph[q[0]].insert(static_cast<std::int32_t>(q[1]));
        graph[q[1]].insert(static_cast<std::int32_t>(q[0]));
        interacting = true;
    }
    // When no gate couples two qubits, the empty embedding comes back, and operate reads that as
    // no perfect layout.
    if (!interacting || max_distance < 1) return {};
    if (auto found = find_embedding(topology, graph)) return *found;
    // The distances double: with max_distance 5 the tries are 2 and 4. Each try is a new search
    // with its own time budget, because find_embedding resets the start ticks.
    for (std::int32_t m = 2; m <= max_distance; m *= 2) {
        ChipTopology relaxed = relaxed_topology(m);
        // The greedy repair of a relaxed embedding is never enabled; a relaxed embedding is
        // returned as it is.
        if (auto found = find_embedding(relaxed, graph)) return *found;
    }
    return {};
}

// Breadth-first order over each connected part of the interaction graph, starting from the busiest
// qubit not yet reached. Every qubit after the first of its part is a partner of a qubit that
// comes earlier, so search can limit it to that qubit's chip neighbours.
std::vector<std::int32_t> layout_search_order(const LayoutSearch::InteractionGraph &graph) {
    const std::size_t n = graph.size();
    std::vector<std::int32_t> degree(n, 0);
    for (std::size_t v = 0; v < n; ++v)
        for (const std::int32_t w : graph[v])
            if (static_cast<std::size_t>(w) != v) ++degree[v];

    std::vector<std::int32_t> order;
    order.reserve(n);
    std::vector<char> discovered(n, 0);
    std::vector<std::int32_t> joined(n, 0);  // partners already in the order
    std::vector<std::int32_t> level, next;
    level.reserve(n);
    next.reserve(n);
    while (true) {
        std::int32_t root = -1;
        for (std::size_t v = 0; v < n; ++v) {
            // Strictly greater, so among equal degrees the lowest index becomes the root.
            if (!discovered[v] && degree[v] > 0 && (root == -1 || degree[v] > degree[root])) {
                root = static_cast<std::int32_t>(v);
            }
        }
        if (root == -1) break;
        discovered[root] = 1;
        level.assign(1, root);
        while (!level.empty()) {
            // Within a level, the qubit most tied to the ordered ones goes next.
            const std::size_t level_start = order.size();
            while (!level.empty()) {
                auto best = level.begin();
                for (auto it = level.begin() + 1; it != level.end(); ++it) {
                    const auto key = [&](std::int32_t v) { return std::make_pair(joined[v], degree[v]); };
                    // The key is (partners already ordered, degree), with ties going to the lower
                    // index. For a path 0-1-2 the root is 1, and 0 and 2 tie at (1, 1), so the
                    // order is 1, 0, 2.
                    if (key(*it) > key(*best) || (key(*it) == key(*best) && *it < *best)) best = it;
                }
                const std::int32_t v = *best;
                level.erase(best);
                order.push_back(v);
                for (const std::int32_t w : graph[v]) ++joined[w];
            }
            next.clear();
            for (std::size_t k = level_start; k < order.size(); ++k) {
                for (const std::int32_t w : graph[order[k]]) {
                    if (discovered[w]) continue;
                    discovered[w] = 1;
                    next.push_back(w);
                }
            }
            level.swap(next);
        }
    }
    // Qubits without partners come last, since any free chip qubit will do for them.
    for (std::size_t v = 0; v < n; ++v)
        if (degree[v] == 0) order.push_back(static_cast<std::int32_t>(v));
    return order;
}

std::optional<LayoutSearch::Embedding> LayoutSearch::find_embedding(ChipTopology &chip, const InteractionGraph &graph) {
    // The start time is stored on the chip being searched, and every call of search measures the
    // budget from it.
    chip.search_start_ticks = layout_clock_ticks();
    const std::size_t n = graph.size();
    assignment_.assign(n, -1);
    used_.reset();

    // Nothing to search (and nothing to set up) when the program has more qubits than the chip
    // or a logical qubit with more partners than any chip qubit has neighbours.
    if (n > topology.qubits.size()) return std::nullopt;
    std::size_t chip_widest = 0;
    for (const auto &row : chip.adjacency) chip_widest = std::max(chip_widest, row.size());
    for (std::size_t v = 0; v < n; ++v) {
        // A self-link is not a partner, so it is left out of the count.
        const std::size_t own = graph[v].size() - graph[v].count(static_cast<std::int32_t>(v));
        if (own > chip_widest) return std::nullopt;
    }

    // Only qubits of the chip itself: an index inside the table that no edge names is no
    // physical qubit.
    const std::size_t table = chip.adjacency.size();
    std::vector<char> on_chip(table, 0);
    for (const std::int32_t q : topology.qubits)
        if (static_cast<std::size_t>(q) < table) on_chip[q] = 1;
    // These are flat rows: row p of by_index_ spans first_[p] up to first_[p+1], sorted and free
    // of duplicates. A table index that is not a chip qubit gets an empty row.
    first_.assign(table + 1, 0);
    by_index_.clear();
    std::size_t entries = 0;
    for (const auto &row : chip.adjacency) entries += row.size();
    by_index_.reserve(entries);
    chip_by_degree_.clear();
    chip_by_degree_.reserve(table);
    for (std::size_t p = 0; p < table; ++p) {
        first_[p] = by_index_.size();
        if (!on_chip[p]) continue;
        chip_by_degree_.push_back(static_cast<std::int32_t>(p));
        for (const std::int32_t r : chip.adjacency[p]) {
            if (r >= 0 && static_cast<std::size_t>(r) < table && on_chip[r] && static_cast<std::size_t>(r) != p) {
                by_index_.push_back(r);
            }
        }
        const auto row = by_index_.begin() + static_cast<std::ptrdiff_t>(first_[p]);
        std::sort(row, by_index_.end());
        by_index_.erase(std::unique(row, by_index_.end()), by_index_.end());
    }
    first_[table] = by_index_.size();
    if (n > chip_by_degree_.size()) return std::nullopt;

    const auto degree = [&](std::int32_t p) { return first_[p + 1] - first_[p]; };
    const auto by_ascending_degree = [&](std::int32_t a, std::int32_t b) {
        return degree(a) != degree(b) ? degree(a) < degree(b) : a < b;
    };
    std::sort(chip_by_degree_.begin(), chip_by_degree_.end(), by_ascending_degree);
    // Two copies of the rows exist. The index-sorted one serves the binary search in fits, and the
    // degree-sorted one gives the order in which search tries candidates.
    by_degree_ = by_index_;
    free_neighbours_.assign(table, 0);
    for (std::size_t p = 0; p < table; ++p) {
        std::sort(by_degree_.begin() + static_cast<std::ptrdiff_t>(first_[p]),
                  by_degree_.begin() + static_cast<std::ptrdiff_t>(first_[p + 1]), by_ascending_degree);
        // This counts the unused chip neighbours of each chip qubit, and it drops as neighbours
        // are taken.
        free_neighbours_[p] = static_cast<std::int32_t>(degree(static_cast<std::int32_t>(p)));
    }
    // The partners of each logical qubit (itself left out), flat like the chip's neighbours.
    partners_first_.assign(n + 1, 0);
    partners_.clear();
    unplaced_partners_.assign(n, 0);
    std::size_t widest = 0;
    for (std::size_t v = 0; v < n; ++v) {
        partners_first_[v] = partners_.size();
        for (const std::int32_t w : graph[v])
            if (static_cast<std::size_t>(w) != v) partners_.push_back(w);
        // This counts the partners of each logical qubit that are not yet placed.
        unplaced_partners_[v] = static_cast<std::int32_t>(partners_.size() - partners_first_[v]);
        widest = std::max<std::size_t>(widest, partners_.size() - partners_first_[v]);
    }
    partners_first_[n] = partners_.size();
    // Nothing to search when the chip has fewer couplings, or no qubit with as many distinct
    // neighbours as the busiest logical qubit.
    if (partners_.size() > by_index_.size() ||
        widest > (chip_by_degree_.empty() ? 0 : degree(chip_by_degree_.back()))) {
        return std::nullopt;
    }

    owner_.assign(table, -1);
    order_ = layout_search_order(graph);
    return search(chip, graph, 0);
}

// p can take L only if enough of p's neighbours are free for L's unplaced partners, and if every
// partner already placed sits on a neighbour of p.
bool LayoutSearch::fits(std::size_t L, std::int32_t p) const {
    if (free_neighbours_[p] < unplaced_partners_[L]) return false;
    const auto row_begin = by_index_.begin() + static_cast<std::ptrdiff_t>(first_[p]);
    const auto row_end = by_index_.begin() + static_cast<std::ptrdiff_t>(first_[p + 1]);
    for (std::size_t k = partners_first_[L]; k < partners_first_[L + 1]; ++k) {
        const std::int32_t placed = assignment_[partners_[k]];
        if (placed != -1 && !std::binary_search(row_begin, row_end, placed)) return false;
    }
    return true;
}

// This is a forward check after placing at p. A neighbour that holds a logical qubit must still
// have enough free neighbours for that qubit's unplaced partners, or the branch is cut now rather
// than deeper.
bool LayoutSearch::neighbours_keep_room(std::int32_t p) const {
    for (std::size_t k = first_[p]; k < first_[p + 1]; ++k) {
        const std::int32_t r = by_index_[k];
        const std::int32_t u = owner_[r];
        if (u != -1 && free_neighbours_[r] < unplaced_partners_[u]) return false;
    }
    return true;
}

std::optional<LayoutSearch::Embedding> LayoutSearch::search(ChipTopology &chip, const InteractionGraph &graph,
                                                            std::size_t depth) {
    // Once the budget is spent, every call fails at once, so the remaining loops unwind quickly
    // and find_embedding reports no embedding.
    if (layout_clock_ticks() - chip.search_start_ticks >= time_limit_ticks) return std::nullopt;
    if (depth == graph.size()) {
        Embedding embedding;
        for (std::size_t i = 0; i < graph.size(); ++i) embedding[static_cast<int>(i)] = assignment_[i];
        return embedding;
    }
    const std::size_t L = static_cast<std::size_t>(order_[depth]);
    // A qubit with a placed partner can only go next to it: try the chip neighbours of the
    // partner with the fewest; the first qubit of each part of the graph may go anywhere.
    const std::int32_t *candidates = chip_by_degree_.data();
    std::size_t candidate_count = chip_by_degree_.size();
    const std::size_t partners = partners_first_[L + 1] - partners_first_[L];
    for (std::size_t k = partners_first_[L]; k < partners_first_[L + 1]; ++k) {
        const std::int32_t placed = assignment_[partners_[k]];
        // Any placed partner's neighbour row holds every valid chip qubit for L, since L must be
        // next to all of its placed partners. The shortest such row is chosen.
        if (placed != -1 && first_[placed + 1] - first_[placed] < candidate_count) {
            candidates = by_degree_.data() + first_[placed];
            candidate_count = first_[placed + 1] - first_[placed];
        }
    }
    for (std::size_t c = 0; c < candidate_count; ++c) {
        const std::int32_t p = candidates[c];
        // A chip qubit with fewer neighbours than L has partners can never hold L.
        if (used_[p] || first_[p + 1] - first_[p] < partners || !fits(L, p)) continue;
        assignment_[L] = p;
        owner_[p] = static_cast<std::int32_t>(L);
        used_.set(p);
        // Taking p removes one free neighbour from each of p's neighbours, and placing L removes
        // one unplaced partner from each of L's partners.
        for (std::size_t k = first_[p]; k < first_[p + 1]; ++k) --free_neighbours_[by_index_[k]];
        for (std::size_t k = partners_first_[L]; k < partners_first_[L + 1]; ++k) --unplaced_partners_[partners_[k]];
        if (neighbours_keep_room(p)) {
            if (auto found = search(chip, graph, depth + 1)) return found;
        }
        // The undo mirrors the placement in reverse, so the counters match the state before this
        // candidate.
        for (std::size_t k = partners_first_[L]; k < partners_first_[L + 1]; ++k) ++unplaced_partners_[partners_[k]];
        for (std::size_t k = first_[p]; k < first_[p + 1]; ++k) ++free_neighbours_[by_index_[k]];
        used_.reset(p);
        owner_[p] = -1;
        assignment_[L] = -1;
    }
    return std::nullopt;
}

// The chip's qubits become neighbours when their distance is at most m, and a relaxed chip has
// adjacency only. Indices outside the layout's qubit list are later dropped by on_chip in
// find_embedding.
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
