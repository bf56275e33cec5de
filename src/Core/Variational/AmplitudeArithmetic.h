#pragma once
// Arithmetic on amplitude arrays shared by the kernels of the variational layer.
//
// Complex arithmetic is spelled out on the real and imaginary parts: the library's complex
// product checks for infinities and NaNs on every call, which costs more than the memory traffic
// these loops are bound by.
#include <complex>
#include <cstdint>

namespace Arvane3 {
namespace amplitude_arithmetic {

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

// How a rotation's 2x2 matrix is applied: a diagonal matrix (RZ) and a real one (RY)
// take fewer products than a general one. The form is read off the matrix's entries, so the
// values applied are those of the matrix whatever its form.
enum class Form { General, Real, Diagonal };

struct Matrix2 {
    Cx a00, a01, a10, a11;
};

inline Form form_of(const std::complex<double> u[4]) {
    if (u[1] == 0.0 && u[2] == 0.0) return Form::Diagonal;
    if (u[0].imag() == 0 && u[1].imag() == 0 && u[2].imag() == 0 && u[3].imag() == 0) return Form::Real;
    return Form::General;
}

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

} // namespace amplitude_arithmetic
} // namespace Arvane3
