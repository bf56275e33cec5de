// Gates with controls decomposed into one- and two-qubit gates, against the gate's own matrix
// over all its qubits (controls and dagger included).
#include "CircuitUnitary.h"
#include "Transpiler/Decomposition.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace dtest;
using Arvane3::GateType;
using Arvane3::QGate;

namespace {

// Sorts the gate's qubits in ascending order, so that in circuit_unitary the lowest qubit number
// becomes bit 0 of the row index; every comparison with g.matrix(true) in this file depends on
// that ascending order.
std::vector<std::size_t> sorted_qubits(const QGate &g) {
    auto q = g.qubits();
    std::sort(q.begin(), q.end());
    return q;
}

// One gate kind to test: its type, how many targets it takes from the pool in make_gate, and its
// angle parameters.
struct Kind {
    GateType type;
    int targets;
    std::vector<double> params;
};

// Targets are the first k.targets of {2, 6, 1}, so k.targets can be at most 3; they never coincide
// with the control sets {4}, {4, 0} and {4, 0, 5} used below, and together they mix the order of
// qubit numbers.
QGate make_gate(const Kind &k, const std::vector<std::size_t> &controls, bool dagger) {
    const std::vector<std::size_t> target_pool{2, 6, 1};
    const std::vector<std::size_t> targets(target_pool.begin(), target_pool.begin() + k.targets);
    QGate g = Arvane3::gate_implementation.implement(k.type, targets, controls, k.params);
    // The dagger flag is set after the gate is built, so the same kind list yields both the gate
    // and its adjoint.
    g.set_dagger(dagger);
    return g;
}

} // namespace

TEST(ControlledGateDecomposition, EveryKindEqualsItsMatrix) {
    // RX appears twice: once at a generic angle and once at 1e-9, a gate within about 1e-9 of the
    // identity.
    const Kind kinds[] = {
        {GateType::X, 1, {}},          {GateType::Y, 1, {}},          {GateType::Z, 1, {}},
        {GateType::X1, 1, {}},         {GateType::Y1, 1, {}},         {GateType::Z1, 1, {}},
        {GateType::H, 1, {}},          {GateType::T, 1, {}},          {GateType::S, 1, {}},
        {GateType::P, 1, {0.7}},       {GateType::RX, 1, {1.1}},      {GateType::RY, 1, {-0.4}},
        {GateType::RZ, 1, {2.5}},      {GateType::RX, 1, {1e-9}},     {GateType::RPHI, 1, {0.3, 1.2}},
        {GateType::U1, 1, {0.9}},      {GateType::U2, 1, {0.2, -1.1}}, {GateType::U3, 1, {0.5, 1.5, -0.6}},
        {GateType::U4, 1, {0.1, 0.2, 0.3, 0.4}},
        {GateType::CNOT, 2, {}},       {GateType::CZ, 2, {}},         {GateType::CU, 2, {0.3, 1.0, 2.0, -0.5}},
        {GateType::CP, 2, {1.3}},      {GateType::ISWAP, 2, {}},      {GateType::SQISWAP, 2, {}},
        {GateType::SWAP, 2, {}},       {GateType::RXX, 2, {0.8}},     {GateType::RYY, 2, {0.8}},
        {GateType::RZZ, 2, {0.8}},     {GateType::RZX, 2, {0.8}},     {GateType::TOFFOLI, 3, {}},
    };
    // With TOFFOLI and three controls the gate spans {0, 1, 2, 4, 5, 6}, so the reference matrix
    // is 64 by 64.
    const std::vector<std::size_t> control_sets[] = {{4}, {4, 0}, {4, 0, 5}};
    for (const Kind &k : kinds) {
        for (const auto &controls : control_sets) {
            for (bool dagger : {false, true}) {
                const QGate g = make_gate(k, controls, dagger);
                const auto gates = Arvane3::decompose_controlled_gate(g);
                const auto q = sorted_qubits(g);
                // ASSERT_LE ends the whole test at the first emitted gate on more than two qubits,
                // skipping the remaining kinds.
                for (const auto &e : gates) ASSERT_LE(e.qubits_num(), 2u);
                // The qubit list holds only the gate's own qubits, so an emitted gate on any other
                // qubit makes apply_gate throw; the tolerance is absolute, so a wrong global phase
                // fails too.
                const double err = distance(circuit_unitary(gates, q), g.matrix(true));
                EXPECT_LT(err, 1e-9) << g.name() << " controls " << controls.size() << " dagger " << dagger;
            }
        }
    }
}

TEST(ControlledGateDecomposition, SwapTypesAreExactIncludingPhase) {
    // The controlled square root of iSWAP must be the gate itself, not its adjoint.
    for (GateType type : {GateType::SQISWAP, GateType::ISWAP, GateType::SWAP}) {
        for (bool dagger : {false, true}) {
            const QGate g = make_gate({type, 2, {}}, {4, 0}, dagger);
            const auto gates = Arvane3::decompose_controlled_gate(g);
            EXPECT_LT(distance(circuit_unitary(gates, sorted_qubits(g)), g.matrix(true)), 1e-12)
                << g.name() << " dagger " << dagger;
        }
    }
}

// The expected matrix is built here by hand rather than taken from the library's gate matrix.
TEST(ControlledGateDecomposition, ControlledSquareRootOfIswapAgainstItsDefinition) {
    // √iSWAP = [[1, 0, 0, 0], [0, 1/√2, i/√2, 0], [0, i/√2, 1/√2, 0], [0, 0, 0, 1]] on targets
    // (2, 6), applied when controls 4 and 0 are both 1; qubits in ascending order, bit k = k-th.
    const double r = 1 / std::sqrt(2.0);
    Matrix4cd sq = Matrix4cd::Identity();
    sq(1, 1) = sq(2, 2) = r;
    sq(1, 2) = sq(2, 1) = cplx(0, r);
    const std::vector<std::size_t> q{0, 2, 4, 6};
    MatrixXcd expected = MatrixXcd::Identity(16, 16);
    // Only rows and columns with both control bits set (bits 0 and 2) take entries of sq; the
    // other twelve keep the identity. For a = 0, b = 1 the row is 0b0101 | 0b1000 = 13, local
    // index 1, as the first target (qubit 2, bit 1) is the most significant local bit.
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b)
            for (int c = 0; c < 2; ++c)
                for (int d = 0; d < 2; ++d)
                    // bits: qubit 0 = bit 0 and qubit 4 = bit 2 set; qubit 2 = bit 1, qubit 6 = bit 3.
                    expected(0b0101 | (a << 1) | (b << 3), 0b0101 | (c << 1) | (d << 3)) = sq(2 * a + b, 2 * c + d);
    for (bool dagger : {false, true}) {
        const QGate g = make_gate({GateType::SQISWAP, 2, {}}, {4, 0}, dagger);
        const auto gates = Arvane3::decompose_controlled_gate(g);
        // The adjoint of the whole matrix is the identity outside the controlled block and sq†
        // inside it.
        const MatrixXcd want = dagger ? MatrixXcd(expected.adjoint()) : expected;
        EXPECT_LT(distance(circuit_unitary(gates, q), want), 1e-12) << "dagger " << dagger;
    }
}

// The oracle is compared only up to global phase, unlike the named kinds above; identity and
// barrier gates must yield no gates even with controls.
TEST(ControlledGateDecomposition, OracleAndFallbackKinds) {
    std::mt19937_64 rng(41);
    QGate oracle = Arvane3::make_oracle_gate({3, 1}, haar_unitary(4, rng));
    oracle.set_control({0, 5});
    for (bool dagger : {false, true}) {
        // The dagger flag is set explicitly on each pass, so the same oracle object is reused
        // without carrying over its previous state.
        oracle.set_dagger(dagger);
        const auto gates = Arvane3::decompose_controlled_gate(oracle);
        EXPECT_LT(distance_up_to_phase(circuit_unitary(gates, sorted_qubits(oracle)), oracle.matrix(true)), 1e-9);
    }
    for (GateType type : {GateType::I, GateType::BARRIER}) {
        const QGate g = Arvane3::gate_implementation.implement(type, {2}, {4, 0}, {});
        EXPECT_TRUE(Arvane3::decompose_controlled_gate(g).empty());
    }
}

TEST(ControlledGateDecomposition, MultiControlledUnitaryCountsAndExactness) {
    std::mt19937_64 rng(42);
    const std::vector<std::size_t> pool{3, 0, 5, 1, 4};
    // Counts for L = 2 to 5 qubits; each entry is three times the previous plus two (1, 5, 17,
    // 53).
    const std::size_t expected_counts[] = {1, 5, 17, 53};
    for (std::size_t L = 2; L <= 5; ++L) {
        const std::vector<std::size_t> Q(pool.begin(), pool.begin() + L);
        const Matrix2cd u = haar_unitary(2, rng);
        const auto gates = Arvane3::decompose_multi_controlled_unitary(Q, u, false).gate_operations(false);
        EXPECT_EQ(gates.size(), expected_counts[L - 2]);
        // Reference: u on the last qubit when all others are 1 (Q[k] is bit k).
        const long dim = 1L << L;
        MatrixXcd expected = MatrixXcd::Identity(dim, dim);
        // hi is the row bit of the last qubit Q[L-1], and all = hi - 1 sets every control bit; for
        // L = 3, hi = 4 and all = 3, so only rows and columns 3 and 7 carry u.
        const long hi = 1L << (L - 1);
        const long all = hi - 1;
        expected(all, all) = u(0, 0);
        expected(all, all + hi) = u(0, 1);
        expected(all + hi, all) = u(1, 0);
        expected(all + hi, all + hi) = u(1, 1);
        EXPECT_LT(distance(circuit_unitary(gates, Q), expected), 1e-12) << L;
        // Passing true must give the adjoint of the same controlled matrix.
        const auto adj = Arvane3::decompose_multi_controlled_unitary(Q, u, true).gate_operations(false);
        EXPECT_LT(distance(circuit_unitary(adj, Q), expected.adjoint()), 1e-12) << L;
    }

    // A single qubit leaves no control, and an empty list has no target; both are refused.
    EXPECT_THROW(Arvane3::decompose_multi_controlled_unitary({3}, Matrix2cd::Identity(), false), std::runtime_error);
    EXPECT_THROW(Arvane3::decompose_multi_controlled_x({}), std::runtime_error);

    // A doubly controlled T† from the adjoint of T's matrix: five gates.
    const QGate tdg = Arvane3::gate_implementation.implement(GateType::T, {2}, {4, 0}, {}).set_dagger(true);
    // A doubly controlled T† gives five gates, the same as the three-qubit count above.
    EXPECT_EQ(Arvane3::decompose_controlled_gate(tdg).size(), 5u);

    // A root of degree 1 is the unitary itself, with its one control.
    const Matrix2cd u = haar_unitary(2, rng);
    const QGate root = Arvane3::controlled_root_gate(1, 0, u, 1);
    EXPECT_EQ(root.control_qubits(), (std::vector<std::size_t>{0}));
    // local_matrix only knows U4, RX, RY, RZ, X, CZ and CNOT, so this line also requires the root
    // gate to be one of those kinds, or it throws.
    EXPECT_LT(distance(local_matrix(root), u), 1e-13);
    // A root of degree 4, raised to the fourth power, gives u back.
    const Matrix2cd r4 = local_matrix(Arvane3::controlled_root_gate(1, 0, u, 4));
    EXPECT_LT(distance(r4 * r4 * r4 * r4, u), 1e-13);
}
