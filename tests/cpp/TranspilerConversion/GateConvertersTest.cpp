// Every converter against the matrix of its source gate, over a table of angles and both qubit
// orders, plus the exact outputs of the special-angle cases.
#include "ConversionReference.h"

#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"
#include "Transpiler/GateConverters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

using namespace Arvane3;
using ctest::equal_up_to_phase;
using ctest::product_unitary;
using ctest::Qubits;

namespace {

constexpr double kPi = 3.141592653589793;

/// Random angles, the special angles of the converters' case tables, just off one of them, and
/// just below a full turn.
const std::vector<double> &angle_table() {
    static const std::vector<double> table = {0.8731,  -2.4153,      0.0,        kPi / 2,    -kPi / 2,
                                              kPi,     3 * kPi / 2,  2 * kPi,    kPi / 2 + 1e-7,
                                              2 * kPi - 1e-9};
    return table;
}

/// Calls f with every tuple of n angles drawn from the table.
void for_each_angle_tuple(int n, const std::function<void(const std::vector<double> &)> &f) {
    const auto &table = angle_table();
    std::vector<std::size_t> index(n, 0);
    std::vector<double> angles(n);
    while (true) {
        for (int k = 0; k < n; ++k) angles[k] = table[index[k]];
        f(angles);
        int k = 0;
        while (k < n && ++index[k] == table.size()) index[k++] = 0;
        if (k == n) return;
    }
}

std::string describe(const ctest::Row &row, const std::vector<double> &angles, std::uint64_t q0, std::uint64_t q1) {
    std::string s = "row " + std::to_string(row.number) + " on (" + std::to_string(q0) + ", " + std::to_string(q1) + ") angles";
    for (double a : angles) s += " " + std::to_string(a);
    return s;
}

/// The converters treat an angle within 1e-6 of a special angle as that angle, so an angle just
/// off one (π/2 + 1e-7) is converted with an error of about half the offset per angle.
double tolerance_for(const std::vector<double> &angles) {
    const bool snapped = std::any_of(angles.begin(), angles.end(), [](double a) { return a == kPi / 2 + 1e-7; });
    return snapped ? 2e-7 : 1e-8;
}

/// Runs the row's converter on the source gate and checks the output: listed kinds only, new
/// gates without controls or dagger, on the source's qubits, and the source's unitary.
void check_row(const ctest::Row &row, const std::vector<double> &angles, std::uint64_t q0, std::uint64_t q1) {
    SCOPED_TRACE(describe(row, angles, q0, q1));
    const ctest::SourceGate source = ctest::make_source(row.source, angles, q0, q1);
    const std::vector<QGate> out = row.converter(source.input);
    const Qubits space = ctest::sorted_qubits(source.reference);
    for (const QGate &g : out) {
        ASSERT_TRUE(row.targets.count(g.gate_type())) << "unlisted kind " << gate_type_value(g.gate_type());
        ASSERT_TRUE(g.control_qubits().empty());
        ASSERT_FALSE(g.is_dagger());
    }
    ASSERT_TRUE(equal_up_to_phase(product_unitary(out, space), source.reference.matrix(true), tolerance_for(angles)));
}

} // namespace

TEST(GateConverters, EveryRowKeepsTheUnitaryOverTheAngleTable) {
    for (const ctest::Row &row : ctest::registration_rows()) {
        for_each_angle_tuple(ctest::angle_count(row.source), [&](const std::vector<double> &angles) {
            if (ctest::is_two_qubit(row.source)) {
                check_row(row, angles, 1, 3);  // control (first qubit) below the target
                check_row(row, angles, 3, 1);  // control above the target
                check_row(row, angles, 0, 1);
            } else {
                check_row(row, angles, 2, 2);
            }
        });
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(GateConverters, ConvertersIgnoreTheDaggerFlag) {
    for (const ctest::Row &row : ctest::registration_rows()) {
        SCOPED_TRACE("row " + std::to_string(row.number));
        const ctest::SourceGate source = ctest::make_source(row.source, {0.3, 1.1, -0.7, 2.2}, 4, 2);
        const std::vector<QGate> plain = row.converter(source.input);
        const std::vector<QGate> daggered = row.converter(source.input.dagger());
        const Qubits space = ctest::sorted_qubits(source.reference);
        ASSERT_EQ(plain.size(), daggered.size());
        EXPECT_TRUE(equal_up_to_phase(product_unitary(daggered, space), product_unitary(plain, space), 1e-12));
    }
}

// ---- Exact outputs ---------------------------------------------------------------------------

namespace {

struct Expected {
    GateType kind;
    Qubits qubits;
    std::vector<double> params;
};

void expect_gates(const std::vector<QGate> &out, const std::vector<Expected> &expected) {
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE("gate " + std::to_string(i));
        EXPECT_EQ(out[i].gate_type(), expected[i].kind);
        EXPECT_EQ(out[i].qubits(), expected[i].qubits);
        const std::vector<double> p = out[i].parameters();
        ASSERT_EQ(p.size(), expected[i].params.size());
        for (std::size_t k = 0; k < p.size(); ++k) EXPECT_NEAR(p[k], expected[i].params[k], 1e-12);
    }
}

const GateType kRZ = GateType::RZ, kX1 = GateType::X1, kRX = GateType::RX;

} // namespace

TEST(GateConverters, RotationAboutXSpecialAngles) {
    for (double full_turn : {2 * kPi, -2 * kPi, 0.0}) EXPECT_TRUE(translate_rx_to_rz_x1(RX(5, full_turn)).empty());
    expect_gates(translate_rx_to_rz_x1(RX(5, kPi / 2 + 1e-7)), {{kX1, {5}, {}}});
    expect_gates(translate_rx_to_rz_x1(RX(5, -kPi / 2)), {{kRZ, {5}, {-kPi}}, {kX1, {5}, {}}, {kRZ, {5}, {-kPi}}});
    expect_gates(translate_rx_to_rz_x1(RX(5, kPi)), {{kX1, {5}, {}}, {kX1, {5}, {}}});
    expect_gates(translate_rx_to_rz_x1(RX(5, 0.4)),
                 {{kRZ, {5}, {kPi / 2}}, {kX1, {5}, {}}, {kRZ, {5}, {0.4 + kPi}}, {kX1, {5}, {}}, {kRZ, {5}, {5 * kPi / 2}}});
}

TEST(GateConverters, RotationAboutYSpecialAngles) {
    EXPECT_TRUE(translate_ry_to_rz_x1(RY(1, 0.0)).empty());
    expect_gates(translate_ry_to_rz_x1(RY(1, kPi)), {{kRZ, {1}, {-kPi}}, {kX1, {1}, {}}, {kX1, {1}, {}}});
    expect_gates(translate_ry_to_rz_x1(RY(1, 0.3)),
                 {{kRZ, {1}, {-kPi}}, {kX1, {1}, {}}, {kRZ, {1}, {kPi - 0.3}}, {kX1, {1}, {}}});
    // Just below a full turn is not the zero case: the general rule applies.
    EXPECT_EQ(translate_ry_to_rz_x1(RY(1, 2 * kPi - 1e-9)).size(), 4u);
}

TEST(GateConverters, U3IntoRzAndRx) {
    // θ = 0: one RZ by the sum of the reduced angles.
    expect_gates(translate_u3_to_rz_rx(U3(0, 0.0, -0.5, 7.0)), {{kRZ, {0}, {std::fmod(7.0, 2 * kPi) + (2 * kPi - 0.5)}}});
    expect_gates(translate_u3_to_rz_rx(U3(0, kPi, 0.0, kPi)), {{kRZ, {0}, {kPi}}, {kRX, {0}, {kPi}}, {kRZ, {0}, {kPi}}});
    // The general case: RZ, RX(π/2), RZ, RX(π/2), RZ.
    const std::vector<QGate> general = translate_u3_to_rz_rx(U3(0, 1.0, 2.0, 3.0));
    expect_gates(general, {{kRZ, {0}, {3.0}}, {kRX, {0}, {kPi / 2}}, {kRZ, {0}, {1.0 + kPi}}, {kRX, {0}, {kPi / 2}},
                           {kRZ, {0}, {2.0 + kPi}}});
    // The equatorial rotations of the RPHI form are RPHI(x, 0).
    const std::vector<QGate> rphi = translate_u3_to_rphi_rz(U3(0, 1.0, 2.0, 3.0));
    ASSERT_EQ(rphi.size(), 5u);
    EXPECT_EQ(rphi[1].gate_type(), GateType::RPHI);
    EXPECT_EQ(rphi[1].parameters(), (std::vector<double>{kPi / 2, 0.0}));
}

TEST(GateConverters, FixedAnglesOfSimpleRows) {
    expect_gates(translate_x_to_rx(X(3)), {{kRX, {3}, {kPi}}});
    expect_gates(translate_y_to_ry(Y(3)), {{GateType::RY, {3}, {kPi}}});
    expect_gates(translate_t_to_u1(T(3)), {{GateType::U1, {3}, {kPi / 4}}});
    expect_gates(translate_u3_to_u4(U3(3, 0.1, 0.2, 0.3)), {{GateType::U4, {3}, {0.0, 0.2, 0.1, 0.3}}});
    expect_gates(translate_h_to_u2(H(3)), {{GateType::U2, {3}, {0.0, kPi}}});
}

TEST(GateConverters, ControlledU2IsControlledU3AtHalfPi) {
    QGate cu2 = gate_implementation.implement(GateType::U2, {2}, {6}, {0.4, -1.3});
    cu2.set_gate_type(GateType::GATE_TYPE_51);
    QGate cu3 = gate_implementation.implement(GateType::U3, {2}, {6}, {kPi / 2, 0.4, -1.3});
    cu3.set_gate_type(GateType::GATE_TYPE_52);
    const std::vector<QGate> a = translate_cu2_to_cx_u1_u3(cu2);
    const std::vector<QGate> b = translate_cu3_to_cx_u1_u3(cu3);
    ASSERT_EQ(a.size(), 6u);
    ASSERT_EQ(b.size(), 6u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].gate_type(), b[i].gate_type());
        EXPECT_EQ(a[i].qubits(), b[i].qubits());
        EXPECT_EQ(a[i].parameters(), b[i].parameters());
    }
}

TEST(GateConverters, SqiswapLayout) {
    const std::vector<QGate> out = translate_sqiswap_to_cz_rz_x1(gate_implementation.implement(GateType::SQISWAP, {4, 1}, {}, {}));
    ASSERT_EQ(out.size(), 20u);
    for (std::size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE("gate " + std::to_string(i + 1));
        if (i == 4 || i == 13) {
            EXPECT_EQ(out[i].gate_type(), GateType::CZ);
            EXPECT_EQ(out[i].qubits(), (Qubits{4, 1}));
            continue;
        }
        ASSERT_TRUE(out[i].gate_type() == kRZ || out[i].gate_type() == kX1);
        if (out[i].gate_type() == kRZ) {
            const double quarters = out[i].parameters()[0] / (kPi / 4);
            EXPECT_NEAR(quarters, std::round(quarters), 1e-12);
        }
    }
}

TEST(GateConverters, ControlledRphiOracleWithControlAboveTarget) {
    // The oracle lists its qubits in the order of its matrix (ascending), so the control stays
    // the control whichever of the two qubits is higher.
    for (const auto &[control, target] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {1, 0}, {5, 2}}) {
        QGate g = gate_implementation.implement(GateType::RPHI, {target}, {control}, {0.9, -0.4});
        const Eigen::MatrixXcd expected = g.matrix(true);
        g.set_gate_type(GateType::GATE_TYPE_49);
        const std::vector<QGate> out = translate_crphi_to_oracle(g);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].gate_type(), GateType::ORACLE);
        EXPECT_EQ(out[0].qubits(), (Qubits{std::min(control, target), std::max(control, target)}));
        EXPECT_TRUE(out[0].matrix(true).isApprox(expected, 1e-14));
        // Acting on |control = 0> leaves every state alone.
        const Qubits space{std::min(control, target), std::max(control, target)};
        const Eigen::MatrixXcd u = product_unitary(out, space);
        const int control_bit = control < target ? 0 : 1;
        for (int x = 0; x < 4; ++x) {
            if (((x >> control_bit) & 1) == 0) {
                EXPECT_NEAR(std::abs(u(x, x)), 1.0, 1e-14);
            }
        }
    }
}

TEST(GateConverters, TwoQubitOracles) {
    // A product of one-qubit matrices needs no CZ and at most two U4 gates.
    const Eigen::MatrixXcd a = ctest::random_unitary(2, 11), b = ctest::random_unitary(2, 12);
    Eigen::MatrixXcd product(4, 4);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) product(r, c) = b(r >> 1, c >> 1) * a(r & 1, c & 1);  // a on bit 0
    for (const Qubits &qubits : {Qubits{0, 3}, Qubits{3, 0}}) {
        const QGate oracle = make_oracle_gate(qubits, product);
        const std::vector<QGate> out = translate_oracle_to_cx_u4(oracle);
        EXPECT_EQ(ctest::sorted_qubits(oracle), (Qubits{0, 3}));
        EXPECT_LE(out.size(), 2u);
        for (const QGate &g : out) EXPECT_EQ(g.gate_type(), GateType::U4);
        EXPECT_TRUE(equal_up_to_phase(product_unitary(out, {0, 3}), oracle.matrix(true)));
    }
    // A CNOT matrix and an ISWAP matrix as oracles, listed in either order (the first listed
    // qubit is bit 0 of the oracle's matrix).
    Eigen::MatrixXcd exchange = Eigen::MatrixXcd::Zero(4, 4);
    exchange(0, 0) = exchange(1, 2) = exchange(2, 1) = exchange(3, 3) = 1;
    for (const QGate &g : {CNOT(2, 0), gate_implementation.implement(GateType::ISWAP, {0, 2}, {}, {})}) {
        const Eigen::MatrixXcd ascending = g.matrix(true);
        for (const QGate &oracle : {make_oracle_gate({0, 2}, ascending), make_oracle_gate({2, 0}, exchange * ascending * exchange)}) {
            const std::vector<QGate> out = translate_oracle_to_cx_u4(oracle);
            EXPECT_TRUE(equal_up_to_phase(product_unitary(out, {0, 2}), ascending));
        }
    }
}

TEST(GateConverters, OneQubitOracleBecomesOneU4) {
    for (const unsigned seed : {5u, 6u, 7u}) {
        const Eigen::MatrixXcd u = ctest::random_unitary(2, seed);
        const std::vector<QGate> out = translate_oracle_to_cx_u4(make_oracle_gate({3}, u));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].gate_type(), GateType::U4);
        EXPECT_EQ(out[0].target_qubits(), (Qubits{3}));
        EXPECT_TRUE(equal_up_to_phase(product_unitary(out, {3}), u));
    }
    Eigen::MatrixXcd singular = Eigen::MatrixXcd::Zero(2, 2);
    singular(0, 0) = 1.0;
    EXPECT_THROW(translate_oracle_to_cx_u4(make_oracle_gate({0}, singular)), std::invalid_argument);
}

TEST(GateConverters, OracleFailures) {
    const QGate three = make_oracle_gate({0, 1, 2}, ctest::random_unitary(8, 3));
    try {
        translate_oracle_to_cx_u4(three);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "translate_oracle_to_cx_u4 only support two qubits oracle");
    }
}

TEST(GateConverters, OneQubitOracleWithAControlIsDecomposedWhole) {
    // Its bare matrix is 2x2: the converter decomposes the controlled 4x4 matrix instead, with
    // the control below or above the target; a dagger flag is not its business.
    for (const auto &[control, target] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {4, 2}}) {
        QGate controlled = make_oracle_gate({target}, ctest::random_unitary(2, 4));
        controlled.set_control({control});
        const Qubits space{std::min(control, target), std::max(control, target)};
        for (const bool dagger : {false, true}) {
            controlled.set_dagger(dagger);
            const std::vector<QGate> out = translate_oracle_to_cx_u4(controlled);
            for (const QGate &g : out) {
                EXPECT_TRUE(g.gate_type() == GateType::CZ || g.gate_type() == GateType::U4) << g.name();
                EXPECT_TRUE(g.control_qubits().empty());
            }
            QGate plain = controlled;
            plain.set_dagger(false);
            EXPECT_TRUE(equal_up_to_phase(product_unitary(out, space), plain.matrix(true)));
        }
    }
}

TEST(GateConverters, MissingAnglesAreRefusedNotRead) {
    const QGate bare(GateType::RX, {0}, std::vector<double>{});
    EXPECT_THROW(translate_rx_to_rz_x1(bare), std::out_of_range);
    const QGate short_u3(GateType::U3, {0}, std::vector<double>{0.1});
    EXPECT_THROW(translate_u3_to_rz_rx(short_u3), std::out_of_range);
}

TEST(GateConverters, OracleConversionFromSeveralThreads) {
    const QGate oracle = make_oracle_gate({1, 0}, ctest::random_unitary(4, 21));
    const Eigen::MatrixXcd expected = oracle.matrix(true);
    std::vector<int> ok(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            bool all = true;
            for (int k = 0; k < 20; ++k)
                all = all && bool(equal_up_to_phase(product_unitary(translate_oracle_to_cx_u4(oracle), {0, 1}), expected));
            ok[t] = all;
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_TRUE(ok[t]) << "thread " << t;
}
