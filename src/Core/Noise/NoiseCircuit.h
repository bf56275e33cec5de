#pragma once
// The noise rewriter: walks a program and builds a noisy copy of it, each gate followed by the
// errors that the noise model lists for its kind and qubits (a freshly drawn circuit of Pauli
// gates, or a Kraus channel node) and each measurement carrying the readout matrix of its
// qubit. apply_noise rewrites with an instance of its own per call. A noisy run instead prepares
// the program once (prepare) and lets every shot draw its own Pauli gates into it.
#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QProgProcessor.h"

#include <map>
#include <utility>

namespace Arvane3 {

/// A program rewritten once for the shots of a noisy run: every gate as the rewriting copies it,
/// every Kraus channel, every measurement with its readout matrix, and at each Pauli-string error
/// an open site that each shot fills with a string of its own. Built on one thread, then read by
/// any number of shots at once: a shot takes no lock and builds no circuit or program.
class NoisyProgram {
public:
    /// One shot: draws the string of every site with pauli_engine() (the thread's shot engine
    /// where one is installed) in the order in which the rewriting draws them, the program's order
    /// and a gate's errors in the model's order; then walks the program with `walker`, each site's
    /// gates where the rewriting places its circuit. The draws, and so the shot, are those of a
    /// walk of apply_noise's rewriting made with the same engine.
    void walk(QProgProcessor &walker) const;

private:
    friend class NoiseCircuit;
    struct Site {
        size_t position;  // the site's gates come before m_nodes[position]
        size_t draw;      // its entry of m_draws
    };
    std::vector<QProgNode> m_nodes;
    std::vector<Site> m_sites;
    std::vector<PauliDraw> m_draws;
};

class NoiseCircuit : public QProgProcessor {
public:
    NoiseCircuit() = default;
    ~NoiseCircuit() = default;

    void process_gate(const QGate &gate) override;
    void process_measure(const Measurement &measurement) override;

    /// Rewrites `program` under `model` with a rewriter of its own.
    static QProg apply_noise(const QProg &program, const NoiseModel &model);

    /// Prepares the flattened program `nodes` for the shots of a run under this instance's
    /// `model`, with the checks the rewriting makes: every error and readout matrix that the
    /// program meets is checked here, before any shot runs, whatever its probability.
    NoisyProgram prepare(const std::vector<QProgNode> &nodes);
    /// The same with a rewriter of its own under `model`.
    static NoisyProgram prepare(const std::vector<QProgNode> &nodes, const NoiseModel &model);

    QProg output;
    NoiseModel model;

private:
    /// Appends a node to the program being prepared, or to `output`.
    void emit(QProgNode node);

    /// While prepare runs: the program it builds, and the entry of its draws for each error and
    /// qubits met so far.
    NoisyProgram *m_prepared = nullptr;
    std::map<std::pair<const QuantumError *, std::vector<size_t>>, size_t> m_draw_of;
};

/// The process-wide rewriter, created on first use.
NoiseCircuit &noise_circuit_instance();

} // namespace Arvane3
