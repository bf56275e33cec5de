// From 18 qubits the simulator rewrites and fuses a program before running it. The same program
// one qubit narrower runs gate by gate: both must refuse the same gates with the same error and
// error line, and run everything else to the same state.
#include "SimulatorTestUtil.h"

#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"

#include <functional>

using namespace sim_test;

namespace {

// A few entangling layers on qubits 0..5, so that every case acts on a non-trivial state.
void prepare(QProg &p) {
    for (size_t q = 0; q < 6; ++q) p << RY(q, 0.3 + 0.2 * double(q)) << RZ(q, 0.1 * double(q + 1));
    for (size_t q = 0; q + 1 < 6; ++q) p << CNOT(q, q + 1);
    for (size_t q = 0; q < 6; ++q) p << RX(q, 0.7 - 0.1 * double(q));
}

struct Outcome {
    bool threw = false;
    std::string message;
    std::string error_line;
    Vec state;
    size_t oracles = 0;
};

// Runs the case's gates after the preparation at `width` qubits; the last qubit only carries an
// identity that fixes the width.
Outcome run_at(size_t width, const std::function<void(QProg &)> &body) {
    QProg p;
    prepare(p);
    body(p);
    p << gate_implementation.implement(GateType::I, {width - 1}, {}, {});
    Outcome out;
    TestQVM qvm;
    testing::internal::CaptureStderr();
    try {
        qvm.run(p, 1, NoiseModel());
        out.state = qvm.get_result().state;
    } catch (const std::exception &e) {
        out.threw = true;
        out.message = e.what();
    }
    out.error_line = testing::internal::GetCapturedStderr();
    out.oracles = qvm.gates_seen.count(GateType::ORACLE) ? qvm.gates_seen[GateType::ORACLE] : 0;
    return out;
}

Eigen::MatrixXcd diag(std::vector<C> entries) {
    Eigen::VectorXcd v(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) v(Eigen::Index(i)) = entries[i];
    return v.asDiagonal();
}

QGate with_kind(QGate gate, GateType kind) {
    gate.set_gate_type(kind);
    return gate;
}

} // namespace

TEST(FusedRun, RefusesAndRunsWhatTheUnfusedRunDoes) {
    struct Case {
        std::string name;
        std::function<void(QProg &)> body;
        std::string refusal;  // empty: runs
    };
    // H on both qubits: entry (r, c) is ±1/2, negative when r and c share an odd number of set bits.
    Eigen::MatrixXcd hh(4, 4);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) hh(r, c) = __builtin_popcount(unsigned(r & c)) % 2 ? -0.5 : 0.5;
    const std::vector<Case> cases = {
        {"unitary gates only", [](QProg &p) { p << H(2) << CNOT(4, 1) << RZ(1, 0.4); }, ""},
        {"CNOT on one qubit", [](QProg &p) { p << H(2) << CNOT(2, 2) << X(0); }, "Repeated qubit positions found."},
        {"CNOT on one qubit, first gate", [](QProg &p) { p << CNOT(5, 5); }, "Repeated qubit positions found."},
        {"target among the controls",
         [](QProg &p) { p << X(3).control(std::vector<std::uint64_t>{1, 3}); }, "Repeated qubit positions found."},
        {"kind without a matrix", [](QProg &p) { p << with_kind(CNOT(0, 1), GateType::MS); }, "invalid gate type : 28"},
        {"kind the two-qubit kernels refuse",
         [](QProg &p) { p << gate_implementation.implement(GateType::H, {0, 3}, {}, {}); }, "Error: gate type: 9"},
        {"one-qubit non-unitary oracle",
         [](QProg &p) { p << make_oracle_gate({3}, diag({1.0, 0.5})) << H(3); }, ""},
        {"controlled one-qubit non-unitary oracle",
         [](QProg &p) { p << make_oracle_gate({2}, diag({0.25, C(0, 1)})).control({4}); }, ""},
        {"two-qubit non-unitary oracle",
         [](QProg &p) { p << make_oracle_gate({4, 1}, diag({1.0, 0.5, C(0, 0.3), -1.0})) << CNOT(1, 0); }, ""},
        {"projectors", [](QProg &p) { p << H(0) << gate_implementation.implement(GateType::P0, {0}, {}, {}); }, ""},
        {"unitary oracle", [hh](QProg &p) { p << make_oracle_gate({0, 5}, hh); }, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome narrow = run_at(17, c.body);
        const Outcome wide = run_at(18, c.body);
        EXPECT_EQ(narrow.threw, !c.refusal.empty());
        EXPECT_EQ(wide.threw, narrow.threw);
        EXPECT_EQ(narrow.message, c.refusal);
        EXPECT_EQ(wide.message, narrow.message);
        EXPECT_EQ(wide.error_line, narrow.error_line);
        if (narrow.threw || wide.threw) continue;
        // The extra qubit stays |0>: the wide state is the narrow one followed by zeros.
        ASSERT_EQ(wide.state.size(), 2 * narrow.state.size());
        Vec widened = narrow.state;
        widened.resize(wide.state.size(), C(0, 0));
        EXPECT_LT(distance(wide.state, widened), 1e-12);
    }
    // The unitary programs do take the fused road at 18 qubits.
    EXPECT_GT(run_at(18, cases[0].body).oracles, 0u);
    EXPECT_GT(run_at(18, cases.back().body).oracles, 0u);
}
