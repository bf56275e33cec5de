#pragma once
// The loop of the scalar one- and two-target kernels: every index group of a gate whose control
// bits are all set, walked as runs of evenly spaced bases (state_index::GroupRuns) and shared out
// in contiguous blocks over the threads the caller chose.
//
// The loop takes eight groups at a time (within a run, or across short runs): it reads the members
// of all of them, updates them, then writes them back. Reading before writing matters when the lowest targets are
// qubits 0 or 1: the members of neighbouring groups then share cache lines, and a read that
// follows a write to the same line stalls the processor.
#include "Core/QuantumMachine/CPUQVM/SmallKernels.h"
#include "Core/QuantumMachine/CPUQVM/StateIndex.h"

#include <complex>
#include <cstddef>
#include <cstdint>

namespace Arvane3 {
namespace kernels {

namespace detail {

/// Groups first + offs[j] (j < Len): reads the used members of all of them, updates them, writes
/// them back.
template <unsigned Len, unsigned M, unsigned Used, class Op>
inline void group_batch(std::complex<double> *a, std::uint64_t first, const std::uint64_t *offs,
                        const std::uint64_t *member, const Op &op) {
    std::complex<double> v[Len][M];
    for (unsigned j = 0; j < Len; ++j)
        for (unsigned m = 0; m < M; ++m)
            if ((Used >> m) & 1u) v[j][m] = a[first + offs[j] + member[m]];
    for (unsigned j = 0; j < Len; ++j) op(v[j]);
    for (unsigned j = 0; j < Len; ++j)
        for (unsigned m = 0; m < M; ++m)
            if ((Used >> m) & 1u) a[first + offs[j] + member[m]] = v[j][m];
}

} // namespace detail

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
        const Op op_here = op;
        std::uint64_t off[M];
        for (unsigned m = 0; m < M; ++m) off[m] = member[m];
        constexpr unsigned batch = 8;
        std::uint64_t offs[batch];
        if ((count * run_count) % batch != 0) {
            // Few groups (a piece cut by a thread's share, or a small register): one at a time.
            const std::uint64_t zero = 0;
            for (std::uint64_t r = 0; r < run_count; ++r)
                for (std::uint64_t j = 0; j < count; ++j)
                    detail::group_batch<1, M, Used>(a_here, block_base + r * run_stride + j * stride, &zero, off,
                                                    op_here);
        } else if (count >= batch) {
            for (unsigned j = 0; j < batch; ++j) offs[j] = j * stride;
            for (std::uint64_t r = 0; r < run_count; ++r)
                for (std::uint64_t j0 = 0; j0 < count; j0 += batch)
                    detail::group_batch<batch, M, Used>(a_here, block_base + r * run_stride + j0 * stride, offs, off,
                                                        op_here);
        } else {
            // Short runs (a target on qubit 1 or 2): a batch spans batch / count runs.
            const std::uint64_t per = batch / count;
            for (unsigned j = 0; j < batch; ++j) offs[j] = (j % count) * stride + (j / count) * run_stride;
            for (std::uint64_t r = 0; r < run_count; r += per)
                detail::group_batch<batch, M, Used>(a_here, block_base + r * run_stride, offs, off, op_here);
        }
    };
    state_index::for_each_run_parallel(runs, site.threads, run);
}

} // namespace kernels
} // namespace Arvane3
