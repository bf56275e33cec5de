#pragma once
// Gates with many controls expressed through gates on at most two qubits, without spare qubits:
// the remaining controls of the same gate serve as borrowed ("dirty") ancillas in any state and
// are always returned to it. Every list is in application order and holds only one-qubit gates,
// CNOTs and one-qubit rotations with a single control.
//
// The controls that count are always the ones passed as a list; controls stored in the given
// gate are ignored. Where a routine follows the gate's dagger flag, a set flag gives the
// reversed list with every gate's flag toggled.
#include "Core/QuantumCircuit/QCircuit.h"

#include <cstddef>
#include <vector>

namespace Arvane3 {

/// Reverses the list and toggles every gate's dagger flag: the adjoint of the list.
void adjoint_gate_list(std::vector<QGate> &gates);

/// X on `target` controlled by all `controls`; `x` supplies only the dagger flag.
std::vector<QGate> mcx_gates(const QGate &x, const std::vector<std::size_t> &controls, std::size_t target);

/// P(θ) on `target` controlled by all `controls`, θ = p's first parameter; follows p's flag.
std::vector<QGate> mcphase_gates(const QGate &p, const std::vector<std::size_t> &controls, std::size_t target);

/// u's special-unitary 2x2 on `target` controlled by all `controls` (`count` of them). RX, RY
/// and RZ take their angle; any other kind needs a matrix with determinant 1 and one real
/// diagonal. Ignores u's dagger flag. Fewer than two controls: u itself.
std::vector<QGate> mcsu2_gates(const QGate &u, int count, const std::vector<std::size_t> &controls,
                               std::size_t target);

/// u's 2x2 unitary (global phase included) on `target` controlled by all `controls`; follows u's
/// flag.
std::vector<QGate> mcu2_gates(const QGate &u, const std::vector<std::size_t> &controls, std::size_t target);

/// X on `target` controlled by the `count` controls, using count − 2 borrowed `ancillas`.
QCircuit mcx_vchain(int count, const std::vector<std::size_t> &controls, const std::vector<std::size_t> &ancillas,
                    std::size_t target);

/// X on qubits[3] controlled by qubits[0..2]: 31 gates.
QCircuit c3x_circuit(const std::vector<std::size_t> &qubits);

/// Appends the 15 gates of X on t controlled by c0 and c1.
void ccx_network(std::vector<QGate> &out, std::size_t c0, std::size_t c1, std::size_t t);
void ccx_network(QCircuit &out, std::size_t c0, std::size_t c1, std::size_t t);

} // namespace Arvane3
