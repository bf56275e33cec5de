// Kernels of gates with two target qubits q0 and q1.
#include "Core/QuantumMachine/CPUQVM/GateKernels.h"
#include "Core/QuantumMachine/CPUQVM/GroupLoop.h"

#include <algorithm>
#include <utility>

namespace Arvane3 {
namespace kernels {
namespace {

/// Runs op(a00, a01, a10, a11) on every group of four amplitudes that differ only in bits q0 and
/// q1 (a_xy: bit q0 = x, bit q1 = y) and whose control bits are all set. Used says which members
/// the kernel reads and changes (bit 0 a00, 1 a01, 2 a10, 3 a11); the others are not touched.
template <unsigned Used = 15, class Op>
void for_each_quad(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask, Op op) {
    const std::size_t sorted[2] = {std::min(q0, q1), std::max(q0, q1)};
    const std::uint64_t s0 = std::uint64_t(1) << q0, s1 = std::uint64_t(1) << q1;
    const std::uint64_t member[4] = {0, s1, s0, s0 + s1};
    for_each_group<4, Used>(a, n, sorted, 2, mask, member, [op](cplx *v) { op(v[0], v[1], v[2], v[3]); });
}

} // namespace

void cnot(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask) {
    for_each_quad<12>(a, n, q0, q1, mask, [](cplx &, cplx &, cplx &a10, cplx &a11) { std::swap(a10, a11); });
}

void cz(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask) {
    for_each_quad<8>(a, n, q0, q1, mask,
                     [](cplx &, cplx &, cplx &, cplx &a11) { a11 = cplx(-a11.real(), -a11.imag()); });
}

void swap(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask) {
    for_each_quad<6>(a, n, q0, q1, mask, [](cplx &, cplx &a01, cplx &a10, cplx &) { std::swap(a01, a10); });
}

void cp(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask, cplx m33) {
    for_each_quad<8>(a, n, q0, q1, mask, [m33](cplx &, cplx &, cplx &, cplx &a11) { a11 = mul(m33, a11); });
}

void cu(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask, const cplx *block) {
    const cplx u22 = block[0], u23 = block[1], u32 = block[2], u33 = block[3];
    for_each_quad<12>(a, n, q0, q1, mask, [=](cplx &, cplx &, cplx &a10, cplx &a11) {
        const cplx old10 = a10, old11 = a11;
        a10 = mul(u22, old10) + mul(u23, old11);
        a11 = mul(u32, old10) + mul(u33, old11);
    });
}

void iswap(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask, cplx m12, cplx m21) {
    for_each_quad<6>(a, n, q0, q1, mask, [=](cplx &, cplx &a01, cplx &a10, cplx &) {
        const cplx old01 = a01;
        a01 = mul(m12, a10);
        a10 = mul(m21, old01);
    });
}

void sqiswap(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask, cplx m11, cplx m12,
             cplx m21, cplx m22) {
    for_each_quad<6>(a, n, q0, q1, mask, [=](cplx &, cplx &a01, cplx &a10, cplx &) {
        const cplx old01 = a01, old10 = a10;
        a01 = mul(m11, old01) + mul(m12, old10);
        a10 = mul(m21, old01) + mul(m22, old10);
    });
}

void two_qubit(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask, const cplx *u) {
    const cplx m00 = u[0], m01 = u[1], m02 = u[2], m03 = u[3], m10 = u[4], m11 = u[5], m12 = u[6], m13 = u[7],
               m20 = u[8], m21 = u[9], m22 = u[10], m23 = u[11], m30 = u[12], m31 = u[13], m32 = u[14],
               m33 = u[15];
    for_each_quad(a, n, q0, q1, mask, [=](cplx &a00, cplx &a01, cplx &a10, cplx &a11) {
        // Bit 0 of the matrix index is q0, bit 1 is q1: members in index order are a00, a10, a01, a11.
        const cplx v0 = a00, v1 = a10, v2 = a01, v3 = a11;
        a00 = mul(m00, v0) + mul(m01, v1) + mul(m02, v2) + mul(m03, v3);
        a10 = mul(m10, v0) + mul(m11, v1) + mul(m12, v2) + mul(m13, v3);
        a01 = mul(m20, v0) + mul(m21, v1) + mul(m22, v2) + mul(m23, v3);
        a11 = mul(m30, v0) + mul(m31, v1) + mul(m32, v2) + mul(m33, v3);
    });
}

} // namespace kernels
} // namespace Arvane3
