/*
 * Checks QCircuit's value behaviour, control records, inversion runs, flattening and nesting
 * bound, using hand-written expectations and the dense reference operators of CircuitReference.h.
 * Expected gate lists are compared as describe strings. Operators are compared by their largest
 * entry-wise difference from a reference built out of per-gate operators, controlled_on and
 * adjoints. A random test builds circuits by appends, controls, inversions, clears and nesting,
 * updates an expected operator at each step, and then checks both the circuit and its dagger.
 */
#include "CircuitReference.h"

#include "Core/QuantumCircuit/QCircuit.h"

#include <gtest/gtest.h>

#include <random>

#include <string>
#include <vector>

using namespace Arvane3;
using circuit_reference::controlled_on;
using circuit_reference::dense_operator;
using circuit_reference::max_difference;
using Qubits = std::vector<std::uint64_t>;

namespace {

// A gate's identity for list comparisons: name, targets, controls, dagger flag.
std::string describe(const QGate &g) {
    // For example, H on qubit 0 with control 5 gives "H(0,)c[5,]", and a daggered gate gets a
    // trailing apostrophe.
    std::string s = g.name() + "(";
    for (auto q : g.target_qubits()) s += std::to_string(q) + ",";
    s += ")c[";
    for (auto q : g.control_qubits()) s += std::to_string(q) + ",";
    s += "]";
    if (g.is_dagger()) s += "'";
    return s;
}

std::vector<std::string> describe(const std::vector<QGate> &gates) {
    std::vector<std::string> out;
    for (const auto &g : gates) out.push_back(describe(g));
    return out;
}

// Flattens without the two-qubit filter and builds the dense operator on n qubits, with qubit q as
// bit q.
Eigen::MatrixXcd unitary(const QCircuit &c, int n) { return dense_operator(c.gate_operations(false), n); }

} // namespace

TEST(QCircuitValue, RegisterRefreshListsQubitsInOrderOfFirstUse) {
    // A circuit sized 3 registers qubits 0–2 up front; H(5) appends qubit 5 and the register size
    // becomes 6, one past the highest qubit.
    QCircuit sized(3);
    sized << H(5);
    EXPECT_EQ(sized.qubits(), (Qubits{0, 1, 2, 5}));
    EXPECT_EQ(sized.quantum_register.size, 6u);

    QCircuit c;
    // A controlled gate lists its control before its target, so X(1).control(4) gives 4 then 1,
    // with register size 5.
    c << X(1).control(4) << H(0);
    EXPECT_EQ(c.qubits(), (Qubits{4, 1, 0}));
    EXPECT_EQ(c.quantum_register.size, 5u);
    c << CNOT(7, 1);  // appended after a refresh: listed by the next one
    EXPECT_EQ(c.qubits(), (Qubits{4, 1, 0, 7}));

    // A nested circuit built over a qubit count contributes its whole register.
    QCircuit outer;
    outer << H(9) << QCircuit(2);
    EXPECT_EQ(outer.qubits(), (Qubits{9, 0, 1}));

    // A count of zero registers nothing and reserves nothing; four qubits reserve room for at
    // least 400 operations.
    EXPECT_TRUE(QCircuit(0).quantum_register.qubits.empty());
    EXPECT_EQ(QCircuit(0).operations.capacity(), 0u);
    EXPECT_GE(QCircuit(4).operations.capacity(), 400u);
}

TEST(QCircuitValue, NamesCopiesAndSelfAppend) {
    QCircuit a, b;
    // Each new circuit gets a distinct name starting "QCircuit_", and copies and assignments keep
    // the source's name.
    EXPECT_NE(a.name, b.name);
    EXPECT_EQ(a.name.rfind("QCircuit_", 0), 0u);
    a << H(0);
    QCircuit copy(a);
    b = a;
    EXPECT_EQ(copy.name, a.name);
    EXPECT_EQ(b.name, a.name);

    a << a;  // a copy of the circuit as it was before the append
    ASSERT_EQ(a.operations.size(), 2u);
    // Index 1 of the operation variant is a nested circuit; it holds the single H the circuit had
    // before the append.
    EXPECT_EQ(std::get<1>(a.operations[1]).operations.size(), 1u);
    EXPECT_EQ(describe(a.gate_operations(false)), (std::vector<std::string>{"H(0,)c[]", "H(0,)c[]"}));
}

TEST(QCircuitControl, RecordsCoverTheOperationsPresentWhenOpened) {
    QCircuit c;
    // Each control_in_place opens a record over the operations present at that moment, and later
    // controls are added to earlier records too. So record 0 (two operations) carries 5 and 6,
    // while record 1 (three operations) carries only 6.
    c << H(0) << X(1);
    c.control_in_place({5});
    c << RZ(2, 0.3);
    c.control_in_place({6});
    ASSERT_EQ(c.control_records.size(), 2u);
    EXPECT_EQ(c.control_records[0].operation_count, 2u);
    EXPECT_EQ(c.control_records[0].controls, (Qubits{5, 6}));
    EXPECT_EQ(c.control_records[1].operation_count, 3u);
    EXPECT_EQ(c.control_records[1].controls, (Qubits{6}));
    // qubits() lists the controls first, then the qubits the operations use.
    EXPECT_EQ(c.control_qubits(), (Qubits{5, 6}));
    EXPECT_EQ(c.qubits(), (Qubits{5, 6, 0, 1, 2}));
    EXPECT_EQ(describe(c.gate_operations(false)),
              (std::vector<std::string>{"H(0,)c[5,6,]", "X(1,)c[5,6,]", "RZ(2,)c[6,]"}));

    // Already a control, a qubit an operation uses: refused, naming the qubit.
    for (std::uint64_t bad : {5u, 2u}) {
        try {
            c.control_in_place({bad});
            FAIL() << bad;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), "You have set an illegal control qubit " + std::to_string(bad) + ".");
        }
    }

    QCircuit empty;
    // A control on an empty circuit covers no operations, so the later H stays uncontrolled,
    // though qubit 3 is still registered.
    empty.control_in_place({3});
    ASSERT_EQ(empty.control_records.size(), 1u);
    EXPECT_EQ(empty.control_records[0].operation_count, 0u);
    empty << H(0);
    EXPECT_EQ(describe(empty.gate_operations(false)), (std::vector<std::string>{"H(0,)c[]"}));
    EXPECT_EQ(empty.qubits(), (Qubits{3, 0}));
}

TEST(QCircuitControl, TwoQubitFilterCountsAddedControls) {
    // The filter keeps gates on exactly two qubits, counting added controls. H(0) with control 4
    // and CZ(0,3) qualify; CNOT(1,2) with control 4 is on three qubits and X(3) on one.
    QCircuit c;
    c << H(0) << CNOT(1, 2);
    c.control_in_place({4});
    c << X(3) << CZ(0, 3);
    EXPECT_EQ(describe(c.gate_operations(true)), (std::vector<std::string>{"H(0,)c[4,]", "CZ(0,3,)c[]"}));
}

TEST(QCircuitDagger, WorkedSequenceOfAppendsAndInversions) {
    QCircuit c;
    std::vector<QGate> g{H(0), RX(1, 0.1), RY(2, 0.2), RZ(3, 0.3), T(4), S(5)};
    // stored shows the operations in their current order, runs shows the dagger runs as (count,
    // flag), and flat shows the flattened names with an apostrophe for dagger.
    auto stored = [&] {
        std::string s;
        for (const auto &node : c.operations) s += std::get<0>(node).name() + " ";
        return s;
    };
    auto runs = [&] {
        std::string s;
        for (const auto &r : c.dagger_runs) s += "(" + std::to_string(r.count) + (r.dagger ? ",t)" : ",f)");
        return s;
    };
    auto flat = [&] {
        std::string s;
        for (const auto &x : c.gate_operations(false)) s += x.name() + (x.is_dagger() ? "' " : " ");
        return s;
    };
    c << g[0] << g[1] << g[2];
    // Each inversion reverses the stored operations and the run list and flips every run's flag,
    // treating operations appended since the last inversion as one uninverted run. So (3,t) plus
    // two appended operations becomes (2,t)(3,f); with S appended it becomes (1,t)(3,t)(2,f), then
    // (2,t)(3,f)(1,f).
    c.dagger_in_place();
    EXPECT_EQ(stored(), "RY RX H ");
    EXPECT_EQ(runs(), "(3,t)");
    EXPECT_EQ(flat(), "RY' RX' H' ");
    c << g[3] << g[4];
    EXPECT_EQ(flat(), "RY' RX' H' RZ T ");
    c.dagger_in_place();
    EXPECT_EQ(stored(), "T RZ H RX RY ");
    EXPECT_EQ(runs(), "(2,t)(3,f)");
    // covered_count is the number of operations the runs cover, here all five.
    EXPECT_EQ(c.covered_count, 5u);
    EXPECT_EQ(flat(), "T' RZ' H RX RY ");
    c << g[5];
    c.dagger_in_place();
    EXPECT_EQ(stored(), "S RY RX H RZ T ");
    EXPECT_EQ(runs(), "(1,t)(3,t)(2,f)");
    EXPECT_EQ(flat(), "S' RY' RX' H' RZ T ");
    // is_dagger_at reads the runs: the first 1+3 operations are inverted and the last two are not.
    for (std::uint64_t i = 0; i < 6; ++i) EXPECT_EQ(c.is_dagger_at(i), i < 4) << i;
    c.dagger_in_place();
    EXPECT_EQ(stored(), "T RZ H RX RY S ");
    EXPECT_EQ(runs(), "(2,t)(3,f)(1,f)");
    EXPECT_EQ(flat(), "T' RZ' H RX RY S ");
    EXPECT_FALSE(QCircuit().is_dagger_at(0));
}

TEST(QCircuitDagger, CopyLeavesSourceAndTwiceRestores) {
    QCircuit c;
    c << H(0) << CNOT(0, 1) << RZ(1, 0.7);
    const auto before = describe(c.gate_operations(false));
    // dagger() inverts a copy. The source keeps no runs, a zero covered count and its gate list,
    // while the copy's operator is the adjoint.
    const QCircuit inverted = c.dagger();
    EXPECT_TRUE(c.dagger_runs.empty());
    EXPECT_EQ(c.covered_count, 0u);
    EXPECT_EQ(describe(c.gate_operations(false)), before);
    EXPECT_LT(max_difference(unitary(inverted, 2), unitary(c, 2).adjoint()), 1e-12);

    QCircuit twice = inverted.dagger();
    // Inverting twice leaves only uninverted runs and the original gate list.
    for (const auto &r : twice.dagger_runs) EXPECT_FALSE(r.dagger);
    EXPECT_EQ(describe(twice.gate_operations(false)), before);

    QCircuit empty;
    // Inverting an empty circuit opens no run.
    empty.dagger_in_place();
    EXPECT_TRUE(empty.dagger_runs.empty());
}

TEST(QCircuitDagger, InversionMovesControlRecordsWithTheirOperations) {
    // g1, g2, control 5, g3: the inverse is g3', then g2' and g1' controlled by 5.
    QCircuit c;
    c << H(0) << RX(1, 0.4);
    c.control_in_place({5});
    c << RY(2, 0.9);
    const QCircuit inverted = c.dagger();
    EXPECT_EQ(describe(inverted.gate_operations(false)),
              (std::vector<std::string>{"RY(2,)c[]'", "RX(1,)c[5,]'", "H(0,)c[5,]'"}));
    // Six qubits are used so that the control on qubit 5 lies inside the operator.
    EXPECT_LT(max_difference(unitary(inverted, 6), unitary(c, 6).adjoint()), 1e-12);
    // Inverting back restores the original assignment of controls.
    EXPECT_EQ(describe(inverted.dagger().gate_operations(false)), describe(c.gate_operations(false)));
    // A control added to the inverse covers everything it holds.
    QCircuit more = inverted;
    more.control_in_place({7});
    EXPECT_EQ(describe(more.gate_operations(false)),
              (std::vector<std::string>{"RY(2,)c[7,]'", "RX(1,)c[5,7,]'", "H(0,)c[5,7,]'"}));
}

TEST(QCircuitDagger, ClearDropsWhatTheModifiersCovered) {
    QCircuit c;
    c << H(0) << X(1) << T(2);
    c.dagger_in_place();
    c.control_in_place({4});
    // clear drops the operations and whatever the runs and records covered, but keeps the register
    // and the control qubits.
    c.clear();
    EXPECT_EQ(c.covered_count, 0u);
    EXPECT_EQ(c.qubits(), (Qubits{4, 2, 1, 0}));  // the register (refreshed after the inversion) and the controls stay
    EXPECT_EQ(c.control_qubits(), (Qubits{4}));
    EXPECT_FALSE(c.is_dagger_at(0));
    c.dagger_in_place();  // nothing to invert; must not count operations that are gone
    EXPECT_EQ(c.covered_count, 0u);
    c << S(0) << RZ(1, 0.2);
    EXPECT_EQ(describe(c.gate_operations(false)), (std::vector<std::string>{"S(0,)c[]", "RZ(1,)c[]"}));
    // Only the two operations appended after the clear are inverted.
    c.dagger_in_place();
    EXPECT_EQ(describe(c.gate_operations(false)), (std::vector<std::string>{"RZ(1,)c[]'", "S(0,)c[]'"}));
}

TEST(QCircuitFlatten, NestedCircuitsMatchDenseComposition) {
    // sub = CNOT(0,1)·H(0); outer = T(1)·sub·RX(2); outer controlled by 3, then inverted.
    QCircuit sub;
    sub << H(0) << CNOT(0, 1);
    QCircuit outer;
    outer << RX(2, 0.37) << sub << T(1);
    const int n = 4;
    const auto u_h = dense_operator({H(0)}, n), u_cnot = dense_operator({CNOT(0, 1)}, n);
    const auto u_rx = dense_operator({RX(2, 0.37)}, n), u_t = dense_operator({T(1)}, n);
    // Operators compose right to left: RX first, then sub (H then CNOT), then T.
    const Eigen::MatrixXcd u_outer = u_t * (u_cnot * u_h) * u_rx;
    EXPECT_LT(max_difference(unitary(outer, n), u_outer), 1e-12);

    QCircuit controlled = outer;
    controlled.control_in_place({3});
    // controlled_on gives the identity on every column where qubit 3 is 0.
    const Eigen::MatrixXcd u_controlled = controlled_on(u_outer, 3);
    EXPECT_LT(max_difference(unitary(controlled, n), u_controlled), 1e-12);

    QCircuit inverted = controlled.dagger();
    // Inverting the controlled circuit must give the adjoint, and inverting it again must give the
    // original operator.
    EXPECT_LT(max_difference(unitary(inverted, n), u_controlled.adjoint()), 1e-12);
    EXPECT_LT(max_difference(unitary(inverted.dagger(), n), u_controlled), 1e-12);

    // An inverted sub-circuit inside an inverted run of its parent gives back its own gates.
    QCircuit parent;
    parent << sub.dagger();
    parent.dagger_in_place();
    EXPECT_EQ(describe(parent.gate_operations(false)), describe(sub.gate_operations(false)));
}

TEST(QCircuitFlatten, SubCircuitUnderTwoRecordsTakesEachControlOnce) {
    QCircuit sub;
    sub << H(0) << CNOT(0, 1);
    QCircuit c;
    c << sub;
    c.control_in_place({5});
    c << RY(2, 0.5);
    c.control_in_place({6});
    // sub's gates are covered by both records but carry each control only once, as 5 then 6; RY
    // falls under the second record only.
    EXPECT_EQ(describe(c.gate_operations(false)),
              (std::vector<std::string>{"H(0,)c[5,6,]", "CNOT(0,1,)c[5,6,]", "RY(2,)c[6,]"}));
    const int n = 7;
    // The expected operator is sub controlled on 5 and then on 6, followed by RY controlled on 6.
    Eigen::MatrixXcd expected = controlled_on(controlled_on(dense_operator(sub.gate_operations(false), n), 5), 6);
    expected = controlled_on(dense_operator({RY(2, 0.5)}, n), 6) * expected;
    EXPECT_LT(max_difference(unitary(c, n), expected), 1e-12);
    EXPECT_LT(max_difference(unitary(c.dagger(), n), expected.adjoint()), 1e-12);
}

namespace {

// Builds a random circuit by appends, controls, inversions and clears, and keeps beside it the
// operator it must flatten to: an append multiplies from the left, a control conditions
// everything held so far, an inversion takes the adjoint, a clear starts over.
struct ModelledCircuit {
    QCircuit circuit;
    Eigen::MatrixXcd expected;
};

ModelledCircuit random_modelled_circuit(std::mt19937 &rng, int n, std::vector<std::uint64_t> control_pool,
                                        bool allow_nested) {
    // Operators act on all n qubits, and the expected operator of an empty circuit is the
    // identity.
    const auto identity = Eigen::MatrixXcd::Identity(1 << n, 1 << n);
    ModelledCircuit m{QCircuit(), identity};
    std::uniform_int_distribution<int> step(0, 9), qubit(0, 3);
    std::uniform_real_distribution<double> angle(-3, 3);
    // There are fourteen random steps. Values 0–4 append a gate on qubits 0–3, 5 nests a
    // sub-circuit, 6 adds a control, 7–8 invert, and 9 clears in one case out of three. Values 5
    // and 6 fall through to an inversion when nesting is off or the control pool is empty.
    for (int k = 0; k < 14; ++k) {
        const int s = step(rng);
        if (s <= 4) {
            // b differs from a by 1 to 3 modulo 4, so a two-qubit gate never uses the same qubit
            // twice.
            const std::uint64_t a = qubit(rng), b = (a + 1 + rng() % 3) % 4;
            const QGate g = s == 0 ? H(a) : s == 1 ? RX(a, angle(rng)) : s == 2 ? CNOT(a, b) : s == 3 ? T(a).dagger()
                                                                                                     : RY(a, angle(rng)).control(b);
            m.circuit << g;
            // apply_to_columns multiplies the expected operator by the gate from the left.
            circuit_reference::apply_to_columns(m.expected, {g});
        } else if (s == 5 && allow_nested) {
            // Nested circuits draw their only control from qubit 6 and nest no further.
            ModelledCircuit sub = random_modelled_circuit(rng, n, {6}, false);
            m.circuit << sub.circuit;
            m.expected = sub.expected.lazyProduct(m.expected).eval();  // no threaded product
        } else if (s == 6 && !control_pool.empty()) {
            // Each control is taken from the pool at most once, since a control qubit already in
            // use is refused.
            const std::uint64_t c = control_pool.back();
            control_pool.pop_back();
            m.circuit.control_in_place({c});
            m.expected = controlled_on(m.expected, c);
        } else if (s <= 8) {
            m.circuit.dagger_in_place();
            m.expected = m.expected.adjoint().eval();
        } else if (rng() % 3 == 0) {
            m.circuit.clear();
            m.expected = identity;
        }
    }
    return m;
}

} // namespace

TEST(QCircuitFlatten, RandomEditSequencesMatchTheirModel) {
    // A fixed seed keeps the 30 trials the same on every run.
    std::mt19937 rng(99);
    const int n = 7;  // gates on 0-3, controls 4 and 5 for the outer circuit, 6 for nested ones
    for (int trial = 0; trial < 30; ++trial) {
        const ModelledCircuit m = random_modelled_circuit(rng, n, {4, 5}, true);
        // Both the circuit and its inverse must match the model within 1e-10.
        EXPECT_LT(max_difference(unitary(m.circuit, n), m.expected), 1e-10) << trial;
        EXPECT_LT(max_difference(unitary(m.circuit.dagger(), n), m.expected.adjoint()), 1e-10) << trial;
    }
}

// Nesting is bounded so that every walk over nested circuits stays within a thread's stack: a
// nest at the bound is flattened, refreshed, copied and inverted; one level more is refused and
// leaves the circuit as it was.
TEST(QCircuitValue, NestingDepthIsBounded) {
    // The expected message below takes the bound to be 1000.
    const std::uint64_t bound = QCircuit::max_nesting_depth;
    QCircuit inner;
    inner << H(0) << CNOT(0, 1);
    EXPECT_EQ(nesting_depth(inner), 1u);
    QCircuit nest = inner;
    // Each level wraps the previous nest in a new parent and inverts parents whose level is a
    // multiple of 3, so the depth grows by one per level up to the bound.
    for (std::uint64_t level = 2; level <= bound; ++level) {
        QCircuit parent;
        parent << nest;
        if (level % 3 == 0) parent.dagger_in_place();
        nest = std::move(parent);
    }
    EXPECT_EQ(nesting_depth(nest), bound);
    const auto gates = nest.gate_operations(false);
    ASSERT_EQ(gates.size(), 2u);
    // 333 inversions on the way: an odd number, so the pair comes out inverted and reversed.
    EXPECT_EQ(describe(gates), (std::vector<std::string>{"CNOT(0,1,)c[]'", "H(0,)c[]'"}));
    EXPECT_EQ(nest.qubits(), (Qubits{0, 1}));
    EXPECT_EQ(describe(nest.dagger().gate_operations(false)), (std::vector<std::string>{"H(0,)c[]", "CNOT(0,1,)c[]"}));
    const QCircuit copy = nest;
    // A copy at the bound still flattens; under the filter only the CNOT is on two qubits.
    EXPECT_EQ(copy.gate_operations(true).size(), 1u);

    QCircuit outer;
    outer << X(2);
    const std::string message = "QCircuit : circuits can be nested at most 1000 levels deep; appending this circuit "
                                "would nest 1001 levels.";
    try {
        // outer already has depth 1, so appending the nest would reach the bound plus one.
        outer << nest;
        ADD_FAILURE() << "nesting past the bound was accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
    // The refused append leaves outer holding only its X.
    EXPECT_EQ(outer.operations.size(), 1u);
    // Appending its content level by level instead stays within the bound.
    outer << std::get<1>(nest.operations[0]);
    EXPECT_EQ(nesting_depth(outer), bound);
}
