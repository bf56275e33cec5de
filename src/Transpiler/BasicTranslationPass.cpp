#include "Transpiler/BasicTranslationPass.h"

#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"
#include "Core/Utilities/Error.h"
#include "Core/Utilities/Threads.h"
#include "Transpiler/DAGQCircuit.h"
#include "Transpiler/Decomposition.h"

#include <Eigen/Core>

#include <algorithm>
#include <exception>
#include <future>
#include <stdexcept>
#include <utility>

namespace Arvane3 {

namespace {

using Eigen::Matrix2cd;

constexpr int kind_of(GateType type) { return gate_type_value(type); }

/// Kinds from BARRIER up (BARRIER, Measure, ECHO, IDLE) have no matrix and pass unchanged.
bool is_marker_kind(int kind) { return kind >= kind_of(GateType::BARRIER); }

/// The half-open range of gates chunk `index` of `parts` covers: equal contiguous chunks of
/// ⌈n/parts⌉ gates, the last one taking what is left.
std::pair<std::size_t, std::size_t> chunk_range(std::size_t n, std::size_t parts, std::size_t index) {
    const std::size_t size = (n + parts - 1) / parts;
    const std::size_t begin = std::min(size * index, n);
    const std::size_t end = index + 1 == parts ? n : std::min(size * (index + 1), n);
    return {begin, end};
}

/// Runs work(i) for i = 0 .. count−1, each on its own thread. Every task that was started is
/// joined before this returns or throws; the exception of the first failing task in chunk order
/// is rethrown (a task that could not be started counts after the ones started before it).
template <class Work>
void run_chunk_tasks(std::size_t count, const Work &work) {
    std::vector<std::future<void>> tasks;
    tasks.reserve(count);
    std::exception_ptr launch_failure;
    try {
        for (std::size_t i = 0; i < count; ++i)
            tasks.push_back(std::async(std::launch::async, [&work, i] {
                prepare_thread_data();
                work(i);
            }));
    } catch (...) {
        launch_failure = std::current_exception();
    }
    for (auto &task : tasks) task.wait();
    for (auto &task : tasks) task.get();
    if (launch_failure) std::rethrow_exception(launch_failure);
}

/// A gate appended to a program: a measurement gate as the measurement of its target into the
/// classical bit its parameter names, any other gate (a gate-form Measure gate too) as a gate node.
void append_to_prog(QProg &out, const QGate &gate) {
    if (is_measurement(gate)) {
        const std::uint64_t qubit = gate.target_qubits().front();
        out << Measurement(qubit, {qubit, static_cast<std::uint64_t>(gate.parameters().front())});
        return;
    }
    out << gate;
}

std::vector<int> kind_values(const std::vector<GateType> &kinds) {
    std::vector<int> values;
    values.reserve(kinds.size());
    for (const GateType k : kinds) values.push_back(kind_of(k));
    return values;
}

/// The program road's per-call state, shared by reference with the chunk tasks: the chains
/// (read only), one result list per chunk, and per chunk one merged matrix and one pending flag
/// per qubit. Each task writes only its own rows.
struct ProgTranslation {
    const ConversionChains &chains;
    bool optimise;
    QProg &out;
    std::vector<std::vector<QGate>> results;
    std::vector<std::vector<Matrix2cd>> accumulator;
    std::vector<std::vector<bool>> pending;

    ProgTranslation(const ConversionChains &chains, bool optimise, QProg &out, std::size_t chunks, std::size_t nq)
        : chains(chains), optimise(optimise), out(out), results(chunks),
          accumulator(chunks, std::vector<Matrix2cd>(nq, Matrix2cd::Identity())),
          pending(chunks, std::vector<bool>(nq, false)) {}

    /// Translates gates [begin, end): into results[index] with `to_slot`, else straight into
    /// `out`. With optimisation every run of one-qubit gates on a qubit becomes at most one U4
    /// (through the U4 chain), placed before the next other gate on that qubit or at the end.
    void translate_prog_chunk(const std::vector<QGate> &gates, std::size_t begin, std::size_t end, bool to_slot,
                              std::size_t index) {
        std::vector<QGate> &slot = results[index];
        std::vector<Matrix2cd> &A = accumulator[index];
        std::vector<bool> &F = pending[index];
        const Matrix2cd I = Matrix2cd::Identity();
        if (to_slot && slot.capacity() < 10 * (end - begin)) slot.reserve(10 * (end - begin));

        const auto emit = [&](const QGate &h) {
            if (to_slot) slot.push_back(h);
            else append_to_prog(out, h);
        };
        // A run whose product is the identity up to a phase leaves no gate.
        const auto open = [&](std::uint64_t q) {
            const Matrix2cd &a = vector_at(A, q);
            return F[q] && !matrices_close(a, I, 1e-12);
        };
        const auto flush = [&](std::uint64_t q) {
            // A new gate: no dagger to handle.
            for (const QGate &h : apply_chain(chains, U4(q, A[q]))) emit(h);
        };
        const auto close = [&](std::uint64_t q) {
            if (open(q)) {
                flush(q);
                A[q] = I;
                F[q] = false;
            }
        };
        // Merges a one-qubit gate into its qubit's run; false for a gate that is not unitary (a
        // projector), which must be kept as it is.
        const auto merge = [&](const QGate &g) {
            const Matrix2cd M = g.matrix(true);
            if (!(M.adjoint() * M).isApprox(I, 1e-10)) return false;
            const std::uint64_t q = g.qubits().front();
            Matrix2cd &a = vector_at(A, q);
            a = M * a;
            F[q] = true;
            return true;
        };
        // A gate that ends the runs on its qubits and is then output.
        const auto after_runs = [&](const QGate &m) {
            for (const std::uint64_t q : m.qubits()) {
                if (open(q)) flush(q);
                A[q] = I;
                F[q] = false;
            }
            emit(m);
        };

        for (std::size_t i = begin; i < end; ++i) {
            const QGate &g = gates[i];
            if (is_marker_kind(kind_of(g.gate_type()))) {
                // A marker names its controls as it names its targets (a marker inside a
                // controlled sub-circuit carries the sub-circuit's controls): the runs on all of
                // them end before it, so that it sees the state the program has there.
                if (optimise) {
                    for (const std::uint64_t q : g.qubits()) close(q);
                }
                emit(g);
                continue;
            }
            if (optimise && g.qubits_num() == 1 && merge(g)) continue;
            const std::vector<QGate> converted = convert_gate(chains, g);
            if (!optimise) {
                for (const QGate &m : converted) emit(m);
                continue;
            }
            for (const QGate &m : converted) {
                if (m.qubits_num() == 1 && merge(m)) continue;
                after_runs(m);
            }
        }
        if (optimise) {
            for (std::uint64_t q = 0; q < A.size(); ++q) {
                if (open(q)) flush(q);
            }
        }
    }
};

} // namespace

std::vector<QGate> convert_gate(const ConversionChains &chains, const QGate &gate) {
    if (chains.find(kind_of(gate.gate_type())) == chains.end()) return {gate};
    std::vector<QGate> converted = apply_chain(chains, gate);
    if (gate.is_dagger()) {
        // The converters ignore daggers: the adjoint of the sequence is the reversed sequence of
        // adjoints.
        for (QGate &h : converted) h.dagger_in_place();
        std::reverse(converted.begin(), converted.end());
    }
    return converted;
}

BasicTranslationPass::BasicTranslationPass(const std::string &name, int value) : TranspilationPass(name, value) {}

DAGQCircuit BasicTranslationPass::operate(const QCircuit &, const TranspilationParameter &) {
    throw std::runtime_error("DAGQCircuit BasicTranslationPass::operate() has been deprecated");
}

void BasicTranslationPass::normalize_controls(QGate &gate) const {
    const std::vector<std::uint64_t> controls = gate.control_qubits();
    if (controls.empty()) return;
    // A marker has no matrix to control: the controls a marker inside a controlled sub-circuit
    // carries only name more qubits, and it passes as it is, as every other pass keeps it.
    if (is_marker_kind(kind_of(gate.gate_type()))) return;
    if (gate.qubits().size() > 2) {
        throw std::runtime_error("BasicTranslationPass only supports one and two qubit gates.");
    }

    // X, Z, P and U4 have named two-qubit kinds taking control and target as targets.
    const auto remake = [&](GateType kind, std::size_t param_count) {
        const std::vector<std::uint64_t> targets = gate.target_qubits();
        const std::vector<double> params = gate.parameters();
        std::vector<double> kept;
        for (std::size_t k = 0; k < param_count; ++k) kept.push_back(vector_at(params, k));
        const bool dagger = gate.is_dagger();
        gate = gate_implementation.implement(kind, {controls.front(), vector_at(targets, 0)}, {}, kept);
        gate.set_dagger(dagger);
    };
    switch (gate.gate_type()) {
    case GateType::X: remake(GateType::CNOT, 0); return;
    case GateType::Z: remake(GateType::CZ, 0); return;
    case GateType::P: remake(GateType::CP, 1); return;
    case GateType::U4: remake(GateType::CU, 4); return;
    // The others keep control, target, angles and dagger; only the kind changes.
    case GateType::Y: gate.set_gate_type(GateType::GATE_TYPE_38); return;
    case GateType::X1: gate.set_gate_type(GateType::GATE_TYPE_39); return;
    case GateType::Y1: gate.set_gate_type(GateType::GATE_TYPE_40); return;
    case GateType::Z1: gate.set_gate_type(GateType::GATE_TYPE_41); return;
    case GateType::H: gate.set_gate_type(GateType::GATE_TYPE_42); return;
    case GateType::T: gate.set_gate_type(GateType::GATE_TYPE_43); return;
    case GateType::S: gate.set_gate_type(GateType::GATE_TYPE_44); return;
    case GateType::GATE_TYPE_12: gate.set_gate_type(GateType::GATE_TYPE_45); return;
    case GateType::RX: gate.set_gate_type(GateType::CRX); return;
    case GateType::RY: gate.set_gate_type(GateType::CRY); return;
    case GateType::RZ: gate.set_gate_type(GateType::CRZ); return;
    case GateType::RPHI: gate.set_gate_type(GateType::GATE_TYPE_49); return;
    case GateType::U1: gate.set_gate_type(GateType::GATE_TYPE_50); return;
    case GateType::U2: gate.set_gate_type(GateType::GATE_TYPE_51); return;
    case GateType::U3: gate.set_gate_type(GateType::GATE_TYPE_52); return;
    default: return;
    }
}

void BasicTranslationPass::operate(DAGQCircuit &dag, const TranspilationParameter &param) {
    std::vector<int> basic = kind_values(param.basic_gates);
    if (basic.empty()) return;
    // Measurements and barriers stay as they are.
    basic.push_back(kind_of(GateType::Measure));
    basic.push_back(kind_of(GateType::BARRIER));

    std::vector<QGate> gates = dag.get_gates();
    KindSet kinds;
    for (QGate &g : gates) {
        normalize_controls(g);
        kinds.insert(kind_of(g.gate_type()));
    }
    const ConversionChains chains = registry.build_chains(kinds, basic);

    const std::size_t n = gates.size();
    dag.clear();
    if (dag.vertex_table.capacity() < 10 * n) dag.vertex_table.reserve(10 * n);

    if (n <= dag_translation_serial_gates) {
        for (const QGate &g : gates) {
            for (const QGate &h : convert_gate(chains, g)) dag.add_vertex(h);
        }
        return;
    }
    std::vector<std::vector<QGate>> results(dag_translation_chunks);
    const auto translate_dag_chunk = [&](std::size_t index) {
        const auto [begin, end] = chunk_range(n, dag_translation_chunks, index);
        std::vector<QGate> &slot = results[index];
        slot.reserve(10 * (end - begin));
        for (std::size_t i = begin; i < end; ++i) {
            std::vector<QGate> converted = convert_gate(chains, gates[i]);
            slot.insert(slot.end(), std::make_move_iterator(converted.begin()),
                        std::make_move_iterator(converted.end()));
        }
    };
    run_chunk_tasks(dag_translation_chunks, translate_dag_chunk);
    for (const auto &slot : results) {
        for (const QGate &h : slot) dag.add_vertex(h);
    }
}

void BasicTranslationPass::translate_to_prog(const std::vector<QGate> &gates, QProg &out,
                                             std::unordered_set<int> &kinds, std::uint64_t max_qubit,
                                             std::uint64_t count_above_25, const int &optimization_level,
                                             const std::vector<int> &basic_kinds) const {
    std::vector<int> basic = basic_kinds;
    if (basic.empty()) {
        for (const QGate &g : gates) out << g;
        return;
    }
    for (const GateType kept : {GateType::Measure, GateType::BARRIER, GateType::ECHO, GateType::IDLE}) {
        basic.push_back(kind_of(kept));
    }
    const std::size_t nq = static_cast<std::size_t>(max_qubit) + 1;
    const bool optimise = optimization_level != 0;
    // Merged runs are written as U4 gates, which need a chain of their own.
    if (optimise) kinds.insert(kind_of(GateType::U4));
    const ConversionChains chains = registry.build_chains(kinds, basic);

    const std::size_t n = gates.size();
    const std::size_t chunks = n < 2 ? 1 : n < prog_translation_chunks ? n : prog_translation_chunks;
    ProgTranslation translation(chains, optimise, out, chunks, nq);

    if (count_above_25 <= prog_translation_heavy_gates && n <= prog_translation_serial_gates) {
        translation.translate_prog_chunk(gates, 0, n, false, 0);
        return;
    }
    run_chunk_tasks(chunks, [&](std::size_t index) {
        const auto [begin, end] = chunk_range(n, chunks, index);
        translation.translate_prog_chunk(gates, begin, end, true, index);
    });
    std::size_t total = 0;
    for (const auto &slot : translation.results) total += slot.size();
    out.nodes.reserve(out.nodes.size() + total);
    for (const auto &slot : translation.results) {
        for (const QGate &h : slot) append_to_prog(out, h);
    }
}

QProg translate_into_basic_gates(const DAGQCircuit &dag, int optimization_level,
                                 const std::vector<GateType> &basic_gates) {
    const BasicTranslationPass pass("default", 1);
    std::vector<QGate> gates = dag.get_gates();
    std::unordered_set<int> kinds;
    std::uint64_t max_qubit = 0;
    std::uint64_t count_above_25 = 0;
    for (QGate &g : gates) {
        pass.normalize_controls(g);
        const int kind = kind_of(g.gate_type());
        kinds.insert(kind);
        for (const std::uint64_t q : g.qubits()) max_qubit = std::max(max_qubit, q);
        if (kind > kind_of(GateType::CZ)) ++count_above_25;
    }
    QProg out;
    pass.translate_to_prog(gates, out, kinds, max_qubit, count_above_25, optimization_level, kind_values(basic_gates));
    return out;
}

} // namespace Arvane3
