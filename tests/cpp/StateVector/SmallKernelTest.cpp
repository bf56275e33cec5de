// The one- and two-target kernels: the AVX2/FMA kernels against their scalar twins for every
// family, target placement (qubits 0 and 1, where a vector holds parts of several groups; the
// middle; the highest; both orders of two targets), control set and dagger; threaded against
// single-threaded loops; the run walker against a plain enumeration; and the small-gate thread rule.
#include "StateReference.h"

#include "Core/QuantumMachine/CPUQVM/StateIndex.h"
#include "Core/Utilities/Threads.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <chrono>
#include <thread>

#include <cstring>
#include <limits>
#include <sstream>

using namespace state_test;

namespace {

bool bit_identical(const Vec &a, const Vec &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(C)) == 0;
}

/// Largest difference relative to the largest amplitude (at least 1).
double relative_diff(const Vec &a, const Vec &b) {
    double scale = 1.0;
    for (const C &x : b) scale = std::max(scale, std::abs(x));
    return max_diff(a, b) / scale;
}

/// Lowers the team floor of the small kernels while it lives, so that small states run threaded.
struct TeamFloor {
    std::uint64_t previous;
    explicit TeamFloor(std::uint64_t amplitudes) : previous(Arvane3::set_small_gate_team_floor(amplitudes)) {}
    ~TeamFloor() { Arvane3::set_small_gate_team_floor(previous); }
};

/// A gate and how it is handed to the state: a named kind with its parameters, or a test matrix.
struct Case {
    std::string name;
    GateType kind;
    std::size_t targets;
    std::vector<double> params;
    Vec matrix;  // the bare matrix handed over (own order)
    bool exact;  // no products: vector and scalar kernels agree bit for bit
    bool named;  // the matrix is the kind's own, so the gate can be rebuilt for the reference
};

Vec kind_matrix(GateType kind, std::size_t targets, const std::vector<double> &params) {
    std::vector<std::uint64_t> q;
    for (std::size_t j = 0; j < targets; ++j) q.push_back(j);
    return flatten(Arvane3::gate_implementation.implement(kind, q, {}, params).matrix(false));
}

Case named(const std::string &name, GateType kind, std::size_t targets, std::vector<double> params, bool exact) {
    return {name, kind, targets, params, kind_matrix(kind, targets, params), exact, true};
}

Case with_matrix(const std::string &name, GateType kind, std::size_t targets, Vec matrix) {
    return {name, kind, targets, {}, std::move(matrix), false, false};
}

/// Non-unitary test matrices with distinct entries, so that an index slip cannot cancel out.
Vec test_matrix(std::size_t dim, std::uint64_t seed, bool real, bool diagonal) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    Vec m(dim * dim);
    for (std::size_t r = 0; r < dim; ++r)
        for (std::size_t c = 0; c < dim; ++c)
            if (!diagonal || r == c) m[r * dim + c] = C(normal(rng), real ? 0.0 : normal(rng));
    return m;
}

/// One gate per kernel family (and per way a two-target kind reaches a one-target family).
std::vector<Case> family_cases() {
    return {
        named("X", GateType::X, 1, {}, true),
        named("Y", GateType::Y, 1, {}, true),
        named("Z", GateType::Z, 1, {}, true),
        named("H", GateType::H, 1, {}, true),
        named("S", GateType::S, 1, {}, true),
        named("T (phase)", GateType::T, 1, {}, false),
        named("RZ (diagonal)", GateType::RZ, 1, {0.7}, false),
        named("P0 (diagonal matrix)", GateType::P0, 1, {}, false),
        named("RY (real)", GateType::RY, 1, {0.9}, false),
        named("RX", GateType::RX, 1, {0.9}, false),
        named("U3 (general)", GateType::U3, 1, {0.3, 1.1, -0.4}, false),
        with_matrix("real matrix", GateType::ORACLE, 1, test_matrix(2, 11, true, false)),
        with_matrix("diagonal matrix", GateType::ORACLE, 1, test_matrix(2, 12, false, true)),
        with_matrix("real diagonal, imaginary off-diagonal", GateType::ORACLE, 1,
                    {C(0.3, 0), C(0, -1.7), C(0, 0.6), C(-1.1, 0)}),
        with_matrix("general matrix", GateType::ORACLE, 1, test_matrix(2, 13, false, false)),
        named("CNOT", GateType::CNOT, 2, {}, true),
        named("CZ", GateType::CZ, 2, {}, true),
        named("SWAP", GateType::SWAP, 2, {}, true),
        named("CP", GateType::CP, 2, {0.8}, false),
        with_matrix("CU", GateType::CU, 2, test_matrix(4, 14, false, false)),
        named("ISWAP", GateType::ISWAP, 2, {}, false),
        with_matrix("SQISWAP", GateType::SQISWAP, 2, test_matrix(4, 15, false, false)),
        named("RZZ (diagonal)", GateType::RZZ, 2, {0.6}, false),
        named("RXX", GateType::RXX, 2, {0.6}, false),
        with_matrix("diagonal 4x4", GateType::ORACLE, 2, test_matrix(4, 16, false, true)),
        with_matrix("general 4x4", GateType::ORACLE, 2, test_matrix(4, 17, false, false)),
    };
}

std::vector<std::vector<std::size_t>> target_sets(std::size_t k, std::size_t n) {
    const std::size_t top = n - 1, mid = n / 2;
    if (k == 1) {
        std::vector<std::vector<std::size_t>> out = {{0}, {top}};
        if (n > 2) out.push_back({1});
        if (n > 3) out.push_back({mid});
        return out;
    }
    std::vector<std::vector<std::size_t>> out = {{0, 1}, {1, 0}};
    if (n > 2) {
        out.push_back({0, top});
        out.push_back({top, 0});
        out.push_back({1, top});
    }
    if (n > 4) {
        out.push_back({mid, mid + 1});
        out.push_back({mid + 1, mid});
        out.push_back({2, top});
    }
    return out;
}

/// No controls; the highest free qubit; qubit 0 or 1 when free (a control under every vector);
/// two controls; every free qubit (a single group).
std::vector<std::vector<std::size_t>> control_sets(const std::vector<std::size_t> &targets, std::size_t n) {
    std::vector<std::size_t> free;
    for (std::size_t q = 0; q < n; ++q)
        if (std::find(targets.begin(), targets.end(), q) == targets.end()) free.push_back(q);
    std::vector<std::vector<std::size_t>> out = {{}};
    if (free.empty()) return out;
    out.push_back({free.back()});
    if (free.front() <= 1 && free.size() > 1) out.push_back({free.front()});
    if (free.size() >= 3) out.push_back({free.front(), free[free.size() / 2]});
    out.push_back(free);
    return out;
}

Vec run(const Case &c, const Vec &psi, std::size_t n, const std::vector<std::size_t> &targets,
        const std::vector<std::size_t> &controls, bool dagger) {
    QStateCPU<double> state = make_state(psi, n);
    Vec m = c.matrix;
    if (c.targets == 1) {
        if (controls.empty()) state.apply_single_gate(targets[0], m, dagger, c.kind);
        else state.apply_controlled_single_gate(targets[0], controls, m, dagger, c.kind);
    } else {
        if (controls.empty()) state.apply_double_gate(targets[0], targets[1], m, dagger, c.kind);
        else state.apply_controlled_double_gate(targets[0], targets[1], controls, m, dagger, c.kind);
    }
    return state.get_state();
}

std::string describe(const Case &c, std::size_t n, const std::vector<std::size_t> &targets,
                     const std::vector<std::size_t> &controls, bool dagger) {
    std::ostringstream os;
    os << c.name << " n=" << n << " targets";
    for (auto t : targets) os << ' ' << t;
    os << " controls";
    for (auto q : controls) os << ' ' << q;
    if (dagger) os << " dagger";
    return os.str();
}

} // namespace

// Vector kernels against their scalar twins over every family, placement, control set and
// dagger, on registers from a single group up; both against the dense reference.
TEST(SmallKernels, VectorAndScalarTwinsAgree) {
    if (!Arvane3::has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA on this processor";
    std::uint64_t seed = 100;
    int cases = 0, rounded_differently = 0;
    for (const Case &c : family_cases()) {
        for (std::size_t n : {c.targets, c.targets + 1, std::size_t(3), std::size_t(6), std::size_t(9)}) {
            if (n < c.targets) continue;
            for (const auto &targets : target_sets(c.targets, n)) {
                for (const auto &controls : control_sets(targets, n)) {
                    for (const bool dagger : {false, true}) {
                        const Vec psi = random_state(n, ++seed);
                        const Vec vector = run(c, psi, n, targets, controls, dagger);
                        Vec scalar;
                        {
                            ScalarKernels force;
                            scalar = run(c, psi, n, targets, controls, dagger);
                        }
                        const std::string where = describe(c, n, targets, controls, dagger);
                        if (c.exact) { EXPECT_TRUE(bit_identical(vector, scalar)) << where; }
                        else EXPECT_LE(relative_diff(vector, scalar), 1e-15) << where;
                        if (!bit_identical(vector, scalar)) ++rounded_differently;

                        ++cases;
                        if (!c.named) continue;  // test matrices: TestMatricesMatchDenseReference
                        QGate gate = Arvane3::gate_implementation.implement(
                            c.kind, std::vector<std::uint64_t>(targets.begin(), targets.end()),
                            std::vector<std::uint64_t>(controls.begin(), controls.end()), c.params);
                        if (dagger) gate.dagger_in_place();
                        EXPECT_LT(max_diff(vector, reference_apply(psi, n, gate)), 1e-13) << where;
                    }
                }
            }
        }
    }
    EXPECT_GT(cases, 2000);
    // The fused multiply-adds round differently from the scalar products somewhere: evidence that
    // the vector kernels ran and did not silently fall back to the scalar ones.
    EXPECT_GT(rounded_differently, 100);
}

// Test matrices (non-unitary, distinct entries) against the dense reference, vector and scalar.
TEST(SmallKernels, TestMatricesMatchDenseReference) {
    std::uint64_t seed = 700;
    for (const bool scalar : {false, true}) {
        std::unique_ptr<ScalarKernels> force;
        if (scalar) force = std::make_unique<ScalarKernels>();
        for (const Case &c : family_cases()) {
            if (c.kind != GateType::ORACLE) continue;  // CU and SQISWAP test matrices: twins only
            const std::size_t n = 6;
            for (const auto &targets : target_sets(c.targets, n)) {
                for (const auto &controls : control_sets(targets, n)) {
                    for (const bool dagger : {false, true}) {
                        const Vec psi = random_state(n, ++seed);
                        const Vec got = run(c, psi, n, targets, controls, dagger);
                        Eigen::MatrixXcd u(1 << c.targets, 1 << c.targets);
                        for (Eigen::Index r = 0; r < u.rows(); ++r)
                            for (Eigen::Index col = 0; col < u.cols(); ++col)
                                u(r, col) = c.matrix[static_cast<std::size_t>(r * u.cols() + col)];
                        std::vector<std::uint64_t> t64(targets.begin(), targets.end());
                        QGate gate = QGate(u, t64).control(std::vector<std::uint64_t>(controls.begin(), controls.end()));
                        if (dagger) gate.dagger_in_place();
                        EXPECT_LT(max_diff(got, reference_apply(psi, n, gate)), 1e-13)
                            << describe(c, n, targets, controls, dagger) << (scalar ? " scalar" : " vector");
                    }
                }
            }
        }
    }
}

/// Targets and controls that take every way the vector loop walks its groups: a target on qubit
/// 0 or 1, controls on the lowest free qubits, and a target whose block of groups is a single run.
std::vector<std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> walk_placements(std::size_t k,
                                                                                           std::size_t n) {
    std::vector<std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> out;
    for (const auto &targets : target_sets(k, n))
        for (const auto &controls : control_sets(targets, n)) out.push_back({targets, controls});
    if (k == 1 && n >= 4) {
        out.push_back({{0}, {1}});          // groups 4 apart
        out.push_back({{0}, {2}});          // runs of 2 groups
        out.push_back({{0}, {1, 2}});       // groups 8 apart
        out.push_back({{1}, {0}});          // a control under every vector
        out.push_back({{2}, {3}});          // runs of 4, 2^(n-4) runs a block
        out.push_back({{n - 2}, {n - 1}});  // one long run
    }
    if (k == 2 && n >= 4) {
        out.push_back({{0, 2}, {}});
        out.push_back({{2, 0}, {1}});
        out.push_back({{1, 2}, {0}});
    }
    return out;
}

// Every group is computed alike wherever it lies: applying a gate to an n-qubit state gives, in
// each group whose controls are set, bit for bit what the same kernels give on a state that is
// that group alone (k qubits, one group, the simplest walk), and leaves every other amplitude as
// it was. The vector kernels walk low targets differently from middle ones (a few distant parts at
// once, members regrouped by lane permutes); this pins their rounding to the single-group one.
TEST(SmallKernels, EveryGroupIsComputedAlikeOnEveryWalk) {
    std::uint64_t seed = 1300;
    int compared = 0;
    for (const bool scalar : {false, true}) {
        std::unique_ptr<ScalarKernels> force;
        if (scalar) force = std::make_unique<ScalarKernels>();
        for (const Case &c : family_cases()) {
            for (std::size_t n : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(4), std::size_t(6),
                                  std::size_t(9)}) {
                if (n < c.targets) continue;
                for (const auto &[targets, controls] : walk_placements(c.targets, n)) {
                    for (const bool dagger : {false, true}) {
                        const Vec psi = random_state(n, ++seed);
                        const Vec got = run(c, psi, n, targets, controls, dagger);
                        const std::string where =
                            describe(c, n, targets, controls, dagger) + (scalar ? " scalar" : " vector");
                        // The targets in ascending order become qubits 0 .. k-1 of the group alone.
                        std::vector<std::size_t> sorted = targets;
                        std::sort(sorted.begin(), sorted.end());
                        std::vector<std::size_t> alone_targets;
                        for (auto t : targets)
                            alone_targets.push_back(std::size_t(std::find(sorted.begin(), sorted.end(), t) - sorted.begin()));
                        std::uint64_t target_bits = 0, control_bits = 0;
                        for (auto t : targets) target_bits |= std::uint64_t(1) << t;
                        for (auto q : controls) control_bits |= std::uint64_t(1) << q;
                        const std::size_t members = std::size_t(1) << c.targets;
                        bool same = true;
                        for (std::uint64_t base = 0; base < psi.size() && same; ++base) {
                            if (base & target_bits) continue;
                            auto member = [&](std::size_t i) {
                                std::uint64_t index = base;
                                for (std::size_t j = 0; j < sorted.size(); ++j)
                                    if ((i >> j) & 1u) index |= std::uint64_t(1) << sorted[j];
                                return index;
                            };
                            if ((base & control_bits) != control_bits) {
                                for (std::size_t i = 0; i < members; ++i)
                                    same = same && std::memcmp(&got[member(i)], &psi[member(i)], sizeof(C)) == 0;
                                continue;
                            }
                            Vec group(members);
                            for (std::size_t i = 0; i < members; ++i) group[i] = psi[member(i)];
                            const Vec expected = run(c, group, c.targets, alone_targets, {}, dagger);
                            for (std::size_t i = 0; i < members; ++i)
                                same = same && std::memcmp(&got[member(i)], &expected[i], sizeof(C)) == 0;
                        }
                        EXPECT_TRUE(same) << where;
                        ++compared;
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, 2000);
}

// The threaded loops cut the groups at even numbers and at runs; every thread count and cut must
// give the single-threaded result bit for bit, on both kernel paths.
TEST(SmallKernels, ThreadedLoopsAgreeBitForBit) {
    const std::size_t n = 9;
    const int budget = omp_get_max_threads();
    std::uint64_t seed = 900;
    for (const bool scalar : {false, true}) {
        std::unique_ptr<ScalarKernels> force;
        if (scalar) force = std::make_unique<ScalarKernels>();
        for (const Case &c : family_cases()) {
            for (const auto &targets : target_sets(c.targets, n)) {
                for (const auto &controls : control_sets(targets, n)) {
                    const Vec psi = random_state(n, ++seed);
                    const Vec single = run(c, psi, n, targets, controls, false);
                    TeamFloor floor(0);
                    // Three threads: blocks of uneven size, cut inside runs.
                    omp_set_num_threads(6);  // the kernels take half of it
                    EXPECT_TRUE(bit_identical(run(c, psi, n, targets, controls, false), single))
                        << describe(c, n, targets, controls, false) << (scalar ? " scalar" : " vector");
                    omp_set_num_threads(budget);
                }
            }
        }
    }
}

// Above 512 groups the kernels run on a team, and a thread's share of the groups need not split
// evenly into the parts the vector kernels walk side by side: what is left over is walked
// alone. Every team size must still give the single-threaded result bit for bit.
TEST(SmallKernels, TeamsOnLowTargetsAgreeBitForBit) {
    const int budget = omp_get_max_threads();
    std::uint64_t seed = 2100;
    for (const bool scalar : {false, true}) {
        std::unique_ptr<ScalarKernels> force;
        if (scalar) force = std::make_unique<ScalarKernels>();
        for (const Case &c : family_cases()) {
            const std::size_t n = 10 + c.targets;  // 1024 groups
            for (const auto &[targets, controls] : walk_placements(c.targets, n)) {
                if (std::uint64_t(1) << (n - c.targets - controls.size()) <= 512) continue;
                const Vec psi = random_state(n, ++seed);
                omp_set_num_threads(1);
                const Vec single = run(c, psi, n, targets, controls, false);
                TeamFloor floor(0);
                for (const int team : {2, 3, 5}) {
                    omp_set_num_threads(2 * team);  // the kernels take half of it
                    EXPECT_TRUE(bit_identical(run(c, psi, n, targets, controls, false), single))
                        << describe(c, n, targets, controls, false) << " team " << team
                        << (scalar ? " scalar" : " vector");
                }
                omp_set_num_threads(budget);
            }
        }
    }
}

// The run walker visits exactly the indices whose fixed bits equal the mask, in ascending order,
// however the range is cut.
TEST(SmallKernels, RunWalkerCoversTheGroupsInOrder) {
    namespace si = Arvane3::state_index;
    const std::size_t n = 8;
    const std::vector<std::vector<std::size_t>> fixed_sets = {{0}, {1}, {7}, {0, 1}, {1, 2}, {0, 7},
                                                              {2, 5}, {0, 1, 2}, {0, 2, 3, 6}, {3, 4, 7}};
    for (const auto &fixed : fixed_sets) {
        for (const std::uint64_t mask_choice : {0u, 1u}) {
            // Either no control bit, or the highest fixed bit is a control (set in every base).
            const std::uint64_t mask = mask_choice ? std::uint64_t(1) << fixed.back() : 0;
            std::vector<std::uint64_t> expected;
            std::uint64_t fixed_bits = 0;
            for (auto f : fixed) fixed_bits |= std::uint64_t(1) << f;
            for (std::uint64_t i = 0; i < (std::uint64_t(1) << n); ++i)
                if ((i & fixed_bits) == mask) expected.push_back(i);
            const si::GroupRuns r = si::group_runs(n, fixed.data(), fixed.size(), mask);
            ASSERT_EQ(r.groups, expected.size());
            for (const std::uint64_t cut : {std::uint64_t(0), std::uint64_t(1), std::uint64_t(6), r.groups / 3}) {
                std::vector<std::uint64_t> seen;
                auto collect = [&](std::uint64_t base, std::uint64_t count, std::uint64_t runs) {
                    for (std::uint64_t k = 0; k < runs; ++k)
                        for (std::uint64_t j = 0; j < count; ++j)
                            seen.push_back(base + k * r.run_stride + j * r.stride);
                };
                si::for_each_run(r, 0, cut, collect);
                si::for_each_run(r, cut, r.groups, collect);
                EXPECT_EQ(seen, expected) << "fixed " << fixed.size() << " first " << fixed[0] << " cut " << cut;
            }
        }
    }
}

TEST(SmallKernels, SmallGatesStayOnOneThread) {
    // Every processor counted free: the team sizes of the rule alone.
    const std::size_t free = Arvane3::set_free_processor_override(std::numeric_limits<std::size_t>::max());
    const std::uint64_t floor = Arvane3::small_gate_team_floor();
    EXPECT_EQ(floor, std::uint64_t(1) << 15);
    {
        // A gate below the floor takes only workers still awake from the loops before (the tests
        // before this one keep them spinning for a while): with a spin window of 0 no worker spins
        // and no light loop wakes one, so once they have fallen asleep such a gate runs alone.
        const std::int64_t spin = Arvane3::set_worker_spin_ns(0);
        std::size_t team = Arvane3::small_gate_thread_count(floor - 1, floor / 2);
        for (int i = 0; i < 10000 && team != 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            team = Arvane3::small_gate_thread_count(floor - 1, floor / 2);
        }
        EXPECT_EQ(team, 1u);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(Arvane3::small_gate_thread_count(floor - 1, floor / 2), 1u);
        Arvane3::set_worker_spin_ns(spin);
    }
    EXPECT_EQ(Arvane3::small_gate_thread_count(floor, floor / 2), Arvane3::omp_thread_count(floor / 2));
    {
        TeamFloor lowered(0);
        EXPECT_EQ(Arvane3::small_gate_thread_count(2048, 1024), Arvane3::omp_thread_count(1024));
    }
    Arvane3::set_free_processor_override(free);
}
