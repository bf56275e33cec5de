// Shots of the per-shot mode run in parallel (one simulator and one random stream per shot), and
// the final state of a run shared with its result instead of copied.
#include "OmpThreads.h"
#include "SimulatorTestUtil.h"
#include "Core/Utilities/Random.h"

#include <omp.h>

using namespace sim_test;

namespace {

QuantumError pauli(PauliTable table) {
    QuantumError e;
    e.kind = QuantumError::PAULI_KIND;
    e.pauli_probabilities = std::move(table);
    return e;
}

/// Every listed one-qubit kind carries `one`, every CNOT carries `two`, readout `readout` on
/// every qubit (none when empty).
NoiseModel model_of(std::vector<GateType> kinds, const QuantumError &one, const std::vector<QuantumError> &two,
                    const ReadoutMatrix &readout = {}) {
    NoiseModel m;
    for (GateType kind : kinds) {
        m.single_gate_qubits[kind] = {};
        m.single_gate_errors.push_back({{one}, -1, kind});
    }
    if (!two.empty()) {
        m.double_gate_qubits[GateType::CNOT] = {};
        m.double_gate_errors.push_back({two, -1, -1, GateType::CNOT});
    }
    if (!readout.empty()) m.readout_errors[-1] = readout;
    return m;
}

QuantumError amplitude_damping(double gamma) {
    QuantumError e;
    e.kind = 1;
    e.kraus_operators = {{1, 0, 0, std::sqrt(1 - gamma)}, {0, std::sqrt(gamma), 0, 0}};
    return e;
}

QProg measured(QProg p, size_t qubits) {
    for (size_t q = 0; q < qubits; ++q) p << Measurement(q, {q, q});
    return p;
}

struct RunOutcome {
    std::unordered_map<std::string, size_t> counts;
    size_t shots = 0;
    std::map<size_t, bool> cbits;
    Vec state;
};

RunOutcome run_with(int threads, std::uint64_t seed, const QProg &program, size_t shots, const NoiseModel &model) {
    Threads scope(threads);
    reseed_uniform_engine(seed);
    CPUQVM<double> qvm;
    qvm.run(program, shots, model);
    const QResult r = qvm.get_result();
    EXPECT_EQ(r.state, qvm.get_state());
    return {r.counts, r.shots, r.cbits, r.state};
}

/// Every count within 8 standard deviations of its binomial mean, and no outcome outside the
/// expected ones.
void expect_distribution(const RunOutcome &r, const std::map<std::string, double> &expected, size_t shots,
                         const std::string &what) {
    EXPECT_EQ(r.shots, shots) << what;
    size_t listed = 0;
    for (const auto &[key, p] : expected) {
        const auto it = r.counts.find(key);
        const double count = it == r.counts.end() ? 0.0 : double(it->second);
        listed += size_t(count);
        EXPECT_NEAR(count, double(shots) * p, 8 * std::sqrt(double(shots) * p * (1 - p))) << what << " " << key;
    }
    EXPECT_EQ(listed, shots) << what << ": an outcome outside the expected keys";
}

struct ShotCase {
    std::string what;
    QProg program;
    NoiseModel model;
};

std::vector<ShotCase> shot_cases() {
    QProg layered;
    for (int layer = 0; layer < 2; ++layer) {
        for (size_t q = 0; q < 5; ++q) layered << RY(q, 0.4 + 0.3 * double(q + layer));
        for (size_t q = 0; q + 1 < 5; ++q) layered << CNOT(q, q + 1);
    }
    QProg mid;  // a gate after a measurement: one walk per shot without noise
    mid << H(0) << H(1) << Measurement(0, {0, 0}) << CNOT(0, 2) << H(0) << Measurement(0, {0, 1})
        << Measurement(1, {1, 2}) << Measurement(2, {2, 3});
    const QuantumError depolarising = pauli({{"I", 0.94}, {"X", 0.02}, {"Y", 0.02}, {"Z", 0.02}});
    return {
        {"Pauli errors on every gate", measured(layered, 5), model_of({GateType::RY}, depolarising, {depolarising})},
        {"Kraus channels and readout errors", measured(layered, 5),
         model_of({GateType::RY}, amplitude_damping(0.1), {depolarising}, {{0.95, 0.05}, {0.1, 0.9}})},
        {"gate after a measurement, no noise", mid, NoiseModel()},
    };
}

} // namespace

// The shots of one seed give the same counts, classical bits and final state on any number of
// threads: shot s always draws from the stream of the s-th seed.
TEST(ParallelShots, CountsOfAFixedSeedDoNotDependOnTheThreadCount) {
    for (const auto &c : shot_cases()) {
        const RunOutcome one = run_with(1, 77, c.program, 600, c.model);
        EXPECT_EQ(one.shots, 600u) << c.what;
        EXPECT_GT(one.counts.size(), 1u) << c.what;
        for (int threads : {2, 3, 8}) {
            const RunOutcome many = run_with(threads, 77, c.program, 600, c.model);
            EXPECT_EQ(many.counts, one.counts) << c.what << ", " << threads << " threads";
            EXPECT_EQ(many.shots, one.shots) << c.what;
            EXPECT_EQ(many.cbits, one.cbits) << c.what;
            EXPECT_EQ(many.state, one.state) << c.what;
        }
        // Another seed gives other counts.
        EXPECT_NE(run_with(8, 78, c.program, 600, c.model).counts, one.counts) << c.what;
    }
}

namespace {

/// A simulator that replays a shot as its own noisy rewriting: the program rewritten with the
/// shot's engine installed (apply_noise draws its Pauli errors from it), then walked with
/// collapse on the same engine. The classical bits are those of the last shot that kept an
/// outcome.
class ReplayQVM : public CPUQVM<double> {
public:
    RunOutcome replay(QProg program, const NoiseModel &model, const std::vector<std::uint64_t> &seeds) {
        const size_t n = program.qubits_num();
        result.qubits.resize(n);
        for (size_t q = 0; q < n; ++q) result.qubits[q] = q;
        result.reset();
        std::map<size_t, bool> kept_cbits;
        for (const std::uint64_t seed : seeds) {
            std::mt19937_64 engine(seed);
            const ScopedShotEngine installed(engine);
            const auto noisy = NoiseCircuit::apply_noise(program, model).flatten_static();
            reset_walker();
            m_sample_after_run = false;
            state.set_qubit_num(n);
            state.init_state();
            start_walk();
            GateRun<QStateCPU<double>> gate_run(state);
            process_operations(noisy, false);
            gate_run.close();
            if (finish_shot()) {
                result.record_shot();
                kept_cbits = result.cbits;
            }
        }
        return {result.counts, result.shots, kept_cbits, state.get_state()};
    }
};

} // namespace

// Shot s of a noisy run is the walk of its own rewriting of the program, drawn with the s-th seed
// taken from the process-wide engine: the same Pauli errors, Kraus operators, collapses and
// readouts, so the same counts, classical bits and final state, on one thread or a team.
TEST(ParallelShots, EachNoisyShotIsTheWalkOfItsOwnRewriting) {
    const size_t shots = 400;
    for (const auto &c : shot_cases()) {
        if (!c.model.is_enabled()) continue;
        reseed_uniform_engine(5150);
        const std::vector<std::uint64_t> seeds = uniform_engine_outputs(shots);
        const RunOutcome expected = ReplayQVM().replay(c.program, c.model, seeds);
        EXPECT_GT(expected.counts.size(), 1u) << c.what;
        for (int threads : {1, 4}) {
            const RunOutcome run = run_with(threads, 5150, c.program, shots, c.model);
            EXPECT_EQ(run.counts, expected.counts) << c.what << ", " << threads << " threads";
            EXPECT_EQ(run.shots, expected.shots) << c.what;
            EXPECT_EQ(run.cbits, expected.cbits) << c.what;
            EXPECT_EQ(run.state, expected.state) << c.what;
        }
    }
}

// A noisy run takes no circuit or program name per shot, however many Pauli errors its shots
// draw: the names users see count only the circuits and programs they build.
TEST(ParallelShots, NoisyShotsTakeNoNames) {
    const auto count_of = [](const std::string &name) { return std::stoll(name.substr(name.rfind('_') + 1)); };
    QProg p;
    for (size_t q = 0; q < 4; ++q) p << H(q) << CNOT(q, (q + 1) % 4);
    // Every gate draws an error that is never the identity.
    const QuantumError flip = pauli({{"X", 0.5}, {"Z", 0.5}});
    const NoiseModel model = model_of({GateType::H}, flip, {flip});
    for (int threads : {1, 4}) {
        const auto circuits = count_of(make_unique_name("QCircuit"));
        const auto programs = count_of(make_unique_name("QProg"));
        run_with(threads, 9, measured(p, 4), 1000, model);
        EXPECT_LE(count_of(make_unique_name("QCircuit")) - circuits, 4) << threads << " threads";
        EXPECT_LE(count_of(make_unique_name("QProg")) - programs, 4) << threads << " threads";
    }
}

// Outcome frequencies of shots run on 8 threads against probabilities worked out by hand, within
// 8 standard deviations of a binomial count (the seed is fixed, so the test is repeatable).
TEST(ParallelShots, OutcomeDistributionsMatchTheExactProbabilities) {
    struct Case {
        std::string what;
        QProg program;
        NoiseModel model;
        std::map<std::string, double> expected;
    };
    QProg bell;
    bell << H(0) << CNOT(0, 1);
    QProg x_then_measure;
    x_then_measure << X(0);
    QProg mid;
    mid << H(0) << Measurement(0, {0, 0}) << H(0) << Measurement(0, {0, 1});
    const QuantumError flip = pauli({{"I", 0.8}, {"X", 0.2}});
    // A one-qubit error on CNOT draws one letter per qubit: II 0.64, IX and XI 0.16, XX 0.04.
    // X on either qubit of the Bell state gives (|01> + |10>)/sqrt(2).
    const std::vector<Case> cases = {
        {"Pauli error on both qubits of a Bell pair", measured(bell, 2), model_of({}, flip, {flip}),
         {{"00", 0.34}, {"11", 0.34}, {"01", 0.16}, {"10", 0.16}}},
        {"amplitude damping after X", measured(x_then_measure, 1), model_of({GateType::X}, amplitude_damping(0.3), {}),
         {{"1", 0.7}, {"0", 0.3}}},
        {"X then readout error", measured(x_then_measure, 1), model_of({}, flip, {}, {{0.9, 0.1}, {0.25, 0.75}}),
         {{"1", 0.75}, {"0", 0.25}}},
        {"two collapses of one qubit", mid, NoiseModel(), {{"00", 0.25}, {"01", 0.25}, {"10", 0.25}, {"11", 0.25}}},
    };
    const size_t shots = 20000;
    for (const auto &c : cases) {
        const RunOutcome r = run_with(8, 2024, c.program, shots, c.model);
        expect_distribution(r, c.expected, shots, c.what);
        EXPECT_NEAR(norm2(r.state), 1.0, 1e-12) << c.what;
    }
}

// A failure inside the team reaches the caller as the same error.
TEST(ParallelShots, FailuresInsideTheTeamReachTheCaller) {
    // H is listed as carrying errors, but the only error entry is for X.
    NoiseModel model = model_of({GateType::X}, pauli({{"I", 0.5}, {"Z", 0.5}}), {});
    model.single_gate_qubits[GateType::H] = {};
    QProg p;
    p << H(0);
    Threads scope(4);
    CPUQVM<double> qvm;
    expect_runtime_error([&] { qvm.run(measured(p, 1), 50, model); }, "get_quantum_error");
}

// Runs inside a team of threads (one simulator per thread) run their shots on their own thread,
// each shot with its own random stream: the distributions stay right and nothing is shared.
TEST(ParallelShots, RunsOnSeveralThreadsAtOnce) {
    QProg bell;
    bell << H(0) << CNOT(0, 1);
    const QProg program = measured(bell, 2);
    const NoiseModel model = model_of({}, pauli({{"I", 0.8}, {"X", 0.2}}), {pauli({{"I", 0.8}, {"X", 0.2}})});
    const size_t shots = 5000, runs = 4;
    std::vector<RunOutcome> outcomes(runs);
    reseed_uniform_engine(404);
#pragma omp parallel for num_threads(4) schedule(static, 1)
    for (std::int64_t i = 0; i < std::int64_t(runs); ++i) {
        CPUQVM<double> qvm;
        qvm.run(program, shots, model);
        const QResult r = qvm.get_result();
        outcomes[size_t(i)] = {r.counts, r.shots, r.cbits, r.state};
    }
    for (const auto &r : outcomes)
        expect_distribution(r, {{"00", 0.34}, {"11", 0.34}, {"01", 0.16}, {"10", 0.16}}, shots, "Bell pair");
}

// The result of a run reads the simulator's amplitudes without holding a copy; changing the
// state afterwards through the simulator leaves the result as the run made it.
TEST(RunResult, FinalStateIsSharedUntilTheSimulatorChangesIt) {
    QProg p;
    p << H(0) << CNOT(0, 1) << RY(2, 0.7);
    CPUQVM<double> qvm;
    qvm.run(p, 1, NoiseModel());
    const Vec final_state = qvm.get_state();
    EXPECT_EQ(qvm.get_result().state, final_state);
    EXPECT_EQ(qvm.get_prob_list({2, 0}), qvm.get_result().get_prob_list({2, 0}));
    EXPECT_EQ(qvm.get_state(), final_state);  // lending the state to the result leaves it in place

    QCircuit flip;
    flip << X(2);
    qvm.run_circuit(flip);
    EXPECT_NE(qvm.get_state(), final_state);
    EXPECT_EQ(qvm.get_result().state, final_state);

    qvm.run(p, 1, NoiseModel());
    EXPECT_EQ(qvm.get_result().state, final_state);
    qvm.set_init_state(random_state(3, 5));
    EXPECT_EQ(qvm.get_result().state, final_state);
}

TEST(RunResult, AdoptedStateIsTakenWithoutAnInitialState) {
    CPUQVM<double> qvm;
    const Vec psi = random_state(3, 9);
    qvm.set_init_state(random_state(3, 4));
    Vec moved = psi;
    qvm.adopt_state(std::move(moved));
    EXPECT_EQ(qvm.get_state(), psi);
    QCircuit flip;
    flip << X(0);
    qvm.run_circuit(flip);
    EXPECT_EQ(qvm.get_state()[1], psi[0]);
    expect_runtime_error([&] { qvm.adopt_state(Vec(3)); }, "Error: init_state size.");
    expect_runtime_error([&] { qvm.adopt_state(Vec()); }, "Error: init_state size.");
    EXPECT_EQ(qvm.get_state().size(), 8u);
    // No initial state is kept: a run starts from |0...0>.
    QProg p;
    p << gate_implementation.implement(GateType::I, {2}, {}, {});
    qvm.run(p, 1, NoiseModel());
    EXPECT_EQ(std::norm(qvm.get_state()[0]), 1.0);
}
