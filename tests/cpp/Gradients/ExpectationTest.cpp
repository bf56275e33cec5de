// Observable-level expectations and applications against dense Pauli-string matrices.
#include "Core/Variational/Expectation.h"

#include "Gradients/DenseReference.h"

#include <gtest/gtest.h>

using namespace Arvane3;
using dense::C;
using Letters = std::map<std::uint64_t, std::int32_t>;

namespace {

Hamiltonian make_observable(const std::vector<std::pair<Letters, C>> &terms) {
    Hamiltonian h;
    for (const auto &[letters, c] : terms) h.add_term(letters, c);
    return h;
}

// X, Y, Z, mixed and identity terms on 4 qubits, one of them with an empty letter map and one
// spelled with explicit identity letters.
const std::vector<std::pair<Letters, C>> kMixedTerms = {
    {{}, C(0.3, 0)},
    {{{0, 0}, {2, 0}}, C(-0.2, 0)},
    {{{0, 3}}, C(1.0, 0)},
    {{{1, 1}}, C(-0.7, 0)},
    {{{2, 2}}, C(0.4, 0)},
    {{{0, 1}, {1, 1}}, C(0.5, 0)},
    {{{1, 2}, {3, 2}}, C(-1.1, 0)},
    {{{0, 3}, {1, 2}, {2, 1}, {3, 3}}, C(0.25, 0)},
    {{{2, 3}, {3, 3}}, C(0.9, 0)},
};

dense::Mat dense_observable(std::size_t n, const std::vector<std::pair<Letters, C>> &terms) {
    dense::Mat h(std::size_t(1) << n);
    for (const auto &[letters, c] : terms) {
        const auto p = dense::pauli_string(n, {letters.begin(), letters.end()});
        for (std::size_t k = 0; k < h.a.size(); ++k) h.a[k] += c * p.a[k];
    }
    return h;
}

} // namespace

// Every term, the identity terms included, reads the state as it is: on an unnormalised state
// (a projector in the circuit) an identity term weighs <psi|psi> like the Pauli terms do.
TEST(Expectation, TermExpectationUsesTheRealPartOfTheCoefficient) {
    std::mt19937_64 rng(21);
    const std::size_t n = 4;
    for (bool normalised : {true, false}) {
        const auto psi = dense::random_state(n, rng, normalised);
        for (const auto &[letters, c] : kMixedTerms) {
            const C coefficient = c + C(0, 0.6);  // the imaginary part must not count
            const PauliTerm term{letters, coefficient};
            const double want = coefficient.real() *
                dense::dot(psi, dense::apply(dense::pauli_string(n, {letters.begin(), letters.end()}), psi)).real();
            for (std::size_t threads : {0, 1, 3})
                EXPECT_NEAR(pauli_term_expectation(psi, term, threads), want, 1e-12 * std::max(1.0, std::abs(want)));
        }
    }
}

// The state RX(-pi/2)|0> with the observable Y gives +1; X|0> with 2 Z gives -2.
TEST(Expectation, HandWorkedSingleQubitCases) {
    const double r = 1 / std::sqrt(2.0);
    const std::vector<C> rx_minus_half_pi{C(r, 0), C(0, r)};  // cos(pi/4)|0> + i sin(pi/4)|1>
    EXPECT_NEAR(pauli_term_expectation(rx_minus_half_pi, PauliTerm{{{0, PAULI_Y}}, 1.0}, 1), 1.0, 1e-15);
    const std::vector<C> one{0.0, 1.0};
    EXPECT_DOUBLE_EQ(pauli_term_expectation(one, PauliTerm{{{0, PAULI_Z}}, 2.0}, 1), -2.0);
    // H then P0: the state |0>/sqrt(2) of squared norm 1/2; I + Z0 gives 1/2 + 1/2.
    const std::vector<C> projected{C(r, 0), 0.0};
    EXPECT_NEAR(pauli_term_expectation(projected, PauliTerm{{}, C(1.0, 3.0)}, 1) +
                    pauli_term_expectation(projected, PauliTerm{{{0, PAULI_Z}}, 1.0}, 1),
                1.0, 1e-15);
}

TEST(Expectation, ApplyTermUsesTheWholeCoefficient) {
    std::mt19937_64 rng(22);
    const std::size_t n = 4;
    const auto psi = dense::random_state(n, rng);
    for (const auto &[letters, c] : kMixedTerms) {
        const C coefficient = c + C(0, -0.45);
        const auto start = dense::random_state(n, rng, false);
        auto want = dense::apply(dense::pauli_string(n, {letters.begin(), letters.end()}), psi);
        for (std::size_t k = 0; k < want.size(); ++k) want[k] = start[k] + coefficient * want[k];
        for (std::size_t threads : {1, 4}) {
            auto out = start;
            apply_pauli_term(psi, PauliTerm{letters, coefficient}, out, threads);
            for (std::size_t k = 0; k < out.size(); ++k) {
                EXPECT_NEAR(out[k].real(), want[k].real(), 1e-12);
                EXPECT_NEAR(out[k].imag(), want[k].imag(), 1e-12);
            }
        }
    }
}

TEST(Expectation, ApplyHamiltonianEqualsDenseSum) {
    std::mt19937_64 rng(23);
    auto terms = kMixedTerms;
    terms.push_back({{{3, 1}}, C(0.2, -0.3)});  // a complex coefficient is applied whole
    for (std::size_t n : {4, 10}) {
        const auto psi = dense::random_state(n, rng);
        std::vector<C> out;
        apply_hamiltonian(psi, make_observable(terms), out);
        const auto want = dense::apply(dense_observable(n, terms), psi);
        ASSERT_EQ(out.size(), want.size());
        for (std::size_t k = 0; k < out.size(); ++k) {
            EXPECT_NEAR(out[k].real(), want[k].real(), 1e-12) << k;
            EXPECT_NEAR(out[k].imag(), want[k].imag(), 1e-12) << k;
        }
    }
}

// A state of 3 qubits seen as one of 6 whose qubits 3 to 5 are |0>: every term, with letters on
// those qubits too, gives the expectation on the enlarged state, and applying it gives the
// enlarged product's part where qubits 3 to 5 are |0>.
TEST(Expectation, QubitsBeyondTheStateAreTakenInZero) {
    std::mt19937_64 rng(24);
    const auto psi = dense::random_state(3, rng);
    dense::Vec enlarged(64);
    std::copy(psi.begin(), psi.end(), enlarged.begin());
    const std::vector<std::pair<Letters, C>> terms = {
        {{{3, PAULI_Z}}, C(0.5, 0)},           {{{0, PAULI_X}, {4, PAULI_Z}}, C(-0.8, 0.1)},
        {{{1, PAULI_Y}, {5, PAULI_X}}, 1.3},   {{{2, PAULI_Z}, {3, PAULI_Y}}, C(0.7, -0.4)},
        {{{0, PAULI_Y}, {1, PAULI_Z}, {5, PAULI_Z}}, -0.35}, {{{4, PAULI_I}, {2, PAULI_X}}, 0.2},
    };
    std::vector<C> want_sum(8);
    for (const auto &[letters, c] : terms) {
        const auto product = dense::apply(dense::pauli_string(6, {letters.begin(), letters.end()}), enlarged);
        const double want = c.real() * dense::dot(enlarged, product).real();
        EXPECT_NEAR(pauli_term_expectation(psi, PauliTerm{letters, c}, 1), want, 1e-12);
        std::vector<C> out(8, C(0.5, -1.0));
        apply_pauli_term(psi, PauliTerm{letters, c}, out, 1);
        for (std::size_t k = 0; k < 8; ++k) {
            EXPECT_NEAR(std::abs(out[k] - (C(0.5, -1.0) + c * product[k])), 0.0, 1e-12) << k;
            want_sum[k] += c * product[k];
        }
    }
    std::vector<C> out;
    apply_hamiltonian(psi, make_observable(terms), out);
    ASSERT_EQ(out.size(), 8u);
    for (std::size_t k = 0; k < 8; ++k) EXPECT_NEAR(std::abs(out[k] - want_sum[k]), 0.0, 1e-12) << k;
}

// Qubit 64 and beyond cannot be named: refused before anything is written.
TEST(Expectation, QubitsFrom64AreRefusedBeforeWriting) {
    const std::vector<C> psi(8, C(1 / std::sqrt(8.0), 0));  // 3 qubits
    const PauliTerm beyond{{{64, PAULI_X}}, 1.0};
    EXPECT_THROW(pauli_term_expectation(psi, beyond, 1), std::runtime_error);
    std::vector<C> out(8, C(5, 0));
    EXPECT_THROW(apply_pauli_term(psi, beyond, out, 1), std::runtime_error);
    EXPECT_EQ(out, std::vector<C>(8, C(5, 0)));
    std::vector<C> fresh;
    EXPECT_THROW(apply_hamiltonian(psi, make_observable({{{{0, PAULI_Z}}, 1.0}, {{{64, PAULI_Z}}, 1.0}}), fresh),
                 std::runtime_error);
    EXPECT_TRUE(fresh.empty());
}
