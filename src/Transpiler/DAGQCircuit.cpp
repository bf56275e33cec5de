#include "Transpiler/DAGQCircuit.h"

#include "Core/Utilities/Error.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <utility>
#include <variant>

namespace Arvane3 {

namespace {

// Room reserved up front in the id table, so that growing graphs do not reallocate it.
constexpr std::size_t reserved_table_slots = 5'000'000;

bool contains(const std::vector<Vertex *> &list, const Vertex *v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

void erase_all(std::vector<Vertex *> &list, const Vertex *v) { list.erase(std::remove(list.begin(), list.end(), v), list.end()); }

// The operation kind of the part shared by gates and measurements: 0 for a gate, 1 for a
// measurement. QGate has no setter for it; a pointer to the protected member, formed through a
// derived class, reaches it on any gate.
struct OperationKind : QGate {
    static std::uint32_t &of(QGate &gate) { return gate.*(&OperationKind::m_operation_type); }
    static std::uint32_t of(const QGate &gate) { return gate.*(&OperationKind::m_operation_type); }
};

constexpr std::uint32_t measurement_operation = 1;

} // namespace

bool is_marker_gate(const QGate &gate) {
    return gate_type_value(gate.gate_type()) >= gate_type_value(GateType::BARRIER);
}

QGate measurement_gate(std::uint64_t qubit, std::uint64_t cbit) {
    QGate gate(GateType::Measure, std::vector<std::uint64_t>{qubit}, std::vector<double>{static_cast<double>(cbit)});
    OperationKind::of(gate) = measurement_operation;
    return gate;
}

bool is_measurement(const QGate &gate) {
    return gate.gate_type() == GateType::Measure && OperationKind::of(gate) == measurement_operation &&
           gate.target_qubits().size() == 1 && gate.parameters().size() == 1;
}

Vertex::Vertex(const QGate &gate, std::uint64_t id) : id(id), gate(gate) {}

DAGQCircuit::DAGQCircuit() { vertex_table.reserve(reserved_table_slots); }

DAGQCircuit::DAGQCircuit(const DAGQCircuit &other)
    : vertices(other.vertices), next_id(other.next_id), circuit(other.circuit), need_build(other.need_build),
      mapping(other.mapping), perfect_layout(false), program_qubits(other.program_qubits) {
    vertex_table.assign(next_id, nullptr);
    for (auto &v : vertices) vertex_table[v.id] = &v;
    // The copied edge lists still point into the source graph: re-point them through the ids.
    for (auto &v : vertices) {
        for (auto &p : v.predecessors) p = vertex_table[p->id];
        for (auto &s : v.successors) s = vertex_table[s->id];
    }
}

DAGQCircuit::DAGQCircuit(DAGQCircuit &&other) noexcept
    : vertices(std::move(other.vertices)), vertex_table(std::move(other.vertex_table)), next_id(other.next_id),
      circuit(other.circuit), need_build(other.need_build), mapping(std::move(other.mapping)),
      perfect_layout(other.perfect_layout), program_qubits(std::move(other.program_qubits)) {
    other.vertices.clear();
    other.vertex_table.clear();
    other.next_id = 0;
    other.mapping.clear();
    other.program_qubits.clear();
}

DAGQCircuit &DAGQCircuit::operator=(DAGQCircuit &&other) noexcept {
    if (this == &other) return *this;
    vertices.clear();
    vertices = std::move(other.vertices);
    vertex_table = std::move(other.vertex_table);
    next_id = other.next_id;
    mapping = std::move(other.mapping);
    program_qubits = std::move(other.program_qubits);
    other.vertices.clear();
    other.vertex_table.clear();
    other.next_id = 0;
    other.mapping.clear();
    other.program_qubits.clear();
    circuit = other.circuit;
    need_build = other.need_build;
    return *this;
}

void DAGQCircuit::clear() {
    vertices.clear();
    vertex_table.clear();
    next_id = 0;
    need_build = true;
}

void DAGQCircuit::renumber() {
    vertex_table.assign(vertices.size(), nullptr);
    std::uint64_t id = 0;
    for (auto &v : vertices) {
        v.id = id;
        vertex_table[id] = &v;
        ++id;
    }
    next_id = id;
}

void DAGQCircuit::add_vertex(const QGate &gate) {
    vertices.emplace_back(gate, next_id);
    vertex_table.push_back(&vertices.back());
    ++next_id;
}

std::vector<std::uint64_t> DAGQCircuit::add_vertices(const std::vector<QGate> &gates) {
    vertex_table.reserve(vertex_table.size() + gates.size());
    std::vector<std::uint64_t> ids;
    ids.reserve(gates.size());
    for (const auto &gate : gates) {
        ids.push_back(next_id);
        add_vertex(gate);
    }
    return ids;
}

void DAGQCircuit::add_edge(Vertex *from, Vertex *to) {
    from->successors.push_back(to);
    to->predecessors.push_back(from);
}

void DAGQCircuit::build() {
    for (auto &v : vertices) {
        v.predecessors.clear();
        v.successors.clear();
    }
    // last[q]: id of the latest gate on qubit q, -1 for none.
    std::vector<std::int64_t> last(100, -1);
    const auto entry = [&last](std::uint64_t q) -> std::int64_t & {
        if (q >= last.size()) last.resize(q + 1, -1);
        return last[q];
    };
    for (auto &v : vertices) {
        const QGate &gate = v.gate;
        if (is_marker_gate(gate)) {
            // A marker cuts the chains of its own qubits only, so that later gates on them start
            // fresh chains. The chains of the other qubits go on: a gate keeps its predecessor on
            // every qubit the marker does not name, even when that predecessor also acts on a
            // marked qubit. (Runs and blocks tell the two sides of a marker apart by sections.)
            for (const auto q : gate.qubits()) {
                if (q < last.size()) last[q] = -1;
            }
            continue;
        }
        std::uint64_t a = 0, b = 0;
        bool has_b = false;
        const auto targets = gate.target_qubits();
        const auto controls = gate.control_qubits();
        if (gate.qubits_num() == 1) {
            a = gate.qubits().front();
        } else if (gate.qubits_num() == 2) {
            a = targets.front();
            b = controls.empty() ? targets[1] : controls.front();
            has_b = true;
        } else {
            throw std::runtime_error("DAGQCircuit::build:  Only supports single and double gate");
        }
        const std::int64_t pa = entry(a);
        const std::int64_t pb = has_b ? entry(b) : -1;
        if (pa != -1) add_edge(vertex_table[pa], &v);
        if (has_b && pb != -1 && pb != pa) add_edge(vertex_table[pb], &v);
        entry(a) = static_cast<std::int64_t>(v.id);
        if (has_b) entry(b) = static_cast<std::int64_t>(v.id);
    }
}

void DAGQCircuit::insert(const std::map<std::uint64_t, std::vector<QGate>> &groups) {
    need_build = true;
    auto key = groups.begin();
    while (key != groups.end()) {
        bool placed = false;
        for (auto it = vertices.begin(); it != vertices.end() && key != groups.end(); ++it) {
            if (it->id != key->first) continue;
            auto position = std::next(it);
            for (const auto &gate : key->second) {
                const auto node = vertices.emplace(position, gate, next_id);
                vertex_table.push_back(&*node);
                ++next_id;
                it = node;
            }
            ++key;
            placed = true;
        }
        if (!placed && key != groups.end()) throw std::runtime_error("DAGQCircuit::insert: index out of range");
    }
}

void DAGQCircuit::remove_vertexs_need_build(const std::vector<std::uint64_t> &ids) {
    std::vector<bool> doomed(next_id, false);
    for (const auto id : ids) {
        if (id >= next_id || vertex_table[id] == nullptr) {
            throw std::runtime_error("DAGQCircuit::remove_vertexs_need_build: vertex not found.");
        }
        doomed[id] = true;
    }
    for (auto it = vertices.begin(); it != vertices.end();) {
        if (doomed[it->id]) {
            vertex_table[it->id] = nullptr;
            it = vertices.erase(it);
        } else {
            ++it;
        }
    }
    need_build = true;
}

Vertex *DAGQCircuit::find_vertex(std::uint64_t id, const char *message) const {
    if (id >= vertex_table.size() || vertex_table[id] == nullptr) throw std::runtime_error(message);
    return vertex_table[id];
}

void DAGQCircuit::remove_vertex(std::uint64_t id) {
    Vertex *x = find_vertex(id, "DAGQCircuit::remove_vertex: vertex not found.");
    std::vector<Vertex *> P = x->predecessors;
    std::vector<Vertex *> S = x->successors;
    std::sort(P.begin(), P.end(), [](const Vertex *l, const Vertex *r) { return l->id > r->id; });
    std::sort(S.begin(), S.end(), [](const Vertex *l, const Vertex *r) { return l->id < r->id; });

    // Each shared qubit reconnects only the first pair that carries it: the latest predecessor
    // with the earliest successor on that qubit.
    std::set<std::uint64_t> claimed;
    for (Vertex *p : P) {
        const auto p_qubits = p->gate.qubits();
        for (Vertex *s : S) {
            bool claimed_here = false;
            for (const auto q : s->gate.qubits()) {
                if (std::find(p_qubits.begin(), p_qubits.end(), q) == p_qubits.end()) continue;
                if (claimed.insert(q).second) claimed_here = true;
            }
            if (claimed_here && !contains(p->successors, s)) add_edge(p, s);
        }
    }
    for (Vertex *p : P) erase_all(p->successors, x);
    for (Vertex *s : S) erase_all(s->predecessors, x);

    const auto it = std::find_if(vertices.begin(), vertices.end(), [x](const Vertex &v) { return &v == x; });
    vertex_table[id] = nullptr;
    vertices.erase(it);
    need_build = true;
}

void DAGQCircuit::pop_back_vertex() {
    if (vertices.empty()) return;
    const std::uint64_t id = vertices.back().id;
    if (id < vertex_table.size()) vertex_table[id] = nullptr;
    vertices.pop_back();
}

std::vector<std::uint64_t> DAGQCircuit::get_successor_ids(std::uint64_t id) const {
    const Vertex *v = find_vertex(id, "DAGQCircuit::get_successor_ids: vertex not found.");
    std::vector<std::uint64_t> ids;
    ids.reserve(v->successors.size());
    for (const Vertex *s : v->successors) ids.push_back(s->id);
    return ids;
}

std::vector<QGate> DAGQCircuit::get_gates() const {
    std::vector<QGate> gates;
    gates.reserve(vertices.size());
    for (const auto &v : vertices) gates.push_back(v.gate);
    return gates;
}

const QCircuit &DAGQCircuit::get_circuit() {
    if (need_build) {
        QCircuit fresh;
        fresh.operations.reserve(vertices.size());
        for (const auto &v : vertices) fresh << v.gate;
        circuit = std::move(fresh);
        need_build = false;
    }
    return circuit;
}

namespace {

/// The qubits of a one- or two-qubit gate and, for each, how many markers (measurements,
/// barriers, ...) on that qubit come before the gate in list order: its section on the qubit.
struct QubitSections {
    std::uint64_t qubit[2] = {0, 0};
    std::uint32_t section[2] = {0, 0};
    std::size_t count = 0;

    /// The gate's section on qubit q; -1 when the gate does not act on q.
    std::int64_t on(std::uint64_t q) const {
        for (std::size_t k = 0; k < count; ++k)
            if (qubit[k] == q) return section[k];
        return -1;
    }
};

/// Sections of every gate of one or two qubits, indexed by vertex id; empty when the graph has
/// no marker (every gate is then in section 0 of each of its qubits).
std::vector<QubitSections> qubit_sections(const std::list<Vertex> &vertices, std::size_t table_size) {
    if (std::none_of(vertices.begin(), vertices.end(), [](const Vertex &v) { return is_marker_gate(v.gate); })) return {};
    std::vector<QubitSections> sections(table_size);
    std::vector<std::uint32_t> markers_seen;
    const auto seen = [&markers_seen](std::uint64_t q) -> std::uint32_t & {
        if (q >= markers_seen.size()) markers_seen.resize(q + 1, 0);
        return markers_seen[q];
    };
    for (const auto &v : vertices) {
        const auto qubits = v.gate.qubits();
        if (is_marker_gate(v.gate)) {
            for (const auto q : qubits) ++seen(q);
            continue;
        }
        if (qubits.size() > 2) continue;
        QubitSections &s = sections[v.id];
        s.count = qubits.size();
        for (std::size_t k = 0; k < qubits.size(); ++k) {
            s.qubit[k] = qubits[k];
            s.section[k] = seen(qubits[k]);
        }
    }
    return sections;
}

} // namespace

std::vector<Block2Q> DAGQCircuit::collect_2q_blocks() const {
    std::vector<Block2Q> blocks;
    blocks.reserve(vertex_table.size());
    std::vector<bool> visited(vertex_table.size(), false);
    // in_block[i]: index of the block vertex i joined, -1 for none.
    std::vector<std::int64_t> in_block(vertex_table.size(), -1);
    std::deque<std::uint64_t> queue;
    // A block is replaced by one gate at the place of its last two-qubit gate, so it must not
    // hold gates from both sides of a marker on any of its qubits: the edges stop at a marker
    // only on the qubits it names, and a chain along the block's other qubit would otherwise
    // carry the block past it.
    const std::vector<QubitSections> sections = qubit_sections(vertices, vertex_table.size());

    for (const auto &start : vertices) {
        if (is_marker_gate(start.gate)) {
            visited[start.id] = true;
            continue;
        }
        if (visited[start.id] || start.gate.qubits_num() != 2) continue;
        const auto block_index = static_cast<std::int64_t>(blocks.size());
        Block2Q block;
        block.qubits = start.gate.qubits();
        const QubitSections home = sections.empty() ? QubitSections{} : sections[start.id];
        // Every qubit of the gate is one of the block's, in the same section as the start gate.
        const auto same_sections = [&](const Vertex *v) {
            if (sections.empty()) return true;
            const QubitSections &s = sections[v->id];
            for (std::size_t k = 0; k < s.count; ++k)
                if (home.on(s.qubit[k]) != s.section[k]) return false;
            return true;
        };
        std::vector<std::uint64_t> ids;
        const auto take = [&](std::uint64_t id) {
            if (visited[id]) return;
            ids.push_back(id);
            visited[id] = true;
            in_block[id] = block_index;
        };

        // Backward: the one-qubit gates leading into the start gate.
        queue.push_back(start.id);
        while (!queue.empty()) {
            const std::uint64_t id = queue.front();
            queue.pop_front();
            take(id);
            for (const Vertex *p : vertex_table[id]->predecessors) {
                if (!visited[p->id] && p->gate.qubits_num() == 1 && same_sections(p)) queue.push_back(p->id);
            }
        }
        std::reverse(ids.begin(), ids.end());

        // Forward: one-qubit gates after it, and two-qubit gates on the same pair that depend
        // only on gates already in the block.
        queue.push_back(start.id);
        while (!queue.empty()) {
            const std::uint64_t id = queue.front();
            queue.pop_front();
            take(id);
            const Vertex *current = vertex_table[id];
            for (const Vertex *s : current->successors) {
                const auto n = s->gate.qubits_num();
                if (n == 1) {
                    if (same_sections(s)) queue.push_back(s->id);
                } else if (n > 2) {
                    throw std::runtime_error("collect_2q_blocks not support more then 2q gate.");
                } else if (current->successors.size() == 1) {
                    const auto s_qubits = s->gate.qubits();
                    const bool same_pair = std::all_of(s_qubits.begin(), s_qubits.end(), [&](std::uint64_t q) {
                        return std::find(block.qubits.begin(), block.qubits.end(), q) != block.qubits.end();
                    });
                    const bool ready = std::all_of(s->predecessors.begin(), s->predecessors.end(),
                                                   [&](const Vertex *p) { return in_block[p->id] == block_index; });
                    if (same_pair && ready && same_sections(s)) queue.push_back(s->id);
                }
            }
        }
        if (!ids.empty()) {
            block.vertex_ids = std::move(ids);
            blocks.push_back(std::move(block));
        }
    }
    return blocks;
}

std::vector<std::vector<std::int32_t>> DAGQCircuit::collect_runs(const std::set<GateType> &kinds) const {
    std::vector<std::vector<std::int32_t>> runs;
    std::vector<bool> visited(vertex_table.size(), false);
    // An edge follows one qubit; a marker on another qubit the two gates share stands between
    // them all the same, and ends the run.
    const std::vector<QubitSections> sections = qubit_sections(vertices, vertex_table.size());
    const auto same_sections = [&sections](const Vertex *from, const Vertex *to) {
        if (sections.empty()) return true;
        const QubitSections &a = sections[from->id];
        const QubitSections &b = sections[to->id];
        for (std::size_t k = 0; k < b.count; ++k) {
            const std::int64_t own = a.on(b.qubit[k]);
            if (own != -1 && own != b.section[k]) return false;
        }
        return true;
    };
    for (const auto &start : vertices) {
        if (kinds.count(start.gate.gate_type()) == 0) continue;
        std::vector<std::int32_t> run;
        const Vertex *current = &start;
        while (true) {
            if (!visited[current->id]) {
                run.push_back(static_cast<std::int32_t>(current->id));
                visited[current->id] = true;
            }
            if (current->successors.size() != 1) break;
            const Vertex *next = current->successors.front();
            if (kinds.count(next->gate.gate_type()) == 0 || !same_sections(current, next)) break;
            current = next;
        }
        if (!run.empty()) runs.push_back(std::move(run));
    }
    return runs;
}

void DAGQCircuit::from_circuit(const QCircuit &source, bool two_qubit_only) {
    clear();
    if (vertex_table.capacity() < reserved_table_slots) vertex_table.reserve(reserved_table_slots);
    add_vertices(source.gate_operations(two_qubit_only));
}

void DAGQCircuit::from_prog(const QProg &prog, bool check_controls) {
    clear();
    const std::vector<QProgNode> nodes = prog.flatten();
    std::vector<QGate> gates;
    gates.reserve(nodes.size());
    for (const auto &node : nodes) {
        switch (node.index()) {
        case 0: {
            const QGate &gate = std::get<0>(node);
            if (check_controls && gate.control_qubits().size() > 5) {
                throw std::runtime_error("Your circuit contains control gates with more than 5 qubits.");
            }
            gates.push_back(gate);
            break;
        }
        case 2:
            // A gate graph has no place for a noise channel; dropping it would change the
            // program's meaning without a word.
            throw std::runtime_error("DAGQCircuit::from_prog: a program with a Kraus channel cannot be transpiled.");
        case 3: {
            const Measurement &m = std::get<3>(node);
            gates.push_back(measurement_gate(m.qubit(), m.qubit_cbit().second));
            break;
        }
        default: throw_bad_variant_access();
        }
    }
    add_vertices(gates);
    std::set<std::uint64_t> qubits;
    for (const auto &gate : gates) {
        const auto on = gate.qubits();
        qubits.insert(on.begin(), on.end());
    }
    program_qubits.assign(qubits.begin(), qubits.end());
}

QProg DAGQCircuit::to_prog() const {
    QProg prog;
    for (const auto &v : vertices) {
        if (is_measurement(v.gate)) {
            const std::uint64_t qubit = v.gate.target_qubits().front();
            const auto cbit = static_cast<std::uint64_t>(v.gate.parameters().front());
            prog << Measurement(qubit, {qubit, cbit});
        } else {
            prog << v.gate;
        }
    }
    return prog;
}

} // namespace Arvane3
