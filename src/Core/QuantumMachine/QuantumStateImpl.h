#pragma once
// Member definitions of QuantumState<S>; included by the units that instantiate it.
#include "Core/QuantumMachine/QuantumState.h"

#include "Core/Noise/QuantumError.h"
#include "Core/Utilities/Threads.h"
#include "Core/Utilities/Random.h"
#include "Core/Utilities/Error.h"
#include "Core/Utilities/Interrupt.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace Arvane3 {

/// The simulator's class as its error lines name it.
template <class S>
const char *quantum_state_class_name();
template <>
inline const char *quantum_state_class_name<QStateCPU<double>>() {
    return "Arvane3::QuantumState<class Arvane3::QStateCPU<double> >";
}

/// Writes the error line of the simulator's member `method` under the given base name and line
/// number, and throws `message`.
template <class S>
[[noreturn]] void throw_quantum_state_error_at(const char *base_name, int line, const char *method,
                                               const std::string &message) {
    const std::string function = std::string(quantum_state_class_name<S>()) + "::" + method;
    write_error_line(base_name, line, function.c_str(), message);
    throw std::runtime_error(message);
}

/// The same under this header's own base name.
template <class S>
[[noreturn]] void throw_quantum_state_error(int line, const char *method, const std::string &message) {
    throw_quantum_state_error_at<S>(__FILE__, line, method, message);
}

#define QUANTUM_STATE_ERROR_AND_THROW(method, message) throw_quantum_state_error<S>(__LINE__, method, message)

#define QUANTUM_STATE_ERROR_AND_THROW_AT(base_name, line, method, message) \
    throw_quantum_state_error_at<S>(base_name, line, method, message)

template <class S>
std::mt19937_64 &QuantumState<S>::readout_engine() {
    if (std::mt19937_64 *shot = shot_engine()) return *shot;
    static std::mt19937_64 engine(clock_seed());
    return engine;
}

/// A squared norm this close to 1 is taken as 1: the rounding of unitary gates, or a projector
/// that found the state inside its subspace, draws nothing. Every gate the gate model takes as
/// unitary is unitary to rounding (an oracle given to oracle_unitary_tolerance applies its polar
/// factor), so the tolerance does not grow with the number of gates.
inline constexpr double settled_norm_tolerance = 1e-10;

/// The text of a squared norm above 1, with how far above: "1.0000025 (2.5e-06 above 1)".
inline std::string norm_above_one_text(double weight) {
    char text[96];
    std::snprintf(text, sizeof text, "%.10g (%.3g above 1)", weight, weight - 1.0);
    return text;
}

/// The refusal of a state whose squared norm `weight` a gate raised above 1.
inline std::string norm_raised_message(double weight) {
    return "a gate that is not unitary raised the squared norm of the state to " + norm_above_one_text(weight) +
           ": no outcome can be drawn from it.";
}

/// The refusal of a state whose squared norm `weight` a Kraus channel of one operator raised above 1.
inline std::string channel_norm_raised_message(double weight) {
    return "a Kraus channel of one operator raised the squared norm of the state to " + norm_above_one_text(weight) +
           ": no outcome can be drawn from it.";
}

template <class S>
bool QuantumState<S>::settle_norm() {
    if (m_shot_ended) return false;
    if (!m_norm_unsettled) return true;
    m_norm_unsettled = false;
    const bool raised_by_channel = m_norm_raised_by_channel;
    m_norm_raised_by_channel = false;
    const double weight = state.squared_norm();
    if (!std::isfinite(weight)) throw ProbabilitiesNotFinite();
    if (std::abs(weight - 1.0) <= settled_norm_tolerance) return true;
    if (weight > 1.0) {
        QUANTUM_STATE_ERROR_AND_THROW("settle_norm", raised_by_channel ? channel_norm_raised_message(weight)
                                                                       : norm_raised_message(weight));
    }
    if (!(uniform_real(0.0, 1.0) < weight)) {
        m_shot_ended = true;
        return false;
    }
    state.scale_amplitudes(1.0 / std::sqrt(weight));
    return true;
}

template <class S>
void QuantumState<S>::process_gate(const QGate &gate) {
    if (m_shot_ended) return;
    const GateType kind = gate.gate_type();
    if (gate_type_value(kind) >= gate_type_value(GateType::BARRIER)) return;
    m_amplitudes_checked = false;
    // A long circuit can be interrupted between two gates, on a state of any size.
    check_interrupt_after_work(gate_interrupt_work(state.qubit_num()));

    auto targets = gate.target_qubits();
    auto gate_controls = gate.control_qubits();
    gate_controls.insert(gate_controls.end(), controls.begin(), controls.end());
    std::sort(gate_controls.begin(), gate_controls.end());
    gate_controls.erase(std::unique(gate_controls.begin(), gate_controls.end()), gate_controls.end());
    for (size_t t : targets) {
        if (std::binary_search(gate_controls.begin(), gate_controls.end(), t)) {
            QUANTUM_STATE_ERROR_AND_THROW_AT("QuantumState", 37, "process_gate", "Repeated qubit positions found.");
        }
    }

    const Eigen::MatrixXcd bare = gate.matrix(false);
    amplitudes_type matrix(size_t(bare.size()));
    for (Eigen::Index r = 0; r < bare.rows(); ++r) {
        for (Eigen::Index c = 0; c < bare.cols(); ++c) matrix[size_t(r * bare.cols() + c)] = bare(r, c);
    }
    if (targets.empty()) QUANTUM_STATE_ERROR_AND_THROW_AT("QuantumState", 42, "process_gate", "gate.qubits_num() == 0.");

    const bool is_dagger = gate.is_dagger() != dagger;
    const bool controlled = !gate_controls.empty();
    switch (targets.size()) {
    case 1:
        if (controlled) state.apply_controlled_single_gate(targets[0], gate_controls, matrix, is_dagger, kind);
        else state.apply_single_gate(targets[0], matrix, is_dagger, kind);
        break;
    case 2:
        if (controlled) {
            state.apply_controlled_double_gate(targets[0], targets[1], gate_controls, matrix, is_dagger, kind);
        } else {
            state.apply_double_gate(targets[0], targets[1], matrix, is_dagger, kind);
        }
        break;
    default:
        if (controlled) state.apply_controlled_oracle(targets, gate_controls, matrix, is_dagger, kind);
        else state.apply_oracle(targets, matrix, is_dagger, kind);
        break;
    }
    if (gate.may_change_norm()) m_norm_unsettled = true;
}

template <class S>
void QuantumState<S>::process_karus(const Karus &channel) {
    // Operators are read row by row, bit j of their row and column index belonging to the j-th
    // listed qubit of the channel; get_expectation_value and apply_oracle (kind ORACLE) both
    // read them that way.
    if (m_shot_ended) return;
    auto qubits = channel.qubits();
    const auto &operators = channel.operators();
    if (operators.empty()) {
        QUANTUM_STATE_ERROR_AND_THROW("process_karus", "Kraus channel without operators.");
    }
    const size_t expected = qubits.size() < 32 ? size_t(1) << (2 * qubits.size()) : 0;
    for (const auto &op : operators) {
        if (op.size() != expected) {
            QUANTUM_STATE_ERROR_AND_THROW("process_karus", "kraus operator size does not match the channel qubits.");
        }
    }
    if (!kraus_operators_finite(operators)) {
        QUANTUM_STATE_ERROR_AND_THROW("process_karus", "kraus operator has an entry that is not a finite number.");
    }
    m_amplitudes_checked = false;

    // The operators' probabilities are their squared norms on a state of norm 1, and the norm one
    // operator alone leaves is read from a state of norm 1: a norm left unsettled before the
    // channel (by a projector) is settled first.
    if (!settle_norm()) return;
    if (operators.size() == 1) {
        // One operator: applied as it is, nothing drawn. The share of the squared norm it keeps
        // is the probability of the shot going on, read as a projector's is when an outcome is
        // next drawn (settle_norm): a lowered norm keeps the shot with that probability,
        // renormalised; a raised one is refused, naming the channel. The share is judged against
        // the squared norm the operator found, which settle_norm leaves within
        // settled_norm_tolerance of 1 without renormalising it: a share within
        // one_operator_norm_tolerance of 1 (an operator complete to the builders' tolerance, or
        // one that QuantumError::karus found not to raise any norm beyond it) is taken as 1 and
        // the state renormalised at once, so that such norms do not add up over many channels. A
        // state taken to zero is refused, as a channel of several operators none of which has
        // weight on the state is. A NaN state is left to the check before the next outcome drawn
        // from it.
        const double found = state.squared_norm();
        amplitudes_type op = operators.front();
        state.apply_oracle(qubits, op, false);
        const double weight = state.squared_norm();
        if (!std::isfinite(weight)) return;
        if (!(weight > 0.0)) QUANTUM_STATE_ERROR_AND_THROW("process_karus", kraus_no_positive_probability_message);
        // A norm found that is not a finite number leaves one that is not either (an infinite
        // amplitude stays infinite or, times zero, becomes NaN), so `found` is finite and positive
        // here.
        const double kept = weight / found;
        if (kept > 1.0 + one_operator_norm_tolerance) {
            m_norm_unsettled = true;
            m_norm_raised_by_channel = true;
        } else if (kept < 1.0 - one_operator_norm_tolerance) {
            m_norm_unsettled = true;
        } else if (std::abs(weight - 1.0) > settled_norm_tolerance) {
            state.scale_amplitudes(1.0 / std::sqrt(weight));
        }
        return;
    }
    size_t chosen = 0;
    double scale = 1.0;
    {
        // Every operator's probability is its own squared norm on the state; a draw beyond the
        // sum of all of them (rounding) falls to the last operator of positive probability.
        const double u = uniform_real(0.0, 1.0);
        double sum = 0.0;
        bool found = false;
        size_t last_positive = operators.size();
        double last_positive_p = 0.0;
        for (size_t i = 0; i < operators.size(); ++i) {
            const double p = state.get_expectation_value(qubits, operators[i]);
            // Every amplitude of the state enters p: NaN or infinite amplitudes give no
            // distribution to choose an operator from.
            if (!std::isfinite(p)) throw ProbabilitiesNotFinite();
            if (p > 0.0) {
                last_positive = i;
                last_positive_p = p;
            }
            sum += p;
            if (u < sum && p > 0.0) {
                chosen = i;
                scale = 1.0 / std::sqrt(p);
                found = true;
                break;
            }
        }
        if (!found) {
            if (last_positive == operators.size()) {
                QUANTUM_STATE_ERROR_AND_THROW("process_karus", kraus_no_positive_probability_message);
            }
            chosen = last_positive;
            scale = 1.0 / std::sqrt(last_positive_p);
        }
    }
    amplitudes_type op = operators[chosen];
    if (scale != 1.0) {
        for (auto &entry : op) entry *= scale;
    }
    state.apply_oracle(qubits, op, false);
}

template <class S>
void QuantumState<S>::process_measure(const Measurement &measurement) {
    if (m_sample_after_run) {
        record_measure(measurement);
        return;
    }
    if (m_shot_ended) return;
    const size_t qubit = measurement.qubit();
    const size_t cbit = measurement.qubit_cbit().second;
    const auto &readout = measurement.readout_matrix();
    // The collapse draws from the weight of outcome 0 alone, which a NaN or infinite amplitude
    // where the qubit reads 1 does not enter (a collapse onto 0 would even clear it). The whole
    // state is checked once after each gate or channel, before the measurements that follow it.
    if (!m_amplitudes_checked) {
        if (!state.amplitudes_finite()) throw ProbabilitiesNotFinite();
        m_amplitudes_checked = true;
    }
    // The collapse draws from a state of norm 1.
    if (!settle_norm()) return;
    const bool outcome = state.measure(qubit);
    const size_t row = outcome ? 1 : 0;
    if (row >= readout.size()) {
        QUANTUM_STATE_ERROR_AND_THROW("process_measure", "readout matrix has no row for the measured outcome.");
    }
    const size_t reported = pick_by_probability(readout_engine(), readout[row]);
    result.cbits[cbit] = reported != 0;
}

template <class S>
void QuantumState<S>::share_final_state() {
    amplitudes_type().swap(result.state);
    m_final_state_shared = true;
}

template <class S>
void QuantumState<S>::keep_final_state() {
    m_amplitudes_checked = false;
    if (!m_final_state_shared) return;
    result.state = state.get_state();
    m_final_state_shared = false;
}

template <class S>
QResult QuantumState<S>::get_result() const {
    QResult copy = result;
    // Reading the amplitudes does not change the state, but a device state refreshes its host
    // copy to read them, so its reading operation is not const.
    if (m_final_state_shared) copy.state = const_cast<S &>(state).copy_state();
    return copy;
}

template <class S>
std::vector<double> QuantumState<S>::get_prob_list(const std::vector<size_t> &qubits) {
    if (!m_final_state_shared || !result.counts.empty()) return result.get_prob_list(qubits);
    // Lend the amplitudes to the result for the call (a swap of two vectors, no copy).
    struct Lend {
        amplitudes_type &a, &b;
        ~Lend() { a.swap(b); }
    } lend{result.state, state.get_state()};
    result.state.swap(state.get_state());
    return result.get_prob_list(qubits);
}

template <class S>
void QuantumState<S>::sample_shots(size_t shots) {
    if (measure_qubits.empty()) return;
    // A qubit measured more than once is sampled once; each of its classical bits takes its
    // outcome (bit_of[i] is the outcome bit of the i-th measurement).
    std::vector<size_t> sampled;
    std::vector<size_t> bit_of(measure_qubits.size());
    for (size_t i = 0; i < measure_qubits.size(); ++i) {
        const auto it = std::find(sampled.begin(), sampled.end(), measure_qubits[i]);
        bit_of[i] = size_t(it - sampled.begin());
        if (it == sampled.end()) sampled.push_back(measure_qubits[i]);
    }
    // Each draw takes the first outcome whose running sum of (positive) probabilities reaches
    // it; a draw beyond the last sum takes none. That is what one sweep over the outcomes with
    // the draws sorted gives, but here the draws come in rounds of bounded length and each is
    // counted at once, so memory does not grow with the number of shots.
    std::vector<double> running = get_prob_list(sampled);
    // Every amplitude of the final state enters one of these probabilities: a NaN or infinite one
    // leaves no distribution to sample, and no shot is counted.
    for (const double p : running) {
        if (!std::isfinite(p)) throw ProbabilitiesNotFinite();
    }
    double sum = 0.0;
    for (double &p : running) {
        if (p > 0.0) sum += p;
        p = sum;
    }
    // The probabilities add up to the squared norm: one above 1 (beyond rounding) is no
    // distribution, and cutting it off would draw from another state than the one computed.
    if (sum > 1.0 + settled_norm_tolerance) QUANTUM_STATE_ERROR_AND_THROW("sample_shots", norm_raised_message(sum));
    std::vector<size_t> outcome_counts(running.size(), 0);
    constexpr size_t round = size_t(1) << 16;
    for (size_t first = 0; first < shots; first += round) {
        check_interrupt();
        for (const double draw : uniform_draws(std::min(round, shots - first))) {
            const auto it = std::lower_bound(running.begin(), running.end(), draw);
            if (it != running.end()) ++outcome_counts[size_t(it - running.begin())];
        }
    }
    const size_t k = measure_qubits.size();
    for (size_t outcome = 0; outcome < outcome_counts.size(); ++outcome) {
        if (outcome_counts[outcome] == 0) continue;
        for (size_t i = 0; i < k; ++i) result.cbits[measure_cbits[i]] = ((outcome >> bit_of[i]) & 1) != 0;
        result.record_shots(outcome_counts[outcome]);
    }
}

template <class S>
typename QuantumState<S>::amplitudes_type &QuantumState<S>::run_circuit(QCircuit circuit) {
    // Refuse a gate outside the state before any of the circuit is applied.
    const size_t width = state.qubit_num();
    const bool sized = width < 64 && state.get_state().size() == (size_t(1) << width);
    if (circuit_qubit_bound(circuit) > (sized ? width : 0)) {
        QUANTUM_STATE_ERROR_AND_THROW("run_circuit", "circuit qubit out of range of the state.");
    }
    keep_final_state();
    const auto used = circuit.qubits();
    if (used.size() >= fusion_min_qubits) {
        const auto gates = circuit.gate_operations(false);
        if (gates.size() > fusion_min_circuit_gates) {
            QProg fused;
            if (rewrite_and_fuse(QProg(circuit), fused)) circuit = fused.to_circuit();
        }
    }
    start_walk();
    GateRun<S> gate_run(state);
    process_circuit(circuit);
    gate_run.close();
    return state.get_state();
}

template <class S>
typename QuantumState<S>::amplitudes_type &QuantumState<S>::run_circuit_with_state(QCircuit circuit,
                                                                                  const amplitudes_type &amplitudes) {
    auto &current = state.get_state();
    if (amplitudes.size() != current.size()) {
        QUANTUM_STATE_ERROR_AND_THROW("run_circuit_with_state", "state size does not match the simulator's state.");
    }
    keep_final_state();
    const auto count = static_cast<std::int64_t>(amplitudes.size());
    parallel_for(count, small_gate_thread_count(amplitudes.size(), amplitudes.size()),
                 [&](std::int64_t first, std::int64_t last) {
                     for (std::int64_t i = first; i < last; ++i) current[size_t(i)] = amplitudes[size_t(i)];
                 });
    return run_circuit(std::move(circuit));
}

template <class S>
typename QuantumState<S>::amplitudes_type &QuantumState<S>::get_state() {
    m_amplitudes_checked = false;  // the caller may write through the reference
    return state.get_state();
}

template <class S>
void QuantumState<S>::set_init_state(const amplitudes_type &amplitudes) {
    if (amplitudes.size() < 2) return;
    const auto n = size_t(std::log2(double(amplitudes.size())));
    keep_final_state();
    state.init_state(n, amplitudes);
}

template <class S>
void QuantumState<S>::adopt_state(amplitudes_type &&amplitudes) {
    const auto n = size_t(std::log2(double(std::max<size_t>(amplitudes.size(), 1))));
    keep_final_state();
    state.adopt_state(n, std::move(amplitudes));
}

#undef QUANTUM_STATE_ERROR_AND_THROW

} // namespace Arvane3
