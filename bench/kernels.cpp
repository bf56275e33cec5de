// Gate kernels of the CPU state vector against the memory floor.
//
// For n = 16, 20, 24 and 26 qubits, with one OpenMP thread and with all of them, this times every
// family of one-qubit gate (X, Y, Z, H, S, T, RZ, RX, RY, U3) on qubits 0 and 1 (where a vector
// holds parts of several groups), the middle and the highest qubit, a controlled U3, the
// two-qubit kinds (CNOT, CZ, SWAP, CP, ISWAP, RZZ, RXX and a generic matrix) on neighbouring
// middle qubits, on qubits 0 and 1 and on the lowest and highest qubit in both orders, dense 3-,
// 4- and 5-qubit gates on the AVX2/FMA and on the scalar kernels, and a plain copy of the state
// (every amplitude read once and written once) as the floor. The column x_floor is a
// benchmark's fastest time per gate divided by the fastest copy at the same size and thread
// budget, measured just before; a summary table of these ratios is printed at the end.
//
// The thread budget is the process's OpenMP setting (what OMP_NUM_THREADS would set); the kernels
// take from it the share their loops are built to take (half for the one- and two-qubit kernels,
// and none of it below their team floor; half for the scalar dense kernels, all for the vector
// ones). The team_floor rows time H and CNOT at 10 to 18 qubits on one thread and on a team, the
// measurement behind the team floor of the one- and two-qubit kernels.
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/Utilities/Threads.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using namespace Arvane3;
using Amplitudes = std::vector<std::complex<double>>;

namespace {

using Clock = std::chrono::steady_clock;

/// One state per size, kept while benchmarks of that size run (a 26-qubit state is 1 GiB).
QStateCPU<double> &shared_state(std::size_t n) {
    static std::unique_ptr<QStateCPU<double>> state;
    static std::size_t size = 0;
    if (!state || size != n) {
        state.reset();
        Amplitudes psi(std::size_t(1) << n);
        const double scale = 1.0 / std::sqrt(static_cast<double>(psi.size()));
        for (std::size_t i = 0; i < psi.size(); ++i)
            psi[i] = std::polar(scale, 0.001 * static_cast<double>(i % 7919));
        state = std::make_unique<QStateCPU<double>>();
        state->init_state(n, psi);
        size = n;
    }
    return *state;
}

/// Copies src to dst once, with the thread budget's full team above 512 amplitudes.
void copy_state(const Amplitudes &src, Amplitudes &dst) {
    const std::size_t size = src.size();
    const int threads = size <= 512 ? 1 : omp_get_max_threads();
    const std::complex<double> *from = src.data();
    std::complex<double> *to = dst.data();
#pragma omp parallel for num_threads(threads) schedule(static)
    for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
}

/// A destination for the floor's copies, kept beside the shared state.
Amplitudes &copy_target(std::size_t n) {
    static Amplitudes target;
    if (target.size() != (std::size_t(1) << n)) {
        Amplitudes().swap(target);
        target.resize(std::size_t(1) << n);
    }
    return target;
}

/// Seconds per state copy at the current thread budget: the best of a few copies, taken right
/// before each gate is timed so that both see the same machine.
double floor_seconds(std::size_t n) {
    const Amplitudes &src = shared_state(n).get_state();
    Amplitudes &dst = copy_target(n);
    double best = 1e300;
    for (int r = 0; r < 4; ++r) {
        const auto t0 = Clock::now();
        copy_state(src, dst);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

struct Row {
    double seconds, floor, ratio;
};
// The library calls a benchmark several times while it settles the iteration count; the last
// call's figures are the ones reported.
std::vector<std::string> summary_order;
std::map<std::string, Row> summary;

/// Times `gate` on the shared state of n qubits with `threads` OpenMP threads available. The
/// ratio compares the fastest gate with the fastest copy: both minima are what the kernel and
/// the memory can do when nothing else on the machine gets in the way.
void run_timed(benchmark::State &st, std::size_t n, int threads, const std::string &name,
               const std::function<void(QStateCPU<double> &)> &gate) {
    omp_set_num_threads(threads);  // the benchmark's thread budget, as OMP_NUM_THREADS would set it
    QStateCPU<double> &state = shared_state(n);
    const double floor = floor_seconds(n);
    gate(state);  // warm up
    double best = 1e300;
    for (auto _ : st) {
        const auto t0 = Clock::now();
        gate(state);
        const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        st.SetIterationTime(dt);
        best = std::min(best, dt);
    }
    st.counters["x_floor"] = best / floor;
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) *
                         static_cast<std::int64_t>(2 * sizeof(std::complex<double>) << n));
    if (!summary.count(name)) summary_order.push_back(name);
    summary[name] = {best, floor, best / floor};
}

Amplitudes flat(const Eigen::MatrixXcd &m) {
    Amplitudes out(static_cast<std::size_t>(m.size()));
    for (Eigen::Index r = 0; r < m.rows(); ++r)
        for (Eigen::Index c = 0; c < m.cols(); ++c) out[static_cast<std::size_t>(r * m.cols() + c)] = m(r, c);
    return out;
}

/// A fixed unitary of the given dimension (the Fourier matrix).
Amplitudes fourier(std::size_t dim) {
    Amplitudes m(dim * dim);
    const double pi = std::acos(-1.0);
    for (std::size_t r = 0; r < dim; ++r)
        for (std::size_t c = 0; c < dim; ++c)
            m[r * dim + c] = std::polar(1.0 / std::sqrt(static_cast<double>(dim)), 2 * pi * double(r * c) / double(dim));
    return m;
}

/// The matrix a simulator hands the state for a named kind (its own-order bare matrix).
Amplitudes kind_matrix(GateType kind, std::size_t targets, const std::vector<double> &params) {
    std::vector<std::uint64_t> qubits;
    for (std::size_t j = 0; j < targets; ++j) qubits.push_back(j);
    return flat(gate_implementation.implement(kind, qubits, {}, params).matrix(false));
}

struct NamedKind {
    const char *name;
    GateType kind;
    std::vector<double> params;
};

/// Where a team of threads starts to pay on one- and two-qubit gates: H and CNOT on middle qubits
/// at 10 to 18 qubits, on one thread and on a team with the team floor lifted (the rows
/// "team_floor/..."); the floor in Core/Utilities/Threads.cpp is the smallest width where the team wins.
void register_crossover(int all_threads) {
    for (std::size_t n = 10; n <= 18; ++n) {
        for (int threads : {1, all_threads}) {
            const std::string suffix = "/n:" + std::to_string(n) + "/threads:" + std::to_string(threads);
            auto add = [&](const std::string &name, std::function<void(QStateCPU<double> &)> gate) {
                const std::string full = "team_floor/" + name + suffix;
                benchmark::RegisterBenchmark(full.c_str(), [=](benchmark::State &st) {
                    const std::uint64_t floor = set_small_gate_team_floor(0);
                    run_timed(st, n, threads, full, gate);
                    set_small_gate_team_floor(floor);
                })->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.1);
            };
            const std::size_t mid = n / 2;
            add("H/mid", [mid](QStateCPU<double> &s) {
                Amplitudes none;
                s.apply_single_gate(mid, none, false, GateType::H);
            });
            add("CNOT/mid", [mid](QStateCPU<double> &s) {
                Amplitudes none;
                s.apply_double_gate(mid, mid + 1, none, false, GateType::CNOT);
            });
        }
    }
}

void register_all(int all_threads) {
    const NamedKind one_qubit[] = {
        {"X", GateType::X, {}},         {"Y", GateType::Y, {}},          {"Z", GateType::Z, {}},
        {"H", GateType::H, {}},         {"S", GateType::S, {}},          {"T", GateType::T, {}},
        {"RZ", GateType::RZ, {0.3}},    {"RX", GateType::RX, {0.3}},     {"RY", GateType::RY, {0.3}},
        {"U3", GateType::U3, {0.3, 0.5, 0.7}},
    };
    const NamedKind two_qubit[] = {
        {"CNOT", GateType::CNOT, {}}, {"CZ", GateType::CZ, {}},        {"SWAP", GateType::SWAP, {}},
        {"CP", GateType::CP, {0.4}},  {"ISWAP", GateType::ISWAP, {}}, {"RZZ", GateType::RZZ, {0.4}},
        {"RXX", GateType::RXX, {0.4}},
    };
    for (std::size_t n : {16u, 20u, 24u, 26u}) {
        for (int threads : {1, all_threads}) {
            const std::string suffix = "/n:" + std::to_string(n) + "/threads:" + std::to_string(threads);
            auto add = [&](const std::string &name, std::function<void(QStateCPU<double> &)> gate) {
                const std::string full = name + suffix;
                benchmark::RegisterBenchmark(full.c_str(), [=](benchmark::State &st) {
                    run_timed(st, n, threads, full, gate);
                })->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.3);
            };
            benchmark::RegisterBenchmark(("copy_floor" + suffix).c_str(), [=](benchmark::State &st) {
                omp_set_num_threads(threads);
                const Amplitudes &src = shared_state(n).get_state();
                Amplitudes &dst = copy_target(n);
                copy_state(src, dst);
                for (auto _ : st) {
                    const auto t0 = Clock::now();
                    copy_state(src, dst);
                    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
                }
                st.counters["x_floor"] = 1.0;
            })->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.3);

            const std::size_t mid = n / 2, top = n - 1;
            for (const NamedKind &g : one_qubit) {
                const Amplitudes matrix = kind_matrix(g.kind, 1, g.params);
                const GateType kind = g.kind;
                for (auto [where, q] :
                     {std::pair<const char *, std::size_t>{"q0", 0}, {"q1", 1}, {"mid", mid}, {"high", top}}) {
                    add(std::string(g.name) + "/" + where, [q = q, kind, matrix](QStateCPU<double> &s) {
                        Amplitudes m = matrix;
                        s.apply_single_gate(q, m, false, kind);
                    });
                }
            }
            // The scalar twins of a few vector kernels, for comparison.
            const Amplitudes u3_matrix = kind_matrix(GateType::U3, 1, {0.3, 0.5, 0.7});
            for (auto [where, q] : {std::pair<const char *, std::size_t>{"q0", 0}, {"mid", mid}}) {
                add(std::string("scalar/H/") + where, [q = q](QStateCPU<double> &s) {
                    Amplitudes none;
                    force_scalar_kernels(true);
                    s.apply_single_gate(q, none, false, GateType::H);
                    force_scalar_kernels(false);
                });
                add(std::string("scalar/U3/") + where, [q = q, u3_matrix](QStateCPU<double> &s) {
                    Amplitudes m = u3_matrix;
                    force_scalar_kernels(true);
                    s.apply_single_gate(q, m, false, GateType::U3);
                    force_scalar_kernels(false);
                });
            }
            // A controlled one-qubit gate: the control on the highest qubit, then on qubit 0.
            const Amplitudes u3 = kind_matrix(GateType::U3, 1, {0.3, 0.5, 0.7});
            for (auto [where, q, c] : {std::tuple<const char *, std::size_t, std::size_t>{"mid_ctrl_high", mid, top},
                                       {"mid_ctrl_q0", mid, 0}}) {
                add(std::string("U3/") + where, [q = q, c = c, u3](QStateCPU<double> &s) {
                    Amplitudes m = u3;
                    s.apply_controlled_single_gate(q, {c}, m, false, GateType::U3);
                });
            }
            const Amplitudes fourier4 = fourier(4);
            for (auto [where, q0, q1] : {std::tuple<const char *, std::size_t, std::size_t>{"mid", mid, mid + 1},
                                         {"q0_q1", 0, 1}, {"q0_high", 0, top}, {"high_q0", top, 0}}) {
                for (const NamedKind &g : two_qubit) {
                    const Amplitudes matrix = kind_matrix(g.kind, 2, g.params);
                    const GateType kind = g.kind;
                    add(std::string(g.name) + "/" + where, [q0 = q0, q1 = q1, kind, matrix](QStateCPU<double> &s) {
                        Amplitudes m = matrix;
                        s.apply_double_gate(q0, q1, m, false, kind);
                    });
                }
                add(std::string("two_qubit/") + where, [q0 = q0, q1 = q1, fourier4](QStateCPU<double> &s) {
                    Amplitudes m = fourier4;
                    s.apply_double_gate(q0, q1, m, false, GateType::ORACLE);
                });
            }
            for (std::size_t k = 3; k <= 5; ++k) {
                const Amplitudes dense = fourier(std::size_t(1) << k);
                for (auto [where, first] : {std::pair<const char *, std::size_t>{"low", 0}, {"mid", mid}}) {
                    for (bool scalar : {false, true}) {
                        const std::string name =
                            "dense" + std::to_string(k) + (scalar ? "_scalar/" : "_avx2/") + where;
                        add(name, [k, first = first, scalar, dense](QStateCPU<double> &s) {
                            std::vector<std::size_t> targets;
                            for (std::size_t j = 0; j < k; ++j) targets.push_back(first + j);
                            Amplitudes m = dense;
                            force_scalar_kernels(scalar);
                            s.apply_oracle(targets, m, false);
                            force_scalar_kernels(false);
                        });
                    }
                }
            }
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    const int all_threads = omp_get_max_threads();
    benchmark::Initialize(&argc, argv);
    if (!has_avx2_fma()) std::printf("note: no AVX2/FMA here; the *_avx2 rows run the scalar kernels\n");
    register_crossover(all_threads);
    register_all(all_threads);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nfastest gate against the fastest state copy at the same size and thread budget\n");
    std::printf("%-44s %12s %12s %10s\n", "gate", "ms per gate", "ms per copy", "x floor");
    for (const std::string &name : summary_order)
        std::printf("%-44s %12.3f %12.3f %10.2f\n", name.c_str(), summary[name].seconds * 1e3,
                    summary[name].floor * 1e3, summary[name].ratio);
    return 0;
}
