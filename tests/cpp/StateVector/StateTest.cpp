// Initialisation, refusals, measurement, the squared norm of a matrix on the state, and the
// process-wide helpers (thread counts, random draws, processor test).
#include "StateReference.h"
#include "Core/Utilities/Threads.h"
#include "Core/Utilities/Random.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <cstring>
#include <limits>
#include <sstream>

using namespace state_test;
using Arvane3::uniform_engine;

namespace {

template <class F>
std::string runtime_error_of(F &&f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "<no runtime_error>";
}

/// The inverse of the output tempering of mt19937_64.
std::uint64_t untemper(std::uint64_t y) {
    y ^= y >> 43;
    y ^= (y << 37) & 0xFFF7EEE000000000ull;
    std::uint64_t x = y;
    for (int i = 0; i < 4; ++i) x = y ^ ((x << 17) & 0x71D67FFFEDA60000ull);
    y = x;
    for (int i = 0; i < 3; ++i) x = y ^ ((x >> 29) & 0x5555555555555555ull);
    return x;
}

/// Puts the shared engine in a state whose next output is `value` (the standard library's text
/// form of the engine: 312 state words, then the position of the next word).
void set_next_output(std::uint64_t value) {
    std::ostringstream text;
    for (int i = 0; i < 312; ++i) text << untemper(value) << ' ';
    text << 0;
    std::istringstream in(text.str());
    in >> uniform_engine();
    std::mt19937_64 probe = uniform_engine();
    ASSERT_EQ(probe(), value);
}

const Vec plus_state = {C(std::sqrt(0.5)), C(std::sqrt(0.5))};

} // namespace

// ---------------------------------------------------------------------------------------------
// Initialisation

TEST(StateInit, ZeroStateOverTheQubitCount) {
    QStateCPU<double> s;
    s.set_qubit_num(3);
    s.init_state();
    Vec expected(8);
    expected[0] = 1.0;
    EXPECT_EQ(s.get_state(), expected);
    EXPECT_FALSE(s.has_init_state());
}

TEST(StateInit, GivenStateIsRestoredAndEmptyForgetsIt) {
    const Vec psi = random_state(2, 1);
    QStateCPU<double> s;
    s.init_state(2, psi);
    EXPECT_TRUE(s.has_init_state());
    EXPECT_EQ(s.copy_state(), psi);
    Vec m = {0, 1, 1, 0};
    s.apply_single_gate(0, m, false, GateType::X);
    s.init_state();
    EXPECT_EQ(s.get_state(), psi);

    // A longer stored state raises the qubit count.
    s.set_qubit_num(1);
    s.init_state();
    EXPECT_EQ(s.qubit_num(), 2u);
    EXPECT_EQ(s.get_state(), psi);

    s.init_state(2, {});
    EXPECT_FALSE(s.has_init_state());
    EXPECT_EQ(s.get_state(), (Vec{1, 0, 0, 0}));
}

// A refused state must leave everything as it was: a later restart gives the old state back.
TEST(StateInit, WrongLengthIsRefusedBeforeAnythingChanges) {
    const Vec psi = random_state(2, 2);
    QStateCPU<double> s;
    s.init_state(2, psi);
    EXPECT_EQ(runtime_error_of([&] { s.init_state(3, Vec(3)); }), "Error: init_state size.");
    EXPECT_EQ(runtime_error_of([&] { s.init_state(2, Vec(3)); }), "Error: init_state size.");
    EXPECT_EQ(s.qubit_num(), 2u);
    EXPECT_EQ(s.get_state(), psi);
    s.init_state();
    EXPECT_EQ(s.get_state(), psi);
}

TEST(StateInit, StoredStateShorterThanTheRegisterIsRefused) {
    QStateCPU<double> s;
    s.init_state(2, random_state(2, 3));
    const Vec before = s.get_state();
    s.set_qubit_num(3);
    testing::internal::CaptureStderr();
    EXPECT_EQ(runtime_error_of([&] { s.init_state(); }), "init_state qubits num error.");
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line.rfind("QStateCPU 217 ", 0), 0u) << line;
    EXPECT_NE(line.find(" Arvane3::QStateCPU<double>::init_state init_state qubits num error.\n"), std::string::npos)
        << line;
    EXPECT_EQ(s.get_state(), before);
}

// A register too wide to hold 2^n amplitudes is an allocation failure, however wide it is: no
// shift past the 64-bit word, and no other error kind for widths the vector type cannot hold.
TEST(StateInit, RegistersTooWideToHoldAreAllocationFailures) {
    for (std::size_t n : {60u, 63u, 64u, 100u}) {
        QStateCPU<double> s;
        s.set_qubit_num(n);
        EXPECT_THROW(s.init_state(), std::bad_alloc) << n;
        EXPECT_TRUE(s.get_state().empty()) << n;
        QStateCPU<double> t;
        EXPECT_THROW(t.init_state(n, {}), std::bad_alloc) << n;
        EXPECT_EQ(runtime_error_of([&] { t.init_state(n, Vec(4)); }), "Error: init_state size.") << n;
    }
}

// ---------------------------------------------------------------------------------------------
// Refusals of the apply operations

TEST(StateApply, KindsOutsideTheTablesAreRefused) {
    const Vec psi = random_state(3, 4);
    QStateCPU<double> s = make_state(psi, 3);
    Vec m(16, C(1.0));
    struct Case {
        int targets;
        int kind;
    };
    for (Case c : {Case{1, 56}, Case{1, 54}, Case{1, 12}, Case{1, 22}, Case{1, 37}, Case{1, -1}, Case{2, 21},
                   Case{2, 37}, Case{2, 53}, Case{2, 46}}) {
        const auto kind = static_cast<GateType>(c.kind);
        const std::string expected = "Error: gate type: " + std::to_string(c.kind);
        if (c.targets == 1) {
            EXPECT_EQ(runtime_error_of([&] { s.apply_single_gate(1, m, false, kind); }), expected);
            EXPECT_EQ(runtime_error_of([&] { s.apply_controlled_single_gate(1, {0}, m, false, kind); }), expected);
        } else {
            EXPECT_EQ(runtime_error_of([&] { s.apply_double_gate(1, 2, m, false, kind); }), expected);
            EXPECT_EQ(runtime_error_of([&] { s.apply_controlled_double_gate(1, 2, {0}, m, false, kind); }), expected);
        }
    }
    EXPECT_EQ(s.get_state(), psi);
}

// Repeated targets (CNOT(3,3) is accepted by the gate factory), qubits beyond the register and
// matrices too small for their targets would address memory outside the state.
TEST(StateApply, BadQubitsAndMatricesAreRefusedBeforeTheStateChanges) {
    const Vec psi = random_state(4, 5);
    QStateCPU<double> s = make_state(psi, 4);
    Vec m16(16, C(0.5)), m4(4, C(0.5));
    const std::string repeated = "Repeated qubit positions found.", range = "Qubit index out of range.",
                      size = "Gate matrix size error.";
    EXPECT_EQ(runtime_error_of([&] { s.apply_double_gate(3, 3, m16, false, GateType::CNOT); }), repeated);
    EXPECT_EQ(runtime_error_of([&] { s.apply_controlled_double_gate(2, 2, {0}, m16, false, GateType::RXX); }), repeated);
    std::vector<std::size_t> t = {2, 0, 2};
    Vec m64(64, C(0.1));
    EXPECT_EQ(runtime_error_of([&] { s.apply_oracle(t, m64, false); }), repeated);
    EXPECT_EQ(runtime_error_of([&] { s.apply_controlled_oracle(t, {3}, m64, false); }), repeated);
    EXPECT_EQ(runtime_error_of([&] { s.apply_single_gate(4, m4, false, GateType::H); }), range);
    EXPECT_EQ(runtime_error_of([&] { s.apply_controlled_single_gate(0, {4}, m4, false, GateType::X); }), range);
    EXPECT_EQ(runtime_error_of([&] { s.apply_double_gate(0, 9, m16, false, GateType::SWAP); }), range);
    EXPECT_EQ(runtime_error_of([&] { s.measure(4); }), range);
    s.apply_single_gate(1, m4, false, GateType::U3);  // a 2x2 matrix is enough for one target
    Vec small(3);
    EXPECT_EQ(runtime_error_of([&] { s.apply_single_gate(1, small, false, GateType::U3); }), size);
    EXPECT_EQ(runtime_error_of([&] { s.apply_double_gate(0, 1, m4, false, GateType::CU); }), size);
    std::vector<std::size_t> three = {0, 1, 2};
    EXPECT_EQ(runtime_error_of([&] { s.apply_oracle(three, m16, false); }), size);
    EXPECT_EQ(three, (std::vector<std::size_t>{0, 1, 2}));
    QStateCPU<double> fresh = make_state(psi, 4);
    fresh.apply_single_gate(1, m4, false, GateType::U3);
    EXPECT_EQ(s.get_state(), fresh.get_state());  // only the accepted gate acted
}

// The one- and two-target kernels leave the matrix they applied in the caller's vector.
TEST(StateApply, DaggeredSmallKernelsLeaveTheAdjustedMatrix) {
    QStateCPU<double> s = make_state(random_state(2, 6), 2);
    const C t(std::sqrt(0.5), std::sqrt(0.5));
    Vec m = {1, 0, 0, t};
    s.apply_single_gate(0, m, true, GateType::T);
    EXPECT_EQ(m[3], std::conj(t));
    Vec iswap = {1, 0, 0, 0, 0, 0, C(0, 1), 0, 0, C(0, 1), 0, 0, 0, 0, 0, 1};
    s.apply_double_gate(0, 1, iswap, true, GateType::ISWAP);
    EXPECT_EQ(iswap[6], C(0, -1));
    EXPECT_EQ(iswap[9], C(0, -1));
    Vec u = {C(1, 2), C(3, 4), C(5, 6), C(7, 8)};
    s.apply_single_gate(1, u, true, GateType::U4);
    EXPECT_EQ(u, (Vec{C(1, -2), C(5, -6), C(3, -4), C(7, -8)}));
}

// S and T daggered on |1>; a one-target dense gate is the single-gate kernel; the two-target
// dense gate and the generic two-qubit kernel read bit 0 of the matrix on the first listed qubit.
TEST(StateApply, DenseAndSmallKernelsAgreeOnConventions) {
    QStateCPU<double> one = make_state({0, 1}, 1);
    Vec none;
    one.apply_single_gate(0, none, true, GateType::S);
    EXPECT_EQ(one.get_state(), (Vec{0, C(0, -1)}));

    const std::size_t n = 4;
    const Vec psi = random_state(n, 8);
    Vec u2 = flatten(random_unitary(2, 9));
    QStateCPU<double> a = make_state(psi, n), b = make_state(psi, n);
    Vec ua = u2, ub = u2;
    a.apply_single_gate(2, ua, true, GateType::U4);
    std::vector<std::size_t> t = {2};
    b.apply_oracle(t, ub, true);
    EXPECT_LT(max_diff(a.get_state(), b.get_state()), 1e-15);

    const Vec u4 = flatten(random_unitary(4, 10));
    QStateCPU<double> c = make_state(psi, n), d = make_state(psi, n);
    Vec uc = u4, ud = u4;
    c.apply_double_gate(3, 1, uc, false, GateType::ORACLE);
    std::vector<std::size_t> t2 = {3, 1};
    d.apply_oracle(t2, ud, false);
    EXPECT_LT(max_diff(c.get_state(), d.get_state()), 1e-15);
    EXPECT_EQ(t2, (std::vector<std::size_t>{1, 3}));
}

// ---------------------------------------------------------------------------------------------
// Squared norm of a matrix applied to the state

TEST(StateExpectation, ProbabilitiesNormsAndRefusal) {
    const std::size_t n = 3;
    const Vec psi = random_state(n, 12);
    QStateCPU<double> s = make_state(psi, n);
    double p0_of_q1 = 0, p1_of_q2 = 0;
    for (std::size_t i = 0; i < psi.size(); ++i) {
        if (!((i >> 1) & 1u)) p0_of_q1 += std::norm(psi[i]);
        if ((i >> 2) & 1u) p1_of_q2 += std::norm(psi[i]);
    }
    EXPECT_NEAR(s.get_expectation_value({1}, {1, 0, 0, 0}), p0_of_q1, 1e-14);
    Vec identity4(16);
    for (int i = 0; i < 4; ++i) identity4[5 * i] = 1.0;
    EXPECT_NEAR(s.get_expectation_value({0, 2}, identity4), 1.0, 1e-14);
    // diag(0, 1, 0, 1): bit 0 of the matrix index set, that is qubits[0] = 1.
    Vec project(16);
    project[5] = project[15] = 1.0;
    EXPECT_NEAR(s.get_expectation_value({2, 0}, project), p1_of_q2, 1e-14);
    // A Kraus operator reads the same way when it is then applied as a dense gate.
    std::vector<std::size_t> q = {2, 0};
    QStateCPU<double> applied = s;
    Vec pm = project;
    applied.apply_oracle(q, pm, false);
    double norm = 0;
    for (const C &v : applied.get_state()) norm += std::norm(v);
    EXPECT_NEAR(norm, p1_of_q2, 1e-14);

    testing::internal::CaptureStderr();
    EXPECT_EQ(runtime_error_of([&] { s.get_expectation_value({0, 1, 2}, Vec(64)); }), "get_expectation_value error");
    EXPECT_EQ(runtime_error_of([&] { s.get_expectation_value({}, Vec(1)); }), "get_expectation_value error");
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find("Arvane3::QStateCPU<double>::get_expectation_value get_expectation_value error\n"),
              std::string::npos);
    EXPECT_EQ(s.get_state(), psi);
}

// The squared norm of a one- or two-qubit matrix on the state, computed without a copy, against
// the matrix applied to a copy by the gate kernels; non-unitary matrices with distinct entries,
// qubits at the bottom, the middle and the top, both orders of two qubits.
TEST(StateExpectation, SquaredNormMatchesTheMatrixAppliedToACopy) {
    std::mt19937_64 rng(31);
    std::uniform_real_distribution<double> entry(-1.0, 1.0);
    auto random_matrix = [&](std::size_t dim) {
        Vec m(dim * dim);
        for (auto &x : m) x = C(entry(rng), entry(rng));
        return m;
    };
    for (std::size_t n : {5u, 20u}) {
        const Vec psi = random_state(n, 40 + n);
        QStateCPU<double> s = make_state(psi, n);
        const std::vector<std::vector<std::size_t>> lists = {
            {0}, {n / 2}, {n - 1}, {0, 3}, {3, 0}, {n - 1, 1}, {1, n - 1}};
        for (const auto &qubits : lists) {
            const Vec m = random_matrix(std::size_t(1) << qubits.size());
            QStateCPU<double> copy = s;
            Vec applied = m;
            if (qubits.size() == 1) copy.apply_single_gate(qubits[0], applied, false, GateType::U4);
            else copy.apply_double_gate(qubits[0], qubits[1], applied, false, GateType::ORACLE);
            double expected = 0;
            for (const C &v : copy.get_state()) expected += std::norm(v);
            EXPECT_NEAR(s.get_expectation_value(qubits, m), expected, 1e-12 * expected)
                << n << " qubits, first listed " << qubits[0];
        }
        EXPECT_EQ(s.get_state(), psi);
    }
}

// ---------------------------------------------------------------------------------------------
// Measurement

TEST(StateMeasure, BasisStatesGiveTheirBitWithoutChange) {
    QStateCPU<double> s;
    s.set_qubit_num(4);
    s.init_state();
    const Vec zero = s.get_state();
    EXPECT_FALSE(s.measure(3));
    EXPECT_EQ(s.get_state(), zero);
    Vec one(4);
    one[1] = 1.0;  // qubit 0 is 1
    QStateCPU<double> t = make_state(one, 2);
    EXPECT_TRUE(t.measure(0));
    EXPECT_FALSE(t.measure(1));
    EXPECT_EQ(t.get_state(), one);
}

double probability_of_one(const Vec &psi, std::size_t q) {
    double p1 = 0;
    for (std::size_t i = 0; i < psi.size(); ++i)
        if ((i >> q) & 1u) p1 += std::norm(psi[i]);
    return p1;
}

// Each collapse leaves the normalised projection onto the outcome. 11 qubits: the probability
// sum and the collapse run on one thread; 20 qubits: on several, when there are several.
TEST(StateMeasure, CollapseKeepsTheNormalisedProjection) {
    Arvane3::reseed_uniform_engine(7);
    for (const auto &[n, q] : std::vector<std::pair<std::size_t, std::size_t>>{
             {11, 0}, {11, 6}, {11, 10}, {20, 0}, {20, 19}}) {
        const Vec psi = random_state(n, 13 + q);
        const double p1 = probability_of_one(psi, q);
        for (int k = 0; k < 3; ++k) {
            QStateCPU<double> s = make_state(psi, n);
            const bool outcome = s.measure(q);
            const double p = outcome ? p1 : 1 - p1;
            Vec expected(psi.size());
            for (std::size_t i = 0; i < psi.size(); ++i)
                if (((i >> q) & 1u) == outcome) expected[i] = psi[i] / std::sqrt(p);
            EXPECT_LT(max_diff(s.get_state(), expected), 1e-13);
        }
    }
}

// Outcome frequencies within 4 standard deviations, with a fixed seed.
TEST(StateMeasure, OutcomeStatistics) {
    Arvane3::reseed_uniform_engine(20240611);
    const std::size_t n = 8, q = 5, trials = 4000;
    const Vec psi = random_state(n, 13);
    const double p1 = probability_of_one(psi, q);
    std::size_t ones = 0;
    for (std::size_t k = 0; k < trials; ++k) {
        QStateCPU<double> s = make_state(psi, n);
        ones += s.measure(q);
    }
    EXPECT_NEAR(static_cast<double>(ones), trials * p1, 4 * std::sqrt(trials * p1 * (1 - p1)));

    std::size_t plus_ones = 0;
    for (std::size_t k = 0; k < trials; ++k) {
        QStateCPU<double> s = make_state(plus_state, 1);
        plus_ones += s.measure(0);
        EXPECT_NEAR(std::norm(s.get_state()[0]) + std::norm(s.get_state()[1]), 1.0, 1e-15);
    }
    EXPECT_NEAR(static_cast<double>(plus_ones), trials / 2.0, 4 * std::sqrt(trials / 4.0));
}

// A draw of exactly 0 on a qubit whose 0 branch has no weight must not collapse onto that
// branch (its scale would divide by zero); the largest draw stays below 1.
TEST(StateMeasure, ExtremeDrawsNeverPickAnEmptyBranch) {
    set_next_output(0);
    QStateCPU<double> s = make_state({0, 0, 1, 0}, 2);  // qubit 1 is 1
    EXPECT_TRUE(s.measure(1));
    EXPECT_EQ(s.get_state(), (Vec{0, 0, 1, 0}));

    set_next_output(~std::uint64_t(0));
    const double top = Arvane3::uniform_real(0.0, 1.0);
    EXPECT_LT(top, 1.0);
    EXPECT_GT(top, 1.0 - 1e-15);
    set_next_output(~std::uint64_t(0));
    QStateCPU<double> zero = make_state({1, 0, 0, 0}, 2);
    EXPECT_FALSE(zero.measure(1));
    EXPECT_EQ(zero.get_state(), (Vec{1, 0, 0, 0}));
    Arvane3::reseed_uniform_engine(1);
}

// A state holding a NaN or infinite amplitude has no outcome distribution. amplitudes_finite
// finds such an amplitude wherever it lies; the measurement itself refuses one where the qubit
// reads 0 (its weight is then not a number) and leaves the state as it is. 11 qubits: one
// thread; 20 qubits: several, when there are several.
TEST(StateMeasure, NoOutcomeFromAmplitudesThatAreNotNumbers) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (const auto &[n, q] : std::vector<std::pair<std::size_t, std::size_t>>{
             {11, 0}, {11, 6}, {11, 10}, {20, 0}, {20, 19}}) {
        const Vec psi = random_state(n, 5 + q);
        QStateCPU<double> finite = make_state(psi, n);
        EXPECT_TRUE(finite.amplitudes_finite());
        EXPECT_EQ(finite.get_state(), psi);
        const std::size_t bit = std::size_t(1) << q;
        for (const C bad : {C(nan, 0), C(0, nan), C(inf, 0), C(0, -inf)}) {
            for (const std::size_t at : {std::size_t(0), bit, psi.size() - 1, (psi.size() / 3) | bit,
                                         (psi.size() / 3) & ~bit}) {
                Vec bad_psi = psi;
                bad_psi[at] = bad;
                QStateCPU<double> s = make_state(bad_psi, n);
                EXPECT_FALSE(s.amplitudes_finite()) << n << " qubits, at " << at;
                if ((at & bit) == 0) {
                    EXPECT_THROW(s.measure(q), Arvane3::ProbabilitiesNotFinite) << n << " qubits, q " << q << ", at " << at;
                }
                EXPECT_EQ(std::memcmp(s.get_state().data(), bad_psi.data(), bad_psi.size() * sizeof(C)), 0);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Process-wide helpers

TEST(Runtime, ThreadCountRule) {
    EXPECT_EQ(Arvane3::omp_thread_count(0), 1u);
    EXPECT_EQ(Arvane3::omp_thread_count(512), 1u);
    const auto half = static_cast<std::size_t>(omp_get_max_threads() / 2);
    EXPECT_EQ(Arvane3::omp_thread_count(513), std::max<std::size_t>(half, 1));
    // With one OpenMP thread available half of it would be zero: at least one thread is used.
    // (Setting the count inside a region changes only that region's own setting.)
    std::size_t single = 0;
#pragma omp parallel num_threads(1)
    {
        omp_set_num_threads(1);
        single = Arvane3::omp_thread_count(1 << 20);
    }
    EXPECT_EQ(single, 1u);
    // Inside a team of several threads every loop runs on its own thread: no team in a team.
    std::size_t inside = 0;
    int team = 0;
#pragma omp parallel num_threads(2)
    {
#pragma omp single
        {
            team = omp_get_num_threads();
            inside = Arvane3::omp_thread_count(1 << 20);
        }
    }
    if (team > 1) { EXPECT_EQ(inside, 1u); }
    // A light loop's own serial limit.
    EXPECT_EQ(Arvane3::omp_thread_count(4096, 4096), 1u);
    EXPECT_EQ(Arvane3::omp_thread_count(4097, 4096), std::max<std::size_t>(half, 1));
}

TEST(Runtime, UniformDrawsAreRepeatableAndInRange) {
    Arvane3::reseed_uniform_engine(99);
    std::vector<double> first;
    for (int i = 0; i < 1000; ++i) first.push_back(Arvane3::uniform_real(-2.0, 3.0));
    Arvane3::reseed_uniform_engine(99);
    double sum = 0;
    for (int i = 0; i < 1000; ++i) {
        const double x = Arvane3::uniform_real(-2.0, 3.0);
        EXPECT_EQ(x, first[static_cast<std::size_t>(i)]);
        EXPECT_GE(x, -2.0);
        EXPECT_LT(x, 3.0);
        sum += x;
    }
    // Mean 0.5, standard deviation of the mean 5/sqrt(12 * 1000).
    EXPECT_NEAR(sum / 1000, 0.5, 4 * 5 / std::sqrt(12000.0));
}

TEST(Runtime, PickByProbability) {
    std::mt19937_64 engine(5);
    EXPECT_EQ(Arvane3::pick_by_probability(engine, {}), 0u);
    EXPECT_EQ(Arvane3::pick_by_probability(engine, {0.0, 0.0, 2.0}), 2u);
    const std::size_t trials = 4000;
    std::size_t counts[3] = {0, 0, 0};
    for (std::size_t i = 0; i < trials; ++i) ++counts[Arvane3::pick_by_probability(engine, {1.0, 0.0, 3.0})];
    EXPECT_EQ(counts[1], 0u);
    EXPECT_NEAR(static_cast<double>(counts[0]), trials * 0.25, 4 * std::sqrt(trials * 0.25 * 0.75));
    // A draw of exactly 0 does not land on a leading weight of 0.
    std::mt19937_64 zero_draw;
    std::ostringstream text;
    for (int i = 0; i < 312; ++i) text << "0 ";
    text << 0;
    std::istringstream in(text.str());
    in >> zero_draw;
    EXPECT_EQ(Arvane3::pick_by_probability(zero_draw, {0.0, 1.0}), 1u);
}

// Probabilities that are not finite numbers give no outcome; a draw's weights that do not add up
// to a finite number (a faulty readout matrix or Pauli table) are refused, not read as the last
// index.
TEST(Runtime, NoDrawFromWeightsThatAreNotNumbers) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (const double p0 : {nan, inf, -inf}) {
        for (const double draw : {0.0, 0.5, 0.999}) {
            EXPECT_THROW(Arvane3::measured_one(p0, draw), Arvane3::ProbabilitiesNotFinite) << p0 << " " << draw;
        }
    }
    std::mt19937_64 engine(3);
    for (const std::vector<double> &weights : std::vector<std::vector<double>>{
             {nan, 1.0}, {0.5, nan}, {1.0, inf}, {inf, -inf}}) {
        EXPECT_EQ(runtime_error_of([&] { Arvane3::pick_by_probability(engine, weights); }),
                  "the weights of a draw do not add up to a finite number.");
    }
}

TEST(Runtime, ScalarKernelsCanBeForced) {
    const bool detected = Arvane3::has_avx2_fma();
    {
        ScalarKernels force;
        EXPECT_FALSE(Arvane3::has_avx2_fma());
    }
    EXPECT_EQ(Arvane3::has_avx2_fma(), detected);
}
