#pragma once
// A Kraus channel as a program node: the qubits it acts on and its Kraus operators, each a
// square complex matrix stored flat in the layout chosen by the noise model that builds it.
#include <complex>
#include <cstdint>
#include <utility>
#include <vector>

namespace Arvane3 {

class Karus {
public:
    using Operator = std::vector<std::complex<double>>;

    Karus() = default;
    Karus(std::vector<std::uint64_t> qubits, std::vector<Operator> operators)
        : m_qubits(std::move(qubits)), m_operators(std::move(operators)) {}

    /// A copy of the channel's qubit list, in stored order.
    std::vector<std::uint64_t> qubits() const { return m_qubits; }

    /// The channel's Kraus operators.
    std::vector<Operator> &operators() { return m_operators; }
    const std::vector<Operator> &operators() const { return m_operators; }

private:
    std::vector<std::uint64_t> m_qubits;
    std::vector<Operator> m_operators;
};

} // namespace Arvane3
