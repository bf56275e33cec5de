// What real devices do and a kind emulation would hide: launch failures reported only by the
// launch status, devices without peer access, work ordered only within its own stream. The
// emulated devices behave that strictly; the state must still give the CPU simulator's results
// or a clear error. Also the refusals that must come before anything is sized or touched.
#include "GpuTestUtil.h"

#include "Core/QuantumMachine/GPU/GPUQVM.h"
#include "Core/QuantumMachine/GPU/QStateGPU.h"
#include "Core/Variational/Expectation.h"
#include "Simulator/SimulatorTestUtil.h"

#include <cmath>

using namespace gpu_test;
using sim_test::expect_runtime_error;

namespace {

const char *const no_kernel_image = "no kernel image is available for execution on the device";

class StrictDevices : public ::testing::Test {
protected:
    void SetUp() override { use_fresh_block(); }
    void TearDown() override { set_device_runtime_factory(nullptr); }
};

Vec basis(std::size_t n, std::size_t index) {
    Vec v(std::size_t(1) << n);
    v[index] = 1;
    return v;
}

const Vec x_matrix = {0, 1, 1, 0};
const double s = 1 / std::sqrt(2.0);
const Vec h_matrix = {s, s, s, -s};

QProg broad_program() {
    QProg p;
    p << H(0) << H(3) << RX(1, 0.3) << CNOT(0, 5) << RY(6, -1.1) << CZ(6, 2) << T(4) << CNOT(3, 6)
      << CNOT(1, 6) << RZ(5, 0.4) << H(6);
    return p;
}

} // namespace

// Launch status ------------------------------------------------------------------------------

TEST_F(StrictDevices, AFailedLaunchIsReportedWithTheRuntimeText) {
    // On one device and on a state split over two: the failure of the launch is raised by the
    // gate (not skipped silently), and once read it no longer stands in the way of the next gate.
    for (const std::vector<std::uint64_t> &layout : {std::vector<std::uint64_t>{100}, {5, 100}}) {
        use_fresh_block();
        auto devices = devices_holding(layout);
        DeviceQPU qpu(devices);
        qpu.init_state(3);
        ASSERT_EQ(qpu.records().size(), layout.size());
        qpu.exec_gate(GateType::X, x_matrix, {0}, 1, false);
        devices->fail_next_launch(no_kernel_image);
        expect_runtime_error([&] { qpu.exec_gate(GateType::H, h_matrix, {1}, 1, false); }, no_kernel_image);
        EXPECT_EQ(read_state(qpu), basis(3, 1)) << "the failed gate changed nothing";
        qpu.exec_gate(GateType::X, x_matrix, {2}, 1, false);
        EXPECT_EQ(read_state(qpu), basis(3, 5));
    }
}

TEST_F(StrictDevices, ALaunchFailingOnOneDeviceLetsTheOthersFinishFirst) {
    // The second device's launch fails after the first device's kernel was queued: that kernel
    // (which reaches every slice) has finished when the failure is raised.
    struct SecondFails : EmulatedDevices {
        using EmulatedDevices::EmulatedDevices;
        void launch(QCuda::FunKind kind, const QCuda::FunData &functor, QCuda::LaunchGeometry geometry,
                    std::uint64_t groups, std::uint64_t offset, std::uint64_t count, bool multi,
                    stream_type stream) override {
            if (current_device() == 1) fail_next_launch(no_kernel_image);
            EmulatedDevices::launch(kind, functor, geometry, groups, offset, count, multi, stream);
        }
    };
    auto devices = std::make_shared<SecondFails>(std::vector<std::uint64_t>{holding(5), holding(100)});
    DeviceQPU qpu(devices);
    qpu.init_state(3);
    ASSERT_EQ(qpu.records().size(), 2u);
    expect_runtime_error([&] { qpu.exec_gate(GateType::H, h_matrix, {0}, 1, false); }, no_kernel_image);
    ASSERT_EQ(devices->launches().size(), 1u);
    devices->set_device(0);
    EXPECT_EQ(devices->pending_on(qpu.records()[0]->stream), 0u);
}

TEST_F(StrictDevices, ADeviceWithoutCodeForItFailsTheRunInsteadOfGivingTheZeroState) {
    // Every launch fails, as on a device the build has no kernel image for: the simulator and the
    // expectation with backend "GPU" raise the runtime's text, never the value of |0...0>.
    set_device_runtime_factory([] {
        auto devices = devices_holding({1000});
        devices->fail_next_launch(no_kernel_image, true);
        return devices;
    });
    {
        GPUQVM gpu;
        expect_runtime_error([&] { gpu.run(broad_program(), 1, NoiseModel()); }, no_kernel_image);
    }
    Hamiltonian h;
    h.add_term({{0, 1}}, 1.0);
    expect_runtime_error([&] { expval_hamiltonian(broad_program(), h, 1, NoiseModel(), 1, "GPU"); }, no_kernel_image);
}

// Peer access --------------------------------------------------------------------------------

TEST_F(StrictDevices, WithoutPeerAccessOneDeviceThatHoldsTheStateTakesItAll) {
    // 7 qubits over 23 + 41 + 64 with peer access; without it device 2, which holds all 128
    // amplitudes, takes the whole state and no other device is held.
    for (bool peer : {true, false}) {
        use_fresh_block();
        set_device_runtime_factory([peer] {
            auto devices = devices_holding({23, 41, 1000});
            devices->set_peer_access_supported(peer);
            return devices;
        });
        CPUQVM<double> cpu;
        cpu.run(broad_program(), 1, NoiseModel());
        GPUQVM gpu;
        gpu.run(broad_program(), 1, NoiseModel());
        const auto &records = gpu.gpu_state().device().records();
        ASSERT_EQ(records.size(), peer ? 3u : 1u) << peer;
        if (!peer) {
            EXPECT_EQ(records[0]->id, 2);
            EXPECT_EQ(gpu.gpu_state().device().held_devices(), std::vector<int>{2});
        }
        EXPECT_LT(max_difference(gpu.get_state(), cpu.get_state()), 1e-12) << peer;
        // Measurements collapse the state on the devices, shot after shot.
        QProg p;
        p << H(0) << RY(6, 2 * std::acos(std::sqrt(0.3))) << Measurement(0, {0, 0}) << Measurement(6, {6, 1}) << X(0)
          << Measurement(0, {0, 2});
        gpu.run(p, 400, NoiseModel());
        std::size_t total = 0;
        for (const auto &[key, count] : gpu.get_result().counts) {
            EXPECT_NE(key[0], key[2]) << key;
            total += count;
        }
        EXPECT_EQ(total, 400u);
    }
}

TEST_F(StrictDevices, WithoutPeerAccessAStateThatNeedsSeveralDevicesIsRefused) {
    auto devices = devices_holding({19, 20, 30});
    devices->set_peer_access_supported(false);
    DeviceQPU qpu(devices);
    expect_runtime_error([&] { qpu.init_state(6); },
                         "memory out of range: the state needs devices 0 and 1 together, and they have no peer access "
                         "to each other's memory");
    EXPECT_TRUE(qpu.records().empty());
    EXPECT_TRUE(qpu.held_devices().empty());
    expect_every_device_free(3, 1);
    EXPECT_TRUE(devices->launches().empty());
    // A state that one of them holds alone is still run, on that device.
    qpu.init_state(4);
    ASSERT_EQ(qpu.records().size(), 1u);
    EXPECT_EQ(qpu.records()[0]->id, 0);
    qpu.exec_gate(GateType::X, x_matrix, {3}, 1, false);
    EXPECT_EQ(read_state(qpu), basis(4, 8));
}

TEST_F(StrictDevices, APairWithAccessOneWayOnlyIsNoPair) {
    // Split-state kernels of both devices read each other's slices: access must go both ways.
    struct OneWay : EmulatedDevices {
        using EmulatedDevices::EmulatedDevices;
        bool can_access_peer(int device, int peer) override {
            return EmulatedDevices::can_access_peer(device, peer) && device < peer;
        }
    };
    auto devices = std::make_shared<OneWay>(std::vector<std::uint64_t>{holding(19), holding(20)});
    DeviceQPU qpu(devices);
    EXPECT_THROW(qpu.init_state(5), std::runtime_error);
    EXPECT_TRUE(qpu.held_devices().empty());
}

TEST_F(StrictDevices, AFailedPeerSetUpGivesEverythingBack) {
    // Enabling peer access fails once, as on a device out of peer mappings: the set-up gives back
    // both devices and all it allocated on them, and the same qubit count again is set up afresh
    // (not reset on devices that cannot reach each other's slices).
    auto devices = devices_holding({32, 32});
    devices->fail_next_peer_access("peer mapping resources exhausted");
    DeviceQPU qpu(devices);
    expect_runtime_error([&] { qpu.init_state(6); }, "peer mapping resources exhausted");
    EXPECT_TRUE(qpu.records().empty());
    EXPECT_TRUE(qpu.held_devices().empty());
    EXPECT_EQ(qpu.qubit_num(), 0u);
    EXPECT_EQ(qpu.amplitude_count(), 0u);
    EXPECT_EQ(devices->live_allocations(), 0u);
    EXPECT_EQ(devices->live_streams(), 0u);
    EXPECT_TRUE(devices->peer_access().empty());
    expect_every_device_free(2, 1);
    qpu.init_state(6);
    ASSERT_EQ(qpu.records().size(), 2u);
    EXPECT_EQ(devices->peer_access().size(), 2u);
    // A gate whose pairs cross the split: device 0 writes amplitude 32 on device 1.
    qpu.exec_gate(GateType::X, x_matrix, {5}, 1, false);
    EXPECT_EQ(read_state(qpu), basis(6, 32));
}

// Stream order -------------------------------------------------------------------------------

TEST_F(StrictDevices, TheResetOfAShotIsDoneBeforeItsFirstGate) {
    // The reset (zero fill, then amplitude 0 = 1) and the next gate are ordered only where they
    // share a stream; on a split state every device's reset is also done before any device's
    // kernel reads its slice. After X on qubits 0 and 2 (amplitude 5, in the second slice of the
    // split layout), a reset and H on qubit 0 give (|0> + |1>) / sqrt 2.
    for (const std::vector<std::uint64_t> &layout : {std::vector<std::uint64_t>{100}, {5, 100}}) {
        use_fresh_block();
        auto devices = devices_holding(layout);
        DeviceQPU qpu(devices);
        qpu.init_state(3);
        ASSERT_EQ(qpu.records().size(), layout.size());
        qpu.exec_gate(GateType::X, x_matrix, {0}, 1, false);
        qpu.exec_gate(GateType::X, x_matrix, {2}, 1, false);
        qpu.init_state(3);
        qpu.exec_gate(GateType::H, h_matrix, {0}, 1, false);
        Vec expected(8);
        expected[0] = expected[1] = s;
        EXPECT_LT(max_difference(read_state(qpu), expected), 1e-15) << layout.size();
    }
}

TEST_F(StrictDevices, EveryFillAndCopyGoesOnTheDevicesOwnStream) {
    // Nothing is left on the legacy stream, which the kernels' streams are not ordered against,
    // and a fresh state's fills and copies are done when init_state returns.
    auto devices = devices_holding({5, 11, 100});
    DeviceQPU qpu(devices);
    qpu.init_state(5);
    for (const auto &r : qpu.records()) {
        devices->set_device(r->id);
        EXPECT_EQ(devices->pending_on(nullptr), 0u) << r->id;
        EXPECT_EQ(devices->pending_on(r->stream), 0u) << r->id;
    }
    EXPECT_EQ(read_state(qpu), basis(5, 0));
}

// Refusals before anything is sized ----------------------------------------------------------

TEST_F(StrictDevices, QubitIndicesOfSixtyFourAndAboveAreRefusedFirst) {
    // A state of index + 1 qubits can never be held: refused at once, before the result's qubit
    // list or anything else is sized by the index, and before any device is touched.
    set_device_runtime_factory([] { return devices_holding({1000}); });
    for (std::uint64_t q : {std::uint64_t(63), std::uint64_t(1) << 40, std::uint64_t(1) << 62, std::uint64_t(1) << 63}) {
        GPUQVM gpu;
        QProg p;
        p << H(0) << X(q);
        expect_runtime_error([&] { gpu.run(p, 1, NoiseModel()); }, "memory out of range");
        EXPECT_TRUE(gpu.gpu_state().device().records().empty());
    }
}

TEST_F(StrictDevices, RepeatedOracleTargetsAreRefusedAsTheCpuRefusesThem) {
    // A two-target oracle on qubits {0, 0} of a one-qubit state: the qubits repeat, which both
    // simulators say, rather than that a qubit is out of range.
    auto devices = devices_holding({100});
    DeviceQPU qpu(devices);
    qpu.init_state(1);
    std::string cpu_message;
    try {
        QStateCPU<double> cpu;
        cpu.init_state(1, {});
        Vec m(16);
        Qubits targets = {0, 0};
        cpu.apply_oracle(targets, m, false, GateType::ORACLE);
    } catch (const std::runtime_error &e) {
        cpu_message = e.what();
    }
    EXPECT_EQ(cpu_message, "Repeated qubit positions found.");
    expect_runtime_error([&] { qpu.exec_gate(GateType::ORACLE, Vec(16), {0, 0}, 2, false); }, cpu_message);
    expect_runtime_error([&] { qpu.exec_gate(GateType::ORACLE, Vec(64), {0, 0, 0}, 3, false); }, cpu_message);
    // A distinct qubit past the count is still out of range.
    expect_runtime_error([&] { qpu.exec_gate(GateType::ORACLE, Vec(16), {0, 1}, 2, false); }, "Qubit index out of range.");
}

// Why there is no GPU ------------------------------------------------------------------------

TEST_F(StrictDevices, TheRefusalOfBackendGpuSaysWhyThereIsNoDevice) {
    using A = DeviceRuntime::Availability;
    struct Case {
        A availability;
        const char *reason;
    };
    Hamiltonian h;
    h.add_term({{0, 3}}, 1.0);
    QProg p;
    p << H(0);
    for (const Case &c : {Case{A::NoDevice, "no CUDA device found"},
                          Case{A::DriverTooOld, "the CUDA driver is older than this build needs"},
                          Case{A::NoDeviceCode, "this build has no GPU backend"}}) {
        set_device_runtime_factory([&c] {
            auto none = std::make_shared<EmulatedDevices>(std::vector<std::uint64_t>{});
            none->set_availability(c.availability);
            return none;
        });
        EXPECT_EQ(gpu_unavailable_reason(), c.reason);
        testing::internal::CaptureStderr();
        expect_runtime_error([&] { expval_hamiltonian(p, h, 1, NoiseModel(), 1, "GPU"); },
                             std::string("expval : backend \"GPU\" is not available, ") + c.reason + ".");
        testing::internal::GetCapturedStderr();
        // The device layer itself keeps its message.
        GPUQVM gpu;
        expect_runtime_error([&] { gpu.run(p, 1, NoiseModel()); }, "can't find gpu.");
    }
    set_device_runtime_factory([] { return devices_holding({100}); });
    EXPECT_EQ(gpu_unavailable_reason(), "");
}
