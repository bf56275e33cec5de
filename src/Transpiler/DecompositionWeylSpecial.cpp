// Euler angles of one-qubit unitaries and the specialisations that move a Weyl point onto a
// nearby special family (identity, SWAP, partial SWAP, controlled, ...), simplifying the local
// factors applied before the interaction.
#include "Transpiler/DecompositionWeyl.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Transpiler/DecompositionWeylDetail.h"
#include "Utils/DecompositionMath.h"

#include <cmath>
#include <complex>

namespace Arvane3 {

using namespace detail;

using Eigen::Matrix2cd;
using cplx = std::complex<double>;
using weyl_detail::rx;
using weyl_detail::ry;
using weyl_detail::rz;

// Reads the angles from the first column and the diagonal: theta from the moduli of m(1,0) and
// m(0,0), phi and lambda from sums and differences of entry arguments, and the phase from the
// determinant.
EulerAngles zyz_angles(const Matrix2cd &m) {
    const cplx det = m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
    EulerAngles e;
    // When |m(1,0)| equals |m(0,0)|, atan2 gives π/4, so theta is π/2.
    e.theta = 2 * std::atan2(modulus(m(1, 0)), modulus(m(0, 0)));
    e.phi = arg(m(1, 1)) + arg(m(1, 0)) - arg(det);
    e.lambda = arg(m(1, 1)) - arg(m(1, 0));
    // Half the determinant's argument is the phase, so that m divided by e^(i·phase) has
    // determinant 1.
    e.phase = arg(det) / 2;
    return e;
}

EulerAngles xyx_angles(const Matrix2cd &m) {
    // m conjugated by the Hadamard matrix turns X rotations into Z rotations.
    Matrix2cd h;
    // These entries are 2·H·m·H, with H the normalised Hadamard matrix; the two 1/√2 factors are
    // why h is halved on the next line.
    h << m(0, 0) + m(0, 1) + m(1, 0) + m(1, 1), m(0, 0) - m(0, 1) + m(1, 0) - m(1, 1),
         m(0, 0) + m(0, 1) - m(1, 0) - m(1, 1), m(0, 0) - m(0, 1) - m(1, 0) + m(1, 1);
    h *= 0.5;
    const EulerAngles z = zyz_angles(h);
    const double phi = std::fmod(z.phi + kPi + kPi, kTwoPi) - kPi;
    const double lambda = std::fmod(z.lambda + kPi + kPi, kTwoPi) - kPi;
    EulerAngles e;
    e.theta = z.theta;
    e.phi = phi;
    e.lambda = lambda;
    // Half of the change that the reductions above made to phi + lambda is added to the phase.
    e.phase = ((phi + lambda) - z.phi - z.lambda) / 2 + z.phase;
    return e;
}

// Fidelity comes from the trace of one interaction times the other's inverse, with modulus tr
// between 0 and 4. Equal points give da = db = dc = 0, so re = 4, im = 0 and fidelity (16 + 4)/20
// = 1, which returns 1.0.
double WeylDecomposition::is_close_point(double p, double q, double r) const {
    const double da = a - p;
    const double db = b - q;
    const double dc = c - r;
    const double re = 4 * std::cos(db) * std::cos(da) * std::cos(dc);
    const double im = 4 * std::sin(db) * std::sin(da) * std::sin(dc);
    const double tr = std::hypot(re, im);
    const double fidelity = (tr * tr + 4) / 20;
    return fidelity >= 0.999999999 ? 1.0 : 0.0;
}

// With no interaction left, each before factor is multiplied onto the after factor of its own
// qubit, which keeps the product unchanged.
void WeylDecomposition::specialize_identity() {
    a = b = c = 0;
    weyl_detail::mul_right(after_high, Matrix2cd(before_high));
    weyl_detail::mul_right(after_low, Matrix2cd(before_low));
    before_high = Matrix2cd::Identity();
    before_low = Matrix2cd::Identity();
}

// At (π/4, π/4, π/4) the interaction exchanges the qubits, so each before factor joins the other
// qubit's after factor. When c ≤ 0, each also gets an iZ, the phase gains π/2, and flipped is set.
void WeylDecomposition::specialize_swap() {
    const Matrix2cd &iz = pauli_generators().iZ;
    if (c > 0) {
        weyl_detail::mul_right(after_high, Matrix2cd(before_low));
        weyl_detail::mul_right(after_low, Matrix2cd(before_high));
    } else {
        flipped = true;
        global_phase += kHalfPi;
        weyl_detail::mul_right(after_high, iz * Matrix2cd(before_low));
        weyl_detail::mul_right(after_low, iz * Matrix2cd(before_high));
    }
    a = b = c = kQuarterPi;
    before_high = Matrix2cd::Identity();
    before_low = Matrix2cd::Identity();
}

// The interaction with a = b = c commutes with bh ⊗ bh. So bh goes onto both after factors, and
// bh† onto before_low keeps the product.
void WeylDecomposition::specialize_partial_swap() {
    const double x = partial_swap_coordinate(a, b, c);
    a = b = c = x;
    const Matrix2cd bh = before_high;
    weyl_detail::mul_right(after_high, bh);
    weyl_detail::mul_right(after_low, bh);
    weyl_detail::mul_left(bh.adjoint(), before_low);
    before_high = Matrix2cd::Identity();
}

// The pattern (x, x, −x) takes the low side's copy of bh conjugated by iZ.
void WeylDecomposition::specialize_partial_swap_flip() {
    const double x = partial_swap_coordinate(a, b, -c);
    a = b = x;
    c = -x;
    const Matrix2cd &iz = pauli_generators().iZ;
    const Matrix2cd bh = before_high;
    weyl_detail::mul_right(after_high, bh);
    weyl_detail::mul_right(after_low, iz * bh * iz);
    weyl_detail::mul_left(iz * bh.adjoint() * iz, before_low);
    before_high = Matrix2cd::Identity();
}

// With b = c = 0, exp(i·a·XX) commutes with RX on either qubit. Each XYX factor's leading RX(phi)
// therefore moves to its own qubit's after factor, and both Euler phases go into global_phase.
void WeylDecomposition::specialize_controlled() {
    b = c = 0;
    const EulerAngles h = xyx_angles(before_high);
    const EulerAngles l = xyx_angles(before_low);
    weyl_detail::mul_right(after_high, rx(h.phi));
    weyl_detail::mul_right(after_low, rx(l.phi));
    before_high = ry(h.theta) * rx(h.lambda);
    before_low = ry(l.theta) * rx(l.lambda);
    global_phase = (l.phase + h.phase) + global_phase;
}

// Each qubit's ZYZ RZ(phi) moves to the other qubit's after factor.
void WeylDecomposition::specialize_mirror_controlled() {
    a = b = kQuarterPi;
    const EulerAngles h = zyz_angles(before_high);
    const EulerAngles l = zyz_angles(before_low);
    weyl_detail::mul_right(after_low, rz(h.phi));
    weyl_detail::mul_right(after_high, rz(l.phi));
    before_high = ry(h.theta) * rz(h.lambda);
    before_low = ry(l.theta) * rz(l.lambda);
    global_phase = (l.phase + h.phase) + global_phase;
}

// RZ(phi) ⊗ RZ(phi) commutes with this family's interaction. It moves onto both after factors, and
// RZ(−phi) on before_low cancels the copy taken from the low qubit.
void WeylDecomposition::specialize_equal_ab() {
    // a and b keep their values: only the factors are brought into the family's form.
    const EulerAngles h = zyz_angles(before_high);
    weyl_detail::mul_right(after_low, rz(h.phi));
    weyl_detail::mul_right(after_high, rz(h.phi));
    before_high = ry(h.theta) * rz(h.lambda);
    weyl_detail::mul_left(rz(-h.phi), before_low);
    global_phase = h.phase + global_phase;
}

// Sets b and c to their mean, then does the same move as specialize_equal_ab with RX in place of
// RZ.
void WeylDecomposition::specialize_equal_bc() {
    const double m = (b + c) / 2;
    b = c = m;
    const EulerAngles h = xyx_angles(before_high);
    weyl_detail::mul_right(after_low, rx(h.phi));
    weyl_detail::mul_right(after_high, rx(h.phi));
    before_high = ry(h.theta) * rx(h.lambda);
    weyl_detail::mul_left(rx(-h.phi), before_low);
    global_phase = h.phase + global_phase;
}

// b = 0.3, c = −0.1 gives b = 0.2, c = −0.2. The low qubit's RX pieces are conjugated by iZ to
// match the sign of c.
void WeylDecomposition::specialize_opposite_bc() {
    b = (b - c) / 2;
    c = -b;
    const Matrix2cd &iz = pauli_generators().iZ;
    const EulerAngles h = xyx_angles(before_high);
    weyl_detail::mul_right(after_low, iz * rx(h.phi) * iz);
    weyl_detail::mul_right(after_high, rx(h.phi));
    before_high = ry(h.theta) * rx(h.lambda);
    weyl_detail::mul_left(iz * rx(-h.phi) * iz, before_low);
    global_phase = h.phase + global_phase;
}

} // namespace Arvane3
