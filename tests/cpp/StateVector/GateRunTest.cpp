// Runs of gates: one- and two-qubit gates on the low qubits of a large state are kept while a run
// is open and applied block by block. The amplitudes must be those of the same gates applied one by
// one, bit for bit, whatever the kernels (vector or scalar) and the team; every other operation of
// the state must see the kept gates; and a walk that stops with an error keeps the gates before it.
#include "StateReference.h"

#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/CPUQVM.h"
#include "Core/Utilities/Random.h"
#include "Core/Utilities/Threads.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>

using namespace state_test;

namespace {

bool bit_identical(const Vec &a, const Vec &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(C)) == 0;
}

/// Lowers the team floor while it lives, so that small states keep gates and run on teams.
struct TeamFloor {
    std::uint64_t previous;
    explicit TeamFloor(std::uint64_t amplitudes) : previous(Arvane3::set_small_gate_team_floor(amplitudes)) {}
    ~TeamFloor() { Arvane3::set_small_gate_team_floor(previous); }
};

/// Sets the thread budget while it lives (the gate kernels take half of it).
struct ThreadBudget {
    int previous = omp_get_max_threads();
    explicit ThreadBudget(int threads) { omp_set_num_threads(threads); }
    ~ThreadBudget() { omp_set_num_threads(previous); }
};

struct Kind {
    GateType kind;
    std::size_t targets;
    std::size_t params;
};

/// Kinds that reach every one- and two-target kernel family.
const std::vector<Kind> &kinds() {
    static const std::vector<Kind> list = {
        {GateType::X, 1, 0},    {GateType::Y, 1, 0},    {GateType::Z, 1, 0},     {GateType::H, 1, 0},
        {GateType::S, 1, 0},    {GateType::T, 1, 0},    {GateType::RZ, 1, 1},    {GateType::P0, 1, 0},
        {GateType::RY, 1, 1},   {GateType::RX, 1, 1},   {GateType::U3, 1, 3},    {GateType::CNOT, 2, 0},
        {GateType::CZ, 2, 0},   {GateType::SWAP, 2, 0}, {GateType::CP, 2, 1},    {GateType::ISWAP, 2, 0},
        {GateType::RZZ, 2, 1},  {GateType::RXX, 2, 1},
    };
    return list;
}

/// `count` random gates on n qubits: on the qubits below `low` (which the runs keep), and with
/// `some_high` one in five on any qubit; some with controls, some daggered.
std::vector<QGate> random_gates(std::size_t n, std::size_t low, std::size_t count, std::uint64_t seed,
                                bool some_high = true) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    std::vector<QGate> gates;
    while (gates.size() < count) {
        const Kind &k = kinds()[rng() % kinds().size()];
        const std::size_t range = some_high && rng() % 5 == 0 ? n : low;
        std::vector<std::uint64_t> qubits;
        const std::size_t controls = std::min<std::size_t>(rng() % 4 == 0 ? 1 + rng() % 2 : 0, range - k.targets);
        while (qubits.size() < k.targets + controls) {
            const std::uint64_t q = rng() % range;
            if (std::find(qubits.begin(), qubits.end(), q) == qubits.end()) qubits.push_back(q);
        }
        const std::vector<std::uint64_t> targets(qubits.begin(), qubits.begin() + std::ptrdiff_t(k.targets));
        const std::vector<std::uint64_t> ctrl(qubits.begin() + std::ptrdiff_t(k.targets), qubits.end());
        std::vector<double> params;
        for (std::size_t p = 0; p < k.params; ++p) params.push_back(angle(rng));
        QGate g = Arvane3::gate_implementation.implement(k.kind, targets, ctrl, params);
        if (rng() % 3 == 0) g.dagger_in_place();
        gates.push_back(std::move(g));
    }
    return gates;
}

Vec gate_by_gate(const Vec &psi, std::size_t n, const std::vector<QGate> &gates) {
    QStateCPU<double> s = make_state(psi, n);
    for (const QGate &g : gates) {
        apply_gate(s, g);
        EXPECT_EQ(s.kept_gates(), 0u);  // no run open: nothing is kept
    }
    return s.get_state();
}

} // namespace

// The kept gates against the same gates one by one, for a state that keeps its gates with the
// default team floor (16 qubits, blocks of 2^12) and a small one with the floor lowered (8 qubits,
// blocks of 2^4), on the vector and the scalar kernels and on several team sizes.
TEST(GateRuns, KeptGatesGiveTheGateByGateAmplitudesBitForBit) {
    std::uint64_t seed = 41;
    for (const std::size_t n : {std::size_t(8), std::size_t(16)}) {
        std::unique_ptr<TeamFloor> floor;
        if (n < 15) floor = std::make_unique<TeamFloor>(0);
        const std::size_t b = Arvane3::gate_block_qubits(n);
        ASSERT_EQ(b, n - 4);
        for (const bool scalar : {false, true}) {
            std::unique_ptr<ScalarKernels> force;
            if (scalar) force = std::make_unique<ScalarKernels>();
            const Vec psi = random_state(n, ++seed);
            const auto gates = random_gates(n, b, 300, ++seed);
            Vec expected;
            {
                const ThreadBudget one(1);
                expected = gate_by_gate(psi, n, gates);
            }
            if (n == 8) {
                // The gate-by-gate state itself against dense matrices embedded in the register.
                Vec dense = psi;
                for (const QGate &g : gates) dense = reference_apply(dense, n, g);
                EXPECT_LT(max_diff(expected, dense), 1e-12) << (scalar ? "scalar" : "vector");
            }
            for (const int budget : {1, 4, 16}) {
                const ThreadBudget threads(budget);
                QStateCPU<double> s = make_state(psi, n);
                s.open_gate_run();
                std::size_t most_kept = 0;
                for (const QGate &g : gates) {
                    apply_gate(s, g);
                    most_kept = std::max(most_kept, s.kept_gates());
                    // A pass over the kept gates stays short enough for an interrupt check.
                    EXPECT_LT(s.kept_gates() << n, std::size_t(1) << 24);
                }
                EXPECT_GT(most_kept, 1u);  // gates were kept, not applied one by one
                s.close_gate_run();
                EXPECT_EQ(s.kept_gates(), 0u);
                EXPECT_TRUE(bit_identical(s.get_state(), expected))
                    << n << " qubits, budget " << budget << (scalar ? ", scalar" : ", vector");
            }
        }
    }
    // States too small for a team, or too large for a pass of several gates, keep nothing.
    EXPECT_EQ(Arvane3::gate_block_qubits(14), 0u);
    EXPECT_EQ(Arvane3::gate_block_qubits(24), 0u);
    EXPECT_EQ(Arvane3::gate_block_qubits(20), 14u);
}

// Every other operation of the state applies the kept gates first: reading the amplitudes, a
// probability, a dense gate, a gate on a high qubit, a measurement, a new qubit count. Runs nest:
// only the outermost close applies what is kept.
TEST(GateRuns, EveryOtherOperationSeesTheKeptGates) {
    const TeamFloor floor(0);
    const std::size_t n = 8;
    const Vec psi = random_state(n, 7);
    const auto low = random_gates(n, 4, 6, 8, false);  // below the block qubits: all kept
    const Vec after_low = gate_by_gate(psi, n, low);

    using Operation = std::function<void(QStateCPU<double> &)>;
    const std::vector<std::pair<std::string, Operation>> operations = {
        {"get_state", [](QStateCPU<double> &s) { (void)s.get_state(); }},
        {"copy_state", [](QStateCPU<double> &s) { (void)s.copy_state(); }},
        {"const get_state", [](QStateCPU<double> &s) { (void)static_cast<const QStateCPU<double> &>(s).get_state(); }},
        {"get_expectation_value",
         [](QStateCPU<double> &s) { (void)s.get_expectation_value({0}, {C(1), C(0), C(0), C(0)}); }},
        {"dense gate",
         [](QStateCPU<double> &s) {
             std::vector<std::size_t> targets = {0, 1, 2};
             Vec m = flatten(random_unitary(8, 3));
             s.apply_oracle(targets, m, false);
         }},
        {"high gate",
         [](QStateCPU<double> &s) {
             Vec m = flatten(Arvane3::gate_implementation.implement(GateType::H, {7}, {}, {}).matrix(false));
             s.apply_single_gate(7, m, false, GateType::H);
         }},
        {"measure", [](QStateCPU<double> &s) { (void)s.measure(5); }},
        {"set_qubit_num", [](QStateCPU<double> &s) { s.set_qubit_num(8); }},
    };
    for (const auto &[name, operation] : operations) {
        // The operation on a state that applied the gates one by one, and on one that kept them.
        Arvane3::reseed_uniform_engine(5);
        QStateCPU<double> reference = make_state(after_low, n);
        operation(reference);
        Arvane3::reseed_uniform_engine(5);
        QStateCPU<double> s = make_state(psi, n);
        s.open_gate_run();
        for (const QGate &g : low) apply_gate(s, g);
        ASSERT_EQ(s.kept_gates(), low.size()) << name;
        operation(s);
        EXPECT_EQ(s.kept_gates(), 0u) << name;
        EXPECT_TRUE(bit_identical(s.get_state(), reference.get_state())) << name;
        s.close_gate_run();
    }

    QStateCPU<double> s = make_state(psi, n);
    s.open_gate_run();
    s.open_gate_run();
    for (const QGate &g : low) apply_gate(s, g);
    s.close_gate_run();
    EXPECT_EQ(s.kept_gates(), low.size());  // the outer run is still open
    s.close_gate_run();
    EXPECT_EQ(s.kept_gates(), 0u);
    EXPECT_TRUE(bit_identical(s.get_state(), after_low));
}

/// A simulator whose walk fails at its gate number `fail_at` (counted from 0), as a refused gate or
/// an interrupt would.
class FailingQVM : public Arvane3::CPUQVM<double> {
public:
    explicit FailingQVM(std::size_t fail_at) : m_fail_at(fail_at) {}
    void process_gate(const QGate &gate) override {
        if (m_seen++ == m_fail_at) throw std::runtime_error("stopped");
        CPUQVM<double>::process_gate(gate);
    }
    std::size_t kept_gates() const { return state.kept_gates(); }

private:
    std::size_t m_fail_at;
    std::size_t m_seen = 0;
};

// Through the simulator: a 16-qubit circuit's final state is the gate-by-gate state, and a walk
// stopped by an error leaves the state of the gates before it, as gate by gate.
TEST(GateRuns, TheSimulatorsWalksKeepGatesAndAnErrorKeepsTheGatesBeforeIt) {
    const std::size_t n = 16;
    const auto gates = random_gates(n, 12, 120, 99);
    const Vec zero = [&] {
        Vec v(std::size_t(1) << n, C(0));
        v[0] = 1;
        return v;
    }();
    const Vec expected = gate_by_gate(zero, n, gates);

    Arvane3::QCircuit circuit;
    for (const QGate &g : gates) circuit << g;
    Arvane3::CPUQVM<double> qvm;
    qvm.run(Arvane3::QProg(circuit), 1, Arvane3::NoiseModel());
    EXPECT_TRUE(bit_identical(qvm.get_state(), expected));

    // The walk fails after the gates and five more on low qubits (kept when it fails): all of them
    // are applied, and the run is closed.
    auto before = gates;
    const auto low = random_gates(n, 12, 5, 100, false);
    before.insert(before.end(), low.begin(), low.end());
    Arvane3::QCircuit failing_circuit;
    for (const QGate &g : before) failing_circuit << g;
    failing_circuit << low[0];
    FailingQVM failing(before.size());
    failing.set_init_state(zero);
    EXPECT_THROW(failing.run_circuit(failing_circuit), std::runtime_error);
    EXPECT_EQ(failing.kept_gates(), 0u);
    EXPECT_TRUE(bit_identical(failing.get_state(), gate_by_gate(zero, n, before)));
}
