// Python class QGate and one factory function per named gate kind.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "Arvane/Bindings.h"
#include "Arvane/ComplexMatrix.h"
#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"

namespace py = pybind11;

// The docstrings of the projectors end with how expectations read the state they leave.
#define PROJECTOR_RULE                                                                                      \
    "Not unitary: it leaves the state with less than norm 1, and expectations read that state as it "   \
    "is, unnormalised (an identity term weighs its squared norm). Exact expectations compute it; with "  \
    "shots under a noise model a shot goes on past the projector with the probability of the norm it "   \
    "kept, renormalised, and otherwise ends without an outcome, adding nothing to the average over the " \
    "shots asked for, so both give the same value within sampling error, on the CPU and the GPU."

namespace Arvane3 {

namespace {

using Qubits = std::vector<std::uint64_t>;

// Formats a vector as Python-style list text through each element's stream output: {3, 5} gives
// "[3, 5]" and an empty vector gives "[]". The separator is written before every element but the
// first, so there is no trailing comma.
template <class T> std::string list_text(const std::vector<T> &values) {
    std::ostringstream out;
    out << '[';
    for (std::size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
    out << ']';
    return out.str();
}

// Builds the __repr__ text. The name and targets are always shown; controls, angles and the dagger
// flag appear only when present. A gate on target 1, controlled by 0, with the one angle 0.5 reads
// "QGate(<name>, targets=[1], controls=[0], parameters=[0.5])".
std::string gate_repr(const QGate &gate) {
    std::ostringstream out;
    out << "QGate(" << gate.name() << ", targets=" << list_text(gate.target_qubits());
    if (!gate.control_qubits().empty()) out << ", controls=" << list_text(gate.control_qubits());
    if (!gate.parameters().empty()) {
        std::vector<std::string> angles;
        // Each angle goes through Python's own float repr, so it prints the way Python shows that
        // float (0.1 as 0.1, not with extra digits). The texts are then joined by list_text.
        for (double a : gate.parameters()) angles.push_back(py::repr(py::float_(a)).cast<std::string>());
        out << ", parameters=" << list_text(angles);
    }
    if (gate.is_dagger()) out << ", dagger=True";
    out << ')';
    return out.str();
}

// Builds a gate of `kind` on `targets` through the shared gate_implementation, passing an empty
// list between the targets and the angles. The factories below use it for the kinds that have no
// function of their own here.
QGate make(GateType kind, Qubits targets, std::vector<double> params = {}) {
    return gate_implementation.implement(kind, std::move(targets), {}, params);
}

} // namespace

void bind_gates(py::module_ &module) {
    // Exposed only through read-only properties and methods that return values. gate_type is given
    // as the number from gate_type_value, not as an enum object.
    py::class_<QGate>(module, "QGate", "One quantum gate, held as a value.")
        .def_property_readonly("name", &QGate::name)
        .def_property_readonly("gate_type", [](const QGate &g) { return gate_type_value(g.gate_type()); })
        .def_property_readonly("target_qubits", &QGate::target_qubits)
        .def_property_readonly("control_qubits", &QGate::control_qubits)
        .def_property_readonly("qubits", &QGate::qubits)
        .def_property_readonly("parameters", &QGate::parameters)
        .def_property_readonly("is_dagger", &QGate::is_dagger)
        .def("dagger", &QGate::dagger, "A copy of the gate with its dagger flag inverted.")
        .def(
            "control",
            [](const QGate &g, const Qubits &qubits) {
                // A gate controlled on one of its own targets has no meaning; refuse it as the
                // gate factories do.
                for (std::uint64_t t : g.target_qubits())
                    if (std::find(qubits.begin(), qubits.end(), t) != qubits.end())
                        throw std::runtime_error("You have set same control and target qubit " + std::to_string(t));
                // Reached only when no target is among `qubits`. A gate with target 2 controlled
                // by [0, 2] throws RuntimeError above; one controlled by [0, 1] gets here.
                return g.control(qubits);
            },
            py::arg("qubits"), "A copy of the gate whose control qubits are `qubits`.")
        .def(
            "matrix", [](const QGate &g, bool expanded) { return to_numpy(g.given_matrix(expanded)); },
            py::arg("expanded") = true,
            "The gate's unitary as a complex array: expanded (controls and dagger applied, qubits in "
            "ascending order, the lowest qubit the least significant bit) or bare (the kind's own matrix "
            "over the targets in the gate's own order). An oracle gives back its matrix as it was given.")
        .def("__copy__", [](const QGate &g) { return QGate(g); })
        .def("__deepcopy__", [](const QGate &g, py::dict) { return QGate(g); }, py::arg("memo"))
        .def("__repr__", &gate_repr);

    // Fixed one-qubit gates.
    module.def("I", [](std::uint64_t q) { return make(GateType::I, {q}); }, py::arg("q"));
    // Kinds with a factory of their own in the core (X, H, RX, CNOT and so on) are bound to it
    // directly. The rest, such as I, Y1 and Z1, are built through make with the same argument
    // names.
    module.def("X", &X, py::arg("q"));
    module.def("Y", &Y, py::arg("q"));
    module.def("Z", &Z, py::arg("q"));
    module.def("X1", &X1, py::arg("q"));
    module.def("Y1", [](std::uint64_t q) { return make(GateType::Y1, {q}); }, py::arg("q"));
    module.def("Z1", [](std::uint64_t q) { return make(GateType::Z1, {q}); }, py::arg("q"));
    module.def("H", &H, py::arg("q"));
    module.def("T", &T, py::arg("q"));
    module.def("S", &S, py::arg("q"));
    // PROJECTOR_RULE is joined to the docstring by literal concatenation at compile time, so each
    // projector's help ends with the same rule on unnormalised states.
    module.def("P0", [](std::uint64_t q) { return make(GateType::P0, {q}); }, py::arg("q"),
               "The projector onto |0> on qubit q, matrix diag(1, 0). " PROJECTOR_RULE);
    module.def("P1", [](std::uint64_t q) { return make(GateType::P1, {q}); }, py::arg("q"),
               "The projector onto |1> on qubit q, matrix diag(0, 1). " PROJECTOR_RULE);
    // One-qubit gates with angles.
    module.def("P", &P, py::arg("q"), py::arg("angle"));
    module.def("RX", &RX, py::arg("q"), py::arg("angle"));
    module.def("RY", &RY, py::arg("q"), py::arg("angle"));
    module.def("RZ", &RZ, py::arg("q"), py::arg("angle"));
    module.def("U1", &U1, py::arg("q"), py::arg("angle"));
    module.def("RPHI", &RPHI, py::arg("q"), py::arg("theta"), py::arg("phi"));
    // U2 takes two angles in the order phi, lam; U4 below takes four, passed in the order a, b, c,
    // d.
    module.def(
        "U2", [](std::uint64_t q, double phi, double lam) { return make(GateType::U2, {q}, {phi, lam}); },
        py::arg("q"), py::arg("phi"), py::arg("lam"));
    module.def("U3", &U3, py::arg("q"), py::arg("theta"), py::arg("phi"), py::arg("lam"));
    module.def(
        "U4",
        [](std::uint64_t q, double a, double b, double c, double d) { return make(GateType::U4, {q}, {a, b, c, d}); },
        py::arg("q"), py::arg("a"), py::arg("b"), py::arg("c"), py::arg("d"));
    // Two-qubit gates.
    module.def("CNOT", &CNOT, py::arg("control"), py::arg("target"));
    module.def("CZ", &CZ, py::arg("a"), py::arg("b"));
    // Binds one Python function per name in the list. `kind = kind` copies the loop's structured
    // binding into the lambda, so each bound function keeps its own kind after the loop moves on.
    // `name` points at a string literal, which outlives the module.
    for (auto [name, kind] : {std::pair{"SWAP", GateType::SWAP}, std::pair{"ISWAP", GateType::ISWAP},
                              std::pair{"SQISWAP", GateType::SQISWAP}}) {
        module.def(
            name, [kind = kind](std::uint64_t a, std::uint64_t b) { return make(kind, {a, b}); }, py::arg("a"),
            py::arg("b"));
    }
    module.def(
        "P00", [](std::uint64_t a, std::uint64_t b) { return make(GateType::P00, {a, b}); }, py::arg("a"),
        py::arg("b"),
        "The projector that removes |11> on qubits a and b, matrix diag(1, 1, 1, 0). " PROJECTOR_RULE);
    module.def(
        "P11", [](std::uint64_t a, std::uint64_t b) { return make(GateType::P11, {a, b}); }, py::arg("a"),
        py::arg("b"), "The projector onto |11> on qubits a and b, matrix diag(0, 0, 0, 1). " PROJECTOR_RULE);
    module.def(
        "CP",
        [](std::uint64_t control, std::uint64_t target, double angle) {
            // Both qubits go into the target list, control first, and the control list stays
            // empty. The order of this list is therefore all that tells the control from the
            // target.
            return make(GateType::CP, {control, target}, {angle});
        },
        py::arg("control"), py::arg("target"), py::arg("angle"));
    module.def(
        "CU",
        [](std::uint64_t control, std::uint64_t target, double a, double b, double c, double d) {
            return make(GateType::CU, {control, target}, {a, b, c, d});
        },
        py::arg("control"), py::arg("target"), py::arg("a"), py::arg("b"), py::arg("c"), py::arg("d"));
    for (auto [name, kind] : {std::pair{"RXX", GateType::RXX}, std::pair{"RYY", GateType::RYY},
                              std::pair{"RZZ", GateType::RZZ}, std::pair{"RZX", GateType::RZX}}) {
        module.def(
            name,
            [kind = kind](std::uint64_t a, std::uint64_t b, double angle) { return make(kind, {a, b}, {angle}); },
            py::arg("a"), py::arg("b"), py::arg("angle"));
    }
    module.def(
        "TOFFOLI",
        [](std::uint64_t c0, std::uint64_t c1, std::uint64_t target) {
            // As with CP and CU, the controls are the first targets: c0, c1, then target, with an
            // empty control list.
            return make(GateType::TOFFOLI, {c0, c1, target});
        },
        py::arg("c0"), py::arg("c1"), py::arg("target"));
    module.def(
        "Oracle",
        [](const Qubits &qubits, const ComplexArray &matrix) {
            // A gate on no qubits would be refused by every road that runs it.
            if (qubits.empty())
                throw py::value_error("Oracle needs at least one qubit: a gate on no qubits has nothing to act on.");
            // The array is only converted to an Eigen matrix here. Checking its size against 2^n
            // for the n `qubits`, and checking its unitarity, is left to Oracle.
            const Eigen::MatrixXcd m = to_matrix(matrix);
            // Oracle's one runtime error is its size refusal; like its other refusals, it is a
            // fault of the arguments.
            try {
                return Oracle(qubits, m);
            } catch (const std::runtime_error &e) {
                // Turned into ValueError so that Python sees the exception type the docstring
                // names; exceptions of other types pass through unchanged.
                throw py::value_error(e.what());
            }
        },
        py::arg("qubits"), py::arg("matrix"),
        "A gate that applies the unitary `matrix` (2^n x 2^n for n distinct qubits) to `qubits`; the "
        "first listed qubit is the least significant bit of the matrix index. A matrix unitary to 1e-6 but "
        "not to rounding is applied as the unitary nearest to it (its polar factor); matrix() gives it back "
        "as given. ValueError, saying what is wrong, for a matrix that is not unitary or not of that size, "
        "and for repeated qubits.");
}

} // namespace Arvane3
