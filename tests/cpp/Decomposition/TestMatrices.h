#pragma once
// Reference matrices for the decomposition tests, built here from their textbook definitions so
// that the tests do not check the library against itself.
#include <Eigen/Core>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <complex>
#include <random>

namespace dtest {

using cplx = std::complex<double>;
using Eigen::Matrix2cd;
using Eigen::Matrix4cd;
using Eigen::MatrixXcd;

inline const cplx I1(0, 1);

/// Haar-distributed random unitary of size n (QR of a complex Gaussian matrix, phases fixed).
MatrixXcd haar_unitary(int n, std::mt19937_64 &rng);

inline Matrix2cd mat2(cplx a, cplx b, cplx c, cplx d) {
    Matrix2cd m;
    m << a, b, c, d;
    return m;
}

inline Matrix2cd pauli_x() { return mat2(0, 1, 1, 0); }
inline Matrix2cd pauli_y() { return mat2(0, -I1, I1, 0); }
inline Matrix2cd pauli_z() { return mat2(1, 0, 0, -1); }
inline Matrix2cd hadamard() { return mat2(1, 1, 1, -1) / std::sqrt(2.0); }

inline Matrix2cd rx(double t) { return mat2(std::cos(t / 2), -I1 * std::sin(t / 2), -I1 * std::sin(t / 2), std::cos(t / 2)); }
inline Matrix2cd ry(double t) { return mat2(std::cos(t / 2), -std::sin(t / 2), std::sin(t / 2), std::cos(t / 2)); }
inline Matrix2cd rz(double t) { return mat2(std::exp(-I1 * (t / 2)), 0, 0, std::exp(I1 * (t / 2))); }

/// Kronecker product with the first factor on the more significant bits.
MatrixXcd kron(const MatrixXcd &a, const MatrixXcd &b);

/// exp(i·(a·XX + b·YY + c·ZZ)); the three terms commute, each exp(iθP) = cos θ + i·sin θ·P.
Matrix4cd weyl_interaction(double a, double b, double c);

/// Two-qubit matrices (first listed qubit = more significant bit).
inline Matrix4cd cnot() {
    Matrix4cd m = Matrix4cd::Zero();
    m(0, 0) = m(1, 1) = m(2, 3) = m(3, 2) = 1;
    return m;
}
inline Matrix4cd cz() {
    Matrix4cd m = Matrix4cd::Identity();
    m(3, 3) = -1;
    return m;
}
inline Matrix4cd swap() {
    Matrix4cd m = Matrix4cd::Zero();
    m(0, 0) = m(1, 2) = m(2, 1) = m(3, 3) = 1;
    return m;
}
inline Matrix4cd iswap() {
    Matrix4cd m = Matrix4cd::Zero();
    m(0, 0) = m(3, 3) = 1;
    m(1, 2) = m(2, 1) = I1;
    return m;
}
inline Matrix4cd sqrt_swap() {
    Matrix4cd m = Matrix4cd::Zero();
    m(0, 0) = m(3, 3) = 1;
    m(1, 1) = m(2, 2) = (1.0 + I1) / 2.0;
    m(1, 2) = m(2, 1) = (1.0 - I1) / 2.0;
    return m;
}
/// RX(t) on the less significant qubit controlled by the more significant one.
inline Matrix4cd crx(double t) {
    Matrix4cd m = Matrix4cd::Identity();
    m.block<2, 2>(2, 2) = rx(t);
    return m;
}

/// Largest entry-wise distance between a and b after removing the best global phase of b.
double distance_up_to_phase(const MatrixXcd &a, const MatrixXcd &b);

double distance(const MatrixXcd &a, const MatrixXcd &b);

/// Runs f and returns the message of the std::runtime_error it throws ("" when it throws none).
inline std::string runtime_error_message(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

} // namespace dtest
