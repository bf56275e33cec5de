#include "Transpiler/RoutingPass.h"

#include "Core/Utilities/Threads.h"
#include "Transpiler/GroupPacking.h"

#include "Core/Utilities/Interrupt.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <utility>

namespace Arvane3 {

namespace {

constexpr int routing_trials = 2;

// The inputs of the swap search for one program, shared read-only by the trials.
struct RoutingInputs {
    std::vector<QGate> gates;
    std::vector<QGate> reversed;
    GateQubits gate_qubits;
    GateQubits reversed_qubits;
    std::vector<std::uint64_t> used_qubits;  // ascending
    std::vector<std::uint64_t> spare_qubits; // chip qubits whose number no used qubit has
    QubitGateLists qubit_lists;
    QubitGateLists reversed_lists;
    std::set<std::int32_t> single_gates;
    std::vector<std::unordered_map<int, int>> starts; // the trials' starting mappings
};

// The qubits a gate contributes to the search: none for a marker other than a measurement (a
// marker asks for no coupling; the search places markers from the gates themselves), else its one
// or two qubits (two-qubit gates also join `pairs`). Other gates on more qubits cannot be routed.
void record_gate_qubits(const QGate &gate, std::int32_t index, std::vector<std::uint64_t> &qubits,
                        std::vector<QubitPair> &pairs) {
    if (is_marker_gate(gate) && !is_measurement(gate)) return;
    qubits = gate.qubits();
    if (qubits.size() == 2) {
        pairs.push_back({qubits[0], qubits[1], index});
    } else if (qubits.size() != 1) {
        throw std::runtime_error("You must send single/double quantum gates into this pass");
    }
}

// The chip's connected parts, each in depth-first discovery order from its lowest qubit (the
// order of `ChipTopology::largest_component`), the parts by their lowest qubit.
std::vector<std::vector<std::uint64_t>> chip_parts(const ChipTopology &topology) {
    const auto &adjacency = topology.adjacency;
    std::vector<char> visited(adjacency.size(), 0);
    std::vector<std::vector<std::uint64_t>> parts;
    std::vector<std::pair<std::int32_t, std::size_t>> stack;  // qubit, next neighbour to look at
    for (const std::int32_t start : topology.qubits) {
        if (static_cast<std::size_t>(start) >= adjacency.size() || visited[start]) continue;
        std::vector<std::uint64_t> part;
        visited[start] = 1;
        part.push_back(static_cast<std::uint64_t>(start));
        stack.assign(1, {start, 0});
        while (!stack.empty()) {
            auto &[q, next] = stack.back();
            if (next == adjacency[q].size()) {
                stack.pop_back();
                continue;
            }
            const std::int32_t r = adjacency[q][next++];
            if (visited[r]) continue;
            visited[r] = 1;
            part.push_back(static_cast<std::uint64_t>(r));
            stack.push_back({r, 0});
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

// The groups of used qubits that two-qubit gates join (directly or through other qubits), each
// ascending, the largest first (ties: the lower first qubit first); a qubit without partners is a
// group of its own.
std::vector<std::vector<std::uint64_t>> interaction_groups(const std::vector<std::uint64_t> &used_qubits,
                                                          const std::vector<QGate> &gates) {
    std::unordered_map<std::uint64_t, std::uint64_t> parent;
    for (const auto q : used_qubits) parent[q] = q;
    const auto root = [&](std::uint64_t q) {
        while (parent[q] != q) q = parent[q] = parent[parent[q]];
        return q;
    };
    for (const auto &gate : gates) {
        if (is_marker_gate(gate)) continue;  // markers join no qubits
        const std::vector<std::uint64_t> qubits = gate.qubits();
        if (qubits.size() != 2) continue;
        const auto a = root(qubits[0]), b = root(qubits[1]);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
    std::unordered_map<std::uint64_t, std::size_t> group_of;
    std::vector<std::vector<std::uint64_t>> groups;
    for (const auto q : used_qubits) {  // ascending
        const auto [it, added] = group_of.emplace(root(q), groups.size());
        if (added) groups.emplace_back();
        groups[it->second].push_back(q);
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto &a, const auto &b) { return a.size() > b.size(); });
    return groups;
}

// The starting mappings of the two trials. When the largest part of the chip holds every used
// qubit: the used qubits along it, ascending and descending. Otherwise each group of qubits that
// two-qubit gates join goes whole into one part (the search never moves a qubit between parts),
// its qubits along the part in ascending, resp. descending order (the arrangement of
// `pack_groups`). Refuses a program with more qubits than the chip, and one whose groups no
// arrangement fits into the parts (naming the groups and the parts).
std::vector<std::unordered_map<int, int>> starting_mappings(const std::vector<std::uint64_t> &used_qubits,
                                                            const std::vector<QGate> &gates,
                                                            const ChipTopology &topology) {
    std::vector<std::unordered_map<int, int>> mappings(routing_trials);
    const auto &component = topology.largest_component;
    const std::size_t used = used_qubits.size();
    if (used <= component.size()) {
        for (std::size_t k = 0; k < used; ++k) {
            mappings[0][static_cast<int>(used_qubits[k])] = static_cast<int>(component[k]);
            mappings[1][static_cast<int>(used_qubits[used - 1 - k])] = static_cast<int>(component[k]);
        }
        return mappings;
    }
    const auto parts = chip_parts(topology);
    auto groups = interaction_groups(used_qubits, gates);
    // Qubits without a partner go wherever room is left: only the groups of two or more are
    // packed.
    std::vector<std::uint64_t> loners;
    while (!groups.empty() && groups.back().size() == 1) {
        loners.push_back(groups.back().front());
        groups.pop_back();
    }
    std::reverse(loners.begin(), loners.end());
    std::vector<std::size_t> room, sizes;
    std::size_t chip_size = 0;
    for (const auto &part : parts) {
        room.push_back(part.size());
        chip_size += part.size();
    }
    if (used > chip_size) {
        throw std::runtime_error(fmt::format("Your circuit contains {} qubits that exceed the topology's range {}",
                                             used, component.size()));
    }
    for (const auto &group : groups) sizes.push_back(group.size());
    const PackingLimits limits;
    PackingStats stats;
    const auto choice = pack_groups(sizes, room, limits, &stats);
    if (!choice) {
        // As many qubits as the chip holds, or fewer, but the groups do not go into the parts.
        const std::string groups_and_parts =
            fmt::format("{} {} of two or more qubits, the largest of {}, into {} parts, the largest of {}",
                        groups.size(), groups.size() == 1 ? "group" : "groups", groups.front().size(), parts.size(),
                        component.size());
        if (stats.gave_up) {
            throw std::runtime_error(fmt::format(
                "No arrangement of the qubits joined by two-qubit gates into the chip topology's parts was found "
                "within {} search steps: {}",
                limits.step_limit, groups_and_parts));
        }
        throw std::runtime_error(fmt::format(
            "The qubits joined by two-qubit gates form groups that cannot be arranged into the chip topology's "
            "parts: {}",
            groups_and_parts));
    }
    std::vector<std::size_t> filled(parts.size(), 0);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const auto &part = parts[(*choice)[g]];
        std::size_t &next = filled[(*choice)[g]];
        const std::size_t n = groups[g].size();
        for (std::size_t k = 0; k < n; ++k) {
            mappings[0][static_cast<int>(groups[g][k])] = static_cast<int>(part[next + k]);
            mappings[1][static_cast<int>(groups[g][n - 1 - k])] = static_cast<int>(part[next + k]);
        }
        next += n;
    }
    std::size_t p = 0;
    for (std::size_t k = 0; k < loners.size(); ++k) {
        while (filled[p] == parts[p].size()) ++p;
        mappings[0][static_cast<int>(loners[k])] = static_cast<int>(parts[p][filled[p]]);
        mappings[1][static_cast<int>(loners[loners.size() - 1 - k])] = static_cast<int>(parts[p][filled[p]]);
        ++filled[p];
    }
    return mappings;
}

// The search's inputs for the gates. Without a given mapping (`given` false) also the trials'
// starting mappings, which refuses a program that does not fit the chip.
RoutingInputs prepare_inputs(std::vector<QGate> gates, const std::vector<std::uint64_t> &program_qubits,
                             const ChipTopology &topology, bool given) {
    RoutingInputs in;
    in.gates = std::move(gates);
    in.reversed.assign(in.gates.rbegin(), in.gates.rend());

    std::unordered_set<std::uint64_t> seen;
    for (const auto &gate : in.gates) {
        for (const auto q : gate.qubits()) {
            if (seen.insert(q).second) in.used_qubits.push_back(q);
        }
    }
    // A qubit of the program whose gates were all optimised away is still one of its qubits:
    // it gets a position like the others.
    for (const auto q : program_qubits) {
        if (seen.insert(q).second) in.used_qubits.push_back(q);
    }
    for (const std::int32_t h : topology.qubits) {
        if (seen.count(static_cast<std::uint64_t>(h)) == 0) in.spare_qubits.push_back(static_cast<std::uint64_t>(h));
    }
    std::sort(in.used_qubits.begin(), in.used_qubits.end());
    if (!given) in.starts = starting_mappings(in.used_qubits, in.gates, topology);

    const std::size_t n = in.gates.size();
    in.gate_qubits.resize(n);
    in.reversed_qubits.resize(n);
    std::vector<QubitPair> pairs, reversed_pairs;
    for (std::size_t i = 0; i < n; ++i) {
        const auto index = static_cast<std::int32_t>(i);
        record_gate_qubits(in.gates[i], index, in.gate_qubits[i], pairs);
        record_gate_qubits(in.reversed[i], index, in.reversed_qubits[i], reversed_pairs);
        if (in.gate_qubits[i].size() == 1) in.single_gates.insert(index);
    }
    in.qubit_lists = build_qubit_gate_lists(pairs);
    in.reversed_lists = build_qubit_gate_lists(reversed_pairs);
    return in;
}

// One search over the program in the given direction, on fresh copies of the consumed inputs.
DAGQCircuit run_search(const RoutingInputs &in, bool backward, const ChipTopology &topology,
                       std::unordered_map<int, int> &mapping, const std::atomic<bool> &stop, const std::string &method,
                       bool refine) {
    QubitGateLists lists = backward ? in.reversed_lists : in.qubit_lists;
    std::set<std::int32_t> singles = in.single_gates;
    return route_circuit(backward ? in.reversed : in.gates, backward ? in.reversed_qubits : in.gate_qubits,
                         in.used_qubits, in.spare_qubits, lists, singles, topology, mapping, stop, method, refine);
}

} // namespace

DAGQCircuit RoutingPass::operate(const QCircuit &, const TranspilationParameter &) {
    throw std::runtime_error("RoutingPass::operate(const QCircuit& circuit, const TranspilationParameter& param): "
                             "this function is deprecated");
}

void RoutingPass::operate(DAGQCircuit &dag, const TranspilationParameter &param) {
    // Decided per call from the call's own parameter: a chip without edges needs no routing.
    if (skip || param.chip_topology.edges.empty()) return;
    RoutingOutcome outcome = route(dag, param);
    dag = std::move(outcome.circuit);
    dag.mapping = std::move(outcome.final_mapping);
}

RoutingOutcome RoutingPass::route(const DAGQCircuit &dag, const TranspilationParameter &param) {
    const ChipTopology &topology = param.chip_topology;
    const std::string &method = param.routing_method;
    std::unordered_map<int, int> mapping = dag.mapping;
    RoutingOutcome outcome;

    if (dag.perfect_layout && !mapping.empty()) {
        // Exact layout: every gate (barriers too) is renamed, nothing else changes.
        std::vector<int> table;
        for (const auto &[logical, physical] : mapping) {
            if (logical < 0) continue;
            if (static_cast<std::size_t>(logical) >= table.size()) table.resize(logical + 1, -1);
            table[logical] = physical;
        }
        for (const auto &v : dag.vertices) outcome.circuit.add_vertex(remap_gate(v.gate, table));
        outcome.initial_mapping = mapping;
        outcome.final_mapping = std::move(mapping);
        return outcome;
    }

    const RoutingInputs in = prepare_inputs(dag.get_gates(), dag.program_qubits, topology, !mapping.empty());

    if (!mapping.empty()) {
        // A given mapping is routed once, without refinement.
        const std::atomic<bool> never_stop{false};
        check_routable_mapping(in.gate_qubits, in.used_qubits, mapping, topology);
        complete_mapping(mapping, topology.qubits, in.spare_qubits);
        outcome.initial_mapping = mapping;
        outcome.circuit = run_search(in, false, topology, mapping, never_stop, method, false);
        outcome.final_mapping = std::move(mapping);
        return outcome;
    }

    // Two trials from different starting mappings.
    std::vector<std::unordered_map<int, int>> mappings = in.starts;
    std::vector<std::unordered_map<int, int>> starts(routing_trials);
    std::vector<std::unique_ptr<DAGQCircuit>> results(routing_trials);

    TrialRace race(routing_trials);
    const int winner = race.run([&](int t) {
        const std::atomic<bool> &stop = race.stop_flag(t);
        auto &trial_mapping = mappings[t];
        if (race.done()) return;
        run_search(in, false, topology, trial_mapping, stop, method, true);
        if (race.done()) return;
        run_search(in, true, topology, trial_mapping, stop, method, true);
        if (race.done()) return;
        complete_mapping(trial_mapping, topology.qubits, in.spare_qubits);
        starts[t] = trial_mapping;
        DAGQCircuit out = run_search(in, false, topology, trial_mapping, stop, method, false);
        if (race.claim(t)) results[t] = std::make_unique<DAGQCircuit>(std::move(out));
    });

    outcome.circuit = std::move(*results[winner]);
    outcome.initial_mapping = std::move(starts[winner]);
    outcome.final_mapping = std::move(mappings[winner]);
    outcome.trial = winner;
    return outcome;
}

TrialRace::TrialRace(int trials) : m_trials(trials), m_stop(new std::atomic<bool>[trials]) {
    for (int t = 0; t < trials; ++t) m_stop[t] = false;
}

bool TrialRace::claim(int t) {
    if (m_done.exchange(true)) return false;
    m_winner = t;
    for (int u = 0; u < m_trials; ++u) {
        if (u != t) m_stop[u] = true;
    }
    return true;
}

int TrialRace::run(const std::function<void(int)> &body) {
    std::vector<std::exception_ptr> errors(m_trials);
    std::vector<std::thread> threads;
    threads.reserve(m_trials);
    std::exception_ptr start_error;
    std::mutex mutex;
    std::condition_variable ended;
    int running = m_trials;  // trials not yet ended (or never started)
    try {
        for (int t = 0; t < m_trials; ++t) {
            threads.emplace_back([&body, &errors, &mutex, &ended, &running, t] {
                prepare_thread_data();
                try {
                    body(t);
                } catch (...) {
                    errors[t] = std::current_exception();
                }
                const std::lock_guard<std::mutex> lock(mutex);
                --running;
                ended.notify_all();
            });
        }
    } catch (...) {
        // A thread could not be started: let the running trials give up, then report it.
        start_error = std::current_exception();
        stop_all();
        const std::lock_guard<std::mutex> lock(mutex);
        running -= m_trials - static_cast<int>(threads.size());
    }
    // The trials' threads have no interrupt check: this thread asks its own once the trials have
    // started and then about every millisecond until they end. When it reports, every trial gives
    // up (at its next round of the search) and the race throws OperationInterrupted once all
    // have ended.
    bool interrupted = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (!interrupted && !start_error) {
                lock.unlock();
                try {
                    interrupted = interrupt_pending();
                } catch (...) {
                    // The check is ending this thread: the trials give up and are joined first.
                    stop_all();
                    for (auto &thread : threads) thread.join();
                    throw;
                }
                if (interrupted) stop_all();
                lock.lock();
            }
            if (running == 0) break;
            ended.wait_for(lock, std::chrono::milliseconds(1));
        }
    }
    for (auto &thread : threads) thread.join();
    if (start_error) std::rethrow_exception(start_error);
    if (interrupted) throw OperationInterrupted();

    const int winner = m_winner.load();
    if (winner >= 0 && !errors[winner]) return winner;
    for (const auto &error : errors) {
        if (error) std::rethrow_exception(error);
    }
    throw std::runtime_error("Routing: no trial delivered a result");
}

void TrialRace::stop_all() {
    m_done = true;
    for (int t = 0; t < m_trials; ++t) m_stop[t] = true;
}

} // namespace Arvane3
