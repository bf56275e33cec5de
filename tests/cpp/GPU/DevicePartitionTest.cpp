// Choosing devices, slicing the state, slice tables, the zero state, launch geometry and the
// dispatch errors of the device state, on emulated devices.
#include "GpuTestUtil.h"

using namespace gpu_test;

namespace {

// Fixture for the device-state tests; SetUp calls use_fresh_block() before each test so that the
// slot counts read through snapshot() start from the same block every time.
class DevicePartition : public ::testing::Test {
protected:
    void SetUp() override { use_fresh_block(); }
};

// Pauli X as a row-major 2x2 matrix {m00, m01, m10, m11}.
const Vec x_matrix = {0, 1, 1, 0};

// Expected zero state on n qubits: 2^n amplitudes with 1 at index 0, so n = 2 gives {1, 0, 0, 0}
// and n = 0 gives {1}.
Vec zero_state(std::size_t n) {
    Vec v(std::size_t(1) << n);
    v[0] = 1;
    return v;
}

// Copies record's slice table to the host on that record's stream. The table has one entry per
// record, and each entry carries the size, offset, data pointer and next link checked below.
std::vector<QCuda::device_data_ptr> read_table(DeviceQPU &qpu, std::size_t record) {
    const auto &r = *qpu.records()[record];
    std::vector<QCuda::device_data_ptr> t(qpu.records().size());
    qpu.get_runtime().copy_to_host(t.data(), r.table.get(), t.size() * sizeof(QCuda::device_data_ptr), r.stream);
    return t;
}

} // namespace

// Ten qubits need 1024 amplitudes, which device 0 can hold alone. So there is one record at offset
// 0, its table has a single entry with a null next, and no peer access is enabled. In the block, a
// taken slot reads -1 and a free one reads its own index.
TEST_F(DevicePartition, OneDeviceWithEnoughMemoryHoldsTheWholeState) {
    auto devices = devices_holding({4096, 4096});
    DeviceQPU qpu(devices);
    qpu.init_state(10);
    ASSERT_EQ(qpu.records().size(), 1u);
    const auto &r = *qpu.records()[0];
    EXPECT_EQ(r.id, 0);
    EXPECT_EQ(r.size, 1024u);
    EXPECT_EQ(r.offset, 0u);
    const auto table = read_table(qpu, 0);
    EXPECT_EQ(table[0].size, 1024u);
    EXPECT_EQ(table[0].data, r.slice());
    EXPECT_EQ(table[0].next, nullptr);
    EXPECT_EQ(read_state(qpu), zero_state(10));
    EXPECT_EQ(qpu.held_devices(), std::vector<int>{0});
    // Only device 0 is taken in the block.
    const auto s = snapshot();
    EXPECT_EQ(s.free_slots, 1);
    EXPECT_EQ(s.slot[0], -1);
    EXPECT_EQ(s.slot[1], 1);
    EXPECT_TRUE(devices->peer_access().empty());
}

// Six qubits need 64 amplitudes. Device 0 fits only 37 whole ones, so device 1 takes the remaining
// 64 - 37 = 27 at offset 37.
TEST_F(DevicePartition, ASecondDeviceTakesWhatTheFirstCannotHold) {
    // Device 0 has 300 MiB + 600 bytes + 5 free: 37 whole amplitudes (rounded down).
    auto devices = std::make_shared<EmulatedDevices>(std::vector<std::uint64_t>{holding(37, 13), holding(1000)});
    DeviceQPU qpu(devices);
    qpu.init_state(6);
    ASSERT_EQ(qpu.records().size(), 2u);
    EXPECT_EQ(qpu.records()[0]->size, 37u);
    EXPECT_EQ(qpu.records()[1]->size, 27u);
    EXPECT_EQ(qpu.records()[1]->offset, 37u);
    // Each record holds its own copy of the full table listing both slices in order. Since next is
    // a device pointer, it must point into that same copy, so base differs per record.
    for (std::size_t j = 0; j < 2; ++j) {
        const auto table = read_table(qpu, j);
        const auto *base = static_cast<const QCuda::device_data_ptr *>(qpu.records()[j]->table.get());
        EXPECT_EQ(table[0].size, 37u);
        EXPECT_EQ(table[0].offset, 0u);
        EXPECT_EQ(table[0].data, qpu.records()[0]->slice());
        EXPECT_EQ(table[0].next, base + 1) << "next points into the device's own copy";
        EXPECT_EQ(table[1].size, 27u);
        EXPECT_EQ(table[1].offset, 37u);
        EXPECT_EQ(table[1].data, qpu.records()[1]->slice());
        EXPECT_EQ(table[1].next, nullptr);
    }
    // Because the state is split, peer access is enabled between the two holding devices in both
    // directions.
    EXPECT_EQ(devices->peer_access(), (std::set<std::pair<int, int>>{{0, 1}, {1, 0}}));
    EXPECT_EQ(read_state(qpu), zero_state(6));
}

// Devices at or barely above the reserve cannot hold one 16-byte amplitude and are passed over.
// Their slots stay free (0 and 1), and only device 2 is taken.
TEST_F(DevicePartition, DevicesWithoutUsableMemoryAreSkipped) {
    // Device 0: exactly the reserve; device 1: 15 bytes above it; device 2 holds everything.
    auto devices = std::make_shared<EmulatedDevices>(
        std::vector<std::uint64_t>{DeviceQPU::reserved_memory, DeviceQPU::reserved_memory + 15, holding(64)});
    DeviceQPU qpu(devices);
    qpu.init_state(6);
    ASSERT_EQ(qpu.records().size(), 1u);
    EXPECT_EQ(qpu.records()[0]->id, 2);
    EXPECT_EQ(qpu.held_devices(), std::vector<int>{2});
    const auto s = snapshot();
    EXPECT_EQ(s.slot[0], 0);
    EXPECT_EQ(s.slot[1], 1);
    EXPECT_EQ(s.slot[2], -1);
}

// The two devices together hold 40 of the 64 amplitudes needed. The failure leaves no records, no
// held devices and no live allocations.
TEST_F(DevicePartition, TooLittleMemoryTakesNothing) {
    auto devices = devices_holding({20, 20});
    DeviceQPU qpu(devices);
    try {
        qpu.init_state(6);
        FAIL() << "64 amplitudes on 40";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "memory out of range");
    }
    EXPECT_TRUE(qpu.records().empty());
    EXPECT_TRUE(qpu.held_devices().empty());
    EXPECT_EQ(devices->live_allocations(), 0u);
    expect_every_device_free(2, 1);
}

// An amplitude is 16 bytes, so each device has 3 × 16 + 15 = 63 usable bytes. The plan counts
// per-device whole amplitudes, 3 + 3 = 6, rather than total bytes, 126 / 16 = 7. A refused alloc
// takes no slot.
TEST_F(DevicePartition, PlanningCountsWholeAmplitudes) {
    // Each device has 3 amplitudes and 15 bytes above the reserve: 126 usable bytes cover the
    // 112 bytes of 7 amplitudes, but only 6 whole amplitudes fit.
    auto devices = std::make_shared<EmulatedDevices>(std::vector<std::uint64_t>{holding(3, 15), holding(3, 15)});
    DeviceQPU qpu(devices);
    EXPECT_FALSE(qpu.alloc(7));
    EXPECT_TRUE(qpu.records().empty());
    EXPECT_EQ(snapshot().free_slots, 2);
    EXPECT_TRUE(qpu.alloc(6));
    EXPECT_EQ(qpu.records().size(), 2u);
}

TEST_F(DevicePartition, AFailureHalfWayGivesEverythingBack) {
    auto devices = devices_holding({20, 1000});
    devices->fail_allocation_after(5);  // during the second device's buffers
    DeviceQPU qpu(devices);
    EXPECT_THROW(qpu.init_state(6), std::runtime_error);
    EXPECT_TRUE(qpu.records().empty());
    EXPECT_TRUE(qpu.held_devices().empty());
    EXPECT_EQ(devices->live_allocations(), 0u);
    EXPECT_EQ(devices->live_streams(), 0u);
    EXPECT_EQ(snapshot().free_slots, 2);
    // The state can still be prepared afterwards.
    qpu.init_state(6);
    EXPECT_EQ(read_state(qpu), zero_state(6));
}

// Calling init_state again with the same qubit count only rewrites the amplitudes, so the held
// devices stay the same.
TEST_F(DevicePartition, ResettingGivesTheZeroStateAgain) {
    auto devices = devices_holding({20, 1000});
    DeviceQPU qpu(devices);
    qpu.init_state(5);
    // X on qubit 4 moves the amplitude to index 16, and H on qubit 0 then spreads it over indices
    // 16 and 17.
    qpu.exec_gate(GateType::X, x_matrix, {4}, 1, false);
    qpu.exec_gate(GateType::H, {}, {0}, 1, false);
    EXPECT_NE(read_state(qpu), zero_state(5));
    const auto held = qpu.held_devices();
    qpu.init_state(5);
    EXPECT_EQ(read_state(qpu), zero_state(5));
    EXPECT_EQ(qpu.held_devices(), held) << "same qubit count: the devices are kept";
}

// Five qubits (32 amplitudes) overflow device 0's 20 and also take device 1. Four qubits (16
// amplitudes) fit on device 0 alone, so device 1 is released and 2 of the 3 slots are free.
TEST_F(DevicePartition, ANewQubitCountGivesTheDevicesBackFirst) {
    auto devices = devices_holding({20, 1000, 1000});
    DeviceQPU qpu(devices);
    qpu.init_state(5);
    EXPECT_EQ(qpu.held_devices(), (std::vector<int>{0, 1}));
    qpu.init_state(4);
    EXPECT_EQ(qpu.held_devices(), std::vector<int>{0});
    EXPECT_EQ(qpu.records().size(), 1u);
    EXPECT_EQ(snapshot().free_slots, 2);
    EXPECT_EQ(read_state(qpu), zero_state(4));
    // The functors are bound to the new buffers.
    qpu.exec_gate(GateType::X, x_matrix, {3}, 1, false);
    Vec expected(16);
    expected[8] = 1;
    EXPECT_EQ(read_state(qpu), expected);
}

// Zero qubits is the smallest state, a single amplitude of 1, and a repeated init keeps it.
TEST_F(DevicePartition, ZeroQubitsHoldOneAmplitude) {
    auto devices = devices_holding({100});
    DeviceQPU qpu(devices);
    qpu.init_state(0);
    EXPECT_EQ(read_state(qpu), Vec{1});
    qpu.init_state(0);
    EXPECT_EQ(read_state(qpu), Vec{1});
}

// A 64-qubit state would need 2^64 amplitudes, which cannot be counted in 64 bits, so it is
// refused. The later alloc(0) still reports failure.
TEST_F(DevicePartition, SixtyFourQubitsAreOutOfRange) {
    auto devices = devices_holding({100});
    DeviceQPU qpu(devices);
    EXPECT_THROW(qpu.init_state(64), std::runtime_error);
    EXPECT_FALSE(qpu.alloc(0));
}

// Each of devices 0 to 38 holds one amplitude. Five qubits need 32, so the first 32 devices each
// take one and every slot in the table is filled.
TEST_F(DevicePartition, OnlyTheFirstThirtyTwoDevicesAreListed) {
    std::vector<std::uint64_t> free_bytes(40, holding(1));
    free_bytes.back() = holding(1000);  // the only one that could hold the state alone
    auto devices = std::make_shared<EmulatedDevices>(free_bytes);
    DeviceQPU qpu(devices);
    qpu.init_state(5);
    // 32 one-amplitude slices from devices 0 to 31; device 39 is beyond the table.
    ASSERT_EQ(qpu.records().size(), 32u);
    EXPECT_EQ(qpu.records().back()->id, 31);
    const auto s = snapshot();
    EXPECT_EQ(s.free_slots, 0);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(s.slot[i], -1);
    // A gate across 32 slices still matches a direct computation.
    qpu.exec_gate(GateType::H, {}, {4}, 1, false);
    qpu.exec_gate(GateType::CNOT, {}, {4, 0}, 2, false);
    Vec expected(32);
    expected[0] = expected[17] = 1 / std::sqrt(2.0);
    EXPECT_LT(max_difference(read_state(qpu), expected), 1e-15);
}

// With no devices, init_state throws before taking anything, so the used-device table must not
// remain attached.
TEST_F(DevicePartition, NoDeviceCannotFindAGpu) {
    auto devices = std::make_shared<EmulatedDevices>(std::vector<std::uint64_t>{});
    DeviceQPU qpu(devices);
    try {
        qpu.init_state(3);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "can't find gpu.");
    }
    EXPECT_FALSE(GpuUsedTable::instance().is_attached()) << "nothing stays attached or locked";
}

// The default-constructed state uses the real runtime and is only checked here when that runtime
// reports no device.
TEST_F(DevicePartition, TheDefaultRuntimeWithoutADeviceCannotFindAGpu) {
    // This machine has no usable device: with or without device code in the build, the default
    // runtime reports none and the state stops before touching anything.
    DeviceQPU qpu;
    if (qpu.get_device_count() > 0) GTEST_SKIP() << "a device is present";
    try {
        qpu.init_state(3);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "can't find gpu.");
    }
}

// Inside the scope both devices are held (0 free slots) and the table is attached. Destruction
// must free every buffer and stream, drop peer access and release both slots.
TEST_F(DevicePartition, DestructionFreesEverythingAndGivesTheDevicesBack) {
    auto devices = devices_holding({20, 1000});
    {
        DeviceQPU qpu(devices);
        qpu.init_state(5);
        EXPECT_EQ(snapshot().free_slots, 0);
        EXPECT_EQ(snapshot().attached, 1);
    }
    EXPECT_EQ(devices->live_allocations(), 0u);
    EXPECT_EQ(devices->live_streams(), 0u);
    EXPECT_TRUE(devices->peer_access().empty());
    expect_every_device_free(2, 0);
}

// Launch geometry and dispatch -----------------------------------------------------------------

TEST(LaunchGeometry, ThreadsAndBlocksFollowTheGroupCount) {
    // Expected blocks and threads for a given number of gate groups.
    struct Case {
        std::uint64_t groups, blocks, threads;
    };
    // In every row blocks × threads covers the groups, for example 33 → 17 × 2 = 34 and 1025 → 2 ×
    // 1024 = 2048. Above 1024 groups the thread count stays at 1024.
    for (const Case c : {Case{1, 1, 1}, Case{2, 2, 1}, Case{33, 17, 2}, Case{512, 32, 16}, Case{1024, 32, 32},
                         Case{1025, 2, 1024}, Case{std::uint64_t(1) << 20, 1024, 1024}}) {
        const auto g = QCuda::launch_geometry(c.groups);
        EXPECT_EQ(g.blocks, c.blocks) << c.groups;
        EXPECT_EQ(g.threads, c.threads) << c.groups;
    }
}

// One target on 10 qubits gives 1024 / 2 = 512 amplitude pairs, launched as 32 blocks × 16
// threads. A single record runs the non-multi kernel over the whole range 0..512.
TEST_F(DevicePartition, LaunchArgumentsOnOneDevice) {
    auto devices = devices_holding({4096});
    DeviceQPU qpu(devices);
    qpu.init_state(10);
    devices->clear_log();
    qpu.exec_gate(GateType::RX, {1, 0, 0, 1}, {3}, 1, false);
    ASSERT_EQ(devices->launches().size(), 1u);
    const auto &l = devices->launches()[0];
    EXPECT_EQ(l.kind, QCuda::FunKind::Single);
    EXPECT_FALSE(l.multi);
    EXPECT_EQ(l.groups, 512u);
    EXPECT_EQ(l.group_offset, 0u);
    EXPECT_EQ(l.group_count, 512u);
    EXPECT_EQ(l.geometry.threads, 16u);
    EXPECT_EQ(l.geometry.blocks, 32u);
}

// Two targets on 3 qubits give 8 / 4 = 2 groups, matching the {2, 2, 1} row.
TEST_F(DevicePartition, TwoTargetsOnThreeQubits) {
    auto devices = devices_holding({100});
    DeviceQPU qpu(devices);
    qpu.init_state(3);
    devices->clear_log();
    qpu.exec_gate(GateType::CZ, {}, {0, 2}, 2, false);
    ASSERT_EQ(devices->launches().size(), 1u);
    EXPECT_EQ(devices->launches()[0].geometry.threads, 1u);
    EXPECT_EQ(devices->launches()[0].geometry.blocks, 2u);
}

TEST_F(DevicePartition, IdentityCopiesItsArgumentsAndLaunchesNothing) {
    auto devices = devices_holding({100});
    DeviceQPU qpu(devices);
    qpu.init_state(3);
    devices->clear_log();
    qpu.exec_gate(GateType::I, {1, 0, 0, 1}, {1}, 1, false);
    qpu.exec_gate(GateType::BARRIER, {1, 0, 0, 1}, {2}, 1, false);
    EXPECT_TRUE(devices->launches().empty());
    EXPECT_EQ(devices->async_copies(), 4u);  // target and matrix, twice
    EXPECT_EQ(read_state(qpu), zero_state(3));
}

// Capacities of 5 and 11 amplitudes force a three-way split of the 32 amplitudes. Two targets give
// 32 / 4 = 8 groups, and every device runs the multi-device CP kernel over its own share.
TEST_F(DevicePartition, ASplitStateLaunchesTheMultiDeviceKernelOnEveryDevice) {
    auto devices = devices_holding({5, 11, 100});
    DeviceQPU qpu(devices);
    qpu.init_state(5);
    devices->clear_log();
    // CP given as diag(1, 1, 1, -1) on qubits 1 and 4.
    qpu.exec_gate(GateType::CP, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1}, {1, 4}, 2, false);
    ASSERT_EQ(devices->launches().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto &l = devices->launches()[i];
        EXPECT_EQ(l.device, int(i));
        EXPECT_EQ(l.kind, QCuda::FunKind::CP);
        EXPECT_TRUE(l.multi);
        EXPECT_EQ(l.groups, 8u);
    }
    // Ranges by index: ceil(offset / 4) and ceil(size / 4) for slices (0, 5), (5, 11), (16, 16).
    EXPECT_EQ(devices->launches()[1].group_offset, 2u);
    EXPECT_EQ(devices->launches()[1].group_count, 3u);
    EXPECT_EQ(devices->launches()[2].group_offset, 4u);
}

// Toffoli, CRZ and ECHO have no functor, and CNOT with one target or X with two have the wrong
// target count. All of them fail with "gate type" before any copy or launch.
TEST_F(DevicePartition, GatesWithoutAFunctorFailBeforeAnyLaunch) {
    auto devices = devices_holding({5, 100});
    DeviceQPU qpu(devices);
    qpu.init_state(4);
    devices->clear_log();
    struct Case {
        GateType kind;
        Qubits qubits;
        std::uint64_t targets;
    };
    for (const Case &c : {Case{GateType::TOFFOLI, {0, 1, 2}, 1}, Case{GateType::CRZ, {0, 1}, 1},
                          Case{GateType::ECHO, {0}, 1}, Case{GateType::CNOT, {0}, 1}, Case{GateType::X, {0, 1}, 2}}) {
        try {
            qpu.exec_gate(c.kind, Vec(16), c.qubits, c.targets, false);
            ADD_FAILURE() << gate_type_value(c.kind);
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "gate type") << gate_type_value(c.kind);
        }
    }
    EXPECT_TRUE(devices->launches().empty());
    EXPECT_EQ(devices->async_copies(), 0u);
}

// Before init_state there is no state, so even a valid gate throws.
TEST_F(DevicePartition, QubitsOutsideTheStateOrRepeatedAreRefused) {
    auto devices = devices_holding({100});
    DeviceQPU qpu(devices);
    EXPECT_THROW(qpu.exec_gate(GateType::X, x_matrix, {0}, 1, false), std::runtime_error) << "no state yet";
    qpu.init_state(4);
    devices->clear_log();
    struct Case {
        Qubits qubits;
        std::uint64_t targets;
        const char *message;
    };
    for (const Case &c : {Case{{4}, 1, "Qubit index out of range."}, Case{{70}, 1, "Qubit index out of range."},
                          Case{{1, 9}, 1, "Qubit index out of range."}, Case{{2, 2}, 1, "Repeated qubit positions found."},
                          Case{{3, 1, 3}, 2, "Repeated qubit positions found."}}) {
        try {
            // One target selects X, two select CNOT. Each listed case is refused before launching.
            qpu.exec_gate(c.targets == 1 ? GateType::X : GateType::CNOT, {}, c.qubits, c.targets, false);
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The targets {1} do not match the tail of the list {1, 0}, so the controlled oracle is
    // refused.
    EXPECT_THROW(qpu.exec_controlled_oracle(GateType::ORACLE, Vec(4), {1}, {1, 0}, false), std::runtime_error)
        << "the list must end with the targets";
    // Six targets need a 4096-entry matrix, beyond the 1024-entry device buffer.
    EXPECT_THROW(qpu.exec_gate(GateType::ORACLE, Vec(4096), {0, 1, 2, 3, 4, 5}, 6, false), std::runtime_error);
    // None of the refusals above launched a kernel.
    EXPECT_TRUE(devices->launches().empty());
}
