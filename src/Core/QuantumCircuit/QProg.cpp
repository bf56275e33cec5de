/*
 * Programs hold gates, circuits, Karus nodes, measurements and nested programs in one node list.
 * Each typed append wraps its value and goes through the node overload, which caps program nesting
 * depth and marks the qubit register stale. flatten, flatten_static and gate_operations walk the
 * list recursively, expanding circuits into gates. update_qubits refreshes the register from the
 * nodes added since its last scan.
 */
#include "Core/QuantumCircuit/QProg.h"

#include "Core/QuantumCircuit/NestingDepth.h"
#include "Core/Utilities/Error.h"
#include "Core/Utilities/Interrupt.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace Arvane3 {

Measurement::Measurement(std::uint64_t qubit, std::pair<std::uint64_t, std::uint64_t> qubit_cbit)
    : OperationBase("unknown", 1), m_qubit(qubit), m_qubit_cbit(qubit_cbit) {}

void Measurement::set_readout_matrix(const ReadoutMatrix &matrix) {
    // Self-assignment is skipped. Otherwise the matrix is checked before it replaces the stored
    // one.
    if (&matrix == &m_readout_matrix) return;
    check_readout_matrix(matrix);
    m_readout_matrix = matrix;
}

namespace {

constexpr std::size_t default_node_capacity = 2000;

[[noreturn]] void throw_dynamic_gate_operations() {
    throw std::runtime_error("Dynamic Circuit can not use gate_operations() ");
}

void append_gates_as_nodes(std::vector<QGate> gates, std::vector<QProgNode> &out) {
    for (auto &gate : gates) out.emplace_back(std::in_place_index<0>, std::move(gate));
}

template <class T>
void append_moved(std::vector<T> items, std::vector<T> &out) {
    out.insert(out.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

// flatten and flatten_static differ only in how a nested program is opened.
template <class NestedProgram>
std::vector<QProgNode> flatten_nodes(const std::vector<QProgNode> &nodes, NestedProgram &&nested) {
    std::vector<QProgNode> result;
    result.reserve(nodes.size());
    for (const auto &node : nodes) {
        check_interrupt_after_work(node_copy_work);
        // Each node is kept as it is, with two exceptions. Circuits become their gate nodes, with
        // their own inversions and controls applied. Nested programs are handled by `nested`.
        switch (node.index()) {
        case 0: result.push_back(node); break;
        case 1: append_gates_as_nodes(std::get<1>(node).gate_operations(false), result); break;
        case 2:
        case 3: result.push_back(node); break;
        case 4: nested(std::get<4>(node), result); break;
        default: throw_bad_variant_access();
        }
    }
    return result;
}

// Levels of programs in `program`: 1 without nested programs.
std::uint64_t program_nesting_depth(const QProg &program) {
    return nesting_depth_of<4>(program, [](const QProg &p) -> const std::vector<QProgNode> & { return p.nodes; });
}

} // namespace

QProg::QProg() : quantum_register(0, "", {}), name(make_unique_name("QProg")) {
    // Reserved only when the capacity is smaller, so 2000 nodes fit before the first reallocation.
    if (nodes.capacity() < default_node_capacity) nodes.reserve(default_node_capacity);
}

// The circuit becomes one circuit node; its gates are expanded only when the program is walked.
QProg::QProg(const QCircuit &circuit) : quantum_register(0, "", {}), name(make_unique_name("QProg")) {
    *this << circuit;
}

QProg &QProg::operator<<(QGate gate) { return *this << QProgNode(std::in_place_index<0>, std::move(gate)); }
QProg &QProg::operator<<(QCircuit circuit) { return *this << QProgNode(std::in_place_index<1>, std::move(circuit)); }
QProg &QProg::operator<<(Karus channel) { return *this << QProgNode(std::in_place_index<2>, std::move(channel)); }
QProg &QProg::operator<<(Measurement measurement) {
    return *this << QProgNode(std::in_place_index<3>, std::move(measurement));
}

QProg &QProg::operator<<(QProgNode node) {
    // Only nested programs are depth-checked here; nested circuits are checked when appended to a
    // circuit. Example: a program without nested programs gives depth 2.
    if (node.index() == 4) {
        const std::uint64_t depth = program_nesting_depth(std::get<4>(node)) + 1;
        if (depth > max_nesting_depth)
            throw std::runtime_error(fmt::format(
                "QProg : programs can be nested at most {} levels deep; appending this program would nest {} levels.",
                max_nesting_depth, depth));
    }
    nodes.push_back(std::move(node));
    quantum_register.up_to_date = false;
    return *this;
}

std::vector<QProgNode> QProg::flatten() const {
    return flatten_nodes(nodes, [](const QProg &nested, std::vector<QProgNode> &out) {
        // Every level of nested program is flattened, dynamic or not.
        append_moved(nested.flatten(), out);
    });
}

std::vector<QProgNode> QProg::flatten_static() const {
    return flatten_nodes(nodes, [](const QProg &nested, std::vector<QProgNode> &out) {
        // A dynamic nested program stays as one copied node, with its nodes unflattened; a static
        // one is flattened recursively. This program's own dynamic flag is not consulted.
        if (nested.dynamic) out.emplace_back(std::in_place_index<4>, nested);
        else append_moved(nested.flatten_static(), out);
    });
}

std::vector<QGate> QProg::gate_operations(bool two_qubit_only) const {
    // A dynamic nested program throws from its own recursive call as well.
    if (dynamic) throw_dynamic_gate_operations();
    std::vector<QGate> result;
    for (const auto &node : nodes) {
        check_interrupt_after_work(node_copy_work);
        switch (node.index()) {
        case 0: {
            const QGate &gate = std::get<0>(node);
            if (!two_qubit_only || gate.qubits_num() == 2) result.push_back(gate);
            break;
        }
        case 1: append_moved(std::get<1>(node).gate_operations(two_qubit_only), result); break;
        case 2:
        // Karus and measurement nodes carry no gates and are dropped.
        case 3: break;
        case 4: append_moved(std::get<4>(node).gate_operations(two_qubit_only), result); break;
        default: throw_bad_variant_access();
        }
    }
    return result;
}

std::vector<QProgNode> QProg::measure_nodes() const {
    std::vector<QProgNode> result;
    // Top-level nodes only: measurements inside nested programs are not returned.
    for (const auto &node : nodes)
        if (node.index() == 3) result.push_back(node);
    return result;
}

QCircuit QProg::to_circuit() const {
    QCircuit circuit;
    // Throws for a dynamic program, through gate_operations; channels and measurements are not
    // carried over.
    for (auto &gate : gate_operations(false)) {
        check_interrupt_after_work(node_copy_work);
        circuit << std::move(gate);
    }
    return circuit;
}

void QProg::update_qubits() {
    if (quantum_register.up_to_date) return;
    auto take = [this](const std::vector<std::uint64_t> &used) {
        auto &listed = quantum_register.qubits;
        for (auto q : used) {
            if (std::find(listed.begin(), listed.end(), q) == listed.end()) {
                listed.push_back(q);
                quantum_register.size = std::max(quantum_register.size, q + 1);
            }
        }
    };
    // Nodes before scanned_operations were taken by an earlier scan, so only later ones are read.
    for (std::size_t i = quantum_register.scanned_operations; i < nodes.size(); ++i) {
        auto &node = nodes[i];
        switch (node.index()) {
        case 0: take(std::get<0>(node).qubits()); break;
        case 1: take(std::get<1>(node).qubits()); break;
        case 2: take(std::get<2>(node).qubits()); break;
        case 3: take(std::get<3>(node).qubits()); break;
        case 4: {
            QProg &nested = std::get<4>(node);
            // The nested program's register is refreshed before its qubit list is read.
            nested.update_qubits();
            take(nested.quantum_register.qubits);
            break;
        }
        default: throw_bad_variant_access();
        }
    }
    quantum_register.scanned_operations = nodes.size();
    quantum_register.up_to_date = true;
}

std::vector<std::uint64_t> QProg::qubits() {
    update_qubits();
    return quantum_register.qubits;
}

std::uint64_t QProg::qubits_num() {
    update_qubits();
    // The highest used qubit plus one, not the count of qubits: a program using only qubits 3 and
    // 0 lists [3, 0] and returns 4.
    return quantum_register.size;
}

} // namespace Arvane3
