// The bit-mask Pauli kernels against dense Pauli-string matrices built entry by entry.
#include "Core/Variational/PauliKernels.h"

#include "Gradients/DenseReference.h"

#include <gtest/gtest.h>

#include "Core/Utilities/Threads.h"

#include <cmath>
#include <cstring>

using namespace Arvane3;
using dense::C;
using Letters = std::map<std::size_t, int>;

namespace {

Letters random_letters(std::size_t n, std::mt19937_64 &rng) {
    Letters l;
    std::uniform_int_distribution<int> pick(0, 4);  // 4 stands for "qubit not named"
    for (std::size_t q = 0; q < n; ++q) {
        const int x = pick(rng);
        if (x < 4) l[q] = x;
    }
    return l;
}

void expect_near(const dense::Vec &got, const dense::Vec &want, double tol, const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_NEAR(got[k].real(), want[k].real(), tol) << what << " at " << k;
        EXPECT_NEAR(got[k].imag(), want[k].imag(), tol) << what << " at " << k;
    }
}

} // namespace

TEST(PauliMasks, FromLetters) {
    struct Case {
        Letters letters;
        PauliTermMasks want;
    };
    const Case cases[] = {
        {{}, {0, 0, 0, 0}},
        {{{0, 0}, {5, 0}}, {0, 0, 0, 0}},
        {{{0, 1}}, {0, 0, 0, 1}},
        {{{3, 2}}, {3, 1, 8, 8}},
        {{{2, 3}}, {0, 0, 4, 0}},
        {{{0, 2}, {1, 7}, {4, 1}, {6, 3}}, {4, 1, 0b1000011, 0b10001}},  // 7 counts as Z
        {{{1, 2}, {2, 2}, {3, 2}, {63, 1}}, {63, 3, 0b1110, 0b1110 | (uint64_t(1) << 63)}},
    };
    for (const auto &c : cases) {
        const auto m = pauli_term_masks(c.letters);
        EXPECT_EQ(m.pivot, c.want.pivot);
        EXPECT_EQ(m.y_count, c.want.y_count);
        EXPECT_EQ(m.z_mask, c.want.z_mask);
        EXPECT_EQ(m.flip_mask, c.want.flip_mask);
    }
    EXPECT_TRUE(pauli_term_masks({{9, 0}}).is_identity());
    EXPECT_THROW(pauli_term_masks({{64, 3}}), std::runtime_error);
}

TEST(PauliMasks, PhaseIsMinusIToTheYCount) {
    const C want[] = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}, {1, 0}};
    for (uint64_t y = 0; y < 5; ++y) {
        PauliTermMasks m;
        m.y_count = y;
        EXPECT_EQ(m.phase(), want[y]) << y;
    }
}

// Qubits beyond the state stay |0>: Z drops out, X or Y makes the term vanish; from 64 up a
// letter other than I is refused, whatever the rest of the term.
TEST(PauliMasks, LettersBeyondTheStateActOnZero) {
    struct Case {
        Letters letters;
        std::size_t qubits;
        bool vanishes;
        uint64_t z_mask, flip_mask;
    };
    const Case cases[] = {
        {{}, 0, false, 0, 0},
        {{{0, 3}, {2, 1}}, 3, false, 1, 4},
        {{{0, 3}, {3, 3}}, 3, false, 1, 0},         // Z3 on 3 qubits reads +1
        {{{0, 3}, {3, 1}}, 3, true, 0, 0},          // X3 maps |0> to |1>
        {{{1, 2}, {40, 2}}, 2, true, 0, 0},         // so does Y
        {{{5, 3}, {63, 3}}, 0, false, 0, 0},        // a state of no qubits: only the identity is left
        {{{1, 3}, {9, 0}, {70, 0}}, 2, false, 2, 0},  // identity letters act on nothing
    };
    for (const auto &c : cases) {
        const auto m = pauli_term_masks_on_state(c.letters, c.qubits);
        ASSERT_EQ(!m, c.vanishes);
        if (!m) continue;
        EXPECT_EQ(m->z_mask, c.z_mask);
        EXPECT_EQ(m->flip_mask, c.flip_mask);
    }
    EXPECT_THROW(pauli_term_masks_on_state({{64, 3}}, 100), std::runtime_error);
    EXPECT_THROW(pauli_term_masks_on_state({{1, 2}, {70, 1}}, 100), std::runtime_error);
    EXPECT_THROW(pauli_term_masks_on_state({{0, 1}, {3, 1}, {64, 3}}, 2), std::runtime_error);  // refused, not 0
    EXPECT_EQ(state_qubit_count(1), 0u);
    EXPECT_EQ(state_qubit_count(2), 1u);
    EXPECT_EQ(state_qubit_count(1024), 10u);
}

// Y|0> = i|1>, Y|1> = -i|0>: the (-i)^y phase combined with the sign of the flipped index.
TEST(PauliKernels, YOnBasisStatesByHand) {
    const auto m = pauli_term_masks({{0, 2}});
    dense::Vec out(2);
    auto zero = dense::basis_state(1, 0);
    add_pauli_string(zero.data(), out.data(), 2, m, 1.0, false);
    EXPECT_EQ(out[0], C(0, 0));
    EXPECT_EQ(out[1], C(0, 1));
    out.assign(2, 0);
    auto one = dense::basis_state(1, 1);
    add_pauli_string(one.data(), out.data(), 2, m, 1.0, false);
    EXPECT_EQ(out[0], C(0, -1));
    EXPECT_EQ(out[1], C(0, 0));
    // (|0> + i|1>)/sqrt(2), the state RX(-pi/2)|0>, is the +1 eigenstate of Y.
    dense::Vec plus_i{C(1 / std::sqrt(2.0), 0), C(0, 1 / std::sqrt(2.0))};
    EXPECT_NEAR(pauli_string_expectation(plus_i.data(), 2, m, 1), 1.0, 1e-15);
}

TEST(PauliKernels, ExpectationMatchesDenseStrings) {
    std::mt19937_64 rng(7);
    for (std::size_t n : {1, 2, 3, 5, 10}) {
        for (int rep = 0; rep < (n == 10 ? 6 : 40); ++rep) {
            const auto letters = random_letters(n, rng);
            const auto psi = dense::random_state(n, rng);
            const auto m = pauli_term_masks(letters);
            const double want = dense::dot(psi, dense::apply(dense::pauli_string(n, letters), psi)).real();
            for (std::size_t threads : {0, 1, 4})
                EXPECT_NEAR(pauli_string_expectation(psi.data(), psi.size(), m, threads), want, 1e-12)
                    << "n=" << n << " rep=" << rep << " threads=" << threads;
        }
    }
}

// Many strings in one team loop give every string's expectation bit for bit as one string at a
// time does, for every number of parts, on teams (the team floor lowered so that small states run
// on teams too), on a team of one (one free processor: the parts in order on the calling thread)
// and on one thread; and they match the dense strings.
TEST(PauliKernels, ManyStringsAtOnceAreTheOneAtATimeSums) {
    std::mt19937_64 rng(11);
    const std::uint64_t floor = set_small_gate_team_floor(4);
    for (const std::size_t free : {std::size_t(0), std::size_t(1)})
    for (std::size_t n : {1, 3, 7, 12}) {
        const std::size_t measured = set_free_processor_override(free);
        const auto psi = dense::random_state(n, rng);
        std::vector<PauliTermMasks> strings;
        std::vector<double> want;
        for (int t = 0; t < 9; ++t) {
            const auto letters = random_letters(n, rng);
            strings.push_back(pauli_term_masks(letters));
            if (n <= 7) want.push_back(dense::dot(psi, dense::apply(dense::pauli_string(n, letters), psi)).real());
        }
        for (std::size_t threads : {0, 1, 2, 3, 4, 8}) {
            const auto got = pauli_string_expectations(psi.data(), psi.size(), strings, threads);
            ASSERT_EQ(got.size(), strings.size());
            for (std::size_t t = 0; t < strings.size(); ++t) {
                const double one = pauli_string_expectation(psi.data(), psi.size(), strings[t], threads);
                EXPECT_EQ(std::memcmp(&got[t], &one, sizeof(double)), 0)
                    << "n=" << n << " string " << t << " threads=" << threads << " free=" << free << ": " << got[t] << " vs "
                    << one;
                if (t < want.size()) {
                    EXPECT_NEAR(got[t], want[t], 1e-12);
                }
            }
        }
        set_free_processor_override(measured);
    }
    EXPECT_TRUE(pauli_string_expectations(nullptr, 0, {}, 4).empty());
    set_small_gate_team_floor(floor);
}

TEST(PauliKernels, ApplicationAddsCoefficientTimesString) {
    std::mt19937_64 rng(11);
    const C coefficient(0.7, -1.3);
    for (std::size_t n : {1, 2, 4, 10}) {
        for (int rep = 0; rep < (n == 10 ? 4 : 30); ++rep) {
            const auto letters = random_letters(n, rng);
            const auto psi = dense::random_state(n, rng);
            const auto start = dense::random_state(n, rng, false);
            auto want = dense::apply(dense::pauli_string(n, letters), psi);
            for (std::size_t k = 0; k < want.size(); ++k) want[k] = start[k] + coefficient * want[k];
            for (bool parallel : {false, true}) {
                auto out = start;
                add_pauli_string(psi.data(), out.data(), psi.size(), pauli_term_masks(letters), coefficient, parallel);
                expect_near(out, want, 1e-12, "n=" + std::to_string(n));
            }
        }
    }
}

TEST(PauliKernels, GroupsOfStringsSharingAFlipMask) {
    std::mt19937_64 rng(5);
    const std::size_t n = 10;
    // Sign masks on the low qubits only, on the high qubits only (8 and 9) and on both sides.
    // A diagonal group (flip mask 0) with an identity term, a group flipping qubits {1, 4} and one
    // flipping the highest qubit.
    const std::vector<std::vector<std::pair<Letters, C>>> groups = {
        {{{}, C(0.25, 0)}, {{{0, 3}}, C(1.0, 0)}, {{{3, 3}, {7, 3}}, C(-0.5, 0.2)}, {{{9, 3}}, C(0.3, 0)},
         {{{2, 3}, {8, 3}}, C(0.7, -0.1)}, {{{8, 3}, {9, 3}}, C(-0.2, 0)}},
        {{{{1, 1}, {4, 1}}, C(0.5, 0)}, {{{1, 2}, {4, 2}}, C(-1.5, 0)}, {{{1, 1}, {4, 2}, {6, 3}}, C(0.0, 0.75)},
         {{{1, 2}, {4, 1}, {9, 3}}, C(0.4, 0.3)}, {{{1, 1}, {4, 1}, {8, 3}}, C(-0.6, 0)}},
        {{{{9, 1}}, C(0.9, 0)}, {{{9, 2}, {0, 3}}, C(0.3, 0)}, {{{9, 1}, {8, 3}}, C(-0.35, 0.1)}},
    };
    const auto psi = dense::random_state(n, rng);
    const auto start = dense::random_state(n, rng, false);
    std::vector<PauliGroup> all;
    auto all_want = start;
    for (const auto &group : groups) {
        auto out = start, want = start;
        PauliGroup g;
        for (const auto &[letters, c] : group) {
            g.masks.push_back(pauli_term_masks(letters));
            g.coefficients.push_back(c);
            const auto p = dense::apply(dense::pauli_string(n, letters), psi);
            for (std::size_t k = 0; k < want.size(); ++k) {
                want[k] += c * p[k];
                all_want[k] += c * p[k];
            }
        }
        add_pauli_groups(psi.data(), out.data(), psi.size(), {g});
        expect_near(out, want, 1e-12, "one group");
        all.push_back(g);
    }
    auto out = start;
    add_pauli_groups(psi.data(), out.data(), psi.size(), all);
    expect_near(out, all_want, 1e-12, "all groups in one sweep");
}

TEST(PauliKernels, InnerProducts) {
    std::mt19937_64 rng(3);
    for (std::size_t n : {2, 11}) {
        const auto a = dense::random_state(n, rng), b = dense::random_state(n, rng);
        const C want = dense::dot(a, b);
        const C got = inner_product(a.data(), b.data(), a.size());
        EXPECT_NEAR(got.real(), want.real(), 1e-13);
        EXPECT_NEAR(got.imag(), want.imag(), 1e-13);
        EXPECT_NEAR(real_inner_product(a.data(), b.data(), a.size()), want.real(), 1e-13);
    }
}
