// The exact layout search on chips whose embeddings are hard to find in label order: a path of
// 20 logical qubits with shuffled labels on a line, a 4x5 grid and a 27-qubit heavy-hex chip.
#include "Transpiler/LayoutPass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>

using namespace Arvane3;

namespace {

using Edges = std::vector<std::vector<int>>;

TranspilationParameter on_chip(Edges edges) {
    return TranspilationParameter(std::move(edges), "default", "default", "default", "default", "default", "default",
                                  2, {});
}

Edges line_chip(int n) {
    Edges edges;
    for (int q = 0; q + 1 < n; ++q) edges.push_back({q, q + 1});
    return edges;
}

Edges grid_chip(int rows, int cols) {
    Edges edges;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const int q = r * cols + c;
            if (c + 1 < cols) edges.push_back({q, q + 1});
            if (r + 1 < rows) edges.push_back({q, q + cols});
        }
    }
    return edges;
}

// 27 qubits in heavy-hexagon cells: qubits of degree 3 joined through qubits of degree 2.
Edges heavy_hex_chip() {
    return {{0, 1},   {1, 2},   {1, 4},   {2, 3},   {3, 5},   {4, 7},   {5, 8},   {6, 7},   {7, 10},  {8, 9},
            {8, 11},  {10, 12}, {11, 14}, {12, 13}, {12, 15}, {13, 14}, {14, 16}, {15, 18}, {16, 19}, {17, 18},
            {18, 21}, {19, 20}, {19, 22}, {21, 23}, {22, 25}, {23, 24}, {24, 25}, {25, 26}};
}

/// A chain of CNOTs through the logical qubits in the order `path`.
std::vector<QGate> path_program(const std::vector<std::uint64_t> &path) {
    std::vector<QGate> gates;
    for (std::size_t k = 0; k + 1 < path.size(); ++k) gates.push_back(CNOT(path[k], path[k + 1]));
    return gates;
}

/// Empty when `mapping` places logical qubits 0 .. n−1 on distinct chip qubits with every pair
/// of a two-qubit gate on a chip edge; else the first offence.
std::string embedding_fault(const std::unordered_map<int, int> &mapping, std::size_t n,
                            const std::vector<QGate> &gates, const Edges &edges) {
    std::set<std::pair<int, int>> coupled;
    std::set<int> chip;
    for (const auto &e : edges) {
        coupled.insert({e[0], e[1]});
        coupled.insert({e[1], e[0]});
        chip.insert(e[0]);
        chip.insert(e[1]);
    }
    if (mapping.size() != n) return "mapping of " + std::to_string(mapping.size()) + " qubits";
    std::set<int> taken;
    for (const auto &[l, p] : mapping) {
        if (l < 0 || static_cast<std::size_t>(l) >= n) return "logical " + std::to_string(l);
        if (chip.count(p) == 0) return "physical " + std::to_string(p) + " off the chip";
        if (!taken.insert(p).second) return "physical " + std::to_string(p) + " twice";
    }
    for (const auto &g : gates) {
        const auto q = g.qubits();
        if (coupled.count({mapping.at(int(q[0])), mapping.at(int(q[1]))}) == 0) return g.name() + " off the edges";
    }
    return "";
}

} // namespace

TEST(LayoutSearch, FindsPathsWithShuffledLabels) {
    // A 20-qubit path exists on each chip (a snake through the grid, a long cycle with a tail on
    // the heavy-hex chip); the program's labels and the chip's labels are shuffled with fixed
    // seeds.
    const std::vector<std::pair<std::string, Edges>> chips = {
        {"line", line_chip(20)}, {"grid", grid_chip(4, 5)}, {"heavy-hex", heavy_hex_chip()}};
    LayoutPass layout("default", 1);
    for (const auto &[name, natural] : chips) {
        for (const bool relabel_chip : {false, true}) {
            std::mt19937_64 rng(20 + relabel_chip);
            int found = 0;
            for (int run = 0; run < 20; ++run) {
                std::vector<std::uint64_t> path(20);
                std::iota(path.begin(), path.end(), 0);
                std::shuffle(path.begin(), path.end(), rng);
                Edges edges = natural;
                if (relabel_chip) {
                    std::vector<int> label(27);
                    std::iota(label.begin(), label.end(), 0);
                    std::shuffle(label.begin(), label.end(), rng);
                    for (auto &e : edges) e = {label[e[0]], label[e[1]]};
                }
                const std::vector<QGate> gates = path_program(path);
                DAGQCircuit dag;
                dag.add_vertices(gates);
                layout.operate(dag, on_chip(edges));
                if (!dag.perfect_layout) continue;
                ++found;
                EXPECT_EQ(embedding_fault(dag.mapping, 20, gates, edges), "") << name << " run " << run;
            }
            // The search has a wall-clock limit: a heavily loaded machine may make a run give up.
            EXPECT_GE(found, 18) << name << (relabel_chip ? " (chip relabelled)" : "");
            std::printf("%s%s: %d of 20 exact\n", name.c_str(), relabel_chip ? " (chip relabelled)" : "", found);
        }
    }
}

TEST(LayoutSearch, ABarrierAsksForNoCoupling) {
    // A path of 12 shuffled labels on a line of 12, with a barrier joining the path's two ends
    // (as an interaction it would close the path into a cycle, which no line holds) and one on
    // three of its qubits: the path is still embedded exactly.
    LayoutPass layout("default", 1);
    std::mt19937_64 rng(12);
    int found = 0;
    for (int run = 0; run < 10; ++run) {
        std::vector<std::uint64_t> path(12);
        std::iota(path.begin(), path.end(), 0);
        std::shuffle(path.begin(), path.end(), rng);
        std::vector<QGate> gates = path_program(path);
        DAGQCircuit dag;
        dag.add_vertices(gates);
        dag.add_vertex(QGate(GateType::BARRIER, {path.front(), path.back()}, {}));
        dag.add_vertex(QGate(GateType::BARRIER, {path[0], path[5], path[11]}, {}));
        dag.add_vertex(CNOT(path[3], path[4]));
        layout.operate(dag, on_chip(line_chip(12)));
        if (!dag.perfect_layout) continue;
        ++found;
        EXPECT_EQ(embedding_fault(dag.mapping, 12, gates, line_chip(12)), "") << "run " << run;
    }
    // The search has a wall-clock limit: a heavily loaded machine may make a run give up.
    EXPECT_GE(found, 8);
}
