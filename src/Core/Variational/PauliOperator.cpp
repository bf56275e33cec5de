/*
 * Builds the text key of a term's letter map and merges terms that share a key, adding their
 * coefficients.
 */
#include "Core/Variational/PauliOperator.h"

namespace Arvane3 {

std::string PauliTermSum::pauli_word(const std::map<std::uint64_t, std::int32_t> &letters) {
    std::string word;
    for (const auto &[qubit, letter] : letters) {
        if (!word.empty()) word += ' ';
        // Any value other than I, X and Y acts as Z.
        word += letter == PAULI_I ? 'I' : letter == PAULI_X ? 'X' : letter == PAULI_Y ? 'Y' : 'Z';
        word += std::to_string(qubit);
    }
    return word;
}

void PauliTermSum::add_term(const std::map<std::uint64_t, std::int32_t> &letters, std::complex<double> coefficient) {
    // try_emplace leaves an existing entry untouched, so adding X0 with 1 and then with 2 leaves
    // one X0 term with coefficient 3.
    auto [it, inserted] = terms_.try_emplace(pauli_word(letters), PauliTerm{letters, coefficient});
    if (!inserted) it->second.coefficient += coefficient;
}

} // namespace Arvane3
