/*
 * Tests two QProg routines: get_circuit_state, which applies a gate list to a small state vector
 * through a map from qubit to vector position, and collect_nq_blocks, which fuses a program's
 * gates into U4 and ORACLE blocks of at most n qubits. check_fusion is the shared check for
 * fusion. It inspects each fused gate's type, width and target order, then confirms that the fused
 * gates act as the input gates do. It returns the target list of each block so that a test can
 * compare the layout. gates_of, message_of and program_of move between programs, gate lists and
 * exception text.
 */
#include "CircuitReference.h"

#include "Core/QuantumCircuit/QProg.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace Arvane3;
using circuit_reference::dense_operator;
using circuit_reference::max_difference;
using circuit_reference::one_qubit_matrix;
using Qubits = std::vector<std::uint64_t>;
using State = std::vector<std::complex<double>>;

namespace {

const std::complex<double> I(0, 1);
// r is the amplitude H gives each basis state: H|0> = (r, r) and H|1> = (r, -r).
const double r = 1 / std::sqrt(2.0);

// Keeps only nodes holding variant alternative 0, the gates; measurements (alternative 3 in the
// tests below) and other node kinds are dropped.
std::vector<QGate> gates_of(const QProg &p) {
    std::vector<QGate> out;
    for (const auto &node : p.nodes)
        if (node.index() == 0) out.push_back(std::get<0>(node));
    return out;
}

// Yields what() of any std::exception the call throws, or a fixed marker when it returns normally,
// so an EXPECT_EQ on the message fails readably either way.
std::string message_of(const std::function<void()> &call) {
    try {
        call();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "<no exception>";
}

// Checks that `fused` acts as `input` does, holds only U4 and ORACLE gates (ascending qubits)
// of at most `n` qubits, and returns the qubit lists of the fused gates.
std::vector<Qubits> check_fusion(const QProg &input, const QProg &fused, int n, int total_qubits) {
    std::vector<Qubits> blocks;
    for (const auto &g : gates_of(fused)) {
        EXPECT_TRUE(g.gate_type() == GateType::U4 || g.gate_type() == GateType::ORACLE) << g.name();
        EXPECT_LE(g.qubits_num(), static_cast<std::uint64_t>(n));
        const auto targets = g.target_qubits();
        EXPECT_TRUE(std::is_sorted(targets.begin(), targets.end()));
        blocks.push_back(targets);
    }
    // Both sides are flat gate lists, so the comparison ignores measurements and other non-gate
    // nodes.
    const auto fused_gates = gates_of(fused), input_gates = input.gate_operations(false);
    // Up to 8 qubits the full operators (at most 256 x 256) are built and compared entry by entry.
    if (total_qubits <= 8) {
        EXPECT_LT(max_difference(dense_operator(fused_gates, total_qubits), dense_operator(input_gates, total_qubits)),
                  1e-10);
    } else {
        // Wide registers: the two operators agree on random states.
        std::mt19937 rng(total_qubits);
        std::normal_distribution<double> d;
        // Six columns, each an unnormalised random state of 2^total_qubits amplitudes; real and
        // imaginary parts are both drawn from a standard normal.
        Eigen::MatrixXcd states(std::size_t(1) << total_qubits, 6);
        for (Eigen::Index i = 0; i < states.size(); ++i) states.data()[i] = {d(rng), d(rng)};
        Eigen::MatrixXcd a = states, b = states;
        circuit_reference::apply_to_columns(a, fused_gates);
        circuit_reference::apply_to_columns(b, input_gates);
        EXPECT_LT(max_difference(a, b), 1e-10);
    }
    return blocks;
}

// Appends the gates in list order, so the program runs them first to last.
QProg program_of(const std::vector<QGate> &gates) {
    QProg p;
    for (const auto &g : gates) p << g;
    return p;
}

} // namespace

TEST(CircuitState, SmallGateListsOnLocalQubits) {
    // Maps qubit 3 to vector position 0, so a two-entry state is that qubit alone.
    const std::unordered_map<std::int32_t, std::int32_t> one{{3, 0}};
    State s{1, 0};
    // An empty gate list must leave the state untouched.
    QProg::get_circuit_state(s, {}, {3}, one);
    EXPECT_EQ(s, (State{1, 0}));
    QProg::get_circuit_state(s, {H(3)}, {3}, one);
    EXPECT_NEAR(std::abs(s[0] - r), 0, 1e-15);
    EXPECT_NEAR(std::abs(s[1] - r), 0, 1e-15);
    s = {0, 1};
    // H on |1> gives (r, -r), so s[1] must be close to -r.
    QProg::get_circuit_state(s, {H(3)}, {3}, one);
    EXPECT_NEAR(std::abs(s[1] + r), 0, 1e-15);
    s = {0, 1};
    // S dagger multiplies |1> by -i, so s[1] + i must vanish.
    QProg::get_circuit_state(s, {S(3).dagger()}, {3}, one);
    EXPECT_NEAR(std::abs(s[1] + I), 0, 1e-15);

    // Qubit 2 at position 0, qubit 5 at position 1.
    const std::unordered_map<std::int32_t, std::int32_t> two{{2, 0}, {5, 1}};
    auto basis = [](int i) {
        State v(4, 0);
        v[i] = 1;
        return v;
    };
    // A basis state index before the gate and the index it must become; bit 0 of an index is qubit
    // 2 and bit 1 is qubit 5.
    struct Case {
        QGate gate;
        int from, to;
    };
    // Tracing CNOT(5, 2): index 2 has qubit 5 set and qubit 2 clear, so the target flips and it
    // becomes 3. Indices 0 and 1 have the control clear and stay. CNOT(2, 5) takes 1 to 3. The
    // dagger of CNOT is CNOT again, so it takes 3 back to 2.
    for (const auto &c : {Case{CNOT(5, 2), 2, 3}, Case{CNOT(5, 2), 0, 0}, Case{CNOT(5, 2), 1, 1},
                          Case{CNOT(2, 5), 1, 3}, Case{X(2).control(5), 2, 3}, Case{X(2).control(5), 1, 1},
                          Case{CNOT(5, 2).dagger(), 3, 2}}) {
        State v = basis(c.from);
        QProg::get_circuit_state(v, {c.gate}, {2, 5}, two);
        EXPECT_EQ(v, basis(c.to)) << c.gate.name() << " " << c.from;
    }
}

TEST(CircuitState, Refusals) {
    const std::unordered_map<std::int32_t, std::int32_t> map{{0, 0}, {1, 1}, {2, 2}};
    State small(4, 0);
    // A 4-entry state against three qubits, which need 2^3 = 8 entries, is refused before any gate
    // runs.
    EXPECT_EQ(message_of([&] { QProg::get_circuit_state(small, {}, {0, 1, 2}, map); }),
              "init_state.size() != std::pow(2, qubits.size())");
    State s(8, 0);
    s[0] = 1;
    const auto toffoli = gate_implementation.implement(GateType::TOFFOLI, {0, 1, 2}, {}, {});
    // A Toffoli and a CNOT given an extra control are both three-qubit gates and must both be
    // refused.
    for (const auto &wide : {toffoli, CNOT(0, 1).control(2)}) {
        State v = s;
        EXPECT_EQ(message_of([&] { QProg::get_circuit_state(v, {X(0), X(1), wide}, {0, 1, 2}, map); }),
                  "get_circuit_state not support circuits with more than two qubits");
        // X(0) and X(1) set bits 0 and 1, moving |000> to index 1 + 2 = 3.
        EXPECT_EQ(v[3], std::complex<double>(1, 0));  // the gates before it were applied
    }
}

TEST(GateFusion, SmallLayouts) {
    // One H gate: one U4 gate with the matrix of H.
    auto fused = program_of({H(2)}).collect_nq_blocks(4);
    auto gates = gates_of(fused);
    ASSERT_EQ(gates.size(), 1u);
    EXPECT_EQ(gates[0].gate_type(), GateType::U4);
    EXPECT_EQ(gates[0].target_qubits(), (Qubits{2}));
    auto p = gates[0].parameters();
    // The U4 parameters must rebuild H's matrix exactly, not only up to a global phase.
    EXPECT_LT((circuit_reference::u4_matrix(p[0], p[1], p[2], p[3]) - one_qubit_matrix(H(0))).cwiseAbs().maxCoeff(),
              1e-12);

    // CNOT with control 3 and target 1: an ORACLE on [1, 3] exchanging indices 2 and 3.
    gates = gates_of(program_of({CNOT(3, 1)}).collect_nq_blocks(4));
    ASSERT_EQ(gates.size(), 1u);
    EXPECT_EQ(gates[0].gate_type(), GateType::ORACLE);
    EXPECT_EQ(gates[0].target_qubits(), (Qubits{1, 3}));
    Eigen::Matrix4cd expected = Eigen::Matrix4cd::Zero();
    // Bit 0 of an index is qubit 1 and bit 1 is qubit 3, so the control is set at indices 2 and 3,
    // and those two are swapped.
    expected(0, 0) = expected(1, 1) = expected(2, 3) = expected(3, 2) = 1;
    EXPECT_LT(max_difference(gates[0].matrix(false), expected), 1e-15);

    // Three H in a row: one block.
    gates = gates_of(program_of({H(0), H(0), H(0)}).collect_nq_blocks(4));
    ASSERT_EQ(gates.size(), 1u);
    EXPECT_EQ(gates[0].gate_type(), GateType::U4);

    // A gate list, the block width n, and the target lists the fused blocks must have, in output
    // order.
    struct Layout {
        std::vector<QGate> gates;
        int n;
        std::vector<Qubits> blocks;
    };
    const std::vector<Layout> layouts{
        // Five one-qubit gates in layer 0: a four-qubit block and a one-qubit block.
        {{H(0), RX(1, 0.3), T(2), RY(3, 0.8), S(4)}, 4, {{0, 1, 2, 3}, {4}}},
        // (0,1), (2,3), (1,2): one block with n = 4, three with n = 2.
        {{CNOT(0, 1), CZ(2, 3), CNOT(1, 2)}, 4, {{0, 1, 2, 3}}},
        {{CNOT(0, 1), CZ(2, 3), CNOT(1, 2)}, 2, {{0, 1}, {2, 3}, {1, 2}}},
        // (0,1), (1), (1,2), (3), (2,3) with n = 3: blocks {0, 1, 3} and {1, 2, 3}.
        {{CNOT(0, 1), H(1), CZ(1, 2), T(3), CNOT(2, 3)}, 3, {{0, 1, 3}, {1, 2, 3}}},
    };
    for (const auto &l : layouts) {
        const QProg input = program_of(l.gates);
        // Five qubits stay under the dense limit, so check_fusion compares full 32 x 32 operators
        // and the block list in order.
        EXPECT_EQ(check_fusion(input, input.collect_nq_blocks(l.n), l.n, 5), l.blocks);
    }
    // The Kronecker product of the four layer-0 gates, qubit 3 most significant.
    gates = gates_of(program_of(layouts[0].gates).collect_nq_blocks(4));
    // Starting from a 1 x 1 one, each step forms the Kronecker product kron ⊗ m. Taking qubit 3
    // first therefore places it in the most significant bit and H(0) in bit 0 of the 16 x 16
    // result.
    Eigen::MatrixXcd kron = Eigen::MatrixXcd::Ones(1, 1);
    for (const auto &g : {RY(3, 0.8), T(2), RX(1, 0.3), H(0)}) {
        const Eigen::Matrix2cd m = one_qubit_matrix(g);
        Eigen::MatrixXcd next(kron.rows() * 2, kron.cols() * 2);
        for (int a = 0; a < kron.rows(); ++a)
            for (int b = 0; b < kron.cols(); ++b)
                for (int c = 0; c < 2; ++c)
                    for (int d = 0; d < 2; ++d) next(2 * a + c, 2 * b + d) = kron(a, b) * m(c, d);
        kron = next;
    }
    EXPECT_LT(max_difference(gates[0].matrix(false), kron), 1e-14);
}

TEST(GateFusion, BlocksThatWouldDependOnEachOtherStaySeparate) {
    // Taken literally, the joining rules put gate 12 into a block that a block holding its
    // predecessor depends on; every gate must still come out, exactly once, in a valid order.
    const std::vector<Qubits> qubits{{1}, {4, 7}, {4, 9}, {2, 1}, {6, 7}, {2, 8}, {7},
                                     {6, 8}, {6, 0}, {3}, {7}, {7}, {5, 8}};
    std::vector<QGate> gates;
    double angle = 0.1;
    for (const auto &q : qubits) {
        // A one-qubit list becomes an RX with a growing angle, and a pair becomes a CNOT with the
        // first qubit as control.
        gates.push_back(q.size() == 1 ? RX(q[0], angle) : CNOT(q[0], q[1]));
        if (q.size() == 2) gates.push_back(RY(q[1], angle));  // makes every two-qubit step non-Clifford
        angle += 0.13;
    }
    // The same sequence without the added RY gates, so it keeps the Clifford two-qubit steps.
    std::vector<QGate> plain;
    angle = 0.1;
    for (const auto &q : qubits) {
        plain.push_back(q.size() == 1 ? RX(q[0], angle) : CNOT(q[0], q[1]));
        angle += 0.13;
    }
    for (const auto &list : {plain, gates}) {
        const QProg input = program_of(list);
        const auto blocks = check_fusion(input, input.collect_nq_blocks(4), 4, 10);
        // The lists touch all ten qubits 0 to 9, so width-4 blocks cannot hold them in one block;
        // the ten-qubit check runs on random states.
        EXPECT_GE(blocks.size(), 2u);
    }
}

TEST(GateFusion, RandomCircuitsKeepTheirUnitary) {
    // A fixed seed makes every trial's circuit reproducible.
    std::mt19937 rng(2024);
    for (int trial = 0; trial < 25; ++trial) {
        // The last trial packs many gates into one four-qubit block, whose columns are shared
        // out over threads.
        const bool long_block = trial == 24;
        const int qubits = long_block ? 4 : 2 + trial % 7;  // 2 to 8
        const int width = long_block ? 4 : 2 + trial % 3;   // 2 to 4
        std::uniform_int_distribution<int> pick_qubit(0, qubits - 1), pick_kind(0, 10);
        std::uniform_real_distribution<double> pick_angle(-3, 3);
        std::vector<QGate> gates;
        // 1500 gates on 4 qubits with width 4 must all land in one block.
        for (int k = 0; k < (long_block ? 1500 : 40); ++k) {
            const std::uint64_t a = pick_qubit(rng);
            std::uint64_t b = pick_qubit(rng);
            // Moving a colliding second qubit to the next one modulo the register gives two-qubit
            // gates distinct qubits.
            if (b == a) b = (a + 1) % qubits;
            // Kinds 0 to 9 have cases and kind 10 falls to the default, Y. Angles are drawn only
            // for the kinds that take one, so the random sequence depends on the kinds picked.
            switch (pick_kind(rng)) {
            case 0: gates.push_back(H(a)); break;
            case 1: gates.push_back(T(a).dagger()); break;
            case 2: gates.push_back(RX(a, pick_angle(rng))); break;
            case 3: gates.push_back(RY(a, pick_angle(rng))); break;
            case 4: gates.push_back(RZ(a, pick_angle(rng))); break;
            case 5: gates.push_back(CNOT(a, b)); break;
            case 6: gates.push_back(CZ(a, b)); break;
            case 7: gates.push_back(gate_implementation.implement(GateType::SWAP, {a, b}, {}, {})); break;
            case 8: gates.push_back(RY(a, pick_angle(rng)).control(b)); break;
            case 9: gates.push_back(S(a).control(b).dagger()); break;
            default: gates.push_back(Y(a)); break;
            }
        }
        const QProg input = program_of(gates);
        const auto blocks = check_fusion(input, input.collect_nq_blocks(width), width, qubits);
        if (long_block) {
            // Four qubits fit entirely in a width-4 block, so one block is expected.
            EXPECT_EQ(blocks.size(), 1u);
        }
    }
}

TEST(GateFusion, ProgramStructureAroundTheBlocks) {
    QCircuit sub;
    sub << H(1) << CNOT(1, 2);
    QProg p;
    // The measurements, the barrier and the subcircuit sit between gates to check how fusion
    // rearranges non-gate nodes.
    p << H(0) << Measurement(0, {0, 0}) << sub << gate_implementation.implement(GateType::BARRIER, {0, 1, 2}, {}, {})
      << Measurement(2, {2, 1}) << X(2);
    const QProg fused = p.collect_nq_blocks(4);
    // Every call names its result afresh: the result differs in name from the source, and a second
    // call differs from the first.
    EXPECT_NE(fused.name, p.name);
    ASSERT_GE(fused.nodes.size(), 3u);
    // Gates first, then the measurements in their order.
    const auto n = fused.nodes.size();
    EXPECT_EQ(fused.nodes[n - 2].index(), 3u);
    EXPECT_EQ(std::get<3>(fused.nodes[n - 2]).qubit(), 0u);
    EXPECT_EQ(std::get<3>(fused.nodes[n - 1]).qubit(), 2u);
    for (std::size_t i = 0; i + 2 < n; ++i) EXPECT_EQ(fused.nodes[i].index(), 0u);
    // The barrier and the measurements add nothing to the operator, and the measurement on qubit 0
    // is moved after all the gates.
    EXPECT_LT(max_difference(dense_operator(gates_of(fused), 3), dense_operator({H(0), H(1), CNOT(1, 2), X(2)}, 3)),
              1e-12);

    const QProg again = p.collect_nq_blocks(4);
    EXPECT_NE(again.name, fused.name);
    // Fusing the same program twice gives the same number of nodes.
    ASSERT_EQ(again.nodes.size(), fused.nodes.size());

    QProg markers;
    markers << gate_implementation.implement(GateType::BARRIER, {0}, {}, {})
            << gate_implementation.implement(GateType::IDLE, {1}, {}, {}) << Measurement(1, {1, 0});
    // The barrier and the idle gate vanish, leaving only the measurement node.
    const QProg only = markers.collect_nq_blocks(4);
    ASSERT_EQ(only.nodes.size(), 1u);
    EXPECT_EQ(only.nodes[0].index(), 3u);
    // An empty program fuses to an empty program.
    EXPECT_TRUE(QProg().collect_nq_blocks(4).nodes.empty());
}

TEST(GateFusion, Refusals) {
    const std::string wide = "QProg::collect_nq_blocks not support circuits with more than two qubits";
    const auto toffoli = gate_implementation.implement(GateType::TOFFOLI, {0, 1, 2}, {}, {});
    for (const auto &g : {toffoli, CNOT(0, 1).control(2)}) {
        // A three-qubit gate is refused even when other gates precede it.
        EXPECT_EQ(message_of([&] { program_of({H(0), g}).collect_nq_blocks(4); }), wide);
    }
    QProg dynamic_program;
    dynamic_program << H(0);
    // With the dynamic flag set, fusion fails with gate_operations' refusal text.
    dynamic_program.dynamic = true;
    EXPECT_EQ(message_of([&] { dynamic_program.collect_nq_blocks(4); }), "Dynamic Circuit can not use gate_operations() ");

    // A measurement gate has no matrix: the failure reaches the caller (no abort in the
    // parallel region).
    const auto measure = gate_implementation.implement(GateType::Measure, {1}, {}, {0});
    // Collects whatever is printed to stderr during the refusal, so it does not clutter the test
    // output; the text is then discarded.
    testing::internal::CaptureStderr();
    EXPECT_EQ(message_of([&] { program_of({H(0), CNOT(0, 1), measure}).collect_nq_blocks(4); }),
              "QGate::matrix() error gate identifier.");
    testing::internal::GetCapturedStderr();
}

TEST(GateFusion, ProjectorsStayUnfused) {
    const auto p00 = gate_implementation.implement(GateType::P00, {1, 2}, {}, {});
    const auto p0 = gate_implementation.implement(GateType::P0, {0}, {}, {});
    const auto p1 = gate_implementation.implement(GateType::P1, {2}, {}, {});
    const QProg input = program_of({H(0), p0, H(0), CNOT(0, 1), p1, RX(2, 0.4), H(1), p00, CNOT(1, 2)});
    const QProg fused = input.collect_nq_blocks(4);
    std::vector<std::string> projectors;
    for (const auto &g : gates_of(fused)) {
        const auto kind = g.gate_type();
        // Projectors are gathered by name, and every other fused gate must be a U4 or ORACLE
        // block.
        if (kind == GateType::P0 || kind == GateType::P1 || kind == GateType::P00) projectors.push_back(g.name());
        else EXPECT_TRUE(kind == GateType::U4 || kind == GateType::ORACLE) << g.name();
    }
    // Sorting makes the check independent of where fusion places the projectors.
    std::sort(projectors.begin(), projectors.end());
    EXPECT_EQ(projectors, (std::vector<std::string>{"P0", "P00", "P1"}));
    // The same operator, projections included.
    auto reference = [](const std::vector<QGate> &gates) {
        Eigen::MatrixXcd u = Eigen::MatrixXcd::Identity(8, 8);
        for (const auto &g : gates) {
            if (g.gate_type() == GateType::P00) {
                Eigen::MatrixXcd d = Eigen::MatrixXcd::Identity(8, 8);
                // Indices 6 and 7 are the ones with bits 1 and 2 both set, so those two are
                // zeroed.
                for (int i = 0; i < 8; ++i)
                    if ((i >> 1 & 1) && (i >> 2 & 1)) d(i, i) = 0;  // diag(1,1,1,0) on qubits 1, 2
                // Left-multiplying makes each later gate act after the earlier ones.
                u = d * u;
            } else if (g.gate_type() == GateType::ORACLE && g.target_qubits() == Qubits{1, 2}) {
                u = dense_operator({g}, 3) * u;
            } else {
                u = dense_operator({g}, 3) * u;
            }
        }
        return u;
    };
    EXPECT_LT(max_difference(reference(gates_of(fused)), reference(input.gate_operations(false))), 1e-12);
}

TEST(GateFusion, NonUnitaryOraclesStayOraclesOfTheirMatrix) {
    // diag(1, 0.5) and diag(0.3i, 1, 1, 0) are not unitary, so make_oracle_gate is used to build
    // them.
    Eigen::MatrixXcd shrink = Eigen::MatrixXcd::Identity(2, 2);
    shrink(1, 1) = 0.5;
    Eigen::MatrixXcd damp = Eigen::MatrixXcd::Identity(4, 4);
    damp(0, 0) = 0.3 * I;
    damp(3, 3) = 0.0;
    const QGate one = make_oracle_gate({1}, shrink), two = make_oracle_gate({0, 2}, damp);
    const QProg input = program_of({H(1), one, H(1), H(0), CNOT(0, 2), two, RY(2, 0.3), CNOT(2, 1)});
    const QProg fused = input.collect_nq_blocks(4);
    std::vector<QGate> kept;
    for (const auto &g : gates_of(fused)) {
        // Unitary ORACLE blocks and U4 blocks are fusion output; what remains must be the two
        // non-unitary gates passed through unchanged.
        if (g.gate_type() == GateType::ORACLE && g.matrix(false).isUnitary(1e-6)) continue;
        if (g.gate_type() == GateType::U4) continue;
        kept.push_back(g);
    }
    ASSERT_EQ(kept.size(), 2u);
    for (const auto &g : kept) {
        // The two kept gates differ in width, so the width tells which input gate each must equal.
        const QGate &original = g.target_qubits().size() == 1 ? one : two;
        EXPECT_EQ(g.gate_type(), GateType::ORACLE);
        EXPECT_EQ(g.target_qubits(), original.target_qubits());
        // The matrix must be carried over exactly, not rebuilt within a tolerance.
        EXPECT_EQ(g.matrix(false), original.matrix(false));
    }
    EXPECT_LT(max_difference(dense_operator(gates_of(fused), 3), dense_operator(input.gate_operations(false), 3)), 1e-12);
}

TEST(GateFusion, BlocksWiderThanAMatrixCanHoldAreRefused) {
    // One-qubit gates on 64 and on 40 qubits all lie in the first layer and would form one block.
    for (int width : {64, 40}) {
        std::vector<QGate> gates;
        // One H on every qubit puts them all in the first layer, and n equal to the width lets
        // them form one block.
        for (int q = 0; q < width; ++q) gates.push_back(H(std::uint64_t(q)));
        EXPECT_EQ(message_of([&] { program_of(gates).collect_nq_blocks(width); }),
                  "QProg::collect_nq_blocks cannot fuse a block of " + std::to_string(width) +
                      " qubits: at most 31 fit in a block matrix");
    }
    // Blocks within the limit are unaffected.
    std::vector<QGate> gates;
    for (int q = 0; q < 40; ++q) gates.push_back(H(std::uint64_t(q)));
    // With width 4, the 40 one-qubit gates split into 40 / 4 = 10 blocks.
    EXPECT_EQ(gates_of(program_of(gates).collect_nq_blocks(4)).size(), 10u);
}
