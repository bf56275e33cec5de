#pragma once
// The scalar gate kernels of the CPU state vector, on raw amplitude arrays.
//
// Every kernel updates the 2^n amplitudes `a` in place. The one- and two-target kernels visit the
// groups whose control bits are all 1 (GateSite, SmallKernels.h) on the threads the caller chose;
// the dense kernels take a control mask and omp_thread_count threads. Matrices are row-major and
// already adjusted for the dagger flag; which bit of the matrix index belongs to which qubit is
// said per kernel. Callers guarantee distinct qubits below n.
#include "Core/QuantumMachine/CPUQVM/SmallKernels.h"

#include <complex>
#include <cstddef>
#include <cstdint>

namespace Arvane3 {
namespace kernels {

using cplx = std::complex<double>;

/// Plain complex product (no special handling of infinities, unlike the library operator).
inline cplx mul(cplx a, cplx b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// The scalar one- and two-target kernels (the twins of the AVX2/FMA ones, see SmallKernels.h for
// the families). One target t = site.q0: a0 / a1 are the members with bit t clear / set.
void x(cplx *a, const GateSite &site);
void y(cplx *a, const GateSite &site);
void z(cplx *a, const GateSite &site);
void h(cplx *a, const GateSite &site);
void s(cplx *a, const GateSite &site, bool dagger);
void phase(cplx *a, const GateSite &site, cplx m11);
void diagonal(cplx *a, const GateSite &site, cplx m00, cplx m11);
/// u: real 2x2, row-major; bit 0 of the index is the target.
void real_one_qubit(cplx *a, const GateSite &site, const double *u);
/// u: (u00, w01, w10, u11) of the matrix (u00, i w01; i w10, u11), all four real.
void real_imag_one_qubit(cplx *a, const GateSite &site, const double *u);
/// u: 2x2, bit 0 of the index is the target.
void one_qubit(cplx *a, const GateSite &site, const cplx *u);

// Two targets q0 = site.q0, q1 = site.q1; a_xy is the member with bit q0 = x and bit q1 = y.
void swap(cplx *a, const GateSite &site);
void iswap(cplx *a, const GateSite &site, cplx m12, cplx m21);
void sqiswap(cplx *a, const GateSite &site, cplx m11, cplx m12, cplx m21, cplx m22);
/// d: the diagonal, entry i for bit 0 of i = q0 and bit 1 = q1.
void diagonal_two_qubit(cplx *a, const GateSite &site, const cplx *d);
/// u: 4x4, bit 0 of the index is q0 and bit 1 is q1.
void two_qubit(cplx *a, const GateSite &site, const cplx *u);

// Dense gates on k ascending targets `sorted`; u is 2^k x 2^k with bit j of its index on sorted[j].
/// Each new amplitude is the fused multiply-add chain over the columns in ascending order that
/// the AVX2/FMA kernels compute lane by lane, so both give bit-identical states.
void dense_fused(cplx *a, std::size_t n, const std::size_t *sorted, std::size_t k, std::uint64_t mask,
                 const cplx *u);
/// Plain complex products and sums, for any k.
void dense_general(cplx *a, std::size_t n, const std::size_t *sorted, std::size_t k, std::uint64_t mask,
                   const cplx *u);

} // namespace kernels
} // namespace Arvane3
