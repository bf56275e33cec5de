// Batches of parameter sets on 1, 2, 4 and 8 OpenMP threads.
//
// The circuit has 4 layers of RY on every qubit (each angle its own parameter element) followed
// by a CNOT chain; the observable is H = sum_i Z_i + sum_i Z_i Z_{i+1}. For 10, 12, 16 and 20
// qubits and 256 parameter sets (TESSEL_BENCH_SETS overrides the count):
//   BM_Expectation  evaluation of the 256 sets into circuits, then the expectation of H on every
//                   circuit (the list form of the evaluated result, used_threads = threads)
//   BM_Gradients    one group gradient call for the 256 sets
// Each time is the fastest of a few repetitions. The floor is the same work on one thread,
// measured in the same run: speed-up = time on 1 thread / time on T threads.
// A summary table is printed at the end.
#include "Core/Noise/NoiseModel.h"
#include "Core/Variational/VariationalQuantumCircuit.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using namespace Arvane3;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kLayers = 4;

std::size_t set_count() {
    const char *text = std::getenv("TESSEL_BENCH_SETS");
    const long value = text ? std::atol(text) : 0;
    return value > 0 ? static_cast<std::size_t>(value) : 256;
}

struct Batch {
    std::size_t n, sets;
    VariationalQuantumCircuit vqc;
    Hamiltonian observable;
    std::vector<double> data;

    Batch(std::size_t qubits, std::size_t set_total) : n(qubits), sets(set_total) {
        vqc.set_Param({kLayers, n});
        for (std::size_t l = 0; l < kLayers; ++l) {
            for (std::size_t q = 0; q < n; ++q) vqc << variational_ry(q, vqc.Param(std::vector<std::size_t>{l, q}));
            for (std::size_t q = 0; q + 1 < n; ++q) vqc << CNOT(q, q + 1);
        }
        for (std::size_t q = 0; q < n; ++q) observable.add_term({{q, PAULI_Z}}, 1.0);
        for (std::size_t q = 0; q + 1 < n; ++q) observable.add_term({{q, PAULI_Z}, {q + 1, PAULI_Z}}, 0.5);
        std::mt19937_64 rng(n);
        std::uniform_real_distribution<double> angle(-3.1, 3.1);
        data.resize(sets * vqc.mutable_parameter_total());
        for (auto &v : data) v = angle(rng);
    }
};

Batch &batch(std::size_t n) {
    static std::unique_ptr<Batch> current;
    if (!current || current->n != n) {
        current.reset();
        current = std::make_unique<Batch>(n, set_count());
    }
    return *current;
}

int repetitions(std::size_t n) { return n <= 12 ? 5 : n <= 16 ? 3 : 1; }

template <class F>
double fastest(std::size_t n, F &&f) {
    double best = 1e300;
    for (int r = 0; r < repetitions(n); ++r) {
        const auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// (kind, qubits, threads) -> seconds
std::map<std::tuple<std::string, std::size_t, int>, double> times;

/// Times work(batch, threads) on the benchmark's qubits and threads; its speed-up against the
/// same work on one thread, measured before in the same run.
template <class Work>
void run(benchmark::State &state, const std::string &kind, Work &&work) {
    auto &b = batch(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    omp_set_num_threads(threads);
    double seconds = 0;
    for (auto _ : state) seconds = fastest(b.n, [&] { work(b, threads); });
    times[{kind, b.n, threads}] = seconds;
    state.counters["ms_per_set"] = 1e3 * seconds / static_cast<double>(b.sets);
    const auto floor = times.find({kind, b.n, 1});
    if (floor != times.end()) state.counters["speedup"] = floor->second / seconds;
}

void BM_Expectation(benchmark::State &state) {
    run(state, "expectation", [](Batch &b, int threads) {
        TesselResultOld result = b.vqc(b.data.data(), {b.sets, kLayers, b.n});
        const auto values =
            result.expval_hamiltonian(b.observable, 1, NoiseModel(), static_cast<std::size_t>(threads), "CPU");
        benchmark::DoNotOptimize(values.data());
    });
}

void BM_Gradients(benchmark::State &state) {
    run(state, "gradients", [](Batch &b, int) {
        const auto g = b.vqc.get_gradients(b.data.data(), b.observable, b.sets, DiffMethod::ADJOINT_DIFF);
        benchmark::DoNotOptimize(g.size());
    });
}

void grid(benchmark::internal::Benchmark *b) {
    for (long n : {10, 12, 16, 20})
        for (long threads : {1, 2, 4, 8}) b->Args({n, threads});
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}

BENCHMARK(BM_Expectation)->Apply(grid);
BENCHMARK(BM_Gradients)->Apply(grid);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%d parameter sets; ms per set, and speed-up against 1 thread in the same run\n",
                static_cast<int>(set_count()));
    std::printf("%-12s %6s %10s %10s %10s %10s\n", "work", "qubits", "1 thread", "2 threads", "4 threads",
                "8 threads");
    for (const char *kind : {"expectation", "gradients"})
        for (std::size_t n : {10, 12, 16, 20}) {
            const auto floor = times.find({kind, n, 1});
            if (floor == times.end()) continue;
            std::printf("%-12s %6zu %10.3f", kind, n, 1e3 * floor->second / static_cast<double>(set_count()));
            for (int threads : {2, 4, 8}) {
                const auto t = times.find({kind, n, threads});
                if (t == times.end())
                    std::printf(" %10s", "-");
                else
                    std::printf("    x%6.2f", floor->second / t->second);
            }
            std::printf("\n");
        }
    return 0;
}
