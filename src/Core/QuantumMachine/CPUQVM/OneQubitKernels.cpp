// Scalar kernels of gates with one target qubit.
#include "Core/QuantumMachine/CPUQVM/GateKernels.h"
#include "Core/QuantumMachine/CPUQVM/GroupLoop.h"

#include <utility>

namespace Arvane3 {
namespace kernels {
namespace {

/// Runs op(a0, a1) on every pair of amplitudes that differ only in the target bit and whose
/// control bits are all set. Used says which of a0 (bit 0) and a1 (bit 1) the kernel reads and
/// changes; the other is not touched.
template <unsigned Used = 3, class Op>
void for_each_pair(cplx *a, const GateSite &site, Op op) {
    const std::uint64_t member[2] = {0, std::uint64_t(1) << site.q0};
    for_each_group<2, Used>(a, site, member, [op](cplx *v) { op(v[0], v[1]); });
}

} // namespace

void x(cplx *a, const GateSite &site) {
    for_each_pair(a, site, [](cplx &a0, cplx &a1) { std::swap(a0, a1); });
}

void y(cplx *a, const GateSite &site) {
    for_each_pair(a, site, [](cplx &a0, cplx &a1) {
        const cplx old0 = a0;
        a0 = cplx(a1.imag(), -a1.real()); // -i * a1
        a1 = cplx(-old0.imag(), old0.real()); // i * a0
    });
}

void z(cplx *a, const GateSite &site) {
    for_each_pair<2>(a, site, [](cplx &, cplx &a1) { a1 = cplx(-a1.real(), -a1.imag()); });
}

void h(cplx *a, const GateSite &site) {
    constexpr double r = 0.7071067811865476; // the double nearest sqrt(1/2)
    for_each_pair(a, site, [](cplx &a0, cplx &a1) {
        const cplx old0 = a0;
        a0 = cplx((old0.real() + a1.real()) * r, (old0.imag() + a1.imag()) * r);
        a1 = cplx((old0.real() - a1.real()) * r, (old0.imag() - a1.imag()) * r);
    });
}

void s(cplx *a, const GateSite &site, bool dagger) {
    if (dagger)
        for_each_pair<2>(a, site, [](cplx &, cplx &a1) { a1 = cplx(a1.imag(), -a1.real()); });
    else
        for_each_pair<2>(a, site, [](cplx &, cplx &a1) { a1 = cplx(-a1.imag(), a1.real()); });
}

void phase(cplx *a, const GateSite &site, cplx m11) {
    for_each_pair<2>(a, site, [m11](cplx &, cplx &a1) { a1 = mul(m11, a1); });
}

void diagonal(cplx *a, const GateSite &site, cplx m00, cplx m11) {
    for_each_pair(a, site, [m00, m11](cplx &a0, cplx &a1) {
        a0 = mul(m00, a0);
        a1 = mul(m11, a1);
    });
}

void real_one_qubit(cplx *a, const GateSite &site, const double *u) {
    const double u00 = u[0], u01 = u[1], u10 = u[2], u11 = u[3];
    for_each_pair(a, site, [=](cplx &a0, cplx &a1) {
        const cplx old0 = a0, old1 = a1;
        a0 = cplx(u00 * old0.real() + u01 * old1.real(), u00 * old0.imag() + u01 * old1.imag());
        a1 = cplx(u10 * old0.real() + u11 * old1.real(), u10 * old0.imag() + u11 * old1.imag());
    });
}

void real_imag_one_qubit(cplx *a, const GateSite &site, const double *u) {
    const double u00 = u[0], w01 = u[1], w10 = u[2], u11 = u[3];
    for_each_pair(a, site, [=](cplx &a0, cplx &a1) {
        // i w x = (-w im x, w re x)
        const cplx old0 = a0, old1 = a1;
        a0 = cplx(u00 * old0.real() + -w01 * old1.imag(), u00 * old0.imag() + w01 * old1.real());
        a1 = cplx(-w10 * old0.imag() + u11 * old1.real(), w10 * old0.real() + u11 * old1.imag());
    });
}

void one_qubit(cplx *a, const GateSite &site, const cplx *u) {
    const cplx u00 = u[0], u01 = u[1], u10 = u[2], u11 = u[3];
    for_each_pair(a, site, [=](cplx &a0, cplx &a1) {
        const cplx old0 = a0, old1 = a1;
        a0 = mul(u00, old0) + mul(u01, old1);
        a1 = mul(u10, old0) + mul(u11, old1);
    });
}

} // namespace kernels
} // namespace Arvane3
