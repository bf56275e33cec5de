#include "TestMatrices.h"

#include <Eigen/QR>

namespace dtest {

/// Haar-distributed random unitary of size n (QR of a complex Gaussian matrix, phases fixed).
MatrixXcd haar_unitary(int n, std::mt19937_64 &rng) {
    std::normal_distribution<double> normal(0, 1);
    MatrixXcd z(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) z(i, j) = cplx(normal(rng), normal(rng)) / std::sqrt(2.0);
    Eigen::HouseholderQR<MatrixXcd> qr(z);
    MatrixXcd q = qr.householderQ();
    const MatrixXcd r = qr.matrixQR().triangularView<Eigen::Upper>();
    for (int j = 0; j < n; ++j) {
        const cplx d = r(j, j);
        q.col(j) *= d / std::abs(d);
    }
    return q;
}

/// Kronecker product with the first factor on the more significant bits.
MatrixXcd kron(const MatrixXcd &a, const MatrixXcd &b) {
    MatrixXcd k(a.rows() * b.rows(), a.cols() * b.cols());
    for (int i = 0; i < a.rows(); ++i)
        for (int j = 0; j < a.cols(); ++j) k.block(i * b.rows(), j * b.cols(), b.rows(), b.cols()) = a(i, j) * b;
    return k;
}

/// exp(i·(a·XX + b·YY + c·ZZ)); the three terms commute, each exp(iθP) = cos θ + i·sin θ·P.
Matrix4cd weyl_interaction(double a, double b, double c) {
    const Matrix4cd id = Matrix4cd::Identity();
    const Matrix4cd xx = kron(pauli_x(), pauli_x());
    const Matrix4cd yy = kron(pauli_y(), pauli_y());
    const Matrix4cd zz = kron(pauli_z(), pauli_z());
    return (std::cos(a) * id + I1 * std::sin(a) * xx) * (std::cos(b) * id + I1 * std::sin(b) * yy) *
           (std::cos(c) * id + I1 * std::sin(c) * zz);
}

/// Largest entry-wise distance between a and b after removing the best global phase of b.
double distance_up_to_phase(const MatrixXcd &a, const MatrixXcd &b) {
    const cplx s = (b.adjoint() * a).trace();
    const cplx ph = std::abs(s) > 0 ? s / std::abs(s) : cplx(1);
    return (a - ph * b).cwiseAbs().maxCoeff();
}

double distance(const MatrixXcd &a, const MatrixXcd &b) { return (a - b).cwiseAbs().maxCoeff(); }

} // namespace dtest
