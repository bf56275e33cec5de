#pragma once
// Observables as weighted sums of Pauli strings.
//
// A term maps qubits to Pauli letters (0 I, 1 X, 2 Y, 3 Z) and carries a complex coefficient.
// `Hamiltonian` and `PauliOperator` hold their terms in the same ordered term map, keyed by the
// term's Pauli word ("X0 Z3", empty for the identity); expectations and the application of an
// observable to a state read the terms in map order and ignore the keys.
#include <complex>
#include <cstdint>
#include <map>
#include <string>

namespace Arvane3 {

enum PauliLetter : std::int32_t { PAULI_I = 0, PAULI_X = 1, PAULI_Y = 2, PAULI_Z = 3 };

struct PauliTerm {
    /// Qubit -> letter, in increasing qubit order.
    std::map<std::uint64_t, std::int32_t> letters;
    std::complex<double> coefficient{0.0, 0.0};
};

class PauliTermSum {
public:
    using term_map = std::map<std::string, PauliTerm>;

    /// Adds coefficient x (the Pauli string of `letters`); a string already present has its
    /// coefficient increased.
    void add_term(const std::map<std::uint64_t, std::int32_t> &letters, std::complex<double> coefficient);
    const term_map &terms() const { return terms_; }
    std::size_t size() const { return terms_.size(); }

    /// The key of a letter map: "<letter><qubit>" per qubit, blank separated ("X0 Z3").
    static std::string pauli_word(const std::map<std::uint64_t, std::int32_t> &letters);

private:
    term_map terms_;
};

/// An observable given as a Hamiltonian.
class Hamiltonian : public PauliTermSum {};

/// An observable given as a Pauli operator.
class PauliOperator : public PauliTermSum {};

} // namespace Arvane3
