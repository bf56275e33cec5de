#pragma once
// The backward walk of the adjoint pass, cache-blocked.
//
// The walk undoes the circuit's gates one by one on two states (psi and the adjoint state lambda)
// and, at every variational rotation, takes the overlap <lambda| Proj P |psi>. Done gate by gate
// each step is one pass over both states in memory. Here consecutive steps whose qubits together
// number at most a few are run as one tile: for every assignment of the other qubits the few
// amplitudes of the tile's qubits are loaded once, every step of the tile is applied to them in
// order, and they are stored once.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Arvane3 {

/// One step of the backward walk.
struct BackwardStep {
    /// The qubits the step acts on, ascending.
    std::vector<uint64_t> qubits;
    /// A rotation: take the overlap <lambda| Proj P_axis(target) |psi> (Proj: the controls of
    /// `control_mask` are 1) into slot `slot`, then, when `unapply`, apply the inverse of the
    /// rotation's 2x2 matrix `u` (row-major), controlled by `control_mask`, to both states.
    bool rotation = false;
    std::size_t slot = 0;
    uint64_t target = 0;
    uint64_t control_mask = 0;
    int axis = 0;  // 1 X, 2 Y, 3 Z
    bool unapply = true;
    std::complex<double> u[4];
    /// A fixed gate: this matrix over `qubits` (bit j of its row and column index is qubits[j]),
    /// row-major, applied to both states; the walk passes the inverse of the gate.
    std::vector<std::complex<double>> matrix;
};

/// Runs the steps in order as one tile on psi and lambda (`size` amplitudes each). The steps
/// must act on at most 6 qubits together, all below the state's qubit count. The overlap of each
/// rotation is added into overlaps[slot].
void run_backward_tile(std::complex<double> *psi, std::complex<double> *lambda, std::size_t size,
                       const BackwardStep *steps, std::size_t count, std::complex<double> *overlaps);

/// The most qubits one tile may span.
inline constexpr std::size_t max_tile_qubits = 6;

} // namespace Arvane3
