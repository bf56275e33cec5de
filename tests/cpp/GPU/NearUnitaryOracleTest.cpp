// An oracle whose matrix Oracle accepts as unitary (to oracle_unitary_tolerance) but which is not
// unitary to the last digit: a matrix typed to seven digits, kept in single precision, or scaled
// by a factor a little above or below 1. The gate applies the unitary nearest to its matrix (its
// polar factor), so every road runs one unitary gate: the exact expectation, expectations sampled
// under noise models (ones that change nothing and real ones), counts sampled from the final state
// or shot by shot, on the CPU (one thread and several) and on the GPU (emulated devices), the
// fused road of wide programs, and gradients. However many such oracles a program holds, no
// outcome of zero amplitude is drawn, nothing is refused, and a later projector or a gate that
// truly raises the norm is judged as if every oracle were exact.
#include "GpuTestUtil.h"

#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"
#include "Core/QuantumMachine/GPU/GPUQVM.h"
#include "Core/Variational/Expectation.h"
#include "OmpThreads.h"
#include "Simulator/SimulatorTestUtil.h"

#include <Eigen/Dense>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using gpu_test::devices_holding;
using gpu_test::use_fresh_block;
using namespace sim_test;

namespace {

class NearUnitaryOracle : public ::testing::Test {
protected:
    void SetUp() override {
        use_fresh_block();
        set_device_runtime_factory([] { return devices_holding({23, 41, 1000}); });
        seed_all(20261216);
    }
    void TearDown() override { set_device_runtime_factory(nullptr); }
};

Eigen::MatrixXcd to_eigen(const Mat &m) {
    Eigen::MatrixXcd e(m.size(), m.size());
    for (std::size_t r = 0; r < m.size(); ++r)
        for (std::size_t c = 0; c < m.size(); ++c) e(Eigen::Index(r), Eigen::Index(c)) = m[r][c];
    return e;
}

Mat to_mat(const Eigen::MatrixXcd &e) {
    Mat m(std::size_t(e.rows()), std::vector<C>(std::size_t(e.cols())));
    for (Eigen::Index r = 0; r < e.rows(); ++r)
        for (Eigen::Index c = 0; c < e.cols(); ++c) m[std::size_t(r)][std::size_t(c)] = e(r, c);
    return m;
}

/// A unitary of 2^k x 2^k with no special structure: the Q of a fixed complex matrix.
Eigen::MatrixXcd some_unitary(int k) {
    const int d = 1 << k;
    Eigen::MatrixXcd a(d, d);
    for (int r = 0; r < d; ++r)
        for (int c = 0; c < d; ++c) a(r, c) = C(std::sin(1.0 + 3 * r + 7 * c), std::cos(2.0 + 5 * r - c));
    return Eigen::HouseholderQR<Eigen::MatrixXcd>(a).householderQ();
}

/// The unitary polar factor U V^dagger of M = U S V^dagger, from a singular value decomposition.
Eigen::MatrixXcd nearest_unitary(const Eigen::MatrixXcd &m) {
    const Eigen::JacobiSVD<Eigen::MatrixXcd> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    return svd.matrixU() * svd.matrixV().adjoint();
}

/// `m` with every entry rounded to single precision: stored in a matrix of complex floats and read
/// back. (A round trip through float written on each double, double(float(x)), is dropped by some
/// compilers at -O2, which leaves the matrix exactly unitary.)
Eigen::MatrixXcd in_single_precision(const Eigen::MatrixXcd &m) {
    const Eigen::MatrixXcf single = m.cast<std::complex<float>>();
    return single.cast<C>();
}

/// One program: the oracle on qubits 0..k-1 after a preparation, then RY on qubit k, and the
/// same steps on a dense state vector.
struct OracleCase {
    std::string name;
    Eigen::MatrixXcd matrix;
    int moves_norm;           // +1 raises the squared norm, -1 lowers it, 0 either (rounding)
};

std::vector<OracleCase> oracle_cases() {
    const double t = 0.7071068;  // 1/sqrt(2) to seven digits: the squared norm rises by 1.6e-7
    Eigen::MatrixXcd typed_hadamard(2, 2);
    typed_hadamard << t, t, t, -t;
    return {
        {"1 qubit, Hadamard to seven digits", typed_hadamard, 1},
        {"1 qubit, unitary times 1 - 4e-7", some_unitary(1) * (1.0 - 4e-7), -1},
        {"2 qubits, unitary in single precision", in_single_precision(some_unitary(2)), 0},
        {"2 qubits, unitary times 1 + 3e-7", some_unitary(2) * (1.0 + 3e-7), 1},
        {"3 qubits, unitary times 1 + 4e-7", some_unitary(3) * (1.0 + 4e-7), 1},
        {"3 qubits, unitary times 1 - 4e-7", some_unitary(3) * (1.0 - 4e-7), -1},
    };
}

std::size_t qubits_of(const OracleCase &c) { return std::size_t(std::log2(double(c.matrix.rows())) + 0.5); }

std::vector<std::uint64_t> oracle_targets(std::size_t k) {
    std::vector<std::uint64_t> targets(k);
    for (std::size_t i = 0; i < k; ++i) targets[i] = i;
    return targets;
}

QProg program_of(const OracleCase &c) {
    const std::size_t k = qubits_of(c);
    QProg p;
    for (std::size_t q = 0; q < k; ++q) p << RY(q, 0.4 + 0.3 * double(q));
    p << Oracle(oracle_targets(k), c.matrix) << RY(k, 0.9);
    return p;
}

Vec reference_state(const OracleCase &c) {
    const std::size_t k = qubits_of(c);
    Vec s(std::size_t(1) << (k + 1), 0.0);
    s[0] = 1.0;
    for (std::size_t q = 0; q < k; ++q) apply(s, ry_matrix(0.4 + 0.3 * double(q)), {q});
    std::vector<std::size_t> targets;  // an oracle reads bit j of its matrix index on its j-th qubit
    for (std::size_t j = 0; j < k; ++j) targets.push_back(j);
    apply(s, to_mat(nearest_unitary(c.matrix)), targets);
    apply(s, ry_matrix(0.9), {k});
    return s;
}

/// Z on every qubit, Z Z on the first two, X on the last.
std::vector<std::pair<std::map<std::uint64_t, std::int32_t>, double>> terms_of(std::size_t k) {
    const int x = 1, z = 3;
    std::vector<std::pair<std::map<std::uint64_t, std::int32_t>, double>> terms;
    for (std::uint64_t q = 0; q <= k; ++q) terms.push_back({{{q, z}}, 1.0 / double(q + 1)});
    terms.push_back({{{0, z}, {1, z}}, 0.3});
    terms.push_back({{{k, x}}, -0.5});
    return terms;
}

double reference_value(const Vec &psi, const std::vector<std::pair<std::map<std::uint64_t, std::int32_t>, double>> &terms) {
    double value = 0.0;
    for (const auto &[letters, coefficient] : terms) {
        Vec image = psi;
        for (const auto &[qubit, letter] : letters) apply(image, letter == 1 ? x_matrix() : Mat{{1, 0}, {0, -1}}, {qubit});
        C overlap = 0.0;
        for (std::size_t i = 0; i < psi.size(); ++i) overlap += std::conj(psi[i]) * image[i];
        value += coefficient * overlap.real();
    }
    return value;
}

NoiseModel with_error(const QuantumError &error) {
    NoiseModel m;
    m.single_gate_qubits[GateType::RY] = {};
    m.single_gate_errors.push_back({{error}, -1, GateType::RY});
    return m;
}

NoiseModel identity_readout() {
    NoiseModel m;
    m.readout_errors[-1] = {{1.0, 0.0}, {0.0, 1.0}};
    return m;
}

} // namespace

TEST_F(NearUnitaryOracle, AnAcceptedOracleAppliesItsPolarFactorAndGivesBackItsMatrix) {
    // The fixtures below are what a user can build: each passes Oracle, and each is off unitary
    // by more than rounding.
    for (const auto &c : oracle_cases()) {
        // The fixture's precondition: off unitary by more than rounding, and within what Oracle
        // accepts.
        const auto rows = c.matrix.rows();
        const double off = (c.matrix.adjoint() * c.matrix - Eigen::MatrixXcd::Identity(rows, rows)).cwiseAbs().maxCoeff();
        ASSERT_GT(off, 1e-14) << c.name << ": the fixture is unitary to rounding (M^dagger M - I is " << off
                              << " at most), so it shows nothing";
        ASSERT_LT(off, 1e-6) << c.name << ": the fixture is farther from unitary (M^dagger M - I reaches " << off
                             << ") than Oracle accepts";
        const QGate gate = Oracle(oracle_targets(qubits_of(c)), c.matrix);
        EXPECT_FALSE(gate.may_change_norm()) << c.name;
        const Eigen::MatrixXcd applied = gate.matrix(false);
        const auto d = applied.rows();
        EXPECT_GT((c.matrix.adjoint() * c.matrix - Eigen::MatrixXcd::Identity(d, d)).cwiseAbs().maxCoeff(), 1e-8)
            << c.name;
        EXPECT_LT((applied.adjoint() * applied - Eigen::MatrixXcd::Identity(d, d)).cwiseAbs().maxCoeff(), 1e-14)
            << c.name;
        EXPECT_LT((applied - nearest_unitary(c.matrix)).cwiseAbs().maxCoeff(), 1e-13) << c.name;
        // Read back as given, bare and expanded: controlled by the qubit above its targets and
        // daggered, it is the identity where the control is 0 and M^dagger where it is 1.
        EXPECT_EQ(gate.given_matrix(false), c.matrix) << c.name;
        const QGate controlled = gate.control({std::uint64_t(qubits_of(c))}).dagger();
        Eigen::MatrixXcd by_hand = Eigen::MatrixXcd::Identity(2 * d, 2 * d);
        by_hand.bottomRightCorner(d, d) = c.matrix.adjoint();
        EXPECT_LT((controlled.given_matrix(true) - by_hand).cwiseAbs().maxCoeff(), 1e-15) << c.name;
        const QGate given_gate = QGate(c.matrix, oracle_targets(qubits_of(c)));
        EXPECT_EQ(given_gate.matrix(false), applied) << c.name;  // the constructor alone does the same
        // Raised or lowered on average over the basis states, as the case says.
        const double trace = (c.matrix.adjoint() * c.matrix).trace().real() / double(c.matrix.rows());
        if (c.moves_norm != 0) {
            EXPECT_EQ(trace > 1.0 ? 1 : -1, c.moves_norm) << c.name;
        }
    }
    // A matrix unitary to rounding is applied bit for bit as given.
    const Eigen::MatrixXcd exact = some_unitary(3);
    EXPECT_EQ(Oracle({0, 1, 2}, exact).matrix(false), exact);
    Eigen::MatrixXcd hadamard(2, 2);
    hadamard << M_SQRT1_2, M_SQRT1_2, M_SQRT1_2, -M_SQRT1_2;
    EXPECT_EQ(Oracle({0}, hadamard).matrix(false), hadamard);
    // The projectors and an oracle far from unitary still change the norm, and apply their matrix.
    EXPECT_TRUE(QGate(2.0 * Eigen::MatrixXcd::Identity(2, 2), {0}).may_change_norm());
    EXPECT_EQ(QGate(2.0 * Eigen::MatrixXcd::Identity(2, 2), {0}).matrix(false), 2.0 * Eigen::MatrixXcd::Identity(2, 2));
    EXPECT_TRUE(QGate(0.5 * Eigen::MatrixXcd::Identity(2, 2), {0}).may_change_norm());
    EXPECT_TRUE(gate_implementation.implement(GateType::P0, {0}, {}, {}).may_change_norm());
    EXPECT_FALSE(H(0).may_change_norm());
}

TEST_F(NearUnitaryOracle, EveryRoadGivesTheExpectationOfTheGate) {
    // Models that change nothing are checked against the dense reference of the oracle's nearest
    // unitary; real models against the same program with that unitary given, sampled with many
    // more shots.
    const std::size_t shots = 2000, reference_shots = 20000;
    NoiseModel readout;
    readout.readout_errors[-1] = {{0.99, 0.01}, {0.02, 0.98}};
    struct Model {
        std::string name;
        NoiseModel model;
        bool changes_nothing;
    };
    const std::vector<Model> models = {
        {"identity readout", identity_readout(), true},
        {"depolarizing 0", with_error(pauli_error({{"I", 1.0}, {"X", 0.0}, {"Y", 0.0}, {"Z", 0.0}})), true},
        {"Kraus identity", with_error(kraus_error({{1.0, 0.0, 0.0, 1.0}})), true},
        {"readout 1-2%", readout, false},
        {"depolarizing 1%", with_error(pauli_error({{"I", 0.9925}, {"X", 0.0025}, {"Y", 0.0025}, {"Z", 0.0025}})), false},
    };
    for (const auto &c : oracle_cases()) {
        const std::size_t k = qubits_of(c);
        const auto terms = terms_of(k);
        Hamiltonian h;
        double weight = 0.0;
        for (const auto &[letters, coefficient] : terms) {
            h.add_term(letters, coefficient);
            weight += std::abs(coefficient);
        }
        const double exact = reference_value(reference_state(c), terms);
        const OracleCase nearest{c.name, nearest_unitary(c.matrix), 0};
        ASSERT_LT((nearest.matrix - c.matrix).norm(), 1e-5) << c.name;
        for (const std::string backend : {"CPU", "GPU"}) {
            EXPECT_NEAR(expval_hamiltonian(program_of(c), h, 1, NoiseModel(), 4, backend), exact, 1e-12)
                << c.name << " exact on " << backend;
        }
        for (const auto &m : models) {
            testing::internal::CaptureStderr();  // the note on the measurements appended
            const double expected =
                m.changes_nothing ? exact : expval_hamiltonian(program_of(nearest), h, reference_shots, m.model, 4, "CPU");
            testing::internal::GetCapturedStderr();
            const double bound = 5.0 * weight * (1.0 / std::sqrt(double(shots)) + 1.0 / std::sqrt(double(reference_shots)));
            for (const std::string backend : {"CPU", "GPU"}) {
                for (const int threads : {1, 4}) {
                    if (backend == "GPU" && threads == 4) continue;  // the GPU runs its shots in turn
                    const Threads scope(threads);
                    testing::internal::CaptureStderr();
                    const double sampled = expval_hamiltonian(program_of(c), h, shots, m.model, 4, backend);
                    testing::internal::GetCapturedStderr();
                    EXPECT_NEAR(sampled, expected, bound)
                        << c.name << " under " << m.name << " on " << backend << " with " << threads << " threads";
                }
            }
        }
    }
}

TEST_F(NearUnitaryOracle, NoShotIsDroppedAndAProjectorAfterItKeepsItsRule) {
    // Shot by shot (a model that changes nothing), every shot records an outcome, also when a
    // projector follows the oracle and finds the state inside its subspace; a projector that
    // takes weight still ends that share of the shots.
    const std::size_t shots = 4000;
    for (const auto &c : oracle_cases()) {
        const std::size_t k = qubits_of(c);
        QProg kept = program_of(c);
        kept << gate_implementation.implement(GateType::P0, {k + 1}, {}, {});  // qubit k + 1 is |0>
        for (std::size_t q = 0; q <= k + 1; ++q) kept << Measurement(q, {q, q});
        QProg projected = program_of(c);
        projected << H(k + 1) << gate_implementation.implement(GateType::P1, {k + 1}, {}, {});
        for (std::size_t q = 0; q <= k + 1; ++q) projected << Measurement(q, {q, q});
        for (const int threads : {1, 4}) {
            const Threads scope(threads);
            CPUQVM<double> cpu;
            cpu.run(kept, shots, identity_readout());
            GPUQVM gpu;
            gpu.run(kept, shots / 4, identity_readout());
            EXPECT_EQ(cpu.get_result().shots, shots) << c.name << " with " << threads << " threads";
            EXPECT_EQ(gpu.get_result().shots, shots / 4) << c.name;
            cpu.run(projected, shots, identity_readout());
            expect_frequency(cpu.get_result().shots, shots, 0.5, c.name + " after P1");
        }
    }
}

TEST_F(NearUnitaryOracle, AGateThatTrulyRaisesTheNormIsRefusedWithHowFar) {
    struct Raising {
        double factor;
        std::string figure;
    };
    // Scaled Hadamards: the squared norm of H|0> becomes factor^2.
    for (const Raising &r : {Raising{2.0, "to 4 (3 above 1)"}, Raising{1.001, "to 1.002001 (0.002 above 1)"},
                             Raising{1.0 + 1e-5, "to 1.00002 (2e-05 above 1)"}}) {
        const Eigen::MatrixXcd raised = r.factor * to_eigen(h_matrix());
        QProg p;
        p << QGate(raised, {0}) << Measurement(0, {0, 0});
        CPUQVM<double> cpu;
        testing::internal::CaptureStderr();
        EXPECT_THROW(cpu.run(p, 10, identity_readout()), std::runtime_error) << r.factor;
        const std::string line = testing::internal::GetCapturedStderr();
        EXPECT_NE(line.find("raised the squared norm of the state " + r.figure + ": no outcome can be drawn from it."),
                  std::string::npos)
            << line;
        GPUQVM gpu;
        testing::internal::CaptureStderr();
        EXPECT_THROW(gpu.run(p, 10, identity_readout()), std::runtime_error) << r.factor;
        testing::internal::GetCapturedStderr();
    }
}

namespace {

Eigen::MatrixXcd diagonal(C a, C b) {
    Eigen::MatrixXcd m = Eigen::MatrixXcd::Zero(2, 2);
    m(0, 0) = a;
    m(1, 1) = b;
    return m;
}

/// Amplitude damping of strength gamma as a Kraus error (operators read row by row).
QuantumError amplitude_damping(double gamma) {
    return kraus_error({{1.0, 0.0, 0.0, std::sqrt(1.0 - gamma)}, {0.0, std::sqrt(gamma), 0.0, 0.0}});
}

/// The counts of a program on every road that counts shots: sampled from the final state (no
/// model) and shot by shot (a model that changes nothing), on the CPU with one and four threads
/// and on the GPU.
struct RoadCounts {
    std::string road;
    QResult result;
};
std::vector<RoadCounts> counts_on_every_road(const QProg &program, std::size_t shots, const NoiseModel &model) {
    std::vector<RoadCounts> all;
    for (const bool noisy : {false, true}) {
        const NoiseModel &used = noisy ? model : NoiseModel();
        const std::string how = noisy ? "shot by shot" : "sampled from the final state";
        for (const int threads : {1, 4}) {
            const Threads scope(threads);
            CPUQVM<double> cpu;
            cpu.run(program, shots, used);
            all.push_back({"CPU, " + how + ", " + std::to_string(threads) + " threads", cpu.get_result()});
        }
        GPUQVM gpu;
        gpu.run(program, noisy ? shots / 10 : shots, used);
        all.push_back({"GPU, " + how, gpu.get_result()});
    }
    return all;
}

/// A 5-qubit matrix that Oracle accepts, as does its inverse, while every entry of M^dagger M is
/// off the identity's by nearly the tolerance: W (I + cJ) with W a permutation with phases, J the
/// matrix of ones and c = 4.7e-7 (M^dagger M is about I + 2cJ, the inverse's W (I - 2cJ) W^dagger).
/// On the uniform superposition the squared norm moves by 64c = 3e-5, and so does the Frobenius
/// norm of M^dagger M - I.
Eigen::MatrixXcd wide_near_unitary() {
    const int d = 32;
    Eigen::MatrixXcd w = Eigen::MatrixXcd::Zero(d, d);
    for (int r = 0; r < d; ++r) w((5 * r + 3) % d, r) = std::polar(1.0, 0.7 * r);
    return w * (Eigen::MatrixXcd::Identity(d, d) + Eigen::MatrixXcd::Constant(d, d, 4.7e-7));
}

} // namespace

TEST_F(NearUnitaryOracle, AThousandOraclesDrawNoOutcomeOfZeroAmplitude) {
    // Each oracle lowers the weight of |0> by 9.8e-7 as given; applied as its polar factor (the
    // identity) it leaves the state |0>, so q0 never reads 1, on any road.
    const QGate lowering = Oracle({0}, diagonal(1.0 - 4.9e-7, 1.0));
    QProg chain;
    for (int i = 0; i < 1000; ++i) chain << lowering;
    QProg measured = chain;
    measured << Measurement(0, {0, 0});
    const std::size_t shots = 3000;
    for (const auto &[road, result] : counts_on_every_road(measured, shots, identity_readout())) {
        EXPECT_EQ(count_of(result, "1"), 0u) << road;
        EXPECT_EQ(count_of(result, "0"), result.shots) << road;
        EXPECT_GE(result.shots, shots / 10) << road;
    }
    // A measurement in the middle, then RY on qubit 1 with amplitude damping on RY: every shot is
    // recorded, and qubit 1 reads 1 with probability sin^2(0.15) (1 - 0.1).
    QProg damped = chain;
    damped << Measurement(0, {0, 0}) << RY(1, 0.3) << Measurement(1, {1, 1});
    NoiseModel model = with_error(amplitude_damping(0.1));
    const std::size_t damped_shots = 1000;
    for (const int threads : {1, 4}) {
        const Threads scope(threads);
        CPUQVM<double> cpu;
        cpu.run(damped, damped_shots, model);
        const QResult r = cpu.get_result();
        EXPECT_EQ(r.shots, damped_shots);
        EXPECT_EQ(count_of(r, "01") + count_of(r, "11"), 0u);
        expect_frequency(count_of(r, "10"), damped_shots, std::pow(std::sin(0.15), 2) * 0.9, "q1 after damping");
    }
    GPUQVM gpu;
    gpu.run(damped, damped_shots / 10, model);
    EXPECT_EQ(gpu.get_result().shots, damped_shots / 10);
    // The exact road: qubit 0 stays |0>.
    Hamiltonian z0;
    z0.add_term({{0, 3}}, 1.0);
    for (const std::string backend : {"CPU", "GPU"}) {
        EXPECT_NEAR(expval_hamiltonian(chain, z0, 1, NoiseModel(), 4, backend), 1.0, 1e-13) << backend;
    }
}

TEST_F(NearUnitaryOracle, AProjectorAfterManyWideOraclesIsJudgedAsIfTheyWereExact) {
    // 120 pairs M, M^-1 of a 5-qubit oracle (each accepted, together the identity; as given they
    // could move the squared norm by 240 x 3e-5 = 7.2e-3 in all), then RY(5, 0.15), P0 on qubit 5
    // and its measurement: the projector keeps cos^2(0.075) (1 - 5.6e-3) of the weight, so that
    // share of the shots is recorded and qubit 5 never reads 1.
    const Eigen::MatrixXcd m = wide_near_unitary();
    const Eigen::MatrixXcd inverse = m.inverse();
    ASSERT_NO_THROW(Oracle({0, 1, 2, 3, 4}, m));
    ASSERT_NO_THROW(Oracle({0, 1, 2, 3, 4}, inverse));
    ASSERT_GT((m.adjoint() * m - Eigen::MatrixXcd::Identity(32, 32)).cwiseAbs().maxCoeff(), 8e-7);
    // The squared norm of some state moves by the largest eigenvalue of M^dagger M - I.
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd> spread(m.adjoint() * m - Eigen::MatrixXcd::Identity(32, 32));
    ASSERT_GT(spread.eigenvalues().cwiseAbs().maxCoeff(), 2.9e-5);
    QProg p;
    for (int i = 0; i < 120; ++i) p << Oracle({0, 1, 2, 3, 4}, m) << Oracle({0, 1, 2, 3, 4}, inverse);
    p << RY(5, 0.15) << gate_implementation.implement(GateType::P0, {5}, {}, {}) << Measurement(5, {0, 0});
    const std::size_t shots = 1000;
    const double kept = std::pow(std::cos(0.075), 2);
    for (const auto &[road, result] : counts_on_every_road(p, shots, identity_readout())) {
        const std::size_t asked = road.rfind("GPU, shot", 0) == 0 ? shots / 10 : shots;
        EXPECT_EQ(count_of(result, "1"), 0u) << road;
        expect_frequency(result.shots, asked, kept, road);
    }
}

TEST_F(NearUnitaryOracle, AGateThatTrulyRaisesTheNormIsRefusedAfterManyAcceptedOracles) {
    // 10,000 oracles alternately raising and lowering the weight of |1> (each within the
    // tolerance), then a gate that raises the squared norm of |1> to 1.004^2: refused on every
    // road that draws outcomes, with how far above 1.
    const QGate up = Oracle({0}, diagonal(1.0, std::sqrt(1.0 + 9.8e-7)));
    const QGate down = Oracle({0}, diagonal(1.0, std::sqrt(1.0 - 9.8e-7)));
    QProg p;
    p << X(0);
    for (int i = 0; i < 5000; ++i) p << up << down;
    p << QGate(diagonal(1.0, 1.004), {0}) << Measurement(0, {0, 0});
    const std::string figure = "raised the squared norm of the state to 1.008016 (0.00802 above 1): no outcome can "
                               "be drawn from it.";
    // Runs one road, which must refuse the program with the figure (its error line is dropped).
    const auto expect_refused = [&](auto &&run, const std::string &road) {
        testing::internal::CaptureStderr();
        try {
            run();
            ADD_FAILURE() << "not refused: " << road;
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(figure), std::string::npos) << road << ": " << e.what();
        }
        testing::internal::GetCapturedStderr();
    };
    for (const bool noisy : {false, true}) {
        const NoiseModel model = noisy ? identity_readout() : NoiseModel();
        const std::string how = noisy ? "shot by shot" : "sampled from the final state";
        for (const int threads : {1, 4}) {
            const Threads scope(threads);
            CPUQVM<double> cpu;
            expect_refused([&] { cpu.run(p, 100, model); }, "CPU, " + how + ", " + std::to_string(threads) + " threads");
        }
        GPUQVM gpu;
        expect_refused([&] { gpu.run(p, 10, model); }, "GPU, " + how);
    }
}

TEST_F(NearUnitaryOracle, AFinalStateWhoseNormAGateRaisedIsNotSampled) {
    // X(2), then diag(1, 1.004) on qubit 2: the squared norm is 1.008016. Sampling from the final
    // state refuses it as the walk of a shot does, with the figure, on the CPU and the GPU.
    QProg p;
    p << X(2) << H(1) << QGate(diagonal(1.0, 1.004), {2}) << Measurement(1, {0, 0});
    for (const int threads : {1, 4}) {
        const Threads scope(threads);
        CPUQVM<double> cpu;
        testing::internal::CaptureStderr();
        EXPECT_THROW(cpu.run(p, 1000, NoiseModel()), std::runtime_error);
        const std::string line = testing::internal::GetCapturedStderr();
        EXPECT_NE(line.find("sample_shots a gate that is not unitary raised the squared norm of the state to 1.008016 "
                            "(0.00802 above 1): no outcome can be drawn from it."),
                  std::string::npos)
            << line;
    }
    GPUQVM gpu;
    testing::internal::CaptureStderr();
    EXPECT_THROW(gpu.run(p, 1000, NoiseModel()), std::runtime_error);
    testing::internal::GetCapturedStderr();
    // A gate that lowers the norm still samples: draws beyond the kept weight record nothing.
    QProg lowered;
    lowered << X(2) << H(1) << QGate(diagonal(1.0, 0.5), {2}) << Measurement(1, {0, 0});
    CPUQVM<double> cpu;
    cpu.run(lowered, 20000, NoiseModel());
    expect_frequency(cpu.get_result().shots, 20000, 0.25, "lowered to a quarter");
}

TEST_F(NearUnitaryOracle, WideProgramsOfAcceptedOraclesRunFusedAsAtSeventeenQubits) {
    // RY(0, 0.8), H on every other qubit, then oracles on the last qubit (1, 3 or 20 copies of
    // diag(1, sqrt(1 + 0.9e-6))) and forty controlled Hadamards typed to seven digits on (0, 1):
    // together the identity. At 18 qubits the program is rewritten and fused into blocks; the
    // value is the same as at 17. Z0 reads cos 0.8, X on every other qubit 1.
    //
    // Applied as typed, the oracles would move the value by 1e-7 or more; what is left is rounding,
    // which grows with the state. Each string's value is a sum over the state of one term an
    // amplitude (Z0) or a pair of amplitudes (X), whose magnitudes add up to at most its squared
    // norm, 1. Added one after another, m terms are off by at most m u (u = 2^-53) times that; a
    // sum in parts (half the OpenMP threads: one part on up to three) only shortens the chains of
    // additions, so the bound of one part holds for any split. Terms of one size and sign, as
    // here, round alike and reach a good part of it: on one part Z0 is off by 1.7e-12 at 17
    // qubits, against 1.5e-11. Each gate rounds the state by at most about 128 u in norm (a fused
    // block of four qubits adds sixteen products to an amplitude), which moves the value by at
    // most twice that. Both are weighted by the observable's sum of |coefficients|, 1.75.
    const double u = std::numeric_limits<double>::epsilon() / 2, weight = 1.75;
    const int default_threads = omp_get_max_threads();
    const double t = 0.7071068;
    Eigen::MatrixXcd typed_hadamard(2, 2);
    typed_hadamard << t, t, t, -t;
    for (const std::size_t n : {17u, 18u}) {
        for (const int copies : {1, 3, 20}) {
            QProg p;
            p << RY(0, 0.8);
            for (std::size_t q = 1; q < n; ++q) p << H(q);
            for (int i = 0; i < copies; ++i) p << Oracle({n - 1}, diagonal(1.0, std::sqrt(1.0 + 0.9e-6)));
            for (int i = 0; i < 40; ++i) p << Oracle({1}, typed_hadamard).control({0});
            Hamiltonian h;
            h.add_term({{0, 3}}, 1.0);
            h.add_term({{1, 1}}, 0.5);
            h.add_term({{std::uint64_t(n - 1), 1}}, 0.25);
            const double exact = std::cos(0.8) + 0.5 + 0.25;
            const std::string what = std::to_string(n) + " qubits, " + std::to_string(copies) + " copies";
            const double gates = double(n + std::size_t(copies) + 40);
            const double rounding = weight * u * (std::ldexp(1.0, int(n)) + 2 * 128 * gates);
            for (const int threads : {1, default_threads}) {
                const Threads scope(threads);
                EXPECT_NEAR(expval_hamiltonian(p, h, 1, NoiseModel(), 4, "CPU"), exact, rounding)
                    << what << ", " << threads << " threads";
            }
            // Sampled from the final state of the fused program: qubit 0 reads 1 with sin^2(0.4).
            QProg measured = p;
            measured << Measurement(0, {0, 0});
            CPUQVM<double> cpu;
            cpu.run(measured, 4000, NoiseModel());
            EXPECT_EQ(cpu.get_result().shots, 4000u) << what;
            expect_frequency(count_of(cpu.get_result(), "1"), 4000, std::pow(std::sin(0.4), 2), what);
        }
    }
}

TEST_F(NearUnitaryOracle, AThousandRaisingTwoQubitOraclesSampleTheDenseReference) {
    // A 2-qubit unitary scaled by 1 + 3e-7, a thousand times: as given the squared norm would rise
    // by 6e-4; applied as the unitary, the outcomes follow U^1000 |00> of a dense product, on
    // every road, and the exact expectation is that state's.
    const Eigen::MatrixXcd u = some_unitary(2);
    const QGate raising = Oracle({0, 1}, u * (1.0 + 3e-7));
    QProg p;
    for (int i = 0; i < 1000; ++i) p << raising;
    Eigen::VectorXcd psi = Eigen::VectorXcd::Zero(4);
    psi(0) = 1.0;
    for (int i = 0; i < 1000; ++i) psi = u * psi;
    Hamiltonian z0;
    z0.add_term({{0, 3}}, 1.0);
    const double z = std::norm(psi(0)) - std::norm(psi(1)) + std::norm(psi(2)) - std::norm(psi(3));
    for (const std::string backend : {"CPU", "GPU"}) {
        EXPECT_NEAR(expval_hamiltonian(p, z0, 1, NoiseModel(), 4, backend), z, 1e-12) << backend;
    }
    QProg measured = p;
    measured << Measurement(0, {0, 0}) << Measurement(1, {1, 1});
    const std::size_t shots = 2000;
    const char *keys[] = {"00", "01", "10", "11"};  // classical bit 1 (q1) first: key k is outcome k
    for (const auto &[road, result] : counts_on_every_road(measured, shots, identity_readout())) {
        const std::size_t asked = road.rfind("GPU, shot", 0) == 0 ? shots / 10 : shots;
        EXPECT_EQ(result.shots, asked) << road;
        for (int outcome = 0; outcome < 4; ++outcome)
            expect_frequency(count_of(result, keys[outcome]), asked, std::norm(psi(outcome)), road);
    }
}
