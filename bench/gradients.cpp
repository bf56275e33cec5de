// Adjoint gradients of a hardware-efficient ansatz against one forward simulation.
//
// The ansatz has, per layer, RY and RZ on every qubit (each angle its own parameter element)
// followed by a CNOT chain; the observable is H = sum_i Z_i + sum_i X_i X_{i+1}. For n = 8 ... 22
// qubits and 1 ... 8 layers:
//   BM_Gradient   one get_gradients call against one forward run of the evaluated circuit on the
//                 CPU simulator (what an expectation costs): x_forward = gradient / forward
//   BM_Group16    one get_gradients call for 16 parameter sets against 16 single calls:
//                 x_single16 = group / singles
//   BM_Group16Checked  the same group call with an interrupt check installed that never reports
//                 (as a call from Python's main thread has: the sets' team then gives its members
//                 checks of their own) against the call without one: x_checked = checked / plain
// Each time is the fastest of a few repetitions, taken in turn with its counterpart.
// A summary table of the ratios is printed at the end.
#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/CPUQVM.h"
#include "Core/Utilities/Interrupt.h"
#include "Core/Variational/AdjointDiff.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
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

/// Wall-clock and processor time of one call.
struct Timing {
    double wall = 0, cpu = 0;
    Timing &operator+=(const Timing &o) {
        wall += o.wall;
        cpu += o.cpu;
        return *this;
    }
};

template <class F>
Timing timed(F &&f) {
    const auto start = Clock::now();
    const std::clock_t cpu_start = std::clock();
    f();
    return {std::chrono::duration<double>(Clock::now() - start).count(),
            static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC};
}

Timing forward_time(Ansatz &a) {
    return timed([&] {
        CPUQVM<double> qvm;
        qvm.run(QProg(a.circuit), 1, NoiseModel());
        benchmark::DoNotOptimize(qvm.get_state().data());
    });
}

Timing gradient_time(Ansatz &a, const double *set) {
    return timed([&] {
        auto g = a.vqc.get_gradients(set, a.observable, DiffMethod::ADJOINT_DIFF);
        benchmark::DoNotOptimize(g.values.data());
    });
}

/// Keeps the smaller wall-clock and processor times.
void keep_min(Timing &best, const Timing &t) {
    best.wall = std::min(best.wall, t.wall);
    best.cpu = std::min(best.cpu, t.cpu);
}

struct Ratios {
    Timing forward, gradient, group, singles;
};
std::map<std::pair<std::size_t, std::size_t>, Ratios> summary;

/// Repetitions of each measurement; the fastest of them is kept, the least disturbed by other
/// load on the machine. The forward run and the gradient (or the group call and the 16 single
/// calls) are measured in turn, so that both see the same conditions.
int repetitions(std::size_t n) { return n <= 16 ? 7 : n <= 20 ? 4 : 2; }

void BM_Gradient(benchmark::State &state) {
    auto &a = ansatz(state.range(0), state.range(1));
    Timing forward{1e300, 1e300}, gradient{1e300, 1e300};
    for (auto _ : state)
        for (int r = 0; r < repetitions(a.n); ++r) {
            keep_min(forward, forward_time(a));
            keep_min(gradient, gradient_time(a, a.data.data()));
        }
    state.counters["forward_ms"] = 1e3 * forward.wall;
    state.counters["x_forward"] = gradient.wall / forward.wall;
    auto &r = summary[{a.n, a.layers}];
    r.forward = forward;
    r.gradient = gradient;
}

void BM_Group16(benchmark::State &state) {
    auto &a = ansatz(state.range(0), state.range(1));
    const std::size_t size = a.vqc.mutable_parameter_total();
    Timing group{1e300, 1e300}, singles{1e300, 1e300};
    for (auto _ : state)
        for (int r = 0; r < std::max(1, repetitions(a.n) / 2); ++r) {
            keep_min(group, timed([&] {
                         auto g = a.vqc.get_gradients(a.data.data(), a.observable, 16, DiffMethod::ADJOINT_DIFF);
                         benchmark::DoNotOptimize(g.size());
                     }));
            Timing t;
            for (std::size_t k = 0; k < 16; ++k) t += gradient_time(a, a.data.data() + k * size);
            keep_min(singles, t);
        }
    state.counters["x_single16"] = group.wall / singles.wall;
    auto &r = summary[{a.n, a.layers}];
    r.group = group;
    r.singles = singles;
}

/// An interrupt check that never reports, at the cost of the Python module's between two looks
/// at its signals: a clock read.
bool never_reports(void *asked_at) {
    *static_cast<Clock::time_point *>(asked_at) = Clock::now();
    return false;
}

void BM_Group16Checked(benchmark::State &state) {
    auto &a = ansatz(state.range(0), state.range(1));
    Timing checked{1e300, 1e300}, plain{1e300, 1e300};
    const auto group = [&] {
        auto g = a.vqc.get_gradients(a.data.data(), a.observable, 16, DiffMethod::ADJOINT_DIFF);
        benchmark::DoNotOptimize(g.size());
    };
    Clock::time_point asked_at;
    for (auto _ : state)
        for (int r = 0; r < 2 * repetitions(a.n); ++r) {
            keep_min(plain, timed(group));
            keep_min(checked, timed([&] {
                         const ScopedInterruptCheck scope(&never_reports, &asked_at);
                         group();
                     }));
        }
    state.counters["plain_ms"] = 1e3 * plain.wall;
    state.counters["x_checked"] = checked.wall / plain.wall;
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

BENCHMARK(BM_Gradient)->Apply(sizes)->Iterations(1);
BENCHMARK(BM_Group16)->Apply(group_sizes)->Iterations(1);
BENCHMARK(BM_Group16Checked)
    ->ArgsProduct({{8, 12, 16}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Ratios by wall-clock time, and by processor time (summed over threads; with one OpenMP
    // thread it is the least disturbed by other load on the machine).
    std::printf("\n%6s %6s %11s %11s %9s %9s %11s %11s\n", "qubits", "layers", "forward ms", "gradient ms",
                "x_fwd", "x_fwd_cpu", "grp/16 1s", "grp/16 cpu");
    for (const auto &[key, r] : summary) {
        if (r.gradient.wall == 0) continue;
        std::printf("%6zu %6zu %11.3f %11.3f %9.2f %9.2f", key.first, key.second, 1e3 * r.forward.wall,
                    1e3 * r.gradient.wall, r.gradient.wall / r.forward.wall, r.gradient.cpu / r.forward.cpu);
        if (r.group.wall > 0) std::printf(" %11.3f %11.3f", r.group.wall / r.singles.wall, r.group.cpu / r.singles.cpu);
        std::printf("\n");
    }
    return 0;
}
