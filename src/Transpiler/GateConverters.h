#pragma once
// Gate converters: each rewrites one gate of a given kind into a short list of gates of other
// kinds with the same unitary up to a global phase, in application order (first gate acts
// first). A converter reads the gate's qubits and angles (a few also its matrix), never its
// dagger flag, and returns new gates with the dagger flag clear and no controls; the translation
// applies a gate's dagger after its whole conversion chain.
//
// Qubits: q is the first qubit of `QGate::qubits` for a one-qubit gate; q0, q1 are the first and
// second of `QGate::qubits` (controls first, then targets) for a two-qubit gate. The one-control
// kinds 38 to 52 (a one-qubit gate with one control, retagged by the translation) therefore have
// q0 = control and q1 = target.
//
// Converters are pure functions; the one for two-qubit oracles uses the shared two-qubit
// decomposer, which is safe for concurrent use.
#include "Core/QuantumCircuit/QuantumGate/QGate.h"

#include <vector>

namespace Arvane3 {

/// One converter: the replacement of a gate, in application order (possibly empty). A plain
/// function pointer, so that two conversion steps can be compared by converter identity.
using GateConverter = std::vector<QGate> (*)(const QGate &gate);

// ---- One-qubit sources ---------------------------------------------------------------------

/// U3(θ, φ, λ) into RZ and RX(π/2) / RX(π).
std::vector<QGate> translate_u3_to_rz_rx(const QGate &gate);
/// U3(θ, φ, λ) into U4(0, φ, θ, λ).
std::vector<QGate> translate_u3_to_u4(const QGate &gate);
/// H into RZ(π/2), X1, RZ(π/2).
std::vector<QGate> translate_h_to_rz_x1(const QGate &gate);
/// S or Z1 into RZ(π/2).
std::vector<QGate> translate_s_z1_to_rz(const QGate &gate);
/// T into RZ(π/4).
std::vector<QGate> translate_t_to_rz(const QGate &gate);
/// P(θ) into RZ(θ).
std::vector<QGate> translate_p_to_rz(const QGate &gate);
/// X into X1, X1.
std::vector<QGate> translate_x_to_x1(const QGate &gate);
/// Y into RZ(−π), X1, X1.
std::vector<QGate> translate_y_to_rz_x1(const QGate &gate);
/// Z into RZ(−π).
std::vector<QGate> translate_z_to_rz(const QGate &gate);
/// I into U1(0).
std::vector<QGate> translate_i_to_u1(const QGate &gate);
/// U3(θ, φ, λ) into RZ and RPHI(π/2, 0) / RPHI(π, 0).
std::vector<QGate> translate_u3_to_rphi_rz(const QGate &gate);
/// Y1 into RZ(−π/2), X1, RZ(π/2).
std::vector<QGate> translate_y1_to_rz_x1(const QGate &gate);
/// RX(θ) into RZ and X1.
std::vector<QGate> translate_rx_to_rz_x1(const QGate &gate);
/// RY(θ) into RZ and X1.
std::vector<QGate> translate_ry_to_rz_x1(const QGate &gate);
/// RPHI(θ, φ) into one U3 from its matrix.
std::vector<QGate> translate_rphi_to_u3(const QGate &gate);
/// RZ(θ) or P(θ) into U1(θ).
std::vector<QGate> translate_rz_p_to_u1(const QGate &gate);
/// Z into U1(π).
std::vector<QGate> translate_z_to_u1(const QGate &gate);
/// T into U1(π/4).
std::vector<QGate> translate_t_to_u1(const QGate &gate);
/// S into U1(π/2).
std::vector<QGate> translate_s_to_u1(const QGate &gate);
/// U1(λ) into U3(0, 0, λ).
std::vector<QGate> translate_u1_to_u3(const QGate &gate);
/// U2(φ, λ) into U3(π/2, φ, λ).
std::vector<QGate> translate_u2_to_u3(const QGate &gate);
/// U4(α, β, γ, δ) into U3(γ, β, δ).
std::vector<QGate> translate_u4_to_u3(const QGate &gate);
/// Y into U3(π, π/2, π/2).
std::vector<QGate> translate_y_to_u3(const QGate &gate);
/// RY(θ) into U3(θ, 0, 0).
std::vector<QGate> translate_ry_to_u3(const QGate &gate);
/// X into U3(π, 0, π).
std::vector<QGate> translate_x_to_u3(const QGate &gate);
/// RX(θ) into U3(θ, −π/2, π/2).
std::vector<QGate> translate_rx_to_u3(const QGate &gate);
/// H into U2(0, π).
std::vector<QGate> translate_h_to_u2(const QGate &gate);
/// X into RX(π).
std::vector<QGate> translate_x_to_rx(const QGate &gate);
/// X1 into RX(π/2).
std::vector<QGate> translate_x1_to_rx(const QGate &gate);
/// Y into RY(π).
std::vector<QGate> translate_y_to_ry(const QGate &gate);
/// H into RY(π/2), RX(π).
std::vector<QGate> translate_h_to_rx_ry(const QGate &gate);

// ---- Two-qubit sources ---------------------------------------------------------------------

/// Controlled H (kind 42) into CNOT, H and P.
std::vector<QGate> translate_ch_to_cx_h_p(const QGate &gate);
/// Controlled U1 (kind 50) into CNOT and U1.
std::vector<QGate> translate_cu1_to_cx_u1(const QGate &gate);
/// Controlled U2 (kind 51): the controlled-U3 rule with θ = π/2.
std::vector<QGate> translate_cu2_to_cx_u1_u3(const QGate &gate);
/// Controlled U3 (kind 52) into CNOT, U1 and U3.
std::vector<QGate> translate_cu3_to_cx_u1_u3(const QGate &gate);
/// CU(α, β, γ, δ) into CNOT, P and U3.
std::vector<QGate> translate_cu_to_cx_p_u3(const QGate &gate);
/// CP(θ), controlled T (kind 43, θ = π/4) or controlled S (kind 44, θ = π/2) into CNOT and P.
std::vector<QGate> translate_cp_ct_cs_to_cx_p(const QGate &gate);
/// Controlled Y (kind 38) into CNOT and P.
std::vector<QGate> translate_cy_to_cx_p(const QGate &gate);
/// CZ into H, CNOT, H.
std::vector<QGate> translate_cz_to_cx_h(const QGate &gate);
/// Controlled RX(θ) (kind 46) or controlled X1 (kind 39, θ = π/2) into CNOT, U1 and U3.
std::vector<QGate> translate_crx_cx1_to_cx_u1_u3(const QGate &gate);
/// Controlled RY(θ) (kind 47) or controlled Y1 (kind 40, θ = π/2) into CNOT and RY.
std::vector<QGate> translate_cry_cy1_to_cx_ry(const QGate &gate);
/// Controlled RZ(θ) (kind 48) or controlled Z1 (kind 41, θ = π/2) into CNOT and RZ.
std::vector<QGate> translate_crz_cz1_to_cx_rz(const QGate &gate);
/// Controlled RPHI(θ, φ) (kind 49) into one two-qubit ORACLE holding its controlled matrix.
std::vector<QGate> translate_crphi_to_oracle(const QGate &gate);
/// RXX(θ) into H, CNOT and RZ.
std::vector<QGate> translate_rxx_to_cx_rz_h(const QGate &gate);
/// RYY(θ) into RX(±π/2), CNOT and RZ.
std::vector<QGate> translate_ryy_to_cx_rx_rz(const QGate &gate);
/// RZX(θ) into H, CNOT and RZ.
std::vector<QGate> translate_rzx_to_cx_rz_h(const QGate &gate);
/// RZZ(θ) into CNOT, RZ, CNOT.
std::vector<QGate> translate_rzz_to_cx_rz(const QGate &gate);
/// ISWAP into S, H and two CNOTs.
std::vector<QGate> translate_iswap_to_cx_s_h(const QGate &gate);
/// SQISWAP into two CZ and eighteen RZ (multiples of π/4) and X1 gates.
std::vector<QGate> translate_sqiswap_to_cz_rz_x1(const QGate &gate);
/// SWAP into three CNOTs.
std::vector<QGate> translate_swap_to_cx(const QGate &gate);
/// CNOT into CZ between two Hadamards made of RZ and X1.
std::vector<QGate> translate_cx_to_cz_rz_x1(const QGate &gate);
/// CNOT into CP(π) between two U3 Hadamards.
std::vector<QGate> translate_cx_to_cp_u3(const QGate &gate);
/// A two-qubit ORACLE into at most three CZ and eight U4 gates by the shared two-qubit
/// decomposer. Throws std::runtime_error "translate_oracle_to_cx_u4 only support two qubits
/// oracle" for more than two qubits.
std::vector<QGate> translate_oracle_to_cx_u4(const QGate &gate);

} // namespace Arvane3
