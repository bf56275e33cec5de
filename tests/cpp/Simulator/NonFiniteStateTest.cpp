// Runs that count shots never draw an outcome from a state whose probabilities are not finite
// numbers (NaN or infinite amplitudes, as a NaN or infinite angle gives): every road, sampled
// from the final state or walked once per shot, serial or on a team, noiseless or under Pauli,
// Kraus or readout errors, raises ProbabilitiesNotFinite and makes up no count.
#include "OmpThreads.h"
#include "SimulatorTestUtil.h"

#include <limits>

using namespace sim_test;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

Measurement measure(size_t qubit, size_t cbit) { return Measurement(qubit, {qubit, cbit}); }

/// Gates that leave NaN or infinite amplitudes, or (with the angle 0.3) a state of numbers.
struct Source {
    const char *what;
    QCircuit (*gates)(double angle);
};

const Source kSources[] = {
    // The whole state.
    {"RY(angle) on a superposition", [](double a) { QCircuit c; c << H(0) << RY(0, a) << CNOT(0, 1); return c; }},
    // cos and sin of an infinite angle are NaN.
    {"RX(angle) on qubit 1", [](double a) { QCircuit c; c << H(0) << RX(1, a); return c; }},
    // Only the amplitudes where qubit 0 reads 1: measuring qubit 0 first sees a finite
    // probability 0.5 of outcome 0, and its collapse onto 0 would clear every NaN.
    {"U1(angle) on qubit 0 in a superposition", [](double a) { QCircuit c; c << H(0) << H(1) << U1(0, a); return c; }},
    // The same amplitudes, of weight 0 before the gate (0 times NaN is NaN): measuring qubit 0
    // first sees outcome 0 with probability 1, and its collapse clears every NaN in every shot.
    {"U1(angle) on qubit 0 at |0>", [](double a) { QCircuit c; c << H(1) << U1(0, a); return c; }},
};

QuantumError pauli(PauliTable table) {
    QuantumError e;
    e.qubits = 1;
    e.kind = QuantumError::PAULI_KIND;
    e.pauli_probabilities = std::move(table);
    return e;
}

QuantumError amplitude_damping(double gamma) {
    QuantumError e;
    e.qubits = 1;
    e.kind = 1;
    e.kraus_operators = {{1, 0, 0, std::sqrt(1 - gamma)}, {0, std::sqrt(gamma), 0, 0}};
    return e;
}

/// `error` after every gate of the kinds the sources' angles sit on.
NoiseModel on_angle_gates(const QuantumError &error) {
    NoiseModel m;
    for (GateType kind : {GateType::RY, GateType::RX, GateType::U1}) {
        m.single_gate_qubits[kind] = {};
        m.single_gate_errors.push_back({{error}, -1, kind});
    }
    return m;
}

struct Road {
    const char *what;
    bool gate_after_measurement;  // no sampling from one final state
    NoiseModel model;
    int threads;  // the team the shots of the per-shot road may share out over
};

std::vector<Road> roads() {
    NoiseModel readout;
    readout.readout_errors[-1] = {{0.9, 0.1}, {0.2, 0.8}};
    return {
        {"sampled from the final state", false, NoiseModel(), 4},
        {"per shot, one thread", true, NoiseModel(), 1},
        {"per shot, on a team", true, NoiseModel(), 4},
        {"depolarizing Pauli errors", false, on_angle_gates(pauli({{"I", 0.85}, {"X", 0.05}, {"Y", 0.05}, {"Z", 0.05}})), 4},
        {"depolarizing Pauli errors, one thread", false,
         on_angle_gates(pauli({{"I", 0.85}, {"X", 0.05}, {"Y", 0.05}, {"Z", 0.05}})), 1},
        {"amplitude damping", false, on_angle_gates(amplitude_damping(0.2)), 4},
        {"readout errors only", false, readout, 4},
    };
}

QProg program_of(const Source &source, double angle, bool gate_after_measurement) {
    QProg p;
    p << source.gates(angle) << measure(0, 0) << measure(1, 1);
    if (gate_after_measurement) p << X(0);
    return p;
}

} // namespace

TEST(NonFiniteState, EveryRoadThatCountsShotsRefusesIt) {
    seed_all(40);
    for (const Road &road : roads()) {
        const Threads threads(road.threads);
        for (const Source &source : kSources) {
            for (double angle : {kNaN, kInf, -kInf}) {
                const std::string what = std::string(road.what) + ", " + source.what + ", angle " + std::to_string(angle);
                TestQVM qvm;
                EXPECT_THROW(qvm.run(program_of(source, angle, road.gate_after_measurement), 64, road.model),
                             ProbabilitiesNotFinite)
                    << what;
            }
            // The same road with a finite angle counts every shot.
            TestQVM qvm;
            qvm.run(program_of(source, 0.3, road.gate_after_measurement), 64, road.model);
            const QResult r = qvm.get_result();
            EXPECT_EQ(r.shots, 64u) << road.what << ", " << source.what;
            size_t counted = 0;
            for (const auto &[key, count] : r.counts) counted += count;
            EXPECT_EQ(counted, 64u) << road.what << ", " << source.what;
        }
    }
}

TEST(NonFiniteState, TheErrorSaysWhy) {
    QProg p;
    p << RY(0, kNaN) << measure(0, 0);
    TestQVM qvm;
    try {
        qvm.run(p, 10, NoiseModel());
        ADD_FAILURE() << "no exception";
    } catch (const ProbabilitiesNotFinite &e) {
        EXPECT_EQ(std::string(e.what()),
                  "no outcome can be drawn: the outcome probabilities are not finite numbers (the state holds NaN or "
                  "infinite amplitudes, as a NaN or infinite gate angle gives).");
    }
    // A program without measurements draws no outcome: its empty keys are counted as before.
    QProg unmeasured;
    unmeasured << RY(0, kNaN);
    NoiseModel readout;
    readout.readout_errors[-1] = {{1, 0}, {0, 1}};
    qvm.run(unmeasured, 5, readout);
    EXPECT_EQ(count_of(qvm.get_result(), ""), 5u);
}
