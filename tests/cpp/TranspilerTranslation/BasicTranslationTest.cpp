// Translation into basic gate kinds: both roads keep the unitary (up to a global phase) and
// leave only basic kinds; controlled one-qubit gates, daggers, measurements, the one-qubit
// merging of the program road, the split into chunk tasks and the failures.
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"
#include "Transpiler/BasicTranslationPass.h"
#include "Transpiler/DAGQCircuit.h"
#include "Transpiler/InitPass.h"
#include "Transpiler/OptimizationPass.h"
#include "TranspilerConversion/ConversionReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <variant>

namespace {

using namespace Arvane3;
using ctest::equal_up_to_phase;
using ctest::Qubits;
using Eigen::MatrixXcd;
using G = GateType;

const double pi = M_PI;

QGate make(G kind, Qubits targets, Qubits controls = {}, std::vector<double> params = {}, bool dagger = false) {
    QGate g = gate_implementation.implement(kind, std::move(targets), std::move(controls), params);
    g.set_dagger(dagger);
    return g;
}

QGate measure(std::uint64_t qubit, std::uint64_t cbit) {
    return make(G::Measure, {qubit}, {}, {static_cast<double>(cbit)});
}

/// The message of the std::runtime_error that `action` throws; "no error" when it throws none.
template <class Action>
std::string runtime_error_of(Action action) {
    try {
        action();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "no error";
}

bool is_marker(const QGate &g) { return gate_type_value(g.gate_type()) >= gate_type_value(G::BARRIER); }

/// u ← G·u, where G applies `local` to the index bits `bits` (bits[k] carries bit k of the local
/// index) on the basis states whose `control_mask` bits are all 1.
void apply_local(MatrixXcd &u, const MatrixXcd &local, const std::vector<int> &bits, long control_mask) {
    const long k = local.rows();
    long target_mask = 0;
    std::vector<long> offset(k, 0);
    for (std::size_t j = 0; j < bits.size(); ++j) {
        target_mask |= 1L << bits[j];
        for (long r = 0; r < k; ++r)
            if ((r >> j) & 1) offset[r] |= 1L << bits[j];
    }
    MatrixXcd rows(k, u.cols());
    for (long base = 0; base < u.rows(); ++base) {
        if ((base & target_mask) != 0 || (base & control_mask) != control_mask) continue;
        for (long r = 0; r < k; ++r) rows.row(r) = u.row(base | offset[r]);
        rows = (local * rows).eval();
        for (long r = 0; r < k; ++r) u.row(base | offset[r]) = rows.row(r);
    }
}

int bit_of(std::uint64_t q, const Qubits &qubits) {
    const auto it = std::find(qubits.begin(), qubits.end(), q);
    if (it == qubits.end()) throw std::runtime_error("test: gate on a qubit outside the list");
    return static_cast<int>(it - qubits.begin());
}

/// The dense unitary of input gates through the gate model's own matrices (QGate::matrix with
/// controls and dagger, over the gate's qubits in ascending order); markers skipped.
MatrixXcd input_unitary(const std::vector<QGate> &gates, const Qubits &qubits) {
    MatrixXcd u = MatrixXcd::Identity(1L << qubits.size(), 1L << qubits.size());
    for (const QGate &g : gates) {
        if (is_marker(g)) continue;
        std::vector<int> bits;
        for (const auto q : ctest::sorted_qubits(g)) bits.push_back(bit_of(q, qubits));
        apply_local(u, g.matrix(true), bits, 0);
    }
    return u;
}

/// The dense unitary of output gates from the hand-written matrices of the conversion tests
/// (first listed target on the lowest local bit), daggers and controls applied; markers skipped.
MatrixXcd output_unitary(const std::vector<QGate> &gates, const Qubits &qubits) {
    MatrixXcd u = MatrixXcd::Identity(1L << qubits.size(), 1L << qubits.size());
    for (const QGate &g : gates) {
        if (is_marker(g)) continue;
        MatrixXcd local = ctest::local_matrix(g);
        if (g.is_dagger()) local = local.adjoint().eval();
        std::vector<int> bits;
        for (const auto q : g.target_qubits()) bits.push_back(bit_of(q, qubits));
        long mask = 0;
        for (const auto c : g.control_qubits()) mask |= 1L << bit_of(c, qubits);
        apply_local(u, local, bits, mask);
    }
    return u;
}

Qubits first_qubits(int n) {
    Qubits q(n);
    for (int i = 0; i < n; ++i) q[i] = static_cast<std::uint64_t>(i);
    return q;
}

/// The gates of a program's gate nodes; measurement nodes are collected into `measurements`.
std::vector<QGate> prog_gates(const QProg &prog, std::vector<Measurement> *measurements = nullptr) {
    std::vector<QGate> gates;
    for (const QProgNode &node : prog.nodes) {
        if (const auto *g = std::get_if<QGate>(&node)) gates.push_back(*g);
        else if (const auto *m = std::get_if<Measurement>(&node); m && measurements) measurements->push_back(*m);
    }
    return gates;
}

QProg prog_of(const std::vector<QGate> &gates) {
    QProg prog;
    for (const QGate &g : gates) {
        if (g.gate_type() == G::Measure) {
            const std::uint64_t q = g.target_qubits().front();
            prog << Measurement(q, {q, static_cast<std::uint64_t>(g.parameters().front())});
        } else {
            prog << g;
        }
    }
    return prog;
}

DAGQCircuit dag_of(const std::vector<QGate> &gates) {
    DAGQCircuit dag;
    dag.add_vertices(gates);
    return dag;
}

/// The driver's step: the graph of a program translated into basic gates.
std::vector<QGate> program_road(const std::vector<QGate> &gates, int level, const std::vector<G> &basic,
                                std::vector<Measurement> *measurements = nullptr) {
    DAGQCircuit dag;
    dag.from_prog(prog_of(gates), false);
    return prog_gates(translate_into_basic_gates(dag, level, basic), measurements);
}

TranspilationParameter param_with(const std::vector<G> &basic) {
    return TranspilationParameter({}, "default", "default", "default", "default", "default", "default", 0, basic);
}

std::vector<QGate> graph_road(const std::vector<QGate> &gates, const std::vector<G> &basic) {
    DAGQCircuit dag = dag_of(gates);
    BasicTranslationPass pass("default", 1);
    pass.operate(dag, param_with(basic));
    return dag.get_gates();
}

::testing::AssertionResult same_gates(const std::vector<QGate> &a, const std::vector<QGate> &b) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << a.size() << " gates against " << b.size();
    for (std::size_t i = 0; i < a.size(); ++i) {
        const bool same = a[i].gate_type() == b[i].gate_type() && a[i].target_qubits() == b[i].target_qubits() &&
                          a[i].control_qubits() == b[i].control_qubits() && a[i].parameters() == b[i].parameters() &&
                          a[i].is_dagger() == b[i].is_dagger();
        if (!same) return ::testing::AssertionFailure() << "gate " << i << " differs: " << a[i].name() << " / " << b[i].name();
    }
    return ::testing::AssertionSuccess();
}

/// Every output gate is of a basic kind or a marker, and carries no controls.
::testing::AssertionResult only_basic(const std::vector<QGate> &gates, const std::vector<G> &basic) {
    const std::set<G> allowed(basic.begin(), basic.end());
    for (const QGate &g : gates) {
        if (!is_marker(g) && allowed.count(g.gate_type()) == 0)
            return ::testing::AssertionFailure() << "kind " << gate_type_value(g.gate_type()) << " remains";
        if (!g.control_qubits().empty()) return ::testing::AssertionFailure() << g.name() << " keeps controls";
    }
    return ::testing::AssertionSuccess();
}

// ---- Random programs covering every kind -------------------------------------------------

const std::vector<G> one_qubit_kinds = {G::I,  G::X,  G::Y,  G::Z,    G::X1, G::Y1, G::Z1, G::H,  G::T, G::S,
                                        G::P,  G::RX, G::RY, G::RZ,   G::RPHI, G::U1, G::U2, G::U3, G::U4};
const std::vector<G> two_qubit_kinds = {G::CNOT, G::CZ,  G::CU,    G::CP,      G::RYY,  G::RXX,
                                        G::RZZ,  G::RZX, G::ISWAP, G::SQISWAP, G::SWAP, G::ORACLE};

/// One gate of every unitary kind, every one-qubit kind again with one control, in random order,
/// on random qubits of `nq`, with random angles (special ones among them) and random daggers.
std::vector<QGate> random_program(unsigned seed, int nq) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> angle(-2 * pi, 2 * pi);
    const std::vector<double> special = {0, pi / 2, -pi / 2, pi, 3 * pi / 2, 2 * pi};
    const auto pick_angles = [&](int count) {
        std::vector<double> a;
        for (int k = 0; k < count; ++k) a.push_back(rng() % 4 == 0 ? special[rng() % special.size()] : angle(rng));
        return a;
    };
    const auto two_distinct = [&] {
        const std::uint64_t a = rng() % nq;
        std::uint64_t b = rng() % (nq - 1);
        if (b >= a) ++b;
        return std::make_pair(a, b);
    };
    std::vector<QGate> gates;
    for (const G k : one_qubit_kinds) {
        gates.push_back(make(k, {rng() % nq}, {}, pick_angles(ctest::angle_count(k)), rng() % 2));
        const auto [c, t] = two_distinct();
        gates.push_back(make(k, {t}, {c}, pick_angles(ctest::angle_count(k)), rng() % 2));
    }
    for (const G k : two_qubit_kinds) {
        const auto [a, b] = two_distinct();
        if (k == G::ORACLE) {
            QGate g = make_oracle_gate({a, b}, ctest::random_unitary(4, seed + 11));
            g.set_dagger(rng() % 2);
            gates.push_back(g);
        } else {
            gates.push_back(make(k, {a, b}, {}, pick_angles(ctest::angle_count(k)), rng() % 2));
        }
    }
    std::shuffle(gates.begin(), gates.end(), rng);
    return gates;
}

const std::vector<std::vector<G>> basic_sets = {
    {G::CNOT, G::U3}, {G::CZ, G::U4}, {G::CZ, G::RZ, G::X1}, {G::CNOT, G::RX, G::RY, G::RZ}};

TEST(BasicTranslation, RandomProgramsKeepTheirUnitaryOnBothRoads) {
    for (const auto &basic : basic_sets) {
        for (unsigned seed = 0; seed < 5; ++seed) {
            const int nq = 2 + static_cast<int>(seed);  // 2 .. 6 qubits
            const std::vector<QGate> gates = random_program(seed * 31 + basic.size(), nq);
            const Qubits qubits = first_qubits(nq);
            const MatrixXcd expected = input_unitary(gates, qubits);
            SCOPED_TRACE("basic set of " + std::to_string(basic.size()) + " kinds, seed " + std::to_string(seed));

            const std::vector<QGate> graph = graph_road(gates, basic);
            EXPECT_TRUE(only_basic(graph, basic));
            EXPECT_TRUE(equal_up_to_phase(output_unitary(graph, qubits), expected));
            for (const int level : {0, 1, 2}) {
                SCOPED_TRACE("optimisation level " + std::to_string(level));
                const std::vector<QGate> prog = program_road(gates, level, basic);
                EXPECT_TRUE(only_basic(prog, basic));
                EXPECT_TRUE(equal_up_to_phase(output_unitary(prog, qubits), expected));
            }
        }
    }
}

TEST(BasicTranslation, MergingLeavesAtMostOneOneQubitGroupPerRun) {
    // Optimised, the one-qubit gates between two-qubit gates become one U4 and therefore, into
    // {CZ, U4}, at most one gate per qubit between two-qubit gates.
    const std::vector<QGate> gates = {make(G::H, {0}), make(G::T, {0}), make(G::RX, {1}, {}, {0.3}),
                                      make(G::CNOT, {0, 1}), make(G::S, {1}, {}, {}, true), make(G::Y, {1}),
                                      make(G::CZ, {1, 2}), make(G::RY, {2}, {}, {0.7})};
    const std::vector<QGate> out = program_road(gates, 1, {G::CZ, G::U4});
    EXPECT_TRUE(equal_up_to_phase(output_unitary(out, first_qubits(3)), input_unitary(gates, first_qubits(3))));
    std::vector<std::uint64_t> run_qubits;
    for (const QGate &g : out) {
        if (g.qubits_num() == 2) {
            run_qubits.clear();
            continue;
        }
        const std::uint64_t q = g.qubits().front();
        EXPECT_EQ(std::count(run_qubits.begin(), run_qubits.end(), q), 0) << "two one-qubit gates on qubit " << q;
        run_qubits.push_back(q);
    }
}

// ---- Controls ----------------------------------------------------------------------------

TEST(BasicTranslation, NormalizeControlsGivesOneControlGatesTheirTwoQubitKind) {
    const BasicTranslationPass pass("default", 1);
    struct Case {
        G kind;
        int expected;
    };
    const std::vector<Case> retagged = {{G::Y, 38},   {G::X1, 39}, {G::Y1, 40}, {G::Z1, 41}, {G::H, 42},
                                        {G::T, 43},   {G::S, 44},  {G::RX, 46}, {G::RY, 47}, {G::RZ, 48},
                                        {G::RPHI, 49}, {G::U1, 50}, {G::U2, 51}, {G::U3, 52}};
    for (const Case &c : retagged) {
        const std::vector<double> params(ctest::angle_count(c.kind), 0.25);
        QGate g = make(c.kind, {3}, {5}, params, true);
        const std::string name = g.name();
        pass.normalize_controls(g);
        EXPECT_EQ(gate_type_value(g.gate_type()), c.expected) << name;
        EXPECT_EQ(g.name(), name);
        EXPECT_EQ(g.control_qubits(), Qubits{5});
        EXPECT_EQ(g.target_qubits(), Qubits{3});
        EXPECT_EQ(g.parameters(), params);
        EXPECT_TRUE(g.is_dagger());
    }

    struct Remade {
        G kind;
        std::vector<double> params;
        G expected;
        std::vector<double> kept;
    };
    const std::vector<Remade> remade = {{G::X, {}, G::CNOT, {}},
                                        {G::Z, {}, G::CZ, {}},
                                        {G::P, {0.4}, G::CP, {0.4}},
                                        {G::U4, {0.1, 0.2, 0.3, 0.4}, G::CU, {0.1, 0.2, 0.3, 0.4}}};
    for (const Remade &c : remade) {
        for (const bool dagger : {false, true}) {
            QGate g = make(c.kind, {3}, {5}, c.params, dagger);
            pass.normalize_controls(g);
            EXPECT_EQ(g.gate_type(), c.expected);
            EXPECT_EQ(g.target_qubits(), (Qubits{5, 3}));  // control first
            EXPECT_TRUE(g.control_qubits().empty());
            EXPECT_EQ(g.parameters(), c.kept);
            EXPECT_EQ(g.is_dagger(), dagger);
        }
    }

    // Unchanged: no controls (whatever the target count), and kinds without a controlled kind.
    for (QGate g : {make(G::TOFFOLI, {0, 1, 2}), make(G::H, {1}), make(G::I, {1}, {0}),
                    make_oracle_gate({1}, ctest::random_unitary(2, 3)).control(0)}) {
        const QGate before = g;
        pass.normalize_controls(g);
        EXPECT_TRUE(same_gates({g}, {before}));
    }
}

TEST(BasicTranslation, GatesWithControlsOnMoreThanTwoQubitsAreRefused) {
    const BasicTranslationPass pass("default", 1);
    for (QGate g : {make(G::X, {2}, {0, 1}), make(G::SWAP, {1, 2}, {0}), make(G::RZ, {3}, {0, 1, 2}, {0.1})}) {
        EXPECT_EQ(runtime_error_of([&] { pass.normalize_controls(g); }),
                  "BasicTranslationPass only supports one and two qubit gates.");
    }
    // Through the driver's step and the graph road alike.
    const std::vector<QGate> gates = {make(G::H, {0}), make(G::X, {2}, {0, 1})};
    EXPECT_THROW(program_road(gates, 0, {G::CNOT, G::U3}), std::runtime_error);
    EXPECT_THROW(graph_road(gates, {G::CNOT, G::U3}), std::runtime_error);
}

TEST(BasicTranslation, ControlledXBecomesCnotWithTheControlFirst) {
    // The control above the target, so that an exchange would show.
    const std::vector<QGate> gates = {make(G::X, {0}, {2})};
    const std::vector<QGate> out = graph_road(gates, {G::CNOT, G::U3});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].gate_type(), G::CNOT);
    EXPECT_EQ(out[0].target_qubits(), (Qubits{2, 0}));
}

// ---- Daggers, pass-through and measurements ---------------------------------------------

TEST(BasicTranslation, DaggerIsAppliedAfterTheWholeChain) {
    // S† into {RZ}: one RZ(π/2), flagged.
    const std::vector<QGate> s = graph_road({make(G::S, {1}, {}, {}, true)}, {G::RZ});
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].gate_type(), G::RZ);
    EXPECT_DOUBLE_EQ(s[0].parameters().at(0), pi / 2);
    EXPECT_TRUE(s[0].is_dagger());

    // Controlled H† into {CNOT, H, P}: the converter's seven gates reversed, each flagged.
    const QGate ch = make(G::H, {1}, {0}, {}, true);
    const std::vector<QGate> out = graph_road({ch}, {G::CNOT, G::H, G::P});
    QGate retagged = ch;
    retagged.set_gate_type(G::GATE_TYPE_42);
    std::vector<QGate> expected = translate_ch_to_cx_h_p(retagged);
    std::reverse(expected.begin(), expected.end());
    for (QGate &g : expected) g.set_dagger(true);
    EXPECT_TRUE(same_gates(out, expected));
    EXPECT_TRUE(equal_up_to_phase(output_unitary(out, {0, 1}), input_unitary({ch}, {0, 1})));
}

TEST(BasicTranslation, BasicKindsPassUnchangedAndMeasurementsStay) {
    const std::vector<QGate> gates = {make(G::U3, {0}, {}, {0.1, 0.2, 0.3}, true), make(G::CNOT, {1, 0}, {}, {}, true),
                                      make(G::BARRIER, {0, 1}), measure(1, 4)};
    EXPECT_TRUE(same_gates(graph_road(gates, {G::CNOT, G::U3}), gates));

    std::vector<Measurement> measurements;
    const std::vector<QGate> out = program_road(gates, 0, {G::CNOT, G::U3}, &measurements);
    EXPECT_TRUE(same_gates(out, {gates[0], gates[1], gates[2]}));
    ASSERT_EQ(measurements.size(), 1u);
    EXPECT_EQ(measurements[0].qubit(), 1u);
    EXPECT_EQ(measurements[0].qubit_cbit().second, 4u);
}

TEST(BasicTranslation, EmptyBasicListLeavesEverythingAsItIs) {
    const std::vector<QGate> gates = {make(G::H, {0}), make(G::RZZ, {0, 1}, {}, {0.2}), measure(0, 1)};
    DAGQCircuit dag = dag_of(gates);
    dag.build();
    BasicTranslationPass pass("default", 1);
    pass.operate(dag, param_with({}));
    EXPECT_TRUE(same_gates(dag.get_gates(), gates));
    EXPECT_EQ(dag.vertices.front().successors.size(), 1u);  // edges untouched

    QProg out;
    std::unordered_set<int> kinds;
    pass.translate_to_prog(gates, out, kinds, 1, 1, 1, {});
    ASSERT_EQ(out.nodes.size(), 3u);
    EXPECT_TRUE(same_gates(prog_gates(out), gates));  // the measurement stays a gate here
}

TEST(BasicTranslation, EchoAndIdlePassOnlyOnTheProgramRoad) {
    for (const G marker : {G::ECHO, G::IDLE}) {
        const std::vector<QGate> gates = {make(G::H, {0}), QGate(marker, {0}, {})};
        EXPECT_EQ(runtime_error_of([&] { graph_road(gates, {G::CNOT, G::U3}); }),
                  "gate type" + gate_type_name(marker) + " cannot convert to the current basic gates");
        const std::vector<QGate> out = program_road(gates, 0, {G::CNOT, G::U3});
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().gate_type(), marker);
    }
}

TEST(BasicTranslation, MarkersPassWhateverTheirControls) {
    // A marker inside a controlled sub-circuit carries the sub-circuit's controls. It has no
    // matrix to control and passes as it is, controls included, as it does uncontrolled; on three
    // or more qubits it was refused as a gate ("only supports one and two qubit gates.").
    const BasicTranslationPass pass("default", 1);
    struct Shape {
        Qubits targets, controls;
    };
    const std::vector<Shape> shapes = {{{0}, {1}}, {{0, 2}, {1}}, {{0}, {2, 1}}, {{2, 0}, {3, 1}}};
    for (const G kind : {G::BARRIER, G::Measure, G::ECHO, G::IDLE}) {
        for (const Shape &shape : shapes) {
            for (const bool dagger : {false, true}) {
                QGate g = make(kind, shape.targets, shape.controls, {3.0}, dagger);
                const QGate before = g;
                pass.normalize_controls(g);
                EXPECT_TRUE(same_gates({g}, {before})) << gate_type_name(kind) << " on " << g.qubits_num();
            }
        }
    }

    // Both roads, between gates on its qubits: the marker comes out unchanged and in place.
    const std::vector<G> basic = {G::CNOT, G::U3};
    for (const G kind : {G::BARRIER, G::ECHO, G::IDLE}) {
        for (const Shape &shape : shapes) {
            const QGate mark = make(kind, shape.targets, shape.controls, {3.0}, true);
            const std::vector<QGate> gates = {make(G::H, {0}), make(G::RX, {1}, {}, {0.3}), mark, make(G::H, {0}),
                                              make(G::CNOT, {1, 2})};
            const Qubits qubits = first_qubits(4);
            for (const int level : {0, 1, 2}) {
                SCOPED_TRACE(gate_type_name(kind) + " on " + std::to_string(mark.qubits_num()) + " qubits, level " +
                             std::to_string(level));
                std::vector<QGate> out;
                ASSERT_NO_THROW(out = program_road(gates, level, basic));
                const auto at = std::find_if(out.begin(), out.end(), [&](const QGate &g) { return is_marker(g); });
                ASSERT_NE(at, out.end());
                EXPECT_TRUE(same_gates({*at}, {mark}));
                EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const QGate &g) { return is_marker(g); }), 1);
                std::vector<QGate> others(out.begin(), at);
                others.insert(others.end(), at + 1, out.end());
                EXPECT_TRUE(only_basic(others, basic));
                // Both sides of the marker compute the program's sides.
                const auto mark_at = std::find_if(gates.begin(), gates.end(), [](const QGate &g) { return is_marker(g); });
                EXPECT_TRUE(equal_up_to_phase(output_unitary({out.begin(), at}, qubits),
                                              input_unitary({gates.begin(), mark_at}, qubits)));
                EXPECT_TRUE(equal_up_to_phase(output_unitary({at + 1, out.end()}, qubits),
                                              input_unitary({mark_at + 1, gates.end()}, qubits)));
            }
            // The graph road keeps a barrier and, as without controls, has no way for echo and
            // idle markers.
            if (kind == G::BARRIER) {
                std::vector<QGate> out;
                ASSERT_NO_THROW(out = graph_road(gates, basic));
                EXPECT_EQ(std::count_if(out.begin(), out.end(), [&](const QGate &g) { return same_gates({g}, {mark}); }),
                          1);
            } else {
                EXPECT_EQ(runtime_error_of([&] { graph_road(gates, basic); }),
                          "gate type" + gate_type_name(kind) + " cannot convert to the current basic gates");
            }
        }
    }
}

TEST(BasicTranslation, RunsOnAMarkersControlsEndBeforeIt) {
    // Merged runs end at a marker on each of its qubits, its controls as its targets: the
    // rotation on the control qubit 1 is written before the marker, not after it.
    const std::vector<G> basic = {G::CNOT, G::U3};
    const QGate echo = make(G::ECHO, {0}, {1}, {0.0});
    for (const int level : {1, 2}) {
        std::vector<Measurement> measurements;
        const std::vector<QGate> out = program_road(
            {make(G::RX, {1}, {}, {0.3}), make(G::RY, {0}, {}, {0.2}), echo, measure(1, 0)}, level, basic, &measurements);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0].gate_type(), G::U3);
        EXPECT_EQ(out[0].target_qubits(), Qubits{1});
        EXPECT_TRUE(equal_up_to_phase(output_unitary({out[0]}, {1}), make(G::RX, {0}, {}, {0.3}).matrix(true)));
        EXPECT_EQ(out[1].gate_type(), G::U3);
        EXPECT_EQ(out[1].target_qubits(), Qubits{0});
        EXPECT_TRUE(equal_up_to_phase(output_unitary({out[1]}, {0}), make(G::RY, {0}, {}, {0.2}).matrix(true)));
        EXPECT_TRUE(same_gates({out[2]}, {echo}));
        EXPECT_EQ(measurements.size(), 1u);
    }
}

TEST(BasicTranslation, GraphRoadRebuildsTheGraphWithoutEdges) {
    const std::vector<QGate> gates = {make(G::H, {0}), make(G::CZ, {0, 1}), make(G::H, {1})};
    DAGQCircuit dag = dag_of(gates);
    dag.build();
    dag.mapping = {{0, 3}, {1, 4}};
    BasicTranslationPass pass("default", 1);
    pass.operate(dag, param_with({G::CNOT, G::U3}));
    EXPECT_TRUE(dag.need_build);
    EXPECT_EQ(dag.mapping.size(), 2u);
    std::uint64_t id = 0;
    for (const Vertex &v : dag.vertices) {
        EXPECT_EQ(v.id, id);
        EXPECT_EQ(dag.vertex_table.at(id), &v);
        EXPECT_TRUE(v.predecessors.empty() && v.successors.empty());
        ++id;
    }
    EXPECT_EQ(dag.next_id, id);
}

// ---- One-qubit merging on the program road -----------------------------------------------

TEST(BasicTranslation, MergedRunsFollowTheExamples) {
    const std::vector<G> basic = {G::CNOT, G::U3};
    const QGate cnot = make(G::CNOT, {0, 1});
    // H·H is the identity: only the CNOT is left.
    EXPECT_TRUE(same_gates(program_road({make(G::H, {0}), make(G::H, {0}), cnot}, 1, basic), {cnot}));
    // One H: one U3 on qubit 0 before the CNOT.
    const std::vector<QGate> one = program_road({make(G::H, {0}), cnot}, 2, basic);
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0].gate_type(), G::U3);
    EXPECT_EQ(one[0].target_qubits(), Qubits{0});
    EXPECT_TRUE(same_gates({one[1]}, {cnot}));
    // Without optimisation each H becomes three U3 gates.
    const std::vector<QGate> plain = program_road({make(G::H, {0}), make(G::H, {0}), cnot}, 0, basic);
    ASSERT_EQ(plain.size(), 7u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(plain[i].gate_type(), G::U3);
    EXPECT_TRUE(same_gates({plain[6]}, {cnot}));
}

TEST(BasicTranslation, RunsEndAtMeasurementsAndIdentityRunsVanish) {
    const std::vector<G> basic = {G::CNOT, G::U3};
    // RX(π)·RX(π) = −I: nothing is left of the rotations.
    std::vector<Measurement> measurements;
    const std::vector<QGate> out =
        program_road({make(G::RX, {0}, {}, {pi}), make(G::RX, {0}, {}, {pi}), measure(0, 2)}, 1, basic, &measurements);
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(measurements.size(), 1u);
    EXPECT_EQ(measurements[0].qubit_cbit().second, 2u);

    // H before and after a measurement: the run is flushed before it, not merged across it.
    DAGQCircuit dag;
    dag.from_prog(prog_of({make(G::H, {0}), measure(0, 0), make(G::H, {0})}), false);
    const QProg prog = translate_into_basic_gates(dag, 1, basic);
    ASSERT_EQ(prog.nodes.size(), 3u);
    EXPECT_EQ(std::get<QGate>(prog.nodes[0]).gate_type(), G::U3);
    EXPECT_TRUE(std::holds_alternative<Measurement>(prog.nodes[1]));
    EXPECT_EQ(std::get<QGate>(prog.nodes[2]).gate_type(), G::U3);
}

TEST(BasicTranslation, ProjectorsAreNotMergedIntoUnitaries) {
    // A projector is basic here and must stay itself; merging it would make it unitary.
    const std::vector<QGate> gates = {make(G::H, {0}), make(G::P0, {0}), make(G::H, {0})};
    const std::vector<QGate> out = program_road(gates, 1, {G::CNOT, G::U3, G::P0});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].gate_type(), G::P0);
    EXPECT_TRUE(equal_up_to_phase(input_unitary(out, {0}), input_unitary(gates, {0})));
}

TEST(BasicTranslation, OptimisationNeedsAOneQubitBasicKind) {
    EXPECT_EQ(runtime_error_of([&] { program_road({make(G::CNOT, {0, 1})}, 1, {G::CNOT}); }),
              "Cannot convert to the current basic gates");
    EXPECT_EQ(program_road({make(G::CNOT, {0, 1})}, 0, {G::CNOT}).size(), 1u);
}

// ---- Failures ------------------------------------------------------------------------------

TEST(BasicTranslation, ChainFailuresLeaveGraphAndProgramUntouched) {
    const std::vector<QGate> gates = {make(G::H, {0}), make(G::TOFFOLI, {0, 1, 2})};
    DAGQCircuit dag = dag_of(gates);
    BasicTranslationPass pass("default", 1);
    EXPECT_EQ(runtime_error_of([&] { pass.operate(dag, param_with({G::CNOT, G::U3})); }),
              "gate typeTOFFOLI cannot convert to the current basic gates");
    EXPECT_TRUE(same_gates(dag.get_gates(), gates));

    QProg out;
    out << make(G::X, {3});
    std::unordered_set<int> kinds = {gate_type_value(G::H), gate_type_value(G::TOFFOLI)};
    EXPECT_THROW(pass.translate_to_prog(gates, out, kinds, 2, 1, 0, {gate_type_value(G::CNOT), gate_type_value(G::U3)}),
                 std::runtime_error);
    EXPECT_EQ(out.nodes.size(), 1u);

    // TOFFOLI named basic passes.
    EXPECT_EQ(graph_road(gates, {G::CNOT, G::U3, G::TOFFOLI}).back().gate_type(), G::TOFFOLI);
}

TEST(BasicTranslation, CircuitOperateIsWithdrawn) {
    BasicTranslationPass pass("default", 1);
    EXPECT_EQ(runtime_error_of([&] { pass.operate(QCircuit(), param_with({G::CNOT})); }),
              "DAGQCircuit BasicTranslationPass::operate() has been deprecated");
}

TEST(BasicTranslation, SerialConverterFailureKeepsWhatWasTranslated) {
    // On the calling thread the graph holds the gates translated before the failing one.
    DAGQCircuit dag = dag_of({make(G::CNOT, {0, 1}), make_oracle_gate({0, 1, 2}, ctest::random_unitary(8, 1))});
    BasicTranslationPass pass("default", 1);
    EXPECT_EQ(runtime_error_of([&] { pass.operate(dag, param_with({G::CZ, G::U4})); }),
              "translate_oracle_to_cx_u4 only support two qubits oracle");
    ASSERT_FALSE(dag.vertices.empty());
    for (const Vertex &v : dag.vertices) EXPECT_NE(v.gate.gate_type(), G::ORACLE);
}

// ---- Chunk tasks ---------------------------------------------------------------------------

/// Gates on three qubits of cheap kinds, a quarter of them of kind above 25.
std::vector<QGate> long_list(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> angle(-pi, pi);
    std::vector<QGate> gates;
    gates.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t a = rng() % 3, b = (a + 1 + rng() % 2) % 3;
        switch (rng() % 8) {
        case 0: gates.push_back(make(G::H, {a})); break;
        case 1: gates.push_back(make(G::RX, {a}, {}, {angle(rng)}, rng() % 2)); break;
        case 2: gates.push_back(make(G::T, {a}, {}, {}, rng() % 2)); break;
        case 3: gates.push_back(make(G::CNOT, {a, b})); break;
        case 4: gates.push_back(make(G::RY, {b}, {a}, {angle(rng)})); break;
        case 5: gates.push_back(make(G::CP, {a, b}, {}, {angle(rng)}, rng() % 2)); break;
        case 6: gates.push_back(make(G::S, {b}, {a}, {}, true)); break;
        default: gates.push_back(make(G::SWAP, {a, b})); break;
        }
    }
    return gates;
}

std::vector<QGate> slice(const std::vector<QGate> &gates, std::size_t begin, std::size_t end) {
    return std::vector<QGate>(gates.begin() + begin, gates.begin() + end);
}

std::vector<QGate> joined(const std::vector<std::vector<QGate>> &parts) {
    std::vector<QGate> all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(BasicTranslation, GraphRoadChunksEqualTheSerialResult) {
    const std::vector<G> basic = {G::CZ, G::RZ, G::X1};
    for (const std::size_t n : {1999u, 2000u, 2001u, 2009u, 2010u, 4567u}) {
        SCOPED_TRACE(n);
        const std::vector<QGate> gates = long_list(n, static_cast<unsigned>(n));
        const std::vector<QGate> out = graph_road(gates, basic);
        // Translated in pieces of at most 2000 gates, each on the calling thread.
        std::vector<std::vector<QGate>> pieces;
        for (std::size_t b = 0; b < n; b += 1000) pieces.push_back(graph_road(slice(gates, b, std::min(n, b + 1000)), basic));
        EXPECT_TRUE(same_gates(out, joined(pieces)));
        EXPECT_TRUE(equal_up_to_phase(output_unitary(out, {0, 1, 2}), input_unitary(gates, {0, 1, 2})));
    }
}

/// The program road's translation of `gates` as a plain call of translate_to_prog; `serial`
/// reports no gate of kind above 25, so that a list of at most 20000 gates stays on the
/// calling thread.
std::vector<QGate> translate_list(const std::vector<QGate> &gates, int level, const std::vector<G> &basic,
                                  bool serial = false) {
    const BasicTranslationPass pass("default", 1);
    std::vector<QGate> normalized = gates;
    std::unordered_set<int> kinds;
    std::uint64_t max_qubit = 0, heavy = 0;
    for (QGate &g : normalized) {
        pass.normalize_controls(g);
        kinds.insert(gate_type_value(g.gate_type()));
        for (const auto q : g.qubits()) max_qubit = std::max(max_qubit, q);
        heavy += gate_type_value(g.gate_type()) > 25;
    }
    std::vector<int> basic_kinds;
    for (const G k : basic) basic_kinds.push_back(gate_type_value(k));
    QProg out;
    pass.translate_to_prog(normalized, out, kinds, max_qubit, serial ? 0 : heavy, level, basic_kinds);
    return prog_gates(out);
}

TEST(BasicTranslation, ProgramRoadSplitsAboveTwentyThousandGatesAndMergesPerChunk) {
    const std::vector<G> basic = {G::CNOT, G::U3};
    // Only rotations of qubit 0: one merged gate per chunk.
    for (const std::size_t n : {20000u, 20001u}) {
        std::vector<QGate> gates;
        for (std::size_t i = 0; i < n; ++i) gates.push_back(make(G::RX, {0}, {}, {1e-3 * static_cast<double>(i % 7 + 1)}));
        const std::vector<QGate> out = translate_list(gates, 1, basic);
        EXPECT_EQ(out.size(), n == 20000u ? 1u : 4u);
        EXPECT_TRUE(equal_up_to_phase(output_unitary(out, {0}), input_unitary(gates, {0})));
    }
    // A mixed list: 4 chunks of 5001, 5001, 5001 and 4998 gates, each merged on its own.
    const std::vector<QGate> gates = long_list(20001, 5);
    for (const int level : {0, 1}) {
        const std::vector<QGate> out = translate_list(gates, level, basic);
        const std::vector<QGate> serial = joined({translate_list(slice(gates, 0, 5001), level, basic, true),
                                                  translate_list(slice(gates, 5001, 10002), level, basic, true),
                                                  translate_list(slice(gates, 10002, 15003), level, basic, true),
                                                  translate_list(slice(gates, 15003, 20001), level, basic, true)});
        EXPECT_TRUE(same_gates(out, serial));
        EXPECT_TRUE(equal_up_to_phase(output_unitary(out, {0, 1, 2}), input_unitary(gates, {0, 1, 2})));
    }
}

TEST(BasicTranslation, ProgramRoadSplitsAboveTwoThousandHeavyGates) {
    const std::vector<G> basic = {G::CNOT, G::U3};
    for (const std::size_t heavy : {2000u, 2001u}) {
        // A rotation of qubit 0 at each end of a list of CP gates on qubits 1 and 2: merged into
        // one gate on the calling thread, kept apart in the first and last chunk.
        std::vector<QGate> gates = {make(G::RX, {0}, {}, {0.3})};
        for (std::size_t i = 0; i < heavy; ++i) gates.push_back(make(G::CP, {1, 2}, {}, {0.1}));
        gates.push_back(make(G::RX, {0}, {}, {0.4}));
        const std::vector<QGate> out = translate_list(gates, 1, basic);
        const auto on_zero = std::count_if(out.begin(), out.end(), [](const QGate &g) { return g.qubits() == Qubits{0}; });
        EXPECT_EQ(on_zero, heavy == 2000u ? 1 : 2);
        EXPECT_TRUE(equal_up_to_phase(output_unitary(out, {0, 1, 2}), input_unitary(gates, {0, 1, 2})));
        if (heavy == 2001u) {
            const std::size_t n = gates.size(), s = (n + 3) / 4;
            EXPECT_TRUE(same_gates(out, joined({translate_list(slice(gates, 0, s), 1, basic),
                                                translate_list(slice(gates, s, 2 * s), 1, basic),
                                                translate_list(slice(gates, 2 * s, 3 * s), 1, basic),
                                                translate_list(slice(gates, 3 * s, n), 1, basic)})));
        }
    }
}

TEST(BasicTranslation, ShortListsUseOneChunkPerGate) {
    // Fewer than four gates: as many chunks as gates; still serial, so merged across them.
    const std::vector<QGate> gates = {make(G::H, {0}), make(G::T, {0}), make(G::S, {0})};
    const std::vector<QGate> out = translate_list(gates, 1, {G::CNOT, G::U3});
    EXPECT_EQ(out.size(), 1u);
    EXPECT_TRUE(translate_list({}, 1, {G::CNOT, G::U3}).empty());
}

/// `n` CZ gates with a three-qubit oracle (runtime_error in its converter) and a one-qubit
/// oracle that is not unitary (invalid_argument in its converter) at the given indices.
std::vector<QGate> failing_list(std::size_t n, std::size_t three_qubit_at, std::size_t one_qubit_at) {
    std::vector<QGate> gates(n, make(G::CZ, {0, 1}));
    gates[three_qubit_at] = make_oracle_gate({0, 1, 2}, ctest::random_unitary(8, 2));
    Eigen::MatrixXcd singular = Eigen::MatrixXcd::Zero(2, 2);
    singular(0, 0) = 1.0;
    gates[one_qubit_at] = make_oracle_gate({2}, singular);
    return gates;
}

TEST(BasicTranslation, TaskFailuresReachTheCallerFirstChunkFirst) {
    const std::vector<G> basic = {G::CZ, G::U4};
    BasicTranslationPass pass("default", 1);
    // Graph road, chunks of 201 gates: the three-qubit oracle ends chunk 0, the one-qubit oracle
    // starts chunk 1, and the other way round.
    for (int round = 0; round < 3; ++round) {
        DAGQCircuit dag = dag_of(failing_list(2001, 200, 201));
        EXPECT_THROW(pass.operate(dag, param_with(basic)), std::runtime_error);
        EXPECT_TRUE(dag.vertices.empty());  // cleared, and no chunk merged
        DAGQCircuit other = dag_of(failing_list(2001, 1900, 201));
        EXPECT_THROW(pass.operate(other, param_with(basic)), std::invalid_argument);
        EXPECT_TRUE(other.vertices.empty());
    }
    // Program road, chunks of 5001 gates; nothing is appended to the program.
    for (int round = 0; round < 3; ++round) {
        const std::vector<QGate> gates = failing_list(20001, 5000, 5001);
        QProg out;
        out << make(G::X, {0});
        std::unordered_set<int> kinds = {gate_type_value(G::CZ), gate_type_value(G::ORACLE)};
        const std::vector<int> basic_kinds = {gate_type_value(G::CZ), gate_type_value(G::U4)};
        EXPECT_THROW(pass.translate_to_prog(gates, out, kinds, 2, 0, 0, basic_kinds), std::runtime_error);
        EXPECT_EQ(out.nodes.size(), 1u);
        const std::vector<QGate> swapped = failing_list(20001, 19000, 5001);
        // Without optimisation: with it, the one-qubit oracle would be merged rather than converted.
        EXPECT_THROW(pass.translate_to_prog(swapped, out, kinds, 2, 0, 0, basic_kinds), std::invalid_argument);
        EXPECT_EQ(out.nodes.size(), 1u);
    }
}

// ---- The driver's road ---------------------------------------------------------------------

TEST(BasicTranslation, DriverStepAfterRewritingAndOptimisationKeepsTheUnitary) {
    // What the transpile driver hands over: a graph after the initial rewriting (gates on three
    // or more qubits broken up) and the optimisation passes (U4 runs, two-qubit oracles).
    for (unsigned seed = 0; seed < 3; ++seed) {
        std::vector<QGate> gates = random_program(seed + 100, 4);
        gates.push_back(make(G::TOFFOLI, {2, 0, 3}));
        gates.push_back(make(G::X, {1}, {0, 3}, {}, true));
        gates.push_back(make(G::RY, {3}, {2, 1, 0}, {0.9}));
        gates.push_back(make_oracle_gate({3, 1, 0}, ctest::random_unitary(8, seed)));
        std::shuffle(gates.begin(), gates.end(), std::mt19937(seed));
        const Qubits qubits = first_qubits(4);
        const MatrixXcd expected = input_unitary(gates, qubits);
        for (const int level : {0, 1, 2}) {
            DAGQCircuit rewritten;
            rewritten.from_prog(prog_of(gates), false);
            const TranspilationParameter param({}, "default", "default", "default", "default", "default", "default",
                                               level, {});
            InitPass("default", 1).operate(rewritten, param);
            OptimizationPass("pre", 1).operate(rewritten, param);
            for (const auto &basic : basic_sets) {
                SCOPED_TRACE("seed " + std::to_string(seed) + ", level " + std::to_string(level) + ", " +
                             std::to_string(basic.size()) + " basic kinds");
                const std::vector<QGate> out = prog_gates(translate_into_basic_gates(rewritten, level, basic));
                EXPECT_TRUE(only_basic(out, basic));
                EXPECT_TRUE(equal_up_to_phase(output_unitary(out, qubits), expected));
            }
        }
    }
}

} // namespace
