#pragma once
// The loop of the scalar one- and two-target kernels: every index group of a gate whose control
// bits are all set, walked as runs of evenly spaced bases (state_index::GroupRuns) and shared out
// in contiguous blocks over the threads the caller chose.
//
// Within a run the loop takes up to eight groups at a time: it reads the members of all of them,
// updates them, then writes them back. Reading before writing matters when the lowest targets are
// qubits 0 or 1: the members of neighbouring groups then share cache lines, and a read that
// follows a write to the same line stalls the processor.
#include "Core/QuantumMachine/CPUQVM/SmallKernels.h"
#include "Core/QuantumMachine/CPUQVM/StateIndex.h"

#include <complex>
#include <cstddef>
#include <cstdint>

namespace Arvane3 {
namespace kernels {

/// For every group of `site` (controls set): reads the members at base + member[m] for the m set
/// in `Used`, calls op(v) on them (v[m] is member m) and writes them back. Members outside `Used`
/// are neither read nor written.
template <unsigned M, unsigned Used, class Op>
void for_each_group(std::complex<double> *a, const GateSite &site, const std::uint64_t (&member)[M], Op op) {
    const state_index::GroupRuns runs = state_index::group_runs(site.n, site.fixed, site.fixed_count, site.mask);
    const std::uint64_t stride = runs.stride, run_stride = runs.run_stride;
    auto run = [&, stride, run_stride](std::uint64_t block_base, std::uint64_t count, std::uint64_t run_count) {
        // Local copies, which the amplitude stores cannot change as far as the compiler knows.
        std::complex<double> *const a_here = a;
        std::uint64_t off[M];
        for (unsigned m = 0; m < M; ++m) off[m] = member[m];
        constexpr unsigned batch = 8;
        std::complex<double> v[batch][M];
        for (std::uint64_t r = 0; r < run_count; ++r) {
            const std::uint64_t base = block_base + r * run_stride;
            for (std::uint64_t j0 = 0; j0 < count; j0 += batch) {
                const unsigned len = count - j0 < batch ? static_cast<unsigned>(count - j0) : batch;
                const std::uint64_t first = base + j0 * stride;
                for (unsigned j = 0; j < len; ++j)
                    for (unsigned m = 0; m < M; ++m)
                        if ((Used >> m) & 1u) v[j][m] = a_here[first + j * stride + off[m]];
                for (unsigned j = 0; j < len; ++j) op(v[j]);
                for (unsigned j = 0; j < len; ++j)
                    for (unsigned m = 0; m < M; ++m)
                        if ((Used >> m) & 1u) a_here[first + j * stride + off[m]] = v[j][m];
            }
        }
    };
    state_index::for_each_run_parallel(runs, site.threads, run);
}

} // namespace kernels
} // namespace Arvane3
