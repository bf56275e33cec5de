// Peak resident memory of one evaluated expectation and one adjoint gradient, as a multiple of
// one state vector (2^n complex doubles).
//
// The ansatz has, per layer, RY and RZ on every qubit followed by a CNOT chain (2 layers); the
// observable is sum_i Z_i + sum_i X_i X_{i+1}. Every case runs in a child process of its own,
// so that the child's peak resident set (ru_maxrss) belongs to that case alone:
//   baseline     the child builds the circuit and the observable, and runs nothing
//   expectation  the evaluated circuit's expectation, without noise
//   gradient     get_gradients of the same circuit
// x_state = (peak - baseline peak) / bytes of one state. Usage: bench_state_memory [n ...]
// (default 24 26). This program reports figures; it runs no Google Benchmark case.
#include "Core/Noise/NoiseModel.h"
#include "Core/Variational/AdjointDiff.h"
#include "Core/Variational/Expectation.h"
#include "Core/Variational/VariationalQuantumCircuit.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace Arvane3;

namespace {

constexpr std::size_t kLayers = 2;

void run_case(const std::string &kind, std::size_t n) {
    VariationalQuantumCircuit vqc;
    vqc.set_Param({kLayers, n, 2});
    for (std::size_t l = 0; l < kLayers; ++l) {
        for (std::size_t q = 0; q < n; ++q) {
            vqc << variational_ry(q, vqc.Param(std::vector<std::size_t>{l, q, 0}));
            vqc << variational_rz(q, vqc.Param(std::vector<std::size_t>{l, q, 1}));
        }
        for (std::size_t q = 0; q + 1 < n; ++q) vqc << CNOT(q, q + 1);
    }
    Hamiltonian observable;
    for (std::size_t q = 0; q < n; ++q) observable.add_term({{q, PAULI_Z}}, 1.0);
    for (std::size_t q = 0; q + 1 < n; ++q) observable.add_term({{q, PAULI_X}, {q + 1, PAULI_X}}, 1.0);
    std::vector<double> data(vqc.mutable_parameter_total());
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = 0.1 + 0.37 * double(i % 17);

    double value = 0.0;
    if (kind == "expectation") {
        auto result = vqc(data.data(), {kLayers, n, 2});
        value = result.expval_hamiltonian(observable, 1, NoiseModel(), 4, "CPU").at(0);
    } else if (kind == "gradient") {
        const auto g = vqc.get_gradients(data.data(), observable, DiffMethod::ADJOINT_DIFF);
        value = g.values.at(0);
    }
    std::printf("%s", value == 12345.0 ? " " : "");  // keeps the work observable
}

/// Peak resident bytes of a child process that runs one case.
long peak_bytes(const std::string &kind, std::size_t n) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) {
        run_case(kind, n);
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "case %s at %zu qubits failed\n", kind.c_str(), n);
        return -1;
    }
    return usage.ru_maxrss * 1024L;  // kilobytes on Linux
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {24, 26};
    std::printf("%6s %-12s %12s %12s %8s\n", "qubits", "case", "peak MiB", "state MiB", "x_state");
    for (std::size_t n : sizes) {
        const double state = double(std::size_t(16) << n);
        const long base = peak_bytes("baseline", n);
        for (const char *kind : {"expectation", "gradient"}) {
            const long peak = peak_bytes(kind, n);
            if (peak < 0 || base < 0) continue;
            std::printf("%6zu %-12s %12.1f %12.1f %8.2f\n", n, kind, double(peak) / 1048576.0, state / 1048576.0,
                        double(peak - base) / state);
        }
    }
    return 0;
}
