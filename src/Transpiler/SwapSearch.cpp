#include "Transpiler/SwapSearch.h"

#include "Core/Utilities/Interrupt.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <fmt/format.h>
#include <functional>
#include <queue>
#include <random>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace Arvane3 {

namespace {

// QGate has no setter for its qubit lists. A pointer to the protected members, formed through a
// class derived from QGate, reaches them on any gate, so a remapped gate keeps every other field
// (name, kind, angles, dagger flag, oracle matrix) exactly as it was.
struct GateQubitLists : QGate {
    static std::vector<std::uint64_t> &targets(QGate &gate) { return gate.*(&GateQubitLists::m_target_qubits); }
    static std::vector<std::uint64_t> &controls(QGate &gate) { return gate.*(&GateQubitLists::m_control_qubits); }
};

void remap_list(std::vector<std::uint64_t> &qubits, const std::vector<int> &l2p) {
    for (auto &x : qubits) {
        if (x < l2p.size() && l2p[x] != -1) x = static_cast<std::uint64_t>(l2p[x]);
    }
}

// One front gate: b is the logical qubit whose list made it ready, a its partner.
struct FrontEntry {
    int a;
    int b;
    int gate;
};

struct Candidate {
    int pa;
    int pb;
    double score;
};

bool uses_extended_set(ScoreMethod method) { return method != ScoreMethod::basic; }

std::vector<std::uint64_t> distinct_qubits(const QGate &gate) {
    std::vector<std::uint64_t> qubits;
    for (const auto q : gate.qubits())
        if (std::find(qubits.begin(), qubits.end(), q) == qubits.end()) qubits.push_back(q);
    return qubits;
}

// Gives the search the program's markers other than measurements (barriers, echo and idle
// markers, gate-form Measure gates), which the prepared inputs leave out, and orders the
// measurements that write one classical bit. A marker asks for no coupling: on one qubit it orders
// only that qubit's gates, exactly as a one-qubit gate does, and joins `single_gates`; on more
// qubits it becomes an entry (with `no_partner`) in the gate list of each of its qubits, at its
// place in program order. A measurement whose classical bit was last written by a measurement of another
// qubit is placed the same way on both qubits (and leaves `single_gates`): it is then written
// after that measurement, so the bit keeps the outcome the program wrote last into it. Returns
// the qubits of every gate as the search places it: `gate_qubits` with these gates' qubits
// filled in; a copy only when there are any.
const GateQubits &place_markers(const std::vector<QGate> &gates, const GateQubits &gate_qubits,
                                QubitGateLists &qubit_lists, std::set<std::int32_t> &single_gates,
                                GateQubits &storage) {
    std::vector<std::vector<QubitGateEntry>> barrier_entries;
    std::unordered_map<std::uint64_t, std::uint64_t> last_writer;  // classical bit -> measured qubit
    bool any = false;
    for (std::size_t i = 0; i < gates.size(); ++i) {
        const auto index = static_cast<std::int32_t>(i);
        std::vector<std::uint64_t> qubits;
        if (is_measurement(gates[i])) {
            const auto cbit = static_cast<std::uint64_t>(gates[i].parameters().front());
            const std::uint64_t q = gates[i].qubits().front();
            const auto previous = last_writer.find(cbit);
            const bool ordered = previous != last_writer.end() && previous->second != q;
            if (ordered) qubits = {q, previous->second};
            last_writer[cbit] = q;
            if (!ordered) continue;
            single_gates.erase(index);
        } else if (is_marker_gate(gates[i])) {
            qubits = distinct_qubits(gates[i]);
            if (qubits.empty()) continue;
        } else {
            continue;
        }
        if (!any) storage = gate_qubits;
        any = true;
        if (qubits.size() == 1) {
            single_gates.insert(index);
        } else {
            for (const auto q : qubits) {
                if (q >= barrier_entries.size()) barrier_entries.resize(q + 1);
                barrier_entries[q].push_back({index, no_partner});
            }
        }
        storage[i] = std::move(qubits);
    }
    if (!any) return gate_qubits;
    if (qubit_lists.size() < barrier_entries.size()) qubit_lists.resize(barrier_entries.size());
    for (std::size_t q = 0; q < barrier_entries.size(); ++q) {
        if (barrier_entries[q].empty()) continue;
        // Both lists are in program order: merge them.
        std::deque<QubitGateEntry> merged;
        auto gate = qubit_lists[q].begin();
        for (const QubitGateEntry &barrier : barrier_entries[q]) {
            while (gate != qubit_lists[q].end() && gate->gate < barrier.gate) merged.push_back(*gate++);
            merged.push_back(barrier);
        }
        merged.insert(merged.end(), gate, qubit_lists[q].end());
        qubit_lists[q] = std::move(merged);
    }
    return storage;
}

} // namespace

QubitGateLists build_qubit_gate_lists(const std::vector<QubitPair> &pairs) {
    QubitGateLists lists;
    for (const auto &pair : pairs) {
        const std::size_t needed = std::max(pair.q0, pair.q1) + 1;
        if (lists.size() < needed) lists.resize(needed);
        lists[pair.q0].push_back({pair.gate, static_cast<std::int32_t>(pair.q1)});
        lists[pair.q1].push_back({pair.gate, static_cast<std::int32_t>(pair.q0)});
    }
    return lists;
}

std::vector<std::vector<std::int32_t>> attach_single_qubit_gates(const GateQubits &gate_qubits) {
    std::vector<std::vector<std::int32_t>> attached(gate_qubits.size());
    std::unordered_map<std::uint64_t, std::vector<std::int32_t>> pending;
    for (std::size_t i = 0; i < gate_qubits.size(); ++i) {
        const auto &qubits = gate_qubits[i];
        if (qubits.size() == 1) {
            pending[qubits[0]].push_back(static_cast<std::int32_t>(i));
        } else if (qubits.size() >= 2) {
            for (const auto q : qubits) {
                const auto it = pending.find(q);
                if (it == pending.end()) continue;
                attached[i].insert(attached[i].end(), it->second.begin(), it->second.end());
                pending.erase(it);
            }
        }
    }
    return attached;
}

QGate remap_gate(const QGate &gate, const std::vector<int> &l2p) {
    QGate out(gate);
    remap_list(GateQubitLists::targets(out), l2p);
    remap_list(GateQubitLists::controls(out), l2p);
    return out;
}

QGate make_swap_gate(int p, int r) {
    return gate_implementation.implement(GateType::SWAP, {static_cast<std::uint64_t>(p), static_cast<std::uint64_t>(r)},
                                         {}, {});
}

std::vector<int> shortest_path(const DistanceTable &dist, int from, int to) {
    const int n = static_cast<int>(dist.size());
    if (from < 0 || to < 0 || from >= n || to >= n) return {};
    std::vector<int> best(n, INT_MAX);
    std::vector<int> prev(n, -1);
    best[from] = 0;
    using Item = std::pair<int, int>; // (distance, qubit)
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
    heap.push({0, from});
    while (!heap.empty()) {
        const auto [d, c] = heap.top();
        heap.pop();
        if (best[c] < d) continue;
        // A row of the table per qubit reached: on a large chip, many per millisecond.
        check_interrupt_after_work(static_cast<std::uint64_t>(n));
        for (int i = 0; i < n; ++i) {
            if (dist[c][i] != 1 || best[c] + 1 >= best[i]) continue;
            best[i] = best[c] + 1;
            prev[i] = c;
            heap.push({best[i], i});
        }
    }
    if (best[to] == INT_MAX) return {};
    std::vector<int> path;
    for (int q = to; q != -1; q = prev[q]) path.push_back(q);
    std::reverse(path.begin(), path.end());
    return path;
}

ExtendedSetCost extended_set_cost(const QubitGateLists &qubit_lists, const std::vector<int> &l2p,
                                  const std::vector<int> &partner, const DistanceTable &dist,
                                  std::vector<std::vector<int>> &ext) {
    std::vector<std::size_t> front_qubits;
    for (std::size_t L = 0; L < qubit_lists.size(); ++L) {
        if (qubit_lists[L].empty() || L >= l2p.size() || l2p[L] == -1) continue;
        if (partner[l2p[L]] != -1) front_qubits.push_back(L);
    }
    std::vector<std::size_t> cursor(front_qubits.size(), 0);
    int sum = 0;
    int count = 0;
    while (true) {
        bool added = false;
        for (std::size_t k = 0; k < front_qubits.size(); ++k) {
            const auto &list = qubit_lists[front_qubits[k]];
            // Barriers cost nothing: the next gate behind them is the one that counts.
            while (cursor[k] < list.size() && list[cursor[k]].partner == no_partner) ++cursor[k];
            if (cursor[k] >= list.size()) continue;
            const QubitGateEntry &entry = list[cursor[k]];
            const int x = l2p[entry.partner];
            const int y = l2p[front_qubits[k]];
            ext[x].push_back(y);
            ext[y].push_back(x);
            sum += dist[x][y];
            ++cursor[k];
            ++count;
            added = true;
        }
        if (count >= 20 || !added) break;
    }
    return {static_cast<int>(sum * 0.5), count};
}

double lookahead_score(int pa, int pb, int front_size, int ext_count, int front_sum, int ext_half_sum,
                       const DistanceTable &dist, const std::vector<int> &partner,
                       const std::vector<std::vector<int>> &ext) {
    int moved = 0, kept = 0;
    if (const int x = partner[pa]; x != -1) {
        moved = dist[pb][x];
        kept = dist[pa][x];
    }
    if (const int y = partner[pb]; y != -1) {
        moved += dist[pa][y];
        kept += dist[pb][y];
    }
    double front = static_cast<double>(moved + front_sum - kept);
    if (front_size > 0) front /= front_size;

    int ext_moved = 0, ext_kept = 0;
    if (static_cast<std::size_t>(pa) < ext.size()) {
        for (const int z : ext[pa]) {
            ext_moved += dist[pb][z];
            ext_kept += dist[pa][z];
        }
    }
    if (static_cast<std::size_t>(pb) < ext.size()) {
        for (const int z : ext[pb]) {
            ext_moved += dist[pa][z];
            ext_kept += dist[pb][z];
        }
    }
    double lookahead = static_cast<double>(ext_moved + ext_half_sum - ext_kept);
    if (ext_count > 0) lookahead /= ext_count;
    return front + 0.1 * lookahead;
}

ScoreMethod score_method(const std::string &routing_method) {
    if (routing_method == "lookahead") return ScoreMethod::lookahead;
    if (routing_method == "decay") return ScoreMethod::decay;
    return ScoreMethod::basic;
}

double swap_score(ScoreMethod method, int pa, int pb, const SwapScoreContext &c) {
    const double factor = std::max(c.decay[pa], c.decay[pb]);
    if (uses_extended_set(method)) {
        const double score = lookahead_score(pa, pb, c.front_size, c.extended.count, c.front_sum, c.extended.half_sum,
                                             c.dist, c.partner, c.ext);
        return method == ScoreMethod::decay ? score * factor : score;
    }
    const int x = c.partner[pa];
    const int y = c.partner[pb];
    const int moved = (x != -1 ? c.dist[pb][x] : 0) + (y != -1 ? c.dist[pa][y] : 0);
    const int kept = (x != -1 ? c.dist[pa][x] : 0) + (y != -1 ? c.dist[pb][y] : 0);
    return (moved - kept) * factor;
}

void complete_mapping(std::unordered_map<int, int> &mapping, const std::set<std::int32_t> &chip_qubits,
                      const std::vector<std::uint64_t> &spare_qubits) {
    std::unordered_set<int> taken;
    for (const auto &[logical, physical] : mapping) taken.insert(physical);
    std::size_t k = 0;
    for (const std::int32_t h : chip_qubits) {
        if (taken.count(h) != 0) continue;
        // A label the mapping already holds (a mapped logical qubit without gates) stays where
        // it is: relabelling it would lose track of that qubit.
        while (k < spare_qubits.size() && mapping.count(static_cast<int>(spare_qubits[k])) != 0) ++k;
        if (k >= spare_qubits.size()) break;
        mapping[static_cast<int>(spare_qubits[k++])] = h;
    }
}

void check_routable_mapping(const GateQubits &gate_qubits, const std::vector<std::uint64_t> &used_qubits,
                            const std::unordered_map<int, int> &mapping, const ChipTopology &topology) {
    for (const auto q : used_qubits) {
        const auto it = mapping.find(static_cast<int>(q));
        if (it == mapping.end() || topology.qubits.count(it->second) == 0) {
            throw std::runtime_error(
                fmt::format("Routing: the logical qubit {} is not mapped to a qubit of the chip topology", q));
        }
    }
    for (const auto &qubits : gate_qubits) {
        if (qubits.size() != 2) continue;
        const int pa = mapping.at(static_cast<int>(qubits[0]));
        const int pb = mapping.at(static_cast<int>(qubits[1]));
        if (topology.distances[pa][pb] == ChipTopology::unreachable) {
            throw std::runtime_error(fmt::format(
                "Routing: the logical qubits {} and {} share a two-qubit gate but are mapped to the physical qubits "
                "{} and {}, which lie in different connected parts of the chip topology",
                qubits[0], qubits[1], pa, pb));
        }
    }
}

DAGQCircuit route_circuit(const std::vector<QGate> &gates, const GateQubits &gate_qubits,
                          const std::vector<std::uint64_t> &used_qubits, const std::vector<std::uint64_t> &spare_qubits,
                          QubitGateLists &qubit_lists, std::set<std::int32_t> &single_gates,
                          const ChipTopology &topology, std::unordered_map<int, int> &mapping,
                          const std::atomic<bool> &stop, const std::string &method, bool refine) {
    std::random_device device;
    std::mt19937 rng(device());
    const DistanceTable &dist = topology.distances;
    const auto &adjacency = topology.adjacency;

    check_routable_mapping(gate_qubits, used_qubits, mapping, topology);
    complete_mapping(mapping, topology.qubits, spare_qubits);

    GateQubits marker_storage;
    const GateQubits &placed = place_markers(gates, gate_qubits, qubit_lists, single_gates, marker_storage);

    DAGQCircuit out;
    std::vector<std::vector<std::int32_t>> attached;
    if (!refine) attached = attach_single_qubit_gates(placed);

    const std::size_t chip_size = topology.qubits.empty() ? 0 : static_cast<std::size_t>(*topology.qubits.rbegin()) + 1;
    std::vector<double> decay(chip_size, 1.0);
    std::vector<int> ready_count(gates.size(), 0);

    // Logical <-> physical tables. Every used logical qubit sits on a chip qubit (checked above).
    std::size_t l2p_size = mapping.size();
    std::size_t p2l_size = chip_size;
    for (const auto &[logical, physical] : mapping) {
        l2p_size = std::max(l2p_size, static_cast<std::size_t>(logical) + 1);
        p2l_size = std::max(p2l_size, static_cast<std::size_t>(physical) + 1);
    }
    std::vector<int> l2p(l2p_size, -1);
    std::vector<int> p2l(p2l_size, -1);
    for (const auto &[logical, physical] : mapping) {
        l2p[logical] = physical;
        p2l[physical] = logical;
    }
    const auto apply_swap = [&](int p, int r) {
        const int lp = p2l[p];
        const int lr = p2l[r];
        p2l[p] = lr;
        p2l[r] = lp;
        if (lp != -1) l2p[lp] = r;
        if (lr != -1) l2p[lr] = p;
    };
    const auto write_swap = [&](int p, int r) {
        if (!refine) out.add_vertex(make_swap_gate(p, r));
        apply_swap(p, r);
    };
    const auto adjacent = [&](const FrontEntry &e) { return dist[l2p[e.b]][l2p[e.a]] == 1; };

    // The work since the search last counted it towards the thread's interrupt check, in about
    // the units of check_interrupt_after_work: an entry of a table read or written, a distance
    // summed, a gate written (node_copy_work).
    std::uint64_t work = 0;

    // The head of the list of a qubit whose previous entry has run is counted once; an entry
    // counted on each of its qubits is ready. A ready two-qubit gate joins the front; a ready
    // barrier is written at once and frees its qubits in turn.
    std::vector<FrontEntry> front;
    std::vector<std::uint64_t> freed;
    const auto free_qubit = [&](std::uint64_t first) {
        freed.assign(1, first);
        while (!freed.empty()) {
            const std::uint64_t L = freed.back();
            freed.pop_back();
            if (L >= qubit_lists.size() || qubit_lists[L].empty()) continue;
            const QubitGateEntry next = qubit_lists[L].front();
            if (static_cast<std::size_t>(++ready_count[next.gate]) < placed[next.gate].size()) continue;
            if (next.partner != no_partner) {
                front.push_back({next.partner, static_cast<int>(L), next.gate});
                qubit_lists[next.partner].pop_front();
                qubit_lists[L].pop_front();
                continue;
            }
            const auto &qubits = placed[next.gate];
            for (const auto q : qubits) qubit_lists[q].pop_front();
            work += qubits.size();
            if (!refine) {
                for (const std::int32_t s : attached[next.gate]) {
                    out.add_vertex(remap_gate(gates[s], l2p));
                    single_gates.erase(s);
                }
                out.add_vertex(remap_gate(gates[next.gate], l2p));
                work += node_copy_work * (attached[next.gate].size() + 1);
            }
            freed.insert(freed.end(), qubits.rbegin(), qubits.rend());
        }
    };
    for (std::size_t L = 0; L < qubit_lists.size(); ++L) free_qubit(L);

    std::vector<int> partner(chip_size, -1);
    const std::size_t largest_used = used_qubits.empty() ? 0 : used_qubits.back();
    std::vector<std::vector<int>> ext(std::max(largest_used, adjacency.size()) + 1);
    std::vector<Candidate> candidates;
    std::vector<Candidate> ties;
    std::vector<std::pair<int, int>> recorded; // the SWAPs since a gate was last executed
    unsigned decay_counter = 0;
    std::size_t swap_streak = 0;
    const ScoreMethod scoring = score_method(method);
    const bool weighted = uses_extended_set(scoring);
    const double increment = weighted ? 0.001 : -0.001;
    const auto reset_decay = [&] {
        decay_counter = 0;
        std::fill(decay.begin(), decay.end(), 1.0);
    };

    std::vector<FrontEntry> executed;
    while (!front.empty()) {
        if (stop.load(std::memory_order_relaxed)) return out;
        // Each round of the loop (gates executed, or one SWAP chosen) counts its work here: on a
        // thread with an interrupt check, the check is asked about every millisecond of it.
        check_interrupt_after_work(work);
        work = front.size();

        executed.clear();
        for (const auto &e : front) {
            if (!adjacent(e)) continue;
            executed.push_back(e);
            swap_streak = 0;
            recorded.clear();
            if (refine) continue;
            for (const std::int32_t s : attached[e.gate]) {
                out.add_vertex(remap_gate(gates[s], l2p));
                single_gates.erase(s);
            }
            out.add_vertex(remap_gate(gates[e.gate], l2p));
            work += node_copy_work * (attached[e.gate].size() + 1);
        }

        if (!executed.empty()) {
            front.erase(std::remove_if(front.begin(), front.end(), adjacent), front.end());
            for (const auto &e : executed) {
                for (const int L : {e.b, e.a}) free_qubit(static_cast<std::uint64_t>(L));
            }
            continue;
        }

        // No front gate can run: choose one SWAP.
        std::fill(partner.begin(), partner.end(), -1);
        for (auto &list : ext) list.clear();
        int front_sum = 0;
        for (const auto &e : front) {
            const int x = l2p[e.b];
            const int y = l2p[e.a];
            partner[x] = y;
            partner[y] = x;
            if (weighted) front_sum += dist[x][y];
        }
        candidates.clear();
        for (std::size_t i = 0; i < partner.size(); ++i) {
            const int m = partner[i];
            if (m == -1) continue;
            for (const int n : adjacency[m]) candidates.push_back({m, n, 0.0});
        }
        ExtendedSetCost extended{0, 0};
        if (weighted) extended = extended_set_cost(qubit_lists, l2p, partner, dist, ext);
        const SwapScoreContext context{dist, partner, ext, decay, static_cast<int>(front.size()), front_sum, extended};
        work += partner.size() + ext.size() + 4 * candidates.size();
        std::size_t best = 0;
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            const int pa = candidates[k].pa, pb = candidates[k].pb;
            candidates[k].score = swap_score(scoring, pa, pb, context);
            if (candidates[k].score < candidates[best].score) best = k;
            // The scores with the extended set read the lists of both qubits.
            if (weighted) work += ext[pa].size() + ext[pb].size();
        }
        ties.clear();
        for (const auto &c : candidates) {
            if (std::abs(c.score - candidates[best].score) < 1e-15) ties.push_back(c);
        }
        std::uniform_int_distribution<std::size_t> pick(0, ties.size() - 1);
        const Candidate chosen = ties[pick(rng)];

        if (decay_counter < 5) {
            decay[chosen.pa] += increment;
            decay[chosen.pb] += increment;
        } else {
            reset_decay();
        }
        write_swap(chosen.pa, chosen.pb);
        recorded.emplace_back(chosen.pa, chosen.pb);
        ++swap_streak;
        ++decay_counter;

        if (swap_streak == used_qubits.size()) {
            // Release valve: the SWAPs since the last executed gate made no progress. Take them
            // back and walk each front gate's qubits towards each other along a shortest path.
            if (!refine) {
                for (auto it = recorded.rbegin(); it != recorded.rend(); ++it) {
                    apply_swap(it->first, it->second);
                    out.pop_back_vertex();
                }
            }
            for (const auto &e : front) {
                const std::vector<int> path = shortest_path(dist, l2p[e.b], l2p[e.a]);
                const std::size_t k = path.size();
                const std::size_t h = k / 2;
                for (std::size_t i = 0; i < h; ++i) write_swap(path[i], path[i + 1]);
                for (std::size_t i = 0; i + 2 <= h; ++i) write_swap(path[k - 1 - i], path[k - 2 - i]);
            }
            reset_decay();
        }
    }

    if (!refine) {
        for (const std::int32_t x : single_gates) out.add_vertex(remap_gate(gates[x], l2p));
    }
    mapping.clear();
    for (std::size_t L = 0; L < l2p.size(); ++L) {
        if (l2p[L] != -1) mapping[static_cast<int>(L)] = l2p[L];
    }
    return out;
}

} // namespace Arvane3
