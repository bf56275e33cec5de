#pragma once
// A dense reference for the gradient tests: full 2^n x 2^n matrices built entry by entry from
// their one-qubit factors, and plain matrix-vector products. Nothing here shares code with the
// library's kernels. Qubit q is bit q of an amplitude index.
#include <cmath>
#include <complex>
#include <cstddef>
#include <map>
#include <random>
#include <vector>

namespace dense {

using C = std::complex<double>;
using Vec = std::vector<C>;

struct Mat {
    std::size_t dim = 0;
    std::vector<C> a;
    explicit Mat(std::size_t d = 0) : dim(d), a(d * d) {}
    C &operator()(std::size_t r, std::size_t c) { return a[r * dim + c]; }
    C operator()(std::size_t r, std::size_t c) const { return a[r * dim + c]; }
    static Mat identity(std::size_t d) {
        Mat m(d);
        for (std::size_t i = 0; i < d; ++i) m(i, i) = 1.0;
        return m;
    }
};

struct M2 {
    C m[2][2];
};

inline M2 pauli(int letter) {
    const C i(0, 1);
    switch (letter) {
    case 0: return {{{1, 0}, {0, 1}}};
    case 1: return {{{0, 1}, {1, 0}}};
    case 2: return {{{0, -i}, {i, 0}}};
    default: return {{{1, 0}, {0, -1}}};
    }
}

inline M2 rx(double t) { return {{{std::cos(t / 2), C(0, -std::sin(t / 2))}, {C(0, -std::sin(t / 2)), std::cos(t / 2)}}}; }
inline M2 ry(double t) { return {{{std::cos(t / 2), -std::sin(t / 2)}, {std::sin(t / 2), std::cos(t / 2)}}}; }
inline M2 rz(double t) { return {{{std::polar(1.0, -t / 2), 0}, {0, std::polar(1.0, t / 2)}}}; }
inline M2 hadamard() {
    const double r = 1 / std::sqrt(2.0);
    return {{{r, r}, {r, -r}}};
}

/// The Pauli string of a letter map (qubit -> 0 I, 1 X, 2 Y, 3 Z) on n qubits, entry by entry:
/// the product over qubits of the letter's matrix element between the bits of row and column.
inline Mat pauli_string(std::size_t n, const std::map<std::size_t, int> &letters) {
    const std::size_t d = std::size_t(1) << n;
    Mat m(d);
    for (std::size_t r = 0; r < d; ++r)
        for (std::size_t c = 0; c < d; ++c) {
            C v = 1.0;
            for (std::size_t q = 0; q < n && v != C(0); ++q) {
                auto it = letters.find(q);
                const M2 p = pauli(it == letters.end() ? 0 : it->second);
                v *= p.m[(r >> q) & 1][(c >> q) & 1];
            }
            m(r, c) = v;
        }
    return m;
}

/// A one-qubit matrix u on `target`, applied only where every qubit of `controls` is 1.
inline Mat embed(std::size_t n, const M2 &u, std::size_t target, const std::vector<std::size_t> &controls = {}) {
    const std::size_t d = std::size_t(1) << n;
    Mat m(d);
    const std::size_t tbit = std::size_t(1) << target;
    for (std::size_t r = 0; r < d; ++r)
        for (std::size_t c = 0; c < d; ++c) {
            bool active = true;
            for (auto q : controls) active = active && ((c >> q) & 1);
            if (!active) {
                m(r, c) = (r == c) ? 1.0 : 0.0;
                continue;
            }
            if ((r & ~tbit) != (c & ~tbit)) continue;
            m(r, c) = u.m[(r >> target) & 1][(c >> target) & 1];
        }
    return m;
}

inline Mat mul(const Mat &x, const Mat &y) {
    Mat m(x.dim);
    for (std::size_t r = 0; r < x.dim; ++r)
        for (std::size_t k = 0; k < x.dim; ++k) {
            const C v = x(r, k);
            if (v == C(0)) continue;
            for (std::size_t c = 0; c < x.dim; ++c) m(r, c) += v * y(k, c);
        }
    return m;
}

inline Mat adjoint(const Mat &x) {
    Mat m(x.dim);
    for (std::size_t r = 0; r < x.dim; ++r)
        for (std::size_t c = 0; c < x.dim; ++c) m(r, c) = std::conj(x(c, r));
    return m;
}

inline Vec apply(const Mat &m, const Vec &v) {
    Vec out(m.dim);
    for (std::size_t r = 0; r < m.dim; ++r)
        for (std::size_t c = 0; c < m.dim; ++c) out[r] += m(r, c) * v[c];
    return out;
}

/// <a|b>
inline C dot(const Vec &a, const Vec &b) {
    C s = 0;
    for (std::size_t k = 0; k < a.size(); ++k) s += std::conj(a[k]) * b[k];
    return s;
}

inline Vec random_state(std::size_t n, std::mt19937_64 &rng, bool normalise = true) {
    std::normal_distribution<double> g;
    Vec v(std::size_t(1) << n);
    double norm = 0;
    for (auto &x : v) {
        x = C(g(rng), g(rng));
        norm += std::norm(x);
    }
    if (normalise)
        for (auto &x : v) x /= std::sqrt(norm);
    return v;
}

inline Vec basis_state(std::size_t n, std::size_t k) {
    Vec v(std::size_t(1) << n);
    v[k] = 1.0;
    return v;
}

} // namespace dense
