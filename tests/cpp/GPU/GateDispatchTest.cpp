// Every gate functor applied through the device state (one emulated device, and states split
// unevenly over two and three devices) against the CPU simulator on random states, with and
// without controls and dagger, at low, middle, high and unsorted qubit positions.
#include "GpuTestUtil.h"

#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/QuantumMachine/GPU/QStateGPU.h"

#include <algorithm>

using namespace gpu_test;

namespace {

/// Slice capacities (in amplitudes) of the device layouts under test, for 32 or 64 amplitudes.
struct Layout {
    const char *name;
    std::vector<std::uint64_t> capacity;
};
const std::vector<Layout> layouts = {
    {"one device", {1000}},
    {"two devices 19+rest", {19, 1000}},
    {"three devices 7+13+rest", {7, 13, 1000}},
};

/// The CPU simulator's result for the same gate. The device functors read every matrix with the
/// first target most significant; the CPU reads generic two-target and dense matrices with the
/// first target least significant, so those are given to it on the reversed target list.
Vec cpu_apply(const Vec &state, std::size_t n, GateType kind, const Vec &matrix, Qubits targets,
              const Qubits &controls, bool dagger) {
    QStateCPU<double> cpu;
    cpu.init_state(n, state);
    Vec m = matrix;
    if (targets.size() == 1 && kind != GateType::ORACLE) {
        if (controls.empty()) cpu.apply_single_gate(targets[0], m, dagger, kind);
        else cpu.apply_controlled_single_gate(targets[0], controls, m, dagger, kind);
    } else if (targets.size() == 2 && kind != GateType::ORACLE) {
        if (!two_target_own_order(kind)) std::swap(targets[0], targets[1]);
        if (controls.empty()) cpu.apply_double_gate(targets[0], targets[1], m, dagger, kind);
        else cpu.apply_controlled_double_gate(targets[0], targets[1], controls, m, dagger, kind);
    } else {
        std::reverse(targets.begin(), targets.end());
        if (controls.empty()) cpu.apply_oracle(targets, m, dagger, GateType::ORACLE);
        else cpu.apply_controlled_oracle(targets, controls, m, dagger, GateType::ORACLE);
    }
    return cpu.get_state();
}

Vec gate_matrix(GateType kind, const Qubits &targets, std::mt19937_64 &rng) {
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    const std::vector<double> params = {angle(rng), angle(rng), angle(rng), angle(rng)};
    const QGate gate(kind, std::vector<std::uint64_t>(targets.begin(), targets.end()), params);
    const Eigen::MatrixXcd m = gate.matrix(false);
    Vec flat;
    for (Eigen::Index r = 0; r < m.rows(); ++r)
        for (Eigen::Index c = 0; c < m.cols(); ++c) flat.push_back(m(r, c));
    return flat;
}

Qubits concat(const Qubits &a, const Qubits &b) {
    Qubits all(a);
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

struct Placement {
    Qubits targets;
    std::vector<Qubits> controls;
};

void check_against_cpu(const std::vector<GateType> &kinds, const std::vector<Placement> &placements, std::size_t n,
                       bool controlled_oracle_path = false) {
    std::mt19937_64 rng(1234);
    // With peer access the layouts split the state; without it the last device, which holds the
    // whole state, takes it alone.
    for (bool peer : {true, false})
    for (const auto &layout : layouts) {
        use_fresh_block();
        auto devices = devices_holding(layout.capacity);
        devices->set_peer_access_supported(peer);
        DeviceQPU qpu(devices);
        qpu.init_state(n);
        if (std::string(layout.name) != "one device") {
            if (peer) {
                ASSERT_GT(qpu.records().size(), 1u) << layout.name;
            } else {
                ASSERT_EQ(qpu.records().size(), 1u) << layout.name;
                EXPECT_EQ(qpu.records()[0]->id, int(layout.capacity.size()) - 1) << layout.name;
            }
        }
        for (GateType kind : kinds) {
            for (const auto &p : placements) {
                for (const auto &controls : p.controls) {
                    for (bool dagger : {false, true}) {
                        const Vec state = random_vector(std::size_t(1) << n, rng);
                        // Oracles, and MS (which has no matrix of its own here), get a random one.
                        const bool random = kind == GateType::ORACLE || kind == GateType::MS;
                        const Vec matrix = random ? random_vector(std::size_t(1) << (2 * p.targets.size()), rng)
                                                  : gate_matrix(kind, p.targets, rng);
                        load_state(qpu, state);
                        const Qubits list = concat(controls, p.targets);
                        if (controlled_oracle_path) {
                            qpu.exec_controlled_oracle(kind, matrix, p.targets, list, dagger);
                        } else {
                            qpu.exec_gate(kind, matrix, list, p.targets.size(), dagger);
                        }
                        const Vec expected = cpu_apply(state, n, kind, matrix, p.targets, controls, dagger);
                        EXPECT_LT(max_difference(read_state(qpu), expected), 1e-12)
                            << layout.name << (peer ? "" : " without peer access") << " kind " << gate_type_value(kind) << " targets " << p.targets[0]
                            << (p.targets.size() > 1 ? "," + std::to_string(p.targets[1]) : "") << " controls "
                            << controls.size() << " dagger " << dagger;
                    }
                }
            }
        }
    }
}

} // namespace

TEST(GateDispatch, OneTargetFunctorsMatchTheCpuSimulator) {
    using G = GateType;
    const std::vector<GateType> kinds = {G::X,  G::Y,  G::Z,  G::S,  G::H,  G::T,  G::U1, G::P,  G::RZ, G::Z1, G::I,
                                         G::P0, G::P1, G::RX, G::RY, G::U2, G::U3, G::U4, G::X1, G::Y1, G::RPHI};
    const std::vector<Placement> placements = {
        {{0}, {{}, {4}, {1, 3}}},
        {{2}, {{}, {0}, {4, 1}}},
        {{4}, {{}, {3}, {0, 2}}},
    };
    check_against_cpu(kinds, placements, 5);
}

TEST(GateDispatch, TwoTargetFunctorsMatchTheCpuSimulator) {
    using G = GateType;
    const std::vector<GateType> kinds = {G::CNOT, G::CZ,  G::SWAP, G::CU,  G::CP,  G::ISWAP, G::SQISWAP,
                                         G::P00,  G::P11, G::RXX,  G::RYY, G::RZZ, G::RZX,   G::MS};
    const std::vector<Placement> placements = {
        {{0, 1}, {{}, {4}, {2, 3}}},
        {{4, 1}, {{}, {0}, {3, 2}}},
        {{2, 0}, {{}, {4}, {1, 3}}},
        {{3, 4}, {{}, {2}, {0, 1}}},
    };
    check_against_cpu(kinds, placements, 5);
}

TEST(GateDispatch, DenseOraclesMatchTheCpuSimulator) {
    const std::vector<Placement> placements = {
        {{3}, {{}, {0, 5}}},
        {{5, 0}, {{}, {2}}},
        {{4, 0, 2}, {{}, {5}, {1, 3}}},
        {{1, 5, 3, 0}, {{}, {2}}},
        {{5, 1, 3, 0, 2}, {{}, {4}}},
    };
    check_against_cpu({GateType::ORACLE}, placements, 6);
}

TEST(GateDispatch, ControlledOraclesApplyTheirControls) {
    // The controlled form runs its own functor with the controls in its mask.
    const std::vector<Placement> placements = {
        {{3}, {{0, 5}}},
        {{5, 0}, {{2}, {1, 3, 4}}},
        {{4, 0, 2}, {{5}, {1, 3}}},
        {{5, 1, 3, 0, 2}, {{4}}},
    };
    check_against_cpu({GateType::ORACLE}, placements, 6, true);
}

TEST(GateDispatch, SequenceOfGatesOnUnevenSlicesMatchesTheCpuSimulator) {
    // A longer circuit on 7 qubits split over three devices of 37, 50 and 41 amplitudes.
    use_fresh_block();
    auto devices = devices_holding({37, 50, 100});
    DeviceQPU qpu(devices);
    qpu.init_state(7);
    ASSERT_EQ(qpu.records().size(), 3u);
    EXPECT_EQ(qpu.records()[2]->size, 41u);
    QStateCPU<double> cpu;
    cpu.init_state(7, {});
    std::mt19937_64 rng(99);
    std::uniform_int_distribution<std::size_t> qubit(0, 6);
    const std::vector<GateType> kinds = {GateType::H, GateType::RX, GateType::CNOT, GateType::CU, GateType::RZX,
                                         GateType::T, GateType::ISWAP, GateType::U3};
    for (int step = 0; step < 200; ++step) {
        const GateType kind = kinds[std::size_t(step) % kinds.size()];
        const bool two = kind == GateType::CNOT || kind == GateType::CU || kind == GateType::RZX ||
                         kind == GateType::ISWAP;
        Qubits targets = {qubit(rng)};
        if (two) {
            std::size_t q;
            do q = qubit(rng);
            while (q == targets[0]);
            targets.push_back(q);
        }
        const Vec matrix = gate_matrix(kind, targets, rng);
        const bool dagger = step % 3 == 0;
        qpu.exec_gate(kind, matrix, targets, targets.size(), dagger);
        const Vec before = cpu.get_state();
        cpu.get_state() = cpu_apply(before, 7, kind, matrix, targets, {}, dagger);
    }
    EXPECT_LT(max_difference(read_state(qpu), cpu.get_state()), 1e-12);
}
