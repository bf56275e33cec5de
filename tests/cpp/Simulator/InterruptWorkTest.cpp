// Long circuits on small states are interrupted between two gates: every gate counts its work (its
// state's amplitudes and the walk's own cost of a gate) toward the thread's next interrupt check,
// so a check comes after a bounded amount of work whatever the size of the state, on the sampled
// road and shot by shot under a noise model.
#include "SimulatorTestUtil.h"

#include "Core/QuantumMachine/QuantumState.h"
#include "Core/Utilities/Interrupt.h"
#include "CountingCheck.h"
#include "InterruptTestUtil.h"

#include <climits>
#include <functional>
#include <string>
#include <utility>

using namespace sim_test;

using interrupt_test::noisy_hadamards;

namespace {

enum class Kind { RY, H, CNOT };

struct Gate {
    Kind kind;
    size_t q0, q1;
    double angle;
};

/// A deep circuit on n qubits: rotations, Hadamards and CNOTs in turn on every qubit.
std::vector<Gate> deep_gates(size_t n, size_t count) {
    std::vector<Gate> gates;
    for (size_t g = 0; g < count; ++g) {
        const size_t q = g % n;
        switch (g / n % 3) {
        case 0: gates.push_back({Kind::RY, q, q, 0.1 + 0.01 * double(g % 7)}); break;
        case 1: gates.push_back({Kind::CNOT, q, (q + 1) % n, 0.0}); break;
        default: gates.push_back({Kind::H, q, q, 0.0}); break;
        }
    }
    return gates;
}

QProg program_of(const std::vector<Gate> &gates) {
    QProg p;
    for (const Gate &g : gates) {
        switch (g.kind) {
        case Kind::RY: p << RY(g.q0, g.angle); break;
        case Kind::H: p << H(g.q0); break;
        case Kind::CNOT: p << CNOT(g.q0, g.q1); break;
        }
    }
    return p;
}

/// The dense reference state after the first `count` gates, from |0...0>.
Vec reference_state(size_t n, const std::vector<Gate> &gates, size_t count) {
    Vec state(size_t(1) << n, C(0));
    state[0] = 1;
    for (size_t i = 0; i < count; ++i) {
        const Gate &g = gates[i];
        switch (g.kind) {
        case Kind::RY: apply(state, ry_matrix(g.angle), {g.q0}); break;
        case Kind::H: apply(state, h_matrix(), {g.q0}); break;
        case Kind::CNOT: apply(state, x_matrix(), {g.q1}, {g.q0}); break;
        }
    }
    return state;
}

/// Gates between two checks of a walk on n qubits: enough of them to reach one interval of work.
size_t gates_per_check(size_t n) {
    const std::uint64_t w = gate_interrupt_work(n);
    return size_t((interrupt_work_interval + w - 1) / w);
}

} // namespace

// On 2, 10 and 13 qubits the walk of a deep circuit asks the check after every interval of work
// (about a millisecond), never sooner: a check that never reports is asked as often as the work
// of the gates, and of the one copy the run makes of them when it flattens the program, gives. A
// check that reports at its fifth call after that copy stops the run with OperationInterrupted
// after five more intervals of work, and the state is that of the gates applied until then.
TEST(InterruptWork, DeepCircuitOnASmallStateStopsAfterBoundedWork) {
    constexpr int kStopAt = 5;
    for (size_t n : {2, 10, 13}) {
        SCOPED_TRACE("qubits " + std::to_string(n));
        const std::uint64_t w = gate_interrupt_work(n);
        const std::uint64_t interval = interrupt_work_interval;
        // About twenty checks' worth of gates, ending between two checks.
        const size_t count = 20 * gates_per_check(n) + gates_per_check(n) / 2;
        const auto gates = deep_gates(n, count);
        const QProg program = program_of(gates);

        CountingCheck never{INT_MAX};
        {
            TestQVM qvm;
            const ScopedInterruptCheck scope(&CountingCheck::check, &never);
            qvm.run(program, 1, NoiseModel());
            EXPECT_EQ(qvm.gates_applied(), count);
        }
        const std::uint64_t checks = std::uint64_t(never.calls.load());
        const std::uint64_t copied = std::uint64_t(count) * node_copy_work;
        const std::uint64_t work = std::uint64_t(count) * w + copied;
        EXPECT_LE(checks * interval, work) << "a check before an interval of work";
        EXPECT_GT((checks + 1) * (interval + w), work) << "an interval of work without a check";

        TestQVM qvm;
        const int stop_at = int(copied / interval) + kStopAt;
        CountingCheck check{stop_at};
        {
            const ScopedInterruptCheck scope(&CountingCheck::check, &check);
            EXPECT_THROW(qvm.run(program, 1, NoiseModel()), OperationInterrupted);
        }
        EXPECT_EQ(check.calls.load(), stop_at);
        // The gate whose check reported was handed to the simulator but not applied.
        ASSERT_GE(qvm.gates_applied(), 1u);
        const size_t applied = qvm.gates_applied() - 1;
        EXPECT_GE((applied + 1) * w + copied, stop_at * interval);
        EXPECT_LT(applied * w + copied, stop_at * (interval + w));
        EXPECT_LT(distance(qvm.state.get_state(), reference_state(n, gates, applied)), 1e-10);
    }
}

// Shot by shot under a noise model, the gates of a shot count their work as well: one long shot
// stops at the check that reports, long before its end.
TEST(InterruptWork, NoisyShotOfADeepCircuitStops) {
    constexpr int kStopAt = 5;
    for (size_t n : {2, 10, 13}) {
        SCOPED_TRACE("qubits " + std::to_string(n));
        const size_t count = 20 * gates_per_check(n);
        const QProg program = program_of(deep_gates(n, count));
        const NoiseModel model = noisy_hadamards();
        TestQVM qvm;
        CountingCheck check{kStopAt};
        {
            const ScopedInterruptCheck scope(&CountingCheck::check, &check);
            EXPECT_THROW(qvm.run(program, 1, model), OperationInterrupted);
        }
        EXPECT_EQ(check.calls.load(), kStopAt);
        // At most kStopAt intervals of work were done (the shot's own check counts as one).
        const std::uint64_t w = gate_interrupt_work(n);
        EXPECT_LE(qvm.gates_applied() * w, kStopAt * (interrupt_work_interval + w));
        EXPECT_LT(qvm.gates_applied(), count);
    }
}

// Before a walk the circuit is copied and flattened (into programs, node lists and gate lists);
// on a small state those copies of a long circuit take longer than the walk itself, so they count
// their work too: a check comes about every interval of it, and one that reports stops the copy.
TEST(InterruptWork, CopiesOfALongCircuitAskTheCheck) {
    const std::uint64_t per_interval = interrupt_work_interval / node_copy_work;
    const size_t count = size_t(8 * per_interval);
    QCircuit circuit;
    QProg program;
    for (size_t g = 0; g < count; ++g) {
        circuit << H(g % 3);
        program << RY(g % 3, 0.1);
    }
    const std::vector<std::pair<std::string, std::function<void()>>> copies = {
        {"QProg::flatten_static", [&] { (void)program.flatten_static(); }},
        {"QProg::gate_operations", [&] { (void)program.gate_operations(false); }},
        {"QProg::to_circuit", [&] { (void)program.to_circuit(); }},
        {"QCircuit::gate_operations", [&] { (void)circuit.gate_operations(false); }},
    };
    for (const auto &[name, copy] : copies) {
        SCOPED_TRACE(name);
        CountingCheck never{INT_MAX};
        {
            const ScopedInterruptCheck scope(&CountingCheck::check, &never);
            copy();
        }
        // One pass over the gates (to_circuit makes two: the gate list, then the circuit).
        EXPECT_GE(never.calls.load(), 7);
        EXPECT_LE(never.calls.load(), 16);
        CountingCheck stop{1};
        const ScopedInterruptCheck scope(&CountingCheck::check, &stop);
        EXPECT_THROW(copy(), OperationInterrupted);
    }
}
