#pragma once
// The transpiler's working form of a program: an ordered list of one- and two-qubit gates, each
// held by a Vertex, with dependency edges between consecutive gates on a common qubit.
//
// The vertex list is the authority on gate order; `build` derives the edges from it and must be
// run again after `insert` or `remove_vertexs_need_build`. Vertices live in a linked list, so
// their addresses (and the edge pointers to them) stay valid until they are removed, and
// `vertex_table` finds a vertex by id in constant time.
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

namespace Arvane3 {

struct Vertex {
    Vertex(const QGate &gate, std::uint64_t id);

    std::uint64_t id;
    QGate gate;
    std::vector<Vertex *> predecessors;  // in edge-creation order
    std::vector<Vertex *> successors;
};

/// A two-qubit block for resynthesis: its qubits and its vertices in block order.
struct Block2Q {
    std::vector<std::uint64_t> qubits;
    std::vector<std::uint64_t> vertex_ids;
};

/// Kinds from BARRIER up (BARRIER, Measure, ECHO, IDLE) are markers: no gate for the simulators
/// and no interaction between their qubits. They never get edges, ask for no coupling on a chip,
/// and nothing merges gates across one.
bool is_marker_gate(const QGate &gate);

/// The gate that stands for the measurement of `qubit` into classical bit `cbit` inside the
/// transpiler: kind Measure, the qubit as its one target, the bit as its one parameter, and marked
/// as a measurement. A `Measure` gate that the program itself holds as a gate is not marked: the
/// simulators skip it, so it passes the transpiler as the gate it is.
QGate measurement_gate(std::uint64_t qubit, std::uint64_t cbit);
/// True for a gate made by `measurement_gate` (or a copy of one, whatever its qubits became).
bool is_measurement(const QGate &gate);

class DAGQCircuit {
public:
    DAGQCircuit();
    /// A deep copy whose edges point at its own vertices; `perfect_layout` is false in the copy.
    DAGQCircuit(const DAGQCircuit &other);
    DAGQCircuit(DAGQCircuit &&other) noexcept;
    /// Takes over the other graph's vertices, table, next id, mapping and program qubits, copies
    /// its circuit cache, and keeps this graph's own `perfect_layout`.
    DAGQCircuit &operator=(DAGQCircuit &&other) noexcept;
    DAGQCircuit &operator=(const DAGQCircuit &) = delete;
    ~DAGQCircuit() = default;

    /// No vertices, empty table, next id 0; mapping, layout flag, program qubits and circuit
    /// cache untouched.
    void clear();
    /// Ids 0, 1, 2, ... in list order; the table follows. Edges are kept.
    void renumber();

    void add_vertex(const QGate &gate);
    std::vector<std::uint64_t> add_vertices(const std::vector<QGate> &gates);
    void add_edge(Vertex *from, Vertex *to);
    /// Recomputes every edge from the vertex order.
    void build();
    /// Places each group's gates, as new vertices, right after the vertex with the key's id.
    /// No edges are made.
    void insert(const std::map<std::uint64_t, std::vector<QGate>> &groups);

    /// Removes the vertices without repairing edges (run `build` next).
    void remove_vertexs_need_build(const std::vector<std::uint64_t> &ids);
    /// Removes one vertex and reconnects its predecessors to its successors.
    void remove_vertex(std::uint64_t id);
    /// Removes the last vertex (one just appended, without edges).
    void pop_back_vertex();

    std::vector<std::uint64_t> get_successor_ids(std::uint64_t id) const;
    std::vector<QGate> get_gates() const;
    /// The gates in vertex order as a circuit, rebuilt when stale.
    const QCircuit &get_circuit();
    std::vector<Block2Q> collect_2q_blocks() const;
    /// Chains of vertices of the given kinds in which each vertex's only successor is the next
    /// and no marker stands between two neighbours on a qubit they share.
    std::vector<std::vector<std::int32_t>> collect_runs(const std::set<GateType> &kinds) const;

    void from_circuit(const QCircuit &circuit, bool two_qubit_only);
    /// The program's gates and measurements (as `measurement_gate`s) as vertices. Refuses Kraus
    /// channels.
    void from_prog(const QProg &prog, bool check_controls);
    /// The vertices as a program: a measurement gate as a measurement node, every other gate
    /// (markers and gate-form `Measure` gates too) as a gate node.
    QProg to_prog() const;

    std::list<Vertex> vertices;
    std::vector<Vertex *> vertex_table;
    std::uint64_t next_id = 0;
    QCircuit circuit;
    bool need_build = true;
    std::unordered_map<int, int> mapping;  // logical -> physical qubit
    bool perfect_layout = false;
    /// The qubits of the program the graph was made from (`from_prog`), ascending. Layout and
    /// routing give each a position, also one whose gates were all optimised away. Kept by
    /// `clear`; empty for a graph built otherwise.
    std::vector<std::uint64_t> program_qubits;

private:
    /// The vertex with this id; std::runtime_error `message` when there is none.
    Vertex *find_vertex(std::uint64_t id, const char *message) const;
};

} // namespace Arvane3
