#pragma once
// The walker over the operation nodes of a program. Simulators and the noise rewriter derive
// from it: each node goes to one of five virtual handlers, and the dagger runs and control
// records of the enclosing circuits are folded into a running state (`dagger`, `controls`) that
// the gate handlers read. A pre-walk decides whether every measurement can be taken from one
// final state (the program then runs once and its measured qubits are sampled) or whether the
// program must run once per shot.
#include "Core/QuantumCircuit/QProg.h"
#include "Core/Utilities/Error.h"

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace Arvane3 {

class QProgProcessor {
public:
    QProgProcessor(const QProgProcessor &) = delete;
    QProgProcessor &operator=(const QProgProcessor &) = delete;

    virtual void process_gate(const QGate &gate) = 0;
    /// Walkers that cannot apply Kraus channels keep this one, which refuses them.
    virtual void process_karus(const Karus &channel);
    virtual void process_measure(const Measurement &measurement) = 0;
    /// Walks the program's nodes (flattened) once, from first to last.
    virtual void process_qprog(const QProg &program);
    /// Walks a circuit's operations in the order the circuit applies them, each with the dagger
    /// runs and control records that cover it folded into `dagger` and `controls`; under an
    /// inverting enclosing circuit, in reverse order with the opposite inversion.
    virtual void process_circuit(const QCircuit &circuit);

    /// Sends each node to its handler, from last to first when `backward`. A nested program is
    /// flattened and walked once from first to last in either direction.
    void process_operations(const std::vector<QProgNode> &nodes, bool backward);
    /// Sends one node to its handler, as process_operations does.
    void process_node(const QProgNode &node);

    /// The pre-walk: clears `sample_after_run` as soon as a gate touches an already measured
    /// qubit or a measurement reads out with errors, and records every measurement met before
    /// that. Expects `sample_after_run` true and
    /// the measured lists empty on entry.
    void pre_process_operations(const std::vector<QProgNode> &nodes) {
        for (const auto &node : nodes) {
            if (!m_sample_after_run) return;
            switch (node.index()) {
            case 0: pre_process_gate(std::get<0>(node)); break;
            case 1: pre_process_circuit(std::get<1>(node)); break;
            case 2: ARVANE_ERROR_AND_THROW(std::runtime_error, "invalid node.");
            case 3:
                record_measure(std::get<3>(node));
                // Outcomes sampled from the final state are reported as they are; a measurement
                // that reads out with errors is made shot by shot.
                if (!reads_out_exactly(std::get<3>(node))) m_sample_after_run = false;
                break;
            case 4: pre_process_operations(std::get<4>(node).flatten_static()); break;
            default: throw_bad_variant_access();
            }
        }
    }
    void pre_process_circuit(const QCircuit &circuit);
    void pre_process_gate(const QGate &gate);

    /// Records the measured qubit under its classical bit; a classical bit measured again keeps
    /// its position and takes the new qubit (the qubit it held before is kept aside: its
    /// measurement still collapses the state).
    void record_measure(const Measurement &measurement);

    /// Whether the measurement reports every outcome unchanged (its readout matrix is the
    /// identity).
    static bool reads_out_exactly(const Measurement &measurement);

    /// Checks the readout matrix of every measurement among the nodes and in the programs nested
    /// in them (check_readout_matrix): a matrix written through a measurement's reference is
    /// refused before a run uses any of it.
    static void check_readout_matrices(const std::vector<QProgNode> &nodes);

    bool sample_after_run() const { return m_sample_after_run; }
    void set_sample_after_run(bool value) { m_sample_after_run = value; }

protected:
    QProgProcessor() = default;
    // Walkers are destroyed as their most derived type, never through this base.
    ~QProgProcessor() = default;

    /// Prepares a new top-level walk: dagger off, sampling allowed, lists emptied.
    void reset_walker();

    /// Exclusive-or of the dagger flags of the enclosing circuits.
    bool dagger = false;
    /// Control qubits of the enclosing circuits, outermost first; repeats stay.
    std::vector<size_t> controls;
    /// True while every measurement seen so far may be deferred to the end of the run.
    bool m_sample_after_run = false;
    /// Measured qubit and classical bit of each recorded measurement (parallel lists).
    std::vector<size_t> measure_qubits;
    std::vector<size_t> measure_cbits;
    /// Qubits whose recorded measurement a later measurement into the same classical bit took
    /// over. A gate on one of them after that measurement still changes the outcomes of a run,
    /// so the pre-walk checks gates against these as well.
    std::vector<size_t> superseded_measure_qubits;
};

} // namespace Arvane3
