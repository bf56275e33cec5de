// Deep circuits on states of 10 and 13 qubits are interrupted inside their walks: the expectations
// of an evaluated result (exact and noisy) and the forward walk of a gradient stop in the gate walk,
// whose gates count their work toward the interrupt check; the backward walk of a gradient stops
// between tiles, which hold a bounded amount of work also when a long run of steps acts on a few
// qubits. A check that never reports is asked at least once per interval of the walks' amplitude
// work; one that reports at a given call stops the call there with OperationInterrupted.
#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumMachine/CPUQVM.h"
#include "Core/QuantumMachine/QuantumState.h"
#include "Core/Utilities/Interrupt.h"
#include "Core/Variational/AdjointDiff.h"
#include "Core/Variational/VariationalQuantumCircuit.h"

#include "CountingCheck.h"
#include "InterruptTestUtil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using namespace Arvane3;

using interrupt_test::append_fixed_gates;
using interrupt_test::quietly;
using interrupt_test::z0_x1;

namespace {

constexpr auto kAdjoint = DiffMethod::ADJOINT_DIFF;

/// Gates of a walk on n qubits that make one interval of work.
std::size_t gates_per_interval(std::size_t n) {
    return std::size_t(interrupt_work_interval / gate_interrupt_work(n));
}

/// The checks that a call makes, with a check that never reports.
int checks_of(const std::function<void()> &call) {
    CountingCheck never{INT_MAX};
    const ScopedInterruptCheck scope(&CountingCheck::check, &never);
    call();
    return never.calls.load();
}

/// Expects the call to stop with OperationInterrupted at the check's `stop_at`-th call.
void expect_stopped_at(int stop_at, const std::function<void()> &call, const std::string &what) {
    SCOPED_TRACE(what);
    CountingCheck check{stop_at};
    const ScopedInterruptCheck scope(&CountingCheck::check, &check);
    EXPECT_THROW(call(), OperationInterrupted);
    EXPECT_EQ(check.calls.load(), stop_at);
}

} // namespace

// A rotation per qubit, then a deep circuit of fixed gates: the expectations of the evaluated
// result, the list form and the index form, exact and under a noise model (one shot), make a check
// per interval of gate work; a check that reports at its fifth call stops each of them there.
TEST(InterruptWork, ExpectationsOfADeepCircuitStopInTheGateWalk) {
    constexpr int kStopAt = 5;
    for (std::size_t n : {10, 13}) {
        SCOPED_TRACE("qubits " + std::to_string(n));
        const std::size_t count = 20 * gates_per_interval(n);
        VariationalQuantumCircuit vqc;
        vqc.set_Param({n});
        for (std::size_t q = 0; q < n; ++q) vqc << variational_ry(q, vqc.Param(std::vector<std::size_t>{q}));
        QCircuit plain;
        append_fixed_gates(vqc, plain, n, count);
        const std::vector<double> x(n, 0.3);
        TesselResultOld result = vqc(x.data(), {1, n});
        const Hamiltonian h = z0_x1();
        NoiseModel readout;
        readout.readout_errors[-1] = {{0.9, 0.1}, {0.1, 0.9}};

        const std::vector<std::pair<std::string, std::function<void()>>> calls = {
            {"list form", [&] { result.expval_hamiltonian(h, 1, NoiseModel(), 1, "CPU"); }},
            {"index form", [&] { result.expval_hamiltonian(h, {0}, 1, NoiseModel(), 1, "CPU"); }},
            {"noisy index form", [&] { quietly([&] { result.expval_hamiltonian(h, {0}, 1, readout, 1, "CPU"); }); }},
        };
        for (const auto &[what, call] : calls) {
            // The noisy form runs the gates once per term (with its basis change).
            const int walks = what == "noisy index form" ? 2 : 1;
            EXPECT_GE(checks_of(call), walks * 20) << what;
            expect_stopped_at(kStopAt, call, what);
        }
    }
}

// A deep circuit of fixed gates, then one rotation: the gradient's forward walk runs the whole
// circuit, its backward walk only the rotation. The forward walk makes a check per interval of
// gate work, and a check that reports at its fifth call stops the gradient there.
TEST(InterruptWork, GradientStopsInTheForwardWalk) {
    constexpr int kStopAt = 5;
    for (std::size_t n : {10, 13}) {
        SCOPED_TRACE("qubits " + std::to_string(n));
        const std::size_t count = 20 * gates_per_interval(n);
        VariationalQuantumCircuit vqc;
        vqc.set_Param({1});
        QCircuit plain;
        append_fixed_gates(vqc, plain, n, count);
        vqc << variational_ry(0, vqc.Param(std::vector<std::size_t>{0}));
        const double x = 0.3;
        const Hamiltonian h = z0_x1();
        const std::vector<std::pair<std::string, std::function<void()>>> calls = {
            {"gradients", [&] { vqc.get_gradients(&x, h, kAdjoint); }},
            {"gradients and expectation", [&] { vqc.get_gradients_and_expectation(&x, h, kAdjoint); }},
        };
        for (const auto &[what, call] : calls) {
            EXPECT_GE(checks_of(call), 20) << what;
            expect_stopped_at(kStopAt, call, what);
        }
    }
}

// One rotation, then a long run of fixed gates on qubits 0 to 5 of a state of 10 or 13 qubits: the
// backward walk undoes every fixed gate, and all of them fit one tile of six qubits. The tiles are
// cut by their work, so the backward walk makes at least a check per interval of its amplitude
// work (each step updates both states), and a check that reports three calls after the forward
// walk's stops the gradient in the backward walk.
TEST(InterruptWork, GradientStopsInTheBackwardWalkOfALongRunOnFewQubits) {
    for (std::size_t n : {10, 13}) {
        SCOPED_TRACE("qubits " + std::to_string(n));
        // Sixteen intervals of backward work.
        const std::size_t count = std::size_t(16 * interrupt_work_interval >> (n + 1));
        VariationalQuantumCircuit vqc;
        vqc.set_Param({1});
        vqc << variational_ry(0, vqc.Param(std::vector<std::size_t>{0})) << H(n - 1);
        QCircuit plain;
        plain << RY(0, 0.3) << H(n - 1);
        append_fixed_gates(vqc, plain, 6, count);
        const double x = 0.3;
        const Hamiltonian h = z0_x1();

        const int forward = checks_of([&] {
            CPUQVM<double> qvm;
            qvm.run(QProg(plain), 1, NoiseModel());
        });
        const auto gradient = [&] { vqc.get_gradients(&x, h, kAdjoint); };
        const int total = checks_of(gradient);
        const std::uint64_t backward_work = std::uint64_t(count) * 2 * (std::uint64_t(1) << n);
        EXPECT_GE(std::uint64_t(total - forward), backward_work / interrupt_work_interval);
        expect_stopped_at(forward + 3, gradient, "backward walk");
    }
}
