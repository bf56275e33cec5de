// Multi-controlled synthesis: every routine exact, global phase included, for 0 to 6 controls,
// against a dense product of hand-written gate matrices.
#include "DenseProduct.h"
#include "Transpiler/MultiControlled.h"

#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

using namespace Arvane3;
using namespace ttest;

namespace {

using cplx = std::complex<double>;

// Controls and target in an unsorted order over eight qubits.
const Qubits all_controls = {5, 0, 3, 7, 2, 6};
// The target lies outside all_controls, so any prefix of those controls plus the target gives
// distinct qubits, and qubits 1, 8 and 9 stay free to serve as v-chain ancillas.
constexpr std::size_t target = 4;

// Takes the first k of the six listed controls, so k must be at most 6; k = 0 gives an empty list,
// which tests the uncontrolled case.
Qubits first_controls(std::size_t k) { return Qubits(all_controls.begin(), all_controls.begin() + k); }

// The target goes last; this list fixes the qubit order in which both dense matrices of a
// comparison are built.
Qubits qubits_of(const Qubits &controls) {
    Qubits q = controls;
    q.push_back(target);
    return q;
}

// Takes the largest entrywise difference with no phase factored out, so a synthesis that is right
// only up to global phase fails here.
double exact_distance(const std::vector<QGate> &gates, const MatrixXcd &local, const Qubits &controls) {
    const Qubits q = qubits_of(controls);
    return (output_unitary(gates, q) - controlled_matrix(local, {target}, controls, q)).cwiseAbs().maxCoeff();
}

// Eigen's comma initialiser fills row by row: a and b form the first row, c and d the second.
MatrixXcd mat2(cplx a, cplx b, cplx c, cplx d) {
    MatrixXcd m(2, 2);
    m << a, b, c, d;
    return m;
}

// Takes the list by value because adjoint_gate_list rewrites its argument in place; the caller's
// list is left untouched.
std::vector<QGate> adjoint_of(std::vector<QGate> gates) {
    adjoint_gate_list(gates);
    return gates;
}

// Order-sensitive structural equality: gate kind, dagger flag, qubits and parameters must all
// match exactly, doubles included.
bool same_gates(const std::vector<QGate> &a, const std::vector<QGate> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].gate_type() != b[i].gate_type() || a[i].is_dagger() != b[i].is_dagger() ||
            a[i].qubits() != b[i].qubits() || a[i].parameters() != b[i].parameters())
            return false;
    }
    return true;
}

const MatrixXcd pauli_x = mat2(0, 1, 1, 0);

} // namespace

// X is its own inverse, so the daggered request must give the same matrix; the same_gates check
// further requires it to be the gate-by-gate adjoint of the plain list.
TEST(MultiControlled, McxIsExactForZeroToSixControlsBothWays) {
    for (std::size_t k = 0; k <= 6; ++k) {
        for (bool dagger : {false, true}) {
            SCOPED_TRACE("controls " + std::to_string(k) + (dagger ? " dagger" : ""));
            const Qubits c = first_controls(k);
            const auto gates = mcx_gates(X(target).set_dagger(dagger), c, target);
            EXPECT_TRUE(all_at_most_two_qubits(gates));
            EXPECT_LT(exact_distance(gates, pauli_x, c), 1e-10);
            if (k == 2) { EXPECT_EQ(gates.size(), 15u); }
            if (k == 3) { EXPECT_EQ(gates.size(), 31u); }
            if (dagger) { EXPECT_TRUE(same_gates(gates, adjoint_of(mcx_gates(X(target), c, target)))); }
        }
    }
}

// With the usual RZ(θ) = diag(e^{−iθ/2}, e^{iθ/2}), the controlled RZ(π) gives diag(−i, i) on the
// control's 1 branch, and P(π/2) on the control multiplies that branch by i, giving Z; H Z H = X,
// so the four gates are exactly CNOT, phase included.
TEST(MultiControlled, McxWithOneControlIsHadamardFramedPhase) {
    const auto gates = mcx_gates(X(1), {0}, 1);
    ASSERT_EQ(gates.size(), 4u);
    EXPECT_EQ(gates[0].gate_type(), GateType::H);
    EXPECT_EQ(gates[1].gate_type(), GateType::RZ);
    EXPECT_EQ(gates[1].control_qubits(), Qubits{0});
    EXPECT_DOUBLE_EQ(gates[1].parameters()[0], M_PI);
    EXPECT_EQ(gates[2].gate_type(), GateType::P);
    EXPECT_EQ(gates[2].target_qubits(), Qubits{0});
    EXPECT_DOUBLE_EQ(gates[2].parameters()[0], M_PI / 2);
    EXPECT_EQ(gates[3].gate_type(), GateType::H);
}

// The dagger flag negates the angle. The parameter of the last gate is checked only for undaggered
// gates: with k = 3 it must be 0.731 / 8 = 0.091375.
TEST(MultiControlled, McphaseIsExactForZeroToSixControls) {
    const double theta = 0.731;
    for (std::size_t k = 0; k <= 6; ++k) {
        for (bool dagger : {false, true}) {
            SCOPED_TRACE("controls " + std::to_string(k) + (dagger ? " dagger" : ""));
            const Qubits c = first_controls(k);
            const auto gates = mcphase_gates(P(target, theta).set_dagger(dagger), c, target);
            EXPECT_TRUE(all_at_most_two_qubits(gates));
            const double angle = dagger ? -theta : theta;
            EXPECT_LT(exact_distance(gates, mat2(1, 0, 0, std::exp(cplx(0, angle))), c), 1e-10);
            if (k == 0) {
                ASSERT_EQ(gates.size(), 1u);
                EXPECT_EQ(gates[0].gate_type(), GateType::P);
            } else if (!dagger) {
                // The last gate is the remaining phase θ/2^k; the deepest rotation has θ/2^(k−1).
                EXPECT_DOUBLE_EQ(gates.back().parameters()[0], theta / std::ldexp(1.0, static_cast<int>(k)));
            }
        }
    }
}

// The controlled rotation is built with its controls stored on the gate and compared against the
// uncontrolled rotation's hand matrix, used as the local 2x2 block.
TEST(MultiControlled, Mcsu2RotationsAreExactForZeroToSixControls) {
    const double theta = 1.137;
    for (GateType kind : {GateType::RX, GateType::RY, GateType::RZ}) {
        for (std::size_t k = 0; k <= 6; ++k) {
            SCOPED_TRACE(gate_type_name(kind) + " controls " + std::to_string(k));
            const Qubits c = first_controls(k);
            const QGate u = gate_implementation.implement(kind, {target}, c, {theta});
            const auto gates = mcsu2_gates(u, static_cast<int>(k), c, target);
            EXPECT_TRUE(all_at_most_two_qubits(gates));
            EXPECT_LT(exact_distance(gates, hand_matrix(QGate(kind, {0}, {theta})), c), 1e-10);
            if (k < 2) {
                // Fewer than two controls: the gate itself, stored controls included.
                ASSERT_EQ(gates.size(), 1u);
                EXPECT_EQ(gates[0].control_qubits(), c);
            }
        }
    }
}

TEST(MultiControlled, Mcsu2MatricesWithARealDiagonal) {
    const double x = 0.83, phi = 1.9;
    const cplx a(std::cos(x), 0), b = std::polar(std::sin(x), phi);
    const MatrixXcd real_main = mat2(a, -std::conj(b), b, std::conj(a));
    const cplx a2 = std::polar(std::cos(x), phi), b2(std::sin(x), 0);
    const MatrixXcd real_side = mat2(a2, -b2, b2, std::conj(a2));
    const MatrixXcd minus_one = mat2(-1, 0, 0, -1);  // z = −1: S = diag(1, i)
    for (const MatrixXcd &m : {real_main, real_side, minus_one}) {
        for (std::size_t k : {2u, 3u, 4u, 5u}) {
            const Qubits c = first_controls(k);
            const auto gates = mcsu2_gates(make_oracle_gate({target}, m), static_cast<int>(k), c, target);
            EXPECT_TRUE(all_at_most_two_qubits(gates));
            EXPECT_LT(exact_distance(gates, m, c), 1e-10) << "controls " << k << "\n" << m;
        }
    }
}

// The first matrix, Pauli X, has determinant −1. The second has determinant 1, but its entries
// carry phases 0.5 and 1.2, so neither diagonal is real; each case must throw with its exact
// message.
TEST(MultiControlled, Mcsu2RefusesMatricesItCannotTake) {
    const Qubits c = first_controls(3);
    try {
        mcsu2_gates(make_oracle_gate({target}, mat2(0, 1, 1, 0)), 3, c, target);
        FAIL() << "determinant -1 accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Unitary must have determinant 1.");
    }
    const cplx a = std::polar(std::cos(0.4), 0.5), b = std::polar(std::sin(0.4), 1.2);
    try {
        mcsu2_gates(make_oracle_gate({target}, mat2(a, -std::conj(b), b, std::conj(a))), 3, c, target);
        FAIL() << "no real diagonal accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Matrix must have one real diagonal.");
    }
}

// Random 2x2 unitaries from a fixed seed carry an arbitrary global phase, which the comparison
// still requires to match; the daggered case is compared with the adjoint.
TEST(MultiControlled, Mcu2IsExactWithPhaseForZeroToSixControls) {
    std::mt19937_64 rng(7);
    for (std::size_t k = 0; k <= 6; ++k) {
        for (bool dagger : {false, true}) {
            SCOPED_TRACE("controls " + std::to_string(k) + (dagger ? " dagger" : ""));
            const MatrixXcd m = random_unitary(2, rng);
            const Qubits c = first_controls(k);
            const auto gates = mcu2_gates(make_oracle_gate({target}, m).set_dagger(dagger), c, target);
            EXPECT_TRUE(all_at_most_two_qubits(gates));
            EXPECT_LT(exact_distance(gates, dagger ? MatrixXcd(m.adjoint()) : m, c), 1e-9);
        }
    }
    // A controlled identity needs no gates at all.
    EXPECT_TRUE(mcu2_gates(QGate(GateType::I, {target}, {}), first_controls(2), target).empty());
}

// Four controls use two ancillas and five use three, none of them a control or the target; the
// gate counts are pinned at 68 and 88.
TEST(MultiControlled, VchainRestoresDirtyAncillasExactly) {
    // X on the target under four and five controls; the ancillas may hold any state, so the
    // whole unitary must be the multi-controlled X times the identity on them.
    for (int n : {4, 5}) {
        const Qubits c = first_controls(static_cast<std::size_t>(n));
        const Qubits ancillas = n == 4 ? Qubits{1, 8} : Qubits{1, 8, 9};
        const auto gates = mcx_vchain(n, c, ancillas, target).gate_operations(false);
        EXPECT_EQ(gates.size(), n == 4 ? 68u : 88u);
        EXPECT_TRUE(all_at_most_two_qubits(gates));
        Qubits q = qubits_of(c);
        q.insert(q.end(), ancillas.begin(), ancillas.end());
        const double d =
            (output_unitary(gates, q) - controlled_matrix(pauli_x, {target}, c, q)).cwiseAbs().maxCoeff();
        EXPECT_LT(d, 1e-10) << "controls " << n;
    }
    // Up to three controls, no ancillas are passed, and the result must still be exact.
    for (int n : {1, 2, 3}) {
        const Qubits c = first_controls(static_cast<std::size_t>(n));
        EXPECT_LT(exact_distance(mcx_vchain(n, c, {}, target).gate_operations(false), pauli_x, c), 1e-10);
    }
    // The count argument must equal the number of controls given; three against two throws.
    try {
        mcx_vchain(3, first_controls(2), {}, target);
        FAIL() << "count and controls disagree";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Decompose error!!!!!!!!");
    }
}

// ccx_network appends to the vector it is given, here with controls 3 and 0 and target 2;
// c3x_circuit takes its last qubit as the target and the three before it as controls.
TEST(MultiControlled, FixedToffoliNetworks) {
    std::vector<QGate> ccx;
    ccx_network(ccx, 3, 0, 2);
    EXPECT_EQ(ccx.size(), 15u);
    const Qubits q3 = {3, 0, 2};
    EXPECT_LT((output_unitary(ccx, q3) - controlled_matrix(pauli_x, {2}, {3, 0}, q3)).cwiseAbs().maxCoeff(), 1e-12);
    const auto c3x = c3x_circuit({6, 1, 3, 0}).gate_operations(false);
    EXPECT_EQ(c3x.size(), 31u);
    const Qubits q4 = {6, 1, 3, 0};
    EXPECT_LT((output_unitary(c3x, q4) - controlled_matrix(pauli_x, {0}, {6, 1, 3}, q4)).cwiseAbs().maxCoeff(),
              1e-12);
}
