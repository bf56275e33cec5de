// The transpiler on the CPU simulator's road: no chip, optimisation level 2, no basic gates.
// Reports the time of each pass and the gate counts before and after; the floor is the graph
// round trip alone (program -> graph -> program) of the same program, measured in the same run.
#include "Core/QuantumCircuit/QProg.h"
#include "Transpiler/Transpiler.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

using namespace Arvane3;

namespace {

/// `gates` gates on `qubits` qubits, half of them on two qubits, a few on three.
QProg random_program(int gates, int qubits) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> angle(-3, 3);
    QProg p;
    for (int k = 0; k < gates; ++k) {
        // Draws the three qubit operands from a generator seeded once with 11, so the same
        // arguments give the same program in every run.
        const std::uint64_t a = rng() % qubits;
        std::uint64_t b = rng() % qubits;
        // If b lands on a, it moves to the next qubit, wrapping, so a two-qubit gate never repeats
        // a qubit.
        if (a == b) b = (a + 1) % qubits;
        // The scan for c must find a qubit that differs from both a and b, so the program needs at
        // least three qubits.
        std::uint64_t c = rng() % qubits;
        while (c == a || c == b) c = (c + 1) % qubits;
        // Four of the eight cases are one-qubit gates. Case 6 becomes a doubly controlled X when k
        // is a multiple of 10 (k = 0, 10, 20 …) and CNOT(b, a) otherwise.
        switch (rng() % 8) {
        case 0: p << RX(a, angle(rng)); break;
        case 1: p << H(a); break;
        case 2: p << RZ(a, angle(rng)); break;
        case 3: p << U3(a, angle(rng), angle(rng), angle(rng)); break;
        case 4: p << CNOT(a, b); break;
        case 5: p << CZ(a, b); break;
        case 6: p << (k % 10 == 0 ? X(c).control(std::vector<std::uint64_t>{a, b}) : CNOT(b, a)); break;
        default: p << QGate(GateType::RZZ, {a, b}, {}, {angle(rng)}); break;
        }
    }
    return p;
}

/// Times the pass it wraps.
class TimedPass : public TranspilationPass {
public:
    explicit TimedPass(TranspilationPass *inner) : TranspilationPass(inner->name, 1), inner(inner) {}
    // Only the graph overload below is timed; this circuit overload passes straight through.
    DAGQCircuit operate(const QCircuit &c, const TranspilationParameter &p) override { return inner->operate(c, p); }
    void operate(DAGQCircuit &dag, const TranspilationParameter &p) override {
        const auto t0 = std::chrono::steady_clock::now();
        inner->operate(dag, p);
        // Adds up over every benchmark iteration; the per-pass counters divide this sum by the
        // iteration count.
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    TranspilationPass *inner;
    double seconds = 0;
};

std::size_t two_qubit_gates(const std::vector<QGate> &gates) {
    std::size_t n = 0;
    for (const auto &g : gates) n += g.qubits_num() == 2;
    return n;
}

void run_transpile(benchmark::State &state, int qubits) {
    const QProg program = random_program(static_cast<int>(state.range(0)), qubits);
    Transpiler transpiler;
    // transpiler.passes ends up pointing into this vector, so it must not grow after the pointers
    // are taken and must outlive every transpile call.
    std::vector<TimedPass> timed;
    for (auto *pass : transpiler.passes) timed.emplace_back(pass);
    transpiler.passes.clear();
    for (auto &t : timed) transpiler.passes.push_back(&t);

    // Floor: the graph round trip of the same program, in this run.
    double floor_seconds = 0;
    const int floor_repeats = 10;
    // The floor is averaged over ten round trips. This keeps one slow round trip from setting it.
    for (int r = 0; r < floor_repeats; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        DAGQCircuit dag;
        dag.from_prog(program, false);
        benchmark::DoNotOptimize(dag.to_prog());
        floor_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    floor_seconds /= floor_repeats;

    QProg out;
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        out = transpiler.transpile(program, {}, {}, 2, {});
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double iterations = static_cast<double>(state.iterations());
    const auto before = program.gate_operations(false), after = out.gate_operations(false);
    // names[k] labels the k-th pass by its position alone, so indexing it needs at most five
    // passes, in this order.
    const char *names[] = {"init_ms", "pre_ms", "layout_ms", "routing_ms", "post_ms"};
    for (std::size_t k = 0; k < timed.size(); ++k) state.counters[names[k]] = 1e3 * timed[k].seconds / iterations;
    state.counters["floor_ms"] = 1e3 * floor_seconds;
    // For example, 50 ms of total over 5 iterations is 10 ms per run; with a 2 ms floor this gives
    // 5.
    state.counters["total_over_floor"] = total / iterations / floor_seconds;
    state.counters["gates_in"] = static_cast<double>(before.size());
    state.counters["gates_2q_in"] = static_cast<double>(two_qubit_gates(before));
    state.counters["gates_out"] = static_cast<double>(after.size());
    state.counters["gates_2q_out"] = static_cast<double>(two_qubit_gates(after));
    // Counts the operations of the output after collect_nq_blocks(4) groups it.
    state.counters["fused_blocks"] = static_cast<double>(out.collect_nq_blocks(4).gate_operations(false).size());
}

void BM_TranspileNoChipLevel2_20q(benchmark::State &state) { run_transpile(state, 20); }
void BM_TranspileCpuRoad_24q(benchmark::State &state) { run_transpile(state, 24); }

} // namespace

// The argument becomes state.range(0), the gate count: 1000 gates on 20 qubits, for a fixed 10
// iterations.
BENCHMARK(BM_TranspileNoChipLevel2_20q)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_TranspileCpuRoad_24q)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
