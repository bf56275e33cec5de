#include "Core/Variational/PauliKernels.h"

#include "Core/Utilities/Error.h"

#include <fmt/core.h>
#include <omp.h>

#include <algorithm>
#include <vector>

namespace Arvane3 {

namespace {

// Complex arithmetic is spelled out on the real and imaginary parts: the library's complex
// product checks for infinities and NaNs on every call, which costs more than the memory traffic
// these loops are bound by.
struct Cx {
    double re, im;
};

inline Cx load(const std::complex<double> *a, uint64_t k) {
    const double *p = reinterpret_cast<const double *>(a) + 2 * k;
    return {p[0], p[1]};
}
inline void store(std::complex<double> *a, uint64_t k, Cx v) {
    double *p = reinterpret_cast<double *>(a) + 2 * k;
    p[0] = v.re;
    p[1] = v.im;
}
inline Cx mul(Cx a, Cx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
// conj(a) * b
inline Cx cmul(Cx a, Cx b) { return {a.re * b.re + a.im * b.im, a.re * b.im - a.im * b.re}; }
inline Cx add(Cx a, Cx b) { return {a.re + b.re, a.im + b.im}; }
inline Cx scale(double s, Cx a) { return {s * a.re, s * a.im}; }
inline Cx to_cx(std::complex<double> z) { return {z.real(), z.imag()}; }

// (-1)^popcount(k & z)
inline double parity_sign(uint64_t k, uint64_t z) { return __builtin_parityll(k & z) ? -1.0 : 1.0; }

// i with a zero bit inserted at position p.
inline uint64_t insert_zero_bit(uint64_t i, uint64_t p) {
    const uint64_t low = (uint64_t(1) << p) - 1;
    return ((i & ~low) << 1) | (i & low);
}

// A mask has one bit per qubit: qubits from 64 up cannot be named.
[[noreturn]] void refuse_unrepresentable_qubit(uint64_t qubit) {
    ARVANE_ERROR_AND_THROW(std::runtime_error,
                           fmt::format("Pauli term names qubit {}, but at most 64 qubits are supported.", qubit));
}

inline int team(std::size_t threads) { return static_cast<int>(std::max<std::size_t>(threads, 1)); }

} // namespace

std::size_t pauli_loop_threads(std::size_t count) {
    if (count <= 512) return 1;
    const auto half = static_cast<std::size_t>(omp_get_max_threads() * 0.5);
    return std::max<std::size_t>(half, 1);
}

std::complex<double> PauliTermMasks::phase() const {
    switch (y_count % 4) {
    case 0: return {1.0, 0.0};
    case 1: return {0.0, -1.0};
    case 2: return {-1.0, 0.0};
    default: return {0.0, 1.0};
    }
}

PauliTermMasks pauli_term_masks(const std::map<std::uint64_t, std::int32_t> &letters) {
    PauliTermMasks m;
    for (const auto &[qubit, letter] : letters) {
        if (pauli_is_identity(letter)) continue;
        if (qubit >= 64) refuse_unrepresentable_qubit(qubit);
        const uint64_t bit = uint64_t(1) << qubit;
        if (pauli_is_x(letter)) {
            m.flip_mask |= bit;
            m.pivot = std::max<uint64_t>(m.pivot, qubit);
        } else if (pauli_is_y(letter)) {
            m.z_mask |= bit;
            m.flip_mask |= bit;
            m.pivot = std::max<uint64_t>(m.pivot, qubit);
            ++m.y_count;
        } else {
            m.z_mask |= bit;
        }
    }
    return m;
}

void check_pauli_qubits(const std::map<std::uint64_t, std::int32_t> &letters, std::size_t qubit_count) {
    // Identity letters touch nothing, whatever qubit they name.
    for (auto it = letters.rbegin(); it != letters.rend(); ++it) {
        if (pauli_is_identity(it->second)) continue;
        if (it->first >= 64) refuse_unrepresentable_qubit(it->first);
        if (it->first >= qubit_count)
            ARVANE_ERROR_AND_THROW(std::runtime_error,
                                   fmt::format("Pauli term names qubit {}, but the state has {} qubits.", it->first,
                                               qubit_count));
        return;
    }
}

std::size_t state_qubit_count(std::size_t size) {
    std::size_t n = 0;
    while ((std::size_t(1) << n) < size && n < 64) ++n;
    return n;
}

double pauli_string_expectation(const std::complex<double> *psi, std::size_t size, const PauliTermMasks &m,
                                std::size_t threads) {
    const auto z = m.z_mask;
    const auto f = m.flip_mask;
    const bool parallel = threads > 1;
    double sum = 0.0;
    if (f == 0) {
        const auto n = static_cast<int64_t>(size);
#pragma omp parallel for if (parallel) num_threads(team(threads)) reduction(+ : sum) schedule(static)
        for (int64_t k = 0; k < n; ++k) {
            const Cx a = load(psi, k);
            sum += parity_sign(k, z) * (a.re * a.re + a.im * a.im);
        }
        // Without flips there is no Y letter, so the phase is 1.
        return sum;
    }
    // Re(phase * t) for t = conj(psi_b) psi_d, and Re(phase * conj(t)).
    const auto ph = to_cx(m.phase());
    const auto p = m.pivot;
    const auto pairs = static_cast<int64_t>(size / 2);
#pragma omp parallel for if (parallel) num_threads(team(threads)) reduction(+ : sum) schedule(static)
    for (int64_t i = 0; i < pairs; ++i) {
        const uint64_t b = insert_zero_bit(i, p);
        const uint64_t d = b ^ f;
        const Cx t = cmul(load(psi, b), load(psi, d));
        const Cx pt = mul(ph, t);
        const Cx ptc = mul(ph, Cx{t.re, -t.im});
        sum += parity_sign(b, z) * pt.re + parity_sign(d, z) * ptc.re;
    }
    return sum;
}

void add_pauli_string(const std::complex<double> *psi, std::complex<double> *out, std::size_t size,
                      const PauliTermMasks &m, std::complex<double> coefficient, bool parallel) {
    const int threads = team(parallel ? pauli_loop_threads(size) : 1);
    const auto z = m.z_mask;
    const auto f = m.flip_mask;
    const Cx c = to_cx(coefficient * m.phase());
    if (f == 0) {
        const auto n = static_cast<int64_t>(size);
#pragma omp parallel for if (threads > 1) num_threads(threads) schedule(static)
        for (int64_t k = 0; k < n; ++k) {
            const Cx v = scale(parity_sign(k, z), mul(c, load(psi, k)));
            store(out, k, add(load(out, k), v));
        }
        return;
    }
    const auto p = m.pivot;
    const auto pairs = static_cast<int64_t>(size / 2);
#pragma omp parallel for if (threads > 1) num_threads(threads) schedule(static)
    for (int64_t i = 0; i < pairs; ++i) {
        const uint64_t b = insert_zero_bit(i, p);
        const uint64_t d = b ^ f;
        const Cx vb = scale(parity_sign(b, z), mul(c, load(psi, d)));
        const Cx vd = scale(parity_sign(d, z), mul(c, load(psi, b)));
        store(out, b, add(load(out, b), vb));
        store(out, d, add(load(out, d), vd));
    }
}

void add_pauli_group(const std::complex<double> *psi, std::complex<double> *out, std::size_t size,
                     const PauliTermMasks *masks, const std::complex<double> *coefficients, std::size_t count) {
    if (count == 0) return;
    const int threads = team(pauli_loop_threads(size));
    // Per term: coefficient times phase, and the sign mask.
    std::vector<Cx> c(count);
    std::vector<uint64_t> z(count);
    for (std::size_t t = 0; t < count; ++t) {
        c[t] = to_cx(coefficients[t] * masks[t].phase());
        z[t] = masks[t].z_mask;
    }
    const Cx *cp = c.data();
    const uint64_t *zp = z.data();
    // Weight of the group at index k: sum_t c_t (-1)^popcount(k & z_t).
    auto weight = [cp, zp, count](uint64_t k) {
        Cx w{0.0, 0.0};
        for (std::size_t t = 0; t < count; ++t) {
            const double s = parity_sign(k, zp[t]);
            w.re += s * cp[t].re;
            w.im += s * cp[t].im;
        }
        return w;
    };
    const auto f = masks[0].flip_mask;
    if (f == 0) {
        const auto n = static_cast<int64_t>(size);
#pragma omp parallel for if (threads > 1) num_threads(threads) schedule(static)
        for (int64_t k = 0; k < n; ++k) store(out, k, add(load(out, k), mul(weight(k), load(psi, k))));
        return;
    }
    const auto p = masks[0].pivot;
    const auto pairs = static_cast<int64_t>(size / 2);
#pragma omp parallel for if (threads > 1) num_threads(threads) schedule(static)
    for (int64_t i = 0; i < pairs; ++i) {
        const uint64_t b = insert_zero_bit(i, p);
        const uint64_t d = b ^ f;
        const Cx vb = mul(weight(b), load(psi, d));
        const Cx vd = mul(weight(d), load(psi, b));
        store(out, b, add(load(out, b), vb));
        store(out, d, add(load(out, d), vd));
    }
}

double real_inner_product(const std::complex<double> *a, const std::complex<double> *b, std::size_t size) {
    const int threads = team(pauli_loop_threads(size));
    const auto n = static_cast<int64_t>(size);
    double sum = 0.0;
#pragma omp parallel for if (threads > 1) num_threads(threads) reduction(+ : sum) schedule(static)
    for (int64_t k = 0; k < n; ++k) {
        const Cx x = load(a, k), y = load(b, k);
        sum += x.re * y.re + x.im * y.im;
    }
    return sum;
}

std::complex<double> inner_product(const std::complex<double> *a, const std::complex<double> *b, std::size_t size) {
    const int threads = team(pauli_loop_threads(size));
    const auto n = static_cast<int64_t>(size);
    double re = 0.0, im = 0.0;
#pragma omp parallel for if (threads > 1) num_threads(threads) reduction(+ : re, im) schedule(static)
    for (int64_t k = 0; k < n; ++k) {
        const Cx t = cmul(load(a, k), load(b, k));
        re += t.re;
        im += t.im;
    }
    return {re, im};
}

std::complex<double> rotation_adjoint_step(std::complex<double> *psi, std::complex<double> *lam, std::size_t size,
                                           std::size_t target, uint64_t control_mask, int axis,
                                           const std::complex<double> u[4], bool unapply) {
    const uint64_t tbit = uint64_t(1) << target;
    // Bit positions that the loop index skips: the target and every control, ascending.
    uint64_t positions[64];
    int npos = 0;
    const uint64_t fixed = control_mask | tbit;
    for (int q = 0; q < 64; ++q)
        if (fixed >> q & 1) positions[npos++] = q;
    const auto groups = static_cast<int64_t>(size >> npos);
    const int threads = team(pauli_loop_threads(size));

    // Inverse of u: its conjugate transpose.
    const Cx a00{u[0].real(), -u[0].imag()}, a01{u[2].real(), -u[2].imag()};
    const Cx a10{u[1].real(), -u[1].imag()}, a11{u[3].real(), -u[3].imag()};

    double re = 0.0, im = 0.0;
#pragma omp parallel for if (threads > 1) num_threads(threads) reduction(+ : re, im) schedule(static)
    for (int64_t g = 0; g < groups; ++g) {
        uint64_t i0 = g;
        for (int j = 0; j < npos; ++j) i0 = insert_zero_bit(i0, positions[j]);
        i0 |= control_mask;
        const uint64_t i1 = i0 | tbit;
        const Cx p0 = load(psi, i0), p1 = load(psi, i1);
        const Cx l0 = load(lam, i0), l1 = load(lam, i1);
        Cx t;
        if (axis == 1) {  // X swaps the pair
            t = add(cmul(l0, p1), cmul(l1, p0));
        } else if (axis == 2) {  // Y: (-i psi1, i psi0)
            const Cx x = cmul(l0, p1), y = cmul(l1, p0);
            t = {x.im - y.im, y.re - x.re};
        } else {  // Z: (psi0, -psi1)
            const Cx x = cmul(l0, p0), y = cmul(l1, p1);
            t = {x.re - y.re, x.im - y.im};
        }
        re += t.re;
        im += t.im;
        if (unapply) {
            store(psi, i0, add(mul(a00, p0), mul(a01, p1)));
            store(psi, i1, add(mul(a10, p0), mul(a11, p1)));
            store(lam, i0, add(mul(a00, l0), mul(a01, l1)));
            store(lam, i1, add(mul(a10, l0), mul(a11, l1)));
        }
    }
    return {re, im};
}

} // namespace Arvane3
