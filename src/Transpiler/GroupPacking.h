#pragma once
// Packing groups of qubits into the parts of a chip. The routing pass never moves a qubit between
// two parts of a chip that no edge joins, so every group of qubits that two-qubit gates join must
// go whole into one part, and the groups in one part must fit its qubits together: a bin packing
// with the group sizes as items and the part sizes as bins.
//
// A placement rule finds most packings at once: the largest group first, each into the part
// with the least room that holds it. Only when that fails, an exact search decides: a depth-first
// search over the groups, largest first, that tries each distinct amount of free room once per
// group, takes a part that a group fills exactly without trying others, and cuts a branch when
// the room the remaining groups cannot fill (per part: its room less the largest sum of remaining
// groups that fits in it) is more than the room to spare. Situations that failed are remembered
// up to a memory budget; when the budget is spent the memory is cleared and the search goes on
// without it. The search asks the thread's interrupt check every `interrupt_stride` steps.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace Arvane3 {

/// Bounds of the exact search.
struct PackingLimits {
    /// Bytes the remembered failed situations may take (estimated with their container's
    /// overhead).
    std::size_t memo_bytes = std::size_t{64} << 20;
    /// Steps (groups placed) after which the search gives up.
    std::uint64_t step_limit = 20'000'000;
};

/// What one packing did.
struct PackingStats {
    bool by_rule = false;          // the placement rule found the packing
    bool gave_up = false;          // the exact search reached its step limit
    std::uint64_t steps = 0;       // steps of the exact search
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
