#pragma once
// Packing groups of qubits into the parts of a chip. The routing pass never moves a qubit between
// two parts of a chip that no edge joins, so every group of qubits that two-qubit gates join must
// go whole into one part, and the groups in one part must fit its qubits together: a bin packing
// with the group sizes as items and the part sizes as bins.
//
// A placement rule finds most packings at once: the largest group first, each into the part
// with the least room that holds it. Only when that fails, four searches take turns by steps
// until one decides:
// - group by group, the largest first: each group tries each distinct amount of free room once,
//   and a part that the group fills exactly without trying others (quick on programs with room
//   to spare). It runs in two ways: trying the rooms from the least to the most, each run with
//   four times the steps of its last (the long runs that prove that nothing fits, and pack exact
//   fills of a few sizes), and in other orders, shuffled by an engine seeded with the run's
//   number, restarted often (most runs of a few thousand steps, a few ever longer): on groups
//   that fill the parts to the last qubit or nearly, one order often runs into a dead end that
//   another avoids at once;
// - part by part, the smallest first: each part takes a number of groups of each size, the most
//   of the largest size first, leaving unused no more than the room to spare (quick where few
//   sizes fill the parts to the last qubit); each run has four times the steps of its last;
// - a local search (seeded with its run's number, restarted now and then): every group in some
//   part, overfull parts allowed, groups moved or swapped out of overfull parts until none is
//   left. It packs fills of many parts to the last qubit that the exact searches miss; it never
//   proves that nothing fits.
// The same input always gives the same packing.
// Both exact searches cut a branch when the room the remaining groups cannot fill (per part: its
// room less the largest sum of remaining groups that fits in it) is more than the room to spare,
// and remember the situations that failed up to a memory budget (three quarters for the group
// search, which keeps its memory from run to run, the rest for the part search, which keeps it
// for one run); when the budget is spent the memory is cleared and the search goes on without
// it. Every step asks the thread's interrupt check every `interrupt_stride` steps; after
// `step_limit` steps in all the packing gives up.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace Arvane3 {

/// Bounds of the exact search.
struct PackingLimits {
    /// Bytes the remembered failed situations may take, estimated as each one's key and 64 bytes
    /// more (they take less than that).
    std::size_t memo_bytes = std::size_t{64} << 20;
    /// Steps (in both searches together) after which the packing gives up.
    std::uint64_t step_limit = 20'000'000;
    /// The exact searches that take turns (at least one).
    bool by_groups = true;
    bool by_parts = true;
    /// Whether the local search takes turns with them.
    bool local_search = true;
};

/// What one packing did.
struct PackingStats {
    bool by_rule = false;          // the placement rule found the packing
    bool gave_up = false;          // the searches reached the step limit
    std::uint64_t steps = 0;       // steps of the searches
    std::size_t memo_peak = 0;     // largest estimated size of the remembered situations, bytes
    std::size_t memo_resets = 0;   // times the remembered situations were dropped for the budget
};

/// Steps of the exact search between two interrupt checks.
constexpr std::uint64_t interrupt_stride = 1024;

/// The part of each group (indices into `parts`), or nothing when the groups cannot be arranged
/// into the parts (or the search gave up: `stats->gave_up`). `groups` and `parts` are sizes;
/// any order. Throws OperationInterrupted when the thread's interrupt check reports.
std::optional<std::vector<std::size_t>> pack_groups(const std::vector<std::size_t> &groups,
                                                    const std::vector<std::size_t> &parts,
                                                    const PackingLimits &limits = {}, PackingStats *stats = nullptr);

} // namespace Arvane3
