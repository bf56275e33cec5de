#pragma once
// The swap search behind the routing pass. Given the program's gates in order, the chip and a
// logical-to-physical mapping, `route_circuit` walks the gates layer by layer: a two-qubit gate
// whose qubits sit on coupled physical qubits is executed, otherwise one SWAP of two coupled
// physical qubits is chosen by a heuristic score, until every gate is placed. In the final mode
// it writes the routed circuit (remapped gates and SWAP gates); in the refinement mode it only
// moves the mapping, which is how the routing pass improves a starting mapping by routing the
// program forward and backward.
//
// Scores ("basic", "lookahead", "decay"): the change of the summed distances of the front gates'
// qubit pairs if a candidate SWAP were applied; "lookahead" adds a tenth of the change for the
// next gates on the front qubits (the extended set, about 20 gate visits), normalised per gate;
// "decay" multiplies that by a per-qubit factor that grows with every SWAP on the qubit so that
// successive SWAPs spread over the chip. When as many SWAPs as there are used qubits bring no
// gate to execution, the release valve walks the front gates' qubits together along shortest
// paths.
#include "Transpiler/ChipTopology.h"
#include "Transpiler/DAGQCircuit.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace Arvane3 {

/// The next two-qubit gate on a logical qubit: the gate's index and the other logical qubit.
/// Inside the search a barrier on the qubit is an entry too, with `no_partner`.
struct QubitGateEntry {
    std::int32_t gate;
    std::int32_t partner;
};

/// The partner of a barrier's entry in a gate list.
constexpr std::int32_t no_partner = -1;

/// One list per logical qubit (index = qubit) of its two-qubit gates in program order. The
/// search consumes the lists from the front as gates become ready.
using QubitGateLists = std::vector<std::deque<QubitGateEntry>>;

/// A two-qubit gate of the program: its qubits (`QGate::qubits` order) and its index.
struct QubitPair {
    std::uint64_t q0;
    std::uint64_t q1;
    std::int32_t gate;
};

/// Per gate: its two logical qubits, its one qubit, or nothing (a marker other than a
/// measurement: the search reads its qubits from the gate itself).
using GateQubits = std::vector<std::vector<std::uint64_t>>;

/// The hop-distance table of a chip (`ChipTopology::distances`).
using DistanceTable = std::vector<std::vector<std::int32_t>>;

/// For each pair, in order, {gate, q1} joins the list of q0 and {gate, q0} the list of q1; the
/// result covers the largest qubit named.
QubitGateLists build_qubit_gate_lists(const std::vector<QubitPair> &pairs);

/// Per gate index, the one-qubit gates to be written just before it: each one-qubit gate goes
/// with the next gate on two or more qubits that acts on its qubit (those of its first qubit,
/// then of its second, ...). One-qubit gates that no such gate follows on their qubit are in no
/// list.
std::vector<std::vector<std::int32_t>> attach_single_qubit_gates(const GateQubits &gate_qubits);

/// A copy of `gate` in which every target and control x below l2p.size() with l2p[x] ≠ -1 is
/// replaced by l2p[x]; every other field (kind, angles, dagger, oracle matrix) is kept.
QGate remap_gate(const QGate &gate, const std::vector<int> &l2p);

/// The SWAP gate on the physical qubits p and r.
QGate make_swap_gate(int p, int r);

/// The qubits of a shortest chip path from `from` to `to`, both included, in that order;
/// empty when `to` cannot be reached. Counts a row of `dist` per qubit reached towards the
/// thread's interrupt check (check_interrupt_after_work).
std::vector<int> shortest_path(const DistanceTable &dist, int from, int to);

/// The extended set: the next gates on the logical qubits whose physical position has a front
/// partner, taken one per qubit per sweep until 20 or more are visited or the lists run out.
/// Each visited gate's physical pair is recorded in `ext` (both directions). `half_sum` is half
/// the summed distances (a gate reached from both qubits is counted twice), truncated; `count`
/// is the number of visits.
struct ExtendedSetCost {
    int half_sum;
    int count;
};
ExtendedSetCost extended_set_cost(const QubitGateLists &qubit_lists, const std::vector<int> &l2p,
                                  const std::vector<int> &partner, const DistanceTable &dist,
                                  std::vector<std::vector<int>> &ext);

/// The lookahead score of the SWAP (pa, pb): the front's summed distance after the SWAP per front
/// gate, plus a tenth of the extended set's summed distance after the SWAP per visit.
double lookahead_score(int pa, int pb, int front_size, int ext_count, int front_sum, int ext_half_sum,
                       const DistanceTable &dist, const std::vector<int> &partner,
                       const std::vector<std::vector<int>> &ext);

/// Everything the score of one candidate SWAP reads, for one SWAP decision.
struct SwapScoreContext {
    const DistanceTable &dist;
    const std::vector<int> &partner;          // per physical qubit: its front partner, or -1
    const std::vector<std::vector<int>> &ext; // per physical qubit: its extended-set partners
    const std::vector<double> &decay;         // per physical qubit
    int front_size;
    int front_sum; // summed distances of the front pairs ("lookahead" and "decay" only)
    ExtendedSetCost extended;
};

/// The scoring methods, named by `routing_method`: "lookahead", "decay", anything else basic.
enum class ScoreMethod { basic, lookahead, decay };
ScoreMethod score_method(const std::string &routing_method);

/// The score of the SWAP (pa, pb): lower is better. Basic: the change of the front distances of
/// pa's and pb's partners, times the larger decay factor of the two; lookahead: `lookahead_score`;
/// decay: the lookahead score times the larger decay factor.
double swap_score(ScoreMethod method, int pa, int pb, const SwapScoreContext &context);

/// Fills `mapping` so that every chip qubit carries a logical label: each chip qubit (ascending)
/// that no mapping value names receives the next label of `spare_qubits` that the mapping does
/// not hold yet.
void complete_mapping(std::unordered_map<int, int> &mapping, const std::set<std::int32_t> &chip_qubits,
                      const std::vector<std::uint64_t> &spare_qubits);

/// Refuses, with std::runtime_error, a mapping under which the search cannot finish: a used
/// qubit without a position on the chip, or a two-qubit gate whose qubits sit in parts of the
/// chip that no path joins (their distance would overflow the score sums and the release valve
/// would find no path).
void check_routable_mapping(const GateQubits &gate_qubits, const std::vector<std::uint64_t> &used_qubits,
                            const std::unordered_map<int, int> &mapping, const ChipTopology &topology);

/// Routes `gates` onto `topology` starting from `mapping` (completed first with
/// `complete_mapping`). Final mode (`refine` false): returns the routed circuit as vertices
/// without edges; one-qubit gates are written just before the next two-qubit gate or barrier on
/// their qubit, the rest at the end in index order. Every marker other than a measurement
/// (barriers, echo and idle markers, gate-form Measure gates; all "barriers" here) asks for no
/// coupling: a barrier on one qubit is written like a one-qubit gate, a barrier on more qubits as
/// soon as every gate before it on its qubits has been written and before any gate after it on
/// them, on the physical qubits its logical qubits then occupy (so barriers sharing a qubit keep
/// their order). A measurement into a classical bit
/// that a measurement of another qubit wrote before it is written like a barrier on both qubits,
/// so measurements into one classical bit keep their program order. Refinement mode: returns an
/// empty graph. In both modes `mapping` ends as the final mapping, unless `stop` was seen set
/// (the search then gives up and its result is meaningless). Consumes `qubit_lists` and
/// `single_gates`. Random ties between equal scores are broken by an engine seeded per call.
/// Counts its work and asks the thread's interrupt check about every millisecond of it
/// (check_interrupt_after_work; nothing on a thread without a check): throws OperationInterrupted
/// when the check reports.
DAGQCircuit route_circuit(const std::vector<QGate> &gates, const GateQubits &gate_qubits,
                          const std::vector<std::uint64_t> &used_qubits, const std::vector<std::uint64_t> &spare_qubits,
                          QubitGateLists &qubit_lists, std::set<std::int32_t> &single_gates,
                          const ChipTopology &topology, std::unordered_map<int, int> &mapping,
                          const std::atomic<bool> &stop, const std::string &method, bool refine);

} // namespace Arvane3
