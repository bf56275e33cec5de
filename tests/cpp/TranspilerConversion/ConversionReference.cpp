/*
 * Builds independent reference matrices for checking gate conversions: each gate kind's matrix is
 * written out by hand, and a list of gates is multiplied into one unitary over a chosen qubit
 * order. `product_unitary` gets each gate's matrix from `local_matrix`, spreads it over the full
 * space, and multiplies in application order. `equal_up_to_phase` then compares that product with
 * a reference gate's matrix. `make_source`, `angle_count`, `is_two_qubit` and `convertible_kinds`
 * produce the sample gates, and `registration_rows` lists the expected registry contents in the
 * order the registry tests check.
 */
#include "ConversionReference.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <string>

namespace ctest {

namespace {

using cplx = std::complex<double>;
// The imaginary unit, used in every phase and rotation entry below.
const cplx i1(0, 1);

// Fills a 2x2 matrix row by row: a, b on the first row and c, d on the second.
MatrixXcd m2(cplx a, cplx b, cplx c, cplx d) {
    MatrixXcd m(2, 2);
    m << a, b, c, d;
    return m;
}
MatrixXcd rx(double t) { return m2(std::cos(t / 2), -i1 * std::sin(t / 2), -i1 * std::sin(t / 2), std::cos(t / 2)); }
// Real-valued rotation; u3(t, 0, 0) gives the same matrix.
MatrixXcd ry(double t) { return m2(std::cos(t / 2), -std::sin(t / 2), std::sin(t / 2), std::cos(t / 2)); }
// Phases are split symmetrically as e^(∓it/2), so rz(t) equals phase_gate(t) only up to the global
// phase e^(-it/2).
MatrixXcd rz(double t) { return m2(std::exp(-i1 * (t / 2)), 0, 0, std::exp(i1 * (t / 2))); }
MatrixXcd phase_gate(double t) { return m2(1, 0, 0, std::exp(i1 * t)); }
// At p = l = 0 this reduces to ry(t). At t = π/2 it is the U2 form used by `local_matrix`.
MatrixXcd u3(double t, double p, double l) {
    return m2(std::cos(t / 2), -std::exp(i1 * l) * std::sin(t / 2), std::exp(i1 * p) * std::sin(t / 2),
              std::exp(i1 * (p + l)) * std::cos(t / 2));
}
/// Rotation by θ about the equatorial axis at angle φ from X.
MatrixXcd rphi(double t, double p) {
    // At φ = 0 the off-diagonals are -i·sin(t/2) and the matrix is rx(t). At φ = π/2 they become
    // -sin and +sin, which is ry(t).
    return m2(std::cos(t / 2), -i1 * std::exp(-i1 * p) * std::sin(t / 2), -i1 * std::exp(i1 * p) * std::sin(t / 2),
              std::cos(t / 2));
}

/// A 4x4 matrix over (first listed = bit 0, second = bit 1): identity except `u` on the second
/// qubit when the first is 1.
MatrixXcd controlled_on_second(const MatrixXcd &u) {
    // Index 1 is bit 0 = 1 with bit 1 = 0, and index 3 is both bits set. Only those rows and
    // columns change, so indices 0 and 2 (bit 0 = 0) stay the identity.
    MatrixXcd m = MatrixXcd::Identity(4, 4);
    m(1, 1) = u(0, 0);
    m(1, 3) = u(0, 1);
    m(3, 1) = u(1, 0);
    m(3, 3) = u(1, 1);
    return m;
}

// `at` throws std::out_of_range when the gate carries fewer parameters than the kind's formula
// reads.
double p(const QGate &g, std::size_t k) { return g.parameters().at(k); }

} // namespace

// Daggers and controls are not applied here; `product_unitary` applies them after this call.
MatrixXcd local_matrix(const QGate &g) {
    const double s = 1 / std::sqrt(2.0);
    switch (g.gate_type()) {
    case GateType::RX: return rx(p(g, 0));
    case GateType::RY: return ry(p(g, 0));
    case GateType::RZ: return rz(p(g, 0));
    // X1 is taken as a quarter-turn about X, i.e. rx(π/2).
    case GateType::X1: return rx(M_PI / 2);
    case GateType::H: return m2(s, s, s, -s);
    case GateType::S: return phase_gate(M_PI / 2);
    case GateType::P:
    case GateType::U1: return phase_gate(p(g, 0));
    case GateType::U2: return u3(M_PI / 2, p(g, 0), p(g, 1));
    case GateType::U3: return u3(p(g, 0), p(g, 1), p(g, 2));
    // The rightmost factor rz(p3) acts first, then ry(p2), then rz(p1), all times the global phase
    // e^(i·p0).
    case GateType::U4: return std::exp(i1 * p(g, 0)) * rz(p(g, 1)) * ry(p(g, 2)) * rz(p(g, 3));
    case GateType::RPHI: return rphi(p(g, 0), p(g, 1));
    // The 2x2 block is the bit flip, applied on the second listed target when the first is 1.
    case GateType::CNOT: return controlled_on_second(m2(0, 1, 1, 0));
    case GateType::CZ: return controlled_on_second(m2(1, 0, 0, -1));
    case GateType::CP: return controlled_on_second(phase_gate(p(g, 0)));
    case GateType::ORACLE: return g.matrix(false);  // the oracle's own matrix, first listed qubit = bit 0
    // Any kind without a formula here aborts the test with its name, rather than being compared
    // against a wrong matrix.
    default: throw std::runtime_error("test: no reference matrix for " + g.name());
    }
}

// Qubits not in `qubits` make the call throw. Every gate's targets and controls must be listed,
// and each qubit appears once so that bit positions are well defined.
MatrixXcd product_unitary(const std::vector<QGate> &gates, const Qubits &qubits) {
    const auto bit_of = [&](std::uint64_t q) {
        const auto it = std::find(qubits.begin(), qubits.end(), q);
        if (it == qubits.end()) throw std::runtime_error("test: gate on a qubit outside the list");
        // The bit of a qubit is its index in the list. For qubits {4, 1}, qubit 1 is bit 1.
        return static_cast<int>(it - qubits.begin());
    };
    // With n listed qubits the space has 2^n basis states, e.g. 4 for two qubits.
    const long dim = 1L << qubits.size();
    MatrixXcd u = MatrixXcd::Identity(dim, dim);
    for (const QGate &g : gates) {
        MatrixXcd local = local_matrix(g);
        // A dagger flag is applied by taking the conjugate transpose of the local matrix before it
        // is embedded.
        if (g.is_dagger()) local = local.adjoint().eval();
        const Qubits targets = g.target_qubits();
        long control_mask = 0;
        // All control bits are OR-ed into one mask, so a column passes only when every control bit
        // is 1.
        for (const auto c : g.control_qubits()) control_mask |= 1L << bit_of(c);
        std::vector<int> bits;
        for (const auto t : targets) bits.push_back(bit_of(t));
        // The full matrix G: on a column x whose controls are all 1, the target bits of x go
        // through the local matrix; every other column is left alone.
        MatrixXcd full = MatrixXcd::Zero(dim, dim);
        for (long x = 0; x < dim; ++x) {
            if ((x & control_mask) != control_mask) {
                // Columns with some control at 0 map to themselves.
                full(x, x) = 1;
                continue;
            }
            // `in` is the local basis index formed from the target bits (target k → local bit k).
            // `rest` is x with those bits cleared.
            long in = 0, rest = x;
            for (std::size_t k = 0; k < bits.size(); ++k) {
                // Example: targets {1}, x = 2 (binary 10). Bit 1 is set, so in = 1 and rest = 0.
                if ((x >> bits[k]) & 1) in |= 1L << k;
                rest &= ~(1L << bits[k]);
            }
            // Each local output index is written back into the target bits on top of `rest`.
            // Continuing the example, out = 0 gives y = 0, so full(0, 2) = local(0, 1).
            for (long out = 0; out < local.rows(); ++out) {
                long y = rest;
                for (std::size_t k = 0; k < bits.size(); ++k)
                    if ((out >> k) & 1) y |= 1L << bits[k];
                full(y, x) = local(out, in);
            }
        }
        // Later gates multiply from the left, so the product is in application order. `eval`
        // avoids aliasing u on both sides.
        u = (full * u).eval();
    }
    return u;
}

::testing::AssertionResult equal_up_to_phase(const MatrixXcd &a, const MatrixXcd &b, double tol) {
    // Matrices of different shapes never match, whatever the phase.
    if (a.rows() != b.rows() || a.cols() != b.cols()) return ::testing::AssertionFailure() << "shapes differ";
    Eigen::Index r = 0, c = 0;
    // The phase is read at the largest entry of b, where the ratio a/b is best conditioned.
    b.cwiseAbs().maxCoeff(&r, &c);
    // If a is near zero where b peaks, no phase can relate them. This also catches an all-zero b,
    // whose max lands at (0, 0).
    if (std::abs(a(r, c)) < 1e-12) return ::testing::AssertionFailure() << "no common entry\n" << a << "\n\n" << b;
    const cplx phase = a(r, c) / b(r, c);
    // The ratio is normalised to unit modulus before the comparison. Separately, its modulus must
    // be within tol of 1, so a scaled copy of b fails. Example: a = i·b gives phase i and
    // deviation 0.
    const double deviation = (a - (phase / std::abs(phase)) * b).cwiseAbs().maxCoeff();
    if (deviation < tol && std::abs(std::abs(phase) - 1) < tol) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "deviation " << deviation << "\n" << a << "\n\nexpected (up to phase)\n" << b;
}

// The same seed gives the same matrix from the same standard library. n must be positive.
MatrixXcd random_unitary(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    MatrixXcd z(n, n);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) z(r, c) = cplx(normal(rng), normal(rng));
    Eigen::HouseholderQR<MatrixXcd> qr(z);
    // Multiplying by the identity turns the Householder sequence into a dense n×n matrix.
    return qr.householderQ() * MatrixXcd::Identity(n, n);
}

// `make_source` slices this many leading angles from its input. Kinds not listed carry none.
int angle_count(GateType kind) {
    switch (kind) {
    case GateType::P: case GateType::RX: case GateType::RY: case GateType::RZ: case GateType::U1:
    case GateType::CP: case GateType::RXX: case GateType::RYY: case GateType::RZZ: case GateType::RZX:
    case GateType::CRX: case GateType::CRY: case GateType::CRZ: case GateType::GATE_TYPE_50:
        return 1;
    case GateType::RPHI: case GateType::U2: case GateType::GATE_TYPE_49: case GateType::GATE_TYPE_51:
        return 2;
    case GateType::U3: case GateType::GATE_TYPE_52:
        return 3;
    case GateType::U4: case GateType::CU:
        return 4;
    default:
        return 0;
    }
}

namespace {

/// The one-qubit kind behind a one-control kind (38 to 52, without 45); GATE_UNDEFINED otherwise.
GateType base_of_controlled(GateType kind) {
    // Dispatches on the numeric kind value, so the mapping follows the enum's numbering rather
    // than its names.
    switch (Arvane3::gate_type_value(kind)) {
    case 38: return GateType::Y;
    case 39: return GateType::X1;
    case 40: return GateType::Y1;
    case 41: return GateType::Z1;
    case 42: return GateType::H;
    case 43: return GateType::T;
    case 44: return GateType::S;
    case 46: return GateType::RX;
    case 47: return GateType::RY;
    case 48: return GateType::RZ;
    case 49: return GateType::RPHI;
    case 50: return GateType::U1;
    case 51: return GateType::U2;
    case 52: return GateType::U3;
    // Values outside 38–52, and 45 itself, have no one-qubit base here.
    default: return GateType::GATE_UNDEFINED;
    }
}

} // namespace

bool is_two_qubit(GateType kind) {
    const int v = Arvane3::gate_type_value(kind);
    // Covers values 24–36 and 38–52; 37 and everything else count as one-qubit.
    return (v >= 24 && v <= 36) || (v >= 38 && v <= 52);
}

SourceGate make_source(GateType kind, const std::vector<double> &angles, std::uint64_t q0, std::uint64_t q1) {
    // `angles` must hold at least angle_count(kind) values. Four is enough for every kind.
    const std::vector<double> params(angles.begin(), angles.begin() + angle_count(kind));
    const GateType base = base_of_controlled(kind);
    if (base != GateType::GATE_UNDEFINED) {
        // q1 is the target and q0 the control of the base kind, giving the library a gate whose
        // matrix it can produce.
        QGate reference = Arvane3::gate_implementation.implement(base, {q1}, {q0}, params);
        QGate input = reference;
        // The input keeps the reference's qubits and angles and only changes its kind, so both
        // describe the same operation.
        input.set_gate_type(kind);
        return {input, reference};
    }
    if (kind == GateType::ORACLE) {
        // Seed 7 is fixed, so every ORACLE source carries the same 4x4 unitary and failures
        // reproduce.
        QGate g = Arvane3::make_oracle_gate({q0, q1}, random_unitary(4, 7));
        return {g, g};
    }
    // Non-controlled two-qubit kinds act on (q0, q1) with no controls. Everything else acts on q0
    // alone.
    const Qubits targets = is_two_qubit(kind) ? Qubits{q0, q1} : Qubits{q0};
    QGate g = Arvane3::gate_implementation.implement(kind, targets, {}, params);
    return {g, g};
}

std::vector<GateType> convertible_kinds() {
    std::vector<GateType> kinds;
    // Of the 51 values 2–52, the six skipped below are left out, leaving 45 kinds.
    for (int v = 2; v <= 52; ++v) {
        const GateType k = static_cast<GateType>(v);
        if (v == 12 || v == 22 || v == 23 || v == 28 || v == 37 || v == 45) continue;
        kinds.push_back(k);
    }
    return kinds;
}

const std::vector<Row> &registration_rows() {
    using G = GateType;
    // Built once on first use and shared by every caller. Row order within a source is the order
    // the registry test expects.
    static const std::vector<Row> rows = {
        {1, G::U3, {G::RZ, G::RX}, Arvane3::translate_u3_to_rz_rx},
        {2, G::U3, {G::U4}, Arvane3::translate_u3_to_u4},
        {3, G::H, {G::RZ, G::X1}, Arvane3::translate_h_to_rz_x1},
        {4, G::S, {G::RZ}, Arvane3::translate_s_z1_to_rz},
        {5, G::T, {G::RZ}, Arvane3::translate_t_to_rz},
        {6, G::P, {G::RZ}, Arvane3::translate_p_to_rz},
        {7, G::X, {G::X1}, Arvane3::translate_x_to_x1},
        {8, G::Y, {G::RZ, G::X1}, Arvane3::translate_y_to_rz_x1},
        {9, G::Z, {G::RZ}, Arvane3::translate_z_to_rz},
        {10, G::I, {G::U1}, Arvane3::translate_i_to_u1},
        {11, G::U3, {G::RPHI, G::RZ}, Arvane3::translate_u3_to_rphi_rz},
        {12, G::Y1, {G::RZ, G::X1}, Arvane3::translate_y1_to_rz_x1},
        {13, G::Z1, {G::RZ}, Arvane3::translate_s_z1_to_rz},
        {14, G::RX, {G::RZ, G::X1}, Arvane3::translate_rx_to_rz_x1},
        {15, G::RY, {G::RZ, G::X1}, Arvane3::translate_ry_to_rz_x1},
        {16, G::RPHI, {G::U3}, Arvane3::translate_rphi_to_u3},
        {17, G::RZ, {G::U1}, Arvane3::translate_rz_p_to_u1},
        {18, G::Z, {G::U1}, Arvane3::translate_z_to_u1},
        {19, G::T, {G::U1}, Arvane3::translate_t_to_u1},
        {20, G::P, {G::U1}, Arvane3::translate_rz_p_to_u1},
        {21, G::S, {G::U1}, Arvane3::translate_s_to_u1},
        {22, G::U1, {G::U3}, Arvane3::translate_u1_to_u3},
        {23, G::U2, {G::U3}, Arvane3::translate_u2_to_u3},
        {24, G::U4, {G::U3}, Arvane3::translate_u4_to_u3},
        {25, G::Y, {G::U3}, Arvane3::translate_y_to_u3},
        {26, G::RY, {G::U3}, Arvane3::translate_ry_to_u3},
        {27, G::X, {G::U3}, Arvane3::translate_x_to_u3},
        {28, G::RX, {G::U3}, Arvane3::translate_rx_to_u3},
        {29, G::H, {G::U2}, Arvane3::translate_h_to_u2},
        {30, G::X, {G::RX}, Arvane3::translate_x_to_rx},
        {31, G::X1, {G::RX}, Arvane3::translate_x1_to_rx},
        {32, G::Y, {G::RY}, Arvane3::translate_y_to_ry},
        {33, G::H, {G::RX, G::RY}, Arvane3::translate_h_to_rx_ry},
        {34, G::GATE_TYPE_42, {G::CNOT, G::H, G::P}, Arvane3::translate_ch_to_cx_h_p},
        {35, G::GATE_TYPE_50, {G::CNOT, G::U1}, Arvane3::translate_cu1_to_cx_u1},
        {36, G::GATE_TYPE_51, {G::CNOT, G::U1, G::U3}, Arvane3::translate_cu2_to_cx_u1_u3},
        {37, G::GATE_TYPE_52, {G::CNOT, G::U1, G::U3}, Arvane3::translate_cu3_to_cx_u1_u3},
        {38, G::CU, {G::CNOT, G::P, G::U3}, Arvane3::translate_cu_to_cx_p_u3},
        {39, G::CP, {G::CNOT, G::P}, Arvane3::translate_cp_ct_cs_to_cx_p},
        {40, G::GATE_TYPE_43, {G::CNOT, G::P}, Arvane3::translate_cp_ct_cs_to_cx_p},
        {41, G::GATE_TYPE_44, {G::CNOT, G::P}, Arvane3::translate_cp_ct_cs_to_cx_p},
        {42, G::GATE_TYPE_38, {G::CNOT, G::P}, Arvane3::translate_cy_to_cx_p},
        {43, G::CZ, {G::CNOT, G::H}, Arvane3::translate_cz_to_cx_h},
        {44, G::CRX, {G::CNOT, G::U1, G::U3}, Arvane3::translate_crx_cx1_to_cx_u1_u3},
        {45, G::GATE_TYPE_39, {G::CNOT, G::U1, G::U3}, Arvane3::translate_crx_cx1_to_cx_u1_u3},
        {46, G::CRY, {G::CNOT, G::RY}, Arvane3::translate_cry_cy1_to_cx_ry},
        {47, G::GATE_TYPE_40, {G::CNOT, G::RY}, Arvane3::translate_cry_cy1_to_cx_ry},
        {48, G::CRZ, {G::CNOT, G::RZ}, Arvane3::translate_crz_cz1_to_cx_rz},
        {49, G::GATE_TYPE_41, {G::CNOT, G::RZ}, Arvane3::translate_crz_cz1_to_cx_rz},
        {50, G::GATE_TYPE_49, {G::ORACLE}, Arvane3::translate_crphi_to_oracle},
        {51, G::RXX, {G::CNOT, G::RZ, G::H}, Arvane3::translate_rxx_to_cx_rz_h},
        {52, G::RYY, {G::CNOT, G::RX, G::RZ}, Arvane3::translate_ryy_to_cx_rx_rz},
        {53, G::RZX, {G::CNOT, G::RZ, G::H}, Arvane3::translate_rzx_to_cx_rz_h},
        {54, G::RZZ, {G::CNOT, G::RZ}, Arvane3::translate_rzz_to_cx_rz},
        {55, G::ISWAP, {G::CNOT, G::S, G::H}, Arvane3::translate_iswap_to_cx_s_h},
        {56, G::SQISWAP, {G::CZ, G::RZ, G::X1}, Arvane3::translate_sqiswap_to_cz_rz_x1},
        {57, G::SWAP, {G::CNOT}, Arvane3::translate_swap_to_cx},
        {58, G::CNOT, {G::CZ, G::RZ, G::X1}, Arvane3::translate_cx_to_cz_rz_x1},
        {59, G::CNOT, {G::CP, G::U3}, Arvane3::translate_cx_to_cp_u3},
        {60, G::ORACLE, {G::CZ, G::U4}, Arvane3::translate_oracle_to_cx_u4},
    };
    // Some converters appear in several rows (e.g. translate_s_z1_to_rz for S and Z1), so a
    // converter does not identify a row by itself.
    return rows;
}

// Sorting puts the qubits in the order the source gate's matrix is compared over in the conversion
// tests.
Qubits sorted_qubits(const QGate &g) {
    Qubits q = g.qubits();
    std::sort(q.begin(), q.end());
    return q;
}

} // namespace ctest
