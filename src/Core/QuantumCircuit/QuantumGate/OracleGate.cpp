#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"

#include "Core/Utilities/Error.h"

#include <Eigen/Dense>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>
#include <system_error>

namespace Arvane3 {

namespace {

// The figure with three significant digits, or with as many more as it takes to read above the
// tolerance: a matrix refused just above it must not read as at it.
std::string figure_above(double distance, double tolerance) {
    for (int digits = 3; digits < 17; ++digits) {
        const std::string text = fmt::format("{:.{}g}", distance, digits);
        double read = 0.0;
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), read);
        if (parsed.ec == std::errc() && read > tolerance) return text;
    }
    return fmt::format("{:.17g}", distance);  // reads back as the figure itself
}

// The first column whose squared norm gives the review no figure, which is then infinite: zero,
// so small that 1 over it overflows, or so large that it overflows itself (entries of about
// 1e154 and more); -1 for none.
Eigen::Index column_without_figure(const UnitarityReview &review) {
    for (Eigen::Index c = 0; c < review.gram.cols(); ++c) {
        const double squared_norm = review.gram(c, c).real();
        if (!(squared_norm > 0.0) || std::isinf(squared_norm) ||
            (squared_norm < 1.0 && std::isinf((1.0 - squared_norm) / squared_norm)))
            return c;
    }
    return -1;
}

// "Non-unitary matrix for QOracle-gate." followed by what is wrong with the matrix.
std::string non_unitary_message(const Eigen::MatrixXcd &matrix, const UnitarityReview &review) {
    std::string text = "Non-unitary matrix for QOracle-gate.";
    if (matrix.rows() != matrix.cols()) {
        return text + fmt::format(" The matrix is {} x {}, not square.", matrix.rows(), matrix.cols());
    }
    if (!matrix.allFinite()) return text + " An entry of the matrix is not a finite number.";
    if (const Eigen::Index c = column_without_figure(review); c >= 0) {
        const double squared_norm = review.gram(c, c).real();
        if (std::isinf(squared_norm))
            return text + fmt::format(" Column {} of the matrix is too large: its squared norm overflows.", c);
        return text + fmt::format(" Column {} of the matrix has (nearly) no norm: its squared norm is {:.3g}.", c,
                                  squared_norm);
    }
    return text + fmt::format(" M^dagger M differs from the identity by {} (its largest entry of M^dagger M - I, "
                              "relative on the diagonal); the tolerance is {:g}.",
                              figure_above(review.distance, oracle_unitary_tolerance), oracle_unitary_tolerance);
}

// "Error: QOracle matrix size" followed by the size the qubits need and the size given.
std::string size_message(std::size_t qubits, const Eigen::MatrixXcd &matrix) {
    const std::string side = qubits < 64 ? std::to_string(std::uint64_t{1} << qubits) : fmt::format("2^{}", qubits);
    // 2^n for n >= 64 reads "two to the ...".
    const char *article = qubits < 64 ? indefinite_article(std::uint64_t{1} << qubits) : "a";
    return fmt::format("Error: QOracle matrix size: {} {} {} {} x {} matrix, given {} x {}", qubits,
                       qubits == 1 ? "qubit needs" : "qubits need", article, side, side, matrix.rows(),
                       matrix.cols());
}

} // namespace

QGate Oracle(const std::vector<std::uint64_t> &qubits, const Eigen::MatrixXcd &matrix) {
    // One product judges the matrix here and in the gate.
    UnitarityReview review = review_unitarity(matrix);
    if (!review.accepted()) throw std::invalid_argument(non_unitary_message(matrix, review));
    // rows * cols must be 4^n; no matrix that fits in memory matches 32 qubits or more.
    const auto n = qubits.size();
    const auto entries = static_cast<std::uint64_t>(matrix.rows()) * static_cast<std::uint64_t>(matrix.cols());
    if (n >= 32 || entries != (std::uint64_t{1} << (2 * n))) {
        throw std::runtime_error(size_message(n, matrix));
    }
    for (auto q : qubits) {
        if (std::count(qubits.begin(), qubits.end(), q) > 1) {
            ARVANE_ERROR_AND_THROW_AT("QGate", 430, std::invalid_argument, "the QOracle qubit_vector has duplicate members");
        }
    }
    return QGate(matrix, qubits, std::move(review));
}

QGate U4(std::uint64_t qubit, const Eigen::Matrix2cd &matrix) {
    const std::complex<double> u00 = matrix(0, 0), u01 = matrix(0, 1), u10 = matrix(1, 0), u11 = matrix(1, 1);
    const std::complex<double> det = u00 * u11 - u01 * u10;
    const double arg_det = std::arg(det);
    const double alpha = arg_det * 0.5;
    const double beta = (std::arg(u10) + std::arg(u11)) - arg_det;
    const double gamma = 2.0 * std::atan2(std::abs(u10), std::abs(u00));
    const double delta = std::arg(u11) - std::arg(u10);
    return gate_implementation.implement(GateType::U4, {qubit}, {}, {alpha, beta, gamma, delta});
}

QGate U3_from_matrix(std::uint64_t qubit, const Eigen::Matrix2cd &matrix) {
    const std::complex<double> det = matrix(0, 0) * matrix(1, 1) - matrix(1, 0) * matrix(0, 1);
    // det^(-1/2), principal value; real when det is a non-negative real number.
    std::complex<double> s;
    if (det.imag() == 0.0 && det.real() >= 0.0) {
        s = std::pow(det.real(), -0.5);
    } else {
        s = std::exp(-0.5 * std::complex<double>(std::log(std::abs(det)), std::arg(det)));
    }
    const Eigen::Matrix2cd v = s * matrix;  // det v = 1
    const double theta = 2.0 * std::atan2(std::abs(v(1, 0)), std::abs(v(0, 0)));
    const double phi = std::arg(v(1, 1)) + std::arg(v(1, 0));
    const double lambda = std::arg(v(1, 1)) - std::arg(v(1, 0));
    return gate_implementation.implement(GateType::U3, {qubit}, {}, {theta, phi, lambda});
}

} // namespace Arvane3
