// Cosine-sine decomposition U = diag(L0, L1)·[C −S; S C]·diag(R0, R1) and the demultiplexing of
// block-diagonal unitaries by repeated cosine-sine steps.
#include "Transpiler/Decomposition.h"
#include "Transpiler/DecompositionDetail.h"

#include "Core/Utilities/Error.h"
#include "Utils/DecompositionMath.h"
#include "Utils/UniformlyControlledGates.h"

#include <Eigen/QR>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>

namespace Arvane3 {

using namespace detail;

namespace {

// The sine of an angle near zero is read off a column of the triangular factor whose length is
// that sine, so it comes out only to about the square root of the machine precision: even for an
// exact unitary the rebuilt matrix may miss by some 1e-8 when such angles cluster (a Fourier
// transform, a permutation close to the identity). A wrong decomposition misses by far more.
constexpr double kCosineSineRounding = 1e-6;

} // namespace

using Eigen::MatrixXcd;
using Eigen::MatrixXd;
using cplx = std::complex<double>;

MatrixXcd detail::closest_unitary(const MatrixXcd &m) {
    // The two-sided Jacobi SVD gives the same factors as any other SVD here (P·Qᴴ is unique for
    // a non-singular m) and is already needed by the cosine-sine step.
    Eigen::JacobiSVD<MatrixXcd> svd(m, Eigen::ComputeThinU | Eigen::ComputeThinV);
    return svd.matrixU() * svd.matrixV().adjoint();
}

void QSDecomposition::_cosine_sine_decomposition(const MatrixXcd &U, MatrixXcd &L0, MatrixXcd &L1,
                                                 std::vector<double> &theta, MatrixXcd &R0, MatrixXcd &R1) {
    const std::int32_t h = static_cast<std::int32_t>(U.rows() / 2);
    const MatrixXcd u00 = U.topLeftCorner(h, h);
    const MatrixXcd u01 = U.topRightCorner(h, h);
    const MatrixXcd u10 = U.bottomLeftCorner(h, h);
    const MatrixXcd u11 = U.bottomRightCorner(h, h);

    // SVD of the top-left block, its triplets reversed so that the cosines increase.
    Eigen::JacobiSVD<MatrixXcd> svd(u00, Eigen::ComputeFullU | Eigen::ComputeFullV);
    L0.resize(h, h);
    MatrixXcd qr_(h, h);
    Eigen::VectorXd c(h);
    for (std::int32_t j = 0; j < h; ++j) {
        L0.col(j) = svd.matrixU().col(h - 1 - j);
        qr_.col(j) = svd.matrixV().col(h - 1 - j);
        c(j) = svd.singularValues()(h - 1 - j);
    }
    R0 = qr_.adjoint();

    Eigen::HouseholderQR<MatrixXcd> qr(u10 * qr_);
    L1 = qr.householderQ();
    MatrixXcd rc = qr.matrixQR().triangularView<Eigen::Upper>();

    // Make the diagonal of the triangular factor real, moving its phases into L1.
    if ((rc.imag().cwiseAbs().array() > 1e-12).any()) {
        for (std::int32_t i = 0; i < h; ++i) {
            const cplx z = rc(i, i);
            const double mod = modulus(z);
            if (mod > 1e-11) {
                const cplx p = std::conj(z) / mod;
                rc(i, i) = z * p;
                L1.col(i) /= p;
            }
        }
    }
    MatrixXd s = rc.real();
    for (std::int32_t j = 0; j < h; ++j) {
        if (s(j, j) < 0) {
            s(j, j) = -s(j, j);
            L1.col(j) = -L1.col(j);
        }
    }

    // Each row of R1 is taken from the block whose diagonal factor is the larger of the two, so
    // the division stays away from zero.
    R1 = MatrixXcd::Zero(h, h);
    for (std::int32_t j = 0; j < h; ++j) {
        if (s(j, j) > c(j))
            R1.row(j) = -(L0.col(j).adjoint() * u01) / s(j, j);
        else
            R1.row(j) = (L1.col(j).adjoint() * u11) / c(j);
    }
    for (std::int32_t j = 0; j < h; ++j) theta.push_back(std::atan2(s(j, j), c(j)));

    const MatrixXcd cm = c.cast<cplx>().asDiagonal();
    const MatrixXcd sm = s.cast<cplx>();
    MatrixXcd rebuilt(2 * h, 2 * h);
    rebuilt.topLeftCorner(h, h) = L0 * cm * R0;
    rebuilt.topRightCorner(h, h) = L0 * (-sm) * R1;
    rebuilt.bottomLeftCorner(h, h) = L1 * sm * R0;
    rebuilt.bottomRightCorner(h, h) = L1 * cm * R1;
    if (!elementwise_close(rebuilt, U, check_tolerance + kCosineSineRounding))
        ARVANE_ERROR_AND_THROW_AT("Decomposition", 433, std::runtime_error, "csd fail!");
}

QCircuit QSDecomposition::_csd_demultiplex(const std::vector<MatrixXcd> &blocks, const std::vector<std::size_t> &qubits) {
    QCircuit out;
    std::vector<MatrixXcd> right;
    std::vector<MatrixXcd> left;
    std::vector<double> angles;
    for (const MatrixXcd &block : blocks) {
        MatrixXcd l0, l1, r0, r1;
        std::vector<double> theta;
        _cosine_sine_decomposition(block, l0, l1, theta, r0, r1);
        right.push_back(std::move(r0));
        right.push_back(std::move(r1));
        for (double t : theta) angles.push_back(2 * t);
        left.push_back(std::move(l0));
        left.push_back(std::move(l1));
    }
    out << _demultiplex(right, qubits);

    const std::int32_t n = static_cast<std::int32_t>(qubits.size());
    const std::int32_t position = n - detail::truncated_log2(right.size());
    const std::size_t target = qubits.at(static_cast<std::size_t>(position));
    std::vector<std::size_t> controls = qubits;
    controls.erase(std::find(controls.begin(), controls.end(), target));
    out << uc_ry_circuit(controls, target, angles);

    out << _demultiplex(left, qubits);
    return out;
}

} // namespace Arvane3
