#pragma once
// Small numeric helpers shared by the unitary decompositions (not part of the public API).
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace Arvane3::detail {

// The doubles nearest to π, π/2, π/4 and 2π.
constexpr double kPi = 3.141592653589793;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kQuarterPi = 0.7853981633974483;
constexpr double kTwoPi = 6.283185307179586;

/// The argument atan2(Im z, Re z).
inline double arg(const std::complex<double> &z) { return std::atan2(z.imag(), z.real()); }

/// The modulus hypot(Re z, Im z).
inline double modulus(const std::complex<double> &z) { return std::hypot(z.real(), z.imag()); }

/// Principal square root, a zero imaginary part of either sign counted as positive (so that
/// −1 − 0i gives i).
inline std::complex<double> sqrt_upper(std::complex<double> z) {
    if (z.imag() == 0) z = std::complex<double>(z.real(), 0.0);
    return std::sqrt(z);
}

/// ⌊log2 n⌋ as the decompositions compute it: the double-precision logarithm truncated to a
/// 32-bit integer. log2(0) is −∞, whose truncation is taken as the smallest 32-bit integer (so
/// that 2 to that power is 0 and an empty list passes a power-of-two test).
inline std::int32_t truncated_log2(std::size_t n) {
    if (n == 0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(std::log2(static_cast<double>(n)));
}

/// Whether 2^⌊log2 n⌋, in double precision, equals n.
inline bool is_power_of_two_count(std::size_t n) { return std::pow(2.0, truncated_log2(n)) == static_cast<double>(n); }

} // namespace Arvane3::detail
