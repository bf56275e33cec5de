// The dense kernels for three to five targets: the AVX2/FMA kernels against their scalar twins
// (bit for bit) in every placement of the targets, and their conventions.
#include "StateReference.h"
#include "Core/Utilities/Threads.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

using namespace state_test;

namespace {

/// Every k-subset of the n qubits, in lexicographic order.
std::vector<std::vector<std::uint64_t>> subsets(std::size_t n, std::size_t k) {
    std::vector<std::vector<std::uint64_t>> out;
    for (std::uint64_t bits = 0; bits < (std::uint64_t(1) << n); ++bits) {
        if (static_cast<std::size_t>(__builtin_popcountll(bits)) != k) continue;
        std::vector<std::uint64_t> s;
        for (std::uint64_t q = 0; q < n; ++q)
            if ((bits >> q) & 1u) s.push_back(q);
        out.push_back(s);
    }
    return out;
}

bool bit_identical(const Vec &a, const Vec &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(C)) == 0;
}

Vec run_oracle(const Vec &psi, std::size_t n, std::vector<std::uint64_t> targets, const Vec &matrix, bool dagger,
               bool scalar) {
    std::unique_ptr<ScalarKernels> force;
    if (scalar) force = std::make_unique<ScalarKernels>();
    QStateCPU<double> state = make_state(psi, n);
    Vec m = matrix;
    state.apply_oracle(targets, m, dagger);
    EXPECT_EQ(m, matrix) << "a dense kernel leaves the caller's matrix as it was";
    EXPECT_TRUE(std::is_sorted(targets.begin(), targets.end()));
    return state.get_state();
}

} // namespace

TEST(DenseKernels, VectorAndScalarAgreeBitForBitInEveryPlacement) {
    if (!Arvane3::has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA on this processor";
    const std::size_t n = 7;
    std::uint64_t seed = 11;
    std::mt19937_64 shuffle(3);
    int placements = 0;
    for (std::size_t k = 3; k <= 5; ++k) {
        for (auto targets : subsets(n, k)) {
            std::shuffle(targets.begin(), targets.end(), shuffle);  // listed in some other order
            const Vec matrix = flatten(random_unitary(std::size_t(1) << k, ++seed));
            const Vec psi = random_state(n, ++seed);
            const bool dagger = placements % 2 == 1;
            const Vec vec = run_oracle(psi, n, targets, matrix, dagger, false);
            const Vec sca = run_oracle(psi, n, targets, matrix, dagger, true);
            EXPECT_TRUE(bit_identical(vec, sca)) << "k=" << k << " first targets " << targets[0] << "," << targets[1];
            ++placements;
        }
    }
    EXPECT_EQ(placements, 35 + 35 + 21);
}

// 2^(n-k) = 1024 groups: the vector kernels take every OpenMP thread, the scalar ones half.
TEST(DenseKernels, ThreadedLoopsAgreeBitForBit) {
    if (!Arvane3::has_avx2_fma()) GTEST_SKIP() << "no AVX2/FMA on this processor";
    std::uint64_t seed = 77;
    for (std::size_t k = 3; k <= 5; ++k) {
        const std::size_t n = k + 10;
        for (const auto &targets : std::vector<std::vector<std::uint64_t>>{
                 {0, 1, n - 1}, {n - 1, 0, 5}, {1, 6, n - 2}, {n - 1, 2, 3}}) {
            std::vector<std::uint64_t> t = targets;
            for (std::uint64_t q = 7; t.size() < k; ++q) t.push_back(q);
            const Vec matrix = flatten(random_unitary(std::size_t(1) << k, ++seed));
            const Vec psi = random_state(n, ++seed);
            EXPECT_TRUE(bit_identical(run_oracle(psi, n, t, matrix, false, false), run_oracle(psi, n, t, matrix, false, true)))
                << "k=" << k;
        }
    }
}

// Each new amplitude is one fixed chain of fused multiply-adds, so the listing order of the
// targets (with the matrix relabelled to match) cannot change a bit of the result.
TEST(DenseKernels, ListingOrderDoesNotChangeBits) {
    const std::size_t n = 8, k = 4;
    const std::vector<std::uint64_t> ascending = {1, 3, 4, 7};
    const std::vector<std::uint64_t> listed = {4, 7, 1, 3};  // listed bit j <- ascending rank
    const std::size_t rank[] = {2, 3, 0, 1};
    const Vec m_asc = flatten(random_unitary(16, 5));
    Vec m_listed(256);
    auto to_asc = [&](std::size_t i) {
        std::size_t r = 0;
        for (std::size_t j = 0; j < k; ++j) r |= ((i >> j) & 1u) << rank[j];
        return r;
    };
    for (std::size_t r = 0; r < 16; ++r)
        for (std::size_t c = 0; c < 16; ++c) m_listed[r * 16 + c] = m_asc[to_asc(r) * 16 + to_asc(c)];
    const Vec psi = random_state(n, 6);
    for (const bool scalar : {false, true}) {
        EXPECT_TRUE(bit_identical(run_oracle(psi, n, ascending, m_asc, true, scalar),
                                  run_oracle(psi, n, listed, m_listed, true, scalar)));
    }
}

// A unitary and then its dagger restore the state, with every lane layout; a gate on all qubits
// of a k-qubit register is one group.
TEST(DenseKernels, DaggerUndoesTheGate) {
    std::uint64_t seed = 40;
    for (const bool scalar : {false, true}) {
        std::unique_ptr<ScalarKernels> force;
        if (scalar) force = std::make_unique<ScalarKernels>();
        for (const auto &c : std::vector<std::pair<std::size_t, std::vector<std::uint64_t>>>{
                 {3, {0, 1, 2}}, {5, {4, 3, 2, 1, 0}}, {6, {0, 1, 5}}, {6, {0, 3, 4}}, {7, {1, 2, 6}}, {7, {2, 3, 4, 6}}}) {
            const std::size_t n = c.first;
            const Vec psi = random_state(n, ++seed);
            const Vec u = flatten(random_unitary(std::size_t(1) << c.second.size(), ++seed));
            QStateCPU<double> state = make_state(psi, n);
            auto t1 = c.second, t2 = c.second;
            Vec m1 = u, m2 = u;
            state.apply_oracle(t1, m1, false);
            state.apply_oracle(t2, m2, true);
            EXPECT_LT(max_diff(state.get_state(), psi), 1e-13);
        }
    }
}

// TOFFOLI carries its controls on the two most significant bits of its own matrix, whatever the
// qubits: controls first, target last.
TEST(DenseKernels, ToffoliFlipsTheTargetWhereBothControlsAreSet) {
    const std::size_t n = 5;
    for (const bool scalar : {false, true}) {
        std::unique_ptr<ScalarKernels> force;
        if (scalar) force = std::make_unique<ScalarKernels>();
        for (const auto &t : std::vector<std::vector<std::uint64_t>>{{0, 1, 2}, {4, 3, 0}, {0, 4, 2}, {2, 1, 3}}) {
            for (std::size_t basis = 0; basis < 32; ++basis) {
                Vec psi(32);
                psi[basis] = 1.0;
                QStateCPU<double> state = make_state(psi, n);
                auto targets = t;
                Vec m = flatten(Arvane3::gate_implementation.implement(GateType::TOFFOLI, t, {}, {}).matrix(false));
                state.apply_oracle(targets, m, false, GateType::TOFFOLI);
                const bool both = ((basis >> t[0]) & 1u) && ((basis >> t[1]) & 1u);
                const std::size_t expected = both ? basis ^ (std::size_t(1) << t[2]) : basis;
                EXPECT_EQ(state.get_state()[expected], C(1.0)) << "basis " << basis << (scalar ? " scalar" : "");
            }
        }
    }
}
