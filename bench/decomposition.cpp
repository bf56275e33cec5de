// Timing of the unitary decompositions: one two-qubit decomposition (the transpiler runs one per
// fused block) and one quantum Shannon decomposition of a 6-qubit unitary.
#include "Transpiler/Decomposition.h"

#include <Eigen/QR>
#include <benchmark/benchmark.h>

#include <complex>
#include <random>

namespace {

// Builds an n by n matrix of complex Gaussian entries and returns the Q factor of its Householder
// QR, which is unitary; a fixed seed gives each benchmark the same matrix on every run.
Eigen::MatrixXcd random_unitary(int n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0, 1);
    Eigen::MatrixXcd z(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) z(i, j) = std::complex<double>(normal(rng), normal(rng));
    Eigen::HouseholderQR<Eigen::MatrixXcd> qr(z);
    return qr.householderQ();
}

void BM_WeylDecomposition(benchmark::State &state) {
    // A 4 by 4 unitary acts on two qubits; seed 1 keeps this input apart from the other
    // benchmarks' inputs.
    const Eigen::MatrixXcd u = random_unitary(4, 1);
    for (auto _ : state) {
        Arvane3::WeylDecomposition w(u);
        benchmark::DoNotOptimize(w.a);
    }
}
BENCHMARK(BM_WeylDecomposition);

void BM_TwoQubitDecomposition(benchmark::State &state) {
    const Eigen::MatrixXcd u = random_unitary(4, 2);
    const auto &decomposer = Arvane3::TwoQubitDecomposer::instance();
    const std::vector<std::size_t> qubits{0, 1};
    for (auto _ : state) {
        Arvane3::QCircuit c = decomposer.decompose(u, qubits);
        benchmark::DoNotOptimize(c.operations.data());
    }
}
BENCHMARK(BM_TwoQubitDecomposition);

void BM_ShannonDecomposition(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    // The dimension is 2^n, so argument 3 gives an 8 by 8 matrix and argument 6 a 64 by 64 one.
    const Eigen::MatrixXcd u = random_unitary(1 << n, 3);
    std::vector<std::size_t> qubits(n);
    for (int i = 0; i < n; ++i) qubits[i] = i;
    for (auto _ : state) {
        // Built inside the loop, so each timed iteration includes the decomposer's construction as
        // well as the decomposition.
        Arvane3::QSDecomposition qsd;
        Arvane3::QCircuit c = qsd.decompose(u, qubits, Arvane3::DecompositionMode::QSD, true);
        benchmark::DoNotOptimize(c.operations.data());
    }
}
BENCHMARK(BM_ShannonDecomposition)->Arg(3)->Arg(6)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
