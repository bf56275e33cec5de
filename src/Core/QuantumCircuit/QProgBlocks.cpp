// Fusion of a program's one- and two-qubit gates into blocks of at most n qubits, each block
// one gate, and the small state-vector routine that forms the block matrices.
#include "Core/QuantumCircuit/QProg.h"

#include "Core/QuantumCircuit/QuantumGate/OracleGate.h"
#include "Core/Utilities/Threads.h"
#include "Core/Utilities/Error.h"
#include "Core/Utilities/Interrupt.h"


#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <stdexcept>
#include <string>

namespace Arvane3 {

namespace {

using Amplitude = std::complex<double>;

// One gate ready to be applied to small state vectors: its local bit positions and, unless it
// is a CNOT (done by exchanging amplitudes), its expanded matrix in ascending qubit order.
struct PreparedGate {
    enum Kind { one_qubit, cnot, two_qubit } kind = one_qubit;
    int first = 0;   // one qubit: target; CNOT: control; two qubits: lower position
    int second = 0;  // CNOT: target; two qubits: higher position
    Eigen::MatrixXcd matrix;
};

template <class Lookup>
PreparedGate prepare_gate(const QGate &gate, std::size_t local_qubits, Lookup &&position_of) {
    const auto qs = gate.qubits();
    auto position = [&](std::uint64_t q) {
        const auto p = position_of(q);
        if (p < 0 || static_cast<std::size_t>(p) >= local_qubits) throw_invalid_vector_subscript();
        return static_cast<int>(p);
    };
    PreparedGate prepared;
    if (qs.size() == 1) {
        prepared.kind = PreparedGate::one_qubit;
        prepared.first = position(qs[0]);
        prepared.matrix = gate.matrix(true);
    } else if (qs.size() == 2 && gate.gate_type() == GateType::CNOT) {
        prepared.kind = PreparedGate::cnot;
        prepared.first = position(qs[0]);
        prepared.second = position(qs[1]);
    } else if (qs.size() == 2) {
        prepared.kind = PreparedGate::two_qubit;
        const int d = position(qs[0]), e = position(qs[1]);
        prepared.first = std::min(d, e);
        prepared.second = std::max(d, e);
        prepared.matrix = gate.matrix(true);
    } else {
        throw std::runtime_error("get_circuit_state not support circuits with more than two qubits");
    }
    return prepared;
}

void apply_prepared_gate(std::vector<Amplitude> &state, const PreparedGate &gate) {
    const std::size_t size = state.size();
    switch (gate.kind) {
    case PreparedGate::one_qubit: {
        const std::size_t bit = std::size_t{1} << gate.first;
        const Eigen::MatrixXcd &u = gate.matrix;
        for (std::size_t i0 = 0; i0 < size; ++i0) {
            if (i0 & bit) continue;
            const std::size_t i1 = i0 | bit;
            const Amplitude s0 = state[i0], s1 = state[i1];
            state[i0] = u(0, 0) * s0 + u(0, 1) * s1;
            state[i1] = u(1, 0) * s0 + u(1, 1) * s1;
        }
        break;
    }
    case PreparedGate::cnot: {
        const std::size_t control = std::size_t{1} << gate.first, target = std::size_t{1} << gate.second;
        for (std::size_t x = 0; x < size; ++x) {
            if (x & (control | target)) continue;
            std::swap(state[x | control], state[x | control | target]);
        }
        break;
    }
    case PreparedGate::two_qubit: {
        const std::size_t lo = std::size_t{1} << gate.first, hi = std::size_t{1} << gate.second;
        const Eigen::MatrixXcd &u = gate.matrix;
        for (std::size_t base = 0; base < size; ++base) {
            if (base & (lo | hi)) continue;
            const std::size_t index[4] = {base, base | lo, base | hi, base | lo | hi};
            const Amplitude v[4] = {state[index[0]], state[index[1]], state[index[2]], state[index[3]]};
            for (int r = 0; r < 4; ++r) {
                Amplitude sum = u(r, 0) * v[0];
                for (int c = 1; c < 4; ++c) sum += u(r, c) * v[c];
                state[index[r]] = sum;
            }
        }
        break;
    }
    }
}

// The widest block whose matrix (2^width x 2^width entries) a 64-bit index can address.
constexpr std::size_t max_fused_block_qubits = 31;

// Amplitude updates (columns x amplitudes x gates) from which a block's columns are shared out.
constexpr std::size_t parallel_block_work = std::size_t{1} << 18;

// A gate whose matrix is not unitary: the projector kinds, an oracle holding a non-unitary
// matrix (as the gate model judged it when the oracle was built), and a gate with a non-finite
// angle. Fusing it would either be refused by the oracle check or, for one qubit, turn into a U4
// gate of another matrix; it is emitted as it is.
bool is_non_unitary_gate(const QGate &gate) {
    if (gate.may_change_norm()) return true;
    for (double p : gate.parameters())
        if (!std::isfinite(p)) return true;
    return false;
}

// Columns [begin, end) of the block matrix: each the state the block's gates make of one basis state.
void fuse_block_column(Eigen::MatrixXcd &block, const std::vector<PreparedGate> &gates, std::size_t begin,
                       std::size_t end) {
    const auto dimension = static_cast<std::size_t>(block.rows());
    std::vector<Amplitude> state(dimension);
    for (std::size_t column = begin; column < end; ++column) {
        std::fill(state.begin(), state.end(), Amplitude(0.0, 0.0));
        state[column] = Amplitude(1.0, 0.0);
        for (const auto &gate : gates) apply_prepared_gate(state, gate);
        for (std::size_t row = 0; row < dimension; ++row) block(row, column) = state[row];
    }
}

} // namespace

void QProg::get_circuit_state(std::vector<std::complex<double>> &state, const std::vector<QGate> &gates,
                              const std::vector<std::uint64_t> &qubits,
                              const std::unordered_map<std::int32_t, std::int32_t> &local_index) {
    if (static_cast<double>(state.size()) != std::pow(2.0, static_cast<double>(qubits.size()))) {
        throw std::runtime_error("init_state.size() != std::pow(2, qubits.size())");
    }
    auto position_of = [&](std::uint64_t q) -> long {
        return table_at(local_index, static_cast<std::int32_t>(q));
    };
    // Gate by gate, so that a gate that cannot be applied leaves the ones before it applied.
    for (const auto &gate : gates) apply_prepared_gate(state, prepare_gate(gate, qubits.size(), position_of));
}

QGate QProg::fuse_block_to_gate(const std::vector<QGate> &gates, std::vector<std::uint64_t> &qubits) {
    std::sort(qubits.begin(), qubits.end());
    const std::size_t local_qubits = qubits.size();
    const std::size_t dimension = std::size_t{1} << local_qubits;
    auto position_of = [&](std::uint64_t q) -> long {
        const auto it = std::lower_bound(qubits.begin(), qubits.end(), q);
        return it != qubits.end() && *it == q ? static_cast<long>(it - qubits.begin()) : -1L;
    };
    // Every matrix is formed once for the block, before the parallel region, so that a gate
    // without a matrix fails here on the calling thread.
    std::vector<PreparedGate> prepared;
    prepared.reserve(gates.size());
    for (const auto &gate : gates) prepared.push_back(prepare_gate(gate, local_qubits, position_of));

    Eigen::MatrixXcd block = Eigen::MatrixXcd::Zero(dimension, dimension);
    // A typical block (16 columns, a few gates) costs microseconds, less than waking a team of
    // threads: only long blocks go wide. The first failure of a column reaches the caller.
    const bool worth_threads = dimension * dimension * gates.size() >= parallel_block_work;
    const std::size_t threads = worth_threads ? std::min<std::size_t>(dimension, available_threads()) : 1;
    parallel_for(static_cast<std::int64_t>(dimension), threads, [&](std::int64_t first, std::int64_t last) {
        prepare_thread_data();
        fuse_block_column(block, prepared, static_cast<std::size_t>(first), static_cast<std::size_t>(last));
    });

    if (local_qubits > 1) return Oracle(qubits, block);
    return U4(qubits.front(), Eigen::Matrix2cd(block));
}

QProg QProg::collect_nq_blocks(int max_qubits) const {
    // Collect and screen: markers without a matrix leave; the rest must act on one or two qubits.
    std::vector<QGate> gates;
    for (auto &gate : gate_operations(false)) {
        const auto kind = gate_type_value(gate.gate_type());
        if (kind >= gate_type_value(GateType::BARRIER) && gate.gate_type() != GateType::Measure) continue;
        const auto count = gate.qubits_num();
        if (count != 1 && count != 2) {
            throw std::runtime_error("QProg::collect_nq_blocks not support circuits with more than two qubits");
        }
        gates.push_back(std::move(gate));
    }
    const int gate_count = static_cast<int>(gates.size());

    // Qubits of each gate (a repeated qubit counted once), numbered densely in order of first use.
    std::unordered_map<std::uint64_t, int> dense_qubit;
    std::vector<std::vector<std::uint64_t>> gate_qubits(gate_count);
    std::vector<std::vector<int>> gate_dense(gate_count);
    for (int g = 0; g < gate_count; ++g) {
        for (auto q : gates[g].qubits()) {
            if (std::find(gate_qubits[g].begin(), gate_qubits[g].end(), q) != gate_qubits[g].end()) continue;
            gate_qubits[g].push_back(q);
            gate_dense[g].push_back(dense_qubit.emplace(q, static_cast<int>(dense_qubit.size())).first->second);
        }
    }

    // Layers (as soon as possible) and the predecessor of each gate on each of its qubits, in one pass.
    std::vector<int> last_gate(dense_qubit.size(), -1);
    std::vector<int> gate_layer(gate_count, 0);
    std::vector<std::vector<int>> predecessors(gate_count);
    std::vector<std::vector<int>> layers;
    for (int g = 0; g < gate_count; ++g) {
        int layer = 0;
        for (int q : gate_dense[g]) {
            const int p = last_gate[q];
            predecessors[g].push_back(p);
            if (p >= 0) layer = std::max(layer, gate_layer[p] + 1);
            last_gate[q] = g;
        }
        gate_layer[g] = layer;
        if (static_cast<std::size_t>(layer) >= layers.size()) layers.resize(layer + 1);
        layers[layer].push_back(g);
    }

    // Grouping. The block graph (an edge A -> B when a gate of B follows a gate of A on a qubit)
    // is kept up to date as gates are placed, so that a join that would close a cycle is refused.
    struct Block {
        std::vector<int> gates;
        std::vector<std::uint64_t> qubits;
        int opener = 0;
        bool sealed = false;  // a single non-unitary gate, emitted unfused
        bool holds(std::uint64_t q) const { return std::find(qubits.begin(), qubits.end(), q) != qubits.end(); }
    };
    std::vector<Block> blocks;
    std::vector<std::vector<int>> successors;
    std::vector<int> block_of(gate_count, -1);
    std::vector<int> visit_mark;
    int visit_epoch = 0;
    std::vector<int> stack;
    const auto width_limit = static_cast<std::size_t>(std::max(max_qubits, 0));

    auto new_qubit_count = [&](const Block &block, int g) {
        std::size_t count = 0;
        for (auto q : gate_qubits[g])
            if (!block.holds(q)) ++count;
        return count;
    };
    // Whether block `b` already reaches one of the other blocks that hold a predecessor of g.
    auto join_closes_cycle = [&](int b, int g) {
        bool other_block = false;
        for (int p : predecessors[g])
            if (p >= 0 && block_of[p] != b) other_block = true;
        if (!other_block) return false;
        ++visit_epoch;
        visit_mark.resize(blocks.size(), 0);
        stack.assign(1, b);
        visit_mark[b] = visit_epoch;
        while (!stack.empty()) {
            const int current = stack.back();
            stack.pop_back();
            for (int next : successors[current]) {
                if (visit_mark[next] == visit_epoch) continue;
                for (int p : predecessors[g])
                    if (p >= 0 && block_of[p] == next) return true;
                visit_mark[next] = visit_epoch;
                stack.push_back(next);
            }
        }
        return false;
    };
    auto place = [&](int g, int b) {
        Block &block = blocks[b];
        block.gates.push_back(g);
        for (auto q : gate_qubits[g])
            if (!block.holds(q)) block.qubits.push_back(q);
        block_of[g] = b;
        for (int p : predecessors[g]) {
            if (p < 0 || block_of[p] == b) continue;
            auto &out = successors[block_of[p]];
            if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
        }
    };
    auto open_block = [&](int g, bool sealed) {
        blocks.push_back(Block{{}, {}, g, sealed});
        successors.emplace_back();
        place(g, static_cast<int>(blocks.size()) - 1);
    };
    auto can_join = [&](int b, int g) { return !blocks[b].sealed && !join_closes_cycle(b, g); };

    for (const auto &layer : layers) {
        for (std::size_t k = 0; k < layer.size(); ++k) {
            const int g = layer[k];
            // The cycle test of a join may walk much of the block graph.
            check_interrupt();
            if (is_non_unitary_gate(gates[g])) {
                open_block(g, true);
                continue;
            }
            const auto &preds = predecessors[g];
            const int with_pred = static_cast<int>(std::count_if(preds.begin(), preds.end(), [](int p) { return p >= 0; }));
            int threshold = 0;
            int target = -1;
            if (with_pred == 1) {
                const int p = *std::find_if(preds.begin(), preds.end(), [](int x) { return x >= 0; });
                const int b = block_of[p];
                if (blocks[b].qubits.size() + new_qubit_count(blocks[b], g) <= width_limit && can_join(b, g)) target = b;
            } else if (with_pred == 2) {
                const int b0 = block_of[preds[0]], b1 = block_of[preds[1]];
                if (b0 == b1) {
                    if (can_join(b0, g)) target = b0;
                } else {
                    const int opener0 = blocks[b0].opener, opener1 = blocks[b1].opener;
                    threshold = std::max(opener0, opener1);
                    if (gate_layer[opener0] != gate_layer[opener1]) {
                        const int b = gate_layer[opener0] > gate_layer[opener1] ? b0 : b1;
                        const auto &q = gate_qubits[g];
                        const bool holds_both = blocks[b].holds(q[0]) && blocks[b].holds(q[1]);
                        if (blocks[b].qubits.size() < width_limit && !holds_both && can_join(b, g)) target = b;
                    }
                }
            }
            if (target < 0 && k > 0) {
                // Layer-mate: share the block of the gate placed just before in this layer.
                const int y = block_of[layer[k - 1]];
                const Block &mate = blocks[y];
                const bool disjoint = new_qubit_count(mate, g) == gate_qubits[g].size();
                if (gate_layer[mate.opener] >= threshold && disjoint &&
                    mate.qubits.size() + gate_qubits[g].size() <= width_limit && can_join(y, g)) {
                    target = y;
                }
            }
            if (target >= 0) place(g, target);
            else open_block(g, false);
        }
    }

    // A block's matrix has 4^width entries: from 32 qubits on their count no longer fits a 64-bit
    // index (from 64 on not even the column length does), so such widths are refused here.
    for (const auto &block : blocks) {
        if (!block.sealed && block.qubits.size() > max_fused_block_qubits) {
            throw std::runtime_error("QProg::collect_nq_blocks cannot fuse a block of " +
                                     std::to_string(block.qubits.size()) + " qubits: at most " +
                                     std::to_string(max_fused_block_qubits) + " fit in a block matrix");
        }
    }

    // Order: waves of blocks whose predecessors are all emitted.
    std::vector<int> in_degree(blocks.size(), 0);
    for (const auto &out : successors)
        for (int b : out) ++in_degree[b];
    std::deque<int> ready;
    for (std::size_t b = 0; b < blocks.size(); ++b)
        if (in_degree[b] == 0) ready.push_back(static_cast<int>(b));
    std::vector<int> order;
    order.reserve(blocks.size());
    while (!ready.empty()) {
        for (std::size_t wave = ready.size(); wave > 0; --wave) {
            const int b = ready.front();
            ready.pop_front();
            order.push_back(b);
            for (int next : successors[b])
                if (--in_degree[next] == 0) ready.push_back(next);
        }
    }
    std::size_t emitted_gates = 0;
    for (int b : order) emitted_gates += blocks[b].gates.size();
    if (order.size() != blocks.size() || emitted_gates != gates.size()) {
        throw std::runtime_error("QProg::collect_nq_blocks: the gate blocks depend on each other in a cycle");
    }

    QProg result;
    for (int b : order) {
        check_interrupt();
        const Block &block = blocks[b];
        if (block.sealed) {
            result << gates[block.gates.front()];
            continue;
        }
        std::vector<QGate> block_gates;
        block_gates.reserve(block.gates.size());
        for (int g : block.gates) block_gates.push_back(gates[g]);
        std::vector<std::uint64_t> block_qubits = block.qubits;
        result << fuse_block_to_gate(block_gates, block_qubits);
    }
    for (auto &node : measure_nodes()) result << std::move(node);
    return result;
}

} // namespace Arvane3
