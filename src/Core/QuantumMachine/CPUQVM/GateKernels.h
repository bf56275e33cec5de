#pragma once
// The scalar gate kernels of the CPU state vector, on raw amplitude arrays.
//
// Every kernel updates the 2^n amplitudes `a` in place, one OpenMP loop over the index groups of
// the gate (omp_thread_count threads). `mask` is the OR of 2^c over the control qubits (0 for an
// uncontrolled gate): a group is updated only when all its control bits are 1. Matrices are
// row-major and already adjusted for the dagger flag; which bit of the matrix index belongs to
// which qubit is said per kernel. Callers guarantee distinct qubits below n.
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

// One target q; a0 / a1 are the members with bit q clear / set.
void x(cplx *a, std::size_t n, std::size_t q, std::uint64_t mask);
void y(cplx *a, std::size_t n, std::size_t q, std::uint64_t mask);
void z(cplx *a, std::size_t n, std::size_t q, std::uint64_t mask);
void h(cplx *a, std::size_t n, std::size_t q, std::uint64_t mask);
void s(cplx *a, std::size_t n, std::size_t q, std::uint64_t mask, bool dagger);
void phase(cplx *a, std::size_t n, std::size_t q, std::uint64_t mask, cplx m11);
void diagonal(cplx *a, std::size_t n, std::size_t q, std::uint64_t mask, cplx m00, cplx m11);
/// u: 2x2, bit 0 of the index is the target.
void one_qubit(cplx *a, std::size_t n, std::size_t q, std::uint64_t mask, const cplx *u);

// Two targets q0, q1; a_xy is the member with bit q0 = x and bit q1 = y.
void cnot(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask);
void cz(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask);
void swap(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask);
void cp(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask, cplx m33);
/// block: the 2x2 applied to q1 where q0 is 1, row-major (u22, u23, u32, u33).
void cu(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask, const cplx *block);
void iswap(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask, cplx m12, cplx m21);
void sqiswap(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask, cplx m11, cplx m12,
             cplx m21, cplx m22);
/// u: 4x4, bit 0 of the index is q0 and bit 1 is q1.
void two_qubit(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask, const cplx *u);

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
