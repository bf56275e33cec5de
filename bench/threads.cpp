// Thread use under other load: every workload below at 1 thread, at the default thread count and
// at fixed team sizes, on a quiet machine, with 1 and 2 cores kept busy by helper processes that
// this program starts and ends itself, and with a second pool of spinning threads inside this
// process (as another library's thread pool would be). Each time is the fastest of a few
// repetitions, the thread counts taken in turn so that all see the same load; ratios are to the
// one-thread time of the same workload under the same load.
//
//   bench_threads            the whole table (a few minutes)
//   bench_threads --quick    fewer workloads, sizes and team sizes
//   bench_threads --only=NAME[,NAME]   workloads whose name starts with one of the NAMEs
//   bench_threads --loads=quiet,busy1,busy2,pool   the loads to run (default all four)
//   bench_threads --pool=N   threads of the in-process spinning pool (default 2)
//   bench_threads --probe    print the estimate of free processors for two seconds
//   bench_threads --light-loops   only the light-loop rows (below; a few seconds)
//
// The light-loop rows (also after the full table) measure how the team's workers serve the
// loops below the team floor, each as a ratio to a floor measured in the same run:
//   beside-spinner   the share of its processor the caller gets while a woken worker spins on
//                    that processor, to the share it gets alone (1: the worker gives it all back;
//                    0.5: they split it)
//   awake-join       the time of a loop of 4 parts of 2 ms (sleeps) on 4 members whose workers
//                    spin from the loop before, to one part's time (1: every member joins at
//                    once; 4: the caller runs the loop alone), and the members per loop
//   between-larger   the share of the sums of 4 parts, each after a loop of 2 members, that find
//                    workers 1 and 2 awake over four spin windows of 50 ms (1: they stay awake
//                    between the larger loops while the loops keep coming)
//
// "fixed T" sets omp_set_num_threads(T) and turns off the estimate of free processors, so the
// team sizes are the simulator's rule applied to T threads; "default" is the simulator as a user
// gets it. The load average is printed beside every table.
#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/Utilities/Threads.h"
#include "Core/Variational/Expectation.h"
#include "Core/Variational/VariationalQuantumCircuit.h"
#include "NoisyWorkload.h"
#include "Common/LightLoopHelpers.h"

#include <benchmark/benchmark.h>
#include <omp.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Arvane3 {
// The pool's worker threads (their thread ids, to place them on the caller's processor).
std::size_t team_worker_threads(clockid_t *clocks, pid_t *tids, std::size_t capacity);
} // namespace Arvane3

using namespace Arvane3;
using bench_workload::depolarising_model;
using bench_workload::noisy_program;

namespace {

using Clock = std::chrono::steady_clock;
using Amplitudes = std::vector<std::complex<double>>;

struct Options {
    bool quick = false;
    std::vector<std::string> only, loads{"quiet", "busy1", "busy2", "pool"};
    int pool = 2;
    bool light_only = false;
};

std::vector<std::string> split(const std::string &text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string::npos ? text.size() : comma;
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// ---------------------------------------------------------------------------------------------
// Other load.

/// Helper processes that each keep one core busy until they are ended.
class BusyCores {
public:
    explicit BusyCores(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile unsigned long x = 0;
                for (;;) x = x + 1;
            }
            if (pid > 0) m_pids.push_back(pid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~BusyCores() {
        for (const pid_t pid : m_pids) kill(pid, SIGKILL);
        for (const pid_t pid : m_pids) waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> m_pids;
};

/// Threads of this process that spin on an atomic until they are ended, as the idle workers of
/// another thread pool do.
class SpinningPool {
public:
    explicit SpinningPool(int count) {
        for (int i = 0; i < count; ++i)
            m_threads.emplace_back([this] {
                while (!m_stop.load(std::memory_order_relaxed)) {
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~SpinningPool() {
        m_stop.store(true);
        for (auto &t : m_threads) t.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

// ---------------------------------------------------------------------------------------------
// Workloads.

struct Workload {
    std::string name;
    std::function<void()> run;
};

QCircuit layered_circuit(std::size_t n, std::size_t layers) {
    QCircuit k;
    for (std::size_t l = 0; l < layers; ++l) {
        for (std::size_t q = 0; q < n; ++q) k << RY(q, 0.1 + 0.01 * double(q + l)) << RZ(q, 0.2 + 0.03 * double(q * l % 7));
        for (std::size_t q = 0; q + 1 < n; ++q) k << CNOT(q, q + 1);
    }
    return k;
}

Hamiltonian z_sum(std::size_t n) {
    Hamiltonian h;
    for (std::size_t q = 0; q < n; ++q) h.add_term({{q, PAULI_Z}}, 1.0);
    return h;
}

Hamiltonian noisy_observable(std::size_t n) {
    Hamiltonian h;
    h.add_term({{0, PAULI_Z}, {1, PAULI_Z}}, 1.0);
    h.add_term({{n - 1, PAULI_X}}, 0.5);
    return h;
}

/// A variational circuit of `layers` layers of RY and RZ on every qubit and a CNOT chain, with
/// `sets` parameter sets.
struct Ansatz {
    std::size_t n, layers, sets;
    VariationalQuantumCircuit vqc;
    Hamiltonian observable;
    std::vector<double> data;
    Ansatz(std::size_t qubits, std::size_t layer_count, std::size_t set_count)
        : n(qubits), layers(layer_count), sets(set_count) {
        vqc.set_Param({layers, n, 2});
        for (std::size_t l = 0; l < layers; ++l) {
            for (std::size_t q = 0; q < n; ++q) {
                vqc << variational_ry(q, vqc.Param(std::vector<std::size_t>{l, q, 0}));
                vqc << variational_rz(q, vqc.Param(std::vector<std::size_t>{l, q, 1}));
            }
            for (std::size_t q = 0; q + 1 < n; ++q) vqc << CNOT(q, q + 1);
        }
        for (std::size_t q = 0; q < n; ++q) observable.add_term({{q, PAULI_Z}}, 1.0);
        for (std::size_t q = 0; q + 1 < n; ++q) observable.add_term({{q, PAULI_X}, {q + 1, PAULI_X}}, 0.5);
        std::mt19937_64 rng(n * 100 + layers);
        std::uniform_real_distribution<double> angle(-3.1, 3.1);
        data.resize(sets * vqc.mutable_parameter_total());
        for (auto &v : data) v = angle(rng);
    }
};

Amplitudes fourier(std::size_t dim) {
    Amplitudes m(dim * dim);
    const double pi = std::acos(-1.0);
    for (std::size_t r = 0; r < dim; ++r)
        for (std::size_t c = 0; c < dim; ++c)
            m[r * dim + c] = std::polar(1.0 / std::sqrt(double(dim)), 2 * pi * double(r * c) / double(dim));
    return m;
}

bool wanted(const Options &o, const std::string &name) {
    if (o.only.empty()) return true;
    for (const auto &prefix : o.only)
        if (name.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

std::vector<Workload> workloads(const Options &o) {
    std::vector<Workload> list;
    const int all = omp_get_max_threads();
    auto add = [&](const std::string &name, std::function<void()> run) {
        if (wanted(o, name)) list.push_back({name, std::move(run)});
    };
    // Layered circuits on the rewrite-and-fuse road, one expectation each.
    for (auto [n, layers] : {std::pair<std::size_t, std::size_t>{18, o.quick ? 10 : 30}, {20, o.quick ? 4 : 10}}) {
        auto program = std::make_shared<QProg>(layered_circuit(n, layers));
        auto h = std::make_shared<Hamiltonian>(z_sum(n));
        add("fused" + std::to_string(n) + "x" + std::to_string(layers), [program, h, all] {
            benchmark::DoNotOptimize(expval_hamiltonian(*program, *h, 1, NoiseModel(), std::size_t(all), "CPU"));
        });
    }
    // Single gates on a 24-qubit state, on a low, a middle and the top qubit.
    {
        const std::size_t n = 24;
        std::shared_ptr<QStateCPU<double>> state;
        auto get = [state, n]() mutable -> QStateCPU<double> & {
            if (!state) {
                state = std::make_shared<QStateCPU<double>>();
                state->set_qubit_num(n);
                state->init_state();
            }
            return *state;
        };
        const std::vector<std::size_t> qubits{0, 11, 23};
        add("H24", [get, qubits]() mutable {
            for (auto q : qubits) {
                Amplitudes none;
                get().apply_single_gate(q, none, false, GateType::H);
            }
        });
        add("RX24", [get, qubits]() mutable {
            for (auto q : qubits) {
                Amplitudes m{{0.9, 0}, {0, -0.43}, {0, -0.43}, {0.9, 0}};
                get().apply_single_gate(q, m, false, GateType::RX);
            }
        });
        add("CNOT24", [get, qubits]() mutable {
            for (auto q : qubits) {
                Amplitudes none;
                get().apply_double_gate(q, q == 23 ? 0 : q + 1, none, false, GateType::CNOT);
            }
        });
        const Amplitudes f4 = fourier(4);
        add("U4_24", [get, qubits, f4]() mutable {
            for (auto q : qubits) {
                Amplitudes m = f4;
                get().apply_double_gate(q, q == 23 ? 0 : q + 1, m, false, GateType::ORACLE);
            }
        });
    }
    // Adjoint gradient of one parameter set at 20 qubits.
    {
        auto a = std::make_shared<Ansatz>(20, 1, 1);
        add("adjoint20", [a] {
            benchmark::DoNotOptimize(a->vqc.get_gradients(a->data.data(), a->observable, 1, DiffMethod::ADJOINT_DIFF));
        });
    }
    // 256 parameter sets at 12 qubits: expectations of the evaluated circuits, group gradients.
    {
        auto a = std::make_shared<Ansatz>(12, 4, o.quick ? 64 : 256);
        add("sets12_expect", [a, all] {
            TesselResultOld r = a->vqc(a->data.data(), {a->sets, a->layers, a->n, 2});
            benchmark::DoNotOptimize(r.expval_hamiltonian(a->observable, 1, NoiseModel(), std::size_t(all), "CPU"));
        });
        add("sets12_grad", [a] {
            benchmark::DoNotOptimize(
                a->vqc.get_gradients(a->data.data(), a->observable, a->sets, DiffMethod::ADJOINT_DIFF));
        });
    }
    // Noisy expectations of 1000 shots.
    for (std::size_t n : o.quick ? std::vector<std::size_t>{10, 14} : std::vector<std::size_t>{10, 12, 14, 16}) {
        auto program = std::make_shared<QProg>(noisy_program(n));
        auto h = std::make_shared<Hamiltonian>(noisy_observable(n));
        auto model = std::make_shared<NoiseModel>(depolarising_model());
        const std::size_t shots = n == 16 ? 200 : 1000;
        add("noisy" + std::to_string(n) + "s" + std::to_string(shots), [program, h, model, shots] {
            benchmark::DoNotOptimize(expval_hamiltonian(*program, *h, shots, *model, 4, "CPU"));
        });
    }
    // 300 noisy expectations of 10 shots at 8 qubits.
    {
        auto program = std::make_shared<QProg>(noisy_program(8));
        auto h = std::make_shared<Hamiltonian>(noisy_observable(8));
        auto model = std::make_shared<NoiseModel>(depolarising_model());
        add("noisy8s10x300", [program, h, model] {
            double sum = 0;
            for (int i = 0; i < 300; ++i) sum += expval_hamiltonian(*program, *h, 10, *model, 4, "CPU");
            benchmark::DoNotOptimize(sum);
        });
    }
    return list;
}

// ---------------------------------------------------------------------------------------------
// Thread settings.

struct Setting {
    std::string name;
    int threads;   // omp_set_num_threads
    bool fixed;    // the estimate of free processors turned off
};

void apply(const Setting &s) {
    omp_set_num_threads(s.threads);
    // Fixed team sizes: the thread counts follow omp_set_num_threads alone.
    set_free_processor_override(s.fixed ? std::numeric_limits<std::size_t>::max() : 0);
}

// ---------------------------------------------------------------------------------------------
// Light loops: how the team's workers serve loops below the team floor.

namespace light {

using light_loops::kMinute;
using light_loops::light_sum;
using light_loops::workers_asleep;

/// The workers' spin window and the free-processor answer restored when the object ends.
struct Hooks {
    std::int64_t spin = set_worker_spin_ns(0);
    std::size_t free = set_free_processor_override(64);
    ~Hooks() {
        set_worker_spin_ns(spin);
        set_free_processor_override(free);
    }
};

/// Waits up to ten seconds until part_team_size(parts, light_sum()) reaches `team`.
bool awake_team(std::size_t parts, std::size_t team) {
    for (int i = 0; i < 2000; ++i) {
        if (part_team_size(parts, light_sum()) >= team) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

/// The share of one processor the calling thread gets while it spins for `span`.
double processor_share(std::chrono::milliseconds span) {
    const auto cpu_now = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
    };
    const auto begin = Clock::now();
    const double cpu_begin = cpu_now();
    while (Clock::now() - begin < span) {
    }
    return (cpu_now() - cpu_begin) / std::chrono::duration<double>(Clock::now() - begin).count();
}

/// The caller's processor share beside a spinning worker on its processor, to its share alone.
void beside_spinner(int reps) {
    const Hooks hooks;
    if (!workers_asleep(kMinute)) {
        std::printf("%-16s  (the workers did not fall asleep)\n", "beside-spinner");
        return;
    }
    clockid_t clocks[256];
    pid_t tids[256];
    const std::size_t workers = team_worker_threads(clocks, tids, 256);
    cpu_set_t caller_set, one;
    if (workers == 0 || sched_getaffinity(0, sizeof(caller_set), &caller_set) != 0) return;
    std::vector<cpu_set_t> worker_sets(workers);
    for (std::size_t w = 0; w < workers; ++w) sched_getaffinity(tids[w], sizeof(cpu_set_t), &worker_sets[w]);
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof(one), &one);
    for (std::size_t w = 0; w < workers; ++w) sched_setaffinity(tids[w], sizeof(one), &one);
    double alone = 0, beside = 0;
    bool awake = true;
    for (int r = 0; r < reps; ++r) {
        alone = std::max(alone, processor_share(std::chrono::milliseconds(300)));
        team_chunks(2, 2, 2, [](std::int64_t) {});  // wakes worker 0, which spins beside the caller
        awake = awake_team(2, 2) && awake;
        beside = std::max(beside, processor_share(std::chrono::milliseconds(300)));
        set_worker_spin_ns(0);  // worker 0 sleeps again
        for (int i = 0; i < 1000 && part_team_size(2, light_sum()) > 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        set_worker_spin_ns(kMinute);
    }
    set_worker_spin_ns(0);
    for (int i = 0; i < 1000 && part_team_size(2, light_sum()) > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sched_setaffinity(0, sizeof(caller_set), &caller_set);
    for (std::size_t w = 0; w < workers; ++w) sched_setaffinity(tids[w], sizeof(cpu_set_t), &worker_sets[w]);
    std::printf("%-16s  alone %.2f  beside a spinning worker %.2f  ratio %.2f%s\n", "beside-spinner", alone, beside,
                beside / alone, awake ? "" : "  (worker 0 did not stay awake)");
}

/// A loop of 4 parts of 2 ms on spinning workers, to one part's time.
void awake_join(int loops) {
    const Hooks hooks;
    if (!workers_asleep(kMinute)) return;
    team_chunks(8, 4, 4, [](std::int64_t) {});  // wakes workers 0 .. 2, which spin from now on
    const bool awake = awake_team(4, 4);
    const auto part = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    double one = 1e300, sum = 0;
    std::size_t members_seen = 0;
    for (int l = 0; l < loops; ++l) {
        auto t0 = Clock::now();
        part();
        one = std::min(one, std::chrono::duration<double>(Clock::now() - t0).count());
        std::set<std::size_t> members;
        std::mutex lock;
        const std::size_t team = part_team_size(4, light_sum());
        t0 = Clock::now();
        team_chunks(4, team, team, [&](std::int64_t) {
            part();
            const std::lock_guard<std::mutex> hold(lock);
            members.insert(team_member());
        });
        sum += std::chrono::duration<double>(Clock::now() - t0).count();
        members_seen += members.size();
    }
    std::printf("%-16s  part %.2f ms  loop of 4 parts %.2f ms  ratio %.2f  members per loop %.2f%s\n", "awake-join",
                one * 1e3, sum / loops * 1e3, sum / loops / one, double(members_seen) / loops,
                awake ? "" : "  (the workers did not all wake)");
}

/// The share of the sums of 4 parts between loops of 2 that find workers 1 and 2 awake.
void between_larger(int rounds) {
    const Hooks hooks;
    constexpr std::int64_t window = 50000000;
    if (!workers_asleep(window)) return;
    std::size_t sums = 0, whole = 0;
    for (int r = 0; r < rounds; ++r) {
        // A loop of 4 whose parts wait for each other places workers 0, 1 and 2.
        std::atomic<int> arrived{0};
        team_chunks(4, 4, 4, [&](std::int64_t) {
            arrived.fetch_add(1);
            const auto give_up = Clock::now() + std::chrono::seconds(10);
            while (arrived.load() < 4 && Clock::now() < give_up) std::this_thread::yield();
        });
        const auto until = Clock::now() + std::chrono::nanoseconds(4 * window);
        while (Clock::now() < until) {
            team_chunks(8, 2, 2, [](std::int64_t) {});
            ++sums;
            whole += part_team_size(4, light_sum()) == 4;
        }
        // Ten windows without a place: workers 1 and 2 sleep before the next round.
        const auto quiet = Clock::now() + std::chrono::nanoseconds(11 * window);
        while (Clock::now() < quiet) team_chunks(8, 2, 2, [](std::int64_t) {});
    }
    std::printf("%-16s  sums %zu  with workers 1 and 2 awake %zu  ratio %.3f\n", "between-larger", sums, whole,
                sums ? double(whole) / double(sums) : 0.0);
}

void rows(bool quick) {
    std::printf("\n== light loops (load average at start %s)\n", load_average().c_str());
    beside_spinner(quick ? 2 : 3);
    awake_join(quick ? 50 : 200);
    between_larger(quick ? 2 : 5);
    std::printf("(load average at end %s)\n", load_average().c_str());
}

} // namespace light

} // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") o.quick = true;
        else if (a.rfind("--only=", 0) == 0) o.only = split(a.substr(7));
        else if (a.rfind("--loads=", 0) == 0) o.loads = split(a.substr(8));
        else if (a.rfind("--pool=", 0) == 0) o.pool = std::max(1, std::atoi(a.c_str() + 7));
        else if (a == "--light-loops") o.light_only = true;
        else if (a == "--probe") {
            // The estimate of free processors every 100 ms for two seconds.
            for (int i = 0; i < 20; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                std::printf("free processors %zu (load average %s)\n", free_processors(), load_average().c_str());
            }
            return 0;
        }
        else {
            std::fprintf(stderr,
                         "usage: %s [--quick] [--only=NAME,...] [--loads=quiet,busy1,busy2,pool] [--pool=N] "
                         "[--light-loops] [--probe]\n",
                         argv[0]);
            return 2;
        }
    }
    if (o.light_only) {
        light::rows(o.quick);
        return 0;
    }
    const int all = omp_get_max_threads();
    std::vector<Setting> settings{{"1", 1, true}, {"default", all, false}};
    std::vector<int> fixed = o.quick ? std::vector<int>{all / 2, all - 1, all}
                                     : std::vector<int>{2, all / 2, all - 2, all - 1, all};
    std::sort(fixed.begin(), fixed.end());
    fixed.erase(std::unique(fixed.begin(), fixed.end()), fixed.end());
    for (int t : fixed)
        if (t >= 2) settings.push_back({"fixed" + std::to_string(t), t, true});
    const int reps = o.quick ? 2 : 3;
    const auto list = workloads(o);
    std::printf("threads benchmark: %d OpenMP threads, %s mode, %d repetitions, best time in ms\n", all,
                o.quick ? "quick" : "full", reps);

    int default_slower_than_one = 0, default_far_from_best = 0;
    for (const std::string &load : o.loads) {
        std::unique_ptr<BusyCores> busy;
        std::unique_ptr<SpinningPool> pool;
        if (load == "busy1") busy = std::make_unique<BusyCores>(1);
        else if (load == "busy2") busy = std::make_unique<BusyCores>(2);
        else if (load == "pool") pool = std::make_unique<SpinningPool>(o.pool);
        else if (load != "quiet") {
            std::fprintf(stderr, "unknown load %s\n", load.c_str());
            return 2;
        }
        std::printf("\n== load: %s%s  (load average at start %s)\n", load.c_str(),
                    load == "pool" ? (" of " + std::to_string(o.pool) + " spinning threads").c_str() : "",
                    load_average().c_str());
        std::printf("%-16s", "workload");
        for (const auto &s : settings) std::printf(" %10s", s.name.c_str());
        std::printf(" | %8s %8s %8s %5s\n", "def/1", "best/1", "def/best", "free");
        for (const auto &w : list) {
            std::vector<double> best(settings.size(), 1e300);
            std::size_t free_seen = 0;  // the estimate after the last default run
            w.run();  // warm up: allocations, first touch
            for (int r = 0; r < reps; ++r)
                for (std::size_t i = 0; i < settings.size(); ++i) {
                    apply(settings[i]);
                    const auto t0 = Clock::now();
                    w.run();
                    best[i] = std::min(best[i], std::chrono::duration<double>(Clock::now() - t0).count());
                    if (settings[i].name == "default") free_seen = free_processors();
                }
            apply({"default", all, false});
            double best_fixed = 1e300;
            for (std::size_t i = 0; i < settings.size(); ++i)
                if (settings[i].name != "default") best_fixed = std::min(best_fixed, best[i]);
            std::printf("%-16s", w.name.c_str());
            for (double t : best) std::printf(" %10.2f", t * 1e3);
            const double def_one = best[1] / best[0], def_best = best[1] / best_fixed;
            std::printf(" | %8.2f %8.2f %8.2f %5zu%s\n", def_one, best_fixed / best[0], def_best, free_seen,
                        load == "quiet" ? "" : (def_one > 1.0 || def_best > 1.25) ? "  <-" : "");
            std::fflush(stdout);
            if (load != "quiet") {
                default_slower_than_one += def_one > 1.0;
                default_far_from_best += def_best > 1.25;
            }
        }
        std::printf("(load average at end %s)\n", load_average().c_str());
    }
    std::printf("\nunder load: default slower than 1 thread in %d rows, more than 1.25x the best fixed team in %d rows\n",
                default_slower_than_one, default_far_from_best);
    if (o.only.empty()) light::rows(o.quick);
    return 0;
}
