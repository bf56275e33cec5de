#include "Transpiler/GateConverters.h"

#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"
#include "Core/Utilities/Error.h"
#include "Transpiler/Decomposition.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace Arvane3 {

namespace {

constexpr double kQuarterPi = 0.7853981633974483;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kPi = 3.141592653589793;
constexpr double kThreeHalvesPi = 4.71238898038469;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kFiveHalvesPi = 7.853981633974483;

/// The angle reduced into [0, 2π).
double reduce_angle(double x) {
    double r = std::fmod(x, kTwoPi);
    if (r < 0) r += kTwoPi;
    return r;
}

/// The tolerance of the special-angle cases.
bool near(double x, double v) { return std::fabs(x - v) < 1e-6; }

// A gate's qubits and angles. A gate built by hand with too few of them is refused with the
// vector-subscript error instead of being read out of bounds.
std::uint64_t qubit(const QGate &gate, std::size_t k) {
    const std::vector<std::uint64_t> qubits = gate.qubits();
    return vector_at(qubits, k);
}
double parameter(const QGate &gate, std::size_t k) {
    const std::vector<double> params = gate.parameters();
    return vector_at(params, k);
}

QGate make_gate(GateType type, std::vector<std::uint64_t> targets, std::vector<double> params) {
    return gate_implementation.implement(type, std::move(targets), {}, params);
}

/// U3 as RZ, rotation, RZ (or RZ, rotation, RZ, rotation, RZ) with rotations S(π/2) and S(π)
/// about an equatorial axis.
template <class Rotation>
std::vector<QGate> u3_by_equatorial_rotations(std::uint64_t q, const QGate &gate, Rotation rotation) {
    const double a = reduce_angle(parameter(gate, 0));
    const double b = reduce_angle(parameter(gate, 1));
    const double c = reduce_angle(parameter(gate, 2));
    if (near(a, 0)) return {RZ(q, c + b)};
    if (near(a, kHalfPi)) return {RZ(q, c - kHalfPi), rotation(q, kHalfPi), RZ(q, b + kHalfPi)};
    if (near(a, kPi)) return {RZ(q, c), rotation(q, kPi), RZ(q, b + kPi)};
    if (near(a, kThreeHalvesPi)) return {RZ(q, c + kHalfPi), rotation(q, kHalfPi), RZ(q, b - kHalfPi)};
    return {RZ(q, c), rotation(q, kHalfPi), RZ(q, a + kPi), rotation(q, kHalfPi), RZ(q, b + kPi)};
}

/// Controlled U3(θ, φ, λ) on (control q0, target q1).
std::vector<QGate> controlled_u3(std::uint64_t q0, std::uint64_t q1, double theta, double phi, double lambda) {
    return {U1(q0, (phi + lambda) / 2), U1(q1, (lambda - phi) / 2), CNOT(q0, q1),
            U3(q1, -theta / 2, 0, -(phi + lambda) / 2), CNOT(q0, q1), U3(q1, theta / 2, phi, 0)};
}

/// The angle of the one-control kinds that share a converter with a kind of fixed angle.
double angle_or(const QGate &gate, GateType fixed_kind, double fixed_angle) {
    return gate.gate_type() == fixed_kind ? fixed_angle : parameter(gate, 0);
}

} // namespace

// ---- One-qubit sources ---------------------------------------------------------------------

std::vector<QGate> translate_u3_to_rz_rx(const QGate &gate) {
    // The first target; for the one-qubit gates that reach here it is also the first qubit.
    const std::vector<std::uint64_t> targets = gate.target_qubits();
    return u3_by_equatorial_rotations(vector_at(targets, 0), gate,
                                      [](std::uint64_t q, double x) { return RX(q, x); });
}

std::vector<QGate> translate_u3_to_u4(const QGate &gate) {
    return {make_gate(GateType::U4, {qubit(gate, 0)}, {0.0, parameter(gate, 1), parameter(gate, 0), parameter(gate, 2)})};
}

std::vector<QGate> translate_h_to_rz_x1(const QGate &gate) {
    const std::uint64_t q = qubit(gate, 0);
    return {RZ(q, kHalfPi), X1(q), RZ(q, kHalfPi)};
}

std::vector<QGate> translate_s_z1_to_rz(const QGate &gate) { return {RZ(qubit(gate, 0), kHalfPi)}; }

std::vector<QGate> translate_t_to_rz(const QGate &gate) { return {RZ(qubit(gate, 0), kQuarterPi)}; }

std::vector<QGate> translate_p_to_rz(const QGate &gate) { return {RZ(qubit(gate, 0), parameter(gate, 0))}; }

std::vector<QGate> translate_x_to_x1(const QGate &gate) {
    const std::uint64_t q = qubit(gate, 0);
    return {X1(q), X1(q)};
}

std::vector<QGate> translate_y_to_rz_x1(const QGate &gate) {
    const std::uint64_t q = qubit(gate, 0);
    return {RZ(q, -kPi), X1(q), X1(q)};
}

std::vector<QGate> translate_z_to_rz(const QGate &gate) { return {RZ(qubit(gate, 0), -kPi)}; }

std::vector<QGate> translate_i_to_u1(const QGate &gate) { return {U1(qubit(gate, 0), 0.0)}; }

std::vector<QGate> translate_u3_to_rphi_rz(const QGate &gate) {
    return u3_by_equatorial_rotations(qubit(gate, 0), gate,
                                      [](std::uint64_t q, double x) { return RPHI(q, x, 0.0); });
}

std::vector<QGate> translate_y1_to_rz_x1(const QGate &gate) {
    const std::uint64_t q = qubit(gate, 0);
    return {RZ(q, -kHalfPi), X1(q), RZ(q, kHalfPi)};
}

std::vector<QGate> translate_rx_to_rz_x1(const QGate &gate) {
    const std::uint64_t q = qubit(gate, 0);
    const double d = reduce_angle(parameter(gate, 0));
    if (near(d, 0)) return {};
    if (near(d, kHalfPi)) return {X1(q)};
    if (near(d, kPi)) return {X1(q), X1(q)};
    if (near(d, kThreeHalvesPi)) return {RZ(q, -kPi), X1(q), RZ(q, -kPi)};
    return {RZ(q, kHalfPi), X1(q), RZ(q, d + kPi), X1(q), RZ(q, kFiveHalvesPi)};
}

std::vector<QGate> translate_ry_to_rz_x1(const QGate &gate) {
    const std::uint64_t q = qubit(gate, 0);
    const double d = reduce_angle(parameter(gate, 0));
    if (near(d, 0)) return {};
    if (near(d, kHalfPi)) return {RZ(q, -kHalfPi), X1(q), RZ(q, kHalfPi)};
    if (near(d, kPi)) return {RZ(q, -kPi), X1(q), X1(q)};
    if (near(d, kThreeHalvesPi)) return {RZ(q, kHalfPi), X1(q), RZ(q, -kHalfPi)};
    return {RZ(q, -kPi), X1(q), RZ(q, kPi - d), X1(q)};
}

std::vector<QGate> translate_rphi_to_u3(const QGate &gate) {
    const Eigen::Matrix2cd m = gate.matrix(false);
    return {U3_from_matrix(qubit(gate, 0), m)};
}

std::vector<QGate> translate_rz_p_to_u1(const QGate &gate) { return {U1(qubit(gate, 0), parameter(gate, 0))}; }

std::vector<QGate> translate_z_to_u1(const QGate &gate) { return {U1(qubit(gate, 0), kPi)}; }

std::vector<QGate> translate_t_to_u1(const QGate &gate) { return {U1(qubit(gate, 0), kQuarterPi)}; }

std::vector<QGate> translate_s_to_u1(const QGate &gate) { return {U1(qubit(gate, 0), kHalfPi)}; }

std::vector<QGate> translate_u1_to_u3(const QGate &gate) { return {U3(qubit(gate, 0), 0.0, 0.0, parameter(gate, 0))}; }

std::vector<QGate> translate_u2_to_u3(const QGate &gate) {
    return {U3(qubit(gate, 0), kHalfPi, parameter(gate, 0), parameter(gate, 1))};
}

std::vector<QGate> translate_u4_to_u3(const QGate &gate) {
    return {U3(qubit(gate, 0), parameter(gate, 2), parameter(gate, 1), parameter(gate, 3))};
}

std::vector<QGate> translate_y_to_u3(const QGate &gate) { return {U3(qubit(gate, 0), kPi, kHalfPi, kHalfPi)}; }

std::vector<QGate> translate_ry_to_u3(const QGate &gate) { return {U3(qubit(gate, 0), parameter(gate, 0), 0.0, 0.0)}; }

std::vector<QGate> translate_x_to_u3(const QGate &gate) { return {U3(qubit(gate, 0), kPi, 0.0, kPi)}; }

std::vector<QGate> translate_rx_to_u3(const QGate &gate) {
    return {U3(qubit(gate, 0), parameter(gate, 0), -kHalfPi, kHalfPi)};
}

std::vector<QGate> translate_h_to_u2(const QGate &gate) { return {make_gate(GateType::U2, {qubit(gate, 0)}, {0.0, kPi})}; }

std::vector<QGate> translate_x_to_rx(const QGate &gate) { return {RX(qubit(gate, 0), kPi)}; }

std::vector<QGate> translate_x1_to_rx(const QGate &gate) { return {RX(qubit(gate, 0), kHalfPi)}; }

std::vector<QGate> translate_y_to_ry(const QGate &gate) { return {RY(qubit(gate, 0), kPi)}; }

std::vector<QGate> translate_h_to_rx_ry(const QGate &gate) {
    const std::uint64_t q = qubit(gate, 0);
    return {RY(q, kHalfPi), RX(q, kPi)};
}

// ---- Two-qubit sources ---------------------------------------------------------------------

std::vector<QGate> translate_ch_to_cx_h_p(const QGate &gate) {
    const std::uint64_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    return {P(q1, kHalfPi), H(q1), P(q1, kQuarterPi), CNOT(q0, q1), P(q1, -kQuarterPi), H(q1), P(q1, -kHalfPi)};
}

std::vector<QGate> translate_cu1_to_cx_u1(const QGate &gate) {
    const std::uint64_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    const double lambda = parameter(gate, 0);
    return {U1(q0, lambda / 2), CNOT(q0, q1), U1(q1, -lambda / 2), CNOT(q0, q1), U1(q1, lambda / 2)};
}

std::vector<QGate> translate_cu2_to_cx_u1_u3(const QGate &gate) {
    return controlled_u3(qubit(gate, 0), qubit(gate, 1), kHalfPi, parameter(gate, 0), parameter(gate, 1));
}

std::vector<QGate> translate_cu3_to_cx_u1_u3(const QGate &gate) {
    return controlled_u3(qubit(gate, 0), qubit(gate, 1), parameter(gate, 0), parameter(gate, 1), parameter(gate, 2));
}

std::vector<QGate> translate_cu_to_cx_p_u3(const QGate &gate) {
    const std::uint64_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    const double alpha = parameter(gate, 0), beta = parameter(gate, 1);
    const double gamma = parameter(gate, 2), delta = parameter(gate, 3);
    const double m = (beta + delta) / 2;
    return {P(q0, alpha - m), P(q0, m), P(q1, (delta - beta) / 2), CNOT(q0, q1),
            U3(q1, -gamma / 2, 0.0, -m), CNOT(q0, q1), U3(q1, gamma / 2, beta, 0.0)};
}

std::vector<QGate> translate_cp_ct_cs_to_cx_p(const QGate &gate) {
    const std::uint64_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    double theta = 0;
    switch (gate.gate_type()) {
    case GateType::GATE_TYPE_43: theta = kQuarterPi; break;  // controlled T
    case GateType::GATE_TYPE_44: theta = kHalfPi; break;     // controlled S
    default: theta = parameter(gate, 0); break;              // CP
    }
    return {P(q0, theta / 2), CNOT(q0, q1), P(q1, -theta / 2), CNOT(q0, q1), P(q1, theta / 2)};
}

std::vector<QGate> translate_cy_to_cx_p(const QGate &gate) {
    const std::uint64_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    return {P(q1, -kHalfPi), CNOT(q0, q1), P(q1, kHalfPi)};
}

std::vector<QGate> translate_cz_to_cx_h(const QGate &gate) {
    const std::uint64_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    return {H(q1), CNOT(q0, q1), H(q1)};
}

std::vector<QGate> translate_crx_cx1_to_cx_u1_u3(const QGate &gate) {
    const std::uint64_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    const double theta = angle_or(gate, GateType::GATE_TYPE_39, kHalfPi);
    return {U1(q1, kHalfPi), CNOT(q0, q1), U3(q1, -theta / 2, 0.0, 0.0), CNOT(q0, q1), U3(q1, theta / 2, -kHalfPi, 0.0)};
}

std::vector<QGate> translate_cry_cy1_to_cx_ry(const QGate &gate) {
    const std::uint64_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    const double theta = angle_or(gate, GateType::GATE_TYPE_40, kHalfPi);
    return {RY(q1, theta / 2), CNOT(q0, q1), RY(q1, -theta / 2), CNOT(q0, q1)};
}

std::vector<QGate> translate_crz_cz1_to_cx_rz(const QGate &gate) {
    const std::uint64_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    const double theta = angle_or(gate, GateType::GATE_TYPE_41, kHalfPi);
    return {RZ(q1, theta / 2), CNOT(q0, q1), RZ(q1, -theta / 2), CNOT(q0, q1)};
}

std::vector<QGate> translate_crphi_to_oracle(const QGate &gate) {
    const std::uint64_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    QGate controlled = RPHI(q1, parameter(gate, 0), parameter(gate, 1));
    controlled.set_control({q0});
    // The expanded matrix is in ascending qubit order (lower qubit = bit 0), and an oracle's
    // first listed qubit is bit 0 of its matrix: list the qubits in that same order, so that a
    // control above its target is not exchanged with it.
    return {make_oracle_gate({std::min(q0, q1), std::max(q0, q1)}, controlled.matrix(true))};
}

std::vector<QGate> translate_rxx_to_cx_rz_h(const QGate &gate) {
    const std::uint64_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    const double theta = parameter(gate, 0);
    return {H(q0), H(q1), CNOT(q0, q1), RZ(q1, theta), CNOT(q0, q1), H(q1), H(q0)};
}

std::vector<QGate> translate_ryy_to_cx_rx_rz(const QGate &gate) {
    const std::uint64_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    const double theta = parameter(gate, 0);
    return {RX(q0, kHalfPi), RX(q1, kHalfPi), CNOT(q0, q1), RZ(q1, theta), CNOT(q0, q1), RX(q0, -kHalfPi), RX(q1, -kHalfPi)};
}

std::vector<QGate> translate_rzx_to_cx_rz_h(const QGate &gate) {
    const std::uint64_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    const double theta = parameter(gate, 0);
    return {H(q1), CNOT(q0, q1), RZ(q1, theta), CNOT(q0, q1), H(q1)};
}

std::vector<QGate> translate_rzz_to_cx_rz(const QGate &gate) {
    const std::uint64_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    return {CNOT(q0, q1), RZ(q1, parameter(gate, 0)), CNOT(q0, q1)};
}

std::vector<QGate> translate_iswap_to_cx_s_h(const QGate &gate) {
    const std::uint64_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    return {S(q0), S(q1), H(q0), CNOT(q0, q1), CNOT(q1, q0), H(q1)};
}

std::vector<QGate> translate_sqiswap_to_cz_rz_x1(const QGate &gate) {
    // SQISWAP = exp(iπ/8·(XX + YY)). With V = RX(π/2) on both qubits and C = CNOT(q0, q1):
    // V·C·exp(iπ/8·X0)·exp(iπ/8·Z1)·C·V† (C maps X0 to X0X1 and Z1 to Z0Z1, V maps ZZ to YY).
    // Each CNOT is a CZ between Hadamards, every one-qubit piece is written with RZ and X1, and
    // the RZ gates (diagonal, so they commute with CZ) are moved across the CZ gates and merged.
    const std::uint64_t a = qubit(gate, 0), b = qubit(gate, 1);
    return {RZ(a, kPi),        X1(a),        RZ(b, kHalfPi),  X1(b),   // V† and the first Hadamard
            CZ(a, b),
            RZ(a, kThreeHalvesPi), X1(a), RZ(a, 3 * kQuarterPi), X1(a),  // RX(−π/4) on q0
            RZ(b, kHalfPi),    X1(b),        RZ(b, 3 * kQuarterPi), X1(b),  // H·RZ(−π/4)·H on q1
            CZ(a, b),
            RZ(a, kHalfPi),    X1(a),                                   // V on q0
            RZ(b, kPi),        X1(b),        RZ(b, kHalfPi),  X1(b)};   // the second Hadamard, V
}

std::vector<QGate> translate_swap_to_cx(const QGate &gate) {
    const std::uint64_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    return {CNOT(q0, q1), CNOT(q1, q0), CNOT(q0, q1)};
}

std::vector<QGate> translate_cx_to_cz_rz_x1(const QGate &gate) {
    const std::uint64_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    return {RZ(q1, kHalfPi), X1(q1), RZ(q1, kHalfPi), CZ(q0, q1), RZ(q1, kHalfPi), X1(q1), RZ(q1, kHalfPi)};
}

std::vector<QGate> translate_cx_to_cp_u3(const QGate &gate) {
    const std::uint64_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    return {U3(q1, kHalfPi, 0.0, kPi), make_gate(GateType::CP, {q0, q1}, {kPi}), U3(q1, kHalfPi, 0.0, kPi)};
}

std::vector<QGate> translate_oracle_to_cx_u4(const QGate &gate) {
    const std::vector<std::uint64_t> qubits = gate.qubits();
    if (qubits.size() > 2) throw std::runtime_error("translate_oracle_to_cx_u4 only support two qubits oracle");
    if (qubits.size() == 1) {
        // A one-qubit oracle needs no entangling gate: its matrix is one U4 (exact, phase included).
        const Eigen::Matrix2cd u = gate.matrix(false);
        if (!(u * u.adjoint()).isIdentity(1e-6))
            throw std::invalid_argument("translate_oracle_to_cx_u4: a one-qubit oracle must be unitary.");
        return {U4(qubits[0], u)};
    }
    const TwoQubitDecomposer &decomposer = TwoQubitDecomposer::instance();
    if (!gate.control_qubits().empty()) {
        // One target and one control: the bare matrix is 2x2, so the whole controlled matrix is
        // decomposed, on the qubits in its own (ascending) order. The dagger is left to the caller.
        QGate plain = gate;
        plain.set_dagger(false);
        std::vector<std::uint64_t> ascending = qubits;
        std::sort(ascending.begin(), ascending.end());
        return decomposer.decompose(plain.matrix(true), ascending).gate_operations(false);
    }
    return decomposer.decompose(gate.matrix(false), qubits).gate_operations(false);
}

} // namespace Arvane3
