// Programs with measurements, barriers and projectors in the middle, through the whole driver at
// every level, and the gates and qubit indices the driver refuses at its entry.
//
// The reference is an exact branching simulation: every measurement splits each branch into its
// two (unnormalised) outcomes. At every measurement and barrier the reduced density matrix of
// its qubits in each branch must be the same for the program and its transpiled form: gates on
// other qubits may move across a marker (they change neither the reduced state nor the
// outcome), gates on its qubits may not.
#include "DenseProduct.h"
#include "TestSupport.h"
#include "Core/QuantumMachine/CPUQVM.h"
#include "Transpiler/Transpiler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <set>

using namespace Arvane3;
using namespace ttest;

namespace {

using Eigen::VectorXcd;

QGate barrier(std::vector<std::uint64_t> qubits) { return QGate(GateType::BARRIER, std::move(qubits), {}); }
QGate projector(GateType kind, std::vector<std::uint64_t> qubits) { return QGate(kind, std::move(qubits), {}); }

/// One step of a program: a gate (a barrier included) or a measurement of `qubit` into `cbit`.
struct Step {
    QGate gate;
    bool measure = false;
    std::uint64_t qubit = 0, cbit = 0;
};

Step G(QGate g) { return {std::move(g)}; }
Step M(std::uint64_t q, std::uint64_t c) { return {QGate(), true, q, c}; }

QProg program_of(const std::vector<Step> &steps) {
    QProg prog;
    for (const auto &s : steps) {
        if (s.measure) prog << Measurement(s.qubit, {s.qubit, s.cbit});
        else prog << s.gate;
    }
    return prog;
}

/// The steps of a transpiled program (flat: gates and measurements).
std::vector<Step> steps_of(const QProg &prog) {
    std::vector<Step> steps;
    for (const auto &node : prog.flatten()) {
        if (node.index() == 0) {
            steps.push_back(G(std::get<0>(node)));
        } else if (node.index() == 3) {
            const auto &m = std::get<3>(node);
            steps.push_back(M(m.qubit(), m.qubit_cbit().second));
        } else {
            ADD_FAILURE() << "unexpected node kind " << node.index();
        }
    }
    return steps;
}

/// The reduced (unnormalised) density matrix of `psi` on `keep` (keep[k] is bit k of its index).
Eigen::MatrixXcd reduced(const VectorXcd &psi, const Qubits &keep, const Qubits &qubits) {
    std::vector<long> bits;
    long mask = 0;
    for (std::size_t q : keep) {
        const long b = 1L << (std::find(qubits.begin(), qubits.end(), q) - qubits.begin());
        bits.push_back(b);
        mask |= b;
    }
    const long d = 1L << keep.size();
    const auto spread = [&](long local) {
        long x = 0;
        for (std::size_t k = 0; k < bits.size(); ++k)
            if ((local >> k) & 1) x |= bits[k];
        return x;
    };
    Eigen::MatrixXcd rho = Eigen::MatrixXcd::Zero(d, d);
    for (long rest = 0; rest < psi.size(); ++rest) {
        if (rest & mask) continue;
        for (long i = 0; i < d; ++i)
            for (long j = 0; j < d; ++j) rho(i, j) += psi(rest | spread(i)) * std::conj(psi(rest | spread(j)));
    }
    return rho;
}

/// What the branching simulation sees at each marker: a label (kind and qubits) and, per branch
/// (the outcomes so far, in measurement order), the reduced density matrix of the marker's
/// qubits. The last entry holds the final branches' probabilities (1x1 matrices).
struct Trace {
    std::vector<std::string> labels;
    std::vector<std::map<std::string, Eigen::MatrixXcd>> states;
};

/// `kept_as_input`: gates through QGate::matrix (the program's own meaning); otherwise through
/// the hand-written matrices of the transpiled gate kinds.
Trace simulate(const std::vector<Step> &steps, const Qubits &qubits, bool kept_as_input) {
    const long dim = 1L << qubits.size();
    std::map<std::string, VectorXcd> branches;
    branches[""] = VectorXcd::Unit(dim, 0);
    Trace trace;
    const auto checkpoint = [&](const std::string &label, const Qubits &on) {
        trace.labels.push_back(label);
        std::map<std::string, Eigen::MatrixXcd> states;
        for (const auto &[record, psi] : branches) states[record] = reduced(psi, on, qubits);
        trace.states.push_back(std::move(states));
    };
    for (const auto &s : steps) {
        if (s.measure) {
            checkpoint("measure " + std::to_string(s.qubit) + "->" + std::to_string(s.cbit), {s.qubit});
            const long bit = 1L << (std::find(qubits.begin(), qubits.end(), s.qubit) - qubits.begin());
            std::map<std::string, VectorXcd> next;
            for (const auto &[record, psi] : branches) {
                VectorXcd zero = psi, one = psi;
                for (long i = 0; i < dim; ++i) ((i & bit) ? zero : one)(i) = 0;
                next[record + "0"] = zero;
                next[record + "1"] = one;
            }
            branches = std::move(next);
        } else if (s.gate.gate_type() == GateType::BARRIER) {
            std::string label = "barrier";
            for (auto q : s.gate.qubits()) label += " " + std::to_string(q);
            checkpoint(label, s.gate.qubits());
        } else {
            for (auto &[record, psi] : branches) {
                psi = kept_as_input ? VectorXcd(input_unitary({s.gate}, qubits) * psi)
                                    : VectorXcd(apply_output({s.gate}, qubits, psi));
            }
        }
    }
    trace.labels.push_back("end");
    std::map<std::string, Eigen::MatrixXcd> final_states;
    for (const auto &[record, psi] : branches) final_states[record] = Eigen::MatrixXcd::Constant(1, 1, psi.squaredNorm());
    trace.states.push_back(std::move(final_states));
    return trace;
}

/// Empty when the two traces agree to 1e-9; else the first difference.
std::string trace_difference(const Trace &expected, const Trace &actual) {
    if (expected.labels != actual.labels) {
        std::string a, b;
        for (const auto &l : expected.labels) a += "[" + l + "]";
        for (const auto &l : actual.labels) b += "[" + l + "]";
        return "markers " + a + " became " + b;
    }
    for (std::size_t k = 0; k < expected.states.size(); ++k) {
        for (const auto &[record, rho] : expected.states[k]) {
            const auto it = actual.states[k].find(record);
            if (it == actual.states[k].end() || (it->second - rho).cwiseAbs().maxCoeff() > 1e-9) {
                return "at " + expected.labels[k] + " after outcomes '" + record + "'";
            }
        }
    }
    return "";
}

/// The gates of the steps without their markers (barriers and measurements).
std::vector<QGate> gates_only(const std::vector<Step> &steps) {
    std::vector<QGate> gates;
    for (const auto &s : steps) {
        if (!s.measure && s.gate.gate_type() != GateType::BARRIER) gates.push_back(s.gate);
    }
    return gates;
}

std::string level_and_set(int level, const std::vector<std::string> &names) {
    return "level " + std::to_string(level) + " basic " + (names.empty() ? "none" : names.front() + "...");
}

} // namespace

TEST(MidCircuit, MeasurementsAndBarriersKeepTheirPlaceAtEveryLevel) {
    // Two-qubit blocks on both sides of a measurement or barrier, joined along the other qubit
    // (the first row is the case where a block jumped the measurement: P(c0 = 1) went from 0.5
    // to 0), measurements of a control and of a target, repeated measurements of one qubit and
    // one-qubit gates right after a marker.
    const std::vector<std::vector<Step>> programs = {
        {G(H(1)), G(CNOT(1, 0)), G(H(1)), M(0, 0), G(CNOT(1, 0)), M(1, 1)},
        {G(H(1)), G(CNOT(1, 0)), G(H(1)), G(barrier({0})), G(CNOT(1, 0)), G(H(0)), M(0, 0), M(1, 1)},
        {G(H(0)), G(CNOT(0, 1)), G(RZ(1, 0.7)), M(1, 0), G(CNOT(0, 1)), G(H(0)), G(CNOT(1, 0)), M(0, 1)},
        {G(RY(0, 1.1)), G(CNOT(0, 1)), G(S(1)), G(CNOT(1, 0)), M(0, 0), G(X(0)), G(CNOT(0, 1)), G(RX(1, 0.4)),
         G(CNOT(1, 0)), M(1, 1), M(0, 2)},
        {G(H(0)), G(CNOT(0, 1)), M(0, 0), G(H(0)), G(CNOT(0, 1)), M(0, 1), G(CNOT(1, 0)), G(T(0)), G(CNOT(1, 0)),
         M(1, 2)},
        {G(H(0)), G(H(2)), G(CNOT(0, 1)), G(T(1)), G(CNOT(2, 1)), G(barrier({0, 1})), G(CNOT(0, 1)), G(RY(0, 0.3)),
         G(CNOT(1, 0)), G(CNOT(2, 1)), M(2, 0), G(CNOT(1, 2)), G(H(1)), G(CNOT(1, 2)), M(1, 1), M(0, 2)},
        // A barrier over every qubit between two halves of a cancelling pair, and a three-qubit
        // gate rewritten next to a measurement.
        {G(H(0)), G(CNOT(0, 1)), G(barrier({0, 1, 2})), G(CNOT(0, 1)), G(H(2)),
         G(X(1).control(std::vector<std::uint64_t>{0, 2})), M(1, 0), G(CNOT(2, 1)), G(CNOT(1, 2)), M(2, 1)},
        // A marker on qubit 2 after CNOT(1, 2): the block CNOT(0, 1), T(0), CNOT(1, 0) must not
        // be carried past CNOT(1, 2), which its last gate depends on through qubit 1.
        {G(H(0)), G(H(1)), G(CNOT(0, 1)), G(CNOT(1, 2)), G(barrier({2})), G(T(0)), G(CNOT(1, 0)), M(0, 0), M(1, 1),
         M(2, 2)},
        {G(H(0)), G(H(1)), G(CNOT(0, 1)), G(CNOT(1, 2)), M(2, 0), G(T(0)), G(CNOT(1, 0)), M(0, 1), M(1, 2)},
        {G(H(0)), G(H(1)), G(H(2)), G(QGate(GateType::Y1, {1}, {}).control(std::uint64_t{2})),
         G(RPHI(1, 0.4, 1.3).dagger()), G(QGate(GateType::RYY, {0, 2}, {}, {0.9})), G(barrier({0})),
         G(QGate(GateType::Y1, {1}, {}).control(std::uint64_t{2})), M(0, 0), M(1, 1), M(2, 2)},
        // A barrier on one qubit of a CNOT pair keeps both CNOTs (the level-1 cancellation).
        {G(H(0)), G(CNOT(0, 1)), G(barrier({1})), G(CNOT(0, 1)), M(0, 0), M(1, 1)},
        {G(H(0)), G(CNOT(0, 1)), G(barrier({0})), G(CNOT(0, 1)), M(0, 0), M(1, 1)},
    };
    const std::vector<std::vector<std::string>> sets = {{}, {"CZ", "U4"}, {"CNOT", "U3"}};
    for (std::size_t i = 0; i < programs.size(); ++i) {
        const Qubits qubits = {0, 1, 2};
        const Trace expected = simulate(programs[i], qubits, true);
        const QProg prog = program_of(programs[i]);
        for (const auto &names : sets) {
            for (int level : {0, 1, 2}) {
                SCOPED_TRACE("program " + std::to_string(i) + " " + level_and_set(level, names));
                const QProg out = Transpiler().transpile(prog, {}, {}, level, names);
                EXPECT_EQ(trace_difference(expected, simulate(steps_of(out), qubits, false)), "");
                // The gates alone keep the program's unitary: markers are no gates, and a gate
                // moved across one on other qubits does not change the product.
                EXPECT_LT(phase_distance(output_unitary(gates_only(steps_of(out)), qubits),
                                         input_unitary(gates_only(programs[i]), qubits)),
                          1e-8);
            }
        }
    }
}

TEST(MidCircuit, BlocksStopAtMarkersOnEitherQubit) {
    // A block joined along qubit 1 across a measurement of qubit 0: at level 2 the CNOT after the
    // measurement must stay after it, and P(c0 = 1) stays 0.5.
    const std::vector<Step> steps = {G(H(1)), G(CNOT(1, 0)), G(H(1)), M(0, 0), G(CNOT(1, 0))};
    const QProg out = Transpiler().transpile(program_of(steps), {}, {}, 2, {});
    const auto out_steps = steps_of(out);
    const auto measure = std::find_if(out_steps.begin(), out_steps.end(), [](const Step &s) { return s.measure; });
    ASSERT_NE(measure, out_steps.end());
    EXPECT_TRUE(std::any_of(measure + 1, out_steps.end(), [](const Step &s) { return s.gate.qubits_num() == 2; }));
    const Trace trace = simulate(out_steps, {0, 1}, false);
    EXPECT_NEAR(trace.states.back().at("1")(0, 0).real(), 0.5, 1e-9);
}

TEST(MidCircuit, ProjectorsStayAsTheyAreAtEveryLevel) {
    // Projectors are not unitary: no step may merge or resynthesise them. Compared as whole
    // (non-unitary) operators over the program's qubits.
    const std::vector<std::vector<QGate>> programs = {
        {H(0), projector(GateType::P0, {0}), H(0)},
        {H(0), projector(GateType::P1, {0}), RX(0, 0.3), S(0), projector(GateType::P1, {0}).dagger()},
        {H(0), CNOT(0, 1), projector(GateType::P1, {1}), RX(1, 0.3), CNOT(0, 1), H(1)},
        {H(0), H(1), CNOT(0, 1), H(1), projector(GateType::P0, {1}).control(std::vector<std::uint64_t>{0}),
         CNOT(0, 1), T(0)},
        {RY(0, 0.4), CNOT(1, 0), projector(GateType::P1, {0}).control(std::vector<std::uint64_t>{1}), CNOT(0, 1),
         RZ(1, 0.2), CNOT(1, 0)},
        {H(0), H(1), CNOT(0, 1), projector(GateType::P00, {0, 1}), CNOT(1, 0), H(0), projector(GateType::P11, {1, 0}),
         CNOT(0, 1)},
        // Beside a Toffoli that the initial rewriting breaks up.
        {H(0), H(1), QGate(GateType::TOFFOLI, {0, 1, 2}, {}), projector(GateType::P0, {2}), CNOT(2, 0), CNOT(0, 2),
         H(2)},
    };
    for (std::size_t i = 0; i < programs.size(); ++i) {
        QProg prog;
        for (const auto &g : programs[i]) prog << g;
        const Qubits qubits = {0, 1, 2};
        const Eigen::MatrixXcd expected = input_unitary(programs[i], qubits);
        for (int level : {0, 1, 2}) {
            SCOPED_TRACE("program " + std::to_string(i) + " level " + std::to_string(level));
            const auto out = Transpiler().transpile(prog, {}, {}, level, {}).gate_operations(false);
            EXPECT_TRUE(all_at_most_two_qubits(out));
            EXPECT_LT((output_unitary(out, qubits) - expected).cwiseAbs().maxCoeff(), 1e-9);
            // A basic set without projector kinds cannot express them: the translation refuses.
            for (const std::vector<std::string> &names : {std::vector<std::string>{"CZ", "U4"}, {"CNOT", "U3"}}) {
                try {
                    Transpiler().transpile(prog, {}, {}, level, names);
                    ADD_FAILURE() << "no refusal with " << names.front();
                } catch (const std::runtime_error &e) {
                    EXPECT_NE(std::string(e.what()).find("cannot convert to the current basic gates"), std::string::npos)
                        << e.what();
                }
            }
        }
    }
}

TEST(TranspilerEntry, MalformedGatesAreRefused) {
    // The simulator's refusals, before any pass runs, with and without a chip and at every level.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    QGate self_controlled = X(0);
    self_controlled.set_control({0});
    QGate among_controls = QGate(GateType::SWAP, {1, 2}, {});
    among_controls.set_control({0, 2});
    const std::vector<std::pair<QGate, std::string>> cases = {
        {QGate(GateType::CNOT, {1, 1}, {}), "Repeated qubit positions found."},
        {self_controlled, "Repeated qubit positions found."},
        {among_controls, "Repeated qubit positions found."},
        {QGate(GateType::RZZ, {2, 2}, {}, {0.5}), "Repeated qubit positions found."},
        {RZ(1, nan), "The gate RZ has an angle that is not a finite number."},
        {U3(0, 0.1, inf, 0.3), "The gate U3 has an angle that is not a finite number."},
        {RY(2, -inf).control(std::vector<std::uint64_t>{0, 1}), "The gate RY has an angle that is not a finite number."},
    };
    for (const auto &[bad, message] : cases) {
        QProg prog;
        prog << H(0) << CNOT(0, 1) << bad << H(2);
        for (const auto &chip : {std::vector<std::vector<int>>{}, {{0, 1}, {1, 2}, {2, 3}}}) {
            for (int level : {0, 1, 2}) {
                SCOPED_TRACE(bad.name() + (chip.empty() ? " no chip" : " on a line") + " level " +
                             std::to_string(level));
                expect_runtime_error([&] { Transpiler().transpile(prog, chip, {}, level, {}); }, message);
            }
        }
    }
    // Inside a nested circuit too.
    QCircuit inner;
    inner << QGate(GateType::CZ, {3, 3}, {});
    QProg nested;
    nested << H(0) << inner;
    expect_runtime_error([&] { Transpiler().transpile(nested, {}, {}, 2, {}); }, "Repeated qubit positions found.");
}

TEST(TranspilerEntry, RepeatedControlsCountOnce) {
    // The simulator uses a control listed twice once; so does the transpiled program.
    QGate twice = X(0);
    twice.set_control({1, 2, 1});
    QGate once = X(0);
    once.set_control({1, 2});
    const std::vector<QGate> expected_gates = {H(1), H(2), once, RY(0, 0.3), once};
    QProg prog;
    prog << H(1) << H(2) << twice << RY(0, 0.3) << twice;
    const Qubits qubits = {0, 1, 2};
    for (int level : {0, 1, 2}) {
        const auto out = Transpiler().transpile(prog, {}, {}, level, {}).gate_operations(false);
        EXPECT_LT(phase_distance(output_unitary(out, qubits), input_unitary(expected_gates, qubits)), 1e-8)
            << "level " << level;
    }
}

TEST(TranspilerEntry, QubitIndicesBeyondTheStateOrChipAreRefused) {
    const std::uint64_t huge = std::uint64_t{1} << 40;
    const std::vector<std::vector<int>> line = {{0, 1}, {1, 2}};
    const auto with = [](std::vector<Step> steps) { return program_of(steps); };
    for (int level : {0, 1, 2}) {
        SCOPED_TRACE("level " + std::to_string(level));
        expect_runtime_error([&] { Transpiler().transpile(with({G(CNOT(0, huge))}), {}, {}, level, {}); },
                             "The qubit 1099511627776 is beyond what a state vector can hold (qubits 0 to 62)");
        expect_runtime_error([&] { Transpiler().transpile(with({G(H(0)), M(huge, 0)}), {}, {}, level, {}); },
                             "The qubit 1099511627776 is beyond what a state vector can hold (qubits 0 to 62)");
        expect_runtime_error([&] { Transpiler().transpile(with({G(H(63))}), {}, {}, level, {"CZ", "U4"}); },
                             "The qubit 63 is beyond what a state vector can hold (qubits 0 to 62)");
        expect_runtime_error([&] { Transpiler().transpile(with({G(barrier({1, huge}))}), line, {}, level, {}); },
                             "The qubit 1099511627776 is beyond what a chip can hold (qubits 0 to 2047)");
        expect_runtime_error(
            [&] { Transpiler().transpile(with({G(X(1).control(std::vector<std::uint64_t>{2048}))}), line, {}, level, {}); },
            "The qubit 2048 is beyond what a chip can hold (qubits 0 to 2047)");
    }
    // The largest indices that can be held still transpile.
    const QProg wide = with({G(H(62)), G(CNOT(62, 0)), M(62, 0)});
    const auto out = Transpiler().transpile(wide, {}, {}, 2, {}).gate_operations(false);
    EXPECT_FALSE(out.empty());
    const QProg far = with({G(CNOT(2047, 5)), G(H(5))});
    EXPECT_FALSE(Transpiler().transpile(far, line, {}, 1, {}).gate_operations(false).empty());
}

TEST(MidCircuit, GateFormMeasurementsStayGatesAtEveryLevel) {
    // A `Measure` gate that the program holds as a gate (not a measurement node), with or without
    // a parameter, on one qubit or two: the simulator skips it, and so the transpiled program
    // holds it as the same gate, beside exactly the program's measurement nodes, and gives the
    // simulator's outcomes of the program. Each program undoes its entangling gates after the
    // markers, so every outcome is 0 unless a marker measured: the form with a parameter turned
    // into a measurement gave c0 = 1 in about half of the shots, the form without one crashed.
    const auto gate_form = [](std::vector<std::uint64_t> qubits, std::vector<double> params) {
        return G(QGate(GateType::Measure, std::move(qubits), std::move(params)));
    };
    const std::vector<Step> entangle = {G(H(0)), G(CNOT(0, 1)), G(CNOT(1, 2)), G(CNOT(2, 0))};
    const std::vector<Step> undo = {G(CNOT(2, 0)), G(CNOT(1, 2)), G(CNOT(0, 1)), G(H(0))};
    const auto around = [&](std::vector<Step> markers) {
        std::vector<Step> steps = entangle;
        steps.insert(steps.end(), markers.begin(), markers.end());
        steps.insert(steps.end(), undo.begin(), undo.end());
        steps.insert(steps.end(), {M(0, 0), M(1, 1), M(2, 2)});
        return steps;
    };
    const std::vector<std::vector<Step>> programs = {
        {G(H(0)), gate_form({0}, {}), G(H(0)), M(0, 0)},
        {G(H(0)), gate_form({0}, {0.0}), G(H(0)), M(0, 0)},
        around({gate_form({1}, {}), gate_form({2}, {1.0}), gate_form({0}, {0.0})}),
        around({gate_form({2, 1}, {}), gate_form({1}, {2.0, 0.5})}),
    };
    const std::vector<std::vector<std::vector<int>>> chips = {{}, {{0, 1}, {1, 2}}, {{0, 1}, {1, 2}, {2, 3}}};
    const auto counts_of = [](const QProg &prog) {
        CPUQVM<double> qvm;
        qvm.run(prog, 200, NoiseModel());
        return qvm.get_result().counts;
    };
    /// The gate-form Measure gates (qubit count and parameters) and the number of measurements.
    const auto markers_of = [](const std::vector<Step> &steps) {
        std::multiset<std::pair<std::size_t, std::vector<double>>> gates;
        std::size_t measurements = 0;
        for (const auto &s : steps) {
            if (s.measure) ++measurements;
            else if (s.gate.gate_type() == GateType::Measure) gates.insert({s.gate.qubits_num(), s.gate.parameters()});
        }
        return std::make_pair(gates, measurements);
    };
    int checked = 0;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        const QProg prog = program_of(programs[i]);
        const auto expected = counts_of(prog);
        ASSERT_EQ(expected.size(), 1u);
        for (const auto &edges : chips) {
            for (const std::vector<std::string> &names : {std::vector<std::string>{}, {"CNOT", "U3"}}) {
                for (int level : {0, 1, 2}) {
                    SCOPED_TRACE("program " + std::to_string(i) + " chip of " + std::to_string(edges.size()) +
                                 " edges " + level_and_set(level, names));
                    QProg out;
                    try {
                        out = Transpiler().transpile(prog, edges, {}, level, names);
                    } catch (const std::exception &e) {
                        ADD_FAILURE() << "refused: " << e.what();
                        continue;
                    }
                    EXPECT_EQ(markers_of(steps_of(out)), markers_of(programs[i]));
                    EXPECT_EQ(counts_of(out), expected);
                    ++checked;
                }
            }
        }
    }
    EXPECT_EQ(checked, 4 * 3 * 2 * 3);
}
