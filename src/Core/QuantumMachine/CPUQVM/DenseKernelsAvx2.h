#pragma once
// Dense gates on three to five target qubits with 256-bit vectors and fused multiply-add.
// Built with AVX2/FMA enabled: call only when has_avx2_fma() is true.
#include <cstddef>
#include <cstdint>

namespace Arvane3 {

/// Applies the dense 2^k x 2^k gate `matrix` (row-major complex doubles as (re, im) pairs, at
/// least 4^k of them; its conjugate transpose when `dagger`) to the k = 3, 4 or 5 qubits
/// `targets` of the n-qubit state `amplitudes` (2^n complex doubles as (re, im) pairs). Bit j of
/// the matrix index belongs to the j-th lowest target. `targets` is left sorted ascending. Every
/// new amplitude is the fused multiply-add chain over the columns in ascending order, so the
/// result equals the scalar kernel kernels::dense_fused bit for bit.
void apply_dense_avx(double *amplitudes, std::size_t *targets, std::size_t k, const double *matrix, bool dagger,
                     std::uint64_t n);

} // namespace Arvane3
