// The standard-error line is read by users and tools: the failures that have a fixed place print
// exactly that base name and line number, whatever file and line the code lives at now.
#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrixUtils.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/QuantumCircuit/QuantumRegister.h"
#include "Core/QuantumMachine/CPUQVM.h"
#include "Core/Utilities/Error.h"
#include "Transpiler/Decomposition.h"
#include "Utils/UniformlyControlledGates.h"

#include <Eigen/QR>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace Arvane3;

namespace {

using cplx = std::complex<double>;

// The seeded mt19937_64 fills a complex Gaussian matrix, so each seed gives the same matrix on
// every run. The Q factor of its Householder QR is unitary.
Eigen::MatrixXcd random_unitary(int size, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    Eigen::MatrixXcd m(size, size);
    for (int r = 0; r < size; ++r)
        for (int c = 0; c < size; ++c) m(r, c) = cplx(normal(rng), normal(rng));
    return Eigen::HouseholderQR<Eigen::MatrixXcd>(m).householderQ();
}

// Everything the call wrote to standard error; the call must throw.
std::string error_output(const std::function<void()> &fn) {
    // Capture begins before the call and ends at GetCapturedStderr whether or not the call throws.
    // Only std::exception-derived throws are caught, and a call that does not throw is still
    // recorded as a test failure.
    testing::internal::CaptureStderr();
    bool threw = false;
    try {
        fn();
    } catch (const std::exception &) {
        threw = true;
    }
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(threw);
    return text;
}

} // namespace

// Each expected line has the form "base name, line, qualified function, message" and ends in a
// newline. It is compared against everything the call wrote to standard error.
TEST(ErrorLinePlaces, FixedBaseNamesAndLineNumbers) {
    struct Case {
        std::string expected;
        std::function<void()> fail;
    };
    // This is the qualified-name prefix of the QuantumState instantiation used by CPUQVM<double>,
    // shared by the two process_gate cases.
    const std::string state_class = "Arvane3::QuantumState<class Arvane3::QStateCPU<double> >";
    QGate barrier = RX(0, 0.1);
    // Both gates start as a valid RX and are then retyped, so the matrix lookups reach their error
    // branches instead of failing in construction.
    barrier.set_gate_type(GateType::BARRIER);
    QGate ms = RX(0, 0.1);
    ms.set_gate_type(GateType::MS);
    const std::vector<Case> cases = {
        {"QuantumRegister 107 Arvane3::QuantumRegister::QuantumRegister error number of qubits provided.\n",
         [] { QuantumRegister(2, "", {7}); }},
        {"QGate 44 Arvane3::QGate::QGate Oracle gate arg error.\n",
         [] { make_oracle_gate({0}, Eigen::MatrixXcd::Identity(4, 4)); }},
        {"QGate 222 Arvane3::QGateImplementation::implement You have set same control and target qubit 3\n",
         [] { gate_implementation.implement(GateType::X, {3}, {3}, {}); }},
        {"QGate 222 Arvane3::QGateImplementation::implement invalid map<K, T> key\n",
         [] { gate_implementation.implement(static_cast<GateType>(46), {0}, {1}, {0.5}); }},
        {"QGate 430 Arvane3::Oracle the QOracle qubit_vector has duplicate members\n",
         [] { Oracle({3, 1, 3}, random_unitary(8, 1)); }},
        {"QGate 267 Arvane3::QGate::matrix_expanded QGate::matrix() error gate identifier.\n",
         [&] { barrier.matrix(true); }},
        {"QGate 193 Arvane3::QGate::matrix_not_expanded QGate::matrix() error gate identifier : 53\n",
         [&] { barrier.matrix(false); }},
        {"GateUnitaryMatrixUtils 71 Arvane3::GateUnitaryMatrixUtils::get_multi_controlled_unitary matrix U not square\n",
         [] { GateUnitaryMatrixUtils::get_multi_controlled_unitary(Eigen::MatrixXcd::Zero(2, 3), {}, {0}); }},
        {"GateUnitaryMatrix 487 Arvane3::get_unitary_matrix invalid gate type : 28\n",
         [] { get_unitary_matrix(GateType::MS, {}); }},
        {"GateUnitaryMatrix 403 Arvane3::get_unitary_matrix_order invalid gate type : 28\n",
         [&] { get_unitary_matrix_order(ms, {}); }},
        {"QStateCPU 217 Arvane3::QStateCPU<double>::init_state init_state qubits num error.\n",
         [] {
             QStateCPU<double> s;
             s.init_state(1, {cplx(1), cplx(0)});
             // The state was set up for one qubit with two amplitudes, and then its qubit count is
             // raised to 2, so the argumentless init_state that follows reports the mismatch.
             s.set_qubit_num(2);
             s.init_state();
         }},
        {"QStateCPU 1793 Arvane3::QStateCPU<double>::get_expectation_value get_expectation_value error\n",
         [] {
             QStateCPU<double> s;
             s.init_state(3, std::vector<cplx>(8, cplx(0)));
             s.get_expectation_value({0, 1, 2}, std::vector<cplx>(64));
         }},
        {"QuantumState 37 " + state_class + "::process_gate Repeated qubit positions found.\n",
         [] {
             QProg program;
             // The control equals the target. The gate builds, but process_gate rejects the
             // repeated position when the program runs.
             program << X(0).control(std::vector<std::uint64_t>{0});
             CPUQVM<double>().run(program, 1, NoiseModel());
         }},
        {"QuantumState 42 " + state_class + "::process_gate gate.qubits_num() == 0.\n",
         [] {
             QProg program;
             program << QGate(GateType::X, {}, {1}, {});
             CPUQVM<double>().run(program, 1, NoiseModel());
         }},
        {"Decomposition 459 Arvane3::QSDecomposition::_demultiplex QSDecomposition DecompositionMode error.\n",
         [] {
             QSDecomposition qsd;
             // A mode value outside the enum drives _demultiplex into its error branch.
             qsd.mode = static_cast<DecompositionMode>(7);
             qsd._demultiplex({Eigen::MatrixXcd::Identity(4, 4), Eigen::MatrixXcd::Identity(4, 4)}, {0, 1, 2});
         }},
        {"Decomposition 560 Arvane3::QSDecomposition::_qs_demultiplex Demultiplexing of unitary not correct!\n",
         [] {
             QSDecomposition qsd;
             // Scaling the second block by 1 + 1e-7 leaves it slightly non-unitary, which is
             // enough for the demultiplexing check to fail.
             qsd._qs_demultiplex({random_unitary(4, 2), (1 + 1e-7) * random_unitary(4, 3)}, {0, 1, 2});
         }},
        {"Decomposition 433 Arvane3::QSDecomposition::_cosine_sine_decomposition csd fail!\n",
         [] {
             Eigen::MatrixXcd off = random_unitary(8, 4);
             // Scaling one 4×4 block by 1 + 1e-4 breaks unitarity, so the cosine-sine
             // decomposition fails its check.
             off.bottomRightCorner(4, 4) *= 1 + 1e-4;
             Eigen::MatrixXcd l0, l1, r0, r1;
             std::vector<double> theta;
             QSDecomposition()._cosine_sine_decomposition(off, l0, l1, theta, r0, r1);
         }},
        {"UniformlyControlledGates 227 Arvane3::uc_decomposition uc_circuit not valid matrix!\n",
         [] { uc_decomposition({}, 0, {2.0 * Eigen::MatrixXcd::Identity(2, 2)}, false); }},
        {"UniformlyControlledGates 169 Arvane3::diagonal_decomposition val error\n",
         [] { diagonal_decomposition({0}, {cplx(2.0), cplx(1.0)}); }},
    };
    // Each case compares the whole captured text exactly, so any extra line written before the
    // error line also fails.
    for (const auto &c : cases) EXPECT_EQ(error_output(c.fail), c.expected);
}

TEST(ErrorLinePlaces, LinesWithoutAFixedPlaceKeepTheSourceOwn) {
    // The probability list names its own source file and line.
    const std::string text = error_output([] {
        QProg program;
        program << H(0);
        CPUQVM<double> qvm;
        qvm.run(program, 0, NoiseModel());
        // The program uses only qubit 0, so asking for the probabilities of qubit 5 is rejected.
        qvm.get_result().get_prob_list({5});
    });
    // This line names its source with the extension, "QResult.cpp", unlike the fixed-place names
    // above, such as "QGate".
    EXPECT_EQ(text.rfind("QResult.cpp ", 0), 0u) << text;
    EXPECT_NE(text.find(" Arvane3::QResult::get_prob_list qubits_list arg error.\n"), std::string::npos) << text;

    // The fixed form passes any base name through the base-name rule.
    testing::internal::CaptureStderr();
    // The directory part of "dir/Named" is dropped, and the function field is the enclosing test
    // body's qualified name.
    ARVANE_ERROR_LINE_AT("dir/Named", 12, "message");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Named 12 ErrorLinePlaces_LinesWithoutAFixedPlaceKeepTheSourceOwn_Test::TestBody message\n");
}
