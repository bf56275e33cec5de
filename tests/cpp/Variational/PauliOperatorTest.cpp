/*
 * Checks that a Hamiltonian keys each term by its Pauli word, where letters sorted by qubit
 * produce text such as "X0 Z3", so terms naming the same letters in another order add their
 * coefficients. Identity letters stay in the key, and the empty word keys a constant term.
 */
#include "Core/Variational/PauliOperator.h"

#include <gtest/gtest.h>

#include <complex>
#include <vector>

using namespace Arvane3;

TEST(PauliOperator, TermsAreKeyedByTheirPauliWordAndSummed) {
    Hamiltonian h;
    h.add_term({{3, PAULI_Z}, {0, PAULI_X}}, {0.5, 0.0});
    h.add_term({}, {-1.0, 0.0});
    h.add_term({{0, PAULI_X}, {3, PAULI_Z}}, {0.25, 1.0});
    h.add_term({{1, PAULI_I}}, {2.0, 0.0});
    // Only three keys remain, because the first and third terms differ only in letter order.
    ASSERT_EQ(h.size(), 3u);

    std::vector<std::string> keys;
    for (const auto &[key, term] : h.terms()) keys.push_back(key);
    // Keys come back in sorted order, so the empty word comes before "I1".
    EXPECT_EQ(keys, (std::vector<std::string>{"", "I1", "X0 Z3"}));

    const PauliTerm &xz = h.terms().at("X0 Z3");
    // The merged coefficient is (0.5 + 0.25, 0 + 1).
    EXPECT_EQ(xz.coefficient, std::complex<double>(0.75, 1.0));
    EXPECT_EQ(xz.letters, (std::map<std::uint64_t, std::int32_t>{{0, PAULI_X}, {3, PAULI_Z}}));
    EXPECT_TRUE(h.terms().at("").letters.empty());

    PauliOperator op;
    op.add_term({{2, PAULI_Y}}, {1.0, 0.0});
    EXPECT_EQ(op.terms().begin()->first, "Y2");
}
