// Initial rewriting: gates on three or more qubits into gates on one and two qubits.
#include "Transpiler/InitPass.h"

#include "Core/Utilities/Interrupt.h"
#include "Transpiler/Decomposition.h"
#include "Transpiler/MultiControlled.h"
#include "Utils/DecompositionMath.h"

#include <algorithm>
#include <complex>
#include <map>
#include <stdexcept>

namespace Arvane3 {

using detail::kHalfPi;
using detail::kPi;

namespace {

using Qubits = std::vector<std::size_t>;

Qubits with(Qubits list, std::size_t q) {
    list.push_back(q);
    return list;
}

void append(std::vector<QGate> &out, std::vector<QGate> more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

Qubits sorted(Qubits list) {
    std::sort(list.begin(), list.end());
    return list;
}

/// The unitary of one- and two-qubit gates over `qubits` (qubits[k] is bit k of the index).
Eigen::MatrixXcd block_unitary(const std::vector<QGate> &gates, const Qubits &qubits) {
    const Eigen::Index dim = Eigen::Index{1} << qubits.size();
    Eigen::MatrixXcd u = Eigen::MatrixXcd::Identity(dim, dim);
    for (const auto &gate : gates) {
        // matrix(true) acts on the gate's qubits in ascending order, the lowest as bit 0.
        const Qubits own = sorted(gate.qubits());
        const Eigen::MatrixXcd local = gate.matrix(true);
        std::vector<Eigen::Index> bit(own.size());
        Eigen::Index mask = 0;
        for (std::size_t k = 0; k < own.size(); ++k) {
            const auto it = std::find(qubits.begin(), qubits.end(), own[k]);
            if (it == qubits.end()) throw std::runtime_error("InitPass: decomposition left its qubits");
            bit[k] = Eigen::Index{1} << (it - qubits.begin());
            mask |= bit[k];
        }
        const Eigen::Index local_dim = local.rows();
        std::vector<Eigen::Index> offset(local_dim, 0);
        for (Eigen::Index r = 0; r < local_dim; ++r)
            for (std::size_t k = 0; k < own.size(); ++k)
                if ((r >> k) & 1) offset[r] |= bit[k];
        Eigen::MatrixXcd rows(local_dim, dim);
        for (Eigen::Index base = 0; base < dim; ++base) {
            if (base & mask) continue;
            for (Eigen::Index r = 0; r < local_dim; ++r) rows.row(r) = u.row(base | offset[r]);
            rows = (local * rows).eval();
            for (Eigen::Index r = 0; r < local_dim; ++r) u.row(base | offset[r]) = rows.row(r);
        }
    }
    return u;
}

/// One piece of a decomposition (a gate without controls) under the controls `ctl`.
/// `rotations_as_su2`: RX, RY and RZ pieces through the special-unitary synthesis.
std::vector<QGate> controlled_piece(const QGate &h, const Qubits &ctl, bool rotations_as_su2) {
    const Qubits q = h.qubits();
    if (q.size() == 1) {
        const GateType kind = h.gate_type();
        if (rotations_as_su2 && (kind == GateType::RX || kind == GateType::RY || kind == GateType::RZ)) {
            std::vector<QGate> out = mcsu2_gates(h.control(ctl), static_cast<int>(ctl.size()), ctl, q[0]);
            // The special-unitary synthesis ignores the flag: a daggered rotation is its inverse.
            if (h.is_dagger()) adjoint_gate_list(out);
            return out;
        }
        return mcu2_gates(h.control(ctl), ctl, q[0]);
    }
    const Qubits targets = h.target_qubits();
    if (q.size() == 2 && targets.size() == 2) {
        const Qubits k = with(ctl, targets[0]);
        if (h.gate_type() == GateType::CZ) return mcphase_gates(P(targets[1], kPi).control(k), k, targets[1]);
        if (h.gate_type() == GateType::CNOT) return mcx_gates(X(targets[1]).control(k), k, targets[1]);
    }
    throw std::runtime_error("InitPass: unexpected gate " + h.name() + " in a decomposition");
}

/// The pieces of a decomposition of `m` (over `targets`) each under the controls, followed by
/// the phase that the decomposition dropped, restored on the controlled block (a phase left out
/// of a piece that is controlled becomes a relative phase between the control states).
std::vector<QGate> control_decomposition(const std::vector<QGate> &pieces, const Eigen::MatrixXcd &m,
                                         const Qubits &targets, const Qubits &ctl, bool rotations_as_su2) {
    std::vector<QGate> out;
    for (const auto &h : pieces) append(out, controlled_piece(h, ctl, rotations_as_su2));
    const std::complex<double> overlap = (m.adjoint() * block_unitary(pieces, targets)).trace();
    const double dropped = detail::arg(overlap);  // pieces = e^(i·dropped)·m
    if (std::abs(dropped) > 1e-12 && !ctl.empty()) {
        const Qubits rest(ctl.begin(), ctl.end() - 1);
        append(out, mcphase_gates(P(ctl.back(), -dropped).control(rest), rest, ctl.back()));
    }
    return out;
}

/// The syntheses rebuild a unitary from angles or local factors: a projector or another matrix
/// that is not unitary would come out as some other gate.
void require_unitary(const QGate &g) {
    const Eigen::MatrixXcd m = g.matrix_expanded();
    if (!m.isUnitary(1e-6)) {
        throw std::runtime_error("InitPass: the gate " + g.name() + " with controls is not unitary and cannot be "
                                 "decomposed into one- and two-qubit gates");
    }
}

std::vector<QGate> oracle_rule(const QGate &g) {
    const Qubits ctl = g.control_qubits();
    const Qubits targets = g.target_qubits();
    QSDecomposition qsd;
    if (ctl.empty()) {
        return qsd.decompose(g.matrix(true), sorted(g.qubits()), DecompositionMode::QSD, true).gate_operations(false);
    }
    if (targets.size() == 1) {
        require_unitary(g);
        return mcu2_gates(g, ctl, targets[0]);
    }
    const Qubits order = sorted(targets);
    const Eigen::MatrixXcd m = g.matrix_expanded();
    const auto pieces = qsd.decompose(m, order, DecompositionMode::QSD, true).gate_operations(false);
    std::vector<QGate> out = control_decomposition(pieces, m, order, ctl, true);
    if (g.is_dagger()) adjoint_gate_list(out);
    return out;
}

std::vector<QGate> generic_rule(const QGate &g) {
    const Qubits ctl = g.control_qubits();
    const Qubits targets = g.target_qubits();
    require_unitary(g);
    if (targets.size() == 1) return mcu2_gates(g, ctl, targets[0]);
    // matrix_expanded orders the targets ascending, so the decomposer gets them in that order.
    const Qubits order = sorted(targets);
    const Eigen::MatrixXcd m = g.matrix_expanded();
    const TwoQubitDecomposer decomposer;
    const auto pieces = decomposer.decompose(m, order).gate_operations(false);
    std::vector<QGate> out = control_decomposition(pieces, m, order, ctl, false);
    if (g.is_dagger()) adjoint_gate_list(out);
    return out;
}

} // namespace

bool InitPass::rewrite_gate(const QGate &g, std::vector<QGate> &out) {
    // Markers (barriers, gate-form measurements, echo and idle markers) have no matrix and stay
    // as they are, whatever their qubit count.
    if (is_marker_gate(g)) return false;
    const Qubits ctl = g.control_qubits();
    const Qubits targets = g.target_qubits();
    const std::size_t a = targets.empty() ? 0 : targets[0];
    const std::size_t b = targets.size() > 1 ? targets[1] : 0;
    const int n = static_cast<int>(ctl.size());
    // Pieces of the two-target rows: X on b under ctl and a (A), X on a under ctl and b (A'),
    // RZ(θ) on b under ctl (B), H on q under ctl, and RX(±π/2) on q under ctl.
    const auto A = [&] { return mcx_gates(X(b).control(with(ctl, a)), with(ctl, a), b); };
    const auto A2 = [&] { return mcx_gates(X(a).control(with(ctl, b)), with(ctl, b), a); };
    const auto B = [&] { return mcsu2_gates(RZ(b, g.parameters().at(0)).control(ctl), n, ctl, b); };
    const auto Hq = [&](std::size_t q) { return mcu2_gates(H(q).control(ctl), ctl, q); };
    const auto Rq = [&](std::size_t q, double angle) { return mcsu2_gates(RX(q, angle).control(ctl), n, ctl, q); };
    const auto sequence = [](std::initializer_list<std::vector<QGate>> parts) {
        std::vector<QGate> list;
        for (const auto &part : parts) list.insert(list.end(), part.begin(), part.end());
        return list;
    };

    bool dagger_rule = false;
    switch (g.gate_type()) {
    case GateType::BARRIER: return false;
    case GateType::X: out = mcx_gates(g, ctl, a); break;
    case GateType::Z: out = mcphase_gates(P(a, kPi), ctl, a); break;
    case GateType::P: out = mcphase_gates(g, ctl, a); break;
    case GateType::RX:
    case GateType::RY:
    case GateType::RZ:
        out = mcsu2_gates(g, n, ctl, a);
        dagger_rule = true;
        break;
    case GateType::CNOT: out = A(); break;
    case GateType::CZ: out = mcphase_gates(P(b, kPi).control(with(ctl, a)), with(ctl, a), b); break;
    case GateType::CU: {
        const std::vector<double> p = g.parameters();
        const QGate u = gate_implementation.implement(GateType::U4, {b}, {}, {p.at(0), p.at(1), p.at(2), p.at(3)});
        out = mcu2_gates(u.control(with(ctl, a)), with(ctl, a), b);
        dagger_rule = true;
        break;
    }
    case GateType::CP:
        out = mcphase_gates(P(b, g.parameters().at(0)).control(with(ctl, a)), with(ctl, a), b);
        dagger_rule = true;
        break;
    case GateType::RZZ: out = sequence({A(), B(), A()}); dagger_rule = true; break;
    case GateType::RXX: out = sequence({Hq(a), Hq(b), A(), B(), A(), Hq(a), Hq(b)}); dagger_rule = true; break;
    case GateType::RYY:
        out = sequence({Rq(a, kHalfPi), Rq(b, kHalfPi), A(), B(), A(), Rq(a, -kHalfPi), Rq(b, -kHalfPi)});
        dagger_rule = true;
        break;
    case GateType::RZX: out = sequence({Hq(b), A(), B(), A(), Hq(b)}); dagger_rule = true; break;
    case GateType::SWAP: out = sequence({A(), A2(), A()}); dagger_rule = true; break;
    case GateType::ORACLE: out = oracle_rule(g); break;
    case GateType::TOFFOLI:
        if (ctl.empty()) {
            const Qubits q = g.qubits();
            out.clear();
            ccx_network(out, q.at(0), q.at(1), q.at(2));
        } else {
            out = decompose_controlled_gate(g);
        }
        break;
    default: out = generic_rule(g); break;
    }
    if (dagger_rule && g.is_dagger()) adjoint_gate_list(out);
    return true;
}

void InitPass::operate(DAGQCircuit &dag, const TranspilationParameter &) {
    // Every replacement is worked out first and applied at once, so a failing rule leaves the
    // graph untouched.
    std::map<std::uint64_t, std::vector<QGate>> replacement;
    std::vector<std::uint64_t> removal;
    for (const auto &v : dag.vertices) {
        if (v.gate.qubits_num() <= 2) continue;
        check_interrupt();
        std::vector<QGate> gates;
        if (!rewrite_gate(v.gate, gates)) continue;
        replacement[v.id] = std::move(gates);
        removal.push_back(v.id);
    }
    dag.insert(replacement);
    dag.remove_vertexs_need_build(removal);
    dag.renumber();
    dag.build();
}

DAGQCircuit InitPass::operate(const QCircuit &circuit, const TranspilationParameter &) {
    DAGQCircuit dag;
    dag.from_circuit(rewrite_circuit(circuit), false);
    return dag;
}

QCircuit InitPass::rewrite_circuit(const QCircuit &circuit) {
    QCircuit result = circuit;
    result.clear();
    std::vector<QGate> gates;
    for (const QGate &g : circuit.gate_operations(false)) {
        if (g.qubits_num() <= 2 || is_marker_gate(g)) {
            gates.push_back(g);
        } else if (g.gate_type() == GateType::ORACLE) {
            QSDecomposition qsd;
            append(gates, qsd.decompose(g.matrix(true), sorted(g.qubits()), DecompositionMode::QSD, true)
                              .gate_operations(false));
        } else if (g.gate_type() == GateType::TOFFOLI && g.control_qubits().empty()) {
            const Qubits q = g.qubits();
            ccx_network(gates, q.at(0), q.at(1), q.at(2));
        } else {
            append(gates, decompose_controlled_gate(g));
        }
    }
    for (auto &g : gates) result << std::move(g);
    return result;
}

} // namespace Arvane3
