// Fusion of a wide program into four-qubit blocks, as the CPU simulator does before large runs.
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/FusionScreen.h"

#include <benchmark/benchmark.h>

#include <random>

using namespace Arvane3;

static QProg random_program(int gates, int qubits) {
    std::mt19937 rng(7);
    QProg p;
    for (int k = 0; k < gates; ++k) {
        const std::uint64_t a = rng() % qubits;
        std::uint64_t b = rng() % qubits;
        if (a == b) b = (a + 1) % qubits;
        switch (rng() % 4) {
        case 0: p << RX(a, 0.3); break;
        case 1: p << H(a); break;
        case 2: p << CNOT(a, b); break;
        default: p << CZ(a, b); break;
        }
    }
    return p;
}

static void BM_CollectFourQubitBlocks(benchmark::State &state) {
    const QProg p = random_program(static_cast<int>(state.range(0)), 20);
    for (auto _ : state) benchmark::DoNotOptimize(p.collect_nq_blocks(4));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CollectFourQubitBlocks)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The check the simulator makes before it takes the fused road, against the fusion itself.
static void BM_ScreenBeforeFusion(benchmark::State &state) {
    const QProg p = random_program(static_cast<int>(state.range(0)), 20);
    for (auto _ : state) benchmark::DoNotOptimize(fusion_keeps_meaning(p));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScreenBeforeFusion)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
