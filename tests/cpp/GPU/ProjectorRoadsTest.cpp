// Projectors (P0, P1, P00, P11) leave the state with less than norm 1. Every road reads that state
// as it is: the exact expectation, the expectation sampled with shots under a noise model, the
// counts sampled from a final state and the counts of shots run one by one, on the CPU (one
// thread and several) and on the GPU (emulated devices). Each case is checked against a dense
// reference built from hand-written matrices, under noise models that change nothing.
#include "GpuTestUtil.h"

#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"
#include "Core/QuantumMachine/GPU/GPUQVM.h"
#include "Core/Utilities/Random.h"
#include "Core/Variational/Expectation.h"
#include "OmpThreads.h"
#include "Simulator/SimulatorTestUtil.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using gpu_test::devices_holding;
using gpu_test::use_fresh_block;
using namespace sim_test;

namespace {

class ProjectorRoads : public ::testing::Test {
protected:
    void SetUp() override {
        use_fresh_block();
        set_device_runtime_factory([] { return devices_holding({23, 41, 1000}); });
        seed_all(20261215);
    }
    void TearDown() override { set_device_runtime_factory(nullptr); }
};

QGate gate(GateType kind, std::vector<std::uint64_t> targets, std::vector<double> params = {}) {
    return gate_implementation.implement(kind, std::move(targets), {}, std::move(params));
}

Mat diagonal(std::vector<double> entries) {
    Mat m(entries.size(), std::vector<C>(entries.size(), 0.0));
    for (std::size_t i = 0; i < entries.size(); ++i) m[i][i] = entries[i];
    return m;
}

/// One program of two qubits with a projector, its observable, and the same steps on a dense
/// state vector with hand-written matrices (P00 is diag(1, 1, 1, 0), P11 diag(0, 0, 0, 1)).
struct ProjectorCase {
    std::string name;
    std::function<QProg()> program;
    std::function<Vec()> reference_state;
    std::vector<std::pair<std::map<std::uint64_t, std::int32_t>, double>> terms;
};

Vec zero_state() { return {1.0, 0.0, 0.0, 0.0}; }

std::vector<ProjectorCase> projector_cases() {
    const int x = 1, z = 3;
    return {
        {"H P0 RY", [] { QProg p; p << H(0) << gate(GateType::P0, {0}) << RY(1, 0.3); return p; },
         [] {
             Vec s = zero_state();
             apply(s, h_matrix(), {0});
             apply(s, diagonal({1, 0}), {0});
             apply(s, ry_matrix(0.3), {1});
             return s;
         },
         {{{{1, z}}, 1.0}}},
        {"RY P1 RY, constant term", [] { QProg p; p << RY(0, 1.0) << gate(GateType::P1, {0}) << RY(1, 0.3); return p; },
         [] {
             Vec s = zero_state();
             apply(s, ry_matrix(1.0), {0});
             apply(s, diagonal({0, 1}), {0});
             apply(s, ry_matrix(0.3), {1});
             return s;
         },
         {{{{1, z}}, 1.0}, {{}, 0.5}}},
        {"H H P00 RY", [] { QProg p; p << H(0) << H(1) << gate(GateType::P00, {0, 1}) << RY(1, 0.3); return p; },
         [] {
             Vec s = zero_state();
             apply(s, h_matrix(), {0});
             apply(s, h_matrix(), {1});
             apply(s, diagonal({1, 1, 1, 0}), {0, 1});
             apply(s, ry_matrix(0.3), {1});
             return s;
         },
         {{{{1, z}}, 1.0}, {{{0, x}}, 0.5}}},
        {"H RX P11 RY", [] {
             QProg p;
             p << H(0) << RX(1, 1.1) << gate(GateType::P11, {0, 1}) << RY(0, 0.4);
             return p;
         },
         [] {
             Vec s = zero_state();
             apply(s, h_matrix(), {0});
             apply(s, rx_matrix(1.1), {1});
             apply(s, diagonal({0, 0, 0, 1}), {0, 1});
             apply(s, ry_matrix(0.4), {0});
             return s;
         },
         {{{{0, z}, {1, z}}, 1.0}, {{{0, x}}, -0.7}, {{}, 0.25}}},
        {"X P0 leaves nothing", [] { QProg p; p << X(0) << gate(GateType::P0, {0}) << RY(1, 0.3); return p; },
         [] {
             Vec s = zero_state();
             apply(s, x_matrix(), {0});
             apply(s, diagonal({1, 0}), {0});
             apply(s, ry_matrix(0.3), {1});
             return s;
         },
         {{{{1, z}}, 1.0}, {{}, 2.0}}},
    };
}

/// <psi|O|psi> on the dense state as it is, normalised or not.
double reference_value(const ProjectorCase &c) {
    const Vec psi = c.reference_state();
    double value = 0.0;
    for (const auto &[letters, coefficient] : c.terms) {
        Vec image = psi;
        for (const auto &[qubit, letter] : letters) {
            const Mat pauli = letter == 1 ? x_matrix() : letter == 2 ? Mat{{0, C(0, -1)}, {C(0, 1), 0}} : diagonal({1, -1});
            apply(image, pauli, {qubit});
        }
        C overlap = 0.0;
        for (std::size_t i = 0; i < psi.size(); ++i) overlap += std::conj(psi[i]) * image[i];
        value += coefficient * overlap.real();
    }
    return value;
}

Hamiltonian observable_of(const ProjectorCase &c) {
    Hamiltonian h;
    for (const auto &[letters, coefficient] : c.terms) h.add_term(letters, coefficient);
    return h;
}

/// The error after every RY and H on any qubit.
NoiseModel with_error(const QuantumError &error) {
    NoiseModel m;
    for (const GateType kind : {GateType::RY, GateType::H}) {
        m.single_gate_qubits[kind] = {};
        m.single_gate_errors.push_back({{error}, -1, kind});
    }
    return m;
}

/// Enabled models whose errors never change the state or the outcomes.
std::vector<std::pair<std::string, NoiseModel>> models_that_change_nothing() {
    NoiseModel identity_readout;
    identity_readout.readout_errors[-1] = {{1.0, 0.0}, {0.0, 1.0}};
    return {
        {"identity readout", identity_readout},
        {"depolarizing 0", with_error(pauli_error({{"I", 1.0}, {"X", 0.0}, {"Y", 0.0}, {"Z", 0.0}}))},
        {"bit flip 0", with_error(pauli_error({{"I", 1.0}, {"X", 0.0}}))},
        {"Kraus identity", with_error(kraus_error({{1.0, 0.0, 0.0, 1.0}}))},
        {"amplitude damping 0", with_error(kraus_error({{1.0, 0.0, 0.0, 1.0}, {0.0, 0.0, 0.0, 0.0}}))},
    };
}

} // namespace

TEST_F(ProjectorRoads, EveryRoadGivesTheExpectationOfTheStateAsItIs) {
    const std::size_t shots = 4000;
    for (const auto &c : projector_cases()) {
        const double exact = reference_value(c);
        const Hamiltonian h = observable_of(c);
        double weight = 0.0;  // each sampled term's estimate has a standard deviation of at most 1/sqrt(shots)
        for (const auto &term : c.terms) weight += std::abs(term.second);
        const double bound = 5.0 * weight / std::sqrt(double(shots));
        for (const std::string backend : {"CPU", "GPU"}) {
            EXPECT_NEAR(expval_hamiltonian(c.program(), h, 1, NoiseModel(), 4, backend), exact, 1e-12)
                << c.name << " exact on " << backend;
            for (const auto &[model_name, model] : models_that_change_nothing()) {
                for (const int threads : {1, 4}) {
                    if (backend == "GPU" && threads == 4) continue;  // the GPU runs its shots in turn
                    const Threads scope(threads);
                    testing::internal::CaptureStderr();  // the note on the measurements appended
                    const double sampled = expval_hamiltonian(c.program(), h, shots, model, 4, backend);
                    testing::internal::GetCapturedStderr();
                    EXPECT_NEAR(sampled, exact, bound)
                        << c.name << " under " << model_name << " on " << backend << " with " << threads << " threads";
                }
            }
        }
    }
}

TEST_F(ProjectorRoads, CountsOfEveryRoadAreTheProbabilitiesOfTheStateAsItIs) {
    // H H P00 leaves (|00> + |01> + |10>)/2: each of the three outcomes has probability 1/4, and a
    // quarter of the shots record none. Sampled from the final state (no model), shot by shot
    // (a model that changes nothing, or a gate after a measurement), on either backend.
    QProg plain;
    plain << H(0) << H(1) << gate(GateType::P00, {0, 1}) << Measurement(0, {0, 0}) << Measurement(1, {1, 1});
    QProg gate_after_measurement;
    gate_after_measurement << H(0) << H(1) << gate(GateType::P00, {0, 1}) << Measurement(0, {0, 0})
                           << Measurement(1, {1, 1}) << gate(GateType::I, {0});
    NoiseModel identity_readout;
    identity_readout.readout_errors[-1] = {{1.0, 0.0}, {0.0, 1.0}};
    const std::size_t shots = 20000;
    struct Road {
        std::string name;
        const QProg *program;
        NoiseModel model;
        int threads;
    };
    const std::vector<Road> roads = {{"sampled", &plain, NoiseModel(), 4},
                                     {"per shot, noisy, one thread", &plain, identity_readout, 1},
                                     {"per shot, noisy, four threads", &plain, identity_readout, 4},
                                     {"per shot, gate after measurement", &gate_after_measurement, NoiseModel(), 4}};
    for (const auto &road : roads) {
        const Threads scope(road.threads);
        CPUQVM<double> cpu;
        cpu.run(*road.program, shots, road.model);
        GPUQVM gpu;
        gpu.run(*road.program, shots, road.model);
        for (const QResult &r : {cpu.get_result(), gpu.get_result()}) {
            for (const std::string key : {"00", "01", "10"}) expect_frequency(count_of(r, key), shots, 0.25, road.name + " " + key);
            EXPECT_EQ(count_of(r, "11"), 0u) << road.name;
            expect_frequency(r.shots, shots, 0.75, road.name + " shots recorded");
        }
    }
}

TEST_F(ProjectorRoads, AShotAProjectorEmptiedRecordsNothing) {
    // X P0 leaves the zero vector: no shot has an outcome, on any road, and no Kraus channel is
    // asked to choose from a state without weight.
    QProg p;
    p << X(0) << gate(GateType::P0, {0}) << H(0) << Measurement(0, {0, 0});
    for (const auto &[model_name, model] : models_that_change_nothing()) {
        CPUQVM<double> cpu;
        cpu.run(p, 200, model);
        EXPECT_EQ(cpu.get_result().shots, 0u) << model_name;
        EXPECT_TRUE(cpu.get_result().counts.empty()) << model_name;
        GPUQVM gpu;
        gpu.run(p, 50, model);
        EXPECT_EQ(gpu.get_result().shots, 0u) << model_name;
    }
}

TEST_F(ProjectorRoads, AGateThatRaisesTheNormIsRefusedBeforeADraw) {
    // The gate model holds an oracle of any matrix; one that doubles the amplitudes has no
    // probability to go on with.
    Eigen::MatrixXcd doubled = 2.0 * Eigen::MatrixXcd::Identity(2, 2);
    QProg p;
    p << H(0) << QGate(doubled, {0}) << Measurement(0, {0, 0});
    NoiseModel identity_readout;
    identity_readout.readout_errors[-1] = {{1.0, 0.0}, {0.0, 1.0}};
    CPUQVM<double> cpu;
    testing::internal::CaptureStderr();
    EXPECT_THROW(cpu.run(p, 10, identity_readout), std::runtime_error);
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find("raised the squared norm of the state to 4 (3 above 1)"), std::string::npos) << line;
}

TEST_F(ProjectorRoads, ConstantTermsOfAStateThatIsNotFiniteAreNaN) {
    // A constant term needs no letters, but the state it weighs must be a number: NaN on every road.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QProg p;
    p << H(1) << RX(0, nan);
    Hamiltonian h;
    h.add_term({}, 0.5);
    PauliOperator op;
    op.add_term({}, std::complex<double>(0.5, 1.0));
    NoiseModel readout;
    readout.readout_errors[-1] = {{0.5, 0.5}, {0.5, 0.5}};
    NoiseModel depolarizing = with_error(pauli_error({{"I", 0.7}, {"X", 0.1}, {"Y", 0.1}, {"Z", 0.1}}));
    for (const std::string backend : {"CPU", "GPU"}) {
        for (const auto &[name, model, shots] :
             std::vector<std::tuple<std::string, NoiseModel, std::size_t>>{
                 {"exact", NoiseModel(), 1}, {"readout", readout, 100}, {"depolarizing", depolarizing, 100}}) {
            testing::internal::CaptureStderr();
            EXPECT_TRUE(std::isnan(expval_hamiltonian(p, h, shots, model, 4, backend))) << name << " " << backend;
            EXPECT_TRUE(std::isnan(expval_pauli_operator(p, op, shots, model, 4, backend))) << name << " " << backend;
            testing::internal::GetCapturedStderr();
        }
    }
    // The same observable on a finite state: the coefficient.
    QProg finite;
    finite << H(1) << RX(0, 0.3);
    testing::internal::CaptureStderr();
    EXPECT_DOUBLE_EQ(expval_hamiltonian(finite, h, 100, readout, 4, "CPU"), 0.5);
    EXPECT_DOUBLE_EQ(expval_pauli_operator(finite, op, 100, depolarizing, 4, "GPU"), 0.5);
    testing::internal::GetCapturedStderr();
}
