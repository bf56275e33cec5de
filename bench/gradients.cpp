// Adjoint gradients of a hardware-efficient ansatz against one forward simulation.
//
// The ansatz has, per layer, RY and RZ on every qubit (each angle its own parameter element)
// followed by a CNOT chain; the observable is H = sum_i Z_i + sum_i X_i X_{i+1}. For n = 8 ... 22
// qubits and 1 ... 8 layers:
//   BM_Forward    one run of the evaluated circuit on the CPU simulator (what an expectation costs)
//   BM_Gradient   one get_gradients call; x_forward = its time / BM_Forward's time
//   BM_Group16    one get_gradients call for 16 parameter sets; x_single16 = its time / the time
//                 of 16 single get_gradients calls
// A summary table of the ratios is printed at the end.
#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/CPUQVM.h"
#include "Core/Variational/AdjointDiff.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <vector>

using namespace Arvane3;

namespace {

using Clock = std::chrono::steady_clock;

struct Ansatz {
    std::size_t n, layers;
    VariationalQuantumCircuit vqc;
    Hamiltonian observable;
    std::vector<double> data;  // 16 parameter sets, one after the other
    QCircuit circuit;          // the circuit of the first set

    Ansatz(std::size_t qubits, std::size_t layer_count) : n(qubits), layers(layer_count) {
        vqc.set_Param({layers, n, 2});
        for (std::size_t l = 0; l < layers; ++l) {
            for (std::size_t q = 0; q < n; ++q) {
                vqc << variational_ry(q, vqc.Param(std::vector<std::size_t>{l, q, 0}));
                vqc << variational_rz(q, vqc.Param(std::vector<std::size_t>{l, q, 1}));
            }
            for (std::size_t q = 0; q + 1 < n; ++q) vqc << CNOT(q, q + 1);
        }
        for (std::size_t q = 0; q < n; ++q) observable.add_term({{q, PAULI_Z}}, 1.0);
        for (std::size_t q = 0; q + 1 < n; ++q) observable.add_term({{q, PAULI_X}, {q + 1, PAULI_X}}, 1.0);
        std::mt19937_64 rng(n * 100 + layers);
        std::uniform_real_distribution<double> angle(-3.1, 3.1);
        data.resize(16 * vqc.mutable_parameter_total());
        for (auto &v : data) v = angle(rng);
        circuit = vqc(data.data(), {layers, n, 2}).circuits.at(0);
    }
};

Ansatz &ansatz(std::size_t n, std::size_t layers) {
    static std::unique_ptr<Ansatz> current;
    if (!current || current->n != n || current->layers != layers) {
        current.reset();
        current = std::make_unique<Ansatz>(n, layers);
    }
    return *current;
}

double forward_seconds(Ansatz &a) {
    CPUQVM<double> qvm;
    const auto start = Clock::now();
    qvm.run(QProg(a.circuit), 1, NoiseModel());
    benchmark::DoNotOptimize(qvm.get_state().data());
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double gradient_seconds(Ansatz &a, const double *set) {
    const auto start = Clock::now();
    auto g = a.vqc.get_gradients(set, a.observable, DiffMethod::ADJOINT_DIFF);
    benchmark::DoNotOptimize(g.values.data());
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// The smallest of a few timings: the least disturbed one.
template <class F>
double best_of(int runs, F &&f) {
    double best = f();
    for (int i = 1; i < runs; ++i) best = std::min(best, f());
    return best;
}

struct Ratios {
    double forward = 0, gradient = 0, group = 0, singles = 0;
};
std::map<std::pair<std::size_t, std::size_t>, Ratios> summary;

int runs_for(std::size_t n) { return n >= 20 ? 2 : 5; }

void BM_Forward(benchmark::State &state) {
    auto &a = ansatz(state.range(0), state.range(1));
    double total = 0;
    for (auto _ : state) total += forward_seconds(a);
    summary[{a.n, a.layers}].forward = total / static_cast<double>(state.iterations());
}

void BM_Gradient(benchmark::State &state) {
    auto &a = ansatz(state.range(0), state.range(1));
    const double forward = best_of(runs_for(a.n), [&] { return forward_seconds(a); });
    double total = 0;
    for (auto _ : state) total += gradient_seconds(a, a.data.data());
    const double per_call = total / static_cast<double>(state.iterations());
    state.counters["x_forward"] = per_call / forward;
    summary[{a.n, a.layers}].gradient = per_call;
    if (summary[{a.n, a.layers}].forward == 0) summary[{a.n, a.layers}].forward = forward;
}

void BM_Group16(benchmark::State &state) {
    auto &a = ansatz(state.range(0), state.range(1));
    const std::size_t size = a.vqc.mutable_parameter_total();
    const double singles = best_of(2, [&] {
        double t = 0;
        for (std::size_t k = 0; k < 16; ++k) t += gradient_seconds(a, a.data.data() + k * size);
        return t;
    });
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto g = a.vqc.get_gradients(a.data.data(), a.observable, 16, DiffMethod::ADJOINT_DIFF);
        benchmark::DoNotOptimize(g.size());
        total += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double per_call = total / static_cast<double>(state.iterations());
    state.counters["x_single16"] = per_call / singles;
    summary[{a.n, a.layers}].group = per_call;
    summary[{a.n, a.layers}].singles = singles;
}

void grid(benchmark::internal::Benchmark *b, bool group) {
    for (long n : {8, 12, 16, 18, 20, 22})
        for (long layers : {1, 2, 4, 8}) {
            if (group && n > 18) continue;  // 16 sets of 20+ qubits take minutes
            b->Args({n, layers});
        }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void sizes(benchmark::internal::Benchmark *b) { grid(b, false); }
void group_sizes(benchmark::internal::Benchmark *b) { grid(b, true); }

BENCHMARK(BM_Forward)->Apply(sizes)->Iterations(3);
BENCHMARK(BM_Gradient)->Apply(sizes)->Iterations(3);
BENCHMARK(BM_Group16)->Apply(group_sizes)->Iterations(1);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%6s %7s %12s %12s %10s %12s\n", "qubits", "layers", "forward ms", "gradient ms", "x_forward",
                "group/16 singles");
    for (const auto &[key, r] : summary) {
        if (r.gradient == 0) continue;
        std::printf("%6zu %7zu %12.3f %12.3f %10.2f", key.first, key.second, 1e3 * r.forward, 1e3 * r.gradient,
                    r.gradient / r.forward);
        if (r.group > 0) std::printf(" %12.3f", r.group / r.singles);
        std::printf("\n");
    }
    return 0;
}
