#pragma once
// The routing pass: rewrites the gate graph onto the chip's physical qubits so that every
// two-qubit gate acts on two coupled qubits, inserting SWAP gates found by the swap search, and
// stores the final logical-to-physical mapping in the graph.
//
// Three roads, chosen per call:
// - the chip topology of the call has no edges (or `skip` is set): the graph is left untouched;
// - the layout pass found an exact embedding: the gates are only renamed through the mapping;
// - otherwise the swap search runs. From a given mapping it routes once; the mapping must keep
//   the two qubits of every two-qubit gate in one connected part of the chip. Without one, two
//   trials race on two threads, each starting from the used qubits laid along the chip's largest
//   component (ascending, resp. descending), improving that mapping by routing the program forward
//   and backward, then routing it for real; the first trial to finish wins and stops the other.
//   When the largest component is too small for the used qubits, the trials start instead from
//   each group of qubits joined by two-qubit gates laid whole into one part of the chip
//   (`pack_groups`); a program whose groups fit into no arrangement of the parts is refused.
// Markers (barriers, echo and idle markers, gate-form Measure gates) join no qubits and ask for
// no coupling; measurements are placed like one-qubit gates.
//
// The pass object holds no per-call state, so one object may serve concurrent calls.
#include "Transpiler/SwapSearch.h"
#include "Transpiler/TranspilationPass.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <unordered_map>

namespace Arvane3 {

/// What one routing produced. `initial_mapping` is the complete mapping (every chip qubit
/// labelled) that the written circuit starts from, `final_mapping` the one it ends in: the
/// circuit applied to a state laid out by `initial_mapping` gives the program's result laid out
/// by `final_mapping`. `trial` is the winning trial, -1 when no trials raced.
struct RoutingOutcome {
    DAGQCircuit circuit;
    std::unordered_map<int, int> initial_mapping;
    std::unordered_map<int, int> final_mapping;
    int trial = -1;
};

class RoutingPass : public TranspilationPass {
public:
    using TranspilationPass::TranspilationPass;

    /// Deprecated: always throws.
    DAGQCircuit operate(const QCircuit &circuit, const TranspilationParameter &param) override;
    /// Routes the graph for the parameter's chip topology with its `routing_method`. Does nothing
    /// when `skip` is set or the topology has no edges. Otherwise the graph's vertex list becomes the routed
    /// circuit (vertices without edges) and its `mapping` the final mapping; `perfect_layout`
    /// is kept. Failures leave the graph unchanged.
    void operate(DAGQCircuit &dag, const TranspilationParameter &param) override;

    /// The routing of the graph for a chip topology with edges, without touching the graph.
    static RoutingOutcome route(const DAGQCircuit &dag, const TranspilationParameter &param);

    /// Switches routing off for every call on this object, for a caller that owns the object.
    /// The transpile driver never writes it: whether a chip needs routing is decided per call
    /// from that call's parameter, so the shared pass object serves concurrent transpilations.
    bool skip = false;
};

/// Two or more trials racing on threads of their own: the first to claim the win stops the
/// others. An exception thrown inside a trial is carried out of its thread instead of ending the
/// process.
class TrialRace {
public:
    explicit TrialRace(int trials);

    /// Runs body(t) for t = 0 .. trials − 1, each on its own thread, and joins every thread
    /// (also when starting one fails). Returns the winner. When no trial won (every one threw,
    /// or returned without claiming), rethrows the exception of the lowest-numbered trial that
    /// threw, or throws std::runtime_error when none did. Meanwhile the calling thread asks its
    /// interrupt check once the trials have started and about every millisecond until they end;
    /// when it reports, every stop flag is set and, once every trial has ended, the race throws
    /// OperationInterrupted.
    int run(const std::function<void(int)> &body);

    /// Trial t has its result: true for exactly one caller, the first; the stop flags of the
    /// other trials are then set.
    bool claim(int t);
    /// Whether a trial has won.
    bool done() const { return m_done.load(); }
    /// Set when trial t should give up.
    const std::atomic<bool> &stop_flag(int t) const { return m_stop[t]; }

private:
    /// Every trial gives up: no trial can win any more.
    void stop_all();

    int m_trials;
    std::atomic<bool> m_done{false};
    std::atomic<int> m_winner{-1};
    std::unique_ptr<std::atomic<bool>[]> m_stop;
};

} // namespace Arvane3
