// Noise inputs set directly on a model's fields (or on a measurement), on every road that runs
// them: the CPU simulator on one thread and on eight, the GPU simulator on emulated devices, and
// the expectations that read a qubit the program never touches against the same qubit measured.
// Inputs that no shot can use are refused where they enter, before any shot, and the refused run
// leaves the previous result as it was; inputs that run read the same numbers on every road.
#include "GpuTestUtil.h"

#include "Core/QuantumMachine/GPU/GPUQVM.h"
#include "Core/Variational/Expectation.h"
#include "OmpThreads.h"
#include "Simulator/SimulatorTestUtil.h"

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

using gpu_test::devices_holding;
using gpu_test::use_fresh_block;
using namespace sim_test;

namespace {

class NoiseInputRoads : public ::testing::Test {
protected:
    void SetUp() override {
        use_fresh_block();
        set_device_runtime_factory([] { return devices_holding({23, 41, 1000}); });
        seed_all(20261216);
    }
    void TearDown() override { set_device_runtime_factory(nullptr); }
};

/// One road of a run: which simulator, on how many threads.
struct Road {
    std::string name;
    bool gpu;
    int threads;
};

std::vector<Road> roads() { return {{"CPU, one thread", false, 1}, {"CPU, eight threads", false, 8}, {"GPU", true, 1}}; }

/// Runs `body` with a simulator of the road (CPUQVM<double> or GPUQVM, which share their
/// interface), under the road's thread count.
template <class Body>
void on_road(const Road &road, Body &&body) {
    const Threads scope(road.threads);
    if (road.gpu) {
        GPUQVM qvm;
        body(qvm);
    } else {
        CPUQVM<double> qvm;
        body(qvm);
    }
}

Measurement measure(std::size_t qubit, std::size_t cbit) { return Measurement(qubit, {qubit, cbit}); }

/// A model whose errors follow every gate of `kind`, in order.
NoiseModel errors_after(GateType kind, std::vector<QuantumError> errors) {
    NoiseModel m;
    m.single_gate_qubits[kind] = {};
    m.single_gate_errors.push_back({std::move(errors), -1, kind});
    return m;
}

NoiseModel readout_model(Measurement::ReadoutMatrix matrix) {
    NoiseModel m;
    m.readout_errors[-1] = std::move(matrix);
    return m;
}

Vec scaled_identity(double c) { return {c, 0.0, 0.0, c}; }

/// c times the 4x4 identity, flattened.
Vec identity4(double c) {
    Vec m(16, 0.0);
    for (std::size_t i = 0; i < 4; ++i) m[5 * i] = c;
    return m;
}

const double huge = 1.5e308;  // finite, but two of them add up to infinity

const std::string pauli_weights =
    "the probabilities of a Pauli error must add up to a positive finite number (they are weights, drawn in "
    "proportion)";
const std::string readout_weights =
    "each row of a readout matrix must add up to a positive finite number (its weights are drawn in proportion)";
const std::string pauli_product_weights =
    "the product table of a one-qubit Pauli error over the gate's two qubits overflows or vanishes: the products "
    "of its probabilities must add up to a positive finite number";
const std::string kraus_zero = "Kraus operators must not all be zero: they leave no state to go on with";
const std::string kraus_vanishing =
    "Kraus operators must not take every state to zero: their K^dagger K underflow to 0, which leaves no state to "
    "go on with";
const std::string kraus_raises =
    "a Kraus channel of one operator must not raise the norm of a state: K^dagger K must not exceed the identity";
const std::string kraus_overflow =
    "a Kraus operator must not be so large that K^dagger K overflows: its probability on a state would not be a "
    "finite number";
const std::string readout_shape =
    "a readout matrix is 2x2: row r holds the probabilities of reading 0 and 1 when the outcome is r";
const std::string readout_weight = "readout error weight is not a finite non-negative number.";
const std::string no_positive = "Kraus channel has no operator of positive probability.";

/// A measurement whose own readout matrix was written through its reference, unchecked.
Measurement measure_reading_through(Measurement::ReadoutMatrix matrix) {
    Measurement m = measure(0, 0);
    m.readout_matrix() = std::move(matrix);
    return m;
}

} // namespace

// Every input here is refused before the first shot on every road, with its own message, and the
// refused run leaves the result of the run before it as it was.
TEST_F(NoiseInputRoads, RefusedInputsComeBeforeAnyShotAndKeepThePreviousResult) {
    QProg x_measured;
    x_measured << X(0) << measure(0, 0);
    QProg cnot_measured;
    cnot_measured << X(0) << CNOT(0, 1) << measure(0, 0) << measure(1, 1);
    QProg controlled_x_measured;
    controlled_x_measured << H(0) << X(1).control({0}) << measure(0, 0) << measure(1, 1);
    auto own_readout = [](Measurement::ReadoutMatrix matrix) {
        QProg p;
        p << H(0) << measure_reading_through(std::move(matrix));
        return p;
    };
    const NoiseModel no_noise;
    // A model that is on, but gives qubit 0 no readout matrix of its own: the measurement's own one
    // is used.
    const NoiseModel flip_on_x = errors_after(GateType::X, {pauli_error({{"I", 0.5}, {"X", 0.5}})});
    QProg h_measured_after_x;
    h_measured_after_x << X(1) << H(0) << measure_reading_through({{0.0, 0.0}, {0.0, 1.0}});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string what;
        QProg program;
        NoiseModel model;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"Pauli weights whose sum overflows", x_measured,
         errors_after(GateType::X, {pauli_error({{"I", huge}, {"X", huge}})}), pauli_weights},
        {"one-qubit weights whose product table overflows on CNOT", cnot_measured,
         model_with_error(GateType::CNOT, pauli_error({{"I", 1e155}, {"X", 1e155}})), pauli_product_weights},
        {"one-qubit weights whose product table vanishes on CNOT", cnot_measured,
         model_with_error(GateType::CNOT, pauli_error({{"I", 1e-170}, {"X", 1e-170}})), pauli_product_weights},
        {"one-qubit weights whose product table vanishes to the last bit on CNOT", cnot_measured,
         model_with_error(GateType::CNOT, pauli_error({{"I", 5e-324}, {"X", 0.0}})), pauli_product_weights},
        {"one-qubit weights whose product table overflows on a controlled X", controlled_x_measured,
         errors_after(GateType::X, {pauli_error({{"I", 1e155}, {"X", 1e155}})}), pauli_product_weights},
        {"one-qubit weights whose product table vanishes on a controlled X", controlled_x_measured,
         errors_after(GateType::X, {pauli_error({{"I", 1e-170}, {"X", 1e-170}})}), pauli_product_weights},
        {"all-zero Pauli table", x_measured, errors_after(GateType::X, {pauli_error({{"I", 0.0}, {"X", 0.0}})}),
         pauli_weights},
        {"readout row whose sum overflows", x_measured, readout_model({{1.0, 0.0}, {huge, huge}}), readout_weights},
        {"readout row [0, 0]", x_measured, readout_model({{1.0, 0.0}, {0.0, 0.0}}), readout_weights},
        {"all-zero Kraus set", x_measured, errors_after(GateType::X, {kraus_error({Vec(4, 0.0), Vec(4, 0.0)})}),
         kraus_zero},
        {"one Kraus operator 1.2 I", x_measured, errors_after(GateType::X, {kraus_error({scaled_identity(1.2)})}),
         kraus_raises},
        {"one Kraus operator diag(1, 1.01)", x_measured,
         errors_after(GateType::X, {kraus_error({{1.0, 0.0, 0.0, 1.01}})}), kraus_raises},
        {"one Kraus operator 1e150 I", x_measured, errors_after(GateType::X, {kraus_error({scaled_identity(1e150)})}),
         kraus_raises},
        // K^dagger K overflows: its eigenvalues are not numbers, and no bound of them is finite.
        {"one Kraus operator 1e155 I", x_measured, errors_after(GateType::X, {kraus_error({scaled_identity(1e155)})}),
         kraus_raises},
        {"one Kraus operator 1e200 I", x_measured, errors_after(GateType::X, {kraus_error({scaled_identity(1e200)})}),
         kraus_raises},
        {"one Kraus operator [[1e200, 0], [0, 0]]", x_measured,
         errors_after(GateType::X, {kraus_error({{1e200, 0.0, 0.0, 0.0}})}), kraus_raises},
        {"one Kraus operator diag(1, 1e170)", x_measured,
         errors_after(GateType::X, {kraus_error({{1.0, 0.0, 0.0, 1e170}})}), kraus_raises},
        {"one two-qubit Kraus operator 1e160 I on CNOT", cnot_measured,
         model_with_error(GateType::CNOT, kraus_error({identity4(1e160)}, 2)), kraus_raises},
        {"Kraus operators {1e160 I, I}", x_measured,
         errors_after(GateType::X, {kraus_error({scaled_identity(1e160), scaled_identity(1.0)})}), kraus_overflow},
        {"Kraus operators {I, [[0, 1e200], [0, 0]]}", x_measured,
         errors_after(GateType::X, {kraus_error({scaled_identity(1.0), {0.0, 1e200, 0.0, 0.0}})}), kraus_overflow},
        // K^dagger K underflows to 0: every state is taken to zero, as by operators that are all zero.
        {"one Kraus operator 1e-200 I", x_measured, errors_after(GateType::X, {kraus_error({scaled_identity(1e-200)})}),
         kraus_vanishing},
        {"Kraus operators {1e-200 I, 1e-170 X}", x_measured,
         errors_after(GateType::X, {kraus_error({scaled_identity(1e-200), {0.0, 1e-170, 1e-170, 0.0}})}),
         kraus_vanishing},
        {"one two-qubit Kraus operator 1e-170 I on CNOT", cnot_measured,
         model_with_error(GateType::CNOT, kraus_error({identity4(1e-170)}, 2)), kraus_vanishing},
        {"own readout row [0, 0]", own_readout({{1.0, 0.0}, {0.0, 0.0}}), no_noise, readout_weights},
        {"own readout row [1.5, -0.5]", own_readout({{1.0, 0.0}, {1.5, -0.5}}), no_noise, readout_weight},
        {"own readout of 3x3", own_readout({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}), no_noise, readout_shape},
        {"own ragged readout", own_readout({{1.0, 0.0}, {0.0, 0.5, 0.5}}), no_noise, readout_shape},
        {"own readout with NaN", own_readout({{1.0, 0.0}, {nan, 1.0}}), no_noise, readout_weight},
        {"own readout of one row", own_readout({{1.0, 0.0}}), no_noise, readout_shape},
        {"own readout row whose sum overflows", own_readout({{1.0, 0.0}, {huge, huge}}), no_noise, readout_weights},
        {"own readout under a model without readout", h_measured_after_x, flip_on_x, readout_weights},
    };
    QProg reference;
    reference << H(0) << H(1) << measure(0, 0) << measure(1, 1);
    for (const auto &road : roads()) {
        for (const auto &c : cases) {
            SCOPED_TRACE(road.name + ": " + c.what);
            on_road(road, [&](auto &qvm) {
                qvm.run(reference, 400, NoiseModel());
                const QResult before = qvm.get_result();
                ASSERT_EQ(before.shots, 400u);
                testing::internal::CaptureStderr();
                expect_runtime_error([&] { qvm.run(c.program, 2000, c.model); }, c.message);
                testing::internal::GetCapturedStderr();
                const QResult after = qvm.get_result();
                EXPECT_EQ(after.shots, before.shots);
                EXPECT_EQ(after.counts, before.counts);
                EXPECT_EQ(after.cbits, before.cbits);
                EXPECT_EQ(after.state, before.state);
            });
        }
    }
}

// A measurement's own readout matrix is checked where it is set, as a model's readout matrix is
// checked before a run: weights that are finite, non-negative and of positive finite sum in each
// of two rows of two. Rows of other sums are weights, drawn in proportion.
TEST_F(NoiseInputRoads, SetReadoutMatrixRefusesWhatNoMeasurementReportsThrough) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::pair<Measurement::ReadoutMatrix, std::string>> refused = {
        {{{1.0, 0.0}, {0.0, 0.0}}, readout_weights},
        {{{1.0, 0.0}, {huge, huge}}, readout_weights},
        {{{1.0, 0.0}, {1.5, -0.5}}, readout_weight},
        {{{1.0, 0.0}, {nan, 1.0}}, readout_weight},
        {{{1.0, 0.0}, {HUGE_VAL, 1.0}}, readout_weight},
        {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, readout_shape},
        {{{1.0, 0.0}, {0.0, 0.5, 0.5}}, readout_shape},
        {{{1.0, 0.0}}, readout_shape},
        {{}, readout_shape},
    };
    for (const auto &[matrix, message] : refused) {
        Measurement m = measure(0, 0);
        m.set_readout_matrix({{0.9, 0.1}, {0.2, 0.8}});
        testing::internal::CaptureStderr();
        expect_runtime_error([&] { m.set_readout_matrix(matrix); }, message);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(m.readout_matrix(), (Measurement::ReadoutMatrix{{0.9, 0.1}, {0.2, 0.8}})) << message;
    }

    // Weights of other sums are drawn in proportion: [[2, 1], [0, 3]] reports a measured 0 as 1
    // one time in three, and a measured 1 always as 1, on every road.
    QProg p;
    Measurement weighted = measure(0, 0);
    weighted.set_readout_matrix({{2.0, 1.0}, {0.0, 3.0}});
    p << H(1) << weighted;
    const std::size_t shots = 6000;
    for (const auto &road : roads()) {
        on_road(road, [&](auto &qvm) {
            qvm.run(p, shots, NoiseModel());
            const QResult r = qvm.get_result();
            EXPECT_EQ(r.shots, shots) << road.name;
            expect_frequency(count_of(r, "1"), shots, 1.0 / 3.0, road.name);
        });
    }
}

// A channel of one Kraus operator is applied as it is and draws nothing; the norm it leaves is
// then read as a projector's is: a shot goes on past it with the probability of the norm kept,
// renormalised, and otherwise records no outcome. H then 0.5 I keeps a quarter of the shots, half
// of them reading 0. A state the operator leaves without weight is refused, as a channel of several
// operators none of which has positive probability is (an operator that takes every state to zero
// is refused where it is built: RefusedInputsComeBeforeAnyShotAndKeepThePreviousResult).
TEST_F(NoiseInputRoads, OneKrausOperatorLeavesTheNormAProjectorWould) {
    QProg p;
    p << H(0) << measure(0, 0);
    const std::size_t shots = 8000;
    for (const auto &road : roads()) {
        SCOPED_TRACE(road.name);
        on_road(road, [&](auto &qvm) {
            qvm.run(p, shots, errors_after(GateType::H, {kraus_error({scaled_identity(0.5)})}));
            const QResult r = qvm.get_result();
            expect_frequency(count_of(r, "0"), shots, 0.125, "zeros");
            expect_frequency(count_of(r, "1"), shots, 0.125, "ones");
            expect_frequency(r.shots, shots, 0.25, "shots kept");

            // The same operator written with a second one of weight 0 is a channel of several
            // operators: the chosen one is renormalised and every shot keeps its outcome.
            qvm.run(p, shots, errors_after(GateType::H, {kraus_error({scaled_identity(0.5), Vec(4, 0.0)})}));
            const QResult two = qvm.get_result();
            EXPECT_EQ(two.shots, shots);
            expect_frequency(count_of(two, "0"), shots, 0.5, "zeros of {0.5 I, 0}");

            // diag(1, 0.5) on |+>: norm 0.625 kept; of the kept shots 0 reads with probability 0.8.
            qvm.run(p, shots, errors_after(GateType::H, {kraus_error({{1.0, 0.0, 0.0, 0.5}})}));
            const QResult diag = qvm.get_result();
            expect_frequency(count_of(diag, "0"), shots, 0.5, "zeros of diag(1, 0.5)");
            expect_frequency(count_of(diag, "1"), shots, 0.125, "ones of diag(1, 0.5)");

            // The projector onto v = (3, 1)/sqrt(10) raises no norm (its K^dagger K has rows whose
            // absolute sums exceed 1, but eigenvalues 0 and 1): |<v|+>|^2 = 0.8 is kept, and v
            // reads 0 with probability 0.9.
            const Vec tilted = {0.9, 0.3, 0.3, 0.1};
            qvm.run(p, shots, errors_after(GateType::H, {kraus_error({tilted})}));
            const QResult projected = qvm.get_result();
            expect_frequency(count_of(projected, "0"), shots, 0.72, "zeros of a tilted projector");
            expect_frequency(count_of(projected, "1"), shots, 0.08, "ones of a tilted projector");

            // |+><-| / sqrt(2) raises no norm (K^dagger K = |-><-|) but takes |+> to zero.
            const Vec minus_to_plus = {0.5, -0.5, 0.5, -0.5};
            testing::internal::CaptureStderr();
            expect_runtime_error(
                [&] { qvm.run(p, shots, errors_after(GateType::H, {kraus_error({minus_to_plus})})); }, no_positive);
            testing::internal::GetCapturedStderr();
        });
    }
}

// A qubit the program never touches is read exactly on its own; the same qubit measured by the
// program is sampled. Both follow the rule of the runs: Pauli weights drawn in proportion, one
// Kraus operator of several chosen with its probability on the state (the last one of positive
// probability taking what the others leave) and renormalised, one Kraus operator alone keeping
// the norm it leaves as a weight. The values are worked by hand on |+> (the basis change H of an
// X letter, RX(pi/2) of a Y letter) and agree on every road.
TEST_F(NoiseInputRoads, AnUntouchedQubitReadsAsTheSameQubitMeasured) {
    const double h = std::sqrt(0.5);
    struct Case {
        std::string what;
        NoiseModel model;
        std::int32_t letter;
        double value;  // <letter> on qubit 1, worked by hand
    };
    const std::vector<Case> cases = {
        // |+> -> 0.5 I: weight 0.25 of |+>, whose Z (after the basis change) reads 0.
        {"one operator 0.5 I", errors_after(GateType::H, {kraus_error({scaled_identity(0.5)})}), 1, 0.0},
        // |+> -> diag(1, 0.5): weight 0.625 of a state reading 0 with probability 0.8: 0.625 * 0.6.
        {"one operator diag(1, 0.5)", errors_after(GateType::H, {kraus_error({{1.0, 0.0, 0.0, 0.5}})}), 1, 0.375},
        // {0.5 I, sqrt(0.5) |0><0|} on |+>: probabilities 0.25 and 0.25; the second takes the 0.75
        // left: 0.25 |+> + 0.75 |0>, whose Z reads 0.75.
        {"incomplete pair", errors_after(GateType::H, {kraus_error({scaled_identity(0.5), {h, 0.0, 0.0, 0.0}})}), 1,
         0.75},
        // The same, then X with weight 1 of 4: |+> stays, |0> becomes |1> a quarter of the time:
        // P(0) = 0.25 * 0.5 + 0.75 * 0.75.
        {"incomplete pair, then Pauli weights",
         errors_after(GateType::H, {kraus_error({scaled_identity(0.5), {h, 0.0, 0.0, 0.0}}),
                                    pauli_error({{"I", 3.0}, {"X", 1.0}})}),
         1, 0.375},
        // RX(pi/2)|0> = (1, -i)/sqrt(2) then diag(0.5, 1): weight 0.625 of (0.5, -i)/sqrt(1.25),
        // whose Z reads 0.2 - 0.8: 0.625 * -0.6.
        {"one operator diag(0.5, 1) on a Y letter", errors_after(GateType::RX, {kraus_error({{0.5, 0.0, 0.0, 1.0}})}),
         2, -0.375},
        // Full damping takes |+> to |0>; then I and X with weights 3 and 1, in proportion: Z reads
        // 0.75 - 0.25.
        {"full damping, then Pauli weights",
         errors_after(GateType::H, {kraus_error({{1, 0, 0, 0}, {0, 1, 0, 0}}), pauli_error({{"I", 3.0}, {"X", 1.0}})}),
         1, 0.5},
    };
    const std::size_t shots = 20000;
    const double bound = 5.0 / std::sqrt(double(shots));
    QProg untouched;
    untouched << RY(0, 0.3) << measure(0, 0);
    QProg measured = untouched;
    measured << measure(1, 1);
    for (const auto &c : cases) {
        Hamiltonian observable;
        observable.add_term({{1, c.letter}}, 1.0);
        for (const auto &road : roads()) {
            SCOPED_TRACE(c.what + " on " + road.name);
            const Threads scope(road.threads);
            const std::string backend = road.gpu ? "GPU" : "CPU";
            EXPECT_NEAR(expval_hamiltonian(untouched, observable, shots, c.model, 4, backend), c.value, 1e-12);
            EXPECT_NEAR(expval_hamiltonian(measured, observable, shots, c.model, 4, backend), c.value, bound);
        }
    }

    // Inputs refused on one road are refused on the other, with the same message.
    struct Refused {
        std::string message;
        NoiseModel model;
        std::int32_t letter;
    };
    const std::vector<Refused> refused = {
        {pauli_weights,
         errors_after(GateType::H, {pauli_error({{"I", huge}, {"X", huge}}), kraus_error({{1, 0, 0, 0}, {0, 1, 0, 0}})}),
         1},
        {readout_weights, readout_model({{huge, huge}, {0.0, 1.0}}), 3},
        // |+><-| / sqrt(2) takes the state of an X letter, |+>, to zero: refused where it meets it.
        {no_positive, errors_after(GateType::H, {kraus_error({{0.5, -0.5, 0.5, -0.5}})}), 1},
        {kraus_vanishing, errors_after(GateType::RX, {kraus_error({scaled_identity(1e-200)})}), 2},
        {kraus_raises, errors_after(GateType::H, {kraus_error({scaled_identity(1.2)})}), 1},
        {kraus_raises, errors_after(GateType::H, {kraus_error({scaled_identity(1e155)})}), 1},
        {kraus_raises, errors_after(GateType::RX, {kraus_error({{1e200, 0.0, 0.0, 0.0}})}), 2},
        {kraus_overflow, errors_after(GateType::H, {kraus_error({scaled_identity(1e160), scaled_identity(1.0)})}), 1},
    };
    for (const auto &c : refused) {
        Hamiltonian observable;
        observable.add_term({{1, c.letter}}, 1.0);
        for (const std::string backend : {"CPU", "GPU"}) {
            SCOPED_TRACE(c.message + " on " + backend);
            testing::internal::CaptureStderr();
            expect_runtime_error([&] { expval_hamiltonian(untouched, observable, 100, c.model, 4, backend); }, c.message);
            expect_runtime_error([&] { expval_hamiltonian(measured, observable, 100, c.model, 4, backend); }, c.message);
            testing::internal::GetCapturedStderr();
        }
    }
}

// Channels of one operator that each raise the norm within their allowance run one after the
// other: each is judged against the squared norm it finds, not against 1. A leaves 1 + 0.9e-10,
// within the rounding taken as 1; B then raises by 1e-7 - 1e-12 of what it finds, within its
// allowance, and so does each B after it. Every shot keeps its outcome, on every road; the
// expectation roads read <X> = 0 on |0>, exactly on a qubit the program never touches and sampled
// on the same qubit measured (the channels follow the basis change H).
TEST_F(NoiseInputRoads, ChannelsAcceptedOneByOneRunTogether) {
    const Vec a = scaled_identity(std::sqrt(1.0 + 0.9e-10));
    const Vec b = scaled_identity(std::sqrt(1.0 + 1e-7 - 1e-12));
    for (const Vec &op : {a, b}) EXPECT_NO_THROW(kraus_error({op}).karus({0}));
    QProg p;
    p << H(0) << measure(0, 0);
    const std::size_t shots = 2000;
    for (const auto &errors : {std::vector<QuantumError>{kraus_error({a}), kraus_error({b})},
                               std::vector<QuantumError>{kraus_error({a}), kraus_error({b}), kraus_error({b}),
                                                         kraus_error({a}), kraus_error({b})}}) {
        const NoiseModel model = errors_after(GateType::H, errors);
        for (const auto &road : roads()) {
            SCOPED_TRACE(road.name + ", " + std::to_string(errors.size()) + " channels");
            on_road(road, [&](auto &qvm) {
                qvm.run(p, shots, model);
                const QResult r = qvm.get_result();
                EXPECT_EQ(r.shots, shots);
                expect_frequency(count_of(r, "0"), shots, 0.5);
                EXPECT_NEAR(norm2(r.state), 1.0, 1e-12);
            });
            const Threads scope(road.threads);
            Hamiltonian x_on_1;
            x_on_1.add_term({{1, 1}}, 1.0);
            QProg untouched;
            untouched << RY(0, 0.3) << measure(0, 0);
            QProg measured = untouched;
            measured << measure(1, 1);
            const std::string backend = road.gpu ? "GPU" : "CPU";
            testing::internal::CaptureStderr();
            EXPECT_NEAR(expval_hamiltonian(untouched, x_on_1, shots, model, 4, backend), 0.0, 1e-12);
            EXPECT_NEAR(expval_hamiltonian(measured, x_on_1, shots, model, 4, backend), 0.0,
                        5.0 / std::sqrt(double(shots)));
            testing::internal::GetCapturedStderr();
        }
    }
}

// A channel of one operator that does raise the norm it finds (a channel handed to the simulator
// as it is, 2 I: QuantumError::karus refuses it) is refused before the next outcome is drawn,
// and the refusal names the channel, not a gate.
TEST_F(NoiseInputRoads, ARaisingChannelIsNamedWhereTheRunRefusesIt) {
    QProg plus;
    plus << H(0);
    const std::string message = "a Kraus channel of one operator raised the squared norm of the state to 4 (3 above 1): "
                                "no outcome can be drawn from it.";
    for (const auto &road : roads()) {
        SCOPED_TRACE(road.name);
        on_road(road, [&](auto &qvm) {
            qvm.run(plus, 1, NoiseModel());
            qvm.set_sample_after_run(false);
            qvm.process_karus(Karus({0}, {scaled_identity(2.0)}));
            testing::internal::CaptureStderr();
            expect_runtime_error([&] { qvm.process_measure(measure(0, 0)); }, message);
            testing::internal::GetCapturedStderr();
        });
    }
}

// The classical bits of a run of shots walked one by one are those of the last shot that kept an
// outcome, on every road and thread count. A shot that a projector or a channel of one operator
// ends has written only the bits measured before it ended; reported, they would mix two shots.
// In each program qubits 0 and 1 read alike in every shot that keeps its outcome, and the shots
// that end have read qubit 0 only: the bits reported must read alike, spell a key of the counts,
// and on the CPU be the same on one thread and on eight for the same seed. When no shot keeps an
// outcome there are no bits.
TEST_F(NoiseInputRoads, TheClassicalBitsAreThoseOfTheLastShotThatKeptAnOutcome) {
    const QGate p0 = gate_implementation.implement(GateType::P0, {0}, {}, {});
    struct Case {
        std::string what;
        QProg program;
        NoiseModel model;
    };
    QProg bell_channel;  // 0.7 I keeps the shot with probability 0.49, before qubit 1 is read
    bell_channel << H(0) << CNOT(0, 1) << measure(0, 0) << Z(1) << measure(1, 1);
    QProg bell_projector;  // P0 after qubit 0 read 1 ends the shot
    bell_projector << H(0) << CNOT(0, 1) << measure(0, 0) << p0 << measure(1, 1);
    QProg unitary_channel;  // 0.7 X keeps the shot with probability 0.49 and flips qubit 1
    unitary_channel << H(0) << CNOT(0, 1) << measure(0, 0) << X(1) << measure(1, 1);
    const std::vector<Case> cases = {
        {"one Kraus operator 0.7 I", bell_channel, errors_after(GateType::Z, {kraus_error({scaled_identity(0.7)})})},
        {"projector", bell_projector, NoiseModel()},
        {"one Kraus operator 0.7 X", unitary_channel, errors_after(GateType::X, {kraus_error({{0.0, 0.7, 0.7, 0.0}})})},
    };
    auto key_of = [](const std::map<std::size_t, bool> &cbits) {
        std::string key;
        for (auto it = cbits.rbegin(); it != cbits.rend(); ++it) key += it->second ? '1' : '0';
        return key;
    };
    const std::size_t shots = 16;
    for (const auto &c : cases) {
        for (std::uint64_t seed = 1; seed <= 40; ++seed) {
            std::map<std::size_t, bool> cpu_bits[2];
            for (const auto &road : roads()) {
                SCOPED_TRACE(c.what + " on " + road.name + ", seed " + std::to_string(seed));
                seed_all(seed);
                on_road(road, [&](auto &qvm) {
                    qvm.run(c.program, shots, c.model);
                    const QResult r = qvm.get_result();
                    if (r.shots == 0) {
                        EXPECT_TRUE(r.cbits.empty());
                        return;
                    }
                    ASSERT_EQ(r.cbits.size(), 2u);
                    EXPECT_EQ(r.cbits.at(0), r.cbits.at(1));
                    EXPECT_GT(count_of(r, key_of(r.cbits)), 0u) << key_of(r.cbits);
                    if (!road.gpu) cpu_bits[road.threads == 1 ? 0 : 1] = r.cbits;
                });
            }
            EXPECT_EQ(cpu_bits[0], cpu_bits[1]) << c.what << ", seed " << seed;
        }
    }

    // Every shot reads qubit 1, then ends at the projector: no outcome, no bits.
    QProg every_shot_ends;
    every_shot_ends << H(1) << measure(1, 1) << H(1) << X(0) << p0 << measure(0, 0);
    for (const auto &road : roads()) {
        on_road(road, [&](auto &qvm) {
            qvm.run(every_shot_ends, 40, NoiseModel());
            const QResult r = qvm.get_result();
            EXPECT_EQ(r.shots, 0u) << road.name;
            EXPECT_TRUE(r.cbits.empty()) << road.name;
        });
    }
}
