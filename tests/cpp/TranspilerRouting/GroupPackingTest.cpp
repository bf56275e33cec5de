// Packing the groups of qubits that two-qubit gates join into the parts of a chip: exactly the
// packings that exist are found (checked against every assignment on small cases), three-way
// partitions that the placement rule misses are found by the search, a refusal names the groups
// and the parts, and a long search honours the interrupt check and keeps its memory in bounds.
#include "CountingCheck.h"
#include "RoutingCheck.h"
#include "Core/Utilities/Interrupt.h"
#include "Transpiler/GroupPacking.h"
#include "Transpiler/RoutingPass.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

using namespace Arvane3;

namespace {

/// Empty when `choice` puts every group into a part whose size holds all of its groups.
std::string packing_error(const std::vector<std::size_t> &groups, const std::vector<std::size_t> &parts,
                          const std::vector<std::size_t> &choice) {
    if (choice.size() != groups.size()) return "one part per group expected";
    std::vector<std::size_t> filled(parts.size(), 0);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (choice[g] >= parts.size()) return "group " + std::to_string(g) + " in no part";
        filled[choice[g]] += groups[g];
    }
    for (std::size_t p = 0; p < parts.size(); ++p) {
        if (filled[p] > parts[p]) return "part " + std::to_string(p) + " overfull";
    }
    return "";
}

/// Whether any assignment of groups to parts fits: every one of them is tried.
bool fits_by_enumeration(const std::vector<std::size_t> &groups, const std::vector<std::size_t> &parts) {
    std::vector<std::size_t> choice(groups.size(), 0);
    while (true) {
        if (packing_error(groups, parts, choice).empty()) return true;
        std::size_t k = 0;
        while (k < choice.size() && ++choice[k] == parts.size()) choice[k++] = 0;
        if (k == choice.size()) return false;
    }
}

/// `lines` sets of three sizes from 26 to 49 that sum to exactly `100`, shuffled.
std::vector<std::size_t> three_partition(int lines, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<std::size_t> pick(26, 49);
    std::vector<std::size_t> sizes;
    while (static_cast<int>(sizes.size()) < 3 * lines) {
        const std::size_t a = pick(rng), b = pick(rng);
        if (a + b > 100 - 26 || a + b < 100 - 49) continue;
        sizes.insert(sizes.end(), {a, b, 100 - a - b});
    }
    std::shuffle(sizes.begin(), sizes.end(), rng);
    return sizes;
}

/// Parts and groups of the same total (570 qubits) that neither search decides within millions
/// of steps: 24 parts of 5 to 44 qubits and 55 groups of 2 to 18.
const std::vector<std::size_t> hard_parts = {15, 9,  44, 44, 21, 5,  35, 5,  27, 33, 31, 19,
                                             16, 27, 23, 27, 37, 30, 9,  26, 7,  23, 35, 22};
const std::vector<std::size_t> hard_groups = {
    15, 14, 10, 12, 12, 10, 3,  6,  18, 2,  13, 11, 6,  10, 18, 15, 2,  16, 14, 8,  18, 18, 10, 18, 9,  12, 8,
    3,  9,  18, 18, 10, 5,  14, 8,  3,  14, 12, 4,  10, 12, 17, 11, 11, 10, 2,  8,  3,  14, 7,  6,  14, 4,  8,
    7};

} // namespace

TEST(GroupPacking, AcceptsExactlyWhatFitsOnSmallRandomCases) {
    // Up to five parts and seven groups: every assignment is tried. Each search on its own and
    // both in turns, with the memory at its default budget and at a budget too small for more
    // than a few situations.
    std::mt19937_64 rng(20261215);
    int fits = 0, refused = 0, searched = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        std::vector<std::size_t> parts(1 + rng() % 5), groups(1 + rng() % 7);
        for (auto &p : parts) p = 1 + rng() % 9;
        for (auto &g : groups) g = 2 + rng() % 5;
        const bool expected = fits_by_enumeration(groups, parts);
        for (const std::size_t budget : {std::size_t{64} << 20, std::size_t{200}}) {
            for (const auto &[by_groups, by_parts] : {std::pair{true, true}, {true, false}, {false, true}}) {
                SCOPED_TRACE("trial " + std::to_string(trial) + " budget " + std::to_string(budget) +
                             (by_groups ? " by groups" : "") + (by_parts ? " by parts" : ""));
                PackingLimits limits;
                limits.memo_bytes = budget;
                limits.by_groups = by_groups;
                limits.by_parts = by_parts;
                PackingStats stats;
                const auto choice = pack_groups(groups, parts, limits, &stats);
                ASSERT_EQ(choice.has_value(), expected);
                EXPECT_FALSE(stats.gave_up);
                if (choice) {
                    EXPECT_EQ(packing_error(groups, parts, *choice), "");
                }
                if (!stats.by_rule && budget > 200 && by_groups && by_parts) ++searched;
            }
        }
        (expected ? fits : refused) += 1;
    }
    // Both answers occur often, and the search (not only the placement rule) decided many.
    EXPECT_GT(fits, 500);
    EXPECT_GT(refused, 500);
    EXPECT_GT(searched, 500);
}

TEST(GroupPacking, ThreeWayPartitionsThePlacementRuleMisses) {
    // Lines of 100 and three groups per line that fill it exactly: the largest group first into
    // the fullest part that holds it fills no line exactly, the search finds the partition.
    for (const int lines : {9, 10, 12, 20}) {
        for (std::uint64_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(std::to_string(lines) + " lines, seed " + std::to_string(seed));
            const std::vector<std::size_t> groups = three_partition(lines, seed);
            const std::vector<std::size_t> parts(lines, 100);
            PackingStats stats;
            const auto choice = pack_groups(groups, parts, {}, &stats);
            ASSERT_TRUE(choice.has_value());
            EXPECT_EQ(packing_error(groups, parts, *choice), "");
            EXPECT_FALSE(stats.by_rule);
        }
    }
}

TEST(GroupPacking, TenLinesOfHundredTakeThirtyGroupsThatFillThem) {
    // The whole routing pass: ten lines of 100 qubits, no edge between them, and 30 groups, each
    // a ring of CNOTs, whose sizes fill the lines exactly in threes. Every group lands in one line
    // and every routed gate is on the chip.
    std::vector<std::vector<int>> edges;
    for (int line = 0; line < 10; ++line) {
        for (int k = 0; k + 1 < 100; ++k) edges.push_back({100 * line + k, 100 * line + k + 1});
    }
    const std::vector<std::size_t> sizes = three_partition(10, 7);
    std::vector<QGate> program;
    std::vector<std::vector<std::uint64_t>> groups;
    std::uint64_t next = 0;
    for (const std::size_t size : sizes) {
        std::vector<std::uint64_t> group(size);
        std::iota(group.begin(), group.end(), next);
        for (std::size_t k = 0; k < size; ++k) program.push_back(CNOT(group[k], group[(k + 1) % size]));
        groups.push_back(group);
        next += size;
    }
    ASSERT_EQ(next, 1000u);
    DAGQCircuit dag;
    dag.add_vertices(program);
    const TranspilationParameter param = rtest::chip(edges);
    RoutingOutcome out;
    ASSERT_NO_THROW(out = RoutingPass::route(dag, param));
    EXPECT_EQ(rtest::off_chip(out.circuit.get_gates(), param.chip_topology), "");
    for (const auto &group : groups) {
        for (const auto q : group) {
            ASSERT_EQ(out.initial_mapping.at(int(q)) / 100, out.initial_mapping.at(int(group[0])) / 100)
                << "qubit " << q << " away from its group";
        }
    }
}

TEST(GroupPacking, ARefusalNamesTheGroupsAndTheParts) {
    // As many qubits as the chip has or fewer, in groups that no arrangement fits: the message
    // speaks of the groups and the parts, not of the program's size.
    struct Case {
        std::vector<std::vector<int>> edges;
        std::vector<QGate> program;
        std::string message;
    };
    const std::string head = "The qubits joined by two-qubit gates form groups that cannot be arranged into the chip "
                             "topology's parts: ";
    const std::vector<Case> cases = {
        // Two lines of three; groups of four and two.
        {{{0, 1}, {1, 2}, {3, 4}, {4, 5}},
         {CNOT(0, 1), CNOT(1, 2), CNOT(2, 3), CNOT(4, 5)},
         head + "2 groups of two or more qubits, the largest of 4, into 2 parts, the largest of 3"},
        // Ten lines of four; thirteen groups of three (39 of 40 qubits): three per line at most.
        {[] {
             std::vector<std::vector<int>> e;
             for (int line = 0; line < 10; ++line)
                 for (int k = 0; k < 3; ++k) e.push_back({4 * line + k, 4 * line + k + 1});
             return e;
         }(),
         [] {
             std::vector<QGate> p;
             for (std::uint64_t g = 0; g < 13; ++g) p.insert(p.end(), {CNOT(3 * g, 3 * g + 1), CNOT(3 * g + 1, 3 * g + 2)});
             return p;
         }(),
         head + "13 groups of two or more qubits, the largest of 3, into 10 parts, the largest of 4"},
    };
    for (const auto &c : cases) {
        DAGQCircuit dag;
        dag.add_vertices(c.program);
        try {
            RoutingPass::route(dag, rtest::chip(c.edges));
            ADD_FAILURE() << "no error, expected: " << c.message;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(GroupPacking, ALongSearchHonoursTheInterruptAndKeepsItsMemoryBounded) {
    // The check reports from its 20th call on: the search stops there with OperationInterrupted,
    // after 20 strides of steps, and the situations it remembered never took more than the
    // budget, which was spent and cleared on the way.
    PackingLimits limits;
    limits.memo_bytes = std::size_t{1} << 16;
    PackingStats stats;
    CountingCheck check{20};
    {
        const ScopedInterruptCheck scope(&CountingCheck::check, &check);
        EXPECT_THROW(pack_groups(hard_groups, hard_parts, limits, &stats), OperationInterrupted);
    }
    EXPECT_EQ(check.calls.load(), 20);
    EXPECT_EQ(stats.steps, 20 * interrupt_stride);
    EXPECT_FALSE(stats.by_rule);
    EXPECT_GT(stats.memo_resets, 0u);
    EXPECT_LE(stats.memo_peak, limits.memo_bytes);

    // Without a check the packing gives up at its step limit: no packing, and the stats say so.
    limits.step_limit = 50000;
    EXPECT_FALSE(pack_groups(hard_groups, hard_parts, limits, &stats).has_value());
    EXPECT_TRUE(stats.gave_up);
    EXPECT_LE(stats.steps, limits.step_limit + 1);
    EXPECT_LE(stats.memo_peak, limits.memo_bytes);

    // Through the routing pass: a chip of lines of those sizes and a chain of CNOTs per group.
    // The pass asks no check of its own before the search, so the first call comes from inside
    // it; the graph is left as it was.
    std::vector<std::vector<int>> edges;
    int first = 0;
    for (const std::size_t size : hard_parts) {
        for (int k = 0; k + 1 < static_cast<int>(size); ++k) edges.push_back({first + k, first + k + 1});
        first += static_cast<int>(size);
    }
    DAGQCircuit dag;
    std::uint64_t next = 0;
    for (const std::size_t size : hard_groups) {
        for (std::uint64_t k = 0; k + 1 < size; ++k) dag.add_vertex(CNOT(next + k, next + k + 1));
        next += size;
    }
    const std::size_t gates = dag.get_gates().size();
    CountingCheck first_call{1};
    {
        const ScopedInterruptCheck scope(&CountingCheck::check, &first_call);
        RoutingPass pass("default", 1);
        EXPECT_THROW(pass.operate(dag, rtest::chip(edges)), OperationInterrupted);
    }
    EXPECT_EQ(first_call.calls.load(), 1);
    EXPECT_EQ(dag.get_gates().size(), gates);
    EXPECT_TRUE(dag.mapping.empty());
}
