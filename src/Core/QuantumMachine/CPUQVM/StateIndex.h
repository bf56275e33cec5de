#pragma once
// Index arithmetic shared by the state-vector kernels.
//
// Bit q of an amplitude index is the value of qubit q. A gate on k target qubits mixes groups of
// 2^k amplitudes whose indices agree outside the targets; group g's base index is g with a zero
// bit inserted at every target position, taken in ascending order.
//
// The helpers are `static inline` on purpose: the AVX2 translation units include this header too,
// and internal linkage keeps their copies (built with AVX2 enabled) from being shared with code
// that must run on any x86-64 processor.
#include <cstddef>
#include <cstdint>

#include "Core/Utilities/Threads.h"

namespace Arvane3 {
namespace state_index {

/// g with a zero bit inserted at position q (bits at and above q move up by one).
static inline std::uint64_t insert_zero_bit(std::uint64_t g, std::size_t q) {
    const std::uint64_t low = (std::uint64_t(1) << q) - 1;
    return ((g & ~low) << 1) | (g & low);
}

/// g with zero bits inserted at the k ascending positions `sorted`.
static inline std::uint64_t insert_zero_bits(std::uint64_t g, const std::size_t *sorted, std::size_t k) {
    for (std::size_t j = 0; j < k; ++j) g = insert_zero_bit(g, sorted[j]);
    return g;
}

/// Offset of member `i` of a group: bit j of i selects 2^(sorted[j]).
static inline std::uint64_t member_offset(std::uint64_t i, const std::size_t *sorted, std::size_t k) {
    std::uint64_t off = 0;
    for (std::size_t j = 0; j < k; ++j)
        if ((i >> j) & 1u) off |= std::uint64_t(1) << sorted[j];
    return off;
}

/// The groups of a one- or two-qubit gate, walked as runs of evenly spaced bases.
///
/// The fixed bits are the targets and the controls, ascending. Groups are numbered over the other
/// bits only (so a controlled gate never visits a group it skips), and group g's base is g with
/// zero bits inserted at the fixed positions, OR the control mask. Let t be the number of fixed
/// bits at the bottom of the index (qubits 0 .. t-1 all fixed). Groups whose numbers differ only
/// in their lowest bits (below `run`) have bases `stride` = 2^t apart: a run streams, with stride
/// 1 when qubit 0 is free (the 2^f contiguous amplitudes below the lowest fixed bit f). The runs
/// of one block of `runs_per_block` runs have bases `run_stride` apart in turn (the free bits up
/// to the next fixed bit above the first gap), so short runs (a target on qubit 1 or 2) still
/// cost one index computation per block, not per run.
struct GroupRuns {
    const std::size_t *fixed;
    std::size_t fixed_count;
    std::uint64_t mask;
    std::uint64_t groups;          // 2^(n - fixed_count)
    std::uint64_t run;             // groups per run, a power of two
    std::uint64_t stride;          // distance between the bases of consecutive groups of a run
    std::uint64_t runs_per_block;  // a power of two
    std::uint64_t run_stride;      // distance between the bases of consecutive runs of a block
};

static inline GroupRuns group_runs(std::size_t n, const std::size_t *fixed, std::size_t fixed_count,
                                   std::uint64_t mask) {
    std::size_t t = 0;
    while (t < fixed_count && fixed[t] == t) ++t;
    const std::size_t first_gap_end = t < fixed_count ? fixed[t] : n;  // run bits: [t, first_gap_end)
    std::size_t u = t;  // the fixed bits from first_gap_end up without a gap
    while (u < fixed_count && fixed[u] == first_gap_end + (u - t)) ++u;
    const std::size_t second_gap = first_gap_end + (u - t);
    const std::size_t second_gap_end = u < fixed_count ? fixed[u] : n;
    GroupRuns r;
    r.fixed = fixed;
    r.fixed_count = fixed_count;
    r.mask = mask;
    r.groups = std::uint64_t(1) << (n - fixed_count);
    r.run = std::uint64_t(1) << (first_gap_end - t);
    r.stride = std::uint64_t(1) << t;
    r.runs_per_block = std::uint64_t(1) << (second_gap_end - second_gap);
    r.run_stride = std::uint64_t(1) << second_gap;
    return r;
}

/// Calls f(base, count, runs) for blocks of runs that cover groups [first, last): `runs` runs of
/// `count` groups, run i at base + i * run_stride, group j of a run at + j * stride. Where a range
/// end cuts a run, that piece comes alone (runs = 1).
template <class F>
static inline void for_each_run(const GroupRuns &r, std::uint64_t first, std::uint64_t last, F &f) {
    const std::uint64_t block = r.run * r.runs_per_block;
    std::uint64_t g = first;
    while (g < last) {
        const std::uint64_t base = insert_zero_bits(g, r.fixed, r.fixed_count) | r.mask;
        if ((g & (r.run - 1)) == 0 && last - g >= r.run) {
            // Whole runs, up to the end of the block or of the range.
            std::uint64_t runs = (block - (g & (block - 1))) / r.run;
            if (runs > (last - g) / r.run) runs = (last - g) / r.run;
            f(base, r.run, runs);
            g += runs * r.run;
        } else {
            std::uint64_t end = (g | (r.run - 1)) + 1;
            if (end > last) end = last;
            f(base, end - g, std::uint64_t(1));
            g = end;
        }
    }
}

/// Every run of the gate, the groups shared out in contiguous blocks over `threads` threads. The
/// blocks start at even group numbers, so the kernels that take two groups at a time see whole
/// pairs except where a single group is all there is. With one thread no team is opened.
template <class F>
static inline void for_each_run_parallel(const GroupRuns &r, int threads, F f) {
    if (threads <= 1 || r.groups < 4) {
        for_each_run(r, 0, r.groups, f);
        return;
    }
    // Eight chunks per thread, one part per thread (run_team): a slow member leaves the tail of
    // its part to the caller.
    const std::uint64_t pairs = r.groups / 2;
    const std::uint64_t most = static_cast<std::uint64_t>(threads) * 8;
    const std::uint64_t chunks = pairs < most ? pairs : most;
    auto chunk = [&](std::int64_t c) {
        const auto k = static_cast<std::uint64_t>(c);
        for_each_run(r, 2 * (pairs * k / chunks), 2 * (pairs * (k + 1) / chunks), f);
    };
    team_chunks(static_cast<std::int64_t>(chunks), static_cast<std::size_t>(threads), static_cast<std::size_t>(threads),
                chunk);
}

} // namespace state_index
} // namespace Arvane3
