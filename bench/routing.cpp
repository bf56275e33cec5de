// Routing of random 20-qubit programs (1000 gates, about half of them CNOTs on random pairs) onto
// a line of 20 qubits and a 4 x 5 grid, with each scoring method, over 10 programs per iteration.
// The floor is the exact-layout road over the same programs (renaming every gate, no search), so
// the time ratio to it is the cost of the search itself. Counters are per program: SWAPs
// inserted, two-qubit gates and depth of the routed circuit.
//
// Packing groups of qubits into the parts of a chip (BM_PackGroups): three groups of 26 to 49
// qubits per line of 100 that fill it exactly (10 and 20 lines), and parts of 2 to 5 qubits
// (2046 in all) for groups of 2 to 4 (2045 in all). Counters: search steps, the bytes the
// search remembered at most, and whether the groups fit. BM_PackFills packs 100 chip-sized fills
// of many small parts, or 50 drawn fills of triples in parts of 100, and counts how many were
// packed, refused and given up on. BM_RouteTenLines routes a program of 30 rings of CNOTs onto
// ten lines of 100 (the whole pass: packing, trials and swap search).
//
// The cost of a packing step (BM_PackSteps): fills that no search decides within 2,000,000
// steps, so each packing runs exactly that many and gives up: the chip-sized fill 147 with the
// local search and without, and the drawn triple fill 56. Counters: steps per second, nanoseconds
// per step, and the packing's time over the floor (BM_PackStepsFloor: the placement rule packing
// the parts of the same fill into themselves, a loop over parts per part, in this run).
#include "Transpiler/GroupPacking.h"
#include "Transpiler/RoutingPass.h"
#include "TranspilerRouting/PackingFills.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>

using namespace Arvane3;

namespace {

constexpr int qubits = 20;
constexpr int gate_count = 1000;
constexpr int seeds = 10;

std::vector<std::vector<int>> chip_edges(int chip) {
    std::vector<std::vector<int>> edges;
    if (chip == 0) {
        for (int i = 0; i + 1 < qubits; ++i) edges.push_back({i, i + 1});
        return edges;
    }
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 5; ++c) {
            const int q = r * 5 + c;
            if (c + 1 < 5) edges.push_back({q, q + 1});
            if (r + 1 < 4) edges.push_back({q, q + 5});
        }
    }
    return edges;
}

DAGQCircuit random_graph(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<std::uint64_t> qubit(0, qubits - 1);
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    DAGQCircuit dag;
    for (int k = 0; k < gate_count; ++k) {
        const std::uint64_t a = qubit(rng);
        switch (rng() % 6) {
        case 0: dag.add_vertex(H(a)); break;
        case 1: dag.add_vertex(RZ(a, angle(rng))); break;
        case 2: dag.add_vertex(RX(a, angle(rng))); break;
        default: {
            std::uint64_t b = qubit(rng);
            while (b == a) b = qubit(rng);
            dag.add_vertex(CNOT(a, b));
        }
        }
    }
    return dag;
}

const std::vector<DAGQCircuit> &programs() {
    static const std::vector<DAGQCircuit> list = [] {
        std::vector<DAGQCircuit> out;
        for (int s = 0; s < seeds; ++s) out.push_back(random_graph(1000 + s));
        return out;
    }();
    return list;
}

int depth(const std::vector<QGate> &gates) {
    std::vector<int> level(qubits, 0);
    int deepest = 0;
    for (const auto &g : gates) {
        int top = 0;
        for (const auto q : g.qubits()) top = std::max(top, level[q]);
        for (const auto q : g.qubits()) level[q] = top + 1;
        deepest = std::max(deepest, top + 1);
    }
    return deepest;
}

const char *const methods[] = {"default", "lookahead", "decay"};

void BM_RenameFloor(benchmark::State &state) {
    const TranspilationParameter param(chip_edges(static_cast<int>(state.range(0))), "default", "default", "default",
                                       "default", "default", "default", 1, {});
    std::vector<DAGQCircuit> inputs;
    for (const auto &p : programs()) {
        inputs.emplace_back(p);
        for (int q = 0; q < qubits; ++q) inputs.back().mapping[q] = q;
        inputs.back().perfect_layout = true;
    }
    for (auto _ : state) {
        for (const auto &dag : inputs) benchmark::DoNotOptimize(RoutingPass::route(dag, param));
    }
    state.SetLabel(state.range(0) == 0 ? "line" : "grid4x5");
}

void BM_Route(benchmark::State &state) {
    const int chip = static_cast<int>(state.range(0));
    const char *method = methods[state.range(1)];
    const TranspilationParameter param(chip_edges(chip), "default", "default", method, "default", "default", "default",
                                       1, {});
    double swaps = 0, two_qubit = 0, deep = 0;
    long routed = 0;
    for (auto _ : state) {
        for (const auto &dag : programs()) {
            const RoutingOutcome out = RoutingPass::route(dag, param);
            const auto gates = out.circuit.get_gates();
            for (const auto &g : gates) {
                if (g.gate_type() == GateType::SWAP) swaps += 1;
                if (g.qubits_num() == 2) two_qubit += 1;
            }
            deep += depth(gates);
            ++routed;
        }
    }
    state.counters["swaps"] = swaps / routed;
    state.counters["two_qubit"] = two_qubit / routed;
    state.counters["depth"] = deep / routed;
    double input_depth = 0, input_two_qubit = 0;
    for (const auto &p : programs()) {
        const auto gates = p.get_gates();
        input_depth += depth(gates);
        for (const auto &g : gates) input_two_qubit += g.qubits_num() == 2 ? 1 : 0;
    }
    state.counters["input_depth"] = input_depth / seeds;
    state.counters["input_two_qubit"] = input_two_qubit / seeds;
    state.SetLabel(std::string(chip == 0 ? "line " : "grid4x5 ") + method);
}

std::vector<std::size_t> three_partition(int lines, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<std::size_t> pick(26, 49);
    std::vector<std::size_t> sizes;
    while (static_cast<int>(sizes.size()) < 3 * lines) {
        const std::size_t a = pick(rng), b = pick(rng);
        if (a + b > 100 - 26 || a + b < 100 - 49) continue;
        sizes.insert(sizes.end(), {a, b, 100 - a - b});
    }
    std::shuffle(sizes.begin(), sizes.end(), rng);
    return sizes;
}

/// Sizes of 2 + (0 .. spread−1) that add up to `total` (the last one made to fit).
std::vector<std::size_t> random_sizes(std::size_t total, std::size_t spread, std::mt19937_64 &rng) {
    std::vector<std::size_t> sizes;
    std::size_t sum = 0;
    while (sum < total) {
        std::size_t s = 2 + rng() % spread;
        if (sum + s > total) s = total - sum;
        if (s < 2) {
            sizes.back() += s;
            break;
        }
        sizes.push_back(s);
        sum += s;
    }
    return sizes;
}

void BM_PackGroups(benchmark::State &state) {
    const int kind = static_cast<int>(state.range(0));
    std::vector<std::size_t> groups, parts;
    if (kind < 2) {
        const int lines = kind == 0 ? 10 : 20;
        groups = three_partition(lines, 7);
        parts.assign(lines, 100);
    } else {
        std::mt19937_64 rng(1);
        parts = random_sizes(2046, 4, rng);
        groups = random_sizes(2045, 3, rng);
    }
    PackingStats stats;
    bool fits = false;
    for (auto _ : state) fits = pack_groups(groups, parts, {}, &stats).has_value();
    state.counters["steps"] = static_cast<double>(stats.steps);
    state.counters["memo_bytes"] = static_cast<double>(stats.memo_peak);
    state.counters["fits"] = fits;
    state.SetLabel(kind == 0 ? "10 lines of 100" : kind == 1 ? "20 lines of 100" : "parts of 2-5, groups of 2-4");
}

// Many packings in one iteration: 100 chip-sized fills of many small parts (seeds 0-99), or 50
// drawn triple fills (seeds 0-49). Counters: how many were packed, refused, given up on.
void BM_PackFills(benchmark::State &state) {
    const bool triples = state.range(0) != 0;
    const int count = triples ? 50 : 100;
    double placed = 0, refused = 0, gave_up = 0;
    for (auto _ : state) {
        placed = refused = gave_up = 0;
        for (int seed = 0; seed < count; ++seed) {
            const auto [parts, groups] = triples ? packing_fills::triples_fill(std::uint64_t(seed), false)
                                                 : packing_fills::chip_sized_fill(std::uint64_t(seed));
            PackingStats stats;
            const bool fits = pack_groups(groups, parts, {}, &stats).has_value();
            placed += fits;
            refused += !fits && !stats.gave_up;
            gave_up += stats.gave_up;
        }
    }
    state.counters["placed"] = placed;
    state.counters["refused"] = refused;
    state.counters["gave_up"] = gave_up;
    state.SetLabel(triples ? "50 drawn triple fills" : "100 chip-sized fills");
}

packing_fills::Fill steps_fill(int kind) {
    return kind == 2 ? packing_fills::triples_fill(56, false) : packing_fills::chip_sized_fill(147);
}

const char *steps_label(int kind) {
    return kind == 0 ? "chip-sized fill 147" : kind == 1 ? "chip-sized fill 147, no local search" : "triples drawn 56";
}

double floor_seconds(int kind) {
    const auto fill = steps_fill(kind);
    const int repeats = 200;
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < repeats; ++r) benchmark::DoNotOptimize(pack_groups(fill.parts, fill.parts));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / repeats;
}

void BM_PackStepsFloor(benchmark::State &state) {
    const auto fill = steps_fill(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(pack_groups(fill.parts, fill.parts));
    state.SetLabel(steps_label(static_cast<int>(state.range(0))));
}

void BM_PackSteps(benchmark::State &state) {
    const int kind = static_cast<int>(state.range(0));
    const auto fill = steps_fill(kind);
    PackingLimits limits;
    limits.step_limit = 2'000'000;
    limits.local_search = kind != 1;
    const double floor = floor_seconds(kind);
    PackingStats stats;
    double seconds = 0;
    std::uint64_t steps = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(pack_groups(fill.groups, fill.parts, limits, &stats));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        steps += stats.steps;
    }
    state.counters["steps_per_s"] = static_cast<double>(steps) / seconds;
    state.counters["ns_per_step"] = 1e9 * seconds / static_cast<double>(steps);
    state.counters["over_floor"] = seconds / static_cast<double>(state.iterations()) / floor;
    state.counters["gave_up"] = stats.gave_up;
    state.SetLabel(steps_label(kind));
}

void BM_RouteTenLines(benchmark::State &state) {
    std::vector<std::vector<int>> edges;
    for (int line = 0; line < 10; ++line) {
        for (int k = 0; k + 1 < 100; ++k) edges.push_back({100 * line + k, 100 * line + k + 1});
    }
    const TranspilationParameter param(edges, "default", "default", "decay", "default", "default", "default", 2, {});
    DAGQCircuit dag;
    std::uint64_t next = 0;
    for (const std::size_t size : three_partition(10, 7)) {
        for (std::size_t k = 0; k < size; ++k) dag.add_vertex(CNOT(next + k, next + (k + 1) % size));
        next += size;
    }
    for (auto _ : state) benchmark::DoNotOptimize(RoutingPass::route(dag, param));
}

} // namespace

BENCHMARK(BM_PackGroups)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackFills)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PackStepsFloor)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackSteps)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RouteTenLines)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenameFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Route)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
