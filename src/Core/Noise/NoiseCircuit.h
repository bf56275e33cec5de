#pragma once
// The noise rewriter: walks a program and builds a noisy copy of it, each gate followed by the
// errors that the noise model lists for its kind and qubits (a freshly drawn circuit of Pauli
// gates, or a Kraus channel node) and each measurement carrying the readout matrix of its
// qubit. apply_noise rewrites with an instance of its own per call; runs that rewrite on several
// threads give each thread an instance of its own.
#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QProgProcessor.h"

namespace Arvane3 {

class NoiseCircuit : public QProgProcessor {
public:
    NoiseCircuit() = default;
    ~NoiseCircuit() = default;

    void process_gate(const QGate &gate) override;
    void process_measure(const Measurement &measurement) override;

    /// Rewrites `program` under `model` with a rewriter of its own.
    static QProg apply_noise(const QProg &program, const NoiseModel &model);

    /// Rewrites the flattened program `nodes` under this instance's `model` into `output` and
    /// returns it (valid until the next rewriting). Runs that rewrite on several threads at once
    /// give each thread an instance of its own.
    const QProg &rewrite(const std::vector<QProgNode> &nodes);

    QProg output;
    NoiseModel model;
};

/// The process-wide rewriter, created on first use.
NoiseCircuit &noise_circuit_instance();

} // namespace Arvane3
