// The GPU simulator front on emulated devices (a state split unevenly over three devices)
// against the CPU simulator: final states, measurement and sampling statistics, noise with Kraus
// channels, what reaches the device layer, expectations with backend "GPU", interrupts between
// gates, and the behaviour without a device.
#include "GpuTestUtil.h"

#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"
#include "Core/QuantumMachine/GPU/GPUQVM.h"
#include "Core/QuantumMachine/QuantumState.h"
#include "Core/Utilities/Interrupt.h"
#include "Core/Utilities/Random.h"
#include "Core/Variational/Expectation.h"
#include "CountingCheck.h"
#include "Simulator/SimulatorTestUtil.h"

#include <Eigen/QR>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <thread>

using gpu_test::devices_holding;
using gpu_test::max_difference;
using gpu_test::use_fresh_block;
using namespace sim_test;

namespace {

/// The runtime of every new GPU state: emulated devices of 23, 41 and 1000 amplitudes (a state of
/// 7 qubits is split 23 + 41 + 64).
class GpuSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        use_fresh_block();
        set_device_runtime_factory([this] {
            last_devices = devices_holding({23, 41, 1000});
            return last_devices;
        });
        seed_all(20261214);
    }
    void TearDown() override { set_device_runtime_factory(nullptr); }

    std::shared_ptr<EmulatedDevices> last_devices;
};

QGate gate(GateType kind, std::vector<std::uint64_t> targets, std::vector<std::uint64_t> controls = {},
           std::vector<double> params = {}) {
    return gate_implementation.implement(kind, std::move(targets), std::move(controls), std::move(params));
}

Eigen::MatrixXcd random_unitary(int dim, unsigned seed) {
    std::srand(seed);
    const Eigen::MatrixXcd a = Eigen::MatrixXcd::Random(dim, dim);
    return Eigen::HouseholderQR<Eigen::MatrixXcd>(a).householderQ();
}

/// Every gate family, controls from gates and from circuits, daggers, dense oracles and
/// TOFFOLI, on 7 qubits.
QProg broad_program() {
    using G = GateType;
    QProg p;
    p << H(0) << H(3) << H(6) << RX(1, 0.3) << RY(2, -1.1) << CNOT(0, 5) << gate(G::RZX, {2, 6}, {}, {0.7})
      << gate(G::RXX, {1, 4}, {}, {0.4}) << gate(G::RYY, {5, 0}, {}, {-0.9}) << gate(G::RZZ, {3, 6}, {}, {1.3})
      << gate(G::ISWAP, {3, 1}) << gate(G::SQISWAP, {6, 0}) << gate(G::CU, {4, 2}, {}, {0.1, 0.2, 0.3, 0.4})
      << gate(G::CP, {5, 3}, {}, {0.9}) << gate(G::TOFFOLI, {0, 1, 6}) << gate(G::SWAP, {0, 6})
      << gate(G::CZ, {1, 5}) << gate(G::U3, {4}, {0, 1}, {0.5, 0.6, 0.7}) << S(2).dagger() << T(5).dagger()
      << gate(G::U4, {3}, {}, {0.2, 0.3, 0.4, 0.5}) << gate(G::RZ, {6}, {2}, {0.8}).dagger()
      << gate(G::RZX, {4, 1}, {6}, {0.35}) << gate(G::Y, {3}) << gate(G::X1, {2}) << gate(G::Z1, {0})
      << gate(G::RPHI, {1}, {}, {0.3, 1.2}) << gate(G::U2, {5}, {}, {0.4, -0.2}) << gate(G::P, {4}, {}, {2.1});
    p << Oracle({2, 5, 1}, random_unitary(8, 7)) << Oracle({6, 0}, random_unitary(4, 8));
    p << Oracle({4, 3, 0}, random_unitary(8, 9)).control({6});
    QCircuit c;
    c << H(1) << CNOT(1, 2) << gate(G::RZX, {2, 0}, {}, {0.5}) << T(4) << Oracle({3, 5, 4}, random_unitary(8, 10));
    p << c.dagger();
    QCircuit controlled = c;
    controlled.control_in_place({6});
    p << controlled;
    return p;
}

Measurement measure(std::size_t qubit, std::size_t cbit) { return Measurement(qubit, {qubit, cbit}); }

/// Amplitude damping of strength g after every X on qubit 0.
NoiseModel damping_after_x(double g) {
    NoiseModel m;
    m.single_gate_qubits[GateType::X] = {0};
    m.single_gate_errors.push_back(
        {{kraus_error({{1, 0, 0, std::sqrt(1 - g)}, {0, std::sqrt(g), 0, 0}})}, 0, GateType::X});
    return m;
}

} // namespace

TEST_F(GpuSimulator, FinalStatesMatchTheCpuSimulator) {
    const QProg program = broad_program();
    CPUQVM<double> cpu;
    cpu.run(program, 1, NoiseModel());
    GPUQVM gpu;
    gpu.run(program, 1, NoiseModel());
    ASSERT_EQ(gpu.gpu_state().device().records().size(), 3u);
    EXPECT_EQ(gpu.gpu_state().device().records()[2]->size, 64u);
    EXPECT_LT(max_difference(gpu.get_result().state, cpu.get_result().state), 1e-12);
    EXPECT_LT(max_difference(gpu.get_state(), cpu.get_state()), 1e-12);
    EXPECT_NEAR(norm2(gpu.get_state()), 1.0, 1e-12);
}

TEST_F(GpuSimulator, OneDeviceGivesTheSameState) {
    set_device_runtime_factory([] { return devices_holding({1000}); });
    CPUQVM<double> cpu;
    cpu.run(broad_program(), 1, NoiseModel());
    GPUQVM gpu;
    gpu.run(broad_program(), 1, NoiseModel());
    EXPECT_EQ(gpu.gpu_state().device().records().size(), 1u);
    EXPECT_LT(max_difference(gpu.get_state(), cpu.get_state()), 1e-12);
}

TEST_F(GpuSimulator, SampledShotsFollowTheFinalState) {
    QProg p;
    p << H(0) << CNOT(0, 6) << measure(0, 0) << measure(6, 1);
    GPUQVM gpu;
    gpu.run(p, 4000, NoiseModel());
    const QResult r = gpu.get_result();
    EXPECT_EQ(r.shots, 4000u);
    EXPECT_EQ(count_of(r, "00") + count_of(r, "11"), 4000u);
    expect_frequency(count_of(r, "11"), 4000, 0.5, "11");
}

TEST_F(GpuSimulator, MeasurementsOnTheDevicesCollapseEveryShot) {
    // A gate after a measurement on the measured qubit forces one walk per shot, each measurement
    // collapsing the split state on the devices (qubit 6 spans all three slices).
    QProg p;
    p << H(0) << RY(6, 2 * std::acos(std::sqrt(0.3))) << measure(0, 0) << measure(6, 1) << X(0) << measure(0, 2);
    GPUQVM gpu;
    gpu.run(p, 3000, NoiseModel());
    const QResult r = gpu.get_result();
    EXPECT_EQ(r.shots, 3000u);
    std::size_t c0_one = 0, c1_one = 0;
    for (const auto &[key, count] : r.counts) {
        ASSERT_EQ(key.size(), 3u);
        EXPECT_NE(key[0], key[2]) << "the bit after X is the opposite of the first";
        if (key[2] == '1') c0_one += count;
        if (key[1] == '1') c1_one += count;
    }
    expect_frequency(c0_one, 3000, 0.5, "qubit 0");
    expect_frequency(c1_one, 3000, 0.7, "qubit 6");
    // The last shot's state is a normalised basis state.
    const Vec &last = r.state;
    EXPECT_NEAR(norm2(last), 1.0, 1e-12);
    std::size_t nonzero = 0;
    for (const C &a : last) nonzero += std::abs(a) > 1e-12;
    EXPECT_EQ(nonzero, 1u);
}

TEST_F(GpuSimulator, ZeroShotsPerShotRecordNothing) {
    QProg p;
    p << H(0) << measure(0, 0) << X(0);
    GPUQVM gpu;
    gpu.run(p, 0, NoiseModel());
    EXPECT_EQ(gpu.get_result().shots, 0u);
    EXPECT_TRUE(gpu.get_result().counts.empty());
}

TEST_F(GpuSimulator, KrausNoiseMatchesItsProbabilities) {
    // X then damping of 0.3: qubit 0 reads 0 with probability 0.3.
    QProg p;
    p << X(0) << H(5) << measure(0, 0);
    GPUQVM gpu;
    gpu.run(p, 3000, damping_after_x(0.3));
    expect_frequency(count_of(gpu.get_result(), "0"), 3000, 0.3, "damped");
    // Full damping: the first operator has probability 0 and is never chosen (no division by 0).
    gpu.run(p, 200, damping_after_x(1.0));
    EXPECT_EQ(count_of(gpu.get_result(), "0"), 200u);
    EXPECT_NEAR(norm2(gpu.get_result().state), 1.0, 1e-12);
}

TEST_F(GpuSimulator, IllFormedModelsAreRefusedBeforeAnyShot) {
    const QProg program = ill_formed_model_program();
    QProg reference;
    reference << H(0) << measure(0, 0);
    for (const auto &c : ill_formed_models()) {
        SCOPED_TRACE(c.what);
        GPUQVM gpu;
        gpu.run(reference, 100, NoiseModel());
        const QResult before = gpu.get_result();
        expect_runtime_error([&] { gpu.run(program, 2000, c.model); }, c.message);
        const QResult after = gpu.get_result();
        EXPECT_EQ(after.shots, before.shots);
        EXPECT_EQ(after.counts, before.counts);
        EXPECT_EQ(after.state, before.state);
    }
}

TEST_F(GpuSimulator, MeasuringAtTheDeviceLayer) {
    auto devices = devices_holding({23, 41, 1000});
    DeviceQPU qpu(devices);
    qpu.init_state(7);
    // |0...0>: outcome 0, the state unchanged.
    EXPECT_FALSE(qpu.measure(3));
    Vec zero(128);
    zero[0] = 1;
    EXPECT_EQ(gpu_test::read_state(qpu), zero);
    // After X on qubit 6: outcome 1 with scale 1; the measuring device is the second, whose
    // running total (23 + 41) first reaches 2^6.
    qpu.exec_gate(GateType::X, {0, 1, 1, 0}, {6}, 1, false);
    devices->clear_log();
    EXPECT_TRUE(qpu.measure(6));
    EXPECT_EQ(devices->measurements_on(1), 2u);
    Vec x6(128);
    x6[64] = 1;
    EXPECT_EQ(gpu_test::read_state(qpu), x6);
    // After H on qubit 2: the kept amplitude becomes 1.
    qpu.exec_gate(GateType::H, {}, {2}, 1, false);
    const bool one = qpu.measure(2);
    const Vec after = gpu_test::read_state(qpu);
    EXPECT_NEAR(std::abs(after[64 + (one ? 4 : 0)]), 1.0, 1e-15);
    EXPECT_NEAR(norm2(after), 1.0, 1e-15);
    // Qubits at or above the count have nothing to measure.
    for (std::size_t q : {7, 8, 63, 64, 200}) expect_runtime_error([&] { qpu.measure(q); }, "qubit measure error.");
}

// A state with a NaN or infinite amplitude has no outcome distribution on the devices either:
// the measurement draws nothing and leaves the state, also when that amplitude lies where the
// measured qubit reads 1 (the weight of outcome 0 alone is finite there) and on another device
// than the measuring one.
TEST_F(GpuSimulator, NoMeasurementOfAmplitudesThatAreNotNumbers) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    std::mt19937_64 rng(40);
    for (const std::size_t q : {0, 2, 6}) {
        for (const std::size_t at : {std::size_t(1) << q, std::size_t(127), std::size_t(100) | (std::size_t(1) << q)}) {
            for (const C bad : {C(nan, 0), C(0, inf)}) {
                auto devices = devices_holding({23, 41, 1000});
                DeviceQPU qpu(devices);
                qpu.init_state(7);
                Vec psi = gpu_test::random_vector(128, rng);
                psi[at] = bad;
                gpu_test::load_state(qpu, psi);
                EXPECT_THROW(qpu.measure(q), ProbabilitiesNotFinite) << "q " << q << " at " << at;
                const Vec after = gpu_test::read_state(qpu);
                EXPECT_EQ(std::memcmp(after.data(), psi.data(), psi.size() * sizeof(C)), 0) << "q " << q << " at " << at;
            }
        }
    }
}

// Every road of a GPU run that counts shots refuses a state whose probabilities are not numbers,
// as the CPU simulator does, and a sampled expectation of such a state is NaN, as the exact one.
TEST_F(GpuSimulator, NoOutcomeFromAStateThatIsNotANumber) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    NoiseModel readout;
    readout.readout_errors[-1] = {{0.9, 0.1}, {0.2, 0.8}};
    Hamiltonian h;
    h.add_term({{0, 3}, {6, 3}}, 0.5);
    h.add_term({{6, 1}}, -1.0);
    h.add_term({}, 0.3);
    for (const double angle : {nan, inf}) {
        // The whole state; or only where qubit 0 reads 1, in a superposition or (twice X on |0>)
        // with weight 0 before the gate: qubit 0's measurement alone would clear the NaN.
        QCircuit whole, half, unweighted;
        whole << H(0) << X(0) << RY(6, angle) << CNOT(6, 3);
        half << H(0) << X(0) << H(6) << U1(0, angle);
        unweighted << X(0) << X(0) << H(6) << U1(0, angle);
        for (const QCircuit &gates : {whole, half, unweighted}) {
            QProg sampled;
            sampled << gates << measure(0, 0) << measure(6, 1);
            QProg per_shot = sampled;
            per_shot << X(6);
            {
                GPUQVM gpu;
                EXPECT_THROW(gpu.run(sampled, 50, NoiseModel()), ProbabilitiesNotFinite) << angle;
                EXPECT_THROW(gpu.run(per_shot, 50, NoiseModel()), ProbabilitiesNotFinite) << angle;
                EXPECT_THROW(gpu.run(sampled, 50, readout), ProbabilitiesNotFinite) << angle;
                EXPECT_THROW(gpu.run(sampled, 50, damping_after_x(0.3)), ProbabilitiesNotFinite) << angle;
            }

            QProg program;
            program << gates;
            EXPECT_TRUE(std::isnan(expval_hamiltonian(program, h, 1, NoiseModel(), 4, "GPU"))) << angle;
            testing::internal::CaptureStderr();
            EXPECT_TRUE(std::isnan(expval_hamiltonian(program, h, 200, readout, 4, "GPU"))) << angle;
            EXPECT_TRUE(std::isnan(expval_hamiltonian(program, h, 200, damping_after_x(0.3), 4, "GPU"))) << angle;
            testing::internal::GetCapturedStderr();
        }
    }
}

TEST(MeasuredOutcome, NeverAnOutcomeWithoutWeight) {
    struct Case {
        double p0, draw;
        bool one;
    };
    for (const Case &c : {Case{0.0, 0.0, true}, Case{0.0, 0.7, true}, Case{1.0, 0.0, false},
                          Case{1.0, 0.999999, false}, Case{1.0 + 1e-16, 0.5, false}, Case{0.5, 0.5, false},
                          Case{0.5, 0.5000001, true}, Case{-1e-18, 0.0, true}}) {
        EXPECT_EQ(measured_one(c.p0, c.draw), c.one) << c.p0 << " " << c.draw;
    }
}

TEST_F(GpuSimulator, WhatReachesTheDeviceLayer) {
    GPUQVM gpu;
    QProg first;
    first << H(0);
    gpu.run(first, 1, NoiseModel());
    auto devices = last_devices;
    devices->clear_log();
    // A one-target gate under two controls: qubit list (c1, c2, t), one target.
    QProg p;
    p << H(0) << gate(GateType::U3, {4}, {6, 1}, {0.5, 0.6, 0.7}) << gate(GateType::TOFFOLI, {0, 2, 5});
    gpu.run(p, 1, NoiseModel());
    std::vector<EmulatedDevices::Launch> on_first;
    for (const auto &l : devices->launches())
        if (l.device == 0) on_first.push_back(l);
    ASSERT_EQ(on_first.size(), 3u);
    EXPECT_EQ(on_first[1].kind, QCuda::FunKind::Single);
    EXPECT_EQ(on_first[1].functor.control_mask, (1u << 6) | (1u << 1));
    EXPECT_EQ(on_first[1].functor.target_mask0, 1u << 4);
    EXPECT_EQ(on_first[1].groups, 64u);
    // Three targets without controls: a dense oracle whatever the gate's own kind.
    EXPECT_EQ(on_first[2].kind, QCuda::FunKind::Oracle);
    EXPECT_EQ(on_first[2].functor.gate_qubits, 3u);
    EXPECT_EQ(on_first[2].groups, 16u);
}

TEST_F(GpuSimulator, ExpectationOfAMatrixLeavesTheDeviceStateAlone) {
    GPUQVM gpu;
    gpu.run(broad_program(), 1, NoiseModel());
    const Vec before = gpu.get_state();
    const Vec projector = {0, 0, 0, 1};
    const double p1 = gpu.gpu_state().get_expectation_value({6}, projector);
    EXPECT_EQ(gpu.get_state(), before);
    QStateCPU<double> cpu;
    cpu.init_state(7, before);
    EXPECT_NEAR(p1, cpu.get_expectation_value({6}, projector), 1e-15);
    double direct = 0;
    for (std::size_t i = 64; i < 128; ++i) direct += std::norm(before[i]);
    EXPECT_NEAR(p1, direct, 1e-12);
}

TEST_F(GpuSimulator, WithoutADeviceTheRunFindsNoGpuAndHoldsNothing) {
    set_device_runtime_factory([] { return std::make_shared<EmulatedDevices>(std::vector<std::uint64_t>{}); });
    GPUQVM gpu;
    QProg p;
    p << H(0);
    expect_runtime_error([&] { gpu.run(p, 1, NoiseModel()); }, "can't find gpu.");
    EXPECT_FALSE(GpuUsedTable::instance().is_attached());
}

TEST_F(GpuSimulator, RefusedGatesWriteTheFixedErrorLines) {
    // The device simulator's gate refusals print the same fixed place as the CPU simulator's,
    // under the device state's class name.
    struct Case {
        QProg program;
        std::string line;
        std::string message;
    };
    QProg repeated;
    repeated << H(1) << X(0).control(std::vector<std::uint64_t>{0});
    QProg no_target;
    no_target << H(1) << QGate(GateType::X, {}, {1}, {});
    const std::vector<Case> cases = {
        {repeated, "37", "Repeated qubit positions found."},
        {no_target, "42", "gate.qubits_num() == 0."},
    };
    for (const auto &c : cases) {
        GPUQVM gpu;
        testing::internal::CaptureStderr();
        expect_runtime_error([&] { gpu.run(c.program, 1, NoiseModel()); }, c.message);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "QuantumState " + c.line + " Arvane3::QuantumState<class QStateGPU>::process_gate " + c.message + "\n");
    }
}

TEST_F(GpuSimulator, ThePlatformRuntimeHereFindsNoGpu) {
    set_device_runtime_factory(nullptr);
    if (gpu_device_available()) GTEST_SKIP() << "a device is present";
    GPUQVM gpu;
    QProg p;
    p << H(0);
    expect_runtime_error([&] { gpu.run(p, 1, NoiseModel()); }, "can't find gpu.");
    // The expectation with backend "GPU" keeps its refusal, which says why: no device (or no
    // driver) with device code built, or no device code in the build.
    const std::string reason = gpu_unavailable_reason();
    EXPECT_TRUE(reason == "no CUDA device found" || reason == "the CUDA driver is older than this build needs" ||
                reason == "this build has no GPU backend")
        << reason;
    Hamiltonian h;
    h.add_term({{0, 3}}, 1.0);
    try {
        expval_hamiltonian(p, h, 1, NoiseModel(), 4, "GPU");
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "expval : backend \"GPU\" is not available, " + reason + ".");
    }
    EXPECT_FALSE(GpuUsedTable::instance().is_attached());
}

TEST_F(GpuSimulator, ExpectationsWithBackendGpu) {
    Hamiltonian h;
    h.add_term({{0, 3}}, 0.8);
    h.add_term({{1, 1}, {6, 1}}, -0.5);
    h.add_term({{2, 2}, {5, 3}}, 0.3);
    h.add_term({}, 0.1);
    PauliOperator op;
    op.add_term({{3, 1}, {4, 2}}, 0.7);
    op.add_term({{6, 3}}, -1.2);
    const QProg program = broad_program();
    EXPECT_NEAR(expval_hamiltonian(program, h, 1, NoiseModel(), 4, "GPU"),
                expval_hamiltonian(program, h, 1, NoiseModel(), 4, "CPU"), 1e-12);
    EXPECT_NEAR(expval_pauli_operator(program, op, 1, NoiseModel(), 4, "GPU"),
                expval_pauli_operator(program, op, 1, NoiseModel(), 4, "CPU"), 1e-12);

    // Sampled under an enabled model that changes nothing: within statistical bounds of the
    // exact value (each term's estimate from 4000 shots has a standard deviation of at most
    // 1/sqrt(4000)).
    NoiseModel identity_readout;
    identity_readout.readout_errors[40] = {{1.0, 0.0}, {0.0, 1.0}};
    testing::internal::CaptureStderr();
    const double sampled = expval_hamiltonian(program, h, 4000, identity_readout, 4, "GPU");
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warning,
              "Warning: There is no measure nodes for excuting expectation with noise model. Here, append measure "
              "operations for all qubits\n");
    const double exact = expval_hamiltonian(program, h, 1, NoiseModel(), 4, "CPU");
    EXPECT_NEAR(sampled, exact, 8 * (0.8 + 0.5 + 0.3) / std::sqrt(4000.0));
}

TEST(SharedEngine, DrawsFromSeveralThreadsAreTheEngineSequenceExactly) {
    // The measurement collapse of both simulators, shot sampling and the Kraus choice draw from
    // one process-wide engine. Drawn from two threads at once, the draws together must be exactly
    // the engine's own sequence: none repeated, none lost, as an unguarded engine would give.
    const std::uint64_t seed = 20240611;
    const std::size_t per_thread = 200000;
    reseed_uniform_engine(seed);
    std::vector<double> a(per_thread), b(per_thread);
    std::thread first([&] {
        for (auto &x : a) x = uniform_real(0.0, 1.0);
    });
    std::thread second([&] {
        for (auto &x : b) x = uniform_real(0.0, 1.0);
    });
    first.join();
    second.join();
    std::vector<double> drawn(a);
    drawn.insert(drawn.end(), b.begin(), b.end());
    std::sort(drawn.begin(), drawn.end());
    std::mt19937_64 reference(seed);
    std::vector<double> expected(2 * per_thread);
    for (auto &x : expected) x = double(reference() >> 11) * 0x1.0p-53;
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(drawn == expected);
    reseed_uniform_engine(clock_seed());
}

TEST_F(GpuSimulator, NoisyRunsOnCpuAndGpuThreadsAtOnce) {
    // The noise rewriter and the random engines are shared by both simulators; runs on two
    // threads at once must each get whole, consistent results.
    QProg p;
    p << X(0) << H(3) << measure(0, 0) << measure(3, 1);
    const NoiseModel model = damping_after_x(0.5);
    std::atomic<int> bad{0};
    std::thread gpu_thread([&] {
        for (int i = 0; i < 20; ++i) {
            GPUQVM gpu;
            gpu.run(p, 50, model);
            std::size_t total = 0;
            for (const auto &[key, count] : gpu.get_result().counts) total += count;
            if (total != 50 || gpu.get_result().shots != 50) ++bad;
        }
    });
    std::thread cpu_thread([&] {
        for (int i = 0; i < 20; ++i) {
            CPUQVM<double> cpu;
            cpu.run(p, 50, model);
            std::size_t total = 0;
            for (const auto &[key, count] : cpu.get_result().counts) total += count;
            if (total != 50 || cpu.get_result().shots != 50) ++bad;
        }
    });
    gpu_thread.join();
    cpu_thread.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(GpuSimulator, OnARealDeviceTheStateMatchesTheCpuSimulator) {
    set_device_runtime_factory(nullptr);
    if (!gpu_device_available()) GTEST_SKIP() << "no device on this machine";
    CPUQVM<double> cpu;
    cpu.run(broad_program(), 1, NoiseModel());
    GPUQVM gpu;
    gpu.run(broad_program(), 1, NoiseModel());
    EXPECT_LT(max_difference(gpu.get_state(), cpu.get_state()), 1e-12);
    QProg p;
    p << H(0) << RY(6, 2 * std::acos(std::sqrt(0.3))) << measure(0, 0) << measure(6, 1) << X(0) << measure(0, 2);
    gpu.run(p, 2000, NoiseModel());
    std::size_t c1_one = 0;
    for (const auto &[key, count] : gpu.get_result().counts)
        if (key[1] == '1') c1_one += count;
    expect_frequency(c1_one, 2000, 0.7, "qubit 6");
}

// A deep circuit on a small state is interrupted between two gates on the devices as well: the
// gates count their work toward the interrupt check as on the CPU, a check per interval of work.
TEST_F(GpuSimulator, DeepCircuitOnASmallStateIsInterruptedBetweenGates) {
    const std::size_t n = 10;
    const std::size_t per_interval = std::size_t(interrupt_work_interval / gate_interrupt_work(n));
    QProg p;
    for (std::size_t g = 0; g < 20 * per_interval; ++g) {
        if (g % 2 == 0) p << H(g % n);
        else p << CNOT(g % n, (g + 1) % n);
    }
    GPUQVM gpu;
    CountingCheck never{INT_MAX};
    {
        const ScopedInterruptCheck scope(&CountingCheck::check, &never);
        gpu.run(p, 1, NoiseModel());
    }
    EXPECT_GE(never.calls.load(), 19);
    CountingCheck check{5};
    {
        const ScopedInterruptCheck scope(&CountingCheck::check, &check);
        EXPECT_THROW(gpu.run(p, 1, NoiseModel()), OperationInterrupted);
    }
    EXPECT_EQ(check.calls.load(), 5);
}
