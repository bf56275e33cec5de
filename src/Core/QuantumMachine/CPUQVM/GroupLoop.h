#pragma once
// The loop shared by the one- and two-target kernels: every index group of a gate, shared out in
// contiguous blocks over omp_thread_count(groups) threads, skipping groups whose control bits
// are not all set.
//
// The loop takes the groups in runs of eight: the base of group g + j (g a multiple of 8, j < 8)
// is the base of g plus the base of j, so one base is computed per run. It reads the members of
// every group of the run that passes the control test, then updates them, then writes them back.
// Reading before writing matters when the lowest targets are qubits 0 or 1: the members of
// neighbouring groups then share cache lines, and a read that follows a write to the same line
// stalls the processor.
#include "Core/QuantumMachine/CPUQVM/StateIndex.h"
#include "Core/QuantumMachine/CPUQVM/StateRuntime.h"

#include <complex>
#include <cstddef>
#include <cstdint>

namespace Arvane3 {
namespace kernels {
namespace detail {

/// Runs of Run groups: gather the members of the run's groups that pass the control test,
/// update them, scatter them back.
template <unsigned Run, bool Masked, unsigned M, unsigned Used, class Op>
void group_runs(std::complex<double> *a, std::uint64_t groups, int threads, const std::size_t *sorted,
                std::size_t k, std::uint64_t mask, const std::uint64_t *run_offset, const std::uint64_t *member,
                Op &op) {
#pragma omp parallel for num_threads(threads) schedule(static)
    for (std::uint64_t g = 0; g < groups; g += Run) {
        const std::uint64_t first = state_index::insert_zero_bits(g, sorted, k);
        std::complex<double> v[Run][M];
        if constexpr (!Masked) {
            for (unsigned j = 0; j < Run; ++j)
                for (unsigned m = 0; m < M; ++m)
                    if ((Used >> m) & 1u) v[j][m] = a[first + run_offset[j] + member[m]];
            for (unsigned j = 0; j < Run; ++j) op(v[j]);
            for (unsigned j = 0; j < Run; ++j)
                for (unsigned m = 0; m < M; ++m)
                    if ((Used >> m) & 1u) a[first + run_offset[j] + member[m]] = v[j][m];
        } else {
            bool keep[Run];
            bool any = false;
            for (unsigned j = 0; j < Run; ++j) {
                keep[j] = ((first + run_offset[j]) & mask) == mask;
                any = any || keep[j];
            }
            if (!any) continue;
            for (unsigned j = 0; j < Run; ++j)
                for (unsigned m = 0; m < M; ++m)
                    if (keep[j] && ((Used >> m) & 1u)) v[j][m] = a[first + run_offset[j] + member[m]];
            for (unsigned j = 0; j < Run; ++j)
                if (keep[j]) op(v[j]);
            for (unsigned j = 0; j < Run; ++j)
                for (unsigned m = 0; m < M; ++m)
                    if (keep[j] && ((Used >> m) & 1u)) a[first + run_offset[j] + member[m]] = v[j][m];
        }
    }
}

template <bool Masked, unsigned M, unsigned Used, class Op>
void group_runs(std::complex<double> *a, std::uint64_t groups, int threads, const std::size_t *sorted,
                std::size_t k, std::uint64_t mask, const std::uint64_t *run_offset, const std::uint64_t *member,
                Op &op) {
    if (groups >= 8)
        group_runs<8, Masked, M, Used>(a, groups, threads, sorted, k, mask, run_offset, member, op);
    else
        group_runs<1, Masked, M, Used>(a, groups, threads, sorted, k, mask, run_offset, member, op);
}

} // namespace detail

/// For every group of the k ascending targets `sorted` on the n-qubit state `a` whose control
/// bits (`mask`) are all set: reads the members at base + member[m] for the m set in `Used`,
/// calls op(v) on them (v[m] is member m) and writes them back. Members outside `Used` are
/// neither read nor written.
template <unsigned M, unsigned Used, class Op>
void for_each_group(std::complex<double> *a, std::size_t n, const std::size_t *sorted, std::size_t k,
                    std::uint64_t mask, const std::uint64_t (&member)[M], Op op) {
    const std::uint64_t groups = std::uint64_t(1) << (n - k);
    const int threads = static_cast<int>(omp_thread_count(groups));
    std::uint64_t run_offset[8];
    for (unsigned j = 0; j < 8; ++j) run_offset[j] = state_index::insert_zero_bits(j, sorted, k);
    if (mask == 0)
        detail::group_runs<false, M, Used>(a, groups, threads, sorted, k, mask, run_offset, member, op);
    else
        detail::group_runs<true, M, Used>(a, groups, threads, sorted, k, mask, run_offset, member, op);
}

} // namespace kernels
} // namespace Arvane3
