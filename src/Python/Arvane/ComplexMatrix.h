#pragma once
// Conversions between NumPy complex arrays and the core's dense complex matrices.
#include <pybind11/numpy.h>

#include <Eigen/Core>
#include <complex>

namespace Arvane3 {

using ComplexArray = pybind11::array_t<std::complex<double>, pybind11::array::forcecast>;

/// A new complex128 array holding the matrix, row by row.
inline ComplexArray to_numpy(const Eigen::MatrixXcd &matrix) {
    ComplexArray out({matrix.rows(), matrix.cols()});
    auto view = out.mutable_unchecked<2>();
    for (Eigen::Index r = 0; r < matrix.rows(); ++r)
        for (Eigen::Index c = 0; c < matrix.cols(); ++c) view(r, c) = matrix(r, c);
    return out;
}

/// The matrix of a two-dimensional array (any layout, any numeric dtype); other shapes are
/// refused with ValueError.
inline Eigen::MatrixXcd to_matrix(const ComplexArray &array) {
    if (array.ndim() != 2) throw pybind11::value_error("a matrix must be a two-dimensional array");
    auto view = array.unchecked<2>();
    Eigen::MatrixXcd matrix(view.shape(0), view.shape(1));
    for (pybind11::ssize_t r = 0; r < view.shape(0); ++r)
        for (pybind11::ssize_t c = 0; c < view.shape(1); ++c) matrix(r, c) = view(r, c);
    return matrix;
}

} // namespace Arvane3
