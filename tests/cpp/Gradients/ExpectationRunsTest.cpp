// Expectations of programs and of the circuits of an evaluation: exact without noise (against the
// dense reference), sampled under deterministic noise models, and the refusals.
#include "Core/Variational/Expectation.h"
#include "Core/Variational/VariationalQuantumCircuit.h"

#include "Gradients/CircuitReference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

using namespace Arvane3;
using namespace gradient_reference;
using dense::C;

namespace {

const std::string kNoMeasureWarning =
    "Warning: There is no measure nodes for excuting expectation with noise model. Here, append all measure "
    "operations for all qubits\n";

PauliOperator pauli_operator_of(const std::vector<std::pair<Letters, C>> &terms) {
    PauliOperator p;
    for (const auto &[letters, c] : terms) p.add_term(letters, c);
    return p;
}

/// A model that is enabled but changes nothing: an identity readout matrix on a qubit the
/// programs below never use.
NoiseModel enabled_identity_model() {
    NoiseModel m;
    m.readout_errors[40] = {{1.0, 0.0}, {0.0, 1.0}};
    return m;
}

QProg program_of(std::initializer_list<QGate> gates) {
    QProg p;
    for (const auto &g : gates) p << g;
    return p;
}

QGate projector(GateType kind, std::uint64_t qubit) { return gate_implementation.implement(kind, {qubit}, {}, {}); }

} // namespace

TEST(ExpectationRuns, EvaluatedCircuitsAgainstTheDenseReference) {
    const std::size_t n = 3;
    const std::vector<Op> ops = {{GateType::H, {0}, {}},           {GateType::RY, {1}, element(0)},
                                 {GateType::CRX, {0, 2}, element(1)}, {GateType::CNOT, {1, 2}, {}},
                                 {GateType::RZ, {0}, product(0, 1)},  {GateType::H, {2}, {}}};
    const Terms terms = {{{{0, 3}}, 0.8}, {{{1, 1}, {2, 1}}, -0.5}, {{{0, 2}, {2, 3}}, 0.3}, {{}, 0.1}};
    VariationalQuantumCircuit vqc;
    vqc.set_Param({2});
    for (const auto &op : ops) vqc << gate_of(op, [&](std::size_t k) { return vqc.Param(std::vector<std::size_t>{k}); });
    // Shape [2, 3, 2]: six parameter sets over the leading dims [2, 3].
    std::vector<double> data(12);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = 0.37 * static_cast<double>(i) - 1.9;
    TesselResultOld result = vqc(data.data(), {2, 3, 2});
    const Hamiltonian h = observable_of(terms);

    // expval_at before any list form has nothing to read.
    EXPECT_THROW(result.expval_at({0, 0}), std::out_of_range);

    for (std::size_t threads : {0, 1, 4, 64}) {
        const auto values = result.expval_hamiltonian(h, 1, NoiseModel(), threads, "CPU");
        ASSERT_EQ(values.size(), 6u);
        for (std::size_t k = 0; k < 6; ++k) {
            const std::vector<double> x{data[2 * k], data[2 * k + 1]};
            EXPECT_NEAR(values[k], dense_expectation(n, ops, terms, x), 1e-12) << k;
        }
        EXPECT_EQ(result.expval_at({1, 2}), values[5]);
        // (OpenMP reductions may add their partial sums in any order: equal to rounding.)
        EXPECT_NEAR(result.expval_hamiltonian(h, {1, 0}, 1, NoiseModel(), threads, "CPU"), values[3], 1e-14);
    }
    // A Pauli operator is read the same way; its imaginary parts do not count.
    std::vector<std::pair<Letters, C>> complex_terms;
    for (const auto &[l, c] : terms) complex_terms.push_back({l, C(c, 0.5)});
    const auto from_operator = result.expval_pauli_operator(pauli_operator_of(complex_terms), 1, NoiseModel(), 1, "CPU");
    EXPECT_EQ(from_operator, result.expval_hamiltonian(h, 1, NoiseModel(), 1, "CPU"));
    EXPECT_EQ(result.expval_pauli_operator(pauli_operator_of(complex_terms), {0, 2}, 1, NoiseModel(), 1, "CPU"),
              from_operator[2]);

    // Multi-indices past the circuits.
    EXPECT_THROW(result.expval_hamiltonian(h, {2, 0}, 1, NoiseModel(), 4, "CPU"), IndexOutOfBoundsException);
    EXPECT_THROW(result.expval_at({0, 0, 0}), std::out_of_range);
}

// Every index form of a result of leading dims [2, 3] says how many indices it takes when it is
// given another number of them.
TEST(ExpectationRuns, IndexFormsSayHowManyIndicesTheResultTakes) {
    VariationalQuantumCircuit vqc;
    vqc.set_Param({1});
    vqc << gate_of({GateType::RY, {0}, element(0)}, [&](std::size_t k) { return vqc.Param(std::vector<std::size_t>{k}); });
    const std::vector<double> data{0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    TesselResultOld result = vqc(data.data(), {2, 3, 1});
    const Hamiltonian h = observable_of({{{{0, 3}}, 1.0}});
    const PauliOperator p = pauli_operator_of({{{{0, 3}}, C(1.0, 0.0)}});
    const auto values = result.expval_hamiltonian(h, 1, NoiseModel(), 1, "CPU");
    ASSERT_EQ(values.size(), 6u);
    EXPECT_NEAR(values[4], std::cos(0.5), 1e-12);

    const std::map<std::string, std::function<void(const std::vector<std::uint64_t> &)>> forms = {
        {"at", [&](const auto &idx) { result.at(idx); }},
        {"expval_at", [&](const auto &idx) { result.expval_at(idx); }},
        {"expval_hamiltonian", [&](const auto &idx) { result.expval_hamiltonian(h, idx, 1, NoiseModel(), 1, "CPU"); }},
        {"expval_pauli_operator",
         [&](const auto &idx) { result.expval_pauli_operator(p, idx, 1, NoiseModel(), 1, "CPU"); }},
    };
    const std::pair<std::vector<std::uint64_t>, std::string> cases[] = {
        {{1}, "the multi-index [1] has 1 index"},
        {{}, "the multi-index [] has 0 indices"},
        {{0, 0, 0}, "the multi-index [0, 0, 0] has 3 indices"},
    };
    for (const auto &[name, form] : forms) {
        for (const auto &[idx, given] : cases) {
            std::string message;
            try {
                form(idx);
            } catch (const std::out_of_range &e) {
                message = e.what();
            }
            EXPECT_EQ(message, "invalid vector subscript: " + given +
                                   ", and this result takes 2 (one per dimension of [2, 3])")
                << name;
        }
        EXPECT_NO_THROW(form({1, 1})) << name;
    }
}

TEST(ExpectationRuns, HandWorkedPrograms) {
    // X on qubit 0 with 2 Z0: -2; the identity terms give their real parts.
    const auto obs = pauli_operator_of({{{{0, 3}}, 2.0}, {{}, C(0.5, 9.0)}, {{{0, 0}}, 0.25}});
    EXPECT_NEAR(expval_pauli_operator(program_of({X(0)}), obs, 1, NoiseModel(), 4, "CPU"), -2.0 + 0.75, 1e-15);
    // RX(-pi/2)|0> is the +1 eigenstate of Y.
    const auto y = pauli_operator_of({{{{0, 2}}, 1.0}});
    EXPECT_NEAR(expval_pauli_operator(program_of({RX(0, -1.5707963267948966)}), y, 1, NoiseModel(), 1, "CPU"), 1.0,
                1e-15);
    // H then the projector P0 leave |0>/sqrt(2): every term reads that state as it is, the
    // identity term included, so I + Z0 gives 1/2 + 1/2 and X0 gives 0.
    const auto i_z_x = pauli_operator_of({{{}, 1.0}, {{{0, 3}}, 1.0}, {{{0, 1}}, 1.0}});
    EXPECT_NEAR(expval_pauli_operator(program_of({H(0), projector(GateType::P0, 0)}), i_z_x, 1, NoiseModel(), 4, "CPU"), 1.0, 1e-15);
    // A projector on one qubit of a wider register, against the dense product of the gates.
    const auto i_zz = pauli_operator_of({{{}, 0.5}, {{{0, 3}, {1, 3}}, -1.5}, {{{1, 1}}, 0.25}});
    const double half = 0.5, c = std::cos(0.4), s = std::sin(0.4);
    // RY(0.8) on qubit 1 after H on 0 and P1 on 0: the state (|1> (x) (c|0> + s|1>))/sqrt(2).
    const double want = half * (0.5 - 1.5 * (-(c * c - s * s)) + 0.25 * 2 * c * s);
    EXPECT_NEAR(expval_pauli_operator(program_of({H(0), projector(GateType::P1, 0), RY(1, 0.8)}), i_zz, 1, NoiseModel(), 1, "CPU"), want,
                1e-15);
}

// A term on a qubit the program never touches (below 64) reads that qubit in |0>: Z gives 1, X
// and Y give 0, with and without noise.
TEST(ExpectationRuns, QubitsTheProgramNeverTouchesStayZero) {
    struct Case {
        Letters letters;
        double want;
    };
    // X on qubit 1 of a 2-qubit program.
    const Case cases[] = {{{{5, 3}}, 1.0},           {{{5, 1}}, 0.0},          {{{1, 3}, {40, 3}}, -1.0},
                          {{{1, 3}, {7, 2}}, 0.0},   {{{0, 3}, {63, 3}}, 1.0}, {{{1, 3}, {2, 0}}, -1.0}};
    const QProg program = program_of({H(0), H(0), X(1)});
    for (const auto &c : cases) {
        const auto h = observable_of({{c.letters, 1.0}});
        EXPECT_NEAR(expval_hamiltonian(program, h, 1, NoiseModel(), 4, "CPU"), c.want, 1e-15);
        testing::internal::CaptureStderr();
        EXPECT_EQ(expval_hamiltonian(program, h, 20, enabled_identity_model(), 4, "CPU"), c.want);
        testing::internal::GetCapturedStderr();
    }
    for (const NoiseModel &model : {NoiseModel(), enabled_identity_model()}) {
        testing::internal::CaptureStderr();
        EXPECT_THROW(expval_hamiltonian(program, observable_of({{{{64, 3}}, 1.0}}), 10, model, 4, "CPU"),
                     std::runtime_error);
        testing::internal::GetCapturedStderr();
    }
}

// Readout errors reach the qubits a program never touches: each is |0> and is read out with the
// readout matrix of its own qubit (or the one for every qubit).
TEST(ExpectationRuns, ReadoutErrorsReachUntouchedQubits) {
    const Measurement::ReadoutMatrix flip{{0.0, 1.0}, {1.0, 0.0}};
    NoiseModel every;
    every.readout_errors[-1] = flip;
    NoiseModel only5;
    only5.readout_errors[5] = flip;
    struct Case {
        const NoiseModel *model;
        Letters letters;
        double want;
    };
    // X on qubit 1 of a 2-qubit program: qubit 1 is |1>, qubit 0 and every qubit from 2 up |0>.
    const Case cases[] = {{&every, {{0, 3}}, -1.0},         {&every, {{5, 3}}, -1.0},
                          {&every, {{0, 3}, {5, 3}}, 1.0},  {&every, {{1, 3}, {5, 3}, {63, 3}}, 1.0},
                          {&only5, {{5, 3}}, -1.0},         {&only5, {{0, 3}, {5, 3}}, -1.0},
                          {&only5, {{6, 3}}, 1.0},          {&only5, {{1, 3}, {6, 3}}, -1.0}};
    const QProg program = program_of({H(0), H(0), X(1)});
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(expval_hamiltonian(program, observable_of({{c.letters, 1.0}}), 50, *c.model, 4, "CPU"), c.want);
        testing::internal::GetCapturedStderr();
    }
    // A readout that reports 1 for a true 0 one time in ten and for a true 1 seven times in ten:
    // Z on |0> averages 0.9 - 0.1; X and Y see 0 and 1 equally often, (0.8 + (0.3 - 0.7)) / 2.
    NoiseModel partial;
    partial.readout_errors[-1] = {{0.9, 0.1}, {0.3, 0.7}};
    const std::pair<Letters, double> averages[] = {{{{5, 3}}, 0.8}, {{{5, 1}}, 0.2}, {{{9, 2}}, 0.2},
                                                   {{{5, 3}, {9, 1}}, 0.16}};
    for (const auto &[letters, want] : averages) {
        testing::internal::CaptureStderr();
        EXPECT_NEAR(expval_hamiltonian(program, observable_of({{letters, 1.0}}), 10, partial, 4, "CPU"), want, 1e-12);
        testing::internal::GetCapturedStderr();
    }
}

// A qubit the program never touches is read through the model's errors and readout matrices as
// a run would read it, so it refuses what a noisy run refuses before its first shot.
TEST(ExpectationRuns, UntouchedQubitsRefuseWhatTheRunsRefuse) {
    auto readout = [](Measurement::ReadoutMatrix matrix) {
        NoiseModel m;
        m.readout_errors[40] = std::move(matrix);
        return m;
    };
    auto error_on = [](GateType kind, QuantumError error) {
        NoiseModel m;
        m.single_gate_qubits[kind] = {40};
        m.single_gate_errors.push_back({{std::move(error)}, 40, kind});
        return m;
    };
    auto pauli = [](PauliTable table) {
        QuantumError e;
        e.kind = QuantumError::PAULI_KIND;
        e.pauli_probabilities = std::move(table);
        return e;
    };
    auto kraus = [](std::vector<std::vector<C>> operators) {
        QuantumError e;
        e.kind = 1;
        e.kraus_operators = std::move(operators);
        return e;
    };
    struct Case {
        const char *what;
        NoiseModel model;
        std::int32_t letter;  // of the term on qubit 40: 1 X (after H), 2 Y (after RX), 3 Z
        std::string message;
    };
    const Case cases[] = {
        {"readout row [0, 0]", readout({{1.0, 0.0}, {0.0, 0.0}}), 1,
         "each row of a readout matrix must add up to a positive finite number (its weights are drawn in proportion)"},
        {"3x3 readout", readout({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}), 3,
         "a readout matrix is 2x2: row r holds the probabilities of reading 0 and 1 when the outcome is r"},
        {"all-zero table", error_on(GateType::H, pauli({{"I", 0.0}, {"Z", 0.0}})), 1,
         "the probabilities of a Pauli error must add up to a positive finite number (they are weights, drawn in "
         "proportion)"},
        {"letter A", error_on(GateType::H, pauli({{"I", 0.5}, {"A", 0.5}})), 1,
         "invalid Pauli string 'A': letters are I, X, Y and Z"},
        {"all-zero Kraus operator", error_on(GateType::RX, kraus({{0, 0, 0, 0}})), 2,
         "Kraus operators must not all be zero: they leave no state to go on with"},
        {"no Kraus operator", error_on(GateType::H, kraus({})), 1, "a Kraus channel needs at least one operator"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        try {
            expval_hamiltonian(program_of({X(0)}), observable_of({{{{0, 3}, {40, c.letter}}, 1.0}}), 10, c.model, 4,
                               "CPU");
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.what;
        }
        testing::internal::GetCapturedStderr();
    }
}

// A program's own measurements: each qubit is read through the classical bit its measurement
// writes, whatever its number; a qubit of the program that no measurement reads out is refused.
TEST(ExpectationRuns, NoisyRunsReadQubitsThroughTheirClassicalBits) {
    const auto model = enabled_identity_model();
    // X on qubit 0 only; qubit 0 into bit 1, qubit 1 into bit 0.
    QProg crossed = program_of({X(0), H(2), H(2)});
    crossed << Measurement(0, {0, 1}) << Measurement(1, {1, 0}) << Measurement(2, {2, 7});
    struct Case {
        Letters letters;
        double want;
    };
    const Case cases[] = {{{{0, 3}}, -1.0}, {{{1, 3}}, 1.0}, {{{2, 3}}, 1.0}, {{{0, 3}, {1, 3}}, -1.0},
                          {{{0, 3}, {2, 3}, {9, 3}}, -1.0}};
    testing::internal::CaptureStderr();
    for (const auto &c : cases)
        EXPECT_EQ(expval_hamiltonian(crossed, observable_of({{c.letters, 1.0}}), 30, model, 4, "CPU"), c.want);
    // Sparse classical bits: qubit 3 alone, into bit 12; X-basis read of H|0> through it.
    QProg sparse = program_of({X(3), H(1)});
    sparse << Measurement(3, {3, 12}) << Measurement(1, {1, 5});
    EXPECT_EQ(expval_hamiltonian(sparse, observable_of({{{{3, 3}}, 2.0}, {{{1, 1}}, 0.5}}), 30, model, 4, "CPU"),
              -2.0 + 0.5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    auto refused = [&](const QProg &program, const Letters &letters, const std::string &word, std::size_t qubit) {
        try {
            expval_hamiltonian(program, observable_of({{{{3, 3}}, 1.0}, {letters, 1.0}}), 10, model, 4, "CPU");
            ADD_FAILURE() << word;
        } catch (const std::runtime_error &e) {
            const std::string want = "the Pauli term \"" + word + "\" names qubit " + std::to_string(qubit) +
                                     ", which no measurement of the program reads out.";
            EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
        }
    };
    testing::internal::CaptureStderr();
    // Qubit 0 of the sparse program has no measurement; its Z and its X are refused.
    refused(sparse, {{0, 3}}, "Z0", 0);
    refused(sparse, {{0, 1}, {3, 3}}, "X0 Z3", 0);
    // Qubit 0's bit is overwritten by a later measurement of qubit 1: qubit 0 cannot be read.
    QProg overwritten = program_of({X(0), X(1), X(3)});
    overwritten << Measurement(0, {0, 0}) << Measurement(1, {1, 0}) << Measurement(3, {3, 3});
    refused(overwritten, {{0, 3}}, "Z0", 0);
    EXPECT_EQ(expval_hamiltonian(overwritten, observable_of({{{{1, 3}, {3, 3}}, 1.0}}), 10, model, 4, "CPU"), 1.0);
    testing::internal::GetCapturedStderr();
}

TEST(ExpectationRuns, BackendsOtherThanCpuAreRefused) {
    // Even an observable of identity terms only, which needs no state, is refused: a value
    // computed without the requested backend would be reported as success.
    const auto identity = pauli_operator_of({{{}, 1.0}});
    for (const std::string backend : {"GPU", "cpu", "", "CUDA"}) {
        try {
            expval_pauli_operator(program_of({H(0)}), identity, 1, NoiseModel(), 4, backend);
            FAIL() << backend;
        } catch (const std::runtime_error &e) {
            const std::string what = e.what();
            if (backend == "GPU")
                EXPECT_NE(what.find("expval : backend \"GPU\" is not available, "), std::string::npos) << what;
            else
                EXPECT_NE(what.find("unknown backend"), std::string::npos) << what;
        }
    }
}

// With noise every qubit of the program is measured into the classical bit of its own number,
// also the qubits no gate touches, so the masks of the terms line up with the outcomes.
TEST(ExpectationRuns, NoisyRunsMeasureEveryQubitIntoItsOwnBit) {
    const auto model = enabled_identity_model();
    const QProg x_on_2 = program_of({X(2)});
    struct Case {
        Letters letters;
        double want;
    };
    const Case cases[] = {{{{2, 3}}, -1.0}, {{{0, 3}}, 1.0}, {{{1, 3}}, 1.0}, {{{0, 3}, {2, 3}}, -1.0},
                          {{{1, 0}}, 1.0}};
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        const double v = expval_hamiltonian(x_on_2, observable_of({{c.letters, 1.0}}), 50, model, 4, "CPU");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(v, c.want);
        EXPECT_EQ(err, kNoMeasureWarning);
    }
    // An empty letter map contributes its coefficient without a run (and without a warning).
    testing::internal::CaptureStderr();
    EXPECT_EQ(expval_hamiltonian(x_on_2, observable_of({{{}, 0.75}}), 10, model, 4, "CPU"), 0.75);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kNoMeasureWarning);
    // X and Y bases: H and RX(pi/2) before the measurement.
    testing::internal::CaptureStderr();
    EXPECT_EQ(expval_hamiltonian(program_of({H(0)}), observable_of({{{{0, 1}}, 1.0}}), 20, model, 1, "CPU"), 1.0);
    EXPECT_EQ(expval_hamiltonian(program_of({RX(0, -1.5707963267948966)}), observable_of({{{{0, 2}}, 1.0}}), 20, model,
                                 1, "CPU"),
              1.0);
    testing::internal::GetCapturedStderr();
}

TEST(ExpectationRuns, NoisyRunsWithDeterministicModels) {
    // A readout matrix that reports the opposite of every outcome.
    NoiseModel flip;
    flip.readout_errors[-1] = {{0.0, 1.0}, {1.0, 0.0}};
    const auto z0z1 = observable_of({{{{0, 3}}, 1.0}, {{{1, 3}}, 0.5}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(expval_hamiltonian(program_of({X(0), H(1), H(1)}), z0z1, 30, flip, 4, "CPU"), 1.0 - 0.5);

    // A Pauli X error of probability 1 after every X gate undoes it.
    NoiseModel x_error;
    x_error.single_gate_qubits[GateType::X] = {};
    QuantumError e;
    e.qubits = 1;
    e.kind = QuantumError::PAULI_KIND;
    e.pauli_probabilities = {{"X", 1.0}};
    x_error.single_gate_errors.push_back({{e}, -1, GateType::X});
    EXPECT_EQ(expval_hamiltonian(program_of({X(0), X(1), H(2), H(2)}), z0z1, 30, x_error, 4, "CPU"), 1.5);
    testing::internal::GetCapturedStderr();

    // The program's own measurements are used as they are, and no warning is written.
    QProg measured = program_of({X(1)});
    measured << Measurement(0, {0, 0}) << Measurement(1, {1, 1});
    testing::internal::CaptureStderr();
    EXPECT_EQ(expval_hamiltonian(measured, z0z1, 30, enabled_identity_model(), 4, "CPU"), 1.0 - 0.5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ExpectationRuns, NoisyRunsNeedShots) {
    // A fault of the argument: invalid-argument, with nothing written to standard error (not even
    // the note on missing measurements, as the refusal comes first).
    const auto model = enabled_identity_model();
    testing::internal::CaptureStderr();
    try {
        expval_hamiltonian(program_of({X(0)}), observable_of({{{{0, 3}}, 1.0}}), 0, model, 4, "CPU");
        ADD_FAILURE() << "no shots with a noise model ran";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "expval : an expectation with a noise model needs at least one shot.");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
