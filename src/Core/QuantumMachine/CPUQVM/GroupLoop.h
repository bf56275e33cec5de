#pragma once
// The loop shared by the one- and two-target kernels: every index group of a gate, shared out in
// contiguous blocks over omp_thread_count(groups) threads, skipping groups whose control bits
// are not all set.
//
// Consecutive group numbers differ in the lowest bits that are not targets, so the bases of a run
// of up to eight of them are evenly spaced (by 2^p for the lowest non-target bit p). The loop
// takes the groups in such runs, each with a count known at compile time: one base computation
// per run and a body the compiler can unroll.
#include "Core/QuantumMachine/CPUQVM/StateIndex.h"
#include "Core/QuantumMachine/CPUQVM/StateRuntime.h"

#include <cstddef>
#include <cstdint>

namespace Arvane3 {
namespace kernels {
namespace detail {

template <unsigned Run, bool Masked, class Body>
void group_runs(std::uint64_t groups, int threads, const std::size_t *sorted, std::size_t k, std::uint64_t stride,
                std::uint64_t mask, Body &body) {
#pragma omp parallel for num_threads(threads) schedule(static)
    for (std::uint64_t g = 0; g < groups; g += Run) {
        const std::uint64_t first = state_index::insert_zero_bits(g, sorted, k);
        for (unsigned j = 0; j < Run; ++j) {
            const std::uint64_t base = first + j * stride;
            if (Masked && (base & mask) != mask) continue;
            body(base);
        }
    }
}

template <bool Masked, class Body>
void group_runs(unsigned run, std::uint64_t groups, int threads, const std::size_t *sorted, std::size_t k,
                std::uint64_t stride, std::uint64_t mask, Body &body) {
    switch (run) {
    case 8: group_runs<8, Masked>(groups, threads, sorted, k, stride, mask, body); break;
    case 4: group_runs<4, Masked>(groups, threads, sorted, k, stride, mask, body); break;
    case 2: group_runs<2, Masked>(groups, threads, sorted, k, stride, mask, body); break;
    default: group_runs<1, Masked>(groups, threads, sorted, k, stride, mask, body); break;
    }
}

} // namespace detail

/// Calls body(base) for the base index of every group of the k ascending targets `sorted` on an
/// n-qubit state whose control bits (`mask`) are all set.
template <class Body>
void for_each_group(std::size_t n, const std::size_t *sorted, std::size_t k, std::uint64_t mask, Body body) {
    const std::uint64_t groups = std::uint64_t(1) << (n - k);
    const int threads = static_cast<int>(omp_thread_count(groups));
    // The lowest non-target bit p and how many non-target bits follow it without a gap.
    std::size_t p = 0, j = 0;
    while (j < k && sorted[j] == p) ++p, ++j;
    std::size_t free_bits = 0;
    while (free_bits < 3 && (j == k || sorted[j] > p + free_bits)) ++free_bits;
    std::uint64_t run = std::uint64_t(1) << free_bits;
    if (run > groups) run = groups;
    const std::uint64_t stride = std::uint64_t(1) << p;
    if (mask == 0)
        detail::group_runs<false>(static_cast<unsigned>(run), groups, threads, sorted, k, stride, mask, body);
    else
        detail::group_runs<true>(static_cast<unsigned>(run), groups, threads, sorted, k, stride, mask, body);
}

} // namespace kernels
} // namespace Arvane3
