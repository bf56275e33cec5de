#include "Core/Variational/Expectation.h"

#include <omp.h>

#include <algorithm>
#include <map>

namespace Arvane3 {

PauliTermMasks pauli_term_masks(const PauliTerm &term) { return pauli_term_masks(term.letters); }

double pauli_term_expectation(const std::vector<std::complex<double>> &state, const PauliTerm &term,
                              std::size_t threads) {
    check_pauli_qubits(term.letters, state_qubit_count(state.size()));
    const auto masks = pauli_term_masks(term);
    if (masks.is_identity()) return term.coefficient.real();
    return pauli_string_expectation(state.data(), state.size(), masks, threads) * term.coefficient.real();
}

void apply_pauli_term(const std::vector<std::complex<double>> &state, const PauliTerm &term,
                      std::vector<std::complex<double>> &out, std::size_t threads) {
    check_pauli_qubits(term.letters, state_qubit_count(state.size()));
    out.resize(std::max(out.size(), state.size()));
    const auto masks = pauli_term_masks(term);
    add_pauli_string(state.data(), out.data(), state.size(), masks, term.coefficient,
                     masks.is_identity() || threads > 1);
}

void apply_hamiltonian(const std::vector<std::complex<double>> &state, const PauliTermSum &observable,
                       std::vector<std::complex<double>> &out) {
    const std::size_t qubits = state_qubit_count(state.size());
    // Terms that flip the same qubits are applied together, in one pass over the state per
    // flip mask: the diagonal terms (identity included) in one, each distinct flip pattern in one.
    std::map<uint64_t, std::pair<std::vector<PauliTermMasks>, std::vector<std::complex<double>>>> groups;
    for (const auto &[key, term] : observable.terms()) {
        check_pauli_qubits(term.letters, qubits);
        const auto masks = pauli_term_masks(term);
        auto &group = groups[masks.flip_mask];
        group.first.push_back(masks);
        group.second.push_back(term.coefficient);
    }
    out.resize(state.size());
    for (const auto &[flip, group] : groups)
        add_pauli_group(state.data(), out.data(), state.size(), group.first.data(), group.second.data(),
                        group.first.size());
}

} // namespace Arvane3
