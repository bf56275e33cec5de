// Scalar kernels of gates with two target qubits q0 and q1. (CNOT, CZ, CP and CU run as one-target
// kernels on q1 with q0 among the controls.)
#include "Core/QuantumMachine/CPUQVM/GateKernels.h"
#include "Core/QuantumMachine/CPUQVM/GroupLoop.h"

#include <utility>

namespace Arvane3 {
namespace kernels {
namespace {

/// Runs op(a00, a01, a10, a11) on every group of four amplitudes that differ only in bits q0 and
/// q1 (a_xy: bit q0 = x, bit q1 = y) and whose control bits are all set. Used says which members
/// the kernel reads and changes (bit 0 a00, 1 a01, 2 a10, 3 a11); the others are not touched.
template <unsigned Used = 15, class Op>
void for_each_quad(cplx *a, const GateSite &site, Op op) {
    const std::uint64_t s0 = std::uint64_t(1) << site.q0, s1 = std::uint64_t(1) << site.q1;
    const std::uint64_t member[4] = {0, s1, s0, s0 + s1};
    for_each_group<4, Used>(a, site, member, [op](cplx *v) { op(v[0], v[1], v[2], v[3]); });
}

} // namespace

void swap(cplx *a, const GateSite &site) {
    for_each_quad<6>(a, site, [](cplx &, cplx &a01, cplx &a10, cplx &) { std::swap(a01, a10); });
}

void iswap(cplx *a, const GateSite &site, cplx m12, cplx m21) {
    for_each_quad<6>(a, site, [=](cplx &, cplx &a01, cplx &a10, cplx &) {
        const cplx old01 = a01;
        a01 = mul(m12, a10);
        a10 = mul(m21, old01);
    });
}

void sqiswap(cplx *a, const GateSite &site, cplx m11, cplx m12, cplx m21, cplx m22) {
    for_each_quad<6>(a, site, [=](cplx &, cplx &a01, cplx &a10, cplx &) {
        const cplx old01 = a01, old10 = a10;
        a01 = mul(m11, old01) + mul(m12, old10);
        a10 = mul(m21, old01) + mul(m22, old10);
    });
}

void diagonal_two_qubit(cplx *a, const GateSite &site, const cplx *d) {
    const cplx d0 = d[0], d1 = d[1], d2 = d[2], d3 = d[3];
    for_each_quad(a, site, [=](cplx &a00, cplx &a01, cplx &a10, cplx &a11) {
        // Entry i of the diagonal: bit 0 of i is q0, bit 1 is q1.
        a00 = mul(d0, a00);
        a10 = mul(d1, a10);
        a01 = mul(d2, a01);
        a11 = mul(d3, a11);
    });
}

void two_qubit(cplx *a, const GateSite &site, const cplx *u) {
    const cplx m00 = u[0], m01 = u[1], m02 = u[2], m03 = u[3], m10 = u[4], m11 = u[5], m12 = u[6], m13 = u[7],
               m20 = u[8], m21 = u[9], m22 = u[10], m23 = u[11], m30 = u[12], m31 = u[13], m32 = u[14],
               m33 = u[15];
    for_each_quad(a, site, [=](cplx &a00, cplx &a01, cplx &a10, cplx &a11) {
        // Bit 0 of the matrix index is q0, bit 1 is q1: members in index order are a00, a10, a01, a11.
        const cplx v0 = a00, v1 = a10, v2 = a01, v3 = a11;
        a00 = mul(m00, v0) + mul(m01, v1) + mul(m02, v2) + mul(m03, v3);
        a10 = mul(m10, v0) + mul(m11, v1) + mul(m12, v2) + mul(m13, v3);
        a01 = mul(m20, v0) + mul(m21, v1) + mul(m22, v2) + mul(m23, v3);
        a11 = mul(m30, v0) + mul(m31, v1) + mul(m32, v2) + mul(m33, v3);
    });
}

// ---------------------------------------------------------------------------------------------

void apply_small_scalar(SmallFamily family, double *amplitudes, const GateSite &site, const double *u) {
    cplx *a = reinterpret_cast<cplx *>(amplitudes);
    const cplx *c = reinterpret_cast<const cplx *>(u);
    switch (family) {
    case SmallFamily::X: x(a, site); return;
    case SmallFamily::Y: y(a, site); return;
    case SmallFamily::Z: z(a, site); return;
    case SmallFamily::H: h(a, site); return;
    case SmallFamily::S: s(a, site, false); return;
    case SmallFamily::SDG: s(a, site, true); return;
    case SmallFamily::PHASE: phase(a, site, c[0]); return;
    case SmallFamily::DIAGONAL: diagonal(a, site, c[0], c[1]); return;
    case SmallFamily::REAL: real_one_qubit(a, site, u); return;
    case SmallFamily::REAL_IMAG: real_imag_one_qubit(a, site, u); return;
    case SmallFamily::GENERAL: one_qubit(a, site, c); return;
    case SmallFamily::SWAP: swap(a, site); return;
    case SmallFamily::ISWAP: iswap(a, site, c[0], c[1]); return;
    case SmallFamily::SQISWAP: sqiswap(a, site, c[0], c[1], c[2], c[3]); return;
    case SmallFamily::DIAGONAL2: diagonal_two_qubit(a, site, c); return;
    case SmallFamily::GENERAL2: two_qubit(a, site, c); return;
    }
}

} // namespace kernels
} // namespace Arvane3
