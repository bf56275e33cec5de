#include "Core/Variational/Expectation.h"

#include "Core/QuantumMachine/CPUQVM.h"
#include "Core/QuantumMachine/GPU/GPUQVM.h"
#include "Core/Utilities/Error.h"
#include "Core/Variational/SetLoop.h"
#include "Core/Variational/VariationalQuantumCircuit.h"

#include <Eigen/Core>
#include <fmt/core.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <variant>

namespace Arvane3 {

PauliTermMasks pauli_term_masks(const PauliTerm &term) { return pauli_term_masks(term.letters); }

namespace {

/// <psi|psi>, the weight an identity term carries on the state as it is (a projector in the
/// circuit leaves it below 1).
double squared_norm(const std::vector<std::complex<double>> &psi) {
    return real_inner_product(psi.data(), psi.data(), psi.size());
}

/// Re(coefficient) <psi|P|psi> for a term already reduced to the state's qubits; `norm`, the
/// state's squared norm, is computed on the first identity term that needs it and kept.
double term_expectation(const std::vector<std::complex<double>> &psi, const PauliTermMasks &masks,
                        std::complex<double> coefficient, std::size_t threads, std::optional<double> &norm) {
    if (masks.is_identity()) {
        if (!norm) norm = squared_norm(psi);
        return *norm * coefficient.real();
    }
    return pauli_string_expectation(psi.data(), psi.size(), masks, threads) * coefficient.real();
}

} // namespace

double pauli_term_expectation(const std::vector<std::complex<double>> &state, const PauliTerm &term,
                              std::size_t threads) {
    const auto masks = pauli_term_masks_on_state(term.letters, state_qubit_count(state.size()));
    if (!masks) return 0.0;
    std::optional<double> norm;
    return term_expectation(state, *masks, term.coefficient, threads, norm);
}

void apply_pauli_term(const std::vector<std::complex<double>> &state, const PauliTerm &term,
                      std::vector<std::complex<double>> &out, std::size_t threads) {
    const auto masks = pauli_term_masks_on_state(term.letters, state_qubit_count(state.size()));
    out.resize(std::max(out.size(), state.size()));
    if (!masks) return;
    add_pauli_string(state.data(), out.data(), state.size(), *masks, term.coefficient,
                     masks->is_identity() || threads > 1);
}

void apply_hamiltonian(const std::vector<std::complex<double>> &state, const PauliTermSum &observable,
                       std::vector<std::complex<double>> &out) {
    const std::size_t qubits = state_qubit_count(state.size());
    // Terms that flip the same qubits are applied together, and all groups in one sweep over
    // the state: the diagonal terms (identity included) form one group, each distinct flip
    // pattern another. A term with an X or Y on a qubit beyond the state has no part on it.
    std::map<uint64_t, PauliGroup> groups;
    for (const auto &[key, term] : observable.terms()) {
        const auto masks = pauli_term_masks_on_state(term.letters, qubits);
        if (!masks) continue;
        auto &group = groups[masks->flip_mask];
        group.masks.push_back(*masks);
        group.coefficients.push_back(term.coefficient);
    }
    std::vector<PauliGroup> ordered;
    for (auto &[flip, group] : groups) ordered.push_back(std::move(group));
    out.resize(state.size());
    add_pauli_groups(state.data(), out.data(), state.size(), ordered);
}

namespace {

constexpr double kHalfPi = 1.5707963267948966;

/// Where the outcome of each measured qubit can be read in the counts of a run of the
/// measurements M: a counts key spells the classical bits written, highest bit first, so the
/// bit of rank r among them is character (width - 1 - r). A qubit is read through the
/// classical bit of its last measurement that no later measurement overwrites; a qubit whose
/// every bit is overwritten by another qubit's measurement cannot be read.
std::map<std::uint64_t, std::size_t> measured_key_positions(const std::vector<QProgNode> &measurements) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> qubit_cbit;
    for (const auto &node : measurements) {
        const auto &m = std::get<Measurement>(node);
        qubit_cbit.emplace_back(m.qubit(), m.qubit_cbit().second);
    }
    std::map<std::uint64_t, std::size_t> last_writer;  // classical bit -> its last measurement
    for (std::size_t i = 0; i < qubit_cbit.size(); ++i) last_writer[qubit_cbit[i].second] = i;
    std::map<std::uint64_t, std::size_t> rank;
    for (const auto &[cbit, writer] : last_writer) rank.emplace(cbit, rank.size());
    std::map<std::uint64_t, std::size_t> positions;
    for (std::size_t i = 0; i < qubit_cbit.size(); ++i) {
        const auto [qubit, cbit] = qubit_cbit[i];
        if (last_writer[cbit] == i) positions[qubit] = last_writer.size() - 1 - rank[cbit];
    }
    return positions;
}

/// How one term with letters is sampled: the basis changes before the measurements, and the
/// characters of a counts key whose parity gives the term's sign. Letters on qubits beyond the
/// program are kept apart: no gate touches those qubits, so each is |0> and is read out on its
/// own, independently of the program's qubits.
struct SampledTerm {
    std::vector<std::pair<std::uint64_t, std::int32_t>> basis_changes;
    std::vector<std::size_t> key_positions;
    std::vector<std::pair<std::uint64_t, std::int32_t>> untouched;
};

SampledTerm plan_sampled_term(const PauliTerm &term, std::size_t qubit_count,
                              const std::map<std::uint64_t, std::size_t> &key_positions) {
    // Refuses letters from qubit 64 up.
    pauli_term_masks_on_state(term.letters, 64);
    SampledTerm plan;
    for (const auto &[qubit, letter] : term.letters) {
        if (pauli_is_identity(letter)) continue;
        if (qubit >= qubit_count) {
            plan.untouched.emplace_back(qubit, letter);
            continue;
        }
        const auto it = key_positions.find(qubit);
        if (it == key_positions.end())
            ARVANE_ERROR_AND_THROW(std::runtime_error,
                                   fmt::format("expval : the Pauli term \"{}\" names qubit {}, which no measurement "
                                               "of the program reads out.",
                                               PauliTermSum::pauli_word(term.letters), qubit));
        plan.key_positions.push_back(it->second);
        if (pauli_is_x(letter) || pauli_is_y(letter)) plan.basis_changes.emplace_back(qubit, letter);
    }
    return plan;
}

/// One pure state of a qubit that no gate of the program touches, with the weight it carries:
/// the share of the shots in which the qubit is in that state (and which keep their outcome).
struct QubitBranch {
    double weight;
    Eigen::Vector2cd psi;  // norm 1
};
using QubitEnsemble = std::vector<QubitBranch>;

/// Adds a branch, merged into one of the same state up to a phase: Pauli strings drawn on one
/// state give few distinct states, so the ensemble stays small however many errors follow a gate.
void add_branch(QubitEnsemble &ensemble, double weight, const Eigen::Vector2cd &psi) {
    if (!(weight > 0.0)) return;
    for (auto &branch : ensemble) {
        if (std::abs(1.0 - std::norm(branch.psi.dot(psi))) <= 1e-14) {
            branch.weight += weight;
            return;
        }
    }
    ensemble.push_back({weight, psi});
}

/// The ensemble after one Kraus channel, by the rule of the runs (QuantumState::process_karus),
/// branch by branch. Several operators: operator i has the probability p_i = |K_i psi|^2 where
/// the running sum of those reaches a uniform draw in [0, 1), the last operator of positive
/// probability takes what the draw finds beyond them, and the chosen image is renormalised. One
/// operator: its image is renormalised and the branch keeps the share of its weight that the norm
/// gives (the shots that end at the next outcome drawn record nothing), taken as 1 within
/// one_operator_norm_tolerance; an image without weight is refused, as the runs refuse it.
QubitEnsemble with_kraus_channel(const QubitEnsemble &ensemble, const std::vector<Eigen::Matrix2cd> &operators) {
    QubitEnsemble next;
    for (const auto &branch : ensemble) {
        if (operators.size() == 1) {
            const Eigen::Vector2cd image = operators.front() * branch.psi;
            const double p = image.squaredNorm();
            if (!(p > 0.0)) ARVANE_ERROR_AND_THROW(std::runtime_error, kraus_no_positive_probability_message);
            const double kept = std::abs(p - 1.0) <= one_operator_norm_tolerance ? 1.0 : p;
            add_branch(next, branch.weight * kept, image / std::sqrt(p));
            continue;
        }
        double sum = 0.0;
        std::size_t last_positive = operators.size();
        double left = 1.0;  // the share of the draws that no operator's own probability reached
        std::vector<double> share(operators.size(), 0.0);
        std::vector<Eigen::Vector2cd> images(operators.size());
        for (std::size_t i = 0; i < operators.size(); ++i) {
            images[i] = operators[i] * branch.psi;
            const double p = images[i].squaredNorm();
            if (!(p > 0.0)) continue;
            last_positive = i;
            const double before = std::min(sum, 1.0);
            sum += p;
            share[i] = std::min(sum, 1.0) - before;
            left -= share[i];
        }
        if (last_positive == operators.size())
            ARVANE_ERROR_AND_THROW(std::runtime_error, kraus_no_positive_probability_message);
        share[last_positive] += std::max(left, 0.0);
        for (std::size_t i = 0; i < operators.size(); ++i)
            if (share[i] > 0.0) add_branch(next, branch.weight * share[i], images[i].normalized());
    }
    return next;
}

using QubitDensity = Eigen::Matrix2cd;

/// The weights of the outcomes 0 and 1 of a qubit that no gate of the program touches, after the
/// gate of `kind` that prepares it (`rho` = |psi><psi|, both given exactly as the gate leaves |0>)
/// and the errors that the model gives that gate on `qubit`, as the noisy runs apply them shot by
/// shot: each Pauli string with its share of the table's weights, each Kraus channel by the runs'
/// rule (with_kraus_channel). The weights add up to less than 1 where a channel of one operator
/// ends shots. The errors are looked up as the noisy rewriting looks them up, and refused where it
/// refuses them.
std::array<double, 2> outcome_weights(const QubitDensity &rho, const Eigen::Vector2cd &psi, GateType kind,
                                      std::uint64_t qubit, const NoiseModel &model) {
    auto diagonal = [](const QubitDensity &m) { return std::array<double, 2>{m(0, 0).real(), m(1, 1).real()}; };
    if (!model.has_quantum_error(kind, {qubit})) return diagonal(rho);
    const std::vector<QuantumError> *errors = nullptr;
    for (const auto &entry : model.single_gate_errors) {
        if (entry.gate == kind && (entry.qubit == -1 || static_cast<std::uint64_t>(entry.qubit) == qubit)) {
            errors = &entry.errors;
            break;
        }
    }
    if (errors == nullptr) throw std::runtime_error("get_quantum_error");

    // Every error checked, in order, as the rewriting checks what it draws from and appends. A
    // Pauli table, and a Kraus set complete to the builders' tolerance, act on the density matrix
    // as the runs' draws do on average; a set that is not complete renormalises by state, so the
    // pure states the shots reach are followed one by one.
    std::vector<std::vector<Eigen::Matrix2cd>> channels(errors->size());
    bool every_error_linear = true;
    for (std::size_t e = 0; e < errors->size(); ++e) {
        const QuantumError &error = (*errors)[e];
        if (error.kind == QuantumError::PAULI_KIND) {
            error.check_pauli_table(1);
            continue;
        }
        error.karus({qubit});
        Eigen::Matrix2cd completeness = Eigen::Matrix2cd::Zero();
        for (const auto &op : error.kraus_operators) {
            Eigen::Matrix2cd k;
            k << op[0], op[1], op[2], op[3];
            channels[e].push_back(k);
            completeness += k.adjoint() * k;
        }
        if ((completeness - Eigen::Matrix2cd::Identity()).cwiseAbs().maxCoeff() > kraus_completeness_tolerance)
            every_error_linear = false;
    }
    auto pauli_matrix = [](char letter) {
        Eigen::Matrix2cd pauli = Eigen::Matrix2cd::Identity();
        if (letter == 'X') pauli << 0, 1, 1, 0;
        else if (letter == 'Y') pauli << 0, std::complex<double>(0, -1), std::complex<double>(0, 1), 0;
        else if (letter == 'Z') pauli << 1, 0, 0, -1;
        return pauli;
    };
    auto table_total = [](const QuantumError &error) {
        double total = 0.0;
        for (const auto &[key, p] : error.pauli_probabilities) total += p;
        return total;
    };

    if (every_error_linear) {
        QubitDensity state = rho;
        for (std::size_t e = 0; e < errors->size(); ++e) {
            const QuantumError &error = (*errors)[e];
            QubitDensity mixed = QubitDensity::Zero();
            if (error.kind == QuantumError::PAULI_KIND) {
                const double total = table_total(error);
                for (const auto &[key, p] : error.pauli_probabilities) {
                    const Eigen::Matrix2cd pauli = pauli_matrix(key[0]);
                    mixed += (p / total) * (pauli * state * pauli.adjoint());
                }
            } else {
                for (const auto &k : channels[e]) mixed += k * state * k.adjoint();
                // The runs renormalise the state after the operator they choose.
                const double trace = mixed.trace().real();
                if (trace > 0.0) mixed /= trace;
            }
            state = mixed;
        }
        return diagonal(state);
    }

    QubitEnsemble ensemble{{1.0, psi}};
    for (std::size_t e = 0; e < errors->size(); ++e) {
        const QuantumError &error = (*errors)[e];
        if (error.kind != QuantumError::PAULI_KIND) {
            ensemble = with_kraus_channel(ensemble, channels[e]);
            continue;
        }
        const double total = table_total(error);
        QubitEnsemble next;
        for (const auto &branch : ensemble)
            for (const auto &[key, p] : error.pauli_probabilities)
                add_branch(next, branch.weight * (p / total), pauli_matrix(key[0]) * branch.psi);
        ensemble = std::move(next);
    }
    // Each branch's outcome probabilities relative to its own squared norm, which rounding leaves a
    // little off 1.
    std::array<double, 2> weights{0.0, 0.0};
    for (const auto &branch : ensemble)
        for (std::size_t outcome = 0; outcome < 2; ++outcome)
            weights[outcome] +=
                branch.weight * (std::norm(branch.psi(Eigen::Index(outcome))) / branch.psi.squaredNorm());
    return weights;
}

/// The value, +1 for a reported 0 and -1 for a reported 1, that a qubit no gate of the program
/// touches gives on average over the shots when it is read in the basis of `letter` as every
/// other qubit is read: from |0>, through the basis change (H for X, RX(pi/2) for Y) with the
/// gate errors the model gives it on that qubit, and measured with the qubit's readout matrix; a
/// shot that a channel of one operator ended adds nothing, as in the runs. Such a qubit is
/// independent of the program's, so its value is computed exactly on its own, without growing
/// the state.
double untouched_qubit_value(std::uint64_t qubit, std::int32_t letter, const NoiseModel &model) {
    const double half = 0.5, amplitude = std::sqrt(0.5);
    QubitDensity rho;
    std::array<double, 2> weights{1.0, 0.0};
    if (pauli_is_x(letter)) {
        rho << half, half, half, half;  // H|0>
        weights = outcome_weights(rho, Eigen::Vector2cd(amplitude, amplitude), GateType::H, qubit, model);
    } else if (pauli_is_y(letter)) {
        rho << half, std::complex<double>(0, half), std::complex<double>(0, -half), half;  // RX(pi/2)|0>
        weights = outcome_weights(rho, Eigen::Vector2cd(amplitude, std::complex<double>(0, -amplitude)), GateType::RX,
                                  qubit, model);
    }
    // The readout matrix of the qubit, or the one for every qubit, checked as the runs check the
    // matrices they use: 2x2, row r holding the weights of reporting 0 and 1 when the outcome is
    // r, drawn in proportion.
    auto it = model.readout_errors.find(static_cast<std::int32_t>(qubit));
    if (it == model.readout_errors.end()) it = model.readout_errors.find(-1);
    const ReadoutMatrix identity{{1.0, 0.0}, {0.0, 1.0}};
    const ReadoutMatrix &readout = it == model.readout_errors.end() ? identity : it->second;
    check_readout_matrix(readout);
    double value = 0.0;
    for (std::size_t outcome = 0; outcome < 2; ++outcome) {
        const double p = weights[outcome];
        if (!(p > 0.0)) continue;
        const auto &row = readout[outcome];
        const double reported_one = row[1] / (row[0] + row[1]);
        value += p * (1.0 - 2.0 * reported_one);
    }
    return value;
}

/// What the runs of one term give: the term's value and the share of the shots that recorded
/// an outcome (less than 1 where projectors took norm from the state).
struct SampledValue {
    double value;
    double kept;
};

/// The sampled value of one term: basis changes and the measurements M appended to the
/// program's gates, `shots` runs, and the parity of the term's classical bits summed over the
/// outcomes, divided by the shots run. A shot that a projector ended records no outcome and
/// adds nothing (CPUQVM::run), so the value estimates the term on the state as it is, normalised
/// or not, as the exact expectation reads it. A run that meets a state whose outcome
/// probabilities are not numbers (NaN or infinite amplitudes) draws no outcome: the value is
/// NaN, as the exact expectation of such a state is.
template <class QVM>
SampledValue sampled_term_value(QVM &qvm, const QCircuit &gates, const std::vector<QProgNode> &measurements,
                                const SampledTerm &plan, std::size_t shots, const NoiseModel &model) {
    QProg program;
    program << gates;
    for (const auto &[qubit, letter] : plan.basis_changes) {
        if (pauli_is_x(letter)) program << H(qubit);
        else program << gate_implementation.implement(GateType::RX, {qubit}, {}, {kHalfPi});
    }
    for (const auto &m : measurements) program << m;
    try {
        qvm.run(program, shots, model);
    } catch (const ProbabilitiesNotFinite &) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan};
    }
    const QResult result = qvm.get_result();
    double value = 0.0;
    for (const auto &[key, count] : result.counts) {
        bool odd = false;
        for (std::size_t position : plan.key_positions) odd ^= vector_at(key, position) == '1';
        value += (odd ? -1.0 : 1.0) * static_cast<double>(count);
    }
    return {value / static_cast<double>(shots), static_cast<double>(result.shots) / static_cast<double>(shots)};
}

/// The expectation on one simulator (CPUQVM or GPUQVM); `warning` is the backend's note for a
/// noisy program without measurements.
template <class QVM>
double expval_on(QVM &qvm, QProg &work, const PauliTermSum &observable, std::size_t shots, const NoiseModel &model,
                 std::size_t threads, const char *warning) {
    if (!model.is_enabled()) {
        qvm.run(QProg(work.to_circuit()), 1, NoiseModel());
        const auto &psi = qvm.get_state();
        const std::size_t qubits = state_qubit_count(psi.size());
        // Every term on the same state as it is: an identity term weighs the state's squared
        // norm, as the Pauli terms do.
        std::vector<std::optional<PauliTermMasks>> masks;
        std::vector<std::complex<double>> coefficients;
        masks.reserve(observable.terms().size());
        coefficients.reserve(observable.terms().size());
        for (const auto &[key, term] : observable.terms()) {
            masks.push_back(pauli_term_masks_on_state(term.letters, qubits));
            coefficients.push_back(term.coefficient);
        }
        // The strings' expectations in batches of one team loop each, of about 2^24 amplitude
        // visits at most, so that an interrupt is seen between them.
        std::vector<double> strings_values(masks.size(), 0.0);
        const std::size_t batch = std::max<std::size_t>(1, (std::size_t(1) << 24) / std::max<std::size_t>(psi.size(), 1));
        for (std::size_t i = 0; i < masks.size();) {
            check_interrupt();
            std::vector<PauliTermMasks> strings;
            std::vector<std::size_t> where;
            strings.reserve(std::min(batch, masks.size() - i));
            where.reserve(std::min(batch, masks.size() - i));
            for (; i < masks.size() && strings.size() < batch; ++i) {
                if (!masks[i] || masks[i]->is_identity()) continue;
                strings.push_back(*masks[i]);
                where.push_back(i);
            }
            const auto values = pauli_string_expectations(psi.data(), psi.size(), strings, threads);
            for (std::size_t k = 0; k < where.size(); ++k) strings_values[where[k]] = values[k];
        }
        std::optional<double> norm;
        double value = 0.0;
        for (std::size_t i = 0; i < masks.size(); ++i) {
            if (!masks[i]) continue;
            if (masks[i]->is_identity()) {
                if (!norm) norm = squared_norm(psi);
                value += *norm * coefficients[i].real();
            } else {
                value += strings_values[i] * coefficients[i].real();
            }
        }
        return value;
    }

    // A fault of the caller's argument, not of the run: invalid-argument, and no error line.
    if (shots == 0) throw std::invalid_argument("expval : an expectation with a noise model needs at least one shot.");
    const std::size_t qubit_count = work.qubits_num();
    auto measurements = work.measure_nodes();
    if (measurements.empty()) {
        std::cerr << warning;
        // Every qubit q into classical bit q. A program of 64 or more qubits, whose state no
        // simulator can hold, gets measurements of its used qubits only: the run then refuses it
        // with its size, instead of appending one measurement per index up to the largest.
        if (qubit_count < 64) {
            for (std::size_t q = 0; q < qubit_count; ++q) work << Measurement(q, {q, q});
        } else {
            for (const std::uint64_t q : work.qubits()) work << Measurement(q, {q, q});
        }
        measurements = work.measure_nodes();
    }
    // Every term is planned, and a letter on a qubit that is not read out refused, before any run.
    const auto key_positions = measured_key_positions(measurements);
    std::vector<SampledTerm> plans;
    for (const auto &[key, term] : observable.terms())
        plans.push_back(term.letters.empty() ? SampledTerm{} : plan_sampled_term(term, qubit_count, key_positions));
    const QCircuit gates = work.to_circuit();
    double value = 0.0;
    // A term without letters weighs the state's squared norm, as on the exact road: the share of
    // the shots that kept an outcome, taken from the first run (every run walks the same gates),
    // or from a run of the program alone when no term has letters. That run also finds a state
    // that is not finite, whose expectation is NaN whatever the observable.
    bool has_constant = false;
    double constant = 0.0;
    std::optional<double> kept;
    std::size_t t = 0;
    for (const auto &[key, term] : observable.terms()) {
        const SampledTerm &plan = plans[t++];
        if (term.letters.empty()) {
            has_constant = true;
            constant += term.coefficient.real();
            continue;
        }
        // The program's qubits and the untouched ones are independent: the term's value is the
        // product of their values.
        const SampledValue sampled = sampled_term_value(qvm, gates, measurements, plan, shots, model);
        // Every term runs the same gates: one that met NaN amplitudes makes the sum NaN, and the
        // other terms need not run.
        if (std::isnan(sampled.value)) return sampled.value;
        if (!kept) kept = sampled.kept;
        double term_value = sampled.value;
        for (const auto &[qubit, letter] : plan.untouched) term_value *= untouched_qubit_value(qubit, letter, model);
        value += term_value * term.coefficient.real();
    }
    if (has_constant) {
        if (!kept) {
            const SampledValue alone = sampled_term_value(qvm, gates, measurements, SampledTerm{}, shots, model);
            if (std::isnan(alone.value)) return alone.value;
            kept = alone.kept;
        }
        value += constant * *kept;
    }
    return value;
}

double expval_observable(QProg program, const PauliTermSum &observable, std::size_t shots, const NoiseModel &model,
                         std::size_t used_threads, const std::string &backend) {
    QProg &work = program;
    const std::size_t threads =
        std::min<std::size_t>(used_threads, static_cast<std::size_t>(std::max(omp_get_max_threads(), 1)));
    if (backend == "GPU") {
        // Without a device there is no GPU backend to run on; the refusal says why: no device (or
        // no driver), a driver older than the build needs, or no device code in the build.
        const std::string reason = gpu_unavailable_reason();
        if (!reason.empty())
            ARVANE_ERROR_AND_THROW(std::runtime_error, "expval : backend \"GPU\" is not available, " + reason + ".");
        GPUQVM qvm;
        return expval_on(qvm, work, observable, shots, model, threads,
                         "Warning: There is no measure nodes for excuting expectation with noise model. Here, append "
                         "measure operations for all qubits\n");
    }
    if (backend != "CPU")
        ARVANE_ERROR_AND_THROW(std::runtime_error,
                               "expval : unknown backend \"" + backend + "\", the backends are \"CPU\" and \"GPU\".");
    CPUQVM<double> qvm;
    return expval_on(qvm, work, observable, shots, model, threads,
                     "Warning: There is no measure nodes for excuting expectation with noise model. Here, append all "
                     "measure operations for all qubits\n");
}

} // namespace

double expval_pauli_operator(QProg program, const PauliOperator &observable, std::size_t shots, NoiseModel model,
                             std::size_t used_threads, std::string backend) {
    return expval_observable(std::move(program), observable, shots, model, used_threads, backend);
}

double expval_hamiltonian(QProg program, const Hamiltonian &observable, std::size_t shots, NoiseModel model,
                          std::size_t used_threads, std::string backend) {
    return expval_observable(std::move(program), observable, shots, model, used_threads, backend);
}

// ---------------------------------------------------------------------------------------------
// Expectations over the circuits of an evaluation.

namespace {

/// Qubits of the widest circuit: the states the list forms simulate. Read in place (no copy of
/// the gates), and interruptible, as a long list holds many circuits.
std::size_t widest_circuit(const std::vector<QCircuit> &circuits) {
    std::size_t width = 0;
    for (const auto &circuit : circuits) {
        check_interrupt();
        width = std::max(width, circuit_qubit_bound(circuit));
    }
    return width;
}

/// The list forms: one value per circuit, stored in the result and returned. `method` names the
/// list form in the message of an allocation failure.
std::vector<double> expval_each_circuit(TesselResultOld &result, const PauliTermSum &observable, std::size_t shots,
                                        const NoiseModel &model, std::size_t used_threads,
                                        const std::string &backend, const char *method) {
    const std::uint64_t n = result.circuits.size();
    // Noiseless runs on the CPU share nothing, so small circuits go whole to the threads, each
    // with a serial term sum. Noisy runs draw from the process-wide random engines: in order.
    const bool independent = !model.is_enabled() && backend == "CPU";
    const int threads = independent ? per_set_threads(n, widest_circuit(result.circuits), used_threads) : 1;
    const std::size_t term_threads = threads > 1 ? 1 : used_threads;
    // One value per circuit, held twice at the end (stored, and returned).
    const auto described = [&] {
        return allocation_text(std::string(method) + " : cannot allocate the expectation values of " +
                                   std::to_string(n) + " circuits",
                               n, "values", sizeof(double));
    };
    std::vector<double> values = described_allocation([&] { return std::vector<double>(n, 0.0); }, described);
    std::uint64_t failed = n;
    try {
        for_each_set(
            n, threads,
            [&](std::uint64_t k) {
                QProg program;
                program << result.circuits[k];
                values[k] = expval_observable(std::move(program), observable, shots, model, term_threads, backend);
            },
            &failed);
    } catch (const OperationInterrupted &) {
        throw;  // an interrupted call leaves the stored values as they were
    } catch (...) {
        // As the loop in order leaves them: the values before the failing circuit, 0 for the rest.
        std::fill(values.begin() + static_cast<std::ptrdiff_t>(failed), values.end(), 0.0);
        result.expectations = std::move(values);
        throw;
    }
    described_allocation([&] { result.expectations = values; }, described);
    return values;
}

double expval_one_circuit(const TesselResultOld &result, const PauliTermSum &observable,
                          const std::vector<std::uint64_t> &idx_s, std::size_t shots, const NoiseModel &model,
                          std::size_t used_threads, const std::string &backend) {
    const std::uint64_t k = result.index.result_offset_of(idx_s);
    return expval_observable(QProg(vector_at(result.circuits, k)), observable, shots, model, used_threads, backend);
}

} // namespace

std::vector<double> TesselResultOld::expval_hamiltonian(const Hamiltonian &hamiltonian, std::size_t shots,
                                                        const NoiseModel &model, std::size_t used_threads,
                                                        const std::string &backend) {
    return expval_each_circuit(*this, hamiltonian, shots, model, used_threads, backend,
                               "TSLResult.expval_hamiltonian");
}

double TesselResultOld::expval_hamiltonian(const Hamiltonian &hamiltonian, const std::vector<std::uint64_t> &idx_s,
                                           std::size_t shots, const NoiseModel &model, std::size_t used_threads,
                                           const std::string &backend) const {
    return expval_one_circuit(*this, hamiltonian, idx_s, shots, model, used_threads, backend);
}

std::vector<double> TesselResultOld::expval_pauli_operator(const PauliOperator &pauli_operator, std::size_t shots,
                                                           const NoiseModel &model, std::size_t used_threads,
                                                           const std::string &backend) {
    return expval_each_circuit(*this, pauli_operator, shots, model, used_threads, backend,
                               "TSLResult.expval_pauli_operator");
}

double TesselResultOld::expval_pauli_operator(const PauliOperator &pauli_operator,
                                              const std::vector<std::uint64_t> &idx_s, std::size_t shots,
                                              const NoiseModel &model, std::size_t used_threads,
                                              const std::string &backend) const {
    return expval_one_circuit(*this, pauli_operator, idx_s, shots, model, used_threads, backend);
}

double TesselResultOld::expval_at(const std::vector<std::uint64_t> &idxs) const {
    const std::uint64_t offset = index.result_offset_of(idxs);
    // Only the list forms store values; a lookup before any of them finds nothing to read back.
    if (expectations.empty() && offset < index.total) {
        throw std::out_of_range("invalid vector subscript: no expectation is stored yet; expval_at reads back the "
                                "values that the last list-form expval_hamiltonian or expval_pauli_operator "
                                "(the forms without idx_s) stored, one per circuit");
    }
    return vector_at(expectations, offset);
}

} // namespace Arvane3
