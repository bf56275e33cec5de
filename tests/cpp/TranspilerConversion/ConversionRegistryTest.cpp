// The conversion registry: its registrations, candidate order, the chains of the worked examples,
// failures, cycles, repeated steps, and whole chains applied to gates of every kind.
#include "ConversionReference.h"

#include "Transpiler/ConversionRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

using namespace Arvane3;
using ctest::Qubits;

namespace {

using G = GateType;

// Registry sets and basic lists hold integer kind values, so expectations are converted through
// this.
int v(GateType k) { return gate_type_value(k); }

KindSet kinds(std::initializer_list<GateType> list) {
    KindSet s;
    for (GateType k : list) s.insert(v(k));
    return s;
}

// Every basic list also lets Measure and BARRIER through, matching the pass-through kinds the
// registry expects.
std::vector<int> basic(std::initializer_list<GateType> list) {
    std::vector<int> b;
    for (GateType k : list) b.push_back(v(k));
    b.push_back(v(G::Measure));
    b.push_back(v(G::BARRIER));
    return b;
}

/// The converter of the registration of `source` whose targets are `targets`.
GateConverter converter_of(const ConversionRegistry &registry, GateType source, const KindSet &targets) {
    // Returns the first registration of `source` with exactly these targets.
    for (const auto &r : registry.registrations(source))
        if (r.targets == targets) return r.converter;
    // Non-fatal: the caller still gets nullptr, so its converter comparison also fails.
    ADD_FAILURE() << "no registration of " << v(source);
    return nullptr;
}

// An expected chain step: the kind it converts and the targets of the registration whose converter
// it must hold.
struct Step {
    GateType kind;
    KindSet targets;
};

void expect_chain(const ConversionRegistry &registry, const std::vector<ChainStep> &chain, const std::vector<Step> &expected) {
    // A length mismatch ends this helper before indexing past either vector.
    ASSERT_EQ(chain.size(), expected.size());
    for (std::size_t i = 0; i < chain.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(chain[i].kind, expected[i].kind);
        // Converters are compared by identity, through the registration found for the expected
        // kind and targets.
        EXPECT_EQ(chain[i].converter, converter_of(registry, expected[i].kind, expected[i].targets));
    }
}

template <class F>
void expect_runtime_error(F f, const std::string &message) {
    // Only std::runtime_error is caught. Any other exception escapes and fails the test on its
    // own.
    try {
        f();
        ADD_FAILURE() << "expected: " << message;
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// Placeholder converters for hand-made registrations; only their identity matters.
std::vector<QGate> first_converter(const QGate &) { return {}; }
std::vector<QGate> second_converter(const QGate &) { return {}; }
std::vector<QGate> third_converter(const QGate &) { return {}; }

} // namespace

// Groups the expected rows by source, keeping table order, and checks each source's registrations
// one-to-one in that order.
TEST(ConversionRegistry, RegistrationsInTableOrder) {
    const ConversionRegistry registry;
    std::map<GateType, std::vector<const ctest::Row *>> by_source;
    for (const auto &row : ctest::registration_rows()) by_source[row.source].push_back(&row);
    // The table is checked at its full sixty rows before grouping is relied on.
    ASSERT_EQ(ctest::registration_rows().size(), 60u);
    for (const auto &[source, rows] : by_source) {
        SCOPED_TRACE("source " + std::to_string(v(source)));
        const auto &regs = registry.registrations(source);
        ASSERT_EQ(regs.size(), rows.size());
        for (std::size_t i = 0; i < regs.size(); ++i) {
            KindSet expected;
            for (GateType k : rows[i]->targets) expected.insert(v(k));
            EXPECT_EQ(regs[i].targets, expected) << "row " << rows[i]->number;
            EXPECT_EQ(regs[i].converter, rows[i]->converter) << "row " << rows[i]->number;
        }
    }
    // Every kind a conversion emits can be converted further.
    for (const auto &row : ctest::registration_rows())
        for (GateType k : row.targets) EXPECT_FALSE(registry.registrations(k).empty()) << v(k);
    // These kinds have no registration at all; several of them are the unconvertible kinds used in
    // the failure test.
    for (GateType k : {G::P0, G::P1, G::P00, G::P11, G::MS, G::TOFFOLI, G::GATE_TYPE_12, G::GATE_TYPE_45, G::BARRIER,
                       G::Measure, G::ECHO, G::IDLE, G::GATE_NOP, G::GATE_UNDEFINED})
        EXPECT_TRUE(registry.registrations(k).empty()) << v(k);
}

// The lambda keeps only each candidate's score and target set, so whole orderings compare with one
// equality.
TEST(ConversionRegistry, CandidateOrder) {
    const ConversionRegistry registry;
    const auto order = [&](GateType source, const KindSet &targets) {
        std::vector<std::pair<std::uint64_t, KindSet>> out;
        for (const auto &[score, r] : registry.order_candidates(registry.registrations(source), targets))
            out.emplace_back(score, r.targets);
        return out;
    };
    using P = std::vector<std::pair<std::uint64_t, KindSet>>;
    // One basic two-qubit kind outweighs any number of one-qubit kinds.
    EXPECT_EQ(order(G::CNOT, kinds({G::CZ, G::U4})), (P{{100, kinds({G::CZ, G::RZ, G::X1})}, {0, kinds({G::CP, G::U3})}}));
    // {CP, U3} scores 100 + 1 = 101, and {CZ, RZ, X1} scores 2 for RZ and X1.
    EXPECT_EQ(order(G::CNOT, kinds({G::CP, G::U3, G::RZ, G::X1})),
              (P{{101, kinds({G::CP, G::U3})}, {2, kinds({G::CZ, G::RZ, G::X1})}}));
    // More basic outputs first; equal scores keep registration order.
    EXPECT_EQ(order(G::U3, kinds({G::RZ, G::RX, G::U4})),
              (P{{2, kinds({G::RZ, G::RX})}, {1, kinds({G::U4})}, {1, kinds({G::RPHI, G::RZ})}}));
    // With nothing basic, all three H candidates score 0 and keep table order (rows 3, 29, 33).
    EXPECT_EQ(order(G::H, kinds({G::CNOT})),
              (P{{0, kinds({G::RZ, G::X1})}, {0, kinds({G::U2})}, {0, kinds({G::RX, G::RY})}}));
    EXPECT_EQ(order(G::H, kinds({G::RX, G::RY})),
              (P{{2, kinds({G::RX, G::RY})}, {0, kinds({G::RZ, G::X1})}, {0, kinds({G::U2})}}));
}

TEST(ConversionRegistry, HadamardIntoCnotAndU3) {
    const ConversionRegistry registry;
    // Five steps are expected: H, then two steps each for RZ and X1.
    const ConversionChains chains = registry.build_chains(kinds({G::H}), basic({G::CNOT, G::U3}));
    ASSERT_EQ(chains.size(), 1u);
    // The first candidate {RZ, X1}; then the RZ and X1 groups in the iteration order of that set.
    std::vector<Step> expected{{G::H, kinds({G::RZ, G::X1})}};
    // Index 0 is row 3. The groups follow that set's iteration order, so the expectation is built
    // from the same set rather than fixed.
    for (int k : registry.registrations(G::H)[0].targets) {
        // RZ goes to U1 (row 17) then U3 (row 22). X1 goes to RX (row 31) then U3 (row 28).
        if (k == v(G::RZ)) expected.insert(expected.end(), {{G::RZ, kinds({G::U1})}, {G::U1, kinds({G::U3})}});
        else expected.insert(expected.end(), {{G::X1, kinds({G::RX})}, {G::RX, kinds({G::U3})}});
    }
    expect_chain(registry, chains.at(v(G::H)), expected);
}

TEST(ConversionRegistry, CzIntoCnotAndU3) {
    const ConversionRegistry registry;
    const ConversionChains chains = registry.build_chains(kinds({G::CZ, G::H}), basic({G::CNOT, G::U3}));
    const std::vector<ChainStep> &cz = chains.at(v(G::CZ));
    const std::vector<ChainStep> &h = chains.at(v(G::H));
    // The CZ chain is one step for CZ followed by exactly H's own chain, step by step.
    ASSERT_EQ(cz.size(), 1 + h.size());
    expect_chain(registry, {cz.begin(), cz.begin() + 1}, {{G::CZ, kinds({G::CNOT, G::H})}});
    for (std::size_t i = 0; i < h.size(); ++i) {
        EXPECT_EQ(cz[i + 1].kind, h[i].kind);
        EXPECT_EQ(cz[i + 1].converter, h[i].converter);
    }
}

TEST(ConversionRegistry, CnotIntoCzAndU4DropsTheEarlierRepeat) {
    const ConversionRegistry registry;
    // The path holds CNOT, RZ, U1, U3, X1, RX, U3. Removing the earlier U3 leaves six chain steps,
    // with the U3 step last.
    const ConversionChains chains = registry.build_chains(kinds({G::CNOT}), basic({G::CZ, G::U4}));
    // {CZ, RZ, X1} first (score 100); RZ and X1 each end in U3 -> {U4}, kept once at the end.
    std::vector<Step> expected{{G::CNOT, kinds({G::CZ, G::RZ, G::X1})}};
    for (int k : registry.registrations(G::CNOT)[0].targets) {
        if (k == v(G::RZ)) expected.insert(expected.end(), {{G::RZ, kinds({G::U1})}, {G::U1, kinds({G::U3})}});
        if (k == v(G::X1)) expected.insert(expected.end(), {{G::X1, kinds({G::RX})}, {G::RX, kinds({G::U3})}});
    }
    expected.push_back({G::U3, kinds({G::U4})});
    expect_chain(registry, chains.at(v(G::CNOT)), expected);

    // The same search step by step: the path holds U3 -> {U4} twice before repeats are removed.
    ConversionRegistry::VisitingMap visiting;
    std::vector<ConversionStep> path;
    ASSERT_TRUE(registry.find_path(kinds({G::CNOT}), kinds({G::CZ, G::U4, G::Measure, G::BARRIER}), visiting, path));
    // Seven steps: one for CNOT, two each under RZ and X1, and U3 → {U4} once per branch.
    EXPECT_EQ(path.size(), 7u);
    EXPECT_EQ(std::count_if(path.begin(), path.end(), [](const ConversionStep &s) { return s.kind == G::U3; }), 2);
    // Every set is unmarked once the search returns, so no entry is left on the stack.
    for (const auto &[set, on_stack] : visiting) EXPECT_FALSE(on_stack);
}

TEST(ConversionRegistry, OracleIntoCzAndU4InOneStep) {
    const ConversionRegistry registry;
    // Row 60 emits CZ and U4 directly, so one step suffices.
    const ConversionChains chains = registry.build_chains(kinds({G::ORACLE}), basic({G::CZ, G::U4}));
    expect_chain(registry, chains.at(v(G::ORACLE)), {{G::ORACLE, kinds({G::CZ, G::U4})}});
}

TEST(ConversionRegistry, BasicAndPassThroughKindsGetNoChain) {
    const ConversionRegistry registry;
    // CNOT, U3, Measure and BARRIER are already basic, so only H needs a chain.
    const ConversionChains chains =
        registry.build_chains(kinds({G::CNOT, G::U3, G::Measure, G::BARRIER, G::H}), basic({G::CNOT, G::U3}));
    EXPECT_EQ(chains.size(), 1u);
    EXPECT_EQ(chains.count(v(G::H)), 1u);
    // No source kinds gives no chains and no error.
    EXPECT_TRUE(registry.build_chains(KindSet{}, basic({G::CNOT})).empty());
    // A gate of a kind without a chain comes back unchanged, dagger flag included.
    const QGate daggered = U3(2, 0.1, 0.2, 0.3).dagger();
    // `apply_chain` leaves the gate untouched because U3 has no chain, including its dagger flag
    // and angles.
    const std::vector<QGate> out = apply_chain(chains, daggered);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].is_dagger());
    EXPECT_EQ(out[0].parameters(), daggered.parameters());
}

TEST(ConversionRegistry, Failures) {
    const ConversionRegistry registry;
    // H has registrations, but none reaches a set with only CNOT, so the message names no kind.
    expect_runtime_error([&] { registry.build_chains(kinds({G::H}), basic({G::CNOT})); },
                         "Cannot convert to the current basic gates");
    // Kinds with no registration fail with their name in the message.
    expect_runtime_error([&] { registry.build_chains(kinds({G::TOFFOLI}), basic({G::CNOT, G::U3})); },
                         "gate typeTOFFOLI cannot convert to the current basic gates");
    expect_runtime_error([&] { registry.build_chains(kinds({G::ECHO}), basic({G::CNOT, G::U3})); },
                         "gate typeECHO cannot convert to the current basic gates");
    std::vector<int> with_echo = basic({G::CNOT, G::U3});
    with_echo.push_back(v(G::ECHO));
    // A kind listed as basic needs no chain, even one the registry cannot convert.
    EXPECT_TRUE(registry.build_chains(kinds({G::ECHO}), with_echo).empty());
    // A kind without a name fails in the name lookup.
    try {
        // The kind's name is looked up for the message, and a kind missing from the name map
        // throws out_of_range first.
        registry.build_chains(kinds({G::GATE_TYPE_12}), basic({G::CNOT}));
        ADD_FAILURE() << "expected a failure";
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
    // Several failing sources: the first in the set's iteration order decides.
    const KindSet both = kinds({G::TOFFOLI, G::H});
    // Which failure is reported depends on KindSet's iteration order, so the expected message is
    // chosen from it.
    const std::string first = *both.begin() == v(G::TOFFOLI) ? "gate typeTOFFOLI cannot convert to the current basic gates"
                                                             : "Cannot convert to the current basic gates";
    expect_runtime_error([&] { registry.build_chains(both, basic({G::CNOT})); }, first);
}

TEST(ConversionRegistry, CyclesEndAndAreLeftByAnotherCandidate) {
    ConversionRegistry registry;
    // These two conversions point at each other, so neither can reach RZ through them.
    registry.add_conversion(G::P0, kinds({G::P1}), first_converter);
    registry.add_conversion(G::P1, kinds({G::P0}), second_converter);
    // P0 -> {P1} -> {P0}: the set {P0} is on the stack, so the search ends without a path.
    expect_runtime_error([&] { registry.build_chains(kinds({G::P0}), basic({G::RZ})); },
                         "Cannot convert to the current basic gates");
    expect_runtime_error([&] { registry.build_chains(kinds({G::P1}), basic({G::RZ})); },
                         "Cannot convert to the current basic gates");

    // A later way out of the cycle: P1 -> {S}, S -> {RZ}.
    registry.add_conversion(G::P1, kinds({G::S}), third_converter);
    // S → {RZ} is the table's own row 4.
    const ConversionChains chains = registry.build_chains(kinds({G::P0, G::P1}), basic({G::RZ}));
    const GateConverter s_to_rz = converter_of(registry, G::S, kinds({G::RZ}));
    // Compares kind and converter identity step by step, since hand-made converters have no table
    // row.
    const auto expect_steps = [](const std::vector<ChainStep> &chain, const std::vector<ConversionStep> &expected) {
        ASSERT_EQ(chain.size(), expected.size());
        for (std::size_t i = 0; i < chain.size(); ++i) {
            EXPECT_EQ(chain[i].kind, expected[i].kind) << i;
            EXPECT_EQ(chain[i].converter, expected[i].converter) << i;
        }
    };
    // From P0 the candidate {P0} of P1 is on the stack and skipped.
    expect_steps(chains.at(v(G::P0)), {{G::P0, first_converter}, {G::P1, third_converter}, {G::S, s_to_rz}});
    // From P1, {P0} is tried first and fails below it (its only way leads back to {P1}).
    expect_steps(chains.at(v(G::P1)), {{G::P1, third_converter}, {G::S, s_to_rz}});
}

// Both new targets need their own step, even though rows 4 and 13 share one converter.
TEST(ConversionRegistry, SharedConverterUnderTwoKindsGivesTwoSteps) {
    ConversionRegistry registry;
    registry.add_conversion(G::P00, kinds({G::S, G::Z1}), first_converter);
    const ConversionChains chains = registry.build_chains(kinds({G::P00}), basic({G::RZ}));
    const std::vector<ChainStep> &chain = chains.at(v(G::P00));
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0].kind, G::P00);
    // S -> {RZ} and Z1 -> {RZ} share one converter but are different steps.
    std::vector<GateType> rest{chain[1].kind, chain[2].kind};
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<GateType>{G::Z1, G::S}));
    EXPECT_EQ(chain[1].converter, chain[2].converter);
    // Both steps point at the table's shared converter.
    EXPECT_EQ(chain[1].converter, &translate_s_z1_to_rz);
}

TEST(ConversionRegistry, ChainStepConvertsOnlyItsKind) {
    const ChainStep step(ConversionStep{G::H, translate_h_to_rz_x1});
    // Each H expands to three gates while other gates keep their place: 3 + 1 + 3 + 1 = 8 outputs.
    const std::vector<QGate> out = step({H(0), CNOT(0, 1), H(1), RZ(1, 0.5)});
    std::vector<GateType> got;
    for (const QGate &g : out) got.push_back(g.gate_type());
    EXPECT_EQ(got, (std::vector<GateType>{G::RZ, G::X1, G::RZ, G::CNOT, G::RZ, G::X1, G::RZ, G::RZ}));
    // Index 4 is the first gate of H(1)'s expansion, so it sits on qubit 1.
    EXPECT_EQ(out[4].qubits(), Qubits{1});
    // Index 7 is the original RZ, its angle unchanged.
    EXPECT_EQ(out[7].parameters(), std::vector<double>{0.5});
    EXPECT_TRUE(step({}).empty());
}

// Every convertible kind is converted into each of five basic sets, on qubits (1, 4) and (4, 1),
// so both operand orders and a gap between qubits are covered.
TEST(ConversionRegistry, ChainsTranslateEveryKindIntoBasicSets) {
    const ConversionRegistry registry;
    const std::vector<std::vector<GateType>> basic_sets = {
        {G::CNOT, G::U3}, {G::CZ, G::U4}, {G::CZ, G::RZ, G::X1}, {G::CNOT, G::RX, G::RY, G::RZ}, {G::CP, G::U3}};
    KindSet sources;
    for (GateType k : ctest::convertible_kinds()) sources.insert(v(k));
    for (const auto &set : basic_sets) {
        std::vector<int> basic_kinds;
        for (GateType k : set) basic_kinds.push_back(v(k));
        SCOPED_TRACE("basic set of " + std::to_string(set.size()) + " starting with " + std::to_string(basic_kinds[0]));
        // One chain set per basic set, built for all convertible kinds at once.
        const ConversionChains chains = registry.build_chains(sources, basic_kinds);
        for (GateType kind : ctest::convertible_kinds()) {
            for (const auto &[q0, q1] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 4}, {4, 1}}) {
                SCOPED_TRACE("kind " + std::to_string(v(kind)) + " on (" + std::to_string(q0) + ", " + std::to_string(q1) + ")");
                // Four angles cover the largest angle count. Kinds with fewer use only the leading
                // ones.
                const ctest::SourceGate source = ctest::make_source(kind, {0.37, -1.9, 2.6, 0.8}, q0, q1);
                const std::vector<QGate> out = apply_chain(chains, source.input);
                for (const QGate &g : out)
                    ASSERT_NE(std::find(set.begin(), set.end(), g.gate_type()), set.end()) << v(g.gate_type());
                // The product is taken over the reference's qubits in ascending order and compared
                // with the reference matrix, up to a global phase.
                EXPECT_TRUE(ctest::equal_up_to_phase(ctest::product_unitary(out, ctest::sorted_qubits(source.reference)),
                                                     source.reference.matrix(true)));
            }
        }
    }
}
