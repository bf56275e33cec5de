#include "Core/Variational/PauliKernels.h"

#include "Core/QuantumMachine/CPUQVM/StateRuntime.h"
#include "Core/Utilities/Error.h"

#include <fmt/core.h>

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
    const int threads = team(parallel ? omp_thread_count(size) : 1);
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
    if (count == 0 || size == 0) return;
    // out_k += w(k) psi_{k ^ flip} for every k, with the weight w(k) = sum_t c_t (-1)^popcount(k & z_t)
    // (c_t the coefficient times the phase). Each k is written once and each psi entry read once.
    //
    // The index is split into its low bits (a block of `width` amplitudes) and the block number.
    // A term whose sign mask lies in the low bits contributes through one table over the block,
    // built once; a term whose mask lies in the high bits contributes a constant per block; only
    // terms with mask bits on both sides cost work per amplitude.
    const std::size_t low_bits = std::min<std::size_t>(state_qubit_count(size), 8);
    const uint64_t width = uint64_t(1) << low_bits;
    const uint64_t low_mask = width - 1;
    const uint64_t blocks = size >> low_bits;

    std::vector<Cx> low_table(width, Cx{0.0, 0.0});
    struct HighTerm {
        uint64_t z_low, z_high;
        Cx c;
    };
    std::vector<HighTerm> high_only, spanning;
    for (std::size_t t = 0; t < count; ++t) {
        const Cx c = to_cx(coefficients[t] * masks[t].phase());
        const uint64_t z = masks[t].z_mask;
        const uint64_t z_high = z & ~low_mask;
        if (z_high == 0) {
            for (uint64_t j = 0; j < width; ++j) {
                const double sign = parity_sign(j, z);
                low_table[j].re += sign * c.re;
                low_table[j].im += sign * c.im;
            }
        } else if ((z & low_mask) == 0) {
            high_only.push_back({0, z_high, c});
        } else {
            spanning.push_back({z & low_mask, z_high, c});
        }
    }
    const uint64_t f = masks[0].flip_mask;
    const Cx *table = low_table.data();
    const int threads = team(omp_thread_count(size));
#pragma omp parallel if (threads > 1) num_threads(threads)
    {
        std::vector<Cx> span_weight(spanning.size());
#pragma omp for schedule(static)
        for (int64_t blk = 0; blk < static_cast<int64_t>(blocks); ++blk) {
            const uint64_t base = static_cast<uint64_t>(blk) << low_bits;
            Cx constant{0.0, 0.0};
            for (const auto &t : high_only) constant = add(constant, scale(parity_sign(base, t.z_high), t.c));
            for (std::size_t t = 0; t < spanning.size(); ++t)
                span_weight[t] = scale(parity_sign(base, spanning[t].z_high), spanning[t].c);
            for (uint64_t j = 0; j < width; ++j) {
                Cx w = add(table[j], constant);
                for (std::size_t t = 0; t < spanning.size(); ++t)
                    w = add(w, scale(parity_sign(j, spanning[t].z_low), span_weight[t]));
                const uint64_t k = base | j;
                store(out, k, add(load(out, k), mul(w, load(psi, k ^ f))));
            }
        }
    }
}

double real_inner_product(const std::complex<double> *a, const std::complex<double> *b, std::size_t size) {
    const int threads = team(omp_thread_count(size));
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
    const int threads = team(omp_thread_count(size));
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

namespace {

// How the inverse 2x2 matrix of a rotation is applied: a diagonal matrix (RZ) and a real one (RY)
// take fewer products than a general one. The form is read off the matrix's entries, so the
// values applied are those of the matrix whatever its form.
enum class Form { General, Real, Diagonal };

struct Matrix2 {
    Cx a00, a01, a10, a11;
};

template <Form F>
inline void apply_2x2(const Matrix2 &a, Cx &x0, Cx &x1) {
    if constexpr (F == Form::Diagonal) {
        x0 = mul(a.a00, x0);
        x1 = mul(a.a11, x1);
    } else if constexpr (F == Form::Real) {
        const Cx y0{a.a00.re * x0.re + a.a01.re * x1.re, a.a00.re * x0.im + a.a01.re * x1.im};
        const Cx y1{a.a10.re * x0.re + a.a11.re * x1.re, a.a10.re * x0.im + a.a11.re * x1.im};
        x0 = y0;
        x1 = y1;
    } else {
        const Cx y0 = add(mul(a.a00, x0), mul(a.a01, x1));
        const Cx y1 = add(mul(a.a10, x0), mul(a.a11, x1));
        x0 = y0;
        x1 = y1;
    }
}

// <l| P |p> over one amplitude pair for the Pauli of the axis (1 X, 2 Y, 3 Z).
template <int Axis>
inline Cx pauli_overlap(Cx l0, Cx l1, Cx p0, Cx p1) {
    if constexpr (Axis == 1) {  // X swaps the pair
        return add(cmul(l0, p1), cmul(l1, p0));
    } else if constexpr (Axis == 2) {  // Y: (-i p1, i p0)
        const Cx x = cmul(l0, p1), y = cmul(l1, p0);
        return {x.im - y.im, y.re - x.re};
    } else {  // Z: (p0, -p1)
        const Cx x = cmul(l0, p0), y = cmul(l1, p1);
        return {x.re - y.re, x.im - y.im};
    }
}

struct PairLoop {
    uint64_t positions[64];  // bits the loop index skips (the target and the controls), ascending
    int npos = 0;
    uint64_t control_mask = 0, target_bit = 0;
    int64_t groups = 0;
    int threads = 1;

    uint64_t first(int64_t g) const {
        uint64_t i0 = static_cast<uint64_t>(g);
        for (int j = 0; j < npos; ++j) i0 = insert_zero_bit(i0, positions[j]);
        return i0 | control_mask;
    }
};

template <int Axis, Form F, bool Unapply>
std::complex<double> rotation_step(std::complex<double> *psi, std::complex<double> *lam, const PairLoop &loop,
                                   const Matrix2 &inverse) {
    double re = 0.0, im = 0.0;
#pragma omp parallel for if (loop.threads > 1) num_threads(loop.threads) reduction(+ : re, im) schedule(static)
    for (int64_t g = 0; g < loop.groups; ++g) {
        const uint64_t i0 = loop.first(g);
        const uint64_t i1 = i0 | loop.target_bit;
        Cx p0 = load(psi, i0), p1 = load(psi, i1);
        Cx l0 = load(lam, i0), l1 = load(lam, i1);
        const Cx t = pauli_overlap<Axis>(l0, l1, p0, p1);
        re += t.re;
        im += t.im;
        if constexpr (Unapply) {
            apply_2x2<F>(inverse, p0, p1);
            apply_2x2<F>(inverse, l0, l1);
            store(psi, i0, p0);
            store(psi, i1, p1);
            store(lam, i0, l0);
            store(lam, i1, l1);
        }
    }
    return {re, im};
}

template <int Axis>
std::complex<double> rotation_step_for_axis(std::complex<double> *psi, std::complex<double> *lam,
                                            const PairLoop &loop, const Matrix2 &inverse, Form form, bool unapply) {
    if (!unapply) return rotation_step<Axis, Form::General, false>(psi, lam, loop, inverse);
    switch (form) {
    case Form::Diagonal: return rotation_step<Axis, Form::Diagonal, true>(psi, lam, loop, inverse);
    case Form::Real: return rotation_step<Axis, Form::Real, true>(psi, lam, loop, inverse);
    default: return rotation_step<Axis, Form::General, true>(psi, lam, loop, inverse);
    }
}

} // namespace

std::complex<double> rotation_adjoint_step(std::complex<double> *psi, std::complex<double> *lam, std::size_t size,
                                           std::size_t target, uint64_t control_mask, int axis,
                                           const std::complex<double> u[4], bool unapply) {
    PairLoop loop;
    loop.control_mask = control_mask;
    loop.target_bit = uint64_t(1) << target;
    const uint64_t fixed = control_mask | loop.target_bit;
    for (int q = 0; q < 64; ++q)
        if (fixed >> q & 1) loop.positions[loop.npos++] = q;
    loop.groups = static_cast<int64_t>(size >> loop.npos);
    loop.threads = team(omp_thread_count(size));

    // The inverse of u is its conjugate transpose.
    const Matrix2 inverse{{u[0].real(), -u[0].imag()},
                          {u[2].real(), -u[2].imag()},
                          {u[1].real(), -u[1].imag()},
                          {u[3].real(), -u[3].imag()}};
    const std::complex<double> zero(0.0, 0.0);
    const Form form = (u[1] == zero && u[2] == zero)                                          ? Form::Diagonal
                      : (u[0].imag() == 0 && u[1].imag() == 0 && u[2].imag() == 0 && u[3].imag() == 0) ? Form::Real
                                                                                                    : Form::General;
    switch (axis) {
    case 1: return rotation_step_for_axis<1>(psi, lam, loop, inverse, form, unapply);
    case 2: return rotation_step_for_axis<2>(psi, lam, loop, inverse, form, unapply);
    default: return rotation_step_for_axis<3>(psi, lam, loop, inverse, form, unapply);
    }
}

} // namespace Arvane3
