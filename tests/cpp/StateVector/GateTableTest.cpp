// Every gate kind through the state's dispatch, against the dense reference: kind x target
// positions x controls (0-2) x dagger, on random states of 6 to 8 qubits, on both kernel paths.
#include "StateReference.h"
#include "Core/Utilities/Threads.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace state_test;

namespace {

struct KindCase {
    GateType kind;
    std::size_t targets;
    std::size_t params;
};

// Each kind carries its target and parameter counts; ORACLE appears with one to five targets so
// that dense gates reach every target count that placements covers, and the target count also
// fixes the register size below.
const KindCase kinds[] = {
    {GateType::P0, 1, 0},    {GateType::P1, 1, 0},    {GateType::I, 1, 0},      {GateType::X, 1, 0},
    {GateType::Y, 1, 0},     {GateType::Z, 1, 0},     {GateType::X1, 1, 0},     {GateType::Y1, 1, 0},
    {GateType::Z1, 1, 0},    {GateType::H, 1, 0},     {GateType::T, 1, 0},      {GateType::S, 1, 0},
    {GateType::P, 1, 1},     {GateType::RX, 1, 1},    {GateType::RY, 1, 1},     {GateType::RZ, 1, 1},
    {GateType::RPHI, 1, 2},  {GateType::U1, 1, 1},    {GateType::U2, 1, 2},     {GateType::U3, 1, 3},
    {GateType::U4, 1, 4},    {GateType::ORACLE, 1, 0}, {GateType::P00, 2, 0},   {GateType::P11, 2, 0},
    {GateType::CNOT, 2, 0},  {GateType::CZ, 2, 0},    {GateType::CU, 2, 4},     {GateType::CP, 2, 1},
    {GateType::RYY, 2, 1},   {GateType::RXX, 2, 1},   {GateType::RZZ, 2, 1},    {GateType::RZX, 2, 1},
    {GateType::ISWAP, 2, 0}, {GateType::SQISWAP, 2, 0}, {GateType::SWAP, 2, 0}, {GateType::ORACLE, 2, 0},
    {GateType::TOFFOLI, 3, 0}, {GateType::ORACLE, 3, 0}, {GateType::ORACLE, 4, 0}, {GateType::ORACLE, 5, 0},
};

/// Target lists that reach the lowest and the highest qubit, both orders, and (for dense gates)
/// every lane layout of the vector kernels: qubits 0 and 1 both, one of them, or neither.
std::vector<std::vector<std::uint64_t>> placements(std::size_t k, std::size_t n) {
    // With n between 6 and 8, mid is 3 or 4, so {mid, mid - 1} is a pair of adjacent middle
    // qubits, listed high first.
    const std::uint64_t top = n - 1, mid = n / 2;
    switch (k) {
    case 1: return {{0}, {1}, {mid}, {top}};
    case 2: return {{0, top}, {top, 0}, {mid, mid - 1}, {1, 2}, {0, 1}, {1, 0}};
    case 3: return {{0, 1, top}, {top, 0, 1}, {2, 0, 4}, {1, top, 2}, {top, 3, 2}, {2, 3, 4}};
    case 4: return {{0, 1, 2, 3}, {3, 1, 0, top}, {0, 4, 2, 5}, {top, 1, 3, 2}, {5, 4, 3, 2}};
    // The lists for four and five targets name qubit 6, which exists because those counts run on 7
    // and 8 qubits.
    default: return {{0, 1, 2, 3, 4}, {4, 2, 0, 1, top}, {0, 3, top, 5, 2}, {1, 6, 3, 2, 4}, {2, top, 4, 3, 5}};
    }
}

/// Control lists of 0, 1 and 2 qubits drawn from the qubits that the targets leave free,
/// starting with the highest and the lowest free qubit.
std::vector<std::vector<std::uint64_t>> control_sets(const std::vector<std::uint64_t> &targets, std::size_t n) {
    // The free qubits come out in ascending order, so back() is the highest and front() the
    // lowest.
    std::vector<std::uint64_t> free;
    for (std::uint64_t q = 0; q < n; ++q)
        if (std::find(targets.begin(), targets.end(), q) == targets.end()) free.push_back(q);
    // The empty and single-control sets need at least one free qubit; six targets on 7 qubits
    // leave only qubit 4, so that case gets just {} and {4}.
    std::vector<std::vector<std::uint64_t>> sets = {{}, {free.back()}};
    // For example targets {0, 5} on 6 qubits leave free {1, 2, 3, 4}, giving the pair {1, 3}.
    if (free.size() >= 2) sets.push_back({free.front(), free[free.size() / 2]});
    return sets;
}

QGate make_gate(const KindCase &kc, const std::vector<std::uint64_t> &targets,
                const std::vector<std::uint64_t> &controls, std::uint64_t seed) {
    // Dense gates take a random unitary of 2^k rows with the controls attached, and draw no
    // angles.
    if (kc.kind == GateType::ORACLE)
        return QGate(random_unitary(std::size_t(1) << kc.targets, seed), targets).control(controls);
    // Angles come from the case's own seed, so a failing case can be rebuilt from the seed alone.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    std::vector<double> params(kc.params);
    for (auto &p : params) p = angle(rng);
    return Arvane3::gate_implementation.implement(kc.kind, targets, controls, params);
}

// The message names the kind's value, the register size, targets, controls and dagger, enough to
// rebuild a failing case.
std::string describe(const QGate &g, std::size_t n) {
    std::ostringstream os;
    os << "kind " << Arvane3::gate_type_value(g.gate_type()) << " n=" << n << " targets";
    for (auto t : g.target_qubits()) os << ' ' << t;
    os << " controls";
    for (auto c : g.control_qubits()) os << ' ' << c;
    os << (g.is_dagger() ? " dagger" : "");
    return os.str();
}

} // namespace

TEST(GateTable, EveryKindMatchesDenseReference) {
    std::uint64_t seed = 1;
    int cases = 0;
    for (const bool scalar : {false, true}) {
        std::unique_ptr<ScalarKernels> force;
        if (scalar) force = std::make_unique<ScalarKernels>();
        for (const KindCase &kc : kinds) {
            // 1 target gives 7 qubits, 2 gives 8, 3 gives 6, 4 gives 7 and 5 gives 8.
            const std::size_t n = 6 + kc.targets % 3;  // 6, 7 and 8 qubits
            for (const auto &targets : placements(kc.targets, n)) {
                for (const auto &controls : control_sets(targets, n)) {
                    for (const bool dagger : {false, true}) {
                        QGate gate = make_gate(kc, targets, controls, ++seed);
                        if (dagger) gate.dagger_in_place();
                        const Vec psi = random_state(n, ++seed);
                        // The dense reference sees the same gate object, daggered or not, so both
                        // sides agree on the adjoint's convention.
                        const Vec expected = reference_apply(psi, n, gate);
                        QStateCPU<double> state = make_state(psi, n);
                        apply_gate(state, gate);
                        EXPECT_LT(max_diff(state.get_state(), expected), 1e-12)
                            << describe(gate, n) << (scalar ? " scalar" : " vector");
                        ++cases;
                    }
                }
            }
        }
    }
    // A lower bound on the case count, so that an emptied table or placement list fails rather
    // than passing with nothing checked.
    EXPECT_GT(cases, 1000);
}

// Marker kinds are checked for exact equality, not within a tolerance, through both the plain and
// the controlled entry point.
TEST(GateTable, MarkersLeaveStateUnchanged) {
    const std::size_t n = 5;
    const Vec psi = random_state(n, 7);
    for (GateType kind : {GateType::I, GateType::BARRIER, GateType::ECHO}) {
        QStateCPU<double> state = make_state(psi, n);
        Vec m;  // not read
        state.apply_single_gate(2, m, false, kind);
        state.apply_controlled_single_gate(2, {0, 4}, m, true, kind);
        EXPECT_EQ(state.get_state(), psi) << Arvane3::gate_type_value(kind);
    }
}

// Above 512 index groups the kernels run on several threads (the one- and two-target kernels only
// from their team floor on, lowered here): the same comparison on wider registers, with the
// highest qubit and controls in play.
TEST(GateTable, WideRegistersOnSeveralThreads) {
    // The previous floor is returned and restored at the end; only EXPECT checks run in between,
    // so the restore is reached even when a case fails.
    const std::uint64_t floor = Arvane3::set_small_gate_team_floor(0);
    struct Case {
        KindCase kind;
        std::vector<std::uint64_t> targets, controls;
    };
    // Qubit 11 is the highest qubit, and several cases put a target or control on it.
    const std::size_t n = 12;
    const Case cases[] = {
        {{GateType::H, 1, 0}, {0}, {}},
        {{GateType::U3, 1, 3}, {11}, {3}},
        {{GateType::RZ, 1, 1}, {5}, {}},
        {{GateType::CNOT, 2, 0}, {11, 0}, {}},
        {{GateType::CU, 2, 4}, {2, 9}, {11}},
        {{GateType::RXX, 2, 1}, {0, 11}, {}},
        {{GateType::ISWAP, 2, 0}, {7, 3}, {1, 10}},
        {{GateType::TOFFOLI, 3, 0}, {11, 0, 6}, {}},
        {{GateType::ORACLE, 3, 0}, {1, 11, 2}, {}},
        {{GateType::ORACLE, 4, 0}, {3, 0, 11, 2}, {7}},
        {{GateType::ORACLE, 5, 0}, {4, 11, 3, 5, 2}, {}},
        {{GateType::ORACLE, 6, 0}, {10, 0, 3, 5, 2, 8}, {11}},
    };
    std::uint64_t seed = 500;
    for (const bool scalar : {false, true}) {
        std::unique_ptr<ScalarKernels> force;
        if (scalar) force = std::make_unique<ScalarKernels>();
        for (const Case &c : cases) {
            for (const bool dagger : {false, true}) {
                QGate gate = make_gate(c.kind, c.targets, c.controls, ++seed);
                if (dagger) gate.dagger_in_place();
                const Vec psi = random_state(n, ++seed);
                QStateCPU<double> state = make_state(psi, n);
                apply_gate(state, gate);
                EXPECT_LT(max_diff(state.get_state(), reference_apply(psi, n, gate)), 1e-12)
                    << describe(gate, n) << (scalar ? " scalar" : " vector");
            }
        }
    }
    Arvane3::set_small_gate_team_floor(floor);
}

// Dense gates with one or two targets, and with six, take the general dense kernel.
TEST(GateTable, GeneralDenseKernelForOtherTargetCounts) {
    const std::size_t n = 7;
    std::uint64_t seed = 900;
    // One, two and six targets, the counts outside the three-to-five dense kernels.
    for (const auto &targets : std::vector<std::vector<std::uint64_t>>{{4}, {6, 1}, {0, 6}, {5, 0, 3, 6, 1, 2}}) {
        for (const auto &controls : control_sets(targets, n)) {
            QGate gate = QGate(random_unitary(std::size_t(1) << targets.size(), ++seed), targets).control(controls);
            // The matrix is taken undaggered and the dagger flag is passed to the kernel, so the
            // kernel itself must form the adjoint to match the daggered reference.
            gate.dagger_in_place();
            const Vec psi = random_state(n, ++seed);
            QStateCPU<double> state = make_state(psi, n);
            // The target list is passed by reference and may be reordered; the check below
            // requires it to come back sorted.
            auto listed = gate.target_qubits();
            Vec m = flatten(gate.matrix(false));
            if (controls.empty()) state.apply_oracle(listed, m, true);
            else state.apply_controlled_oracle(listed, controls, m, true);
            EXPECT_LT(max_diff(state.get_state(), reference_apply(psi, n, gate)), 1e-12) << describe(gate, n);
            EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
        }
    }
}
