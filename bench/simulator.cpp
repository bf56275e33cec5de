// Runs of the CPU simulator: a wide random circuit run once for its state and with 1000 shots
// (both through the rewrite-and-fuse path), the same circuit walked gate by gate without
// fusion, a noisy 10-qubit run of 1000 shots, and a plain copy of the state as the memory floor
// that the per-gate times are compared with.
#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumMachine/CPUQVM.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <random>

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

void set_gate_counters(benchmark::State &state, size_t gates) {
    state.counters["gates"] = double(gates);
    state.counters["time_per_gate"] =
        benchmark::Counter(double(state.iterations()) * double(gates), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RandomCircuitState(benchmark::State &state) {
    const size_t n = size_t(state.range(0)), gates = 20 * n;
    const QProg program(random_circuit(n, gates));
    for (auto _ : state) {
        CPUQVM<double> qvm;
        qvm.run(program, 1, NoiseModel());
        benchmark::DoNotOptimize(qvm.get_state().data());
    }
    set_gate_counters(state, gates);
}

void BM_RandomCircuitShots(benchmark::State &state) {
    const size_t n = size_t(state.range(0)), gates = 20 * n;
    const QProg program = with_measurements(random_circuit(n, gates), n);
    for (auto _ : state) {
        CPUQVM<double> qvm;
        qvm.run(program, 1000, NoiseModel());
        benchmark::DoNotOptimize(qvm.get_result().shots);
    }
    set_gate_counters(state, gates);
}

// The same circuit applied gate by gate, as a program below the fusion width would be.
void BM_RandomCircuitUnfused(benchmark::State &state) {
    const size_t n = size_t(state.range(0)), gates = 20 * n;
    const QCircuit circuit = random_circuit(n, gates);
    QProg sizing;
    sizing << gate_implementation.implement(GateType::I, {n - 1}, {}, {});
    CPUQVM<double> qvm;
    for (auto _ : state) {
        state.PauseTiming();
        qvm.run(sizing, 1, NoiseModel());
        state.ResumeTiming();
        qvm.process_circuit(circuit);
        benchmark::DoNotOptimize(qvm.get_state().data());
    }
    set_gate_counters(state, gates);
}

void BM_NoisyRun(benchmark::State &state) {
    const size_t n = size_t(state.range(0)), gates = 20 * n;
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
    QuantumError damping;
    damping.qubits = 2;
    damping.kind = 1;
    const double g = 0.02;
    damping.kraus_operators = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, std::sqrt(1 - g)},
                               {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, std::sqrt(g)}};
    model.double_gate_qubits[GateType::CNOT] = {};
    model.double_gate_errors.push_back({{damping}, -1, -1, GateType::CNOT});
    model.readout_errors[-1] = {{0.98, 0.02}, {0.03, 0.97}};
    for (auto _ : state) {
        CPUQVM<double> qvm;
        qvm.run(program, 1000, model);
        benchmark::DoNotOptimize(qvm.get_result().shots);
    }
    set_gate_counters(state, gates * 1000);
}

// Memory floor: read and write the state once, with the thread count of the gate kernels.
void BM_StateCopyFloor(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    std::vector<std::complex<double>> a(size_t(1) << n, 1.0), b(a.size());
    const int threads = std::max(1, int(omp_get_max_threads() * 0.5));
    const auto count = static_cast<std::int64_t>(a.size());
    for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(threads)
        for (std::int64_t i = 0; i < count; ++i) b[size_t(i)] = a[size_t(i)];
        benchmark::DoNotOptimize(b.data());
        std::swap(a, b);
    }
}

} // namespace

BENCHMARK(BM_StateCopyFloor)->Arg(20)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RandomCircuitState)->Arg(20)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RandomCircuitShots)->Arg(20)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RandomCircuitUnfused)->Arg(20)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NoisyRun)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
