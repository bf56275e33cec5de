// Packing the groups of qubits that two-qubit gates join into the parts of a chip: exactly the
// packings that exist are found (checked against every assignment on small cases), three-way
// partitions that the placement rule misses are found by the search, a refusal names the groups
// and the parts, a long search honours the interrupt check, keeps its memory in bounds and lets it
// go in a few blocks when interrupted, and
// fills of many small parts and of triples in parts of 100 (stored and generated, with and
// without a packing) are decided, also through the routing pass.
#include "CountedFrees.h"
#include "CountingCheck.h"
#include "PackingFills.h"
#include "RoutingCheck.h"
#include "Core/Utilities/Interrupt.h"
#include "Transpiler/GroupPacking.h"
#include "Transpiler/RoutingPass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <tuple>

using namespace Arvane3;
using namespace packing_fills;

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

/// 146 lines of 3 to 22 qubits (1776 in all) and 244 groups of 2 to 11 (1775 qubits): they fit,
/// but neither exact search finds how within millions of steps.
const std::vector<std::size_t> lines_146 = {
    17, 10, 14, 21, 12, 18, 22, 18, 5, 22, 22, 16, 7, 19, 19, 17, 16, 14, 20, 8, 9, 9, 19, 11, 11,
    7, 8, 5, 14, 5, 8, 19, 15, 7, 17, 10, 13, 19, 19, 7, 10, 18, 8, 21, 10, 16, 14, 19, 10, 9, 8,
    19, 9, 17, 6, 6, 6, 17, 9, 16, 7, 22, 19, 16, 6, 15, 3, 12, 4, 7, 13, 3, 5, 5, 21, 3, 21, 3,
    19, 3, 14, 5, 6, 4, 22, 6, 3, 15, 6, 5, 16, 17, 14, 14, 20, 13, 13, 15, 20, 20, 5, 9, 19, 17,
    15, 19, 9, 3, 5, 7, 5, 14, 10, 12, 5, 20, 12, 4, 9, 18, 13, 14, 7, 14, 11, 14, 11, 15, 7, 19,
    18, 14, 3, 10, 9, 3, 17, 22, 3, 6, 5, 15, 18, 9, 11, 19};
const std::vector<std::size_t> rings_244 = {
    9, 3, 5, 9, 8, 4, 7, 10, 10, 8, 5, 7, 10, 8, 11, 8, 9, 7, 9, 4, 11, 7, 6, 4, 8, 7, 9, 3, 8, 11,
    9, 4, 10, 6, 6, 9, 11, 4, 5, 10, 5, 5, 6, 8, 9, 3, 11, 10, 4, 3, 4, 11, 9, 9, 5, 11, 9, 7, 11,
    11, 8, 11, 9, 4, 10, 6, 11, 7, 11, 8, 4, 8, 9, 4, 11, 10, 6, 7, 4, 11, 4, 4, 7, 7, 11, 8, 9, 3,
    9, 7, 4, 10, 5, 11, 6, 6, 7, 3, 5, 10, 9, 6, 11, 7, 11, 10, 7, 5, 9, 6, 8, 3, 7, 5, 8, 7, 3, 6,
    11, 10, 6, 11, 4, 9, 5, 3, 4, 11, 6, 9, 11, 11, 10, 11, 7, 5, 3, 5, 4, 11, 11, 5, 6, 7, 8, 9,
    4, 10, 8, 6, 10, 7, 7, 8, 6, 5, 6, 3, 10, 5, 8, 6, 7, 4, 11, 8, 3, 9, 10, 8, 6, 6, 7, 3, 8, 9,
    7, 10, 6, 9, 5, 7, 7, 8, 11, 6, 9, 10, 8, 3, 4, 3, 10, 5, 11, 7, 3, 8, 6, 7, 4, 9, 9, 11, 6, 4,
    10, 8, 8, 9, 11, 8, 6, 11, 8, 9, 9, 5, 5, 8, 8, 10, 4, 9, 5, 9, 4, 9, 8, 8, 3, 3, 11, 10, 4, 6,
    5, 5, 10, 3, 6, 8, 3, 2};
/// Groups of 26 to 49 that fill 58 parts of 100 exactly, three per part.
const std::vector<std::size_t> triples_58 = {
    26, 35, 29, 43, 26, 29, 26, 26, 26, 37, 36, 36, 41, 45, 33, 26, 31, 37, 46, 31, 44, 34, 29, 26,
    26, 40, 39, 42, 30, 36, 31, 47, 26, 26, 32, 26, 27, 34, 40, 38, 36, 32, 33, 39, 34, 36, 40, 30,
    39, 29, 38, 40, 38, 26, 26, 32, 35, 37, 29, 26, 38, 38, 39, 36, 41, 30, 27, 32, 28, 35, 26, 26,
    35, 39, 39, 35, 42, 33, 34, 31, 26, 26, 44, 33, 26, 30, 33, 46, 39, 33, 40, 33, 28, 26, 38, 27,
    40, 26, 33, 33, 35, 31, 27, 35, 26, 26, 30, 26, 39, 39, 35, 26, 26, 30, 42, 32, 27, 27, 26, 26,
    39, 32, 46, 45, 28, 42, 41, 38, 37, 26, 39, 35, 27, 26, 29, 44, 26, 36, 37, 40, 26, 26, 30, 29,
    26, 36, 30, 38, 42, 31, 43, 39, 38, 26, 37, 26, 26, 26, 42, 29, 39, 26, 39, 40, 27, 36, 26, 32,
    30, 35, 46, 33, 26, 38};
/// 117 groups of 26 to 49 with the 3900 qubits of 39 parts of 100, which no arrangement fits.
const std::vector<std::size_t> triples_39 = {
    30, 37, 28, 36, 26, 33, 36, 26, 38, 35, 35, 27, 38, 41, 26, 31, 29, 34, 40, 34, 28, 42, 33, 40,
    33, 40, 36, 40, 34, 26, 41, 34, 42, 41, 33, 37, 32, 26, 34, 26, 40, 35, 40, 26, 36, 26, 35, 39,
    33, 40, 41, 38, 32, 44, 26, 32, 30, 26, 28, 41, 27, 26, 40, 43, 26, 26, 32, 42, 26, 31, 28, 32,
    35, 37, 27, 37, 32, 29, 26, 35, 45, 41, 40, 26, 32, 35, 26, 33, 38, 33, 26, 26, 36, 26, 32, 31,
    35, 29, 34, 36, 45, 26, 26, 37, 36, 38, 29, 26, 26, 44, 36, 31, 26, 37, 42, 26, 26};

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
    // Up to five parts and seven groups: every assignment is tried. Each exact search on its own
    // and both in turns, without and with the local search, with the memory at its default
    // budget and at a budget too small for more than a few situations.
    std::mt19937_64 rng(20261215);
    int fits = 0, refused = 0, searched = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        std::vector<std::size_t> parts(1 + rng() % 5), groups(1 + rng() % 7);
        for (auto &p : parts) p = 1 + rng() % 9;
        for (auto &g : groups) g = 2 + rng() % 5;
        const bool expected = fits_by_enumeration(groups, parts);
        for (const std::size_t budget : {std::size_t{64} << 20, std::size_t{200}}) {
            for (const auto &[by_groups, by_parts, local_search] :
                 {std::tuple{true, true, true}, {true, true, false}, {true, false, false}, {false, true, false}}) {
                SCOPED_TRACE("trial " + std::to_string(trial) + " budget " + std::to_string(budget) +
                             (by_groups ? " by groups" : "") + (by_parts ? " by parts" : "") +
                             (local_search ? " local search" : ""));
                PackingLimits limits;
                limits.memo_bytes = budget;
                limits.by_groups = by_groups;
                limits.by_parts = by_parts;
                limits.local_search = local_search;
                PackingStats stats;
                const auto choice = pack_groups(groups, parts, limits, &stats);
                ASSERT_EQ(choice.has_value(), expected);
                EXPECT_FALSE(stats.gave_up);
                if (choice) {
                    EXPECT_EQ(packing_error(groups, parts, *choice), "");
                }
                if (!stats.by_rule && budget > 200 && by_groups && by_parts && local_search) ++searched;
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

namespace {

/// An interrupt check that reports from its `after`-th call on, and opens a count of the frees
/// (CountedFrees.h) when it first reports.
struct CountFreesFromReport {
    int after;
    int calls = 0;
    static bool check(void *self) {
        auto &c = *static_cast<CountFreesFromReport *>(self);
        if (++c.calls < c.after) return false;
        if (c.calls == c.after) counted_frees::open();
        return true;
    }
};

} // namespace

TEST(GroupPacking, AnInterruptedSearchLetsGoOfWhatItRememberedInAFewBlocks) {
    // The chip-sized fill 147 (148 parts, 211 groups) is decided by no search within 2,000,000
    // steps. Interrupted early or late, with the default memory budget and with one of a
    // 8 MiB that is spent and cleared on the way: between the report and the return the
    // packing frees a few blocks per group and per part (the searches' own tables), however many
    // situations it remembered by then (hundreds of thousands late in the run, each of which was
    // a block of its own to free before).
    const Fill fill = chip_sized_fill(147);
    struct Case {
        int after;
        std::size_t memo_bytes;
        std::size_t remembered_at_least;  // estimated bytes the search remembered at its peak
    };
    const Case cases[] = {{5, PackingLimits{}.memo_bytes, 0},
                          {1000, PackingLimits{}.memo_bytes, std::size_t{20} << 20},
                          {1000, std::size_t{8} << 20, std::size_t{4} << 20}};
    const std::uint64_t few = fill.groups.size() + fill.parts.size() + 100;
    for (const Case &c : cases) {
        SCOPED_TRACE("after " + std::to_string(c.after) + " checks, budget " + std::to_string(c.memo_bytes));
        PackingLimits limits;
        limits.memo_bytes = c.memo_bytes;
        PackingStats stats;
        CountFreesFromReport check{c.after};
        {
            const ScopedInterruptCheck scope(&CountFreesFromReport::check, &check);
            EXPECT_THROW(pack_groups(fill.groups, fill.parts, limits, &stats), OperationInterrupted);
        }
        const std::uint64_t frees = counted_frees::close();
        EXPECT_EQ(check.calls, c.after);
        EXPECT_EQ(stats.steps, static_cast<std::uint64_t>(c.after) * interrupt_stride);
        EXPECT_GE(stats.memo_peak, c.remembered_at_least);
        EXPECT_LE(stats.memo_peak, c.memo_bytes);
        EXPECT_LE(frees, few);
    }
}

namespace {

/// Routes a ring of CNOTs per group onto a chip of lines (no edge between two lines): the pass
/// must pack the groups, every group must land in one line, and every routed gate on the chip.
void expect_rings_routed_within_lines(const std::vector<std::size_t> &lines, const std::vector<std::size_t> &rings) {
    std::vector<std::vector<int>> edges;
    std::vector<std::size_t> line_of;  // per chip qubit
    for (std::size_t line = 0; line < lines.size(); ++line) {
        const int first = static_cast<int>(line_of.size());
        line_of.insert(line_of.end(), lines[line], line);
        for (int k = 0; k + 1 < static_cast<int>(lines[line]); ++k) edges.push_back({first + k, first + k + 1});
    }
    DAGQCircuit dag;
    std::vector<std::vector<std::uint64_t>> groups;
    std::uint64_t next = 0;
    for (const std::size_t size : rings) {
        std::vector<std::uint64_t> group(size);
        std::iota(group.begin(), group.end(), next);
        for (std::size_t k = 0; k < size; ++k) dag.add_vertex(CNOT(group[k], group[(k + 1) % size]));
        groups.push_back(group);
        next += size;
    }
    const TranspilationParameter param = rtest::chip(edges);
    RoutingOutcome out;
    ASSERT_NO_THROW(out = RoutingPass::route(dag, param));
    EXPECT_EQ(rtest::off_chip(out.circuit.get_gates(), param.chip_topology), "");
    for (const auto &group : groups) {
        for (const auto q : group) {
            ASSERT_EQ(line_of[out.initial_mapping.at(int(q))], line_of[out.initial_mapping.at(int(group[0]))])
                << "qubit " << q << " away from its group";
        }
    }
}

} // namespace

TEST(GroupPacking, FillsOfManyPartsThatTheLeastRoomFirstOrderMisses) {
    // Random groups of 2 to 14 that fill 198 parts of 3 to 22 to the last qubit, and 168 parts
    // but for 2 qubits. The rule leaves groups over; a search that tries the rooms from the least
    // to the most on every run spends millions of steps in dead ends, while another order finds
    // a packing within a few thousand, the same each time. Then the whole routing pass on lines
    // of those sizes with a ring of CNOTs per group: it no longer refuses the program, every
    // group lands in one line and every gate is on the chip.
    struct Case {
        std::uint64_t seed;
        std::size_t parts;
        std::size_t spare;
    };
    for (const Case &c : {Case{74, 198, 0}, Case{222, 168, 2}}) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        const Fill fill = random_fill(c.seed, c.parts);
        ASSERT_EQ(std::accumulate(fill.parts.begin(), fill.parts.end(), std::size_t{0}) -
                      std::accumulate(fill.groups.begin(), fill.groups.end(), std::size_t{0}),
                  c.spare);
        PackingLimits limits;
        limits.step_limit = 200'000;
        PackingStats stats;
        const auto choice = pack_groups(fill.groups, fill.parts, limits, &stats);
        ASSERT_TRUE(choice.has_value()) << (stats.gave_up ? "gave up" : "refused");
        EXPECT_EQ(packing_error(fill.groups, fill.parts, *choice), "");
        EXPECT_FALSE(stats.by_rule);
        EXPECT_LT(stats.steps, 50'000u);
        // The same input gives the same packing.
        EXPECT_EQ(pack_groups(fill.groups, fill.parts, limits), choice);
    }

    // The second fill (2044 qubits on 2046) is the one within the chip's index range.
    const Fill fill = random_fill(222, 168);
    expect_rings_routed_within_lines(fill.parts, fill.groups);
}

TEST(GroupPacking, ManyRandomFillsOfManyPartsAreDecidedAndPackedRightly) {
    // 100 parts of 3 to 22 qubits each time. Groups cut from the parts (exact and near fills)
    // fit, and are packed. Groups drawn at random (exact and near fills) may or may not fit:
    // each is decided within the steps, and every packing found puts no part over its size.
    PackingLimits limits;
    limits.step_limit = 2'000'000;
    int found = 0, by_rule = 0;
    for (std::uint64_t seed = 0; seed < 100; ++seed) {
        for (const bool cut : {true, false}) {
            SCOPED_TRACE(std::string(cut ? "cut" : "random") + " fill, seed " + std::to_string(seed));
            const Fill fill = cut ? cut_fill(seed, 100) : random_fill(seed, 100);
            PackingStats stats;
            const auto choice = pack_groups(fill.groups, fill.parts, limits, &stats);
            EXPECT_FALSE(stats.gave_up);
            if (cut) {
                ASSERT_TRUE(choice.has_value());
            }
            if (choice) {
                EXPECT_EQ(packing_error(fill.groups, fill.parts, *choice), "");
            }
            if (!cut) {
                found += choice.has_value();
                by_rule += stats.by_rule;
            }
        }
    }
    // Most random fills fit, and most of those only the search packs.
    EXPECT_GT(found, 90);
    EXPECT_LT(by_rule, 10);
}

TEST(GroupPacking, RandomFillsOfFortyPartsThatDoNotFitAreRefusedWithinAMillionSteps) {
    // Groups that fit into no arrangement of the 40 parts, which only a complete search shows
    // (the part search and the group search each prove it on their own; a few hundred thousand
    // steps of the group search). The restarts in other orders must not put that proof off: what
    // the short runs ruled out is kept for the long one.
    for (const std::uint64_t seed : {5, 65, 100, 120, 145}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Fill fill = random_fill(seed, 40);
        PackingLimits limits;
        limits.step_limit = 1'000'000;
        PackingStats stats;
        EXPECT_FALSE(pack_groups(fill.groups, fill.parts, limits, &stats).has_value());
        EXPECT_FALSE(stats.gave_up);
        EXPECT_FALSE(stats.by_rule);
    }
}

TEST(GroupPacking, FillsOfManyPartsAndOfTriplesAreDecided) {
    // With the default limits: stored fills and generated ones, of many small parts and of
    // triples in parts of 100. Those that fit are packed (by a search, not the rule), every part
    // within its size, the same packing each time; those that do not are refused as not fitting,
    // not given up on. Without the local search the exact searches give up on the 146 lines, on
    // three of the four generated fills of many parts and on the cut triples.
    struct Case {
        std::string name;
        Fill fill;
        bool fits;
    };
    const std::vector<Case> cases = {
        {"146 lines", {lines_146, rings_244}, true},
        {"58 parts of triples", {std::vector<std::size_t>(58, 100), triples_58}, true},
        {"39 parts of triples", {std::vector<std::size_t>(39, 100), triples_39}, false},
        {"chip-sized fill 549", chip_sized_fill(549), true},
        {"chip-sized fill 591", chip_sized_fill(591), true},
        {"chip-sized fill 690", chip_sized_fill(690), true},
        {"random fill 258", random_fill(258, 156), true},
        {"triples cut 22", triples_fill(22, true), true},
        {"triples drawn 9", triples_fill(9, false), true},
        {"triples drawn 61", triples_fill(61, false), true},
        {"triples drawn 69", triples_fill(69, false), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PackingStats stats;
        const auto choice = pack_groups(c.fill.groups, c.fill.parts, {}, &stats);
        EXPECT_FALSE(stats.by_rule);
        EXPECT_FALSE(stats.gave_up);
        EXPECT_EQ(choice.has_value(), c.fits);
        if (choice) {
            EXPECT_EQ(packing_error(c.fill.groups, c.fill.parts, *choice), "");
            EXPECT_EQ(pack_groups(c.fill.groups, c.fill.parts), choice);
        }
    }
}

TEST(GroupPacking, TheRoutingPassTakes244RingsOn146Lines) {
    // A chip of the 146 lines with no edge between them and a ring of CNOTs per group: the pass
    // packs the groups (it gave up on them before), every group lands in one line, and every
    // routed gate is on the chip.
    expect_rings_routed_within_lines(lines_146, rings_244);
}
