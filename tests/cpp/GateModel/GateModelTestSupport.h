#pragma once
// Shared helpers of the gate-model tests: hand-written matrices, an independent dense reference
// of a gate acting on chosen qubits, and capture of the error line written before a throw.
#include <Eigen/Core>
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace gate_model_test {

using cd = std::complex<double>;
using Qubits = std::vector<std::uint64_t>;
const cd I_UNIT(0.0, 1.0);

/// A matrix written row by row.
inline Eigen::MatrixXcd rows(std::initializer_list<std::initializer_list<cd>> r) {
    Eigen::MatrixXcd m(static_cast<Eigen::Index>(r.size()), static_cast<Eigen::Index>(r.begin()->size()));
    Eigen::Index i = 0;
    for (const auto &row : r) {
        Eigen::Index j = 0;
        for (const auto &v : row) m(i, j++) = v;
        ++i;
    }
    return m;
}

inline Eigen::MatrixXcd kron(const Eigen::MatrixXcd &a, const Eigen::MatrixXcd &b) {
    Eigen::MatrixXcd k(a.rows() * b.rows(), a.cols() * b.cols());
    for (Eigen::Index i = 0; i < a.rows(); ++i)
        for (Eigen::Index j = 0; j < a.cols(); ++j) k.block(i * b.rows(), j * b.cols(), b.rows(), b.cols()) = a(i, j) * b;
    return k;
}

inline ::testing::AssertionResult matrices_near(const Eigen::MatrixXcd &actual, const Eigen::MatrixXcd &expected,
                                                double tol = 1e-12) {
    if (actual.rows() != expected.rows() || actual.cols() != expected.cols())
        return ::testing::AssertionFailure() << "shape " << actual.rows() << "x" << actual.cols() << " vs "
                                             << expected.rows() << "x" << expected.cols();
    const double diff = (actual - expected).cwiseAbs().maxCoeff();
    if (diff > tol) return ::testing::AssertionFailure() << "max difference " << diff << "\nactual:\n" << actual
                                                         << "\nexpected:\n" << expected;
    return ::testing::AssertionSuccess();
}

/// The matrix, over the sorted union of `controls` and `targets` (lowest qubit the least
/// significant bit), of applying `m` to `targets` when every control is 1. `m` is written with
/// the first listed target as its most significant index bit. Built by acting on every basis
/// state, independently of the library's permutation code.
inline Eigen::MatrixXcd reference_on_qubits(const Eigen::MatrixXcd &m, const Qubits &targets, const Qubits &controls = {}) {
    Qubits all(controls);
    all.insert(all.end(), targets.begin(), targets.end());
    std::sort(all.begin(), all.end());
    auto bit_of = [&](std::uint64_t q) {
        return static_cast<int>(std::find(all.begin(), all.end(), q) - all.begin());
    };
    const Eigen::Index dim = Eigen::Index{1} << all.size();
    const std::size_t k = targets.size();
    Eigen::MatrixXcd r = Eigen::MatrixXcd::Zero(dim, dim);
    for (Eigen::Index x = 0; x < dim; ++x) {
        bool active = true;
        for (auto c : controls) active = active && ((x >> bit_of(c)) & 1);
        if (!active) {
            r(x, x) = 1.0;
            continue;
        }
        Eigen::Index in = 0, cleared = x;
        for (std::size_t t = 0; t < k; ++t) {
            const int b = bit_of(targets[t]);
            in |= ((x >> b) & 1) << (k - 1 - t);
            cleared &= ~(Eigen::Index{1} << b);
        }
        for (Eigen::Index out = 0; out < (Eigen::Index{1} << k); ++out) {
            Eigen::Index y = cleared;
            for (std::size_t t = 0; t < k; ++t) y |= ((out >> (k - 1 - t)) & 1) << bit_of(targets[t]);
            r(y, x) += m(out, in);
        }
    }
    return r;
}

struct CaughtError {
    std::string message;
    std::string stderr_text;
};

/// Runs `fn`, expecting an exception of type E; returns its message and what went to stderr.
template <class E>
CaughtError catch_error(const std::function<void()> &fn) {
    CaughtError caught;
    ::testing::internal::CaptureStderr();
    try {
        fn();
        caught.message = "<no exception>";
    } catch (const E &e) {
        caught.message = e.what();
    } catch (const std::exception &e) {
        caught.message = std::string("<other exception> ") + e.what();
    }
    caught.stderr_text = ::testing::internal::GetCapturedStderr();
    return caught;
}

/// "<file> <line> <function> <message>\n" with any line number.
inline ::testing::AssertionResult is_error_line(const std::string &text, const std::string &file,
                                                const std::string &function, const std::string &message) {
    const std::string head = file + " ";
    const std::string tail = " " + function + " " + message + "\n";
    if (text.rfind(head, 0) != 0 || text.size() < head.size() + tail.size() ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
        return ::testing::AssertionFailure() << "error line was: '" << text << "'";
    const std::string middle = text.substr(head.size(), text.size() - head.size() - tail.size());
    if (middle.empty() || middle.find_first_not_of("0123456789") != std::string::npos)
        return ::testing::AssertionFailure() << "no line number in: '" << text << "'";
    return ::testing::AssertionSuccess();
}

} // namespace gate_model_test
