// The exact layout search: a chain of CNOTs through 20 logical qubits (a path) on a line of 20
// qubits, a 4 x 5 grid and a 27-qubit heavy-hex chip, with the logical labels in order or
// shuffled (20 programs per iteration), and random 20-qubit programs that have no exact
// embedding in the grid (the search runs until it gives up). The floor reads the same programs'
// interaction graphs without searching (a search allowed no distance), so the ratio to it is the
// cost of the search. The counter "exact" is the share of programs embedded exactly.
#include "Transpiler/LayoutPass.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>

using namespace Arvane3;

namespace {

constexpr int programs_per_iteration = 20;

std::vector<std::vector<int>> chip_edges(int chip) {
    std::vector<std::vector<int>> edges;
    if (chip == 0) {
        for (int i = 0; i + 1 < 20; ++i) edges.push_back({i, i + 1});
    } else if (chip == 1) {
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 5; ++c) {
                const int q = r * 5 + c;
                if (c + 1 < 5) edges.push_back({q, q + 1});
                if (r + 1 < 4) edges.push_back({q, q + 5});
            }
        }
    } else {
        edges = {{0, 1},   {1, 2},   {1, 4},   {2, 3},   {3, 5},   {4, 7},   {5, 8},   {6, 7},   {7, 10},  {8, 9},
                 {8, 11},  {10, 12}, {11, 14}, {12, 13}, {12, 15}, {13, 14}, {14, 16}, {15, 18}, {16, 19}, {17, 18},
                 {18, 21}, {19, 20}, {19, 22}, {21, 23}, {22, 25}, {23, 24}, {24, 25}, {25, 26}};
    }
    return edges;
}

const char *const chip_names[] = {"line20", "grid4x5", "heavyhex27"};

/// kind 0: path with labels in order; 1: path with shuffled labels; 2: random program.
std::vector<DAGQCircuit> make_programs(int kind) {
    std::vector<DAGQCircuit> out;
    for (int s = 0; s < programs_per_iteration; ++s) {
        std::mt19937_64 rng(500 + s);
        DAGQCircuit dag;
        if (kind == 2) {
            std::uniform_int_distribution<std::uint64_t> qubit(0, 19);
            for (int k = 0; k < 200; ++k) {
                const std::uint64_t a = qubit(rng);
                std::uint64_t b = qubit(rng);
                while (b == a) b = qubit(rng);
                dag.add_vertex(CNOT(a, b));
            }
        } else {
            std::vector<std::uint64_t> path(20);
            std::iota(path.begin(), path.end(), 0);
            if (kind == 1) std::shuffle(path.begin(), path.end(), rng);
            for (std::size_t k = 0; k + 1 < path.size(); ++k) dag.add_vertex(CNOT(path[k], path[k + 1]));
        }
        out.push_back(std::move(dag));
    }
    return out;
}

TranspilationParameter parameter(int chip) {
    return TranspilationParameter(chip_edges(chip), "default", "default", "default", "default", "default", "default",
                                  2, {});
}

void BM_LayoutFloor(benchmark::State &state) {
    const int chip = static_cast<int>(state.range(0));
    const TranspilationParameter param = parameter(chip);
    std::vector<DAGQCircuit> programs = make_programs(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        for (auto &dag : programs) {
            LayoutSearch search(param.chip_topology, 0, false);
            benchmark::DoNotOptimize(search.run(dag));
        }
    }
    state.SetLabel(chip_names[chip]);
}

void BM_Layout(benchmark::State &state) {
    const int chip = static_cast<int>(state.range(0));
    const int kind = static_cast<int>(state.range(1));
    const TranspilationParameter param = parameter(chip);
    std::vector<DAGQCircuit> programs = make_programs(kind);
    LayoutPass layout("default", 1);
    double exact = 0, runs = 0;
    for (auto _ : state) {
        for (auto &dag : programs) {
            dag.mapping.clear();
            dag.perfect_layout = false;
            layout.operate(dag, param);
            exact += dag.perfect_layout ? 1 : 0;
            runs += 1;
        }
    }
    state.counters["exact"] = exact / runs;
    state.SetLabel(std::string(chip_names[chip]) + (kind == 0 ? " path" : kind == 1 ? " shuffled path" : " random"));
}

} // namespace

BENCHMARK(BM_LayoutFloor)->ArgsProduct({{0, 1, 2}, {0}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Layout)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LayoutFloor)->Args({1, 2})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Layout)->Args({1, 2})->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
