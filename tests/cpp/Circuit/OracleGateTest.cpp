#include "CircuitReference.h"

#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>

using namespace Arvane3;
using circuit_reference::m2;
using circuit_reference::u4_matrix;

namespace {

const std::complex<double> I(0, 1);

Eigen::MatrixXcd random_unitary(int dim, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> d;
    Eigen::MatrixXcd a(dim, dim);
    for (int r = 0; r < dim; ++r)
        for (int c = 0; c < dim; ++c) a(r, c) = {d(rng), d(rng)};
    return Eigen::HouseholderQR<Eigen::MatrixXcd>(a).householderQ();
}

Eigen::Matrix2cd u3_reference(double t, double p, double l) {
    return m2(std::cos(t / 2), -std::exp(I * l) * std::sin(t / 2), std::exp(I * p) * std::sin(t / 2),
              std::exp(I * (p + l)) * std::cos(t / 2));
}

template <class Exception>
std::string message_of(const std::function<void()> &call) {
    try {
        call();
    } catch (const Exception &e) {
        return e.what();
    }
    return "<no exception of the expected type>";
}

/// The identity of size `dim` with each listed column set to one entry throughout.
Eigen::MatrixXcd identity_with_columns(Eigen::Index dim,
                                       std::initializer_list<std::pair<Eigen::Index, double>> columns) {
    Eigen::MatrixXcd m = Eigen::MatrixXcd::Identity(dim, dim);
    for (const auto &[column, entry] : columns) m.col(column).setConstant(entry);
    return m;
}

/// An Oracle refused as not unitary, and what its message says after the fixed text.
struct NonUnitaryCase {
    const char *name;
    Eigen::MatrixXcd m;
    std::vector<std::uint64_t> qubits;
    std::string says;
};

void expect_non_unitary_refusals(const std::vector<NonUnitaryCase> &cases) {
    for (const auto &c : cases) {
        EXPECT_EQ(message_of<std::invalid_argument>([&] { Oracle(c.qubits, c.m); }),
                  "Non-unitary matrix for QOracle-gate." + c.says)
            << c.name;
    }
}

} // namespace

TEST(OracleGate, AcceptsUnitariesOfMatchingSize) {
    const Eigen::MatrixXcd u = random_unitary(4, 1);
    const QGate g = Oracle({3, 1}, u);
    EXPECT_EQ(g.gate_type(), GateType::ORACLE);
    EXPECT_EQ(g.name(), "ORACLE");
    EXPECT_EQ(g.target_qubits(), (std::vector<std::uint64_t>{3, 1}));
    EXPECT_TRUE(g.control_qubits().empty());
    EXPECT_TRUE(g.parameters().empty());
    EXPECT_EQ(g.matrix(false), u);

    EXPECT_EQ(Oracle({0}, random_unitary(2, 2)).target_qubits().size(), 1u);
    Eigen::MatrixXcd phase(1, 1);
    phase(0, 0) = std::exp(I * 0.3);
    EXPECT_TRUE(Oracle({}, phase).target_qubits().empty());

    Eigen::MatrixXcd near = Eigen::MatrixXcd::Identity(2, 2);
    near(0, 0) = std::sqrt(1 + 5e-7);
    EXPECT_NO_THROW(Oracle({0}, near));
    near(0, 0) = std::sqrt(1 + 2e-6);
    EXPECT_THROW(Oracle({0}, near), std::invalid_argument);
}

TEST(OracleGate, RefusalsInTheirOrder) {
    const std::string non_unitary = "Non-unitary matrix for QOracle-gate.", size = "Error: QOracle matrix size",
                      duplicate = "the QOracle qubit_vector has duplicate members";
    EXPECT_EQ(message_of<std::invalid_argument>([] { Oracle({0}, Eigen::MatrixXcd::Zero(2, 4)); }),
              non_unitary + " The matrix is 2 x 4, not square.");
    EXPECT_EQ(message_of<std::invalid_argument>([] { Oracle({0, 1}, Eigen::MatrixXcd::Identity(2, 4)); }),
              non_unitary + " The matrix is 2 x 4, not square.");
    // How far from unitary, against the tolerance: the largest entry of M^dagger M - I, relative
    // to the smaller of the two on the diagonal.
    Eigen::MatrixXcd off = Eigen::MatrixXcd::Identity(2, 2);
    off(1, 1) = std::sqrt(1 + 2.5e-6);
    const std::string how_far = " M^dagger M differs from the identity by {} (its largest entry of M^dagger M - I, "
                                "relative on the diagonal); the tolerance is 1e-06.";
    const auto expected = [&](const char *figure) {
        std::string text = how_far;
        return non_unitary + text.replace(text.find("{}"), 2, figure);
    };
    EXPECT_EQ(message_of<std::invalid_argument>([&] { Oracle({0}, off); }), expected("2.5e-06"));
    off(1, 1) = std::sqrt(1 - 3e-6);  // 3e-6 below 1, relative to 1 - 3e-6
    EXPECT_EQ(message_of<std::invalid_argument>([&] { Oracle({0}, off); }), expected("3e-06"));
    Eigen::MatrixXcd mixed = Eigen::MatrixXcd::Identity(2, 2);
    mixed(0, 1) = 0.01;  // columns 0 and 1 overlap by 0.01; column 1 has squared norm 1.0001
    EXPECT_EQ(message_of<std::invalid_argument>([&] { Oracle({0}, mixed); }), expected("0.01"));
    Eigen::MatrixXcd not_finite = Eigen::MatrixXcd::Identity(2, 2);
    not_finite(1, 0) = std::nan("");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { Oracle({0}, not_finite); }),
              non_unitary + " An entry of the matrix is not a finite number.");
    // The size refusal, whose text starts with `size` (the sizes follow it).
    const auto refused_for_size = [&](const std::string &text) { return text.rfind(size, 0) == 0; };
    EXPECT_PRED1(refused_for_size, message_of<std::runtime_error>([] { Oracle({0}, random_unitary(4, 3)); }));
    EXPECT_PRED1(refused_for_size, message_of<std::runtime_error>([] { Oracle({0, 1}, random_unitary(5, 4)); }));
    EXPECT_PRED1(refused_for_size, message_of<std::runtime_error>([] { Oracle({1, 1}, random_unitary(2, 5)); }));
    EXPECT_PRED1(refused_for_size, message_of<std::runtime_error>([] { Oracle({}, Eigen::MatrixXcd(0, 0)); }));

    testing::internal::CaptureStderr();
    EXPECT_EQ(message_of<std::invalid_argument>([] { Oracle({3, 1, 3}, random_unitary(8, 6)); }), duplicate);
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line.rfind("QGate 430 ", 0), 0u) << line;
    EXPECT_NE(line.find(" Arvane3::Oracle " + duplicate), std::string::npos) << line;
}

// The figure of a refusal must read above the tolerance it exceeds, however little above.
TEST(OracleGate, ARefusedFigureReadsAboveTheTolerance) {
    const std::string lead = "Non-unitary matrix for QOracle-gate. M^dagger M differs from the identity by ",
                      tail = " (its largest entry of M^dagger M - I, relative on the diagonal); the tolerance is 1e-06.";
    const double just_above = std::nextafter(1e-6, 1.0);
    struct Case {
        const char *name;
        Eigen::MatrixXcd m;
        double figure;  // the distance the matrix is at, worked by hand
    };
    // Columns 0 and 1 overlap by x (an entry of M^dagger M off its diagonal); column 1's squared
    // norm is 1 + x^2, far closer to 1.
    const auto overlap = [](double x) {
        Eigen::MatrixXcd m = Eigen::MatrixXcd::Identity(2, 2);
        m(0, 1) = x;
        return m;
    };
    // Column 1's squared norm is 1 + e, up to one rounding of the square root.
    const auto stretched = [](double e) {
        Eigen::MatrixXcd m = Eigen::MatrixXcd::Identity(4, 4);
        m(1, 1) = std::sqrt(1 + e);
        return m;
    };
    const std::vector<Case> cases{
        {"overlap at the next double above the tolerance", overlap(just_above), just_above},
        {"overlap 1.001e-6", overlap(1.001e-6), 1.001e-6},
        {"overlap 1.0000001e-6", overlap(1.0000001e-6), 1.0000001e-6},
        {"squared norm 1 + 1.001e-6", stretched(1.001e-6), 1.001e-6},
    };
    for (const auto &c : cases) {
        const std::vector<std::uint64_t> qubits = c.m.rows() == 4 ? std::vector<std::uint64_t>{0, 1}
                                                                   : std::vector<std::uint64_t>{0};
        const std::string text = message_of<std::invalid_argument>([&] { Oracle(qubits, c.m); });
        ASSERT_EQ(text.rfind(lead, 0), 0u) << c.name << ": " << text;
        ASSERT_GT(text.size(), lead.size() + tail.size()) << c.name << ": " << text;
        ASSERT_EQ(text.substr(text.size() - tail.size()), tail) << c.name << ": " << text;
        const std::string figure = text.substr(lead.size(), text.size() - lead.size() - tail.size());
        EXPECT_NE(figure, "1e-06") << c.name;
        EXPECT_GT(std::stod(figure), 1e-6) << c.name << ": " << figure;
        EXPECT_NEAR(std::stod(figure), c.figure, 1e-9 * c.figure) << c.name << ": " << figure;
    }
}

// A column with no norm, or one so small that its squared norm is no figure against 1, is named.
TEST(OracleGate, ARefusalNamesAColumnWithNearlyNoNorm) {
    const auto with_column = [](Eigen::Index dim, Eigen::Index column, double entry) {
        return identity_with_columns(dim, {{column, entry}});
    };
    const std::string non_unitary = "Non-unitary matrix for QOracle-gate.";
    expect_non_unitary_refusals({
        {"zero column 1", with_column(2, 1, 0.0), {0}, " Column 1 of the matrix has (nearly) no norm: its squared norm is 0."},
        {"zero column 2 of 4", with_column(4, 2, 0.0), {0, 1},
         " Column 2 of the matrix has (nearly) no norm: its squared norm is 0."},
        // 2 (1e-170)^2 is below the smallest double: the squared norm is 0.
        {"column 1 at 1e-170", with_column(2, 1, 1e-170), {0},
         " Column 1 of the matrix has (nearly) no norm: its squared norm is 0."},
        // 2 (1e-160)^2 is about 2e-320, a double, but 1 over it is not.
        {"column 0 at 1e-160", with_column(2, 0, 1e-160), {0},
         " Column 0 of the matrix has (nearly) no norm: its squared norm is 2e-320."},
    });
    // A small column whose figure is still a number keeps the figure.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { Oracle({0}, with_column(2, 1, 0.0005)); }),
              non_unitary + " M^dagger M differs from the identity by 2e+06 (its largest entry of M^dagger M - I, "
                            "relative on the diagonal); the tolerance is 1e-06.");
}

// A column whose squared norm overflows (entries of about 1e154 and more) is named too; the first
// column without a figure is the one named, whatever it lacks.
TEST(OracleGate, ARefusalNamesAColumnWhoseSquaredNormOverflows) {
    const std::string overflows = " of the matrix is too large: its squared norm overflows.";
    Eigen::MatrixXcd imaginary = Eigen::MatrixXcd::Identity(2, 2);
    imaginary(1, 1) = std::complex<double>(0.0, 1.5e154);  // 2.25e308, beyond the largest double
    expect_non_unitary_refusals({
        {"column 1 at 1e155", identity_with_columns(2, {{1, 1e155}}), {0}, " Column 1" + overflows},
        {"column 3 of 4 at 1e200", identity_with_columns(4, {{3, 1e200}}), {0, 1}, " Column 3" + overflows},
        // 2 (1e154)^2 = 2e308 overflows although each square does not.
        {"column 0 at 1e154", identity_with_columns(2, {{0, 1e154}}), {0}, " Column 0" + overflows},
        {"one imaginary entry of 1.5e154", imaginary, {0}, " Column 1" + overflows},
        {"huge column 0 before a zero column 1", identity_with_columns(2, {{0, 1e160}, {1, 0.0}}), {0},
         " Column 0" + overflows},
        {"zero column 0 before a huge column 1", identity_with_columns(2, {{0, 0.0}, {1, 1e160}}), {0},
         " Column 0 of the matrix has (nearly) no norm: its squared norm is 0."},
        // 2 (1e153)^2 = 2e306 is a figure: it is given.
        {"column 1 at 1e153", identity_with_columns(2, {{1, 1e153}}), {0},
         " M^dagger M differs from the identity by 2e+306 (its largest entry of M^dagger M - I, relative on the "
         "diagonal); the tolerance is 1e-06."},
    });
}

// The size refusal starts with its fixed text and says what size the qubits need and what was given.
TEST(OracleGate, TheSizeRefusalNamesTheSizes) {
    struct Case {
        std::vector<std::uint64_t> qubits;
        Eigen::MatrixXcd m;
        std::string says;
    };
    const std::string size = "Error: QOracle matrix size";
    const std::vector<Case> cases{
        {{0, 1}, random_unitary(2, 7), ": 2 qubits need a 4 x 4 matrix, given 2 x 2"},
        {{0}, random_unitary(4, 3), ": 1 qubit needs a 2 x 2 matrix, given 4 x 4"},
        {{0, 1}, random_unitary(5, 4), ": 2 qubits need a 4 x 4 matrix, given 5 x 5"},
        {{1, 1}, random_unitary(2, 5), ": 2 qubits need a 4 x 4 matrix, given 2 x 2"},
        {{}, Eigen::MatrixXcd(0, 0), ": 0 qubits need a 1 x 1 matrix, given 0 x 0"},
        // The article follows the size's reading: "an eight by eight", "an eight thousand ...".
        {{0, 1, 2}, random_unitary(4, 10), ": 3 qubits need an 8 x 8 matrix, given 4 x 4"},
        {std::vector<std::uint64_t>(13, 0), random_unitary(2, 11), ": 13 qubits need an 8192 x 8192 matrix, given 2 x 2"},
        {std::vector<std::uint64_t>(11, 0), random_unitary(2, 12), ": 11 qubits need a 2048 x 2048 matrix, given 2 x 2"},
        {std::vector<std::uint64_t>(33, 0), random_unitary(2, 8), ": 33 qubits need an 8589934592 x 8589934592 matrix, given 2 x 2"},
        {std::vector<std::uint64_t>(63, 0), random_unitary(2, 13),
         ": 63 qubits need a 9223372036854775808 x 9223372036854775808 matrix, given 2 x 2"},
        {std::vector<std::uint64_t>(70, 0), random_unitary(2, 9), ": 70 qubits need a 2^70 x 2^70 matrix, given 2 x 2"},
    };
    for (const auto &c : cases) {
        const std::string text = message_of<std::runtime_error>([&] { Oracle(c.qubits, c.m); });
        EXPECT_EQ(text.rfind(size, 0), 0u) << text;
        EXPECT_EQ(text, size + c.says);
    }
}

TEST(OracleGate, U4AndU3FromHandWorkedMatrices) {
    const double pi = M_PI;
    struct Case {
        const char *name;
        Eigen::Matrix2cd m;
        std::vector<double> u4, u3;
    };
    const std::vector<Case> cases{
        {"identity", m2(1, 0, 0, 1), {0, 0, 0, 0}, {0, 0, 0}},
        {"S", m2(1, 0, 0, I), {pi / 4, 0, 0, pi / 2}, {0, pi / 4, pi / 4}},
        {"X", m2(0, 1, 1, 0), {pi / 2, -pi, pi, 0}, {pi, -pi / 2, pi / 2}},
    };
    for (const auto &c : cases) {
        const QGate u4 = U4(7, c.m);
        EXPECT_EQ(u4.gate_type(), GateType::U4);
        EXPECT_EQ(u4.target_qubits(), (std::vector<std::uint64_t>{7}));
        ASSERT_EQ(u4.parameters().size(), 4u);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(u4.parameters()[k], c.u4[k], 1e-12) << c.name << k;
        const auto p = u4.parameters();
        EXPECT_LT((u4_matrix(p[0], p[1], p[2], p[3]) - c.m).cwiseAbs().maxCoeff(), 1e-12) << c.name;

        const QGate u3 = U3_from_matrix(2, c.m);
        EXPECT_EQ(u3.gate_type(), GateType::U3);
        ASSERT_EQ(u3.parameters().size(), 3u);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(u3.parameters()[k], c.u3[k], 1e-12) << c.name << k;
    }
    // U3 of X is -i X.
    const auto q = U3_from_matrix(0, m2(0, 1, 1, 0)).parameters();
    EXPECT_LT((u3_reference(q[0], q[1], q[2]) - (-I) * m2(0, 1, 1, 0)).cwiseAbs().maxCoeff(), 1e-12);

    // Random unitaries: U4 exactly, U3 up to one global phase.
    for (unsigned seed = 10; seed < 20; ++seed) {
        const Eigen::Matrix2cd u = random_unitary(2, seed);
        const auto a = U4(0, u).parameters();
        EXPECT_LT((u4_matrix(a[0], a[1], a[2], a[3]) - u).cwiseAbs().maxCoeff(), 1e-12) << seed;
        const auto b = U3_from_matrix(0, u).parameters();
        const Eigen::Matrix2cd v = u3_reference(b[0], b[1], b[2]);
        const int k = std::abs(u(0, 0)) > 0.5 ? 0 : 1;
        const std::complex<double> phase = v(k, 0) / u(k, 0);
        EXPECT_NEAR(std::abs(phase), 1.0, 1e-12);
        EXPECT_LT((v - phase * u).cwiseAbs().maxCoeff(), 1e-12) << seed;
    }
}
