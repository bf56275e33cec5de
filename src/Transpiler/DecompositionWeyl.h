#pragma once
// Weyl (KAK) decomposition of two-qubit unitaries.
//
//   U = e^(i·global_phase) · (after_high ⊗ after_low) · exp(i·(a·XX + b·YY + c·ZZ)) · (before_high ⊗ before_low)
//
// The first Kronecker factor acts on the more significant bit of the 4x4 index. Only Eigen's core
// module is included here; the eigen-solvers live in the implementation files.
#include <Eigen/Core>

#include <tuple>

namespace Arvane3 {

/// Angles of a one-qubit unitary: m = e^(i·phase)·R1(phi)·RY(theta)·R1(lambda), where R1 is RZ
/// for `zyz_angles` and RX for `xyx_angles`.
struct EulerAngles {
    double theta = 0;
    double phi = 0;
    double lambda = 0;
    double phase = 0;
};

EulerAngles zyz_angles(const Eigen::Matrix2cd &m);
EulerAngles xyx_angles(const Eigen::Matrix2cd &m);

/// The common value x for which (x, x, x) approximates the Weyl point (u, v, w).
double partial_swap_coordinate(double u, double v, double w);

/// fmod whose result is never negative.
double positive_mod(double x, double m);

/// into_magic: M⁻¹·u·M; otherwise M·u·M⁻¹, with M the (unnormalised) magic basis.
Eigen::Matrix4cd magic_basis_transform(const Eigen::Matrix4cd &u, bool into_magic);

/// Splits u = e^(i·phase)·(L ⊗ R) into L and R of determinant 1 and the phase.
std::tuple<Eigen::Matrix2cd, Eigen::Matrix2cd, double> decompose_two_qubit_product_gate(const Eigen::Matrix4cd &u);

class WeylDecomposition {
public:
    double a = 0;
    double b = 0;
    double c = 0;
    double global_phase = 0;
    Eigen::MatrixXcd after_high;
    Eigen::MatrixXcd after_low;
    Eigen::MatrixXcd before_high;
    Eigen::MatrixXcd before_low;
    bool flipped = false;

    WeylDecomposition() = default;
    explicit WeylDecomposition(const Eigen::MatrixXcd &unitary);

    /// Decomposes the leading 4x4 block of `unitary`; runs once per object.
    void compute(const Eigen::MatrixXcd &unitary);

    /// m2 = p·diag(d)·pᵀ with p real orthogonal, for a complex symmetric unitary m2. Returns
    /// whether an attempt passed the accuracy test; otherwise p and d hold the last attempt.
    static bool diagonalize_complex_symmetric(const Eigen::Matrix4cd &m2, Eigen::Matrix4cd &p,
                                              Eigen::Vector4cd &d);

    /// 1.0 when the point (a, b, c) lies within the specialisation fidelity of (p, q, r), else 0.0.
    double is_close_point(double p, double q, double r) const;

    void specialize_identity();
    void specialize_swap();
    void specialize_partial_swap();
    void specialize_partial_swap_flip();
    void specialize_controlled();
    void specialize_mirror_controlled();
    void specialize_equal_ab();
    void specialize_equal_bc();
    void specialize_opposite_bc();

private:
    void reduce_to_chamber(double cs[3]);
    void specialize();
};

} // namespace Arvane3
