// Gate matrices: the constant store and builders, the own-order and ascending-order matrices of
// every kind, multi-controlled expansion, and their refusals. Expected values are hand-written
// or built here from Pauli matrices, Kronecker products and a basis-state reference.
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrixUtils.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"

#include "GateModel/GateModelTestSupport.h"

#include <Eigen/Dense>

#include <cmath>
#include <thread>

using namespace Arvane3;
using namespace gate_model_test;

namespace {

// Literal compared with exact equality against stored constants in ExactConstantEntries, so its
// digits matter, not only its value to a tolerance.
const double r = 0.7071067811865476;
const double PI = 3.141592653589793;

const Eigen::MatrixXcd ID2 = rows({{1, 0}, {0, 1}});
const Eigen::MatrixXcd PX = rows({{0, 1}, {1, 0}});
const Eigen::MatrixXcd PY = rows({{0, -I_UNIT}, {I_UNIT, 0}});
const Eigen::MatrixXcd PZ = rows({{1, 0}, {0, -1}});

// Unit-modulus phase: std::polar(1, a) gives cos a + i sin a, so e_i(PI) keeps the tiny nonzero
// imaginary part of sin(PI).
cd e_i(double a) { return std::polar(1.0, a); }

// Closed form of exp(-i t/2 P), valid only when P squared is the identity. That holds for the
// Pauli matrices, for their Kronecker products and for cos(phi) X + sin(phi) Y, which are the only
// arguments passed here. Example: rot(PX, PI/2) has r on the diagonal and -i r off it, which is
// the X1 entry checked below.
Eigen::MatrixXcd rot(const Eigen::MatrixXcd &pauli, double t) {
    return std::cos(t / 2) * Eigen::MatrixXcd::Identity(pauli.rows(), pauli.cols()) - I_UNIT * std::sin(t / 2) * pauli;
}

// Controlled form with the control on the most significant index bit: U fills rows and columns 2
// and 3, where that bit is 1, and the rest stays identity.
Eigen::MatrixXcd block_controlled(const Eigen::MatrixXcd &u) {
    Eigen::MatrixXcd m = Eigen::MatrixXcd::Identity(4, 4);
    m.block(2, 2, 2, 2) = u;
    return m;
}

// Global phase e^{ia} times RZ(b) RY(g) RZ(d), multiplied left to right. With all four angles zero
// it is the identity, which BuilderDetails relies on.
Eigen::MatrixXcd u4_reference(double a, double b, double g, double d) {
    return e_i(a) * rot(PZ, b) * rot(PY, g) * rot(PZ, d);
}

// Column 0 is (cos t/2, e^{ip} sin t/2) and the corner carries the phase p + l. U2 below reuses
// this with t fixed at PI/2.
Eigen::MatrixXcd u3_reference(double t, double p, double l) {
    return rows({{std::cos(t / 2), -e_i(l) * std::sin(t / 2)}, {e_i(p) * std::sin(t / 2), e_i(p + l) * std::cos(t / 2)}});
}

// The own-order matrix of a kind, built from its definition.
Eigen::MatrixXcd own_order_reference(GateType type, const std::vector<double> &p) {
    // Control on the most significant index bit: only rows 2 and 3 are exchanged.
    const Eigen::MatrixXcd cnot = rows({{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}});
    switch (type) {
    case GateType::P0: return rows({{1, 0}, {0, 0}});
    case GateType::P1: return rows({{0, 0}, {0, 1}});
    case GateType::I: return ID2;
    case GateType::X: return PX;
    case GateType::Y: return PY;
    case GateType::Z: return PZ;
    case GateType::X1: return rot(PX, PI / 2);
    case GateType::Y1: return rot(PY, PI / 2);
    case GateType::Z1: return rot(PZ, PI / 2);
    case GateType::H: return rows({{r, r}, {r, -r}});
    case GateType::T: return rows({{1, 0}, {0, e_i(PI / 4)}});
    case GateType::S: return rows({{1, 0}, {0, I_UNIT}});
    case GateType::P: case GateType::U1: return rows({{1, 0}, {0, e_i(p[0])}});
    case GateType::RX: return rot(PX, p[0]);
    case GateType::RY: return rot(PY, p[0]);
    case GateType::RZ: return rot(PZ, p[0]);
    // The rotation axis lies in the XY plane at angle p[1]. Its square is the identity, so rot
    // applies.
    case GateType::RPHI: return rot(std::cos(p[1]) * PX + std::sin(p[1]) * PY, p[0]);
    case GateType::U2: return u3_reference(PI / 2, p[0], p[1]);
    case GateType::U3: return u3_reference(p[0], p[1], p[2]);
    case GateType::U4: return u4_reference(p[0], p[1], p[2], p[3]);
    // A diagonal written as a vector and expanded with asDiagonal. Only the last basis state gets
    // 0.
    case GateType::P00: return Eigen::Vector4cd(1, 1, 1, 0).asDiagonal();
    case GateType::P11: return Eigen::Vector4cd(0, 0, 0, 1).asDiagonal();
    case GateType::CNOT: return cnot;
    case GateType::CZ: return Eigen::Vector4cd(1, 1, 1, -1).asDiagonal();
    case GateType::CU: return block_controlled(u4_reference(p[0], p[1], p[2], p[3]));
    case GateType::CP: return Eigen::Vector4cd(1, 1, 1, e_i(p[0])).asDiagonal();
    case GateType::RYY: return rot(kron(PY, PY), p[0]);
    case GateType::RXX: return rot(kron(PX, PX), p[0]);
    case GateType::RZZ: return rot(kron(PZ, PZ), p[0]);
    case GateType::RZX: return rot(kron(PX, PZ), p[0]);
    case GateType::ISWAP: return rows({{1, 0, 0, 0}, {0, 0, I_UNIT, 0}, {0, I_UNIT, 0, 0}, {0, 0, 0, 1}});
    case GateType::SQISWAP:
        return rows({{1, 0, 0, 0}, {0, r, I_UNIT * r, 0}, {0, I_UNIT * r, r, 0}, {0, 0, 0, 1}});
    case GateType::SWAP: return rows({{1, 0, 0, 0}, {0, 0, 1, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}});
    case GateType::TOFFOLI: {
        Eigen::MatrixXcd t = Eigen::MatrixXcd::Identity(8, 8);
        t.block(6, 6, 2, 2) = PX;
        return t;
    }
    // ADD_FAILURE records the failure without stopping the loop. The empty matrix then fails every
    // later comparison on shape.
    default: ADD_FAILURE() << "no reference for kind " << gate_type_value(type); return {};
    }
}

// One kind under test. qubits picks the target list in each test and must equal the matrix
// dimension as a power of two; params are sample angles.
struct KindCase {
    GateType type;
    std::size_t qubits;
    std::vector<double> params;
};

// Every kind with a matrix, with parameters where it takes them.
const std::vector<KindCase> &all_matrix_kinds() {
    // Function-local static: the table is built on first call and shared by every test after that.
    static const std::vector<KindCase> cases = {
        {GateType::P0, 1, {}},     {GateType::P1, 1, {}},      {GateType::I, 1, {}},       {GateType::X, 1, {}},
        {GateType::Y, 1, {}},      {GateType::Z, 1, {}},       {GateType::X1, 1, {}},      {GateType::Y1, 1, {}},
        {GateType::Z1, 1, {}},     {GateType::H, 1, {}},       {GateType::T, 1, {}},       {GateType::S, 1, {}},
        {GateType::P, 1, {0.7}},   {GateType::RX, 1, {0.7}},   {GateType::RY, 1, {-1.3}},  {GateType::RZ, 1, {2.1}},
        {GateType::RPHI, 1, {0.9, 0.4}}, {GateType::U1, 1, {1.1}}, {GateType::U2, 1, {0.3, -0.8}},
        {GateType::U3, 1, {0.5, 1.2, -0.6}}, {GateType::U4, 1, {0.2, 0.9, 1.4, -0.3}},
        {GateType::P00, 2, {}},    {GateType::P11, 2, {}},     {GateType::CNOT, 2, {}},    {GateType::CZ, 2, {}},
        {GateType::CU, 2, {0.2, 0.9, 1.4, -0.3}}, {GateType::CP, 2, {0.8}}, {GateType::RYY, 2, {0.6}},
        {GateType::RXX, 2, {1.7}}, {GateType::RZZ, 2, {-0.4}}, {GateType::RZX, 2, {1.3}},
        {GateType::ISWAP, 2, {}},  {GateType::SQISWAP, 2, {}}, {GateType::SWAP, 2, {}},    {GateType::TOFFOLI, 3, {}},
    };
    return cases;
}

// Eigen's Random draws from std::rand, so seeding it makes the matrix repeat from run to run for
// the same seed.
Eigen::MatrixXcd random_unitary(int dim, unsigned seed) {
    std::srand(seed);
    Eigen::MatrixXcd a = Eigen::MatrixXcd::Random(dim, dim);
    // The Q factor of a QR decomposition is unitary for any square input.
    Eigen::HouseholderQR<Eigen::MatrixXcd> qr(a);
    // householderQ returns an implicit sequence of reflections; multiplying by the identity turns
    // it into a dense matrix.
    return qr.householderQ() * Eigen::MatrixXcd::Identity(dim, dim);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Constant store and builders

TEST(GateMatrices, OwnOrderMatrixOfEveryKind) {
    // Each kind is checked three ways against the same reference: the free function, the bare gate
    // matrix, and matrix_not_expanded.
    for (const auto &c : all_matrix_kinds()) {
        const std::string name = gate_type_name(c.type);
        const Eigen::MatrixXcd expected = own_order_reference(c.type, c.params);
        EXPECT_TRUE(matrices_near(get_unitary_matrix(c.type, c.params), expected)) << name;
        Qubits targets;
        // Odd qubits 1, 3, 5 keep the targets distinct and non-adjacent, and control 40 lies far
        // outside them. The own-order matrix must not depend on any of them.
        for (std::size_t k = 0; k < c.qubits; ++k) targets.push_back(2 * k + 1);
        // The bare form ignores controls and the dagger flag.
        QGate g = gate_implementation.implement(c.type, targets, {40}, c.params);
        g.dagger_in_place();
        EXPECT_TRUE(matrices_near(g.matrix(false), expected)) << name;
        EXPECT_TRUE(matrices_near(g.matrix_not_expanded(), expected)) << name;
    }
}

TEST(GateMatrices, ExactConstantEntries) {
    const auto &s = constant_gate_matrices();
    // Equal addresses show that the store is a single shared instance, not rebuilt per call.
    EXPECT_EQ(&s, &constant_gate_matrices());
    // T's corner is checked bit for bit: the real and imaginary parts differ in their last digit.
    EXPECT_EQ(s.T(1, 1), cd(0.7071067811865476, 0.7071067811865475));
    EXPECT_EQ(s.H(1, 1), cd(-r, 0));
    EXPECT_EQ(s.X1(0, 1), cd(0, -r));
    EXPECT_EQ(s.Z1(0, 0), cd(r, -r));
    EXPECT_EQ(s.SQISWAP(1, 2), cd(0, r));
    // A tolerance of 0 demands exact entries.
    EXPECT_TRUE(matrices_near(s.P00, Eigen::Vector4cd(1, 1, 1, 0).asDiagonal().toDenseMatrix(), 0));
    EXPECT_EQ(s.TOFFOLI.rows(), 8);
    EXPECT_EQ(s.TOFFOLI(6, 7), cd(1, 0));
    EXPECT_EQ(s.TOFFOLI(6, 6), cd(0, 0));
}

TEST(GateMatrices, BuilderDetails) {
    // RX(pi): the diagonal is the library cosine of pi/2, not an exact zero.
    const Eigen::Matrix2cd rx = RX_matrix(PI);
    EXPECT_EQ(rx(0, 0), cd(std::cos(PI / 2), 0));
    // cos(PI/2) in double precision is about 6e-17, so a builder that wrote a literal zero would
    // fail here.
    EXPECT_NE(rx(0, 0).real(), 0.0);
    EXPECT_EQ(rx(0, 1), cd(0, -1));
    for (double t : {-2.0, 0.0, 0.3, 4.0}) {
        EXPECT_EQ(U1_matrix(t), P_matrix(t));
        Eigen::Matrix4cd cp = CP_matrix(t);
        EXPECT_EQ(cp(3, 3), e_i(t));
        // Overwriting the phase corner and comparing to the identity checks every other entry
        // exactly in one step.
        cp(3, 3) = 1.0;
        EXPECT_EQ(cp, Eigen::Matrix4cd::Identity());
    }
    // U2(0, pi) is H up to rounding, but not the stored H.
    const Eigen::Matrix2cd u2 = U2_matrix(0, PI);
    EXPECT_TRUE(matrices_near(u2, constant_gate_matrices().H, 1e-15));
    // The stored H uses the exact literals, while U2 computes them through cos, sin and polar. The
    // two agree within 1e-15 but are not equal.
    EXPECT_NE(u2, constant_gate_matrices().H);
    // In u3_reference with l = PI, entry (0, 1) is -e^{i PI} sin(PI/4); sin(PI) is not exactly 0,
    // so the imaginary part survives.
    EXPECT_NE(u2(0, 1).imag(), 0.0);
    EXPECT_EQ(U4_matrix(0, 0, 0, 0), Eigen::Matrix2cd::Identity());
    EXPECT_EQ(CU_matrix(0, 0, 0, 0), Eigen::Matrix4cd::Identity());
    // RZX is not symmetric in its qubits.
    const Eigen::Matrix4cd rzx = RZX_matrix(0.8);
    // RZ X at 0.8: half-angle 0.4. Basis 0 couples to basis 2, through the high bit, with -i sin
    // 0.4, and (0, 1) stays 0. So X acts on the high index bit and the matrix is not symmetric in
    // its qubits.
    EXPECT_EQ(rzx(0, 2), cd(0, -std::sin(0.4)));
    EXPECT_EQ(rzx(0, 1), cd(0, 0));
    // Low control: the control is bit 0 and X acts on bit 1, so states 1 and 3 are exchanged.
    EXPECT_TRUE(matrices_near(controlled_matrix_low_control(constant_gate_matrices().X),
                              rows({{1, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}, {0, 1, 0, 0}}), 0));
    const Eigen::Matrix2cd u = u4_reference(0.1, 0.2, 0.3, 0.4);
    EXPECT_TRUE(matrices_near(controlled_matrix_high_control(u), block_controlled(u), 0));
    // Fixes the number of entries in the one-argument builder table, so adding or removing one
    // fails here.
    EXPECT_EQ(make_gate_with_one_arg_functions().size(), 10u);
}

TEST(GateMatrices, ParametricKindsAreUnitaryOverAnglesTable) {
    // The angles cover negative values, zero, a tiny angle, multiples of pi and values beyond 2
    // pi, so no reduction of the angle is assumed.
    const std::vector<double> angles = {-7.0, -PI, -1.0, 0.0, 1e-9, 0.5, PI / 2, PI, 2.5, 2 * PI, 13.0};
    for (const auto &c : all_matrix_kinds()) {
        if (c.params.empty()) continue;
        for (double a : angles) {
            // Only one parameter is replaced at a time; the others keep the case's sample values.
            for (std::size_t which = 0; which < c.params.size(); ++which) {
                std::vector<double> p = c.params;
                p[which] = a;
                const Eigen::MatrixXcd m = get_unitary_matrix(c.type, p);
                const auto dim = m.rows();
                // Unitarity: U†U must be the identity within 1e-13.
                EXPECT_TRUE(matrices_near(m.adjoint() * m, Eigen::MatrixXcd::Identity(dim, dim), 1e-13))
                    << gate_type_name(c.type) << " angle " << a;
                EXPECT_TRUE(matrices_near(m, own_order_reference(c.type, p), 1e-13)) << gate_type_name(c.type);
            }
        }
    }
}

TEST(GateMatrices, ExtraParametersAreIgnored) {
    // RX reads only p[0]; the second value changes nothing.
    EXPECT_TRUE(matrices_near(get_unitary_matrix(GateType::RX, {0.5, 7.0}), rot(PX, 0.5)));
}

// ---------------------------------------------------------------------------------------------
// Ascending qubit order

TEST(AscendingOrder, EveryKindMatchesBasisStateReference) {
    // Each pair is listed in both orders and includes a gap (0, 5), so ordering is not confused
    // with adjacency.
    const std::vector<Qubits> two = {{1, 3}, {3, 1}, {0, 5}, {5, 0}};
    // Every permutation of {0, 1, 2}, plus two spread-out triples whose listed order is not
    // sorted.
    const std::vector<Qubits> three = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}, {4, 0, 2}, {3, 7, 5}};
    for (const auto &c : all_matrix_kinds()) {
        const Eigen::MatrixXcd own = own_order_reference(c.type, c.params);
        // One-qubit kinds have no order to test, so two single qubits suffice.
        const auto &orders = c.qubits == 1 ? std::vector<Qubits>{{0}, {6}} : c.qubits == 2 ? two : three;
        for (const auto &targets : orders) {
            const QGate g = gate_implementation.implement(c.type, targets, {}, c.params);
            // RZX keeps X on the higher qubit of an ascending pair: its second listed target
            // takes the X factor in this order.
            const Qubits ref_targets =
                c.type == GateType::RZX ? Qubits{targets[1], targets[0]} : targets;
            EXPECT_TRUE(matrices_near(g.matrix_expanded(), reference_on_qubits(own, ref_targets)))
                << gate_type_name(c.type) << " on " << targets[0] << (targets.size() > 1 ? "," + std::to_string(targets[1]) : "");
            // Tolerance 0: the free function and the gate's own expansion must produce identical
            // matrices.
            EXPECT_TRUE(matrices_near(get_unitary_matrix_order(g, c.params), g.matrix_expanded(), 0));
        }
    }
}

TEST(AscendingOrder, HandWorkedTwoQubitCases) {
    const Eigen::MatrixXcd control_high = rows({{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}});
    const Eigen::MatrixXcd control_low = rows({{1, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}, {0, 1, 0, 0}});
    // Targets (3, 1): in the sorted pair {1, 3}, qubit 3 is bit 1. It is the first listed target,
    // and so the control, which puts the control on the high bit.
    EXPECT_TRUE(matrices_near(CNOT(3, 1).matrix(true), control_high, 0));
    EXPECT_TRUE(matrices_near(CNOT(1, 3).matrix(true), control_low, 0));
    EXPECT_TRUE(matrices_near(CNOT(2, 2).matrix_expanded(), control_low, 0));

    const double t = 0.9, c = std::cos(t / 2), s = std::sin(t / 2);
    // m and p are -i sin(t/2) and +i sin(t/2), the off-diagonal values of exp(-i t/2 X⊗Z).
    const cd m(0, -s), p(0, s);
    // Z on qubit 0 (bit 0), X on qubit 1 (bit 1).
    const Eigen::MatrixXcd rzx_01 = rows({{c, 0, m, 0}, {0, c, 0, p}, {m, 0, c, 0}, {0, p, 0, c}});
    // Qubit 1 carries Z (bit 1) and qubit 0 carries X (bit 0). Rows with bit 1 set get +i sin, the
    // others -i sin.
    const Eigen::MatrixXcd rzx_10 = rows({{c, m, 0, 0}, {m, c, 0, 0}, {0, 0, c, p}, {0, 0, p, c}});
    const QGateImplementation impl;
    // Targets {0, 1}: by the rule above, X lands on the higher qubit, 1.
    EXPECT_TRUE(matrices_near(impl.implement(GateType::RZX, {0, 1}, {}, {t}).matrix(true), rzx_01));
    EXPECT_TRUE(matrices_near(impl.implement(GateType::RZX, {1, 0}, {}, {t}).matrix(true), rzx_10));
    EXPECT_TRUE(matrices_near(impl.implement(GateType::RZX, {1, 1}, {}, {t}).matrix_expanded(), rzx_10));

    // CU: the U4 block sits where the first listed target is 1.
    const std::vector<double> a = {0.3, -0.2, 1.1, 0.7};
    const Eigen::MatrixXcd u = u4_reference(a[0], a[1], a[2], a[3]);
    Eigen::MatrixXcd low = Eigen::MatrixXcd::Identity(4, 4);
    // Targets {0, 5}: the control is qubit 0 (bit 0), so U acts between states 1 and 3, where bit
    // 0 is 1, and qubit 5 (bit 1) selects U's row and column.
    low(1, 1) = u(0, 0); low(1, 3) = u(0, 1); low(3, 1) = u(1, 0); low(3, 3) = u(1, 1);
    EXPECT_TRUE(matrices_near(impl.implement(GateType::CU, {0, 5}, {}, a).matrix_expanded(), low));
    // Targets {5, 0}: the control is the higher qubit, giving the block layout of rows and columns
    // 2 and 3.
    EXPECT_TRUE(matrices_near(impl.implement(GateType::CU, {5, 0}, {}, a).matrix_expanded(), block_controlled(u)));
}

TEST(AscendingOrder, ToffoliOnPermutedQubits) {
    // Identity with two basis states exchanged: the full matrix of a Toffoli whose flipped pair is
    // a and b.
    auto swapped_identity = [](int a, int b) {
        Eigen::MatrixXcd m = Eigen::MatrixXcd::Identity(8, 8);
        m(a, a) = m(b, b) = 0;
        m(a, b) = m(b, a) = 1;
        return m;
    };
    const QGateImplementation impl;
    // Controls are the first two listed qubits; the flipped pair has both control bits set.
    EXPECT_TRUE(matrices_near(impl.implement(GateType::TOFFOLI, {2, 1, 0}, {}, {}).matrix(true), swapped_identity(6, 7), 0));
    // Controls 0 and 1 are bits 0 and 1 and the target is bit 2: states 011 (3) and 111 (7) are
    // exchanged.
    EXPECT_TRUE(matrices_near(impl.implement(GateType::TOFFOLI, {0, 1, 2}, {}, {}).matrix(true), swapped_identity(3, 7), 0));
    // Controls 0 and 2 set bits 0 and 2: states 101 (5) and 111 (7).
    EXPECT_TRUE(matrices_near(impl.implement(GateType::TOFFOLI, {0, 2, 1}, {}, {}).matrix(true), swapped_identity(5, 7), 0));
    // Sorted {4, 6, 9}: controls 9 and 4 are bits 2 and 0 and target 6 is bit 1, which gives the
    // same 5 and 7 as the line above.
    EXPECT_TRUE(matrices_near(impl.implement(GateType::TOFFOLI, {9, 4, 6}, {}, {}).matrix(true), swapped_identity(5, 7), 0));
}

TEST(AscendingOrder, OracleReadsFirstListedTargetAsLowBit) {
    const Eigen::MatrixXcd u2 = random_unitary(4, 11);
    Eigen::MatrixXcd exchanged = u2;
    // Swapping rows and columns 1 and 2 relabels the two index bits: the same operator with its
    // qubits exchanged.
    exchanged.row(1).swap(exchanged.row(2));
    exchanged.col(1).swap(exchanged.col(2));
    const QGate up = make_oracle_gate({1, 4}, u2);
    const QGate down = make_oracle_gate({4, 1}, u2);
    // Targets {1, 4} are already ascending with the first listed qubit as the low bit, so the
    // stored matrix is returned unchanged.
    EXPECT_TRUE(matrices_near(up.matrix(true), u2, 0));
    EXPECT_TRUE(matrices_near(up.matrix(false), u2, 0));
    EXPECT_TRUE(matrices_near(down.matrix(true), exchanged, 0));
    // matrix(false) returns the matrix as stored, whatever the target order.
    EXPECT_TRUE(matrices_near(down.matrix(false), u2, 0));
    EXPECT_TRUE(matrices_near(make_oracle_gate({2, 2}, u2).matrix_expanded(), exchanged, 0));

    const Eigen::MatrixXcd u1 = random_unitary(2, 5);
    EXPECT_TRUE(matrices_near(make_oracle_gate({3}, u1).matrix(true), u1, 0));

    // Three and four targets: listed target k is bit k of the stored matrix.
    for (const Qubits &targets : {Qubits{0, 1, 2}, Qubits{4, 2, 0}, Qubits{2, 0, 1}, Qubits{1, 6, 3, 0}}) {
        // Dimension 2^n for n targets. The same seed is used for every size.
        const Eigen::MatrixXcd u = random_unitary(1 << targets.size(), 3);
        // reference_on_qubits treats the first listed target as the high bit while an oracle
        // treats it as the low bit, so the list is reversed to line the two up.
        const Qubits reversed(targets.rbegin(), targets.rend());
        const QGate g = make_oracle_gate(targets, u);
        EXPECT_TRUE(matrices_near(g.matrix(true), reference_on_qubits(u, reversed))) << targets[0] << targets[1];
        EXPECT_TRUE(matrices_near(g.matrix(false), u, 0));
    }
}

TEST(AscendingOrder, ControlsAndDaggerPlayNoPart) {
    const QGate g = gate_implementation.implement(GateType::CU, {0, 3}, {1}, {0.1, 0.2, 0.3, 0.4});
    // Neither the dagger flag nor an empty control list changes matrix_expanded.
    EXPECT_TRUE(matrices_near(g.matrix_expanded(), g.dagger().matrix_expanded(), 0));
    EXPECT_TRUE(matrices_near(g.matrix_expanded(), g.control(Qubits{}).matrix_expanded(), 0));
}

// ---------------------------------------------------------------------------------------------
// Expanded form with controls and dagger

TEST(ExpandedForm, HandWorkedControlledCases) {
    const QGateImplementation impl;
    // Target 2, control 0: the control is bit 0, so states 1 and 3 are exchanged.
    EXPECT_TRUE(matrices_near(impl.implement(GateType::X, {2}, {0}, {}).matrix(true),
                              rows({{1, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}, {0, 1, 0, 0}}), 0));
    // Control 2 is the high bit: only states 2 and 3 are exchanged.
    EXPECT_TRUE(matrices_near(impl.implement(GateType::X, {0}, {2}, {}).matrix(true),
                              rows({{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}}), 0));
    // Target 3, controls 5 and 1 (either order): U on rows and columns 5 and 7.
    const Eigen::MatrixXcd u = random_unitary(2, 9);
    Eigen::MatrixXcd expected = Eigen::MatrixXcd::Identity(8, 8);
    // Sorted {1, 3, 5}: controls 1 and 5 are bits 0 and 2 and target 3 is bit 1. The active states
    // are 101 (5) and 111 (7).
    expected(5, 5) = u(0, 0); expected(5, 7) = u(0, 1); expected(7, 5) = u(1, 0); expected(7, 7) = u(1, 1);
    for (const Qubits &controls : {Qubits{5, 1}, Qubits{1, 5}}) {
        const QGate g = make_oracle_gate({3}, u).control(controls);
        EXPECT_TRUE(matrices_near(g.matrix(true), expected, 0));
    }
    // A daggered controlled S: the control block holds S†.
    const QGate cs = S(1).control(Qubits{0}).dagger();
    // S† is diag(1, -i). With the control on qubit 0 (bit 0) and the target on qubit 1 (bit 1), -i
    // lands at state 3.
    EXPECT_TRUE(matrices_near(cs.matrix(true), Eigen::Vector4cd(1, 1, 1, -I_UNIT).asDiagonal().toDenseMatrix(), 0));
}

TEST(ExpandedForm, EveryKindWithControlsAndDaggerMatchesReference) {
    // Indexed by KindCase::qubits. The unsorted targets are interleaved with controls {3, 0}, so
    // the expansion must sort all the qubits together.
    const std::vector<Qubits> targets_by_size = {{}, {4}, {4, 1}, {1, 4, 2}};
    const Qubits controls = {3, 0};
    for (const auto &c : all_matrix_kinds()) {
        // Projector kinds are left out of this controlled and daggered comparison.
        if (is_projector(c.type)) continue;
        const Qubits &targets = targets_by_size[c.qubits];
        const Qubits ref_targets = c.type == GateType::RZX ? Qubits{targets[1], targets[0]} : targets;
        const QGate g = gate_implementation.implement(c.type, targets, controls, c.params);
        const Eigen::MatrixXcd expected = reference_on_qubits(own_order_reference(c.type, c.params), ref_targets, controls);
        EXPECT_TRUE(matrices_near(g.matrix(true), expected)) << gate_type_name(c.type);
        // The daggered gate must give the adjoint of the whole controlled matrix, not just of the
        // target block.
        EXPECT_TRUE(matrices_near(g.dagger().matrix(true), expected.adjoint())) << gate_type_name(c.type);
        // Without controls the expanded form is the ascending-order matrix.
        const QGate bare = gate_implementation.implement(c.type, targets, {}, c.params);
        EXPECT_TRUE(matrices_near(bare.matrix(true), bare.matrix_expanded(), 0));
    }
}

TEST(ExpandedForm, MultiControlledUtility) {
    using GateUnitaryMatrixUtils::expand_target_bit_patterns;
    using GateUnitaryMatrixUtils::get_multi_controlled_unitary;
    // Each '0' position takes both values and each '1' stays fixed, in ascending order: "1010"
    // varies positions 1 and 3, giving four patterns.
    EXPECT_EQ(expand_target_bit_patterns("1010"), (std::vector<std::string>{"1010", "1011", "1110", "1111"}));
    EXPECT_EQ(expand_target_bit_patterns("11"), (std::vector<std::string>{"11"}));
    EXPECT_EQ(expand_target_bit_patterns("00"), (std::vector<std::string>{"00", "01", "10", "11"}));
    const Eigen::MatrixXcd u = random_unitary(4, 21);
    // With no controls the result is U itself, exactly.
    EXPECT_TRUE(matrices_near(get_multi_controlled_unitary(u, {}, {2, 7}), u, 0));
}

TEST(ExpandedForm, MultiControlledRefusals) {
    using GateUnitaryMatrixUtils::get_multi_controlled_unitary;
    // The error line must carry the fully qualified function name.
    const std::string fn = "Arvane3::GateUnitaryMatrixUtils::get_multi_controlled_unitary";
    struct Case { Eigen::MatrixXcd u; Qubits controls, targets; std::string message; };
    // Controls do not count toward U's size; repeated qubits are refused whether they repeat
    // within the controls, within the targets, or across the two; 40 controls exceed the limit.
    const std::vector<Case> cases = {
        {Eigen::MatrixXcd::Zero(2, 3), {}, {0}, "matrix U not square"},
        {Eigen::MatrixXcd::Identity(4, 4), {}, {0}, "matrix U size does not match the target qubits"},
        {Eigen::MatrixXcd::Identity(4, 4), {1}, {0}, "matrix U size does not match the target qubits"},
        {Eigen::MatrixXcd::Identity(2, 2), {}, {0, 1}, "matrix U size does not match the target qubits"},
        {Eigen::MatrixXcd::Identity(2, 2), {0}, {0}, "control and target qubits must be distinct"},
        {Eigen::MatrixXcd::Identity(2, 2), {1, 1}, {0}, "control and target qubits must be distinct"},
        {Eigen::MatrixXcd::Identity(4, 4), {}, {3, 3}, "control and target qubits must be distinct"},
        {Eigen::MatrixXcd::Identity(2, 2), Qubits(40, 0), {0}, "too many qubits for a controlled matrix"},
    };
    for (const auto &c : cases) {
        // catch_error also captures stderr, so both the message and the logged line can be
        // checked.
        const auto e = catch_error<std::runtime_error>([&] { get_multi_controlled_unitary(c.u, c.controls, c.targets); });
        EXPECT_EQ(e.message, c.message);
        // Only the square check has a fixed place in the error line; the others keep the source's own.
        const bool fixed = c.message == "matrix U not square";
        EXPECT_TRUE(is_error_line(e.stderr_text, fixed ? "GateUnitaryMatrixUtils" : "GateUnitaryMatrixUtils.cpp", fn,
                                  c.message));
    }
    // A gate whose kind needs more targets than it lists is refused, not written out of bounds.
    const QGate one_target_swap = gate_implementation.implement(GateType::SWAP, {0}, {}, {});
    // The expansion reports the size mismatch instead of indexing past the single target.
    EXPECT_EQ(catch_error<std::runtime_error>([&] { one_target_swap.matrix(true); }).message,
              "matrix U size does not match the target qubits");
}

// ---------------------------------------------------------------------------------------------
// Refusals

TEST(GateMatrixRefusals, KindsWithoutMatrix) {
    // Each value is cast directly to GateType, including negatives, so refusal cannot depend on
    // the enum naming the value.
    const std::vector<int> refused = {-2, -1, 12, 28, 38, 45, 46, 48, 52, 53, 54, 56, 57, -3};
    for (const int v : refused) {
        const std::string msg = "invalid gate type : " + std::to_string(v);
        // Four parameters are passed so that the refusal comes from the kind, not from a missing
        // parameter.
        auto e = catch_error<std::runtime_error>([&] { get_unitary_matrix(static_cast<GateType>(v), {1, 2, 3, 4}); });
        EXPECT_EQ(e.message, msg);
        EXPECT_TRUE(is_error_line(e.stderr_text, "GateUnitaryMatrix", "Arvane3::get_unitary_matrix", msg));

        QGate g = RX(0, 0.1);
        // The gate is built as RX and only its type is then overwritten, so construction succeeds
        // and only the matrix calls see the bad kind.
        g.set_gate_type(static_cast<GateType>(v));
        e = catch_error<std::runtime_error>([&] { get_unitary_matrix_order(g, {1, 2, 3, 4}); });
        EXPECT_EQ(e.message, msg);
        EXPECT_TRUE(is_error_line(e.stderr_text, "GateUnitaryMatrix", "Arvane3::get_unitary_matrix_order", msg));

        if (v == 28) {
            // MS passes the gate's own checks and is refused by the matrix routines.
            EXPECT_EQ(catch_error<std::runtime_error>([&] { g.matrix(false); }).message, "invalid gate type : 28");
            EXPECT_EQ(catch_error<std::runtime_error>([&] { g.matrix(true); }).message, "invalid gate type : 28");
            continue;
        }
        e = catch_error<std::runtime_error>([&] { g.matrix(true); });
        // The expanded form's message omits the kind value, while the bare form appends it.
        EXPECT_EQ(e.message, "QGate::matrix() error gate identifier.");
        EXPECT_TRUE(is_error_line(e.stderr_text, "QGate", "Arvane3::QGate::matrix_expanded",
                                  "QGate::matrix() error gate identifier."));
        const std::string bare = "QGate::matrix() error gate identifier : " + std::to_string(v);
        e = catch_error<std::runtime_error>([&] { g.matrix(false); });
        EXPECT_EQ(e.message, bare);
        EXPECT_TRUE(is_error_line(e.stderr_text, "QGate", "Arvane3::QGate::matrix_not_expanded", bare));
    }
    // ORACLE has no fixed matrix, so the kind-based lookup refuses it with its own value in the
    // message.
    const auto e = catch_error<std::runtime_error>([] { get_unitary_matrix(GateType::ORACLE, {}); });
    EXPECT_EQ(e.message, "invalid gate type : 36");
}

TEST(GateMatrixRefusals, TooFewParametersOrTargets) {
    struct Case { GateType type; Qubits targets; std::vector<double> params; std::string message; };
    // Each case passes one parameter, or more, fewer than its kind needs. Both matrix forms must
    // refuse with the same message.
    const std::vector<Case> cases = {
        {GateType::RX, {0}, {}, "too few parameters for gate type : 14"},
        {GateType::RPHI, {0}, {0.1}, "too few parameters for gate type : 17"},
        {GateType::U2, {0}, {0.1}, "too few parameters for gate type : 19"},
        {GateType::U3, {0}, {0.1, 0.2}, "too few parameters for gate type : 20"},
        {GateType::U4, {0}, {0.1, 0.2, 0.3}, "too few parameters for gate type : 21"},
        {GateType::CU, {0, 1}, {0.1, 0.2, 0.3}, "too few parameters for gate type : 26"},
        {GateType::RZX, {0, 1}, {}, "too few parameters for gate type : 32"},
    };
    for (const auto &c : cases) {
        const QGate g = gate_implementation.implement(c.type, c.targets, {}, c.params);
        auto e = catch_error<std::runtime_error>([&] { g.matrix(false); });
        EXPECT_EQ(e.message, c.message);
        // Here the logged file token ends in ".cpp", unlike the kind refusals above. is_error_line
        // matches the token exactly.
        EXPECT_TRUE(is_error_line(e.stderr_text, "GateUnitaryMatrix.cpp", "Arvane3::get_unitary_matrix", c.message));
        e = catch_error<std::runtime_error>([&] { g.matrix(true); });
        EXPECT_EQ(e.message, c.message);
        EXPECT_TRUE(is_error_line(e.stderr_text, "GateUnitaryMatrix.cpp", "Arvane3::get_unitary_matrix_order", c.message));
    }
    // Parameters are complete and only targets are short, so the target check alone fires.
    const std::vector<Case> short_targets = {
        {GateType::CNOT, {0}, {}, "too few target qubits for gate type : 24"},
        {GateType::CU, {1}, {0.1, 0.2, 0.3, 0.4}, "too few target qubits for gate type : 26"},
        {GateType::RZX, {1}, {0.1}, "too few target qubits for gate type : 32"},
        {GateType::TOFFOLI, {0, 1}, {}, "too few target qubits for gate type : 37"},
    };
    for (const auto &c : short_targets) {
        const QGate g = gate_implementation.implement(c.type, c.targets, {}, c.params);
        const auto e = catch_error<std::runtime_error>([&] { g.matrix_expanded(); });
        EXPECT_EQ(e.message, c.message);
        EXPECT_TRUE(is_error_line(e.stderr_text, "GateUnitaryMatrix.cpp", "Arvane3::get_unitary_matrix_order", c.message));
        // The own-order matrix does not read the targets.
        EXPECT_NO_THROW(g.matrix(false));
    }
}

TEST(GateMatrices, ConcurrentRequestsAgree) {
    // Gates of one, two and three qubits, plus the asymmetric RZ X, so shared state behind any
    // matrix form would show up as a mismatch.
    const std::vector<QGate> gates = {RX(0, 0.4), CNOT(2, 0), gate_implementation.implement(GateType::TOFFOLI, {1, 2, 0}, {}, {}),
                                      gate_implementation.implement(GateType::RZX, {3, 1}, {}, {0.2})};
    std::vector<Eigen::MatrixXcd> expected;
    // Expected values are computed on one thread before any concurrency starts.
    for (const auto &g : gates) expected.push_back(g.matrix(true));
    std::vector<std::thread> pool;
    // One counter per thread, so no counter is written by two threads.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t)
        pool.emplace_back([&, t] {
            for (int k = 0; k < 200; ++k)
                for (std::size_t i = 0; i < gates.size(); ++i)
                    if (gates[i].matrix(true) != expected[i] || gates[i].matrix(false).rows() == 0) ++mismatches[t];
        });
    // All threads are joined before the counters are read.
    for (auto &th : pool) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}
