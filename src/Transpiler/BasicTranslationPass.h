#pragma once
// The basic translation pass: rewrites gates into a chosen set of basic gate kinds.
//
// A one-qubit gate with one control is first given its two-qubit kind (controlled X becomes
// CNOT, controlled H the controlled-H kind 42, ...). Conversion chains (see ConversionRegistry)
// are then worked out once for every kind present and applied gate by gate; a gate's dagger is
// applied after its whole chain by toggling every output gate's flag and reversing the list.
//
// Two roads lead here. The graph road (`operate` on a DAGQCircuit) rewrites the graph's gates
// into the parameter's basic gates. The program road (`translate_to_prog`, reached from the
// transpile driver through `translate_into_basic_gates`) appends the translated gates to a
// program and, when the optimisation level is not 0, first multiplies every run of one-qubit
// gates on a qubit into one U4 gate. Long gate lists are cut into contiguous chunks translated
// by asynchronous tasks and joined in chunk order; a task's exception reaches the caller after
// every task has been joined.
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/GateType.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Transpiler/ConversionRegistry.h"
#include "Transpiler/TranspilationPass.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace Arvane3 {

/// Graph road: lists of up to this many gates are translated on the calling thread; longer ones
/// are cut into `dag_translation_chunks` chunks.
inline constexpr std::size_t dag_translation_serial_gates = 2000;
inline constexpr std::size_t dag_translation_chunks = 10;
/// Program road: the list is cut into at most `prog_translation_chunks` chunks when more than
/// `prog_translation_heavy_gates` gates have a kind above 25 (CU and up) or when it holds more
/// than `prog_translation_serial_gates` gates.
inline constexpr std::size_t prog_translation_chunks = 4;
inline constexpr std::uint64_t prog_translation_heavy_gates = 2000;
inline constexpr std::size_t prog_translation_serial_gates = 20000;

class BasicTranslationPass : public TranspilationPass {
public:
    /// The pass with a registry holding every built-in conversion.
    BasicTranslationPass(const std::string &name, int value);

    /// Withdrawn: always throws std::runtime_error.
    DAGQCircuit operate(const QCircuit &circuit, const TranspilationParameter &param) override;

    /// Rewrites the graph's gates into `param.basic_gates` (nothing happens when that is empty).
    /// Measurements and barriers pass unchanged. The graph is cleared first and refilled in gate
    /// order, without edges (`need_build` stays set). Chain failures leave the graph untouched.
    void operate(DAGQCircuit &dag, const TranspilationParameter &param) override;

    /// A gate with controls on two qubits in all is given its two-qubit kind: X, Z, P and U4
    /// become new CNOT, CZ, CP and CU gates on [control, target] (dagger flag kept); the other
    /// one-qubit kinds with a kind of their own (Y, X1, Y1, Z1, H, T, S, 12, RX, RY, RZ, RPHI, U1,
    /// U2, U3) are retagged to kinds 38 to 52 with everything else kept. Gates without controls
    /// and markers (kinds from BARRIER up), whatever their controls, are left alone. Throws
    /// std::runtime_error "BasicTranslationPass only supports one and two qubit gates." for any
    /// other gate with controls on more than two qubits.
    void normalize_controls(QGate &gate) const;

    /// The program road: appends `gates` (controls normalised) translated into `basic_kinds` to
    /// `out`. `kinds` are the kinds of `gates`; U4 is added to it when the optimisation level is
    /// not 0. `max_qubit` is the largest qubit index the gates use and `count_above_25` the
    /// number of gates of kind 26 or above. Measure gates become measurement nodes of their
    /// first target into the classical bit their first parameter names; the other markers pass
    /// unchanged, controls included, and a merged run on any of a marker's qubits (its controls
    /// too) is written before it. With an empty `basic_kinds` every gate is appended unchanged
    /// as a gate node. Chain failures leave `out` unchanged; a failure in a task appends nothing.
    void translate_to_prog(const std::vector<QGate> &gates, QProg &out, std::unordered_set<int> &kinds,
                           std::uint64_t max_qubit, std::uint64_t count_above_25, const int &optimization_level,
                           const std::vector<int> &basic_kinds) const;

    ConversionRegistry registry;
};

/// The gate run through its kind's chain; with its dagger flag set, the output's flags are
/// toggled and the list reversed, giving the adjoint. A kind without a chain gives [gate].
std::vector<QGate> convert_gate(const ConversionChains &chains, const QGate &gate);

/// The transpile driver's last step when basic gates are named: the graph's gates, controls
/// normalised, translated by a local pass into `basic_gates` (in the caller's order) at
/// `optimization_level`, as a new program. Throws what `normalize_controls` and
/// `translate_to_prog` throw.
QProg translate_into_basic_gates(const DAGQCircuit &dag, int optimization_level,
                                 const std::vector<GateType> &basic_gates);

} // namespace Arvane3
