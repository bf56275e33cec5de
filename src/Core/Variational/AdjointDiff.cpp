#include "Core/Variational/AdjointDiff.h"

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrixUtils.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/CPUQVM.h"
#include "Core/Utilities/Error.h"
#include "Core/Utilities/Interrupt.h"
#include "Core/Variational/BackwardTiles.h"
#include "Core/Variational/Expectation.h"
#include "Core/Variational/SetLoop.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>

namespace Arvane3 {

namespace {

using TSLParamSystem::ParamExpression;

bool is_plain_rotation(GateType kind) {
    return kind == GateType::RX || kind == GateType::RY || kind == GateType::RZ;
}
bool is_controlled_rotation(GateType kind) {
    return kind == GateType::CRX || kind == GateType::CRY || kind == GateType::CRZ;
}

/// The rotation kind of the axis of a (controlled) rotation kind.
GateType axis_rotation(GateType kind) {
    switch (kind) {
    case GateType::CRX: return GateType::RX;
    case GateType::CRY: return GateType::RY;
    case GateType::CRZ: return GateType::RZ;
    default: return kind;
    }
}

/// 1 X, 2 Y, 3 Z for the six rotation kinds, 0 for every other kind.
int rotation_axis(GateType kind) {
    switch (axis_rotation(kind)) {
    case GateType::RX: return 1;
    case GateType::RY: return 2;
    case GateType::RZ: return 3;
    default: return 0;
    }
}

/// A readable name for any kind, the unnamed controlled rotations included.
std::string kind_label(GateType kind) {
    switch (kind) {
    case GateType::CRX: return "CRX";
    case GateType::CRY: return "CRY";
    case GateType::CRZ: return "CRZ";
    default: {
        const auto &names = gate_type_names();
        const auto it = names.find(kind);
        return it != names.end() ? it->second : std::to_string(gate_type_value(kind));
    }
    }
}

/// The derivative terms below assume the gate is exactly the rotation its kind names: refuse
/// every rotation whose gate differs (daggered, other controls, another gate kind).
void check_exact_derivative(const VariationalQuantumGate &gate) {
    const GateType kind = gate.gate_type();
    if (!is_plain_rotation(kind) && !is_controlled_rotation(kind)) return;
    const QGate &g = gate.qgate();
    const std::string label = "variational " + kind_label(kind) + " gate";
    if (g.is_dagger())
        ARVANE_ERROR_AND_THROW(std::runtime_error,
                               "Cannot implement gradient for a daggered " + label + ": its derivative terms do not "
                               "carry the dagger flag.");
    const std::size_t controls_needed = is_controlled_rotation(kind) ? 1 : 0;
    if (g.control_qubits().size() != controls_needed)
        ARVANE_ERROR_AND_THROW(std::runtime_error,
                               fmt::format("Cannot implement gradient for a {} with {} control qubit(s): its "
                                           "derivative terms take exactly {}.",
                                           label, g.control_qubits().size(), controls_needed));
    if (g.gate_type() != axis_rotation(kind) || g.target_qubits().size() != 1)
        ARVANE_ERROR_AND_THROW(std::runtime_error,
                               fmt::format("Cannot implement gradient for a {} that holds a {} gate on {} "
                                           "target(s): its derivative terms need a {} gate on one target.",
                                           label, kind_label(g.gate_type()), g.target_qubits().size(),
                                           kind_label(axis_rotation(kind))));
}

VariationalQuantumGate axis_rotation_gate(GateType kind, std::size_t qubit, const ParamExpression &angle) {
    switch (axis_rotation(kind)) {
    case GateType::RX: return variational_rx(qubit, angle);
    case GateType::RY: return variational_ry(qubit, angle);
    default: return variational_rz(qubit, angle);
    }
}

QGate axis_pauli_gate(GateType kind, std::uint64_t qubit) {
    switch (axis_rotation(kind)) {
    case GateType::RX: return X(qubit);
    case GateType::RY: return Y(qubit);
    default: return Z(qubit);
    }
}

TesselTemplate template_of(std::initializer_list<VariationalQuantumGate> gates) {
    TesselTemplate t;
    for (const auto &g : gates) t.append(g);
    return t;
}

/// One step of the backward walk: a step of a tile, or a gate too wide for a tile, undone on
/// both states by the simulator.
struct WalkStep {
    BackwardStep step;
    uint64_t mask = 0;     // the qubits it acts on
    bool wide = false;     // too many qubits for a tile; keeps its place in the walk
    QGate gate;
};

/// Whether the walk may undo a gate other than a projector whose own matrix
/// (QGate::matrix_not_expanded) is `matrix`: when that matrix is unitary (controls and the dagger
/// flag keep a unitary unitary), or when an angle or an entry of it is not a finite number (a NaN
/// or infinite angle), whose step spreads NaN over both states, so that every gradient and the
/// expectation are NaN, as with a variational gate of a NaN angle. The unitary case, the common
/// one, is tested first (a matrix holding a NaN or an infinity is never unitary), so that the
/// angles are read only for a gate that is about to be refused. An oracle is unitary when the
/// gate model takes it as unitary (to oracle_unitary_tolerance, as Oracle accepts it, decided when
/// the oracle was built): it then applies a matrix unitary to rounding (the polar factor of a
/// matrix typed to seven digits), which its conjugate transpose undoes exactly.
bool can_undo_gate(const QGate &gate, const Eigen::MatrixXcd &matrix) {
    if (gate.gate_type() == GateType::ORACLE && !gate.may_change_norm()) return true;
    if (matrix.isUnitary(1e-10) || !matrix.allFinite()) return true;
    for (double angle : gate.parameters())
        if (!std::isfinite(angle)) return true;
    return false;
}

/// The inverse of a fixed gate as a walk step. Marker kinds (barriers and the like) act on
/// nothing and are left out, as the simulator leaves them out. A gate that is not unitary
/// cannot be undone, so the states before it, and every gradient read there, are out of reach:
/// refused. The gate's matrix is built once for both: the one tested is also the one the step
/// expands, unless its kind's matrix over ascending targets is another (order_matrix_is_own_matrix).
void add_fixed_step(std::vector<WalkStep> &walk, QGate gate) {
    if (gate_type_value(gate.gate_type()) >= gate_type_value(GateType::BARRIER)) return;
    const bool projector = is_projector(gate.gate_type());
    Eigen::MatrixXcd own = projector ? Eigen::MatrixXcd() : gate.matrix_not_expanded();
    if (projector || !can_undo_gate(gate, own))
        ARVANE_ERROR_AND_THROW(std::runtime_error,
                               "Tessel : gradients cannot pass through a non-unitary gate (" + gate.name() + ").");
    // A control listed twice counts once, as in the simulator; the expanded matrix takes each
    // control once.
    std::vector<uint64_t> controls = gate.control_qubits();
    std::sort(controls.begin(), controls.end());
    if (std::adjacent_find(controls.begin(), controls.end()) != controls.end()) {
        controls.erase(std::unique(controls.begin(), controls.end()), controls.end());
        gate = gate.control(controls);
    }
    std::vector<uint64_t> qubits = gate.qubits();
    std::sort(qubits.begin(), qubits.end());
    qubits.erase(std::unique(qubits.begin(), qubits.end()), qubits.end());
    WalkStep w;
    for (auto q : qubits) w.mask |= uint64_t(1) << q;
    if (qubits.size() > max_tile_qubits) {
        w.wide = true;
        w.gate = gate.dagger_in_place();
        walk.push_back(std::move(w));
        return;
    }
    // The expanded matrix U is over the gate's qubits in ascending order, controls folded in
    // (the order of the control list does not matter), as QGate::matrix(true) builds it; the
    // step undoes the gate with U^dagger, or with U itself for a gate with the dagger flag.
    const Eigen::MatrixXcd bare = order_matrix_is_own_matrix(gate) ? std::move(own) : gate.matrix_expanded();
    const Eigen::MatrixXcd m =
        GateUnitaryMatrixUtils::get_multi_controlled_unitary(bare, controls, gate.target_qubits());
    const bool dagger = gate.is_dagger();
    w.step.qubits = std::move(qubits);
    w.step.matrix.resize(static_cast<std::size_t>(m.size()));
    for (Eigen::Index r = 0; r < m.rows(); ++r)
        for (Eigen::Index c = 0; c < m.cols(); ++c)
            w.step.matrix[static_cast<std::size_t>(r * m.cols() + c)] = dagger ? m(r, c) : std::conj(m(c, r));
    walk.push_back(std::move(w));
}

/// The rotation of segment `slot` as a walk step; `unapply` when earlier segments follow.
WalkStep rotation_step(const VariationalQuantumGate &gate, std::size_t slot, bool unapply) {
    const int axis = rotation_axis(gate.gate_type());
    if (axis == 0) gate_derivative_terms(gate);  // refuses the kind with its message
    const QGate rotation = gate.to_qgate();
    const Eigen::MatrixXcd m = rotation.matrix(false);
    WalkStep w;
    BackwardStep &s = w.step;
    s.rotation = true;
    s.slot = slot;
    s.axis = axis;
    s.unapply = unapply;
    s.target = rotation.target_qubits()[0];
    s.qubits = rotation.qubits();
    std::sort(s.qubits.begin(), s.qubits.end());
    for (auto q : s.qubits) w.mask |= uint64_t(1) << q;
    for (auto c : rotation.control_qubits()) s.control_mask |= uint64_t(1) << c;
    s.u[0] = m(0, 0);
    s.u[1] = m(0, 1);
    s.u[2] = m(1, 0);
    s.u[3] = m(1, 1);
    return w;
}

/// The walk's own cost of a step of a tile (compiling it, the passes over its few amplitudes),
/// about as long as this many amplitude updates.
constexpr std::size_t tile_step_work = 512;
/// Steps a tile may always take: a tile passes over both states once, however many steps it
/// holds, so on wide states the tiles a circuit forms keep their steps.
constexpr std::size_t min_tile_steps = 64;

/// Runs the walk on both simulators' states, a tile at a time. A tile starts at the first step
/// not yet run and takes every later step that can be brought forward to it: one whose earlier
/// steps on the same qubits are all taken, as long as the tile spans at most `tile_qubits`
/// qubits and holds about interrupt_work_interval of work at most (each step updates both
/// states), so that the checks between tiles come about every millisecond on a state of any size,
/// also for a long run of steps on a few qubits. Steps on disjoint qubits commute, and an overlap
/// <lambda|Proj P|psi> is the same whether or not a unitary on other qubits has been undone on
/// both states, so the overlaps do not depend on this order. Gates too wide for a tile keep their
/// place and are undone by the simulator. Overlaps go into their slots.
void run_walk(CPUQVM<double> &forward, CPUQVM<double> &adjoint, const std::vector<WalkStep> &walk,
              std::vector<std::complex<double>> &overlaps) {
    constexpr std::size_t tile_qubits = max_tile_qubits;
    const std::size_t size = forward.get_state().size();
    const std::size_t tile_steps = std::max(min_tile_steps, interrupt_work_interval / (2 * size + tile_step_work));
    // Once every qubit of the state is blocked nothing more can join a tile.
    const uint64_t all_qubits = size - 1;
    std::vector<bool> done(walk.size(), false);
    std::vector<BackwardStep> tile;
    for (std::size_t first = 0; first < walk.size(); ++first) {
        if (done[first]) continue;
        check_interrupt();
        done[first] = true;
        if (walk[first].wide) {
            QCircuit undo;
            undo << walk[first].gate;
            forward.run_circuit(undo);
            adjoint.run_circuit(undo);
            continue;
        }
        tile.assign(1, walk[first].step);
        uint64_t tile_mask = walk[first].mask;
        uint64_t blocked = 0;  // qubits with an earlier step left out of the tile
        for (std::size_t i = first + 1;
             i < walk.size() && (blocked & all_qubits) != all_qubits && tile.size() < tile_steps; ++i) {
            if (done[i]) continue;
            const WalkStep &w = walk[i];
            if (w.wide) break;
            const bool fits = static_cast<std::size_t>(__builtin_popcountll(tile_mask | w.mask)) <= tile_qubits;
            if ((w.mask & blocked) || !fits) {
                blocked |= w.mask;
                continue;
            }
            tile.push_back(w.step);
            tile_mask |= w.mask;
            done[i] = true;
        }
        auto &psi = forward.get_state();
        auto &lam = adjoint.get_state();
        run_backward_tile(psi.data(), lam.data(), psi.size(), tile.data(), tile.size(), overlaps.data());
    }
}

std::size_t variational_index(const std::vector<VariationalQuantumGate> &gates) {
    for (std::size_t j = 0; j < gates.size(); ++j)
        if (gates[j].is_variational()) return j;
    throw std::logic_error("gradient segment without a variational gate");
}

} // namespace

std::vector<GradientSegment> build_gradient_segments(const TesselTemplate &circuit_template) {
    std::vector<GradientSegment> segments;
    TesselTemplate pending;
    for (const auto &gate : circuit_template.gates()) {
        pending.append(gate);
        if (!gate.is_variational()) continue;
        const auto params = gate.mutable_params();
        const auto &expr = variant_get<ParamExpression>(params[0]);
        check_exact_derivative(gate);
        segments.push_back(GradientSegment{expr, pending});
        pending.reset();
    }
    if (!segments.empty()) segments.back().gates.append(pending);
    return segments;
}

std::vector<DerivativeTerm> gate_derivative_terms(const VariationalQuantumGate &gate) {
    const auto params = gate.mutable_params();
    if (params.empty()) return {};
    const GateType kind = gate.gate_type();
    if (!is_plain_rotation(kind) && !is_controlled_rotation(kind))
        ARVANE_ERROR_AND_THROW(std::runtime_error, "Cannot implement gradient for GateType:" + gate_type_name(kind));
    const auto qubits = gate.qubits();
    const ParamExpression angle = variant_get<ParamExpression>(params[0]);
    const std::complex<double> i(0.0, 1.0);
    if (is_plain_rotation(kind)) {
        const auto q0 = vector_at(qubits, 0);
        return {DerivativeTerm{-0.5 * i, template_of({axis_rotation_gate(kind, q0, angle),
                                                      VariationalQuantumGate(axis_pauli_gate(kind, q0))})}};
    }
    const auto q0 = vector_at(qubits, 0);
    const auto q1 = vector_at(qubits, 1);
    return {
        DerivativeTerm{-0.25 * i, template_of({axis_rotation_gate(kind, q1, angle),
                                               VariationalQuantumGate(axis_pauli_gate(kind, q1))})},
        DerivativeTerm{0.25 * i, template_of({VariationalQuantumGate(Z(q0)), axis_rotation_gate(kind, q1, angle),
                                              VariationalQuantumGate(axis_pauli_gate(kind, q1))})},
    };
}

std::vector<std::vector<DerivativeTerm>> cartesian_product_terms(const std::vector<std::vector<DerivativeTerm>> &lists) {
    std::vector<std::vector<DerivativeTerm>> combinations;
    if (lists.empty()) return combinations;
    std::vector<DerivativeTerm> current;
    current.reserve(lists.size());
    // Depth-first over the lists, so the last list varies fastest.
    auto walk = [&](auto &&self, std::size_t depth) -> void {
        if (depth == lists.size()) {
            combinations.push_back(current);
            return;
        }
        for (const auto &term : lists[depth]) {
            current.push_back(term);
            self(self, depth + 1);
            current.pop_back();
        }
    };
    walk(walk, 0);
    return combinations;
}

std::vector<DerivativeTerm> expand_circuit_derivative(const TesselTemplate &circuit_template) {
    if (!circuit_template.has_variational_gates()) return {};
    std::vector<std::vector<DerivativeTerm>> lists;
    TesselTemplate fixed_run;
    for (const auto &gate : circuit_template.gates()) {
        if (!gate.is_variational()) {
            fixed_run.append(gate);
            continue;
        }
        if (fixed_run.size() > 0) {
            lists.push_back({DerivativeTerm{1.0, fixed_run}});
            fixed_run.reset();
        }
        lists.push_back(gate_derivative_terms(gate));
    }
    if (fixed_run.size() > 0) lists.push_back({DerivativeTerm{1.0, fixed_run}});
    if (lists.empty() || lists.front().empty()) return {};

    std::vector<DerivativeTerm> terms;
    for (const auto &combination : cartesian_product_terms(lists)) {
        DerivativeTerm term{1.0, TesselTemplate()};
        for (const auto &part : combination) {
            term.gates.append(part.gates);
            term.coefficient *= part.coefficient;
        }
        terms.push_back(std::move(term));
    }
    return terms;
}

void adjoint_diff_gradients(const TesselTemplate &circuit_template, const std::vector<GradientSegment> &segments,
                            Parameter &parameter, const PauliTermSum &observable, bool with_expectation) {
    // The backward walk, as a list of steps: at segment i (last first) its trailing fixed gates
    // undone, then its rotation R, then the fixed gates before R. At the rotation, psi is the
    // state right after R and lambda the adjoint state there. The segment's derivative terms add
    // up to -i/2 Proj P R (Proj projects on the control being 1 for the controlled rotations, P is
    // the axis Pauli), so the sum of their inner products with lambda is -i/2 <lambda|Proj P|psi>,
    // taken where R stands; R is then undone on both states. Nothing before the first rotation
    // needs undoing. The walk is planned first, so that a gate it cannot undo is refused before
    // any state is computed or any result written.
    std::vector<WalkStep> walk;
    for (std::size_t i = segments.size(); i-- > 0;) {
        const auto &gates = segments[i].gates.gates();
        const std::size_t v = variational_index(gates);
        for (std::size_t j = gates.size(); j-- > v + 1;) add_fixed_step(walk, gates[j].to_qgate());
        walk.push_back(rotation_step(gates[v], i, i > 0));
        if (i > 0)
            for (std::size_t j = v; j-- > 0;) add_fixed_step(walk, gates[j].to_qgate());
    }

    // The forward state psi: the whole circuit run once from |0...0>.
    CPUQVM<double> forward;
    CPUQVM<double> adjoint;
    QCircuit circuit;
    circuit_template.build_circuit(circuit, false);
    forward.run(QProg(circuit), 1, NoiseModel());

    // lambda := H psi, the adjoint state after the last gate.
    std::vector<std::complex<double>> lambda;
    apply_hamiltonian(forward.get_state(), observable, lambda);
    if (with_expectation) {
        const auto &psi = forward.get_state();
        parameter.accumulate_expectation(real_inner_product(psi.data(), lambda.data(), psi.size()));
    }
    if (segments.empty()) return;
    // lambda moves into the adjoint simulator: the pass holds two states, psi and lambda.
    adjoint.adopt_state(std::move(lambda));

    std::vector<std::complex<double>> overlaps(segments.size());
    run_walk(forward, adjoint, walk, overlaps);

    const std::complex<double> term_weight(0.0, -0.5);
    for (std::size_t i = segments.size(); i-- > 0;) {
        const double sum = (term_weight * overlaps[i]).real();
        ParamExpression expr = segments[i].expr;
        expr.calculate_gradient_val(2.0 * sum);
    }
}

// ---------------------------------------------------------------------------------------------
// The gradient state of a variational circuit and the four gradient operations.

void TesselCore::build_template() {
    segments.clear();
    segments = build_gradient_segments(*circuit_template);
}

void TesselCore::adjoint_diff_gradients(const Hamiltonian &observable, bool with_expectation) {
    Arvane3::adjoint_diff_gradients(*circuit_template, segments, *parameter, observable, with_expectation);
}

namespace {

/// The gradients now in the Parameter's buffer, with the Parameter's own shape as index header,
/// so that a multi-index reaches every element.
template <class Result>
Result gradient_result(const Parameter &parameter) {
    Result result;
    result.set(parameter.gradients(), parameter.values().dims);
    if constexpr (std::is_same_v<Result, TesselResult::ResGradientsAndExpectation>)
        result.set_expectation(parameter.expectation());
    return result;
}

/// One parameter set: bind, one adjoint pass, the result.
template <class Result>
Result gradients_of_set(TesselCore &core, const double *data, const Hamiltonian &observable) {
    core.parameter->bind_data(data);
    core.adjoint_diff_gradients(observable,
                                std::is_same_v<Result, TesselResult::ResGradientsAndExpectation>);
    return gradient_result<Result>(*core.parameter);
}

template <class Result>
Result single_set(TesselCore &core, const double *data, const Hamiltonian &observable) {
    // The caller's buffer stays bound only for this call.
    ScopedParameterBinding binding(*core.parameter);
    core.parameter->bind_data(data);
    core.build_template();
    core.adjoint_diff_gradients(observable,
                                std::is_same_v<Result, TesselResult::ResGradientsAndExpectation>);
    return gradient_result<Result>(*core.parameter);
}

/// A copy of a circuit's template on a Parameter of its own with the same shape, for one thread
/// of a loop over whole sets (a thread cannot bind its set to the circuit's one Parameter while
/// others bind theirs). Its expressions are new nodes of the same form over the new Parameter, so
/// a set gives bit for bit what it gives on the original.
struct SetWorker {
    std::shared_ptr<Parameter> parameter = std::make_shared<Parameter>();
    std::shared_ptr<TesselTemplate> circuit_template = std::make_shared<TesselTemplate>();
    TesselCore core{circuit_template, parameter};

    SetWorker(const TesselCore &original, const position_map &same_positions) {
        parameter->set_dims(original.parameter->values().dims);
        circuit_template->set_parameter(parameter);
        for (const auto &gate : original.circuit_template->gates())
            circuit_template->append(gate.rebind(parameter, same_positions));
        core.build_template();
    }
};

/// Qubits of the states a template's circuit runs on.
std::size_t template_width(const TesselTemplate &circuit_template) {
    std::size_t width = 0;
    for (const auto &gate : circuit_template.gates())
        for (const auto q : gate.qubits()) width = std::max<std::size_t>(width, q + 1);
    return width;
}

/// One worker per thread; none (the sets then run in order on the circuit itself) when a copy
/// cannot be made, for instance for an expression that reads a position the shape lacks, which
/// the run in order refuses with its own error.
std::vector<std::unique_ptr<SetWorker>> set_workers(const TesselCore &core, int threads) {
    std::vector<std::unique_ptr<SetWorker>> workers;
    try {
        position_map same_positions;
        for (std::uint64_t p = 0; p < core.parameter->size(); ++p) same_positions[p] = p;
        for (int t = 0; t < threads; ++t) workers.push_back(std::make_unique<SetWorker>(core, same_positions));
    } catch (const std::exception &) {
        workers.clear();
    }
    return workers;
}

/// The sets in parallel on the workers, then the circuit left as the run in order leaves it: the
/// last set bound, its expression values computed, its gradients and expectation in the buffers.
/// A set that fails leaves its number in `failed`.
template <class Result>
std::vector<Result> sets_on_workers(TesselCore &core, std::vector<std::unique_ptr<SetWorker>> &workers,
                                    const double *data, const Hamiltonian &observable, std::uint64_t count,
                                    std::uint64_t &failed) {
    const std::uint64_t set_size = core.parameter->size();
    std::vector<Result> results(count);
    for_each_set(
        count, static_cast<int>(workers.size()),
        [&](std::uint64_t k) {
            SetWorker &worker = *workers[team_member()];
            results[k] = gradients_of_set<Result>(worker.core, data + k * set_size, observable);
        },
        &failed);
    const Result &last = results.back();
    core.parameter->bind_data(data + (count - 1) * set_size);
    QCircuit evaluated;
    core.circuit_template->build_circuit(evaluated, false);
    const std::vector<double> &gradients = last.values;
    for (std::uint64_t p = 0; p < gradients.size(); ++p) core.parameter->accumulate_gradient_at(p, gradients[p]);
    if constexpr (std::is_same_v<Result, TesselResult::ResGradientsAndExpectation>)
        core.parameter->accumulate_expectation(last.expectation_val());
    return results;
}

/// The results of all sets, on the workers or in order. A set that fails leaves its number in
/// `failed`.
template <class Result>
TesselResult::ResN<Result> held_set_groups(TesselCore &core, const double *data, const Hamiltonian &observable,
                                           std::uint64_t param_group_total, std::uint64_t &failed) {
    ScopedParameterBinding binding(*core.parameter);
    core.build_template();
    const int threads = per_set_threads(param_group_total, template_width(*core.circuit_template),
                                        std::numeric_limits<std::size_t>::max());
    auto workers = threads > 1 ? set_workers(core, threads) : std::vector<std::unique_ptr<SetWorker>>();
    if (!workers.empty())
        return TesselResult::ResN<Result>(
            sets_on_workers<Result>(core, workers, data, observable, param_group_total, failed));
    const std::uint64_t set_size = core.parameter->size();
    TesselResult::ResN<Result> results;
    results.reserve(param_group_total);
    for (std::uint64_t k = 0; k < param_group_total; ++k) {
        check_interrupt();
        failed = k;
        results.append(gradients_of_set<Result>(core, data + k * set_size, observable));
    }
    failed = param_group_total;
    return results;
}

/// The results of all sets are held at once: running out of memory says how many there are and
/// how large they are (each with the gradients of every element), and at which set it happened.
/// The results made so far are given back before the message is made.
template <class Result>
TesselResult::ResN<Result> set_groups(TesselCore &core, const double *data, const Hamiltonian &observable,
                                      std::uint64_t param_group_total) {
    std::uint64_t failed = param_group_total;
    return described_allocation(
        [&] { return held_set_groups<Result>(core, data, observable, param_group_total, failed); },
        [&] {
            const char *method = std::is_same_v<Result, TesselResult::ResGradients>
                                     ? "Tessel.get_gradients"
                                     : "Tessel.get_gradients_and_expectation";
            return allocation_text(std::string(method) + " : cannot allocate the gradients of " +
                                       std::to_string(param_group_total) + " parameter sets",
                                   param_group_total, "results",
                                   sizeof(Result) + core.parameter->size() * sizeof(double)) +
                   (failed < param_group_total ? "; memory ran out at set " + std::to_string(failed)
                                               : std::string());
        });
}

} // namespace

TesselResult::ResGradients VariationalQuantumCircuit::get_gradients(const double *data, const Hamiltonian &observable,
                                                                    DiffMethod diff_method) {
    return run_gradients(data, observable, diff_method);
}

TesselResult::ResN<TesselResult::ResGradients> VariationalQuantumCircuit::get_gradients(
    const double *data, const Hamiltonian &observable, std::uint64_t param_group_total, DiffMethod diff_method) {
    return run_gradients_groups(data, observable, param_group_total, diff_method);
}

TesselResult::ResGradientsAndExpectation VariationalQuantumCircuit::get_gradients_and_expectation(
    const double *data, const Hamiltonian &observable, DiffMethod diff_method) {
    return run_gradients_and_expectation(data, observable, diff_method);
}

TesselResult::ResN<TesselResult::ResGradientsAndExpectation> VariationalQuantumCircuit::get_gradients_and_expectation(
    const double *data, const Hamiltonian &observable, std::uint64_t param_group_total, DiffMethod diff_method) {
    return run_gradients_and_expectation_groups(data, observable, param_group_total, diff_method);
}

TesselResult::ResGradients VariationalQuantumCircuit::run_gradients(const double *data, const Hamiltonian &observable,
                                                                    DiffMethod) {
    return single_set<TesselResult::ResGradients>(m_core, data, observable);
}

TesselResult::ResN<TesselResult::ResGradients> VariationalQuantumCircuit::run_gradients_groups(
    const double *data, const Hamiltonian &observable, std::uint64_t param_group_total, DiffMethod) {
    return set_groups<TesselResult::ResGradients>(m_core, data, observable, param_group_total);
}

TesselResult::ResGradientsAndExpectation VariationalQuantumCircuit::run_gradients_and_expectation(
    const double *data, const Hamiltonian &observable, DiffMethod) {
    return single_set<TesselResult::ResGradientsAndExpectation>(m_core, data, observable);
}

TesselResult::ResN<TesselResult::ResGradientsAndExpectation>
VariationalQuantumCircuit::run_gradients_and_expectation_groups(const double *data, const Hamiltonian &observable,
                                                                std::uint64_t param_group_total, DiffMethod) {
    return set_groups<TesselResult::ResGradientsAndExpectation>(m_core, data, observable, param_group_total);
}

} // namespace Arvane3
