// Noisy expectations: 1 000 shots of a 10- to 16-qubit circuit with a depolarising error after
// every gate, with one OpenMP thread and with the whole team.
//
// The circuit has two layers of RY on every qubit followed by a CNOT chain, then the program's
// measurements of every qubit; the model attaches the one-qubit depolarising error
// {I: 0.97, X: 0.01, Y: 0.01, Z: 0.01} to every RY and (as a product table) to both qubits of
// every CNOT. The observable Z0 Z1 + X(n-1) costs two sampled runs of 1 000 shots each.
// Each iteration times the expectation with 1 thread (the floor) and with `omp_get_max_threads()`
// threads at start-up, in turn; the reported time is the many-thread one and
//   ms_1t, ms_nt   milliseconds per expectation, fastest iteration
//   us_shot_1t, us_shot_nt   the same per shot (two runs of `shots` shots each)
//   speedup        ms_1t / ms_nt (goals: never below 1; 4 or more with 8 threads)
//   ceiling        the speed-up of an ideal parallel loop (independent arithmetic, no memory
//                  traffic) timed the same way next to it: what the machine offers at the time
//   of_ceiling     speedup / ceiling
// The environment variable TESSEL_BENCH_SHOTS sets another shot count (default 1000).
#include "Core/Noise/NoiseModel.h"
#include "Core/Variational/Expectation.h"
#include "NoisyWorkload.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

using namespace Arvane3;
using bench_workload::depolarising_model;
using bench_workload::noisy_program;

namespace {

using Clock = std::chrono::steady_clock;

const int kMaxThreads = omp_get_max_threads();

std::size_t shot_count() {
    const char *text = std::getenv("TESSEL_BENCH_SHOTS");
    const long value = text != nullptr ? std::atol(text) : 0;
    return value > 0 ? std::size_t(value) : 1000;
}

double expectation_seconds(const QProg &program, const Hamiltonian &observable, const NoiseModel &model,
                           int threads) {
    omp_set_num_threads(threads);
    const auto t0 = Clock::now();
    const double v = expval_hamiltonian(program, observable, shot_count(), model, 4, "CPU");
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(v);
    omp_set_num_threads(kMaxThreads);
    return dt;
}

/// Seconds of a loop of independent square roots (about 0.1 s on one thread), handed out in
/// chunks as the shots are.
double ideal_loop_seconds(int threads) {
    const auto t0 = Clock::now();
    double sum = 0;
#pragma omp parallel for num_threads(threads) reduction(+ : sum) schedule(dynamic, 250000)
    for (long i = 0; i < 40000000L; ++i) sum += std::sqrt(double(i));
    benchmark::DoNotOptimize(sum);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_NoisyExpectation(benchmark::State &state) {
    const std::size_t n = std::size_t(state.range(0));
    const QProg program = noisy_program(n);
    const NoiseModel model = depolarising_model();
    Hamiltonian observable;
    observable.add_term({{0, PAULI_Z}, {1, PAULI_Z}}, 1.0);
    observable.add_term({{n - 1, PAULI_X}}, 0.5);
    double best_one = 1e300, best_many = 1e300, ideal_one = 1e300, ideal_many = 1e300;
    for (auto _ : state) {
        best_one = std::min(best_one, expectation_seconds(program, observable, model, 1));
        const double many = expectation_seconds(program, observable, model, kMaxThreads);
        best_many = std::min(best_many, many);
        state.SetIterationTime(many);
        for (int r = 0; r < 3; ++r) {
            ideal_one = std::min(ideal_one, ideal_loop_seconds(1));
            ideal_many = std::min(ideal_many, ideal_loop_seconds(kMaxThreads));
        }
    }
    state.counters["threads"] = kMaxThreads;
    state.counters["ms_1t"] = best_one * 1e3;
    state.counters["ms_nt"] = best_many * 1e3;
    state.counters["us_shot_1t"] = best_one * 1e6 / double(2 * shot_count());
    state.counters["us_shot_nt"] = best_many * 1e6 / double(2 * shot_count());
    state.counters["speedup"] = best_one / best_many;
    state.counters["ceiling"] = ideal_one / ideal_many;
    state.counters["of_ceiling"] = (best_one / best_many) / (ideal_one / ideal_many);
}

} // namespace

BENCHMARK(BM_NoisyExpectation)->DenseRange(10, 16, 2)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
