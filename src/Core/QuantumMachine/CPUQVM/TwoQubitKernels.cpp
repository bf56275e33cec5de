// Kernels of gates with two target qubits q0 and q1.
#include "Core/QuantumMachine/CPUQVM/GateKernels.h"
#include "Core/QuantumMachine/CPUQVM/StateIndex.h"
#include "Core/QuantumMachine/CPUQVM/StateRuntime.h"

#include <algorithm>
#include <utility>

namespace Arvane3 {
namespace kernels {
namespace {

/// Runs op(a00, a01, a10, a11) on every group of four amplitudes that differ only in bits q0 and
/// q1 (a_xy: bit q0 = x, bit q1 = y) and whose control bits are all set.
template <class Op>
void for_each_quad(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask, Op op) {
    const std::uint64_t groups = std::uint64_t(1) << (n - 2);
    const std::size_t lo = std::min(q0, q1), hi = std::max(q0, q1);
    const std::uint64_t s0 = std::uint64_t(1) << q0, s1 = std::uint64_t(1) << q1;
    const int threads = static_cast<int>(omp_thread_count(groups));
#pragma omp parallel for num_threads(threads) schedule(static)
    for (std::uint64_t g = 0; g < groups; ++g) {
        const std::uint64_t base = state_index::insert_zero_bit(state_index::insert_zero_bit(g, lo), hi);
        if ((base & mask) != mask) continue;
        op(a[base], a[base + s1], a[base + s0], a[base + s0 + s1]);
    }
}

} // namespace

void cnot(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask) {
    for_each_quad(a, n, q0, q1, mask, [](cplx &, cplx &, cplx &a10, cplx &a11) { std::swap(a10, a11); });
}

void cz(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask) {
    for_each_quad(a, n, q0, q1, mask,
                  [](cplx &, cplx &, cplx &, cplx &a11) { a11 = cplx(-a11.real(), -a11.imag()); });
}

void swap(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask) {
    for_each_quad(a, n, q0, q1, mask, [](cplx &, cplx &a01, cplx &a10, cplx &) { std::swap(a01, a10); });
}

void cp(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask, cplx m33) {
    for_each_quad(a, n, q0, q1, mask, [m33](cplx &, cplx &, cplx &, cplx &a11) { a11 = mul(m33, a11); });
}

void cu(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask, const cplx *block) {
    const cplx u22 = block[0], u23 = block[1], u32 = block[2], u33 = block[3];
    for_each_quad(a, n, q0, q1, mask, [=](cplx &, cplx &, cplx &a10, cplx &a11) {
        const cplx old10 = a10, old11 = a11;
        a10 = mul(u22, old10) + mul(u23, old11);
        a11 = mul(u32, old10) + mul(u33, old11);
    });
}

void iswap(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask, cplx m12, cplx m21) {
    for_each_quad(a, n, q0, q1, mask, [=](cplx &, cplx &a01, cplx &a10, cplx &) {
        const cplx old01 = a01;
        a01 = mul(m12, a10);
        a10 = mul(m21, old01);
    });
}

void sqiswap(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask, cplx m11, cplx m12,
             cplx m21, cplx m22) {
    for_each_quad(a, n, q0, q1, mask, [=](cplx &, cplx &a01, cplx &a10, cplx &) {
        const cplx old01 = a01, old10 = a10;
        a01 = mul(m11, old01) + mul(m12, old10);
        a10 = mul(m21, old01) + mul(m22, old10);
    });
}

void two_qubit(cplx *a, std::size_t n, std::size_t q0, std::size_t q1, std::uint64_t mask, const cplx *u) {
    cplx m[16];
    std::copy(u, u + 16, m);
    for_each_quad(a, n, q0, q1, mask, [&m](cplx &a00, cplx &a01, cplx &a10, cplx &a11) {
        // Bit 0 of the matrix index is q0, bit 1 is q1: members in index order are a00, a10, a01, a11.
        const cplx v[4] = {a00, a10, a01, a11};
        cplx *out[4] = {&a00, &a10, &a01, &a11};
        for (int r = 0; r < 4; ++r)
            *out[r] = mul(m[4 * r], v[0]) + mul(m[4 * r + 1], v[1]) + mul(m[4 * r + 2], v[2]) +
                      mul(m[4 * r + 3], v[3]);
    });
}

} // namespace kernels
} // namespace Arvane3
