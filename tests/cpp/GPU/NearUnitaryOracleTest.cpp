// An oracle whose matrix Oracle accepts as unitary (to oracle_unitary_tolerance) but which is not
// unitary to the last digit: a matrix typed to seven digits, kept in single precision, or scaled
// by a factor a little above or below 1. Every road runs it as the unitary gate it stands for: the
// exact expectation, expectations sampled under noise models (ones that change nothing and real
// ones), counts shot by shot, on the CPU (one thread and several) and on the GPU (emulated
// devices). Its rounding is no projection: no shot is dropped for it and nothing is refused. A
// gate whose matrix truly raises the norm is still refused, with how far above 1 it took it.
#include "GpuTestUtil.h"

#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"
#include "Core/QuantumMachine/GPU/GPUQVM.h"
#include "Core/Variational/Expectation.h"
#include "OmpThreads.h"
#include "Simulator/SimulatorTestUtil.h"

#include <Eigen/Dense>

#include <cmath>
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

Eigen::MatrixXcd in_single_precision(const Eigen::MatrixXcd &m) {
    Eigen::MatrixXcd s = m;
    for (Eigen::Index i = 0; i < s.size(); ++i)
        s.data()[i] = C(double(float(s.data()[i].real())), double(float(s.data()[i].imag())));
    return s;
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
    apply(s, to_mat(c.matrix), targets);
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

TEST_F(NearUnitaryOracle, OraclesTheGateModelAcceptsAreAccepted) {
    // The fixtures below are what a user can build: each passes Oracle, and each is off unitary
    // by more than rounding, so the rule under test has something to allow.
    for (const auto &c : oracle_cases()) {
        const QGate gate = Oracle(oracle_targets(qubits_of(c)), c.matrix);
        EXPECT_FALSE(gate.may_change_norm()) << c.name;
        EXPECT_GT(gate.oracle_unitarity_defect(), 1e-9) << c.name;
        EXPECT_LT(gate.oracle_unitarity_defect(), 1e-5) << c.name;
        // Raised or lowered on average over the basis states, as the case says.
        const double trace = (c.matrix.adjoint() * c.matrix).trace().real() / double(c.matrix.rows());
        if (c.moves_norm != 0) EXPECT_EQ(trace > 1.0 ? 1 : -1, c.moves_norm) << c.name;
    }
    // The projectors and an oracle far from unitary still change the norm.
    EXPECT_TRUE(QGate(2.0 * Eigen::MatrixXcd::Identity(2, 2), {0}).may_change_norm());
    EXPECT_TRUE(QGate(0.5 * Eigen::MatrixXcd::Identity(2, 2), {0}).may_change_norm());
    EXPECT_TRUE(gate_implementation.implement(GateType::P0, {0}, {}, {}).may_change_norm());
    EXPECT_FALSE(H(0).may_change_norm());
}

TEST_F(NearUnitaryOracle, EveryRoadGivesTheExpectationOfTheGate) {
    // Models that change nothing are checked against the dense reference of the oracle as it is;
    // real models against the same program with the oracle's nearest unitary, sampled with many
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
        const Eigen::JacobiSVD<Eigen::MatrixXcd> svd(c.matrix, Eigen::ComputeFullU | Eigen::ComputeFullV);
        const OracleCase nearest{c.name, svd.matrixU() * svd.matrixV().adjoint(), 0};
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
