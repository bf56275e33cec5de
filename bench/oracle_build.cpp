// Building an oracle gate from a matrix: Oracle's unitarity test, the gate's own review and, for
// a matrix unitary only to the tolerance, its polar factor. The floor is one product M^dagger M of
// the same size on one thread, measured in the same run; x_product is a build's time over it.
// cpu_per_wall is the process's processor time over the wall time while building: about 1 when
// the build keeps to the calling thread.
#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"

#include <benchmark/benchmark.h>

#include <Eigen/Dense>

#include <chrono>
#include <complex>
#include <ctime>
#include <numeric>

using namespace Arvane3;

namespace {

Eigen::MatrixXcd some_unitary(int k) {
    const int d = 1 << k;
    Eigen::MatrixXcd a(d, d);
    for (int r = 0; r < d; ++r)
        for (int c = 0; c < d; ++c)
            a(r, c) = std::complex<double>(std::sin(1.0 + 3 * r + 7 * c), std::cos(2.0 + 5 * r - c));
    return Eigen::HouseholderQR<Eigen::MatrixXcd>(a).householderQ();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// range(0): qubits; range(1): 0 for a unitary to rounding, 1 for one scaled by 1 + 3e-7.
void BM_OracleBuild(benchmark::State &state) {
    const int k = static_cast<int>(state.range(0));
    Eigen::MatrixXcd m = some_unitary(k);
    if (state.range(1) != 0) m *= 1.0 + 3e-7;
    std::vector<std::uint64_t> qubits(static_cast<std::size_t>(k));
    std::iota(qubits.begin(), qubits.end(), std::uint64_t(0));

    double build_wall = 0.0, product_wall = 0.0, build_cpu = 0.0;
    std::int64_t builds = 0;
    for (auto _ : state) {
        const std::clock_t cpu_start = std::clock();
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(Oracle(qubits, m));
        build_wall += seconds_since(start);
        build_cpu += double(std::clock() - cpu_start) / CLOCKS_PER_SEC;
        state.PauseTiming();
        const auto floor_start = std::chrono::steady_clock::now();
        Eigen::MatrixXcd gram = m.adjoint() * m;
        benchmark::DoNotOptimize(gram.data());
        product_wall += seconds_since(floor_start);
        state.ResumeTiming();
        ++builds;
    }
    state.counters["ms"] = 1e3 * build_wall / double(builds);
    state.counters["x_product"] = build_wall / product_wall;
    state.counters["cpu_per_wall"] = build_cpu / build_wall;
}

} // namespace

BENCHMARK(BM_OracleBuild)
    ->ArgNames({"qubits", "scaled"})
    ->ArgsProduct({{4, 5, 6, 7, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
