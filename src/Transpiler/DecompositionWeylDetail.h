#pragma once
// Small helpers shared by the Weyl decomposition's source files (not part of the public API).
#include <Eigen/Core>

#include <cmath>
#include <complex>

namespace Arvane3::weyl_detail {

/// f ← f·m for a 2x2 factor kept in a dynamic matrix, without a heap temporary.
inline void mul_right(Eigen::MatrixXcd &f, const Eigen::Matrix2cd &m) {
    const Eigen::Matrix2cd t = Eigen::Matrix2cd(f) * m;
    f = t;
}

/// f ← m·f for a 2x2 factor kept in a dynamic matrix, without a heap temporary.
inline void mul_left(const Eigen::Matrix2cd &m, Eigen::MatrixXcd &f) {
    const Eigen::Matrix2cd t = m * Eigen::Matrix2cd(f);
    f = t;
}

/// The RX, RY and RZ gate matrices.
inline Eigen::Matrix2cd rx(double t) {
    const double c = std::cos(t / 2), s = std::sin(t / 2);
    Eigen::Matrix2cd m;
    m << c, std::complex<double>(0, -s), std::complex<double>(0, -s), c;
    return m;
}
inline Eigen::Matrix2cd ry(double t) {
    const double c = std::cos(t / 2), s = std::sin(t / 2);
    Eigen::Matrix2cd m;
    m << c, -s, s, c;
    return m;
}
inline Eigen::Matrix2cd rz(double t) {
    const double c = std::cos(t / 2), s = std::sin(t / 2);
    Eigen::Matrix2cd m;
    m << std::complex<double>(c, -s), 0, 0, std::complex<double>(c, s);
    return m;
}

} // namespace Arvane3::weyl_detail
