/*
 * A circuit keeps its operations (gates and nested circuits) as they were appended and does not
 * rewrite them. Inversion and added controls are recorded beside the list. dagger_runs split the
 * first covered_count operations into runs, each flagged inverted or not. Each control record adds
 * its qubits to a range of operation positions. dagger_in_place reverses the list and remaps runs
 * and records, and control_in_place opens or extends records. gate_operations applies both lazily
 * while flattening nested circuits into plain gates. The cached qubit register is marked stale by
 * each append and rebuilt on demand.
 */
#include "Core/QuantumCircuit/QCircuit.h"

#include "Core/QuantumCircuit/NestingDepth.h"
#include "Core/Utilities/Error.h"
#include "Core/Utilities/Interrupt.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <stdexcept>

namespace Arvane3 {

namespace {

bool contains(const std::vector<std::uint64_t> &list, std::uint64_t q) {
    return std::find(list.begin(), list.end(), q) != list.end();
}

// The qubits of one operation: a gate's controls then targets, or a nested circuit's qubits
// (which refreshes the nested register in place).
std::vector<std::uint64_t> operation_qubits(QCircuitNode &node) {
    switch (node.index()) {
    case 0: return std::get<0>(node).qubits();
    case 1: return std::get<1>(node).qubits();
    default: throw_bad_variant_access();
    }
}

// Gives one operation the controls `controls` and, when `invert`, inverts it. A gate skips
// qubits it already has; a nested circuit takes only the qubits that are not yet among its
// controls, so an operation covered by several records receives each control qubit once.
void modify_operation(QCircuitNode &node, const std::vector<std::uint64_t> &controls, bool invert) {
    switch (node.index()) {
    case 0: {
        QGate &gate = std::get<0>(node);
        if (!controls.empty()) gate.control_in_place(controls);
        if (invert) gate.dagger_in_place();
        break;
    }
    case 1: {
        QCircuit &circuit = std::get<1>(node);
        if (!controls.empty()) {
            const auto present = circuit.control_qubits();
            std::vector<std::uint64_t> missing;
            for (auto q : controls)
                if (!contains(present, q) && !contains(missing, q)) missing.push_back(q);
            // Example: present [5] and controls [5, 6, 6] give missing [6].
            if (!missing.empty()) circuit.control_in_place(missing);
        }
        if (invert) circuit.dagger_in_place();
        break;
    }
    default: throw_bad_variant_access();
    }
}

void append_flattened(const QCircuitNode &node, bool two_qubit_only, std::vector<QGate> &out) {
    switch (node.index()) {
    case 0: {
        const QGate &gate = std::get<0>(node);
        // A nested circuit applies the same filter while it flattens, so with two_qubit_only only
        // two-qubit gates survive at any depth.
        if (!two_qubit_only || gate.qubits_num() == 2) out.push_back(gate);
        break;
    }
    case 1: {
        auto gates = std::get<1>(node).gate_operations(two_qubit_only);
        out.insert(out.end(), std::make_move_iterator(gates.begin()), std::make_move_iterator(gates.end()));
        break;
    }
    default: throw_bad_variant_access();
    }
}

} // namespace

QCircuit::QCircuit() : quantum_register(0, "", {}), name(make_unique_name("QCircuit")) {}

QCircuit::QCircuit(std::uint64_t qubit_count)
    : quantum_register(static_cast<int>(qubit_count), "", {}), name(make_unique_name("QCircuit")) {
    // Checked before multiplying, so that 100 * qubit_count cannot overflow the reserve size.
    if (qubit_count > operations.max_size() / 100) throw std::length_error("vector::reserve");
    operations.reserve(100 * qubit_count);
}

QCircuit &QCircuit::operator<<(QGate gate) {
    operations.emplace_back(std::in_place_index<0>, std::move(gate));
    // A new operation falls outside the existing dagger runs and control records, so earlier
    // dagger or control calls do not reach it.
    quantum_register.up_to_date = false;
    return *this;
}

std::uint64_t nesting_depth(const QCircuit &circuit) {
    return nesting_depth_of<1>(circuit,
                               [](const QCircuit &c) -> const std::vector<QCircuitNode> & { return c.operations; });
}

QCircuit &QCircuit::operator<<(QCircuit circuit) {
    // The appended circuit's own levels plus this one: a circuit with no nested circuits gives 2.
    const std::uint64_t depth = nesting_depth(circuit) + 1;
    if (depth > max_nesting_depth)
        throw std::runtime_error(fmt::format(
            "QCircuit : circuits can be nested at most {} levels deep; appending this circuit would nest {} levels.",
            max_nesting_depth, depth));
    operations.emplace_back(std::in_place_index<1>, std::move(circuit));
    quantum_register.up_to_date = false;
    return *this;
}

void QCircuit::clear() {
    operations.clear();
    // Clamps runs and records to zero operations. The records themselves stay, so control_qubits
    // still reports their controls.
    bound_modifiers_to_operations();
}

void QCircuit::bound_modifiers_to_operations() {
    const std::uint64_t n = operations.size();
    // Runs are cut from the end so that they cover at most n operations. Example: runs {3,
    // inverted}, {2, not} with n = 4 give {3, inverted}, {1, not} and covered_count 4.
    if (covered_count > n) {
        std::vector<DaggerRun> runs;
        std::uint64_t covered = 0;
        for (const auto &run : dagger_runs) {
            const std::uint64_t count = std::min(run.count, n - covered);
            if (count == 0) break;
            runs.push_back({count, run.dagger});
            covered += count;
        }
        dagger_runs = std::move(runs);
        covered_count = covered;
    }
    for (auto &record : control_records) {
        record.operation_count = std::min(record.operation_count, n);
        record.first_operation = std::min(record.first_operation, record.operation_count);
    }
}

void QCircuit::update_qubits() {
    // Rescans every operation when stale. This scan only adds qubits, in order of first use, and
    // raises size to the highest qubit plus one.
    if (quantum_register.up_to_date) return;
    for (auto &node : operations) {
        for (auto q : operation_qubits(node)) {
            if (!contains(quantum_register.qubits, q)) {
                quantum_register.qubits.push_back(q);
                quantum_register.size = std::max(quantum_register.size, q + 1);
            }
        }
    }
    quantum_register.up_to_date = true;
}

std::vector<std::uint64_t> QCircuit::qubits() {
    update_qubits();
    // Control qubits come first, then the operations' qubits. control_in_place uses this list to
    // reject a control that is already in use.
    std::vector<std::uint64_t> result = control_qubits();
    result.insert(result.end(), quantum_register.qubits.begin(), quantum_register.qubits.end());
    return result;
}

QCircuit &QCircuit::control_in_place(const std::vector<std::uint64_t> &controls) {
    const auto used = qubits();
    for (auto c : controls) {
        const std::uint64_t n = operations.size();
        // A record covers the operations present when it was opened; a new one is needed once
        // the last record no longer covers exactly the current operations.
        if (control_records.empty() || control_records.back().first_operation != 0 ||
            control_records.back().operation_count != n) {
            control_records.push_back({n, {}, 0});
        }
        if (contains(used, c)) {
            throw std::runtime_error(fmt::format("You have set an illegal control qubit {}.", c));
        }
        // Each new control goes into every record, so the oldest record holds all controls added
        // so far. Example: with 2 operations, control {5} opens a record over [0, 2). After one
        // more append, control {6} opens a record over [0, 3), and both records get 6. Operations
        // 0 and 1 then get 5 and 6, operation 2 only 6.
        for (auto &record : control_records) record.controls.push_back(c);
    }
    return *this;
}

std::vector<std::uint64_t> QCircuit::control_qubits() const {
    // The oldest record carries every control ever added.
    if (control_records.empty()) return {};
    return control_records.front().controls;
}

QCircuit &QCircuit::dagger_in_place() {
    bound_modifiers_to_operations();
    const std::uint64_t n = operations.size();
    // Every run flips. Operations past covered_count (appended since the last inversion) get one
    // new inverted run, which comes first after the reversal. Example: runs [{3, inverted}] with 5
    // operations. Flipping gives {3, not}, the push adds {2, inverted}, and reversing gives [{2,
    // inverted}, {3, not}]. This matches the two newer operations, now at positions 0 and 1.
    for (auto &run : dagger_runs) run.dagger = !run.dagger;
    std::reverse(operations.begin(), operations.end());
    if (covered_count != n) dagger_runs.push_back({n - covered_count, true});
    std::reverse(dagger_runs.begin(), dagger_runs.end());
    covered_count = n;
    // Each record keeps covering the same operations, now at mirrored positions.
    for (auto &record : control_records) {
        // A range [first, count) maps to [n - count, n - first): with n = 5, [0, 3) becomes [2,
        // 5).
        const std::uint64_t first = n - record.operation_count;
        record.operation_count = n - record.first_operation;
        record.first_operation = first;
    }
    return *this;
}

QCircuit QCircuit::dagger() const {
    QCircuit copy(*this);
    copy.dagger_in_place();
    return copy;
}

bool QCircuit::is_dagger_at(std::uint64_t index) const {
    std::uint64_t end = 0;
    for (const auto &run : dagger_runs) {
        end += run.count;
        if (end > index) return run.dagger;
    }
    return false;
}

std::vector<QGate> QCircuit::gate_operations(bool two_qubit_only) const {
    const std::uint64_t n = operations.size();
    std::vector<QGate> result;
    result.reserve(n);
    auto run = dagger_runs.begin();
    std::uint64_t run_end = run == dagger_runs.end() ? 0 : run->count;
    std::vector<std::uint64_t> controls;
    for (std::uint64_t i = 0; i < n; ++i) {
        check_interrupt_after_work(node_copy_work);
        // run_end is the cumulative end of the current run. It only moves forward, so the whole
        // pass is linear in operations plus runs.
        while (run != dagger_runs.end() && i >= run_end) {
            ++run;
            if (run != dagger_runs.end()) run_end += run->count;
        }
        const bool invert = run != dagger_runs.end() && run->dagger;
        // Controls of every record covering this operation, oldest record first, each once.
        controls.clear();
        for (const auto &record : control_records) {
            if (i < record.first_operation || i >= record.operation_count) continue;
            for (auto q : record.controls)
                if (!contains(controls, q)) controls.push_back(q);
        }
        // An unmodified operation is flattened directly. Otherwise a copy is changed, so the
        // stored operation keeps its original form.
        if (!invert && controls.empty()) {
            append_flattened(operations[i], two_qubit_only, result);
        } else {
            QCircuitNode copy = operations[i];
            modify_operation(copy, controls, invert);
            append_flattened(copy, two_qubit_only, result);
        }
    }
    return result;
}

std::vector<QGate> flatten_circuit_operations(const std::vector<QCircuitNode> &operations, bool two_qubit_only) {
    // Flattens a bare node list: only the dagger runs and control records inside nested circuits
    // apply.
    std::vector<QGate> result;
    result.reserve(operations.size());
    for (const auto &node : operations) {
        check_interrupt_after_work(node_copy_work);
        append_flattened(node, two_qubit_only, result);
    }
    return result;
}

} // namespace Arvane3
