// Multi-controlled X, phase and one-qubit unitaries from one- and two-qubit gates. Controls of a
// gate that are not needed at some step serve as borrowed ancillas of the multi-controlled X
// gates it is built from (V-chains of relative-phase Toffoli gates), so no qubit is allocated.
#include "Transpiler/MultiControlled.h"

#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"
#include "Core/Utilities/Interrupt.h"
#include "Utils/DecompositionMath.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>

namespace Arvane3 {

using detail::arg;
using detail::kPi;
using cplx = std::complex<double>;

namespace {

// The U1 angle of the four-qubit phase network in c3x_circuit, applied with alternating signs.
constexpr double kEighthPi = 0.39269908169872414;
// Angles of at most this size are left out of a general one-qubit unitary.
constexpr double omitted_angle = 1e-8;
// Tolerance of the determinant and real-diagonal tests of a special-unitary matrix.
constexpr double su2_tolerance = 1e-10;

// T† on q, produced by daggering a T gate.
QGate Tdg(std::size_t q) { return T(q).dagger(); }

// Moves every gate of `more` onto the end of `out`, keeping their order.
void append(std::vector<QGate> &out, std::vector<QGate> more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Streams the gates into the circuit in list order.
void append_to(QCircuit &out, std::vector<QGate> gates) {
    for (auto &g : gates) out << std::move(g);
}

[[noreturn]] void decompose_error() { throw std::runtime_error("Decompose error!!!!!!!!"); }

} // namespace

// Reversing the order and then toggling each flag gives the adjoint, since (G1·G2)† = G2†·G1†.
void adjoint_gate_list(std::vector<QGate> &gates) {
    std::reverse(gates.begin(), gates.end());
    for (auto &g : gates) g.dagger_in_place();
}

// The six-CNOT Toffoli network: the T/T† ladder on t with the Hadamards forms the
// controlled-controlled X up to a phase on the controls. The closing CNOT–T–T†–CNOT on c0 and c1
// cancels that phase, so the result is an exact Toffoli.
void ccx_network(std::vector<QGate> &out, std::size_t c0, std::size_t c1, std::size_t t) {
    out.push_back(H(t));
    out.push_back(CNOT(c1, t));
    out.push_back(Tdg(t));
    out.push_back(CNOT(c0, t));
    out.push_back(T(t));
    out.push_back(CNOT(c1, t));
    out.push_back(Tdg(t));
    out.push_back(CNOT(c0, t));
    out.push_back(T(c1));
    out.push_back(T(t));
    out.push_back(H(t));
    out.push_back(CNOT(c0, c1));
    out.push_back(T(c0));
    out.push_back(Tdg(c1));
    out.push_back(CNOT(c0, c1));
}

void ccx_network(QCircuit &out, std::size_t c0, std::size_t c1, std::size_t t) {
    std::vector<QGate> gates;
    ccx_network(gates, c0, c1, t);
    append_to(out, std::move(gates));
}

// Needs exactly four qubits; the first three are the controls and q[3] is the target. H around the
// network turns the controlled phase on q[3] into a controlled X.
QCircuit c3x_circuit(const std::vector<std::size_t> &q) {
    if (q.size() != 4) throw std::runtime_error("c3x_circuit: expected four qubits");
    const double a = kEighthPi;
    QCircuit c;
    c << H(q[3]) << U1(q[0], a) << U1(q[1], a) << U1(q[2], a) << U1(q[3], a);
    c << CNOT(q[0], q[1]) << U1(q[1], -a) << CNOT(q[0], q[1]);
    c << CNOT(q[1], q[2]) << U1(q[2], -a) << CNOT(q[0], q[2]) << U1(q[2], a) << CNOT(q[1], q[2]) << U1(q[2], -a)
      << CNOT(q[0], q[2]);
    c << CNOT(q[2], q[3]) << U1(q[3], -a) << CNOT(q[1], q[3]) << U1(q[3], a) << CNOT(q[2], q[3]) << U1(q[3], -a)
      << CNOT(q[0], q[3]) << U1(q[3], a) << CNOT(q[2], q[3]) << U1(q[3], -a) << CNOT(q[1], q[3]) << U1(q[3], a)
      << CNOT(q[2], q[3]) << U1(q[3], -a) << CNOT(q[0], q[3]);
    c << H(q[3]);
    return c;
}

// n must equal the number of controls; n = 1, 2 and 3 need no ancillas, and n ≥ 4 needs n − 2 of
// them.
QCircuit mcx_vchain(int n, const std::vector<std::size_t> &c, const std::vector<std::size_t> &a, std::size_t t) {
    if (n < 1 || static_cast<std::size_t>(n) != c.size()) decompose_error();
    QCircuit out;
    if (n == 1) {
        out << CNOT(c[0], t);
        return out;
    }
    if (n == 2) {
        ccx_network(out, c[0], c[1], t);
        return out;
    }
    if (n == 3) {
        out << c3x_circuit({c[0], c[1], c[2], t});
        return out;
    }
    // Example n = 4: m = 2 ancillas, and chain = {t, a1, a0}.
    const std::size_t m = static_cast<std::size_t>(n) - 2;
    if (a.size() < m) decompose_error();
    std::vector<std::size_t> chain{t};
    // chain[i] is the qubit flipped at step i: the target first, then the ancillas from a[m−1]
    // down to a[0].
    for (std::size_t k = m; k-- > 0;) chain.push_back(a[k]);

    std::vector<QGate> gates;
    // Running the whole action-and-reset pattern twice cancels the ancilla flips whatever state
    // the borrowed qubits start in. Only the target keeps the AND of all controls.
    for (int repetition = 0; repetition < 2; ++repetition) {
        // Action: relative-phase Toffoli gates down the chain of ancillas to a0, which is
        // flipped by c0 and c1.
        for (std::size_t i = 0; i <= m; ++i) {
            // The last step is a complete relative-phase Toffoli on a0, controlled by c0 and c1.
            if (i == m) {
                const std::size_t a0 = a[0];
                gates.insert(gates.end(), {H(a0), T(a0), CNOT(c[0], a0), Tdg(a0), CNOT(c[1], a0), T(a0),
                                           CNOT(c[0], a0), Tdg(a0), H(a0)});
                break;
            }
            const std::size_t e = chain[i];
            if (i == 0) {
                // Step 0 targets t with the last control and the top ancilla, as an exact Toffoli.
                ccx_network(gates, c[n - 1], a[m - 1], t);
            } else {
                // The first half of a relative-phase Toffoli on ancilla e, controlled by c[n−1−i]
                // and the ancilla below it. For n = 4, step 1 opens one on a1 with c2 and a0; the
                // reset loop supplies its second half.
                gates.insert(gates.end(), {H(e), T(e), CNOT(c[n - 1 - i], e), Tdg(e), CNOT(a[m - 1 - i], e)});
            }
        }
        // Reset: undo the relative-phase gates on a1 .. a(m−1).
        for (std::size_t j = 0; j + 2 <= m; ++j) {
            const std::size_t next = a[j + 1];
            // The closing half of the relative-phase Toffoli that the action loop opened on
            // a[j+1], with the same two controls.
            gates.insert(gates.end(), {CNOT(a[j], next), T(next), CNOT(c[j + 2], next), Tdg(next), H(next)});
        }
    }
    append_to(out, std::move(gates));
    return out;
}

// Example with two controls c0, c1: step 0 emits RZ(θ) on the target under both controls. Step 1
// emits RZ(θ/2) on c1 controlled by c0, and the final phase is P(θ/4) on c0. With no controls the
// result is just P(θ) on the target.
std::vector<QGate> mcphase_gates(const QGate &p, const std::vector<std::size_t> &controls, std::size_t target) {
    const double theta = p.parameters().at(0);
    std::vector<std::size_t> c = controls;
    const std::size_t k = c.size();
    std::size_t q = target;
    std::vector<QGate> out;
    // P(θ) under k controls = RZ(θ) under the k controls, then P(θ/2) on the last control under
    // the others, and so on down to a plain phase.
    for (std::size_t i = 0; i < k; ++i) {
        check_interrupt();  // each level synthesises a gate under all remaining controls
        // θ / 2^i: each level halves the angle, because the phase left over by RZ is half the
        // angle.
        const double b = theta / std::ldexp(1.0, static_cast<int>(i));
        if (i + 1 == k) {
            out.push_back(RZ(q, b).control(static_cast<std::uint64_t>(c[0])));
            q = c[0];
            break;
        }
        append(out, mcsu2_gates(RZ(q, b).control(c), static_cast<int>(c.size()), c, q));
        // The last remaining control becomes the target of the next, smaller level.
        q = c.back();
        c.pop_back();
    }
    out.push_back(P(q, theta / std::ldexp(1.0, static_cast<int>(k))));
    // The list is built for P(θ); a set dagger flag turns it into its adjoint.
    if (p.is_dagger()) adjoint_gate_list(out);
    return out;
}

std::vector<QGate> mcsu2_gates(const QGate &u, int n, const std::vector<std::size_t> &c, std::size_t t) {
    // With zero or one control, u is returned unchanged.
    if (n < 2) return {u};
    if (static_cast<std::size_t>(n) > c.size()) decompose_error();

    // S with S†·X·S·X·S†·X·S·X = u (X on the target when all controls are 1); `side` false
    // works in the Hadamard frame.
    QGate s;
    bool side = true;
    const GateType kind = u.gate_type();
    if (kind == GateType::RY || kind == GateType::RZ || kind == GateType::RX) {
        const double theta = u.parameters().at(0);
        // For RX, RZ is used and side is set to false, so the conjugation happens in the Hadamard
        // frame, where RX becomes RZ.
        s = kind == GateType::RY ? RY(t, -theta / 4) : RZ(t, -theta / 4);
        side = kind != GateType::RX;
    } else {
        const Eigen::MatrixXcd m = u.matrix(false);
        const cplx m00 = m(0, 0), m01 = m(0, 1), m10 = m(1, 0), m11 = m(1, 1);
        // The determinant must be 1 to within su2_tolerance; otherwise no S of this form exists.
        if (std::abs(m00 * m11 - m01 * m10 - 1.0) > su2_tolerance) {
            throw std::runtime_error("Unitary must have determinant 1.");
        }
        const bool main = std::abs(m00.imag()) < su2_tolerance && std::abs(m11.imag()) < su2_tolerance;
        side = std::abs(m01.imag()) < su2_tolerance && std::abs(m10.imag()) < su2_tolerance;
        if (!main && !side) throw std::runtime_error("Matrix must have one real diagonal.");
        const cplx x = side ? m01 : cplx(-m01.real(), 0.0);
        const cplx z = side ? m11 : m11 - cplx(0.0, m01.imag());
        Eigen::Matrix2cd sm;
        // z = −1 makes r = 0 and d = 0 in the general formula, so a fixed diagonal S is used
        // instead.
        if (std::abs(z + 1.0) < su2_tolerance) {
            sm << 1.0, 0.0, 0.0, cplx(0.0, 1.0);
        } else {
            const double r = z.real() + 1.0;
            const double root = std::sqrt(r / 2) + 1.0;
            const double alpha_r = std::sqrt(root / 2);
            const double d = 2 * std::sqrt(r * root);
            const cplx alpha(alpha_r, z.imag() / d);
            const cplx beta = x / d;
            sm << alpha, -std::conj(beta), beta, std::conj(alpha);
        }
        s = U4(t, sm);
    }

    // The controls split into halves: k1 = ⌈n/2⌉ and k2 = ⌊n/2⌋. Each half's multi-controlled X
    // borrows its ancillas from the other half. Example n = 6: controls1 = c0..c2 with ancilla c3,
    // and controls2 = c3..c5 with ancilla c2.
    const int k1 = (n + 1) / 2;
    const int k2 = n / 2;
    const auto slice = [&c](int from, int to) {  // c[from .. to), empty when to <= from
        return to > from ? std::vector<std::size_t>(c.begin() + from, c.begin() + to) : std::vector<std::size_t>{};
    };
    const std::vector<std::size_t> controls1 = slice(0, k1);
    const std::vector<std::size_t> ancillas1 = slice(k1, 2 * k1 - 2);
    const std::vector<std::size_t> controls2 = slice(k1, n);
    const std::vector<std::size_t> ancillas2 = slice(k1 - k2 + 2, k1);
    const QCircuit first = mcx_vchain(k1, controls1, ancillas1, t);
    const QCircuit second = mcx_vchain(k2, controls2, ancillas2, t);
    const QGate s_dagger = s.dagger();

    QCircuit circuit;
    if (!side) circuit << H(t);
    // Two X's from `first`, interleaved with S and S†, act only when both halves are all ones.
    // Otherwise the S factors cancel pairwise.
    circuit << first << s << second.dagger() << s_dagger << first << s << second << s_dagger;
    if (!side) circuit << H(t);
    return circuit.gate_operations(false);
}

std::vector<QGate> mcu2_gates(const QGate &u, const std::vector<std::size_t> &c, std::size_t t) {
    // Assumes a 2x2 matrix, which is read entry by entry.
    const Eigen::MatrixXcd m = u.matrix_expanded();
    const cplx m00 = m(0, 0), m01 = m(0, 1), m10 = m(1, 0), m11 = m(1, 1);
    const double phi = arg(m00 * m11 - m01 * m10);
    const double alpha = phi / 2;
    // Example with X = [[0,1],[1,0]]: |m10| = 1 and |m00| = 0, so γ = 2·atan2(1, 0) = π.
    const double gamma = 2 * std::atan2(std::abs(m10), std::abs(m00));
    const double delta = arg(m11) - arg(m10);
    const double beta = arg(m11) + arg(m10) - phi;
    const int n = static_cast<int>(c.size());

    // m = e^(iα)·RZ(β)·RY(γ)·RZ(δ): the rotations in time order, each under all controls.
    std::vector<QGate> out;
    // Each rotation is emitted only when its angle exceeds 1e-8. An identity u therefore yields an
    // empty list.
    if (std::abs(delta) > omitted_angle) append(out, mcsu2_gates(RZ(t, delta).control(c), n, c, t));
    if (std::abs(gamma) > omitted_angle) append(out, mcsu2_gates(RY(t, gamma).control(c), n, c, t));
    if (std::abs(beta) > omitted_angle) append(out, mcsu2_gates(RZ(t, beta).control(c), n, c, t));
    if (std::abs(alpha) > omitted_angle) {
        // P(2α)·RZ(−2α) = e^(iα): the phase of m on the controlled block.
        std::vector<QGate> phased = mcphase_gates(P(t, 2 * alpha).control(c), c, t);
        append(phased, mcsu2_gates(RZ(t, -2 * alpha).control(c), n, c, t));
        // The phase gates come first in the list, followed by the rotations.
        append(phased, std::move(out));
        out = std::move(phased);
    }
    if (u.is_dagger()) adjoint_gate_list(out);
    return out;
}

std::vector<QGate> mcx_gates(const QGate &x, const std::vector<std::size_t> &c, std::size_t t) {
    std::vector<QGate> out;
    if (c.size() == 2) {
        ccx_network(out, c[0], c[1], t);
    } else if (c.size() == 3) {
        out = c3x_circuit({c[0], c[1], c[2], t}).gate_operations(false);
    } else {
        // X = H·P(π)·H, the phase under all controls.
        out.push_back(H(t));
        // Only the angle π of this P gate is read; its qubit 0 is never used, since mcphase_gates
        // works on t.
        append(out, mcphase_gates(P(0, kPi).control(c), c, t));
        out.push_back(H(t));
    }
    if (x.is_dagger()) adjoint_gate_list(out);
    return out;
}

} // namespace Arvane3
