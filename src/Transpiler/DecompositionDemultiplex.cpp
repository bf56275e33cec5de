// Demultiplexing of a pair of unitaries for the quantum Shannon decomposition:
// diag(U1, U2) = (I ⊗ V)·(D ⊕ Dᴴ)·(I ⊗ W), from the eigen-decomposition of U1·U2ᴴ.
#include "Transpiler/Decomposition.h"
#include "Transpiler/DecompositionDetail.h"

#include "Core/Utilities/Error.h"
#include "Utils/DecompositionMath.h"
#include "Utils/UniformlyControlledGates.h"

#include <Eigen/Eigenvalues>

#include <cmath>
#include <complex>
#include <iostream>
#include <stdexcept>

namespace Arvane3 {

using namespace detail;

using Eigen::MatrixXcd;
using cplx = std::complex<double>;

// Needs exactly two blocks of equal size; the last entry of qubits is the target and the others
// are controls. Writing u1 = V·D·W and u2 = V·Dᴴ·W gives u1·u2ᴴ = V·D²·Vᴴ, so V holds the
// eigenvectors of m and each entry of d is a square root of an eigenvalue.
QCircuit QSDecomposition::_qs_demultiplex(const std::vector<MatrixXcd> &blocks, const std::vector<std::size_t> &qubits) {
    if (blocks.size() != 2) throw std::runtime_error("um_vec size != 2 ");
    const MatrixXcd &u1 = blocks[0];
    const MatrixXcd &u2 = blocks[1];
    const MatrixXcd m = u1 * u2.adjoint();

    MatrixXcd v;
    Eigen::VectorXcd d;
    const MatrixXcd m_adj = m.adjoint();
    // The exact Hermitian test selects the self-adjoint solver, whose eigenvalues are real; a
    // negative one, such as −1, yields d = i. Otherwise m, a product of unitaries, is normal, so
    // its Schur form T is diagonal up to rounding and its diagonal holds the eigenvalues.
    if ((m.real().array() == m_adj.real().array()).all() && (m.imag().array() == m_adj.imag().array()).all()) {
        Eigen::SelfAdjointEigenSolver<MatrixXcd> solver(m, Eigen::ComputeEigenvectors);
        v = solver.eigenvectors();
        d.resize(solver.eigenvalues().size());
        for (Eigen::Index i = 0; i < d.size(); ++i) d(i) = std::sqrt(cplx(solver.eigenvalues()(i), 0.0));
    } else {
        Eigen::ComplexSchur<MatrixXcd> schur(m, true);
        v = schur.matrixU();
        const MatrixXcd &t = schur.matrixT();
        d.resize(t.rows());
        for (Eigen::Index i = 0; i < d.size(); ++i) d(i) = sqrt_upper(t(i, i));
    }
    if (v.rows() != v.cols() || !v.isUnitary(1e-6)) {
        std::cout << "need closest unitary" << std::endl;
        v = detail::closest_unitary(v);
    }
    // Since D is a unitary diagonal, u2 = V·Dᴴ·W solves to W = D·Vᴴ·u2.
    const MatrixXcd w = d.asDiagonal() * v.adjoint() * u2;

    const bool ok = v.rows() == v.cols() && v.isUnitary(1e-6) && w.rows() == w.cols() && w.isUnitary(1e-6) &&
                    elementwise_close(u1, v * d.asDiagonal() * w, check_tolerance) &&
                    elementwise_close(u2, v * d.conjugate().asDiagonal() * w, check_tolerance);
    if (!ok) ARVANE_ERROR_AND_THROW_AT("Decomposition", 560, std::runtime_error, "Demultiplexing of unitary not correct!");

    const std::vector<std::size_t> controls(qubits.begin(), qubits.end() - 1);
    const std::size_t target = qubits.back();
    QCircuit c1 = _decompose(w, controls);
    std::vector<double> phi(static_cast<std::size_t>(d.size()));
    // The angle is chosen so that diag(e^{-iφ/2}, e^{iφ/2}) equals diag(d, d̄) on the target: d =
    // i gives arg π/2 and φ = −π.
    for (Eigen::Index i = 0; i < d.size(); ++i) phi[i] = -2 * arg(d(i));
    QCircuit c2 = uc_rz_circuit(controls, target, phi);
    QCircuit c3 = _decompose(v, controls);
    QCircuit out;
    // W comes first in the circuit, so it acts first, matching the product V·D·W.
    out << std::move(c1) << std::move(c2) << std::move(c3);
    return out;
}

} // namespace Arvane3
