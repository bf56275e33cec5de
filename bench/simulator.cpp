// Runs of the CPU simulator: a wide random circuit run once for its state and with 1000 shots
// (both through the rewrite-and-fuse path), the same circuit walked gate by gate without
// fusion, a noisy 10-qubit run of 1000 shots, and one X controlled by every other qubit (below
// the fusion width, at it and above it). Each reports its time per gate application and
// the ratio of that time to the memory floor: one plain copy of a state of the same size (every
// amplitude read and written once) with the whole OpenMP team, as in the kernel benchmark.
#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumMachine/CPUQVM.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

using namespace Arvane3;

namespace {

QCircuit random_circuit(size_t qubits, size_t gates) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> angle(0, 6.283185307179586);
    QCircuit k;
    for (size_t i = 0; i < gates; ++i) {
        const size_t a = rng() % qubits;
        size_t b = rng() % qubits;
        if (a == b) b = (a + 1) % qubits;
        switch (rng() % 6) {
        case 0: k << H(a); break;
        case 1: k << RX(a, angle(rng)); break;
        case 2: k << RZ(a, angle(rng)); break;
        case 3: k << U3(a, angle(rng), angle(rng), angle(rng)); break;
        case 4: k << CNOT(a, b); break;
        default: k << CZ(a, b); break;
        }
    }
    return k;
}

QProg with_measurements(const QCircuit &k, size_t qubits) {
    QProg p(k);
    for (size_t q = 0; q < qubits; ++q) p << Measurement(q, {q, q});
    return p;
}

using Clock = std::chrono::steady_clock;
using Amplitudes = std::vector<std::complex<double>>;

/// Seconds for one plain copy of an n-qubit state (every amplitude read and written once) with
/// the whole OpenMP team: the best of several copies, measured next to each benchmark so that
/// both see the same machine load.
double floor_seconds(size_t n) {
    Amplitudes src(size_t(1) << n, 0.5), dst(src.size());
    const auto count = static_cast<std::int64_t>(src.size());
    const int threads = src.size() <= 512 ? 1 : omp_get_max_threads();
    double best = 1e300;
    for (int r = 0; r < 8; ++r) {
        const auto t0 = Clock::now();
#pragma omp parallel for schedule(static) num_threads(threads)
        for (std::int64_t i = 0; i < count; ++i) dst[size_t(i)] = src[size_t(i)];
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
        benchmark::DoNotOptimize(dst.data());
    }
    return best;
}

/// Times `body` per iteration (wall clock) and reports the time per gate application and its
/// ratio to the copy floor of an n-qubit state.
template <class Body>
void timed(benchmark::State &state, size_t n, size_t gate_applications, Body &&body) {
    double total = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        body();
        const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(dt);
        total += dt;
    }
    const double floor = floor_seconds(n);
    const double per_gate = total / double(state.iterations()) / double(gate_applications);
    state.counters["us_per_gate"] = per_gate * 1e6;
    state.counters["x_floor"] = per_gate / floor;
}

void BM_RandomCircuitState(benchmark::State &state) {
    const size_t n = size_t(state.range(0)), gates = 20 * n;
    const QProg program(random_circuit(n, gates));
    timed(state, n, gates, [&] {
        CPUQVM<double> qvm;
        qvm.run(program, 1, NoiseModel());
        benchmark::DoNotOptimize(qvm.get_state().data());
    });
}

void BM_RandomCircuitShots(benchmark::State &state) {
    const size_t n = size_t(state.range(0)), gates = 20 * n;
    const QProg program = with_measurements(random_circuit(n, gates), n);
    timed(state, n, gates, [&] {
        CPUQVM<double> qvm;
        qvm.run(program, 1000, NoiseModel());
        benchmark::DoNotOptimize(qvm.get_result().shots);
    });
}

// The same circuit applied gate by gate, as a program below the fusion width would be (state
// preparation excluded).
void BM_RandomCircuitUnfused(benchmark::State &state) {
    const size_t n = size_t(state.range(0)), gates = 20 * n;
    const QCircuit circuit = random_circuit(n, gates);
    QProg sizing;
    sizing << gate_implementation.implement(GateType::I, {n - 1}, {}, {});
    CPUQVM<double> qvm;
    qvm.run(sizing, 1, NoiseModel());
    timed(state, n, gates, [&] {
        qvm.process_circuit(circuit);
        benchmark::DoNotOptimize(qvm.get_state().data());
    });
}

void BM_NoisyRun(benchmark::State &state) {
    const size_t n = size_t(state.range(0)), gates = 20 * n, shots = 1000;
    const QProg program = with_measurements(random_circuit(n, gates), n);
    NoiseModel model;
    QuantumError depolarising;
    depolarising.qubits = 1;
    depolarising.kind = QuantumError::PAULI_KIND;
    depolarising.pauli_probabilities = {{"I", 0.97}, {"X", 0.01}, {"Y", 0.01}, {"Z", 0.01}};
    for (auto kind : {GateType::H, GateType::RX, GateType::RZ, GateType::U3}) {
        model.single_gate_qubits[kind] = {};
        model.single_gate_errors.push_back({{depolarising}, -1, kind});
    }
    QuantumError damping;  // amplitude damping of |11> on both qubits of every CNOT
    damping.qubits = 2;
    damping.kind = 1;
    const double g = 0.02;
    damping.kraus_operators = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, std::sqrt(1 - g)},
                               {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, std::sqrt(g)}};
    model.double_gate_qubits[GateType::CNOT] = {};
    model.double_gate_errors.push_back({{damping}, -1, -1, GateType::CNOT});
    model.readout_errors[-1] = {{0.98, 0.02}, {0.03, 0.97}};
    timed(state, n, gates * shots, [&] {
        CPUQVM<double> qvm;
        qvm.run(program, shots, model);
        benchmark::DoNotOptimize(qvm.get_result().shots);
    });
}

// X on the last qubit controlled by all others, run for its state: below 18 qubits one
// controlled kernel, from 18 on the wide road's rewrite and fusion.
void BM_MultiControlledX(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    std::vector<std::uint64_t> controls(n - 1);
    for (size_t q = 0; q + 1 < n; ++q) controls[q] = q;
    QProg program;
    program << X(n - 1).control(controls);
    timed(state, n, 1, [&] {
        CPUQVM<double> qvm;
        qvm.run(program, 1, NoiseModel());
        benchmark::DoNotOptimize(qvm.get_state().data());
    });
}

double min_of(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

} // namespace

BENCHMARK(BM_RandomCircuitState)->Arg(20)->Arg(24)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(3)->ComputeStatistics("min", min_of);
BENCHMARK(BM_RandomCircuitShots)->Arg(20)->Arg(24)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(3)->ComputeStatistics("min", min_of);
BENCHMARK(BM_RandomCircuitUnfused)->Arg(20)->Arg(24)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(3)->ComputeStatistics("min", min_of);
BENCHMARK(BM_NoisyRun)->Arg(10)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(3)->ComputeStatistics("min", min_of);
BENCHMARK(BM_MultiControlledX)->Arg(17)->Arg(18)->Arg(20)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(3)->ComputeStatistics("min", min_of);
BENCHMARK_MAIN();
