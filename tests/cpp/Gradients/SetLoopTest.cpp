// Batches of parameter sets shared out over threads (each set whole on one thread) against the
// same batches in order on one thread, failures and interrupts inside such batches, and the
// thread count of the kernels inside a team.
#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumMachine/CPUQVM.h"
#include "Core/Utilities/Threads.h"
#include "Core/Utilities/Interrupt.h"
#include "Core/Variational/AdjointDiff.h"

#include "CountingCheck.h"
#include "Gradients/CircuitReference.h"
#include "OmpThreads.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <string>

using namespace Arvane3;
using namespace gradient_reference;

namespace {

constexpr auto kAdjoint = DiffMethod::ADJOINT_DIFF;
// 2^11 amplitudes: above the size where the kernels of a lone set open a team per gate.
constexpr std::size_t kQubits = 11;
constexpr std::size_t kSets = 12;

/// Two layers of rotations whose angles are plain elements, affine expressions and products, with
/// CNOT chains and a CRX; Parameter shape [2, kQubits].
struct Batch {
    VariationalQuantumCircuit vqc;
    Hamiltonian observable;
    std::vector<double> data;
    std::size_t total = 2 * kQubits;

    Batch() {
        vqc.set_Param({2, kQubits});
        auto p = [this](std::size_t k) { return vqc.Param(std::vector<std::size_t>{k / kQubits, k % kQubits}); };
        for (std::size_t q = 0; q < kQubits; ++q) vqc << variational_ry(q, p(q) * 1.5 + 0.25);
        for (std::size_t q = 0; q + 1 < kQubits; ++q) vqc << CNOT(q, q + 1);
        for (std::size_t q = 0; q < kQubits; ++q) vqc << variational_rz(q, p(kQubits + q) * p(q));
        vqc << gate_of({GateType::CRX, {0, kQubits - 1}, element(3)}, p);
        for (std::size_t q = 0; q < kQubits; ++q) vqc << variational_rx(q, p(kQubits + q));
        for (std::size_t q = 0; q < kQubits; ++q) observable.add_term({{q, PAULI_Z}}, 0.5 + 0.1 * q);
        observable.add_term({{0, PAULI_X}, {kQubits - 1, PAULI_Y}}, -0.7);
        observable.add_term({}, 0.3);
        for (std::size_t i = 0; i < kSets * total; ++i) data.push_back(0.37 * static_cast<double>(i % 17) - 2.9);
    }
};

} // namespace

// Whole sets on four threads give bit for bit what the sets in order on one thread give, for the
// group gradients with and without expectation; both agree with single calls.
TEST(SetLoop, GroupGradientsOnThreadsEqualTheRunInOrder) {
    Batch b;
    TesselResult::ResN<TesselResult::ResGradientsAndExpectation> in_order, on_threads;
    {
        const Threads one(1);
        in_order = b.vqc.get_gradients_and_expectation(b.data.data(), b.observable, kSets, kAdjoint);
    }
    {
        const Threads four(4);
        on_threads = b.vqc.get_gradients_and_expectation(b.data.data(), b.observable, kSets, kAdjoint);
        const auto gradients_only = b.vqc.get_gradients(b.data.data(), b.observable, kSets, kAdjoint);
        ASSERT_EQ(gradients_only.size(), kSets);
        for (std::size_t k = 0; k < kSets; ++k) EXPECT_EQ(gradients_only.at(k).gradients(), in_order.at(k).gradients());
    }
    ASSERT_EQ(on_threads.size(), kSets);
    for (std::size_t k = 0; k < kSets; ++k) {
        EXPECT_EQ(on_threads.at(k).expectation_val(), in_order.at(k).expectation_val()) << k;
        EXPECT_EQ(on_threads.at(k).gradients(), in_order.at(k).gradients()) << k;
        EXPECT_EQ(on_threads.at(k).index.dims, (std::vector<std::uint64_t>{2, kQubits}));
        const auto single = b.vqc.get_gradients_and_expectation(b.data.data() + k * b.total, b.observable, kAdjoint);
        EXPECT_NEAR(on_threads.at(k).expectation_val(), single.expectation_val(), 1e-12) << k;
        expect_all_near(on_threads.at(k).gradients(), single.gradients(), 1e-12, "set " + std::to_string(k));
    }
}

// After a group call on threads the circuit is left as the call in order leaves it: the last set
// bound (a copy of it), its gradients and expectation in the Parameter, expressions evaluated on it.
TEST(SetLoop, GroupGradientsOnThreadsLeaveTheLastSetBound) {
    Batch b;
    const auto last = b.data.begin() + static_cast<std::ptrdiff_t>((kSets - 1) * b.total);
    const std::vector<double> last_set(last, last + static_cast<std::ptrdiff_t>(b.total));
    TSLParamSystem::ParamExpression e = b.vqc.Param(std::vector<std::size_t>{1, 2}) * 3.0;
    {
        const Threads four(4);
        std::vector<double> data = b.data;
        const auto results = b.vqc.get_gradients_and_expectation(data.data(), b.observable, kSets, kAdjoint);
        data.assign(data.size(), 99.0);  // the caller's buffer is not kept
        const Parameter &parameter = *b.vqc.parameter();
        EXPECT_EQ(parameter.gradients(), results.at(kSets - 1).gradients());
        EXPECT_EQ(parameter.expectation(), results.at(kSets - 1).expectation_val());
        for (std::size_t p = 0; p < b.total; ++p) EXPECT_EQ(parameter.value_at(p), last_set[p]) << p;
    }
    e.calculate_expression_val();
    EXPECT_DOUBLE_EQ(e.get_expression_val(), 3.0 * last_set[kQubits + 2]);
}

// The list forms of an evaluated result: each circuit on one thread with a serial term sum gives
// bit for bit the values of the circuits in order on one thread, and the idx_s form's values.
TEST(SetLoop, ExpectationsOnThreadsEqualTheRunInOrder) {
    Batch b;
    TesselResultOld result = b.vqc(b.data.data(), {kSets, 2, kQubits});
    ASSERT_EQ(result.circuits.size(), kSets);
    std::vector<double> in_order, on_threads;
    {
        const Threads one(1);
        in_order = result.expval_hamiltonian(b.observable, 1, NoiseModel(), 4, "CPU");
    }
    {
        const Threads four(4);
        on_threads = result.expval_hamiltonian(b.observable, 1, NoiseModel(), 4, "CPU");
    }
    EXPECT_EQ(on_threads, in_order);
    EXPECT_EQ(result.expectations, on_threads);
    for (std::uint64_t k = 0; k < kSets; ++k) {
        EXPECT_NEAR(result.expval_hamiltonian(b.observable, {k}, 1, NoiseModel(), 4, "CPU"), on_threads[k], 1e-12);
        EXPECT_NEAR(on_threads[k],
                    b.vqc.get_gradients_and_expectation(b.data.data() + k * b.total, b.observable, kAdjoint)
                        .expectation_val(),
                    1e-12);
    }
}

// A circuit that fails inside a batch on threads: the error of the first failing circuit, the
// values before it stored and 0 for the rest, as in order.
TEST(SetLoop, FailureInsideABatchOnThreadsIsReportedAsInOrder) {
    Batch b;
    TesselResultOld result = b.vqc(b.data.data(), {kSets, 2, kQubits});
    std::vector<QCircuit> circuits = result.circuits;
    QCircuit broken = circuits[5];
    broken << CNOT(1, 1);
    circuits[5] = broken;
    circuits[9] = broken;
    TesselResultOld batch;
    batch.assign(circuits, {kSets});
    std::vector<std::vector<double>> stored;
    std::vector<std::string> messages;
    for (int threads : {1, 4}) {
        const Threads count(threads);
        try {
            batch.expval_hamiltonian(b.observable, 1, NoiseModel(), 4, "CPU");
            ADD_FAILURE() << "no exception with " << threads << " threads";
        } catch (const std::runtime_error &e) {
            messages.push_back(e.what());
        }
        stored.push_back(batch.expectations);
    }
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], messages[1]);
    EXPECT_EQ(stored[0], stored[1]);
    ASSERT_EQ(stored[1].size(), kSets);
    for (std::size_t k = 0; k < kSets; ++k) {
        if (k < 5)
            EXPECT_NE(stored[1][k], 0.0) << k;
        else
            EXPECT_EQ(stored[1][k], 0.0) << k;
    }
}

// An interrupt between sets ends each batch with OperationInterrupted, on threads and in order (on
// threads the check runs on the calling thread only, which may take few sets: it reports at once):
// nothing is returned, a list form keeps the values stored before, the Parameter keeps no pointer
// into the caller's data, and the circuit computes as before afterwards.
TEST(SetLoop, InterruptStopsBatches) {
    Batch b;
    TesselResultOld result = b.vqc(b.data.data(), {kSets, 2, kQubits});
    const auto values = result.expval_hamiltonian(b.observable, 1, NoiseModel(), 4, "CPU");
    const auto gradients = b.vqc.get_gradients(b.data.data(), b.observable, kSets, kAdjoint);
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        const Threads count(threads);
        {
            CountingCheck check{threads == 1 ? 3 : 1};
            const ScopedInterruptCheck scope(&CountingCheck::check, &check);
            std::vector<double> data = b.data;
            EXPECT_THROW(b.vqc.get_gradients(data.data(), b.observable, kSets, kAdjoint), OperationInterrupted);
            data.assign(data.size(), 99.0);
            EXPECT_NE(b.vqc.parameter()->value_at(0), 99.0);
        }
        {
            CountingCheck check{threads == 1 ? 2 : 1};
            const ScopedInterruptCheck scope(&CountingCheck::check, &check);
            EXPECT_THROW(result.expval_hamiltonian(b.observable, 1, NoiseModel(), 4, "CPU"), OperationInterrupted);
            EXPECT_EQ(result.expectations, values);
        }
        {
            CountingCheck check{2};
            const ScopedInterruptCheck scope(&CountingCheck::check, &check);
            EXPECT_THROW(b.vqc(b.data.data(), {kSets, 2, kQubits}), OperationInterrupted);
        }
        {
            // One set: the backward walk checks between its tiles.
            CountingCheck check{2};
            const ScopedInterruptCheck scope(&CountingCheck::check, &check);
            EXPECT_THROW(b.vqc.get_gradients(b.data.data(), b.observable, kAdjoint), OperationInterrupted);
        }
        const auto again = b.vqc.get_gradients(b.data.data(), b.observable, kSets, kAdjoint);
        for (std::size_t k = 0; k < kSets; ++k)
            expect_all_near(again.at(k).gradients(), gradients.at(k).gradients(), 1e-12, "after the interrupt");
    }
    // Without a check nothing is interrupted; an inner scope's check ends with the scope.
    EXPECT_FALSE(interrupt_pending());
    {
        CountingCheck check{1};
        const ScopedInterruptCheck scope(&CountingCheck::check, &check);
        {
            const ScopedInterruptCheck none(nullptr, nullptr);
            EXPECT_FALSE(interrupt_pending());
        }
        EXPECT_TRUE(interrupt_pending());
    }
    EXPECT_FALSE(interrupt_pending());
}

// Noisy runs check between shots.
TEST(SetLoop, InterruptStopsShots) {
    QuantumError flip;
    flip.qubits = 1;
    flip.kind = QuantumError::PAULI_KIND;
    flip.pauli_probabilities = {{"I", 0.9}, {"X", 0.1}};
    NoiseModel model;
    model.single_gate_qubits[GateType::H] = {};
    model.single_gate_errors.push_back({{flip}, -1, GateType::H});
    QProg program;
    program << H(0) << Measurement(0, {0, 0});
    CPUQVM<double> qvm;
    CountingCheck check{50};
    const ScopedInterruptCheck scope(&CountingCheck::check, &check);
    EXPECT_THROW(qvm.run(program, 100000, model), OperationInterrupted);
    EXPECT_EQ(check.calls.load(), 50);
}

// Inside a team every loop of the kernels takes one thread; outside, large loops take a team.
TEST(SetLoop, KernelsStayOnOneThreadInsideATeam) {
    const Threads four(4);
    EXPECT_GT(omp_thread_count(std::size_t(1) << 20), 1u);
    std::atomic<int> inside_team{0}, single{0};
#pragma omp parallel num_threads(2)
    {
        if (omp_in_parallel()) {
            ++inside_team;
            if (omp_thread_count(std::size_t(1) << 20) == 1) ++single;
        }
    }
    EXPECT_EQ(single.load(), inside_team.load());
}
