// The transpile driver with its default pass list, the layout pass and the routing paths it
// needs (skip and exact layout).
#include "DenseProduct.h"
#include "RecordingRouting.h"
#include "Transpiler/LayoutPass.h"
#include "Transpiler/RoutingPass.h"
#include "Transpiler/Transpiler.h"

#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <complex>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>

using namespace Arvane3;
using namespace ttest;

namespace {

using Edges = std::vector<std::vector<int>>;

TranspilationParameter on_chip(Edges edges, int level = 2) {
    return TranspilationParameter(std::move(edges), "default", "default", "default", "default", "default", "default",
                                  level, {});
}

std::vector<QGate> prog_gates(const QProg &prog) { return prog.gate_operations(false); }



/// A random program over `n` qubits: every gate kind, up to two extra controls, dagger flags,
/// Toffoli gates and oracles on one to three targets.
std::vector<QGate> random_program(std::size_t n, std::size_t count, std::mt19937_64 &rng) {
    struct Kind {
        GateType kind;
        std::size_t targets, params;
    };
    const std::vector<Kind> kinds = {
        {GateType::X, 1, 0},    {GateType::Y, 1, 0},    {GateType::Z, 1, 0},     {GateType::H, 1, 0},
        {GateType::T, 1, 0},    {GateType::S, 1, 0},    {GateType::X1, 1, 0},    {GateType::P, 1, 1},
        {GateType::RX, 1, 1},   {GateType::RY, 1, 1},   {GateType::RZ, 1, 1},    {GateType::RPHI, 1, 2},
        {GateType::U1, 1, 1},   {GateType::U2, 1, 2},   {GateType::U3, 1, 3},    {GateType::U4, 1, 4},
        {GateType::CNOT, 2, 0}, {GateType::CZ, 2, 0},   {GateType::CU, 2, 4},    {GateType::CP, 2, 1},
        {GateType::RXX, 2, 1},  {GateType::RYY, 2, 1},  {GateType::RZZ, 2, 1},   {GateType::RZX, 2, 1},
        {GateType::SWAP, 2, 0}, {GateType::ISWAP, 2, 0}, {GateType::SQISWAP, 2, 0}, {GateType::TOFFOLI, 3, 0},
        {GateType::ORACLE, 1, 0}, {GateType::ORACLE, 2, 0}, {GateType::ORACLE, 3, 0},
    };
    std::uniform_int_distribution<std::size_t> pick(0, kinds.size() - 1), extra(0, 2), coin(0, 1);
    std::uniform_real_distribution<double> angle(-3.1, 3.1);
    std::vector<QGate> gates;
    while (gates.size() < count) {
        const Kind &k = kinds[pick(rng)];
        std::vector<std::uint64_t> qubits(n);
        std::iota(qubits.begin(), qubits.end(), 0);
        std::shuffle(qubits.begin(), qubits.end(), rng);
        const std::size_t controls = k.targets == 3 ? extra(rng) / 2 : extra(rng);
        if (k.targets + controls > n) continue;
        const std::vector<std::uint64_t> targets(qubits.begin(), qubits.begin() + k.targets);
        const std::vector<std::uint64_t> ctl(qubits.begin() + k.targets, qubits.begin() + k.targets + controls);
        std::vector<double> params(k.params);
        for (auto &p : params) p = angle(rng);
        QGate g = k.kind == GateType::ORACLE ? Oracle(targets, random_unitary(Eigen::Index{1} << k.targets, rng))
                                             : QGate(k.kind, targets, {}, params);
        if (!ctl.empty()) g.set_control(ctl);
        g.set_dagger(coin(rng) == 1);
        gates.push_back(g);
    }
    return gates;
}

Qubits first_qubits(std::size_t n) {
    Qubits q(n);
    std::iota(q.begin(), q.end(), 0);
    return q;
}

/// Records the parameter each run hands to the passes.
class RecordingPass : public TranspilationPass {
public:
    using TranspilationPass::TranspilationPass;
    DAGQCircuit operate(const QCircuit &, const TranspilationParameter &) override { return {}; }
    void operate(DAGQCircuit &, const TranspilationParameter &param) override {
        routing_method = param.routing_method;
        option_1 = param.option_1;
        level = param.optimization_level;
    }
    std::string routing_method, option_1;
    int level = -100;
};

} // namespace

TEST(Transpiler, RandomProgramsKeepTheirUnitaryAtEveryLevel) {
    std::mt19937_64 rng(2024);
    for (std::size_t n : {3u, 5u, 6u, 8u}) {
        for (int trial = 0; trial < 2; ++trial) {
            const std::vector<QGate> gates = random_program(n, n == 8 ? 12 : 30, rng);
            QProg prog;
            for (const auto &g : gates) prog << g;
            const Qubits q = first_qubits(n);
            const MatrixXcd expected = input_unitary(gates, q);
            for (int level : {0, 1, 2}) {
                SCOPED_TRACE("qubits " + std::to_string(n) + " level " + std::to_string(level));
                const auto out = prog_gates(Transpiler().transpile(prog, {}, {}, level, {}));
                EXPECT_TRUE(all_at_most_two_qubits(out));
                EXPECT_LT(phase_distance(output_unitary(out, q), expected), 1e-8);
            }
            // The optimisation passes on the very graph the initial rewriting produced (two
            // rewritings may differ: the two-qubit decomposer draws random local factors).
            for (int level : {1, 2}) {
                DAGQCircuit dag;
                dag.from_prog(prog, false);
                const auto passes = DefaultTranspilationPasses().get_passes();
                const auto param = on_chip({}, level);
                passes[0]->operate(dag, param);
                const std::size_t rewritten = two_qubit_count(dag.get_gates());
                passes[1]->operate(dag, param);
                passes[4]->operate(dag, param);
                EXPECT_LE(two_qubit_count(dag.get_gates()), rewritten) << "level " << level;
                EXPECT_LT(phase_distance(output_unitary(dag.get_gates(), q), expected), 1e-8);
            }
        }
    }
}

TEST(Transpiler, BasicGatesKeepTheUnitaryAtEveryLevel) {
    // The driver's last step translates the rewritten graph into the named basic kinds.
    std::mt19937_64 rng(77);
    const std::vector<std::pair<std::vector<std::string>, std::set<GateType>>> sets = {
        {{"CNOT", "U3"}, {GateType::CNOT, GateType::U3}},
        {{"CZ", "U4"}, {GateType::CZ, GateType::U4}},
        {{"CZ", "RZ", "X1"}, {GateType::CZ, GateType::RZ, GateType::X1}},
    };
    for (std::size_t n : {3u, 5u}) {
        const std::vector<QGate> gates = random_program(n, 20, rng);
        QProg prog;
        for (const auto &g : gates) prog << g;
        const Qubits q = first_qubits(n);
        const MatrixXcd expected = input_unitary(gates, q);
        for (const auto &[names, kinds] : sets) {
            for (int level : {0, 1, 2}) {
                SCOPED_TRACE("qubits " + std::to_string(n) + " level " + std::to_string(level) + " basic " +
                             names.front() + "...");
                const auto out = prog_gates(Transpiler().transpile(prog, {}, {}, level, names));
                for (const auto &g : out) {
                    EXPECT_TRUE(kinds.count(g.gate_type())) << g.name();
                    EXPECT_TRUE(g.control_qubits().empty()) << g.name();
                }
                EXPECT_LT(phase_distance(output_unitary(out, q), expected), 1e-8);
            }
        }
    }
}

TEST(Transpiler, SmallEntanglingAnglesSurviveEveryLevel) {
    for (double eps : {1e-9, 1e-7, 1e-5}) {
        const std::vector<QGate> gates = {H(0), H(1), CNOT(0, 1), RZ(1, eps), CNOT(0, 1)};
        QProg prog;
        for (const auto &g : gates) prog << g;
        for (int level : {0, 1, 2}) {
            const auto out = prog_gates(Transpiler().transpile(prog, {}, {}, level, {}));
            EXPECT_LT(phase_distance(output_unitary(out, {0, 1}), output_unitary(gates, {0, 1})), 1e-8)
                << "eps " << eps << " level " << level;
        }
    }
}

TEST(Transpiler, OptionsFollowTheLevelAndNamesAreChecked) {
    Transpiler transpiler;
    ASSERT_EQ(transpiler.passes.size(), 5u);
    RecordingPass recorder("default", 1);
    transpiler.passes = {&recorder};
    QProg prog;
    prog << H(0);
    for (const auto &[level, method] : std::vector<std::pair<int, std::string>>{
             {0, "default"}, {1, "default"}, {2, "decay"}, {-1, "decay"}}) {
        transpiler.transpile(prog, {}, {}, level, {});
        EXPECT_EQ(recorder.routing_method, method) << "level " << level;
        EXPECT_EQ(recorder.option_1, "default");
        EXPECT_EQ(recorder.level, level);
    }
    expect_runtime_error([&] { transpiler.transpile(prog, {}, {}, 2, {"CZ", "CX"}); },
                         "CX not supported by the basic_gates");
    // The default list refuses a level it does not know.
    expect_runtime_error([&] { Transpiler().transpile(prog, {}, {}, 3, {}); }, "optimization_level only supports 0,1,2");
}

TEST(Transpiler, InitialMappingIsChecked) {
    QProg prog;
    prog << CNOT(0, 1) << H(2);
    const Edges chip = {{0, 1}, {1, 2}, {2, 3}};
    Transpiler t;
    expect_runtime_error([&] { t.transpile(prog, chip, {{0, 0}, {1, 1}}, 2, {}); },
                         "Error: init_mapping.size() != prog.qubits_num()");
    expect_runtime_error([&] { t.transpile(prog, chip, {{0, 0}, {1, 1}, {7, 9}}, 2, {}); },
                         "The physical qubit 9 in init_mapping  are not in the chip_topology");
    expect_runtime_error([&] { t.transpile(prog, chip, {{0, 0}, {1, 1}, {5, 2}}, 2, {}); },
                         "The logic qubit 5 in init_mapping are not in the prog");
    expect_runtime_error([&] { t.transpile(prog, chip, {{0, 0}, {1, 1}, {2, 1}}, 2, {}); },
                         "The physical qubit 1 appears twice in init_mapping");
}

TEST(Transpiler, MeasurementsComeBack) {
    QProg prog;
    prog << H(0) << X(2).control(std::vector<std::uint64_t>{0, 1}) << Measurement(2, {2, 5});
    const QProg out = Transpiler().transpile(prog, {}, {}, 2, {});
    ASSERT_FALSE(out.nodes.empty());
    ASSERT_EQ(out.nodes.back().index(), 3u);
    EXPECT_EQ(std::get<3>(out.nodes.back()).qubit(), 2u);
    EXPECT_EQ(std::get<3>(out.nodes.back()).qubit_cbit().second, 5u);
}

TEST(Transpiler, ExactLayoutRenamesQubits) {
    // A line of three logical qubits on a chip line 5-6-7: logical i lands on physical 5 + i.
    const std::vector<QGate> gates = {H(0), CNOT(0, 1), RZ(1, 0.4), CNOT(1, 2), X(2).control(std::uint64_t{1})};
    QProg prog;
    for (const auto &g : gates) prog << g;
    prog << QGate(GateType::BARRIER, {0, 1, 2}, {});
    const QProg out = Transpiler().transpile(prog, {{5, 6}, {6, 7}}, {}, 1, {});
    std::vector<QGate> routed;
    for (const auto &g : prog_gates(out))
        if (g.gate_type() != GateType::BARRIER) routed.push_back(g);
        else EXPECT_EQ(g.target_qubits(), (std::vector<std::uint64_t>{5, 6, 7}));
    EXPECT_LT(phase_distance(output_unitary(routed, {5, 6, 7}), output_unitary(gates, {0, 1, 2})), 1e-8);

    // A given mapping that is not an exact layout is routed with swaps: every gate lands on chip
    // qubits and every two-qubit gate on a chip edge.
    const QProg swapped = Transpiler().transpile(prog, {{5, 6}, {6, 7}}, {{0, 5}, {1, 7}, {2, 6}}, 1, {});
    for (const auto &g : prog_gates(swapped)) {
        if (g.gate_type() == GateType::BARRIER) continue;
        std::vector<std::uint64_t> qs = g.control_qubits();
        const auto &ts = g.target_qubits();
        qs.insert(qs.end(), ts.begin(), ts.end());
        for (const auto q : qs) EXPECT_TRUE(q >= 5 && q <= 7) << g.name();
        if (qs.size() == 2) { EXPECT_EQ(std::max(qs[0], qs[1]) - std::min(qs[0], qs[1]), 1u) << g.name(); }
    }
}

TEST(LayoutPass, ExactEmbeddings) {
    LayoutPass layout("default", 1);
    const auto run = [&](const std::vector<QGate> &gates, const Edges &edges) {
        DAGQCircuit dag;
        dag.add_vertices(gates);
        layout.operate(dag, on_chip(edges));
        return dag;
    };
    DAGQCircuit line = run({CNOT(0, 1), CNOT(1, 2)}, {{0, 1}, {1, 2}});
    EXPECT_TRUE(line.perfect_layout);
    EXPECT_EQ(line.mapping, (std::unordered_map<int, int>{{0, 0}, {1, 1}, {2, 2}}));
    DAGQCircuit pair = run({CNOT(0, 1)}, {{0, 1}});
    EXPECT_EQ(pair.mapping, (std::unordered_map<int, int>{{0, 0}, {1, 1}}));

    for (const auto &[gates, edges] : std::vector<std::pair<std::vector<QGate>, Edges>>{
             {{CNOT(0, 1), CNOT(1, 2), CNOT(0, 2)}, {{0, 1}, {1, 2}}},  // a triangle on a line
             {{CNOT(0, 5)}, {{3, 4}}},                                 // six logical, two physical
             {{H(0), X(1)}, {{0, 1}}},                                 // no two-qubit gate
             // Logical 2 has no partner; the only free index, 0, is not a qubit of the chip.
             {{CNOT(0, 1), H(2)}, {{1, 2}}}}) {
        DAGQCircuit dag = run(gates, edges);
        EXPECT_TRUE(dag.mapping.empty());
        EXPECT_FALSE(dag.perfect_layout);
    }

    DAGQCircuit given;
    given.add_vertices({CNOT(0, 1)});
    given.mapping = {{0, 1}, {1, 0}};
    layout.operate(given, on_chip({{0, 1}}));
    EXPECT_EQ(given.mapping, (std::unordered_map<int, int>{{0, 1}, {1, 0}}));
    EXPECT_FALSE(given.perfect_layout);
    DAGQCircuit no_chip = run({CNOT(0, 1)}, {});
    EXPECT_TRUE(no_chip.mapping.empty());
}

TEST(RoutingPass, SkipAndExactLayout) {
    RoutingPass routing("default", 1);
    EXPECT_THROW(routing.operate(QCircuit(), on_chip({})), std::runtime_error);

    DAGQCircuit dag;
    dag.add_vertices({CNOT(0, 1), QGate(GateType::BARRIER, {0, 1}, {})});
    dag.mapping = {{0, 4}, {1, 3}};
    dag.perfect_layout = true;
    routing.operate(dag, on_chip({}));  // no chip: nothing to do
    EXPECT_EQ(dag.vertices.front().gate.qubits(), (std::vector<std::uint64_t>{0, 1}));
    routing.skip = true;
    routing.operate(dag, on_chip({{3, 4}}));
    EXPECT_EQ(dag.vertices.front().gate.qubits(), (std::vector<std::uint64_t>{0, 1}));
    routing.skip = false;
    routing.operate(dag, on_chip({{3, 4}}));
    EXPECT_EQ(dag.vertices.front().gate.qubits(), (std::vector<std::uint64_t>{4, 3}));
    EXPECT_EQ(dag.vertices.back().gate.gate_type(), GateType::BARRIER);
    EXPECT_EQ(dag.vertices.back().gate.qubits(), (std::vector<std::uint64_t>{4, 3}));
    EXPECT_TRUE(dag.perfect_layout);
    EXPECT_EQ(dag.mapping, (std::unordered_map<int, int>{{0, 4}, {1, 3}}));

    DAGQCircuit wide;
    wide.add_vertices({CNOT(0, 1), CNOT(1, 2), CNOT(2, 3), CNOT(3, 4)});
    expect_runtime_error([&] { routing.operate(wide, on_chip({{0, 1}, {1, 2}, {2, 3}})); },
                         "Your circuit contains 5 qubits that exceed the topology's range 4");
    DAGQCircuit three;
    three.add_vertices({QGate(GateType::TOFFOLI, {0, 1, 2}, {})});
    expect_runtime_error([&] { routing.operate(three, on_chip({{0, 1}, {1, 2}})); },
                         "You must send single/double quantum gates into this pass");
}

TEST(Transpiler, ConcurrentCallsForDifferentChips) {
    // One thread transpiles without a chip, the other onto a chip: each call decides for itself
    // whether routing runs. On the chip both qubits land on 8 and 9; which goes where is the
    // layout search's choice, and a search cut short by its time limit on a busy machine leaves
    // it to routing, which may place them the other way round.
    QProg prog;
    prog << CNOT(0, 1) << H(1);
    std::atomic<int> wrong{0};
    const auto work = [&](bool with_chip) {
        for (int i = 0; i < 200; ++i) {
            const Edges chip = with_chip ? Edges{{8, 9}} : Edges{};
            const auto gates = prog_gates(Transpiler().transpile(prog, chip, {}, 0, {}));
            if (gates.size() != 2) {
                ++wrong;
                continue;
            }
            const auto pair = gates[0].qubits();
            const auto target = gates[1].qubits();
            const bool placed = with_chip ? (pair == Qubits{8, 9} || pair == Qubits{9, 8})
                                          : pair == Qubits{0, 1};
            if (!placed || target != Qubits{pair[1]}) ++wrong;
        }
    };
    std::thread a(work, true), b(work, false);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

namespace {

/// The program's unitary (over the logical labels of the mappings) carried onto the chip: a
/// state laid out by `initial` goes in, the result laid out by `final_mapping` comes out. Empty
/// when the two mappings do not label the same physical qubits one to one. `logical` (if given)
/// keeps the program's unitary over each set of labels it was computed for: the transpilations of
/// one program at several levels and with several basic sets label the same qubits.
MatrixXcd carried_onto_chip(const std::vector<QGate> &program, const std::unordered_map<int, int> &initial,
                            const std::unordered_map<int, int> &final_mapping, Qubits &physical,
                            std::map<Qubits, MatrixXcd> *logical = nullptr) {
    Qubits labels;
    std::set<int> from_values, to_values;
    for (const auto &[l, p] : initial) {
        labels.push_back(static_cast<std::size_t>(l));
        from_values.insert(p);
        if (final_mapping.count(l) == 0) return {};
        to_values.insert(final_mapping.at(l));
    }
    if (from_values != to_values || from_values.size() != initial.size() || final_mapping.size() != initial.size())
        return {};
    std::sort(labels.begin(), labels.end());
    physical.assign(from_values.begin(), from_values.end());
    const auto bit_of = [&](int p) {
        return std::distance(physical.begin(), std::find(physical.begin(), physical.end(), std::size_t(p)));
    };
    const long dim = 1L << labels.size();
    const auto layout = [&](const std::unordered_map<int, int> &m) {
        std::vector<long> index(dim, 0);
        for (long y = 0; y < dim; ++y)
            for (std::size_t k = 0; k < labels.size(); ++k)
                if ((y >> k) & 1) index[y] |= 1L << bit_of(m.at(static_cast<int>(labels[k])));
        return index;
    };
    MatrixXcd computed;
    if (logical != nullptr && logical->count(labels) == 0) (*logical)[labels] = input_unitary(program, labels);
    else if (logical == nullptr) computed = input_unitary(program, labels);
    const MatrixXcd &unitary = logical != nullptr ? logical->at(labels) : computed;
    const std::vector<long> in = layout(initial), out = layout(final_mapping);
    MatrixXcd carried = MatrixXcd::Zero(dim, dim);
    for (long r = 0; r < dim; ++r)
        for (long c = 0; c < dim; ++c) carried(out[r], in[c]) = unitary(r, c);
    return carried;
}

/// `count` states over `dim` amplitudes, the columns of the result, with independent normal real
/// and imaginary parts.
MatrixXcd random_states(Eigen::Index dim, Eigen::Index count, std::mt19937_64 &rng) {
    std::normal_distribution<double> normal;
    MatrixXcd states(dim, count);
    for (Eigen::Index c = 0; c < count; ++c)
        for (Eigen::Index r = 0; r < dim; ++r) states(r, c) = std::complex<double>(normal(rng), normal(rng));
    return states;
}

/// Empty when every gate is on chip qubits, every two-qubit gate on a chip edge and every kind
/// allowed (any kind when `kinds` is empty); else the first offence.
std::string off_chip(const std::vector<QGate> &gates, const ChipTopology &chip, const std::set<GateType> &kinds) {
    for (const auto &g : gates) {
        const auto qubits = g.qubits();
        for (const auto q : qubits)
            if (chip.qubits.count(static_cast<int>(q)) == 0) return g.name() + " on a qubit off the chip";
        if (qubits.size() > 2) return g.name() + " on more than two qubits";
        if (qubits.size() == 2 && chip.distances[qubits[0]][qubits[1]] != 1) return g.name() + " off the chip edges";
        if (!kinds.empty() && kinds.count(g.gate_type()) == 0) return g.name() + " is not a basic kind";
        if (!kinds.empty() && !g.control_qubits().empty()) return g.name() + " keeps a control";
    }
    return "";
}

} // namespace

// The whole default list and the translation on a line, a ring, a grid and a chip whose qubit
// numbers have gaps (plus a second component), from the racing trials and from a given mapping,
// with and without basic gates, at every level: one case per chip and kind of mapping, each with
// the same two random programs of its chip.
namespace {

struct ChipCase {
    const char *name;
    Edges edges;
    std::size_t chip;  // its place in the list: the programs drawn for it
    bool given;        // a given initial mapping, else the racing trials'
};

void PrintTo(const ChipCase &c, std::ostream *os) { *os << c.name << (c.given ? ", given mapping" : ", raced"); }

class RandomProgramsOnChips : public ::testing::TestWithParam<ChipCase> {};

std::vector<ChipCase> chip_cases() {
    const std::vector<std::pair<const char *, Edges>> chips = {
        {"line", {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
        {"ring", {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 0}}},
        {"grid", {{0, 1}, {1, 2}, {3, 4}, {4, 5}, {0, 3}, {1, 4}, {2, 5}}},
        {"gaps", {{1, 3}, {3, 4}, {4, 7}, {7, 8}, {3, 8}, {10, 11}}},
    };
    std::vector<ChipCase> cases;
    for (std::size_t c = 0; c < chips.size(); ++c)
        for (const bool given : {false, true}) cases.push_back({chips[c].first, chips[c].second, c, given});
    return cases;
}

} // namespace

TEST_P(RandomProgramsOnChips, KeepTheirUnitaryUnderTheMappings) {
    const ChipCase &chip = GetParam();
    const std::vector<std::pair<std::vector<std::string>, std::set<GateType>>> sets = {
        {{}, {}},
        {{"CNOT", "U3"}, {GateType::CNOT, GateType::U3}},
        {{"CZ", "U4"}, {GateType::CZ, GateType::U4}},
    };
    // Two programs per chip, drawn for the chips in list order from one seed.
    const std::size_t n = 4;
    std::mt19937_64 rng(4711);
    std::vector<std::vector<QGate>> programs;
    for (std::size_t c = 0; c <= chip.chip; ++c)
        for (int trial = 0; trial < 2; ++trial) programs.push_back(random_program(n, 14, rng));
    programs.erase(programs.begin(), programs.end() - 2);
    // The routed circuit is compared with the program carried onto the chip on random states (the
    // columns of `states`): two unitaries that map them alike up to one global phase are equal up
    // to that phase, unless every state lies in an eigenspace of the one's inverse times the
    // other, which random states do not. Each state costs the output's gates one column of the
    // whole matrix.
    std::mt19937_64 probe(23);
    const TranspilationParameter param = on_chip(chip.edges);
    int checked = 0;
    for (int trial = 0; trial < 2; ++trial) {
        const std::vector<QGate> &gates = programs[static_cast<std::size_t>(trial)];
        QProg prog;
        for (const auto &g : gates) prog << g;
        std::map<Qubits, MatrixXcd> logical;  // the program's unitary over the labels of the mappings
        std::unordered_map<int, int> init;
        if (chip.given) {
            // Logical qubits on the largest component in reverse order.
            const auto &component = param.chip_topology.largest_component;
            for (std::size_t q = 0; q < n; ++q) init[int(q)] = int(component[n - 1 - q]);
        }
        for (const auto &[names, kinds] : sets) {
            for (int level : {0, 1, 2}) {
                SCOPED_TRACE("trial " + std::to_string(trial) + " level " + std::to_string(level) + " basic " +
                             (names.empty() ? "none" : names.front()));
                RecordingRouting routing("default", 1);
                Transpiler transpiler;
                transpiler.passes[3] = &routing;
                const auto out = prog_gates(transpiler.transpile(prog, chip.edges, init, level, names));
                ASSERT_TRUE(routing.routed);
                // A given mapping is where the routed circuit starts.
                for (const auto &[l, p] : init) EXPECT_EQ(routing.initial.at(l), p) << "logical " << l;
                EXPECT_EQ(off_chip(out, param.chip_topology, kinds), "");
                Qubits physical;
                const MatrixXcd expected =
                    carried_onto_chip(gates, routing.initial, routing.final_mapping, physical, &logical);
                ASSERT_GT(expected.size(), 0) << "mappings do not label the same qubits";
                const MatrixXcd states = random_states(expected.rows(), 3, probe);
                EXPECT_LT(phase_distance(apply_output(out, physical, states), expected * states), 1e-8);
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, 2 * 3 * 3);
}

INSTANTIATE_TEST_SUITE_P(Transpiler, RandomProgramsOnChips, ::testing::ValuesIn(chip_cases()),
                         [](const ::testing::TestParamInfo<ChipCase> &info) {
                             return std::string(info.param.name) + (info.param.given ? "_given" : "_raced");
                         });

TEST(Transpiler, ExactLayoutOnChipsKeepsTheUnitary) {
    // A nearest-neighbour program embeds exactly in a line: only renamed, never swapped, then
    // optimised and translated (a one-target oracle with one control included).
    std::mt19937_64 rng(8);
    QGate oracle = Oracle({3}, random_unitary(2, rng));
    oracle.set_control({2});
    oracle.set_dagger(true);
    const std::vector<QGate> gates = {H(0),       CNOT(0, 1), RY(1, 0.7).control(std::uint64_t{2}),
                                      CZ(2, 3),   RX(3, -1.1), QGate(GateType::RZZ, {1, 2}, {}, {0.4}),
                                      CNOT(1, 0), T(2).dagger(), oracle};
    QProg prog;
    for (const auto &g : gates) prog << g;
    const Edges line = {{6, 5}, {5, 4}, {4, 3}, {3, 2}};
    int exact = 0;
    for (const std::vector<std::string> &names : {std::vector<std::string>{}, {"CNOT", "U3"}, {"CZ", "U4"}}) {
        for (int level : {0, 1, 2}) {
            RecordingRouting routing("default", 1);
            Transpiler transpiler;
            transpiler.passes[3] = &routing;
            const auto out = prog_gates(transpiler.transpile(prog, line, {}, level, names));
            const auto param = on_chip(line);
            EXPECT_EQ(off_chip(out, param.chip_topology, {}), "");
            // The layout search has a wall-clock limit: a heavily loaded machine may make it give
            // up, and the program is then routed with swaps.
            if (routing.exact) {
                ++exact;
                EXPECT_EQ(routing.initial, routing.final_mapping);
                for (const auto &g : out) EXPECT_NE(g.gate_type(), GateType::SWAP);
            }
            Qubits physical;
            const MatrixXcd expected = carried_onto_chip(gates, routing.initial, routing.final_mapping, physical);
            ASSERT_GT(expected.size(), 0);
            EXPECT_LT(phase_distance(output_unitary(out, physical), expected), 1e-8) << "level " << level;
        }
    }
    EXPECT_GT(exact, 0);
}

TEST(Transpiler, ConcurrentTranspilationsOntoChipsKeepTheirUnitaries) {
    // Several threads run the whole list at once through the shared pass objects (only routing
    // is a per-thread recorder), onto different chips, levels and basic sets: every result must
    // be as good as a lone call's.
    const std::vector<Edges> chips = {{{0, 1}, {1, 2}, {2, 3}, {3, 4}},
                                      {{0, 1}, {1, 2}, {2, 3}, {3, 0}},
                                      {{1, 3}, {3, 4}, {4, 7}, {7, 8}, {3, 8}},
                                      {}};
    const std::vector<std::vector<std::string>> sets = {{}, {"CNOT", "U3"}, {"CZ", "U4"}};
    std::mt19937_64 rng(99);
    std::vector<std::vector<QGate>> programs;
    for (int i = 0; i < 4; ++i) programs.push_back(random_program(4, 10, rng));
    std::vector<std::string> failures(6);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 6; ++round) {
                const int k = (t + round) % 4;
                const Edges &edges = chips[(t + 2 * round) % 4];
                const auto &names = sets[(t + round) % 3];
                const int level = (t * 7 + round) % 3;
                QProg prog;
                for (const auto &g : programs[k]) prog << g;
                RecordingRouting routing("default", 1);
                Transpiler transpiler;
                transpiler.passes[3] = &routing;
                const auto out = prog_gates(transpiler.transpile(prog, edges, {}, level, names));
                Qubits physical = first_qubits(4);
                MatrixXcd expected = input_unitary(programs[k], physical);
                if (routing.routed) expected = carried_onto_chip(programs[k], routing.initial, routing.final_mapping, physical);
                const bool ok = expected.size() > 0 && all_at_most_two_qubits(out) &&
                                phase_distance(output_unitary(out, physical), expected) < 1e-8;
                if (!ok && failures[t].empty())
                    failures[t] = "program " + std::to_string(k) + " level " + std::to_string(level);
            }
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<std::string>(6));
}

TEST(Transpiler, EveryProgramQubitHasAPositionOnTheChip) {
    // Qubit 6's gates cancel (the CZ pair at level 2, the H pair at levels 1 and 2): it still
    // has a place in the mappings the routed circuit starts from and ends in. A path embeds
    // exactly in a line; a closed cycle does not and is routed with swaps. The second line's
    // numbers are no logical qubits, so no spare label stands in for qubit 6 by chance.
    std::vector<QGate> path;
    for (std::uint64_t q = 0; q + 1 < 6; ++q) path.push_back(CNOT(q, q + 1));
    std::vector<QGate> cycle = path;
    cycle.push_back(CNOT(5, 0));
    const std::vector<std::vector<QGate>> openings = {{CZ(5, 6), CZ(5, 6)}, {H(6), H(6)}};
    Edges shifted;
    for (int q = 10; q < 17; ++q) shifted.push_back({q, q + 1});
    const std::vector<Edges> chips = {{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}}, shifted};
    for (const auto &opening : openings) {
        for (const auto &rest : {path, cycle}) {
            std::vector<QGate> gates = opening;
            gates.insert(gates.end(), rest.begin(), rest.end());
            QProg prog;
            for (const auto &g : gates) prog << g;
            for (std::size_t c = 0; c < chips.size(); ++c) {
                for (int level : {0, 1, 2}) {
                    SCOPED_TRACE(opening.front().name() + (rest.size() == path.size() ? " path" : " cycle") +
                                 " chip " + std::to_string(c) + " level " + std::to_string(level));
                    RecordingRouting routing("default", 1);
                    Transpiler transpiler;
                    transpiler.passes[3] = &routing;
                    const auto out = prog_gates(transpiler.transpile(prog, chips[c], {}, level, {}));
                    ASSERT_TRUE(routing.routed);
                    for (int q = 0; q <= 6; ++q) {
                        ASSERT_EQ(routing.initial.count(q), 1u) << "logical " << q;
                        ASSERT_EQ(routing.final_mapping.count(q), 1u) << "logical " << q;
                    }
                    Qubits physical;
                    const MatrixXcd expected = carried_onto_chip(gates, routing.initial, routing.final_mapping, physical);
                    ASSERT_GT(expected.size(), 0) << "mappings do not label the same qubits";
                    EXPECT_LT(phase_distance(output_unitary(out, physical), expected), 1e-8);
                }
            }
        }
    }
}
