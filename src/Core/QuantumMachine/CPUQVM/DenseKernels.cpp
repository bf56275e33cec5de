// Kernels of dense gates given by a full matrix over k target qubits.
#include "Core/QuantumMachine/CPUQVM/GateKernels.h"
#include "Core/QuantumMachine/CPUQVM/StateIndex.h"
#include "Core/Utilities/Threads.h"

#include <cmath>
#include <vector>

namespace Arvane3 {
namespace kernels {
namespace {

/// Gather the members of every group, form the rows of u times the gathered vector and scatter
/// them back. With Fused each row is the chain of fused multiply-adds over the columns in
/// ascending order that the vector kernels evaluate per lane:
///   column 0:  re = xr*mr;            im = xr*mi;            re = fma(-xi, mi, re); im = fma(xi, mr, im)
///   column c:  re = fma(xr, mr, re);  im = fma(xr, mi, im);  re = fma(-xi, mi, re); im = fma(xi, mr, im)
template <bool Fused>
void dense(cplx *a, std::size_t n, const std::size_t *sorted, std::size_t k, std::uint64_t mask, const cplx *u) {
    const std::size_t dim = std::size_t(1) << k;
    const std::uint64_t groups = std::uint64_t(1) << (n - k);
    std::vector<std::uint64_t> offset(dim);
    for (std::size_t i = 0; i < dim; ++i) offset[i] = state_index::member_offset(i, sorted, k);
    const std::uint64_t *off = offset.data();
    // A team only where the kernel's work (groups * 4^k products) is worth one, as for the
    // vector kernels (below that, only the workers that are awake), and of the scalar kernels' size.
    const std::size_t threads = std::min(dense_thread_count(groups, k), team_thread_count(groups));
    // Each member's gathered group (real parts, then imaginary parts), allocated here: an
    // allocation that fails inside the team could not reach the caller as an exception.
    std::vector<double> gathered(threads * 2 * dim);
    parallel_for(static_cast<std::int64_t>(groups), threads, [&](std::int64_t first, std::int64_t last) {
        double *const xr = gathered.data() + team_member() * 2 * dim;
        double *const xi = xr + dim;
        for (auto g = static_cast<std::uint64_t>(first); g < static_cast<std::uint64_t>(last); ++g) {
            const std::uint64_t base = state_index::insert_zero_bits(g, sorted, k);
            if ((base & mask) != mask) continue;
            for (std::size_t c = 0; c < dim; ++c) {
                const cplx v = a[base + off[c]];
                xr[c] = v.real();
                xi[c] = v.imag();
            }
            for (std::size_t r = 0; r < dim; ++r) {
                const cplx *row = u + r * dim;
                double re, im;
                if (Fused) {
                    re = xr[0] * row[0].real();
                    im = xr[0] * row[0].imag();
                    re = std::fma(-xi[0], row[0].imag(), re);
                    im = std::fma(xi[0], row[0].real(), im);
                    for (std::size_t c = 1; c < dim; ++c) {
                        re = std::fma(xr[c], row[c].real(), re);
                        im = std::fma(xr[c], row[c].imag(), im);
                        re = std::fma(-xi[c], row[c].imag(), re);
                        im = std::fma(xi[c], row[c].real(), im);
                    }
                } else {
                    re = 0.0;
                    im = 0.0;
                    for (std::size_t c = 0; c < dim; ++c) {
                        re += xr[c] * row[c].real() - xi[c] * row[c].imag();
                        im += xr[c] * row[c].imag() + xi[c] * row[c].real();
                    }
                }
                a[base + off[r]] = cplx(re, im);
            }
        }
    });
}

} // namespace

void dense_fused(cplx *a, std::size_t n, const std::size_t *sorted, std::size_t k, std::uint64_t mask,
                 const cplx *u) {
    dense<true>(a, n, sorted, k, mask, u);
}

void dense_general(cplx *a, std::size_t n, const std::size_t *sorted, std::size_t k, std::uint64_t mask,
                   const cplx *u) {
    dense<false>(a, n, sorted, k, mask, u);
}

} // namespace kernels
} // namespace Arvane3
