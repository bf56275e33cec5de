#pragma once
// Unique names for circuits and programs, and the qubit register they hold.
#include <cstdint>
#include <string>
#include <vector>

namespace Arvane3 {

/// base + "_" + the number of earlier calls with that base ("QCircuit_0", "QCircuit_1", ...).
/// Safe to call from any thread. Each base counts as a signed 32-bit value: after 2147483647
/// the next number is -2147483648.
std::string make_unique_name(const std::string &base);

namespace detail {
/// base + "_" + the signed 32-bit value whose two's-complement bit pattern is `count_bits`.
std::string unique_name_text(const std::string &base, std::uint32_t count_bits);
} // namespace detail

/// A named list of qubit indices kept by a circuit or a program.
struct QuantumRegister {
    std::string name;
    std::uint64_t size = 0;                 // qubit count, raised by the owner's refresh
    std::vector<std::uint64_t> qubits;      // in the order given or first used
    bool up_to_date = false;                // set by the owner's refresh, cleared on append
    std::uint64_t scanned_operations = 0;   // owner's operations taken in by the last refresh

    /// A register of qubit_count qubits. An empty name becomes "QuantumRegister<n>" with n taken
    /// from a process-wide counter; an empty list becomes 0 .. qubit_count-1. A non-empty list
    /// must hold exactly qubit_count qubits, else std::runtime_error
    /// "error number of qubits provided.".
    QuantumRegister(int qubit_count, std::string name, std::vector<std::uint64_t> qubits);
};

} // namespace Arvane3
